// The ls listing through a real shell on a terminal, parsed by the
// program's listing parser, and the fall-back forms for an ls that refuses
// options.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "FtpListing.h"
#include "SshLsListing.h"
#include "SshPipeChannel.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// What a listing must give back for one made file. MTime holds whole seconds; the quarter second
// added on disk is the same for each file and is checked on its own.
struct TMade {
  std::string Data;
  int64_t MTime;
};

// A small tree with names a terminal or a careless parser would change.
std::map<std::string, TMade> MakeTree(const TempDir& T) {
  std::map<std::string, TMade> Made;
  // The folder has to exist before the loop, since opening an ofstream creates a file but no
  // folder above it.
  fs::create_directory(T.File("sub dir"));
  const std::vector<std::string> Names = {
      "plain",        " lead blank", "trail blank ", "-dash",         "caf\xC3\xA9",
      "raw \xFF\xFE", "it's $x *",   "[a]?~\\",      "sub dir/inner", "sub dir/-also dash"};
  int64_t When = 1600000000;
  for (const std::string& N : Names) {
    // The stream is a temporary, closed at the end of this statement, so no late write can move
    // the time set below. The name written twice gives sizes that follow the name: "plain" has 10
    // bytes.
    std::ofstream(T.File(N), std::ios::binary) << N << N;
    // Steps of one hour and one second give each file its own time, from 1600003601 on, so a time
    // attached to the wrong name shows up.
    When += 3601;
    // The first slot is the access time, the second the modification time. Only the second has a
    // fraction, 250000000 ns, which is 2500000 units of 100 ns.
    const timespec Times[2] = {{When, 0}, {When, 250000000}};
    utimensat(AT_FDCWD, T.File(N).c_str(), Times, 0);
    Made[N] = {N + N, When};
  }
  return Made;
}

// Keys the parsed files by path relative to the listed folder, in the form MakeTree uses ("sub
// dir/inner"). Folders are dropped, and two entries with the same path would fall together, which
// the size checks then notice.
std::map<std::string, TFtpListEntry> Files(const TFtpListing& L) {
  std::map<std::string, TFtpListEntry> R;
  for (const TFtpListEntry& E : L.Entries)
    if (E.Type == TFtpEntryType::File) R[E.Folder.empty() ? E.Name : E.Folder + "/" + E.Name] = E;
  return R;
}

TEST(SshLsListing, RecursiveListingKeepsEveryNameAndTime) {
  TempDir T("qv-lsr");
  const auto Made = MakeTree(T);
  for (bool UseSCP : {true, false}) {
    // The zone is fixed because the times in the listing are compared with UTC seconds.
    TLocalShell S(T.path(), UseSCP, {"TZ=UTC0"});
    TShellLsState State;
    const TShellListing L = ShellListing(S.Shell, State, "", true, 10000);
    ASSERT_EQ(L.Status, TShellListingStatus::Listed) << L.Text;
    EXPECT_FALSE(State.AvoidISOTime);
    const TFtpListing P = ParseFtpListing(L.Text, false, time(nullptr));
    // The streamed part is evaluated only when the check fails, so Unparsed[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(P.Unparsed.empty()) << P.Unparsed[0];
    const auto Got = Files(P);
    // Equal counts together with the lookup of each made name below prove that nothing is missing
    // and nothing was added.
    ASSERT_EQ(Got.size(), Made.size()) << L.Text;
    for (const auto& [Name, M] : Made) {
      const auto It = Got.find(Name);
      ASSERT_NE(It, Got.end()) << Name << "\n" << L.Text;
      EXPECT_EQ(It->second.Size, M.Data.size()) << Name;
      EXPECT_EQ(It->second.Time, M.MTime) << Name;
      EXPECT_EQ(It->second.Time100ns, 2500000u) << Name;
    }
  }
}

TEST(SshLsListing, SpecifierListsOneNameOrSaysNotFound) {
  TempDir T("qv-lss");
  const auto Made = MakeTree(T);
  TLocalShell S(T.path(), true, {"TZ=UTC0"});
  TShellLsState State;
  // One name looks like an option, the other holds a quote, a variable and a wildcard. Each must
  // reach ls as one literal operand.
  for (const std::string& Name : {std::string("-dash"), std::string("it's $x *")}) {
    const TShellListing L = ShellListing(S.Shell, State, Name, false, 10000);
    ASSERT_EQ(L.Status, TShellListingStatus::Listed) << L.Text;
    const TFtpListing P = ParseFtpListing(L.Text, false, time(nullptr));
    ASSERT_EQ(P.Entries.size(), 1u) << L.Text;
    EXPECT_EQ(P.Entries[0].Name, Name);
  }
  // A missing name is reported as such, and is no refused option.
  const TShellListing L = ShellListing(S.Shell, State, "missing", false, 10000);
  EXPECT_EQ(L.Status, TShellListingStatus::NotFound) << L.Text;
  EXPECT_FALSE(State.AvoidISOTime);
  EXPECT_FALSE(State.AvoidTSwitch);
  // "*" and a specifier holding "!" list the folder itself.
  for (const char* Pattern : {"*", "a!b"}) {
    const TShellListing All = ShellListing(S.Shell, State, Pattern, false, 10000);
    ASSERT_EQ(All.Status, TShellListingStatus::Listed) << All.Text;
    // Of the ten files made, eight lie in the folder itself; the two in "sub dir" stay out without
    // recursion.
    EXPECT_EQ(Files(ParseFtpListing(All.Text, false, time(nullptr))).size(), 8u) << Pattern;
  }
}

// An ls that knows neither the ISO time option nor -T, logging its calls.
TEST(SshLsListing, RefusedOptionsFallBackOnceForTheAdaptersLife) {
  TempDir T("qv-lsf");
  // The script and its log live in a folder of their own, so they do not add to the ten files
  // counted below.
  TempDir Bin("qv-lsbin");
  MakeTree(T);
  {
    // The enclosing block closes the script before the shell starts it; until then its text may
    // still sit in the stream's buffer.
    std::ofstream Script(Bin.File("ls"));
    // Each call logs its first argument before it can be refused. The accepted call goes to
    // /bin/ls by full path, since plain "ls" would find this script again.
    Script << "#!/bin/sh\n"
              "echo \"$1\" >> '"
           << Bin.File("calls") << "'\n"
           << "for a in \"$@\"; do case \"$a\" in\n"
              "  --time-style=*) echo \"ls: unrecognized option '$a'\" >&2; exit 2;;\n"
              "  -*T*) echo \"ls: invalid option -- 'T'\" >&2; exit 2;;\n"
              "esac; done\n"
              "exec /bin/ls \"$@\"\n";
  }
  fs::permissions(Bin.File("ls"), fs::perms::owner_all);
  TLocalShell S(T.path(), true, {"TZ=UTC0", "PATH=" + Bin.path() + ":/usr/bin:/bin"});
  TShellLsState State;
  TShellListing L = ShellListing(S.Shell, State, "", true, 10000);
  ASSERT_EQ(L.Status, TShellListingStatus::Listed) << L.Text;
  EXPECT_TRUE(State.AvoidISOTime);
  EXPECT_TRUE(State.AvoidTSwitch);
  // Only the number of files is compared: without the ISO and -T forms ls prints no seconds, and
  // without -N it may quote names on a terminal.
  EXPECT_EQ(Files(ParseFtpListing(L.Text, false, time(nullptr))).size(), 10u) << L.Text;
  L = ShellListing(S.Shell, State, "", true, 10000);
  ASSERT_EQ(L.Status, TShellListingStatus::Listed) << L.Text;
  std::ifstream In(Bin.File("calls"));
  const std::string Calls((std::istreambuf_iterator<char>(In)), {});
  // The first listing tries three forms: -alNR fails on the time style, -alRT on the T, and -alR
  // passes. The second adds a single -alR, because State carried both refusals over.
  EXPECT_EQ(Calls, "-alNR\n-alRT\n-alR\n-alR\n");
}

// An entry another connection renames away while ls lists its folder: ls
// says it cannot access it and shows it with "?"; the folder is listed all
// the same, without that entry (a named entry that is missing is still not
// found: SpecifierListsOneNameOrSaysNotFound).
TEST(SshLsListing, AnEntryThatVanishedDuringTheListingIsNoMissingFolder) {
  TempDir T("qv-lsv");
  TempDir Bin("qv-lsvbin");
  MakeTree(T);
  {
    std::ofstream Script(Bin.File("ls"));
    // A call with an operand goes straight to the real ls. A call with options alone gets the
    // error line, the real listing and then a row of question marks; /bin/ls runs without exec
    // there so that the last echo is reached.
    Script << "#!/bin/sh\n"
              "for a in \"$@\"; do case \"$a\" in -*) ;; *) exec /bin/ls \"$@\";; esac; done\n"
              "echo \"ls: cannot access '.~qv1234.tmp': No such file or directory\" >&2\n"
              "/bin/ls \"$@\"\n"
              "echo '-????????? ? ?        ?           ?                                   ? "
              ".~qv1234.tmp'\n";
  }
  fs::permissions(Bin.File("ls"), fs::perms::owner_all);
  TLocalShell S(T.path(), true, {"TZ=UTC0", "PATH=" + Bin.path() + ":/usr/bin:/bin"});
  TShellLsState State;
  TShellListing L = ShellListing(S.Shell, State, "", false, 10000);
  ASSERT_EQ(L.Status, TShellListingStatus::Listed) << L.Text;
  // The raw text is searched, not the parsed entries: both the error line and the row with "?"
  // must be gone before a parser sees the listing.
  EXPECT_EQ(L.Text.find(".~qv1234.tmp"), AnsiString::npos) << L.Text;
  EXPECT_FALSE(Files(ParseFtpListing(L.Text, false, time(nullptr))).empty()) << L.Text;
}

TEST(SshLsListing, CommandFormsInOrder) {
  TShellLsState S;
  // Starts with the opposite of the first expected value, so the check after the call proves that
  // the function wrote it.
  bool Long = true;
  EXPECT_EQ(ShellLsCommand(S, true, Long), "ls -alNR --time-style=full-iso ");
  EXPECT_FALSE(Long);
  EXPECT_EQ(ShellLsCommand(S, false, Long), "ls -alN --time-style=full-iso ");
  // Without the ISO form -N goes too, and -T takes its place. Long then tells that the text has
  // the long times of -T.
  S.AvoidISOTime = true;
  EXPECT_EQ(ShellLsCommand(S, true, Long), "ls -alRT ");
  EXPECT_TRUE(Long);
  EXPECT_EQ(ShellLsCommand(S, false, Long), "ls -alT ");
  S.AvoidTSwitch = true;
  EXPECT_EQ(ShellLsCommand(S, true, Long), "ls -alR ");
  EXPECT_FALSE(Long);
  EXPECT_EQ(ShellLsCommand(S, false, Long), "ls -al ");
  EXPECT_TRUE(IsLsOptionRefusal("ls: unrecognized option '--time-style=full-iso'\nBusyBox"));
  EXPECT_TRUE(IsLsOptionRefusal("ls: invalid option -- 'T'"));
  EXPECT_FALSE(IsLsOptionRefusal("ls: cannot access 'x': No such file or directory"));
  // The word "option" inside a file name must not count as a refusal, or one unreadable folder
  // would switch the time forms for the calls that follow.
  EXPECT_FALSE(IsLsOptionRefusal("ls: cannot open directory './option': Permission denied"));
}

// Fixed texts as other servers print them: the long time format of -T
// and colour sequences.
TEST(SshLsListing, LongTimesAndColouredTextParse) {
  const char* LongForm = "-rw-r--r--    1 root     root            12 Mar  2 10:33:12 2020 a b\n"
                         "drwxr-xr-x    2 root     root          4096 Dec 31 23:59:59 1999 d\n";
  const TFtpListing P = ParseFtpListing(LongForm, false, time(nullptr));
  ASSERT_EQ(P.Entries.size(), 2u);
  EXPECT_EQ(P.Entries[0].Name, "a b");
  // 2 March 2020 10:33:12 read as UTC: 1583107200 for midnight plus 37992 seconds. The double
  // blank before the one-digit day must not shift the columns.
  EXPECT_EQ(P.Entries[0].Time, 1583145192);
  EXPECT_EQ(P.Entries[0].Precision, TFtpTimePrecision::Second);
  EXPECT_EQ(P.Entries[1].Time, 946684799);

  const std::string Plain = "-rw-r--r-- 1 u g 5 2024-03-12 10:33:12.500000000 +0000 x y\n"
                            "drwxr-xr-x 2 u g 4096 2024-03-12 10:33:12.000000000 +0000 dir\n";
  AnsiString Coloured = "-rw-r--r-- 1 u g 5 2024-03-12 10:33:12.500000000 +0000 "
                        "\x1b[0m\x1b[01;32mx y\x1b[0m\n"
                        "drwxr-xr-x 2 u g 4096 2024-03-12 10:33:12.000000000 +0000 "
                        "\x1b[01;34mdir\x1b[0m\n";
  StripEscapeSequences(Coloured);
  // Compared byte for byte, so blanks inside names and the line ends must survive the stripping.
  EXPECT_EQ(Coloured, Plain);
}

TEST(SshLsListing, TemporaryListingFilesAreRecognised) {
  for (const char* Yes : {"__zirb_temp_listing_temp20240312103312.4711.bin",
                          "__ZIRB_TEMP_LISTING_TEMP.x.BIN", "__zirb_temp_listing_tempa.b.c.bin"})
    EXPECT_TRUE(IsTempListingName(Yes)) << Yes;
  // The first name has nothing between the prefix and ".bin"; the second has the prefix, but not
  // at its start.
  for (const char* No :
       {"__zirb_temp_listing_temp.bin", "x__zirb_temp_listing_temp1.2.bin", "plain.bin"})
    EXPECT_FALSE(IsTempListingName(No)) << No;
}

} // namespace
