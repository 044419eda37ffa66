// Folder creation, temporary folders and names.
#include "QVUtilsSettings.h"
#include "QVUtils.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVIniFiles.h"
#include "SysUtilsW.h"
#include "UnitsTestSupport.h"

namespace {

// Gives each test its own folder and points the global ProgramTempFolder at a "temp" below it that
// doesn't exist yet, so the code under test has to make it. The old value is put back afterwards,
// and the fallback state is reset on both sides, because some tests move through the fallbacks.
class TempNames : public ::testing::Test {
protected:
  void SetUp() override {
    SavedOverride = ProgramTempFolder;
    ProgramTempFolder = W(Dir + "/temp");
    ResetTempFolderFallbacks();
  }
  void TearDown() override {
    ProgramTempFolder = SavedOverride;
    ResetTempFolderFallbacks();
  }
  // lstat looks at the entry itself, so a link to a folder doesn't count as a folder.
  static bool IsDir(const std::string& P) {
    struct stat st;
    return lstat(P.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // Returns only the permission bits, and 0 if the path is missing. A link is not followed.
  static mode_t ModeOf(const std::string& P) {
    struct stat st;
    return lstat(P.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  // Tmp must be declared before Dir, as members are initialised in this order and Dir takes its
  // path from Tmp.
  const TempDir Tmp{"qvtemp"};
  const std::string Dir = Tmp.path();
  UnicodeString SavedOverride;
};

TEST_F(TempNames, MakeSurePathExistsCreatesMissingLevelsInOrder) {
  // This level exists beforehand, so the first case may report only the two levels below it.
  mkdir((Dir + "/a").c_str(), 0755);
  struct TCase {
    std::string Path;
    std::vector<std::string> Made;
  };
  const TCase cases[] = {
      {Dir + "/a/b/c", {Dir + "/a/b", Dir + "/a/b/c"}},
      {Dir + "/a/x/", {Dir + "/a/x"}}, // a trailing delimiter changes nothing
      {Dir + "/a/b/c", {}},            // exists already
      {"/", {}},
  };
  // The cases build on one another: the third finds the path that the first one made.
  for (const auto& c : cases) {
    // Starting at 5 shows that the count is added to and not set: the first case makes two folders
    // and ends at 7.
    int32_t count = 5;
    TStringList made;
    EXPECT_TRUE(MakeSurePathExists(W(c.Path), count, &made)) << c.Path;
    EXPECT_EQ(MakeSurePathError, 0u);
    ASSERT_EQ(made.Count(), static_cast<int32_t>(c.Made.size())) << c.Path;
    for (size_t i = 0; i < c.Made.size(); ++i)
      EXPECT_EQ(UTF8Encode(made.Strings(static_cast<int32_t>(i))), c.Made[i]);
    EXPECT_EQ(count, 5 + static_cast<int32_t>(c.Made.size()));
    EXPECT_TRUE(IsDir(c.Path)) << c.Path;
  }
}

TEST_F(TempNames, MakeSurePathExistsFailures) {
  // A plain file stands where a folder would be needed, so nothing can be made below it.
  std::ofstream(Dir + "/file") << "x";
  EXPECT_FALSE(MakeSurePathExistsBool(u"ftp://host/dir"));
  EXPECT_EQ(MakeSurePathError, 55u);
  EXPECT_FALSE(MakeSurePathExistsBool(W(Dir + "/file/below/deeper")));
  EXPECT_NE(MakeSurePathError, 0u);
  // The empty path counts as success, as there is nothing to make.
  EXPECT_TRUE(MakeSurePathExistsBool(u""));
}

TEST_F(TempNames, ThreadsMakingTheSameFolderAllSucceed) {
  // None of the four levels exists, so the eight threads compete for each of them. A thread that
  // finds a level just made by another has to go on as if it had been there before, or some of the
  // eight calls would fail.
  const UnicodeString target = W(Dir + "/race/one/two/three");
  std::atomic<int> ok{0};
  int32_t count = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (MakeSurePathExists(target, count, nullptr)) ++ok;
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(count, 4); // each level counted once, by the thread that made it
}

TEST_F(TempNames, MutexNameSafe) {
  // The backslash becomes U+065C and the colon U+063A; the next check covers seven more characters
  // in the order of its text. All nine replacements differ, so names that differ only in these
  // characters stay different.
  const UnicodeString r = MakeMutexNameSafe(u"Global\\x:y");
  EXPECT_EQ(r, UnicodeString(u"Global") + char16_t(0x065C) + u"x" + char16_t(0x063A) + u"y");
  EXPECT_EQ(MakeMutexNameSafe(u"\"*/<>?|"),
            UnicodeString({char16_t(0x622), char16_t(0x62A), char16_t(0x62F), char16_t(0x63C),
                           char16_t(0x63E), char16_t(0x63F), char16_t(0x67C)}));
  EXPECT_EQ(MakeMutexNameSafe(u"plain-name_1"), u"plain-name_1");
}

TEST_F(TempNames, GetTempFolder) {
  // The flag only decides whether the path ends with a delimiter.
  EXPECT_EQ(GetTempFolder(false), W(Dir + "/temp"));
  EXPECT_EQ(GetTempFolder(true), W(Dir + "/temp/"));
  // The probe leaves nothing behind.
  EXPECT_TRUE(FolderIsEmpty(W(Dir + "/temp")));
  EnvVarScope temp("TEMP");
  unsetenv("TEMP");
  // With no program folder and no TEMP variable, /tmp is what remains.
  ProgramTempFolder.clear();
  EXPECT_EQ(GetTempFolder(false), u"/tmp");
}

// Every name comes with its file already made (exclusively, 0600), so no other
// process can take the name between its choice and its use.
TEST_F(TempNames, TempFileNamesAreCreatedAtomicallyAndUnique) {
  constexpr int Threads = 8, PerThread = 150;
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own list, so no lock is needed. The thread number is captured by value, because the loop
  // changes t while threads are starting.
  std::vector<std::vector<UnicodeString>> names(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i)
        names[t].push_back(MakeTempFileName(false, u".tmp"));
    });
  for (auto& th : threads)
    th.join();
  std::set<UnicodeString> all;
  for (const auto& list : names)
    for (const auto& n : list) {
      all.insert(n);
      const std::string p = UTF8Encode(n);
      struct stat st;
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_uid, geteuid());
    }
  // The set drops duplicates, so 8 threads with 150 names each must leave 1200 entries; a name
  // given to two threads would make it smaller.
  EXPECT_EQ(all.size(), size_t(Threads * PerThread));
  const UnicodeString first = names[0][0];
  const UnicodeString base = ExtractFileNameAny(first);
  EXPECT_EQ(ExtractFilePathAny(first), W(Dir + "/temp/"));
  EXPECT_EQ(base.substr(0, 6), u"QVTEMP");
  EXPECT_NE(base.find(u"-1.tmp"), UnicodeString::npos); // the first try succeeded
}

TEST_F(TempNames, TempFolderThatCannotBeMadeFallsBackToTEMP) {
  std::ofstream(Dir + "/file") << "x";
  EnvVarScope temp("TEMP");
  setenv("TEMP", (Dir + "/envtemp").c_str(), 1);
  // The path leads through a plain file, so this folder can't be made.
  ProgramTempFolder = W(Dir + "/file/sub");
  const UnicodeString name = MakeTempFileName(true, u".$$$");
  EXPECT_EQ(ExtractFilePathAny(name), W(Dir + "/envtemp/"));
  // The unusable folder is forgotten as well, so it is no longer the setting that later calls
  // start from.
  EXPECT_TRUE(ProgramTempFolder.empty());
}

TEST_F(TempNames, EmptyTempFolderIsMadePrivateAndOnlyTrustedWhenOurs) {
  const std::string temp = Dir + "/temp";
  const UnicodeString first = GetEmptyTempFolder();
  EXPECT_EQ(first, W(temp + "/empty"));
  EXPECT_EQ(ModeOf(temp + "/empty"), 0700u);
  EXPECT_EQ(GetEmptyTempFolder(), first); // still empty: used again
  std::ofstream(temp + "/empty/f") << "x";
  // The file makes the first folder unusable as an empty one, so the search goes on with a number
  // added: empty, empty0, empty1 and so on.
  EXPECT_EQ(GetEmptyTempFolder(), W(temp + "/empty0"));
  // A link planted under the next name, and a folder open to others, are passed by.
  mkdir((Dir + "/elsewhere").c_str(), 0700);
  ASSERT_EQ(symlink((Dir + "/elsewhere").c_str(), (temp + "/empty1").c_str()), 0);
  std::ofstream(temp + "/empty0/f") << "x";
  mkdir((temp + "/empty2").c_str(), 0777);
  // mkdir takes the umask off the mode (0777 with umask 022 gives 0755), so chmod sets the open
  // mode for certain.
  chmod((temp + "/empty2").c_str(), 0777);
  // empty and empty0 hold files, empty1 is a link and empty2 is open to others, which leaves
  // empty3 as the first name that will do.
  EXPECT_EQ(GetEmptyTempFolder(), W(temp + "/empty3"));
}

TEST_F(TempNames, SwitchToNextTempFolderCycle) {
  EnvVarScope home("HOME"), qhome("QUORVANTA_HOME"), cache("XDG_CACHE_HOME");
  setenv("HOME", (Dir + "/home").c_str(), 1);
  // Without these two variables the first step falls to .cache below HOME, which points into the
  // test's folder.
  unsetenv("QUORVANTA_HOME");
  unsetenv("XDG_CACHE_HOME");
  const UnicodeString start = ProgramTempFolder;
  // Four steps make the circle: the cache folder, /var/tmp, /tmp and the folder set at the start.
  // The fifth entry shows that it begins again.
  const UnicodeString expected[] = {W(Dir + "/home/.cache/quorvanta/tmp"), u"/var/tmp", u"/tmp",
                                    start, W(Dir + "/home/.cache/quorvanta/tmp")};
  for (const auto& e : expected) {
    SwitchToNextTempFolder();
    EXPECT_EQ(ProgramTempFolder, e);
  }
  EXPECT_EQ(ModeOf(Dir + "/home/.cache/quorvanta/tmp"), 0700u);

  // With a configuration object the fourth step is its folder's TEMP.
  ResetTempFolderFallbacks();
  // The reset and the old start value put the cycle back at its beginning, so the steps can be
  // counted anew.
  ProgramTempFolder = start;
  mkdir((Dir + "/cfg").c_str(), 0700);
  TQVCustomINIFile* saved = QVUseIniWrite;
  QVUseIniWrite = new TQVIniFile(W(Dir + "/cfg/Quorvanta.ini"));
  for (int i = 0; i < 4; ++i)
    SwitchToNextTempFolder();
  EXPECT_EQ(ProgramTempFolder, W(Dir + "/cfg/TEMP"));
  EXPECT_TRUE(IsDir(Dir + "/cfg/TEMP"));
  // The configuration's folder lengthens the circle by one, so the start folder returns at the
  // fifth step and not at the fourth.
  SwitchToNextTempFolder();
  EXPECT_EQ(ProgramTempFolder, start);
  DoneQVUtilsSettings();
  // Put back only after DoneQVUtilsSettings, so that call still finds the test's object in the
  // global and not the earlier one.
  QVUseIniWrite = saved;
}

TEST_F(TempNames, WriteTestFile) {
  WriteTestFile(W(Dir + "/probe.txt"));
  // Read in binary mode and by stream iterators, so that the CR LF at the end is compared byte for
  // byte.
  std::ifstream f(Dir + "/probe.txt", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(s, "test\r\n");
  WriteTestFile(W(Dir + "/missing/probe.txt")); // swallowed
  EXPECT_FALSE(FileExistsLong(W(Dir + "/missing/probe.txt")));
}

TEST_F(TempNames, RenameFileRetryWritable) {
  const std::string a = Dir + "/a", b = Dir + "/b";
  std::ofstream(a) << "new";
  std::ofstream(b) << "old";
  // The target is read-only, so the second rename has to overcome both an existing file and its
  // mode.
  chmod(b.c_str(), 0444);
  uint32_t status = 99;
  // Without leave to overwrite, the call fails with 183 (already exists) and the source stays, as
  // the next call needs it. The status starts at 99, so the 0 and the error codes must come from
  // the calls.
  EXPECT_FALSE(RenameFileRetryWritable(W(a), W(b), false, status));
  EXPECT_EQ(status, 183u);
  EXPECT_TRUE(RenameFileRetryWritable(W(a), W(b), true, status));
  EXPECT_EQ(status, 0u);
  std::ifstream f(b);
  std::string s;
  f >> s;
  EXPECT_EQ(s, "new");
  EXPECT_FALSE(RenameFileRetryWritable(W(Dir + "/none"), W(Dir + "/c"), true, status));
  EXPECT_EQ(status, 2u);
}

TEST_F(TempNames, ErrorCodeFromMessage) {
  // The text for 39 counts only as the whole message; one "!" more gives the default of -7. The
  // system texts for 32 and 33 are also found inside a longer message, with other words before and
  // after them.
  const std::pair<UnicodeString, int64_t> cases[] = {
      {U("Fehler beim Schreiben in die temporäre Datei"), 39},
      {u"zip: " + ErrorMessageText(32) + u" (x.zip)", 32},
      {u"zip: " + ErrorMessageText(33), 33},
      {u"something else", -7},
      {U("Fehler beim Schreiben in die temporäre Datei!"), -7},
  };
  for (const auto& [msg, code] : cases)
    EXPECT_EQ(ErrorCodeFromMessage(msg, -7), code) << UTF8Encode(msg);
}

TEST_F(TempNames, LogOrHandleExceptionKeepsAbortsQuiet) {
  // Aborts go only to the thread's log: nothing raises, nothing is reported.
  EXPECT_NO_THROW(LogOrHandleException(Exception(u"Operation abgebrochen"), u"traverser"));
}

} // namespace

// A folder just made and swapped for a link before it is closed: the link's
// target keeps its mode, and the answer says the folder is not private.
TEST_F(TempNames, MadeFoldersAreClosedThroughTheirOwnDescriptors) {
  const std::string target = Dir + "/target", made = Dir + "/made", swapped = Dir + "/swapped";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  // Sets the mode regardless of the umask, so the later comparison with 0755 is exact.
  ASSERT_EQ(chmod(target.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), swapped.c_str()), 0);
  TStringList List;
  List.Add(W(made));
  EXPECT_TRUE(CloseMadeFoldersToOthers(List));
  EXPECT_EQ(ModeOf(made), 0700u);
  // The list now holds the folder closed before and the link, so the false answer comes from the
  // link alone.
  List.Add(W(swapped));
  EXPECT_FALSE(CloseMadeFoldersToOthers(List));
  // Had the link been followed, the target would now be 0700.
  EXPECT_EQ(ModeOf(target), 0755u);
  // Through the routines that make the program's own folders.
  EXPECT_TRUE(MakeSurePrivatePathExists(W(Dir + "/own/a/b")));
  // The highest and the deepest of the new levels are checked, since a private last folder alone
  // would leave its parents open to others.
  EXPECT_EQ(ModeOf(Dir + "/own"), 0700u);
  EXPECT_EQ(ModeOf(Dir + "/own/a/b"), 0700u);
}
