#include <gtest/gtest.h>

#include "FtpListing.h"
#include "TestLabels.h"

namespace {

// 2024-06-15 12:00:00 UTC: the reference for times without a year.
constexpr time_t kNow = 1718452800;

int64_t At(int Y, int Mo, int D, int H = 0, int Mi = 0, int S = 0) {
  tm Tm{};
  Tm.tm_year = Y - 1900;
  Tm.tm_mon = Mo - 1;
  Tm.tm_mday = D;
  Tm.tm_hour = H;
  Tm.tm_min = Mi;
  Tm.tm_sec = S;
  return timegm(&Tm);
}

struct TCase {
  const char* Line;
  bool Parses;
  std::string Name;
  TFtpEntryType Type;
  uint64_t Size;
  int64_t Time;
  TFtpTimePrecision Precision;
  std::string Link = "";
  std::string Owner = "";
  std::string Group = "";
};

void Check(const TCase& C, bool Ok, const TFtpListEntry& E) {
  SCOPED_TRACE(C.Line);
  ASSERT_EQ(Ok, C.Parses);
  if (!Ok) return;
  EXPECT_EQ(E.Name, C.Name);
  EXPECT_EQ(E.Type, C.Type);
  EXPECT_EQ(E.Size, C.Size);
  EXPECT_EQ(E.Time, C.Time);
  EXPECT_EQ(E.Precision, C.Precision);
  EXPECT_EQ(E.LinkTarget, C.Link);
  if (!C.Owner.empty()) {
    EXPECT_EQ(E.Owner, C.Owner);
  }
  if (!C.Group.empty()) {
    EXPECT_EQ(E.Group, C.Group);
  }
}

using T = TFtpEntryType;
using P = TFtpTimePrecision;

QV_DATE_SUITE(FtpListing);

TEST(FtpListing, UnixLines) {
  const TCase Cases[] = {
      {"-rw-r--r--    1 1000     1000         1234 Jun 01 10:30 plain.txt", true, "plain.txt",
       T::File, 1234, At(2024, 6, 1, 10, 30), P::Minute, "", "1000", "1000"},
      // Six-month rule: a later month than now lies in the year before.
      {"-rw-r--r--    1 owner    group           5 Dec 24 23:59 last year", true, "last year",
       T::File, 5, At(2023, 12, 24, 23, 59), P::Minute},
      {"drwxr-xr-x    2 0        0            4096 Jan 15  2019 old folder", true, "old folder",
       T::Folder, 4096, At(2019, 1, 15), P::Day},
      // No group column.
      {"-rw-r--r--   1 owner      77 Mar  3  2020 nogroup", true, "nogroup", T::File, 77,
       At(2020, 3, 3), P::Day, "", "owner"},
      {"lrwxrwxrwx    1 0        0               6 Jun 10 08:00 a link -> target x", true, "a link",
       T::Link, 6, At(2024, 6, 10, 8, 0), P::Minute, "target x"},
      // Blanks, a leading dash and the characters shells and URLs treat specially.
      {"-rw-r--r--    1 0        0               1 Jun 10 08:00   two leading", true,
       "  two leading", T::File, 1, At(2024, 6, 10, 8, 0), P::Minute},
      {"-rw-r--r--    1 0        0               1 Jun 10 08:00 -dash 'q\" $*#%", true,
       "-dash 'q\" $*#%", T::File, 1, At(2024, 6, 10, 8, 0), P::Minute},
      {"-rw-r--r--    1 0        0               1 Jun 10 08:00 trailing  ", true, "trailing  ",
       T::File, 1, At(2024, 6, 10, 8, 0), P::Minute},
      {"-rw-r--r--    1 0        0               2 Jun 10 08:00 \xc3\xa4\xff\xfe", true,
       "\xc3\xa4\xff\xfe", T::File, 2, At(2024, 6, 10, 8, 0), P::Minute},
      // The long time format and ISO times.
      {"-rw-r--r--  1 u g 9 Mar 12 10:33:12 2020 long", true, "long", T::File, 9,
       At(2020, 3, 12, 10, 33, 12), P::Second},
      {"-rw-r--r-- 1 u g 9 2021-02-03 04:05 iso", true, "iso", T::File, 9, At(2021, 2, 3, 4, 5),
       P::Minute},
      {"-rwsr-xr-t 1 u g 123456789012 Jun 01 10:30 big", true, "big", T::File, 123456789012ULL,
       At(2024, 6, 1, 10, 30), P::Minute},
      // An owner and group that look like a date.
      {"-rw-r--r--    1 Jan      12              3 Jun 01 10:30 x", true, "x", T::File, 3,
       At(2024, 6, 1, 10, 30), P::Minute, "", "Jan", "12"},
      {"total 12", false, "", T::File, 0, 0, P::None},
      {"-rw-r--r-- 1 u g 9 Jun 01 10:30", false, "", T::File, 0, 0, P::None},
      {"garbage line", false, "", T::File, 0, 0, P::None},
  };
  for (const TCase& C : Cases) {
    TFtpListEntry E;
    Check(C, ParseUnixListLine(C.Line, kNow, E), E);
  }
  TFtpListEntry E;
  ASSERT_TRUE(ParseUnixListLine("-rwxr-x--- 1 u g 1 Jun 01 10:30 m", kNow, E));
  EXPECT_TRUE(E.HasMode);
  EXPECT_EQ(E.Mode, 0750u);
}

// A time without a year takes the year that puts it nearest the reading,
// at most two days ahead (a server's zone may be up to 14 hours ahead of
// UTC): around New Year and on 29 February.
TEST(FtpListing, TheYearOfATimeWithoutOneIsTheNearest) {
  struct TYear {
    int64_t Now;
    const char* Time;
    int64_t Want;
  };
  const TYear Cases[] = {
      // Read at 23:30 UTC on 31 December: a server east of UTC is already
      // in the new year, one west of it still in the old.
      {At(2026, 12, 31, 23, 30), "Jan  1 00:05", At(2027, 1, 1, 0, 5)},
      {At(2026, 12, 31, 23, 30), "Jan  1 13:29", At(2027, 1, 1, 13, 29)},
      {At(2026, 12, 31, 23, 30), "Dec 31 11:30", At(2026, 12, 31, 11, 30)},
      {At(2026, 12, 31, 12, 0), "Jan  1 00:05", At(2027, 1, 1, 0, 5)},
      // Read on 1 January: the last day of the old year is still recent.
      {At(2027, 1, 1, 0, 10), "Dec 31 23:59", At(2026, 12, 31, 23, 59)},
      {At(2027, 1, 1, 0, 10), "Jan  1 00:05", At(2027, 1, 1, 0, 5)},
      // More than two days ahead lies in the year before.
      {At(2026, 12, 28, 0, 0), "Dec 31 00:05", At(2025, 12, 31, 0, 5)},
      {At(2026, 6, 15, 12, 0), "Jun 17 12:00", At(2026, 6, 17, 12, 0)},
      {At(2026, 6, 15, 12, 0), "Jun 17 12:01", At(2025, 6, 17, 12, 1)},
      // 29 February lies in the last leap year.
      {At(2028, 2, 29, 10, 0), "Feb 29 09:00", At(2028, 2, 29, 9, 0)},
      {At(2028, 2, 28, 23, 0), "Feb 29 22:00", At(2028, 2, 29, 22, 0)},
      {At(2027, 3, 1, 10, 0), "Feb 29 09:00", At(2024, 2, 29, 9, 0)},
      {At(2029, 2, 28, 10, 0), "Feb 28 09:00", At(2029, 2, 28, 9, 0)},
  };
  for (const TYear& C : Cases) {
    const std::string Line = std::string("-rw-r--r-- 1 u g 9 ") + C.Time + " f.txt";
    SCOPED_TRACE(Line + " read at " + std::to_string(C.Now));
    TFtpListEntry E;
    ASSERT_TRUE(ParseUnixListLine(Line, static_cast<time_t>(C.Now), E));
    EXPECT_EQ(E.Time, C.Want);
    EXPECT_EQ(E.Name, "f.txt");
  }
}

// ISO times with a zone offset ("ls --time-style=full-iso") are UTC once
// the offset is taken off; without one they stay the server's clock.
TEST(FtpListing, UnixIsoTimesWithAZoneOffset) {
  struct TZoned {
    const char* Line;
    std::string Name;
    int64_t Time;
    bool Utc;
  };
  const TZoned Cases[] = {
      {"-rw-r--r-- 1 u g 9 2021-02-03 04:05:06.123456789 +0200 east", "east",
       At(2021, 2, 3, 2, 5, 6), true},
      {"-rw-r--r-- 1 u g 9 2021-02-03 04:05:06.000000000 -0530 west", "west",
       At(2021, 2, 3, 9, 35, 6), true},
      {"-rw-r--r-- 1 u g 9 2021-02-03 04:05:06.5 +0000 zero", "zero", At(2021, 2, 3, 4, 5, 6),
       true},
      // Across midnight and the year.
      {"-rw-r--r-- 1 u g 9 2021-01-01 00:30:00.0 +0100 new year", "new year",
       At(2020, 12, 31, 23, 30), true},
      // No fraction: what follows the time may be the name's start.
      {"-rw-r--r-- 1 u g 9 2021-02-03 04:05 +0100 name", "+0100 name", At(2021, 2, 3, 4, 5), false},
      {"-rw-r--r-- 1 u g 9 2021-02-03 04:05:06.5 local", "local", At(2021, 2, 3, 4, 5, 6), false},
  };
  for (const TZoned& C : Cases) {
    SCOPED_TRACE(C.Line);
    TFtpListEntry E;
    ASSERT_TRUE(ParseUnixListLine(C.Line, kNow, E));
    EXPECT_EQ(E.Name, C.Name);
    EXPECT_EQ(E.Time, C.Time);
    EXPECT_EQ(E.TimeIsUtc, C.Utc);
  }
}

TEST(FtpListing, DosLines) {
  const TCase Cases[] = {
      {"01-15-24  03:45PM       <DIR>          folder name", true, "folder name", T::Folder, 0,
       At(2024, 1, 15, 15, 45), P::Minute},
      {"02-18-21  10:45AM                  689 iisstart.htm", true, "iisstart.htm", T::File, 689,
       At(2021, 2, 18, 10, 45), P::Minute},
      {"12-31-1999  12:05AM            1,234,567 -lead $#%.bin", true, "-lead $#%.bin", T::File,
       1234567, At(1999, 12, 31, 0, 5), P::Minute},
      {"07-04-2023  23:10                  12  blank first", true, " blank first", T::File, 12,
       At(2023, 7, 4, 23, 10), P::Minute},
      {"13-45-24  03:45PM 12 bad date", false, "", T::File, 0, 0, P::None},
  };
  for (const TCase& C : Cases) {
    TFtpListEntry E;
    Check(C, ParseDosListLine(C.Line, E), E);
  }
}

TEST(FtpListing, VmsLines) {
  const TCase Cases[] = {
      {"README.TXT;3        12/16     15-JAN-2024 10:30:00  [GROUP,OWNER]   (RWED,RWED,RE,)", true,
       "README.TXT", T::File, 12 * 512, At(2024, 1, 15, 10, 30), P::Second},
      {"SUBDIR.DIR;1          1/3     2-FEB-2023 09:05  [SYSTEM]  (RWE,RWE,RE,E)", true, "SUBDIR",
       T::Folder, 512, At(2023, 2, 2, 9, 5), P::Minute},
      {"NOVERSION.TXT  1/3  2-FEB-2023 09:05", false, "", T::File, 0, 0, P::None},
  };
  for (const TCase& C : Cases) {
    TFtpListEntry E;
    Check(C, ParseVmsListLine(C.Line, E), E);
  }
}

TEST(FtpListing, MlsdFacts) {
  const TCase Cases[] = {
      {"type=file;size=1024;modify=20240115103000.1234567;unix.mode=0644; a file", true, "a file",
       T::File, 1024, At(2024, 1, 15, 10, 30), P::Fraction},
      {"Type=dir;Modify=20230102030405;Perm=el; -dir ;x", true, "-dir ;x", T::Folder, 0,
       At(2023, 1, 2, 3, 4, 5), P::Second},
      {"type=cdir;modify=20230102030405; /the/folder", true, ".", T::Folder, 0,
       At(2023, 1, 2, 3, 4, 5), P::Second},
      {"type=OS.unix=slink:/etc/x;modify=20230102030405; ln", true, "ln", T::Link, 0,
       At(2023, 1, 2, 3, 4, 5), P::Second, "/etc/x"},
      {"size=3;modify=20230102030405; untyped", false, "", T::File, 0, 0, P::None},
      {"no facts here", false, "", T::File, 0, 0, P::None},
  };
  for (const TCase& C : Cases) {
    TFtpListEntry E;
    Check(C, ParseMlsxLine(C.Line, E), E);
  }
  TFtpListEntry E;
  ASSERT_TRUE(ParseMlsxLine("type=file;modify=20240115103000.1234567;unix.mode=0640; f", E));
  EXPECT_EQ(E.Time100ns, 1234567u);
  EXPECT_TRUE(E.TimeIsUtc);
  EXPECT_EQ(E.Mode, 0640u);
  ASSERT_TRUE(ParseMlsxLine("type=file;modify=20240115103000.5; f", E));
  EXPECT_EQ(E.Time100ns, 5000000u);
}

TEST(FtpListing, WholeListings) {
  // A recursive listing: blocks, "total" lines, and an announced but empty block.
  const char* Recursive = ".:\r\n"
                          "total 8\r\n"
                          "drwxr-xr-x 2 0 0 4096 Jun 01 10:30 sub\r\n"
                          "-rw-r--r-- 1 0 0 3 Jun 01 10:30 top.txt\r\n"
                          "\r\n"
                          "./sub:\r\n"
                          "-rw-r--r-- 1 0 0 4 Jun 01 10:30 inner\r\n"
                          "\r\n"
                          "./sub/empty:\r\n";
  const TFtpListing R = ParseFtpListing(Recursive, false, kNow);
  EXPECT_EQ(R.Format, TFtpListFormat::Unix);
  ASSERT_EQ(R.Entries.size(), 3u);
  EXPECT_EQ(R.Entries[0].Folder, "");
  EXPECT_EQ(R.Entries[2].Folder, "sub");
  EXPECT_EQ(R.Entries[2].Name, "inner");
  EXPECT_EQ(R.MissedFolders, std::vector<std::string>{"sub/empty"});
  EXPECT_TRUE(R.Unparsed.empty());

  const TFtpListing V =
      ParseFtpListing("Directory DISK$USER:[ME]\r\n\r\n"
                      "A_VERY_LONG_FILE_NAME_THAT_WRAPS.TXT;1\r\n"
                      "                     3/4     1-MAR-2022 08:00:00  [ME]  (RWED,RWED,,)\r\n"
                      "B.TXT;2  1/4  1-MAR-2022 08:00:00  [ME]  (RWED,RWED,,)\r\n"
                      "\r\nTotal of 2 files, 4/8 blocks.\r\n",
                      false, kNow);
  EXPECT_EQ(V.Format, TFtpListFormat::Vms);
  ASSERT_EQ(V.Entries.size(), 2u);
  EXPECT_EQ(V.Entries[0].Name, "A_VERY_LONG_FILE_NAME_THAT_WRAPS.TXT");
  EXPECT_EQ(V.Entries[1].Name, "B.TXT");

  const TFtpListing D = ParseFtpListing("01-15-24  03:45PM       <DIR>          f\r\n"
                                        "01-15-24  03:45PM                    5 g\r\n",
                                        false, kNow);
  EXPECT_EQ(D.Format, TFtpListFormat::Dos);
  EXPECT_EQ(D.Entries.size(), 2u);

  const TFtpListing M = ParseFtpListing("type=cdir;modify=20230102030405; .\r\n"
                                        "type=file;size=1;modify=20230102030405; x y\r\n",
                                        true, kNow);
  ASSERT_EQ(M.Entries.size(), 2u);
  EXPECT_EQ(M.Entries[1].Name, "x y");
  // An unreadable line is kept for the caller to report, never dropped silently.
  const TFtpListing U =
      ParseFtpListing("-rw-r--r-- 1 0 0 3 Jun 01 10:30 ok\r\nwhat is this\r\n", false, kNow);
  EXPECT_EQ(U.Entries.size(), 1u);
  EXPECT_EQ(U.Unparsed, std::vector<std::string>{"what is this"});
}

// A name with line breaks in it comes as several lines: in a listing of
// "\r\n" lines the break is a bare "\n"; in the bare "\n" lines of ls over
// a shell a line no parser reads after an entry goes on with its name.
// Either way the entry keeps the whole name, marked, and the entries after
// it are read. Elsewhere such a line stays unread: it fails the listing.
TEST(FtpListing, ANameOverSeveralLinesIsJoinedAndMarked) {
  const struct {
    const char* What;
    const char* Listing;
    std::vector<std::string> Names;
  } Cases[] = {
      {"CRLF, one break",
       "-rw-r--r-- 1 0 0 3 Jun 01 10:30 a\r\n-rw-r--r-- 1 0 0 3 Jun 01 10:30 with\nnl\r\n"
       "-rw-r--r-- 1 0 0 3 Jun 01 10:30 z\r\n",
       {"a", "with\nnl", "z"}},
      {"CRLF, a break at the end and a line that reads as an entry",
       "-rw-r--r-- 1 0 0 3 Jun 01 10:30 end\n\r\n"
       "-rw-r--r-- 1 0 0 3 Jun 01 10:30 x\n-rw-r--r-- 1 0 0 3 Jun 01 10:30 y\r\n",
       {"end\n", "x\n-rw-r--r-- 1 0 0 3 Jun 01 10:30 y"}},
      {"LF, two breaks",
       "-rw-r--r-- 1 0 0 3 Jun 01 10:30 a\n-rw-r--r-- 1 0 0 3 Jun 01 10:30 b\nc d\ne\n"
       "-rw-r--r-- 1 0 0 3 Jun 01 10:30 z\n",
       {"a", "b\nc d\ne", "z"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    const TFtpListing L = ParseFtpListing(C.Listing, false, kNow, true);
    EXPECT_TRUE(L.Unparsed.empty()) << L.Unparsed[0];
    std::vector<std::string> Names;
    for (const TFtpListEntry& E : L.Entries) {
      Names.push_back(E.Name);
      EXPECT_EQ(E.NameOverLines, E.Name.find('\n') != std::string::npos) << E.Name;
    }
    EXPECT_EQ(Names, C.Names);
  }
  const TFtpListing U = ParseFtpListing(
      "-rw-r--r-- 1 0 0 3 Jun 01 10:30 b\nc d\n-rw-r--r-- 1 0 0 3 Jun 01 10:30 z\n", false, kNow);
  EXPECT_EQ(U.Unparsed, std::vector<std::string>{"c d"});
  EXPECT_EQ(U.Entries.size(), 2u);
}

TEST(FtpListing, Timestamps) {
  int64_t S = 0;
  uint32_t H = 0;
  TFtpTimePrecision Pr;
  ASSERT_TRUE(ParseFtpTimestamp("20240229235960", S, H, Pr));
  EXPECT_EQ(S, At(2024, 2, 29, 23, 59, 60));
  ASSERT_TRUE(ParseFtpTimestamp("19700101000000.001", S, H, Pr));
  EXPECT_EQ(S, 0);
  EXPECT_EQ(H, 10000u);
  EXPECT_FALSE(ParseFtpTimestamp("2024022923596", S, H, Pr));
  EXPECT_FALSE(ParseFtpTimestamp("20241301000000", S, H, Pr));
  EXPECT_FALSE(ParseFtpTimestamp("20240101000000.", S, H, Pr));
}

} // namespace
