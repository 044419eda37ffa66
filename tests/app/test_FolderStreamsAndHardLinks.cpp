// Whole "/RUN=" runs over what a copy could leave behind unsaid: a
// folder's streams ("user." extended attributes) arrive with the folder as
// a file's arrive with the file, and hard links the profile does not look
// for are copied as separate files with one note saying how many.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

namespace fs = std::filesystem;

std::string GetX(const std::string& Path, const char* Key) {
  char Buf[256];
  const ssize_t N = lgetxattr(Path.c_str(), Key, Buf, sizeof Buf);
  return N < 0 ? std::string("<none>") : std::string(Buf, size_t(N));
}

// Flags 0 create the attribute or replace its value, so the same call serves for first values and
// for later changes.
bool SetX(const std::string& Path, const char* Key, const std::string& Value) {
  return lsetxattr(Path.c_str(), Key, Value.data(), Value.size(), 0) == 0;
}

class FolderStreamsAndHardLinks : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
  }
  // A profile from left to right; Set changes it first.
  template <class F> TAppRun RunMirror(const std::string& What, F Set) {
    const std::string Name = Unique("Streams Links " + What);
    StoreProfile(Name, "left", "right", [&](tSyncProfileBase& P) {
      P.Subfolders = true;
      // Set runs after the default, so a test may override Subfolders as well.
      Set(P);
    });
    return Run({"/RUN=" + Name, "/INI=" + Ini});
  }
  std::string Left() const { return Dir + "/left"; }
  std::string Right() const { return Dir + "/right"; }
};

TEST_F(FolderStreamsAndHardLinks, AFoldersStreamsArriveAsAFilesDo) {
  fs::create_directories(Left() + "/docs/inner");
  ASSERT_TRUE(WriteFileText(Left() + "/docs/inner/f.txt", "file"));
  // The first attribute doubles as a probe of the file system. Once it has been stored, a later
  // failure is a real one, hence the assertions below.
  if (!SetX(Left() + "/docs", "user.x", "outer"))
    GTEST_SKIP() << "the test folder's file system keeps no user extended attributes";
  ASSERT_TRUE(SetX(Left() + "/docs/inner", "user.x", "inner"));
  // A second key on one folder shows that the whole set is carried, not just one attribute.
  ASSERT_TRUE(SetX(Left() + "/docs/inner", "user.y", "second"));
  ASSERT_TRUE(SetX(Left() + "/docs/inner/f.txt", "user.x", "of the file"));

  const TAppRun First = RunMirror("first", [](tSyncProfileBase& P) { P.CopyADS = true; });
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(GetX(Right() + "/docs/inner/f.txt", "user.x"), "of the file");
  EXPECT_EQ(GetX(Right() + "/docs", "user.x"), "outer") << LogsText();
  EXPECT_EQ(GetX(Right() + "/docs/inner", "user.x"), "inner");
  EXPECT_EQ(GetX(Right() + "/docs/inner", "user.y"), "second");

  // A changed attribute alone: the folder is treated as the file is.
  ASSERT_TRUE(SetX(Left() + "/docs", "user.x", "changed"));
  ASSERT_TRUE(SetX(Left() + "/docs/inner/f.txt", "user.x", "changed"));
  const TAppRun Second = RunMirror("first", [](tSyncProfileBase& P) { P.CopyADS = true; });
  ASSERT_EQ(Second.Exit, ecSuccess) << Second.Output;
  // Setting an attribute alters neither size nor modification time, so the test leaves open
  // whether the run notices it. The file's result is the yardstick: if the file still reads "of
  // the file", the folder must still read "outer"; if it reads "changed", so must the folder.
  const bool FileUpdated = GetX(Right() + "/docs/inner/f.txt", "user.x") == "changed";
  EXPECT_EQ(GetX(Right() + "/docs", "user.x"), FileUpdated ? "changed" : "outer");

  // Without the setting neither a file's nor a folder's come along.
  fs::create_directories(Left() + "/plain");
  // A new folder is needed here, since the copies below docs already hold attributes from the
  // earlier runs.
  ASSERT_TRUE(SetX(Left() + "/plain", "user.x", "kept back"));
  ASSERT_TRUE(WriteFileText(Left() + "/plain/g.txt", "g"));
  ASSERT_TRUE(SetX(Left() + "/plain/g.txt", "user.x", "kept back"));
  const TAppRun Off = RunMirror("off", [](tSyncProfileBase& P) { P.CopyADS = false; });
  ASSERT_EQ(Off.Exit, ecSuccess) << Off.Output;
  EXPECT_EQ(ReadFileText(Right() + "/plain/g.txt"), "g");
  EXPECT_EQ(GetX(Right() + "/plain/g.txt", "user.x"), "<none>");
  EXPECT_EQ(GetX(Right() + "/plain", "user.x"), "<none>");
}

// A read-only source folder: an ordinary user's run makes its copy, gives
// it the streams while it can still write it, and only then its mode.
TEST_F(FolderStreamsAndHardLinks, AReadOnlyFoldersStreamsArriveForAnOrdinaryUser) {
  // Root passes permission checks, so a run as root could not show that the streams must come
  // before the mode.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as uid 65534";
  fs::create_directories(Left() + "/locked");
  ASSERT_TRUE(WriteFileText(Left() + "/locked/f.txt", "file"));
  if (!SetX(Left() + "/locked", "user.x", "closed"))
    GTEST_SKIP() << "the test folder's file system keeps no user extended attributes";
  const std::string Name = Unique("Streams Links nobody");
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.Subfolders = true;
    P.CopyADS = true;
  });
  // Done once everything is in place, because entries root makes later would stay root's. The
  // iterator does not yield Dir itself, which therefore gets its own call.
  for (const auto& E : fs::recursive_directory_iterator(Dir))
    ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0) << E.path();
  ASSERT_EQ(lchown(Dir.c_str(), 65534, 65534), 0);
  // 0555 denies writing to the owner too, and setting a "user." attribute on a folder needs write
  // permission.
  ASSERT_EQ(chmod((Left() + "/locked").c_str(), 0555), 0);
  // setpriv changes the ids, drops root's supplementary groups and then executes the program with
  // the remaining arguments.
  const TAppRun R = RunProgram("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups",
                                ProgramUnderTestPath(), "/RUN=" + Name, "/INI=" + Ini},
                               Home, Dir);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Right() + "/locked/f.txt"), "file");
  EXPECT_EQ(GetX(Right() + "/locked", "user.x"), "closed") << LogsText();
  struct stat St {};
  ASSERT_EQ(stat((Right() + "/locked").c_str(), &St), 0);
  // The mask strips the file type bits that st_mode also holds.
  EXPECT_EQ(St.st_mode & 07777, 0555u);
  EXPECT_EQ(St.st_uid, 65534u);
}

TEST_F(FolderStreamsAndHardLinks, HardLinksNotLookedForAreCopiedWholeAndCounted) {
  // Kept without the number and the setting's name, so one search finds the note whatever count it
  // gives.
  const std::string Note = "hard-linked files were copied as separate files";
  for (bool Detect : {false, true}) {
    SCOPED_TRACE(Detect ? "DetectHardLinks on" : "DetectHardLinks off");
    // Both rounds use the same folders. Copies left from the first would already be in place in
    // the second, and its old log would still hold the note that must then be absent.
    fs::remove_all(Left());
    fs::remove_all(Right());
    fs::remove_all(Dir + "/logs");
    // mkdir makes one level only, so the left side has to come before its subfolder.
    for (const std::string& D : {Left(), Left() + "/sub", Right(), Dir + "/logs"})
      mkdir(D.c_str(), 0755);
    ASSERT_TRUE(WriteFileText(Left() + "/a", "shared"));
    // Two names of one inode, in different folders.
    ASSERT_EQ(link((Left() + "/a").c_str(), (Left() + "/sub/b").c_str()), 0);
    // A file with a single link must not be counted: the note below says 2, not 3.
    ASSERT_TRUE(WriteFileText(Left() + "/alone", "alone"));

    const TAppRun R =
        RunMirror(Detect ? "on" : "off", [&](tSyncProfileBase& P) { P.DetectHardLinks = Detect; });
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_EQ(ReadFileText(Right() + "/a"), "shared");
    EXPECT_EQ(ReadFileText(Right() + "/sub/b"), "shared") << R.Output;
    EXPECT_EQ(ReadFileText(Right() + "/alone"), "alone");
    struct stat A {
    }, B{};
    ASSERT_EQ(stat((Right() + "/a").c_str(), &A), 0);
    ASSERT_EQ(stat((Right() + "/sub/b").c_str(), &B), 0);
    const std::string Logs = LogsText();
    if (Detect) {
      EXPECT_EQ(A.st_ino, B.st_ino);
      EXPECT_EQ(Logs.find(Note), std::string::npos) << Logs;
    } else {
      EXPECT_NE(A.st_ino, B.st_ino);
      // The number counts names, not groups: "a" and "sub/b" make 2.
      EXPECT_EQ(CountOf(Logs, "2 " + Note + " (DetectHardLinks is off)"), 1) << Logs;
      // Catches a further note with another number, which the exact text above would miss.
      EXPECT_EQ(CountOf(Logs, Note), 1) << Logs;
    }
  }
}

} // namespace
