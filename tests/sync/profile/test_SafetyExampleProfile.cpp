// The shipped example mirror, run by the program as a user runs it, as the
// unprivileged user: a source that lost most of its files leaves the mirror
// whole, a small loss is mirrored; a stored path that holds a NUL (the
// options escape 0x80) is refused with the profile and key named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../../app/AppTestSupport.h"

namespace {

namespace fs = std::filesystem;

// The checkout the running test program was built from.
std::string SourceFolder() {
  return TestSourceDir();
}

// The example configuration with its folders moved to Work; LeftCell is
// written into the left path cells, each cell keeping its width.
std::string ExampleIni(const std::string& Work, const std::string& LeftCell) {
  std::string T = ReadFileText(SourceFolder() + "/examples/quorvanta-example.ini");
  auto Cells = [&T](const std::string& Old, const std::string& New) {
    for (size_t At = T.find(Old); At != std::string::npos; At = T.find(Old, At + 1)) {
      size_t End = At + Old.size();
      while (End < T.size() && T[End] == ' ')
        ++End;
      if (New.size() > End - At) return false;
      T.replace(At, End - At, New + std::string(End - At - New.size(), ' '));
    }
    return true;
  };
  if (!Cells("/QVDEMO/left/", LeftCell) || !Cells("/QVDEMO/right/", Work + "/right/"))
    return std::string();
  for (size_t At = T.find("=/QVDEMO/"); At != std::string::npos; At = T.find("=/QVDEMO/"))
    T.replace(At, 9, "=" + Work + "/");
  return T;
}

std::string FileName(int i) {
  return "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
}

class SafetyExampleProfile : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(SourceFolder().empty());
    for (const char* D : {"home", "left", "right", "logs", "database"})
      ASSERT_EQ(mkdir((Work + "/" + D).c_str(), 0700), 0);
  }
  // The program on the example mirror, as uid and gid 65534 when root.
  TAppRun RunMirror(int TimeoutSec = 120) {
    if (geteuid() == 0)
      for (const auto& E : fs::recursive_directory_iterator(Work))
        if (lchown(E.path().c_str(), 65534, 65534) != 0) return {};
    if (geteuid() == 0 && lchown(Work.c_str(), 65534, 65534) != 0) return {};
    std::vector<std::string> Args{ProgramUnderTestPath(), "/INI=" + Work + "/quorvanta.ini",
                                  "/RUN=Example Mirror"};
    if (geteuid() != 0) return RunApp({Args[1], Args[2]}, Work + "/home", Work, "", TimeoutSec);
    Args.insert(Args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    return RunProgram("/usr/bin/setpriv", Args, Work + "/home", Work, "", TimeoutSec);
  }
  TempDir Tmp{"qvsafety"};
  const std::string Work = Tmp.path();
};

TEST_F(SafetyExampleProfile, TheMirrorKeepsTheFilesOfASourceThatLostMost) {
  ASSERT_TRUE(WriteFileText(Work + "/quorvanta.ini", ExampleIni(Work, Work + "/left/")));
  for (int i = 0; i < 200; ++i) {
    fs::create_directories(Work + "/left/d" + std::to_string(i % 4));
    ASSERT_TRUE(WriteFileText(Work + "/left/" + FileName(i), std::to_string(i)));
  }
  const TAppRun First = RunMirror();
  ASSERT_EQ(First.Exit, 0) << First.Output;
  ASSERT_EQ(CountFilesBelow(Work + "/right"), 200);
  // A small loss is mirrored.
  for (int i = 0; i < 10; ++i)
    fs::remove(Work + "/left/" + FileName(i));
  const TAppRun Small = RunMirror();
  EXPECT_EQ(Small.Exit, 0) << Small.Output;
  EXPECT_EQ(CountFilesBelow(Work + "/right"), 190);
  // The source loses 95 per cent of what the mirror holds: the example's
  // limit of 90 per cent keeps every file, and the run tells so.
  for (int i = 10; i < 190; ++i)
    fs::remove(Work + "/left/" + FileName(i));
  ASSERT_TRUE(WriteFileText(Work + "/left/new.txt", "new"));
  const TAppRun Big = RunMirror();
  EXPECT_EQ(CountFilesBelow(Work + "/right"), 191) << Big.Output;
  EXPECT_EQ(ReadFileText(Work + "/right/new.txt"), "new");
  EXPECT_NE(Big.Output.find("Löschen deaktiviert"), std::string::npos) << Big.Output;
  // The sides do not agree: the program does not report success.
  EXPECT_NE(Big.Exit, 0) << Big.Output;
}

TEST_F(SafetyExampleProfile, AStoredPathWithANulIsRefused) {
  ASSERT_TRUE(fs::create_directories(Work + "/left/sub"));
  ASSERT_TRUE(WriteFileText(Work + "/left/sub/a.txt", "a"));
  ASSERT_TRUE(WriteFileText(Work + "/quorvanta.ini", ExampleIni(Work, Work + "/left/\x80")));
  const TAppRun R = RunMirror(30);
  EXPECT_NE(R.Exit, 0) << R.Output;
  EXPECT_LT(R.Exit, 128) << R.Output;
  EXPECT_NE(R.Output.find("Example Mirror"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("opt_Example"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("NUL"), std::string::npos) << R.Output;
  EXPECT_EQ(CountFilesBelow(Work + "/right"), 0);
}

} // namespace
