#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "SysUtilsW.h"
#include "TextFiles.h"
#include "WinErrors.h"
#include "UnitsTestSupport.h"
#include "WinFile64.h"
#include "TestLabels.h"

namespace fs = std::filesystem;

namespace {

// A UTC wall-clock time as a file time, plus Units of 100 ns.
TFileTime UtcFT(int Y, int Mo, int D, int H, int Mi, int S, int64_t Units = 0) {
  struct tm t {};
  t.tm_year = Y - 1900;
  t.tm_mon = Mo - 1;
  t.tm_mday = D;
  t.tm_hour = H;
  t.tm_min = Mi;
  t.tm_sec = S;
  return FileTimeFromUnix(timegm(&t), 0) + Units;
}

int Sign(int V) {
  return V < 0 ? -1 : (V > 0 ? 1 : 0);
}

class UtilsFiles : public TempDirTest {
protected:
  UtilsFiles() : TempDirTest("qv_utilsfiles") { FormatSettings = GetLocaleFormatSettings("C"); }
  void MakeFile(const std::string& Rel) const { std::ofstream(P(Rel)) << "data"; }

  FormatSettingsScope SavedSettings;
};

// ---------------------------------------------------------------------------
// Computer of a path

TEST(ComputerOfPath, HostNamesAsATable) {
  struct Case {
    const char16_t* Path;
    const char16_t* Host; // nullptr: this computer
  } cases[] = {
      {u"\\\\srv\\share\\dir", u"srv"},
      {u"\\\\srv", u"srv"},
      {u"//server/share/file.txt", u"server"},
      {u"\\\\?\\UNC\\nas\\data\\x", u"nas"},
      {u"\\\\?\\C:\\data", nullptr},
      {u"C:\\data", nullptr},
      {u"C:", nullptr},
      {u"/tmp", nullptr},
      {u"relative/path/that/does/not/exist", nullptr},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    ClearComputerOfPathCache();
    UnicodeString expected = c.Host ? UnicodeString(c.Host) : ComputerName;
    EXPECT_EQ(GetComputerOfPath(c.Path), expected) << UTF8Encode(c.Path);
  }
  EXPECT_FALSE(ComputerName.empty());
}

TEST(ComputerOfPath, CacheFollowsTheRoot) {
  ClearComputerOfPathCache();
  EXPECT_EQ(GetComputerOfPath(u"\\\\alpha\\s\\a"), u"alpha");
  EXPECT_EQ(GetComputerOfPath(u"\\\\alpha\\s\\b\\c"), u"alpha");
  EXPECT_EQ(GetComputerOfPath(u"\\\\beta\\s\\a"), u"beta");
  EXPECT_EQ(GetComputerOfPath(u"/tmp"), ComputerName);
  EXPECT_EQ(GetComputerOfPath(u"\\\\alpha\\t"), u"alpha");
}

TEST(ComputerOfPath, ThisComputerInOtherCaseCountsAsOtherButPrefixIsLocal) {
  const UnicodeString saved = ComputerName;
  ComputerName = u"MyHost";
  ClearComputerOfPathCache();
  EXPECT_TRUE(IsPathOnOtherComputer(u"\\\\myhost\\share\\x"));
  EXPECT_FALSE(IsPathOnOtherComputer(u"\\\\MyHost\\share\\x"));
  EXPECT_FALSE(IsPathOnOtherComputer(u"C:\\x"));

  UnicodeString prefix;
  const char16_t* server = u"not set";
  GetServerPrefixOfPath(u"\\\\myhost\\share\\x", prefix, server);
  EXPECT_EQ(prefix, u"\\\\MyHost");
  EXPECT_EQ(server, nullptr);

  GetServerPrefixOfPath(u"\\\\srv\\share", prefix, server);
  EXPECT_EQ(prefix, u"\\\\srv");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server, prefix.c_str());

  GetServerPrefixOfPath(u"/tmp", prefix, server);
  EXPECT_EQ(prefix, u"\\\\MyHost");
  EXPECT_EQ(server, nullptr);
  ComputerName = saved;
  ClearComputerOfPathCache();
}

// ---------------------------------------------------------------------------
// Fixed-width texts and one folder

TEST(FixedTexts, DateAndTime) {
  EXPECT_EQ(DateToYMDText(EncodeDate(2024, 3, 5)), u"2024-03-05");
  EXPECT_EQ(DateToYMDText(EncodeDateTime(999, 12, 31, 23, 0, 0, 0)), u"0999-12-31");
  EXPECT_EQ(TimeToHMSText(EncodeTime(7, 8, 9, 0)), u"07:08:09");
  EXPECT_EQ(TimeToHMSText(EncodeDate(2024, 3, 5) + EncodeTime(23, 59, 58, 0)), u"23:59:58");
}

TEST_F(UtilsFiles, CreateDirectoryLongMakesOneLevel) {
  EXPECT_TRUE(CreateDirectoryLong(W("a")));
  EXPECT_TRUE(fs::is_directory(P("a")));
  EXPECT_FALSE(CreateDirectoryLong(W("a")));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryLong(W("x/y")));
  EXPECT_FALSE(fs::exists(P("x")));
}

// ---------------------------------------------------------------------------
// Conversions

QV_DATE_SUITE(FileTimeConversion);

TEST(FileTimeConversion, UTCFormula) {
  EXPECT_DOUBLE_EQ(FileTimeToDateTimeUTC(EarliestValidFileTime), UnixDateDelta);
  EXPECT_DOUBLE_EQ(FileTimeToDateTimeUTC(0), -109205.0);
  EXPECT_DOUBLE_EQ(FileTimeToDateTimeUTC(FileTimeDaysTo1899 * FileTimeUnitsPerDay), 0.0);
  const TFileTime ft = UtcFT(2024, 1, 2, 3, 4, 5);
  EXPECT_NEAR(FileTimeToDateTimeUTC(ft), EncodeDateTime(2024, 1, 2, 3, 4, 5, 0), 1e-9);
}

TEST(FileTimeConversion, LocalRoundTripsInSeveralZones) {
  const TFileTime fts[] = {UtcFT(2024, 1, 2, 3, 4, 5, 1234567), UtcFT(1980, 7, 1, 0, 0, 0),
                           UtcFT(2099, 12, 31, 23, 59, 59, 9999999)};
  const struct {
    const char* Zone;
    double Hours;
  } zones[] = {{"UTC0", 0}, {"QVT-2", 2}, {"QVT+5", -5}, {"QVT-5:30", 5.5}};
  for (const auto& z : zones) {
    TimeZoneScope tz(z.Zone);
    for (TFileTime ft : fts) {
      const TDateTime local = FileTimeToLocalDateTime(ft);
      EXPECT_NEAR(local - FileTimeToDateTimeUTC(ft), z.Hours / 24.0, 1e-8) << z.Zone;
      // A day fraction holds about a microsecond near these dates.
      EXPECT_NEAR(double(DateTimeToFileTimeUTC(local)), double(ft), 20.0) << z.Zone;
    }
    const TDateTime d = EncodeDateTime(2021, 6, 7, 8, 9, 10, 500);
    EXPECT_NEAR(FileTimeToLocalDateTime(DateTimeToFileTimeUTC(d)), d, 1e-10) << z.Zone;
  }
}

TEST(FileTimeConversion, FailuresGiveZero) {
  EXPECT_EQ(DateTimeToFileTimeUTC(std::nan("")), 0);
  EXPECT_EQ(DateTimeToFileTimeUTC(-200000.0), 0);
  EXPECT_EQ(FileTimeToLocalDateTime(-5), 0.0);
}

TEST(FileTimeConversion, CompareInt64AndValidity) {
  EXPECT_EQ(CompareInt64(1, 2), -1);
  EXPECT_EQ(CompareInt64(2, 1), 1);
  EXPECT_EQ(CompareInt64(-7, -7), 0);
  EXPECT_EQ(CompareInt64(INT64_MIN, INT64_MAX), -1);
  EXPECT_FALSE(IsValidFileTime(UtcFT(1969, 12, 31, 23, 59, 59)));
  EXPECT_TRUE(IsValidFileTime(UtcFT(1970, 1, 1, 0, 0, 0)));
  EXPECT_FALSE(IsValidFileTime(0));
}

// ---------------------------------------------------------------------------
// Texts

TEST_F(UtilsFiles, FormatDateTimeTextForms) {
  TimeZoneScope tz("QVT-2");
  const TFileTime t = UtcFT(2024, 3, 4, 10, 30, 40);
  EXPECT_EQ(FormatDateTimeText(t, true, true), u"2024-03-04 12:30:40");
  EXPECT_EQ(FormatDateTimeText(t, false, true), u"2024-03-04 12:30");
  EXPECT_EQ(FormatDateTimeText(t, true, false), u"2024-03-04 12:30:40");
  EXPECT_EQ(FormatDateTimeText(t, false, false), u"2024-03-04 12:30");
  FormatSettings.ShortTimeFormat = u"hh:nn:ss";
  EXPECT_EQ(FormatDateTimeText(t, false, false), u"2024-03-04 12:30");
  FormatSettings.ShortDateFormat = u"dd/mm/yyyy";
  FormatSettings.DateSeparator = u'.';
  EXPECT_EQ(FormatDateTimeText(t, false, false), u"04.03.2024 12:30");
  EXPECT_EQ(FormatDateTimeText(t, false, true), u"2024-03-04 12:30");
}

QV_DATE_SUITE(FormatDateTimeText);

TEST(FormatDateTimeText, UnknownTimes) {
  TimeZoneScope tz("UTC0");
  EXPECT_EQ(FormatDateTimeText(0, true, true), u"unbekannt");
  EXPECT_EQ(FormatDateTimeText(0, false, false), u"unbekannt");
  EXPECT_EQ(FormatDateTimeText(UtcFT(1900, 4, 8, 23, 0, 0), true, true), u"unbekannt");
  EXPECT_EQ(FormatDateTimeText(UtcFT(1900, 4, 9, 1, 0, 0), true, true), u"1900-04-09 01:00:00");
}

TEST(FormatDateTimeText, MissingTimeOfDayGivesTheUTCDate) {
  TimeZoneScope tz("QVT-2");
  // 20 s after local midnight: the UTC date, which is the day before.
  const TFileTime t = UtcFT(2024, 3, 4, 22, 0, 20);
  EXPECT_EQ(FormatDateTimeText(t, false, true), u"2024-03-04");
  EXPECT_EQ(FormatDateTimeText(t, true, true), u"2024-03-05 00:00:20");
  // Near UTC midnight counts as well, seen from either side.
  EXPECT_EQ(FormatDateTimeText(UtcFT(2024, 3, 4, 23, 59, 59, 5000000), false, true), u"2024-03-04");
  EXPECT_EQ(FormatDateTimeText(UtcFT(2024, 3, 4, 23, 59, 58), false, true), u"2024-03-05 01:59");
  EXPECT_EQ(FormatDateTimeText(UtcFT(2024, 3, 4, 0, 0, 29), false, true), u"2024-03-04");
  EXPECT_EQ(FormatDateTimeText(UtcFT(2024, 3, 4, 0, 0, 31), false, true), u"2024-03-04 02:00");
}

// ---------------------------------------------------------------------------
// Comparison

struct CompareCase {
  const char* What;
  TFileTime A, B;
  bool MindSecs;
  int ExpectedSign;
};

QV_DATE_SUITE(CompareFileTimes);

TEST(CompareFileTimes, CasesInUTC) {
  TimeZoneScope tz("UTC0");
  const TFileTime ten = UtcFT(2024, 5, 6, 10, 0, 0);
  const int64_t s = 10000000;
  const CompareCase cases[] = {
      {"a whole second and .9 of it", ten, ten + 9 * s / 10, true, 0},
      {".1 and .9 of one second", ten + s / 10, ten + 9 * s / 10, true, -1},
      {".9 and next .1", ten + 9 * s / 10, ten + 11 * s / 10, true, -1},
      {"next .1 and .9", ten + 11 * s / 10, ten + 9 * s / 10, true, 1},
      {"identical", ten + 123, ten + 123, true, 0},
      {"3 s apart", ten, ten + 3 * s, true, -1},
      {"1.9 s apart", ten + s / 20, ten + 39 * s / 20, true, -1},
      {"rounded to the millisecond", ten + s - 4, ten + s, true, 0},
      {"100 ns either side of a second", ten + s - 4, ten + s + 4, true, -1},
      {"10:00:05 and 10:00:55", ten + 5 * s, ten + 55 * s, false, 0},
      {"10:00:55 and 10:01:05", ten + 55 * s, ten + 65 * s, false, -1},
      {"10:01:05 and 10:00:55", ten + 65 * s, ten + 55 * s, false, 1},
      {"date only, consecutive days", UtcFT(2020, 3, 4, 0, 0, 10), UtcFT(2020, 3, 5, 0, 0, 10),
       false, 0},
      {"date only, 2 days apart", UtcFT(2020, 3, 4, 0, 0, 10), UtcFT(2020, 3, 6, 0, 0, 10), false,
       -1},
      {"date only vs time inside window", UtcFT(2020, 3, 4, 0, 0, 0), UtcFT(2020, 3, 5, 13, 0, 0),
       false, 0},
      {"time inside window vs date only", UtcFT(2020, 3, 5, 13, 0, 0), UtcFT(2020, 3, 4, 0, 0, 0),
       false, 0},
      {"date only vs date only 48 h later", UtcFT(2020, 3, 4, 0, 0, 0), UtcFT(2020, 3, 6, 0, 0, 20),
       false, -1},
      {"date only vs time at the window's end", UtcFT(2020, 3, 4, 0, 0, 0),
       UtcFT(2020, 3, 6, 0, 1, 0), false, -1},
      {"date only vs time before the window", UtcFT(2020, 3, 4, 0, 0, 0),
       UtcFT(2020, 3, 2, 23, 59, 0), false, 1},
      {"time before the window vs date only", UtcFT(2020, 3, 2, 23, 59, 0),
       UtcFT(2020, 3, 4, 0, 0, 0), false, -1},
      {"date only vs time just inside the window", UtcFT(2020, 3, 4, 0, 0, 0),
       UtcFT(2020, 3, 3, 0, 0, 0) - 2 * s, false, 0},
      {"unknown vs time", 0, ten, false, -1},
      {"time vs unknown", ten, 0, false, 1},
      {"unknown vs unknown", 0, 5 * s, false, 0},
      {"unknown vs unknown to the second", 0, s / 2, true, 0},
      {"unknown vs date only", 0, UtcFT(2020, 3, 4, 0, 0, 0), false, -1},
      {"date only vs unknown", UtcFT(2020, 3, 4, 0, 0, 0), 0, false, 1},
  };
  for (const CompareCase& c : cases)
    EXPECT_EQ(Sign(CompareFileTimes(c.A, c.B, c.MindSecs)), c.ExpectedSign) << c.What;
}

// Within one second, a time of whole seconds matches any time of that
// second (a side that keeps no more); two finer times are compared in the
// coarser one's unit, so a same-size edit just after a copy is no match.
TEST(CompareFileTimes, WithinASecondTheCoarserUnitDecides) {
  const TFileTime t = UtcFT(2024, 5, 6, 10, 0, 0);
  struct TCase {
    const char* What;
    TFileTime A, B;
    int Expected;
  } Cases[] = {
      {"whole second and 0.9 s later", t, t + 9000000, 0},
      {"0.9 s and whole second", t + 9000000, t, 0},
      {"whole second and 0.9996 s later", t, t + 9996000, 0},
      {"0.9999 s and whole second", t + 9999000, t, 0},
      {"0.9996 s and the next whole second", t + 9996000, t + 10000000, -1},
      {"whole second and the next one", t, t + 10000000, -1},
      {"two 100 ns times 0.13 s apart", t + 701472 * 10 + 3, t + 1974550 * 10 + 3, -1},
      {"equal 100 ns times", t + 7014723, t + 7014723, 0},
      {"100 ns time and the same millisecond", t + 1974553, t + 1970000, 0},
      {"millisecond and a 100 ns time of the next", t + 1970000, t + 1980001, -1},
      {"microsecond and a 100 ns time of it", t + 1974550, t + 1974557, 0},
      {"microseconds 1 us apart", t + 1974550, t + 1974560, -1},
      {"1.5 s apart, whole and 100 ns", t + 10000000, t + 25000003, -1},
  };
  for (const TCase& c : Cases)
    EXPECT_EQ(Sign(CompareFileTimes(c.A, c.B, true)), c.Expected) << c.What;
}

TEST(CompareFileTimes, SameLocalSecondInAnEasternZone) {
  TimeZoneScope tz("QVT-5:30");
  const TFileTime t = UtcFT(2024, 5, 6, 10, 0, 0);
  EXPECT_EQ(CompareFileTimes(t, t + 9000000, true), 0);
  EXPECT_EQ(CompareFileTimes(t - 1000000, t + 1000000, true), -1);
  // Midnight local: 18:30 UTC.
  const TFileTime m = UtcFT(2024, 5, 6, 18, 30, 10);
  EXPECT_EQ(CompareFileTimes(m, m + 86400LL * 10000000, false), 0);
}

TEST(CompareFileTimes, OfEntriesAndOfDateTimes) {
  TimeZoneScope tz("QVT-2");
  TWin32FindData a, b;
  a.ftLastWriteTime = UtcFT(2024, 5, 6, 10, 0, 0, 0);
  b.ftLastWriteTime = UtcFT(2024, 5, 6, 10, 0, 0, 9000000);
  a.ftCreationTime = 1;
  EXPECT_EQ(CompareFileTimesOfEntries(a, b, true), 0);
  b.ftLastWriteTime += 20000000;
  EXPECT_EQ(CompareFileTimesOfEntries(a, b, true), -1);
  EXPECT_EQ(CompareFileTimesOfEntries(b, a, false), 0);
  b.ftLastWriteTime += 600000000;
  EXPECT_EQ(Sign(CompareFileTimesOfEntries(b, a, false)), 1);

  const TDateTime d = EncodeDateTime(2024, 5, 6, 12, 0, 5, 0);
  EXPECT_EQ(CompareDateTimesNoSecs(d, EncodeDateTime(2024, 5, 6, 12, 0, 55, 0)), 0);
  EXPECT_LT(CompareDateTimesNoSecs(d, EncodeDateTime(2024, 5, 6, 12, 1, 0, 0)), 0);
}

TEST_F(UtilsFiles, MinuteComparisonWritesTheProtocolLog) {
  TimeZoneScope tz("UTC0");
  ThreadLogCapture Log(P("protocol.log"), ThreadLogCapture::ProtocolLog);
  EXPECT_EQ(CompareFileTimes(UtcFT(2020, 3, 4, 0, 0, 10), UtcFT(2020, 3, 5, 0, 0, 10), false), 0);
  EXPECT_EQ(CompareFileTimes(UtcFT(2020, 3, 4, 0, 0, 0), UtcFT(2020, 3, 5, 13, 0, 0), false), 0);
  EXPECT_LT(CompareFileTimesNoSecs(UtcFT(2020, 3, 4, 10, 0, 0), UtcFT(2020, 3, 4, 10, 1, 0)), 0);
  const std::string log = Log.Text();
  EXPECT_NE(log.find("No Secs Comparing local 2020-03-04 with 2020-03-05, utc "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Result = 0 due to missing times of day"), std::string::npos);
  EXPECT_NE(log.find("UTC Point: "), std::string::npos);
  EXPECT_NE(log.find("), min: "), std::string::npos);
  EXPECT_NE(log.find("), max: before "), std::string::npos);
  EXPECT_NE(log.find("No Secs Result Comparing local 2020-03-04 10:00 with 2020-03-04 10:01: -1"),
            std::string::npos)
      << log;
}

// Where no side can give a bare date, a time on the minute of midnight is
// that minute, in either time zone and against a time before or after it.
TEST_F(UtilsFiles, AMidnightMinuteIsAMinuteWhereNoSideGivesBareDates) {
  for (const char* Zone : {"UTC0", "CET-1"}) {
    SCOPED_TRACE(Zone);
    TimeZoneScope tz(Zone);
    const TFileTime Midnight = UtcFT(2020, 3, 4, 0, 0, 30), Later = UtcFT(2020, 3, 4, 0, 24, 0);
    const TFileTime Before = UtcFT(2020, 3, 3, 23, 59, 10), Unknown = 0;
    struct TRow {
      TFileTime A, B;
      int BareDates, Minutes;
    };
    for (const TRow& R : {TRow{Midnight, Later, 0, -1}, TRow{Later, Midnight, 0, 1},
                          TRow{Midnight, Before, 0, 1}, TRow{Midnight, Midnight + 100000000, 0, 0},
                          TRow{Midnight, Unknown, 1, 1}, TRow{Unknown, Unknown, 0, 0}}) {
      if (std::string(Zone) == "UTC0") {
        EXPECT_EQ(Sign(CompareFileTimes(R.A, R.B, false, true)), R.BareDates);
      }
      EXPECT_EQ(Sign(CompareFileTimes(R.A, R.B, false, false)), R.Minutes);
      EXPECT_EQ(Sign(CompareFileTimesNoSecs(R.A, R.B, false)), R.Minutes);
    }
  }
}

// ---------------------------------------------------------------------------
// Setting times

TEST_F(UtilsFiles, SetFileTimesLongKeeps100ns) {
  MakeFile("f");
  const TFileTime wr = UtcFT(2021, 2, 3, 4, 5, 6, 1234567);
  const TFileTime ac = UtcFT(2022, 2, 3, 4, 5, 6, 7654321);
  EXPECT_TRUE(SetFileTimesLong(W("f"), wr, 0, ac, false));
  EXPECT_EQ(MtimeOf(P("f")), wr);
  EXPECT_EQ(AtimeOf(P("f")), ac);
  EXPECT_EQ(LastWriteFileTimeLong(W("f")), wr);

  // A zero time leaves that one as it is.
  const TFileTime wr2 = UtcFT(2020, 1, 1, 0, 0, 0, 100);
  EXPECT_TRUE(SetFileTimesLong(W("f"), wr2, 0, 0, false));
  EXPECT_EQ(MtimeOf(P("f")), wr2);
  EXPECT_EQ(AtimeOf(P("f")), ac);

  // The creation time cannot be set here; the other times still are.
  const TFileTime wr3 = UtcFT(2019, 1, 1, 0, 0, 0, 1);
  EXPECT_TRUE(SetFileTimesLong(W("f"), wr3, UtcFT(2000, 1, 1, 0, 0, 0), 0, false));
  EXPECT_EQ(MtimeOf(P("f")), wr3);
}

TEST_F(UtilsFiles, SetFileTimesToFoldersLinksAndMissingPaths) {
  TimeZoneScope tz("QVT-2");
  MakeFile("target");
  fs::create_directory(P("dir"));
  ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
  const TFileTime before = MtimeOf(P("target"));

  const TDateTime utc = EncodeDateTime(2021, 6, 7, 8, 9, 10, 500);
  const TFileTime expected = UtcFT(2021, 6, 7, 8, 9, 10, 5000000);
  EXPECT_TRUE(SetFileTimesTo(W("dir"), utc));
  EXPECT_NEAR(double(MtimeOf(P("dir"))), double(expected), 20.0);

  // The link itself gets the times, its target keeps its own.
  EXPECT_TRUE(SetFileTimesTo(W("link"), utc));
  EXPECT_NEAR(double(MtimeOf(P("link"), false)), double(expected), 20.0);
  EXPECT_EQ(MtimeOf(P("target")), before);

  // Local 10:09:10.5 two hours east of UTC is 08:09:10.5 UTC.
  EXPECT_TRUE(SetFileTimesToLocal(W("target"), EncodeDateTime(2021, 6, 7, 10, 9, 10, 500)));
  EXPECT_NEAR(double(MtimeOf(P("target"))), double(expected), 20.0);

  EXPECT_FALSE(SetFileTimesTo(W("missing"), utc));
  EXPECT_FALSE(SetFileTimesLong(W("no/such/folder/f"), expected, 0, 0, true));
}

} // namespace
