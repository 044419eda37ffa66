// The README's first command: scripts/demo.sh runs the example profiles over
// folders of its own and leaves both sides equal.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "AppTestSupport.h"
#include "SyncProfileBaseClass.h"

namespace {

// The checkout the running test program was built from.
std::string SourceFolder() {
  const std::string Prog = ProgramUnderTestPath();
  const std::string Build = Prog.substr(0, Prog.find_last_of('/'));
  const std::string Cache = ReadFileText(Build + "/CMakeCache.txt");
  const std::string Key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  const size_t At = Cache.find(Key);
  if (At == std::string::npos) return std::string();
  return Cache.substr(At + Key.size(), Cache.find('\n', At) - At - Key.size());
}

// Every entry below Root: relative name -> contents ("/" for a folder).
std::map<std::string, std::string> Tree(const std::string& Root) {
  std::map<std::string, std::string> T;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Root)) {
    const std::string Rel = E.path().lexically_relative(Root).string();
    T[Rel] = E.is_directory() ? std::string("/") : ReadFileText(E.path());
  }
  return T;
}

TEST(DemoScript, RunsTheExampleProfilesAndBothSidesAgree) {
  const std::string Src = SourceFolder();
  ASSERT_FALSE(Src.empty()) << "no CMakeCache.txt next to " << ProgramUnderTestPath();
  TempDir Tmp{"qvdemo"};
  const std::string Home = Tmp.path() + "/home", Work = Tmp.path() + "/work";
  mkdir(Home.c_str(), 0700);
  const std::string ExampleBefore = ReadFileText(Src + "/examples/quorvanta-example.ini");
  const TAppRun R =
      RunProgram("/usr/bin/env",
                 {"QV_PROGRAM=" + ProgramUnderTestPath(), "bash", Src + "/scripts/demo.sh", Work},
                 Home, Tmp.path(), std::string(), 240);
  ASSERT_EQ(R.Exit, 0) << R.Output;
  EXPECT_NE(R.Output.find("[Example Mirror]: Summary: "), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("[Example Two-Way]: Summary: 3 files copied"), std::string::npos)
      << R.Output;
  const auto Left = Tree(Work + "/left"), Right = Tree(Work + "/right");
  EXPECT_EQ(Left, Right);
  EXPECT_EQ(Left.count("Dokumente/\xc3\x9c"
                       "bersicht/Gr\xc3\xb6\xc3\x9f"
                       "en und Ma\xc3\x9f"
                       "e.txt"),
            1u);
  EXPECT_EQ(Left.at("liesmich.txt"), "Hallo, von rechts ge\xc3\xa4ndert\n");
  EXPECT_EQ(Right.at("Dokumente/Bericht M\xc3\xa4rz.txt"), "Bericht, zweite Fassung\n");
  // The runs worked on a copy: the shipped example is as it was.
  EXPECT_EQ(ReadFileText(Src + "/examples/quorvanta-example.ini"), ExampleBefore);
  // Each run left its ended log.
  int Logs = 0;
  for (const auto& E : std::filesystem::directory_iterator(Work + "/logs")) {
    ++Logs;
    EXPECT_NE(ReadFileText(E.path()).find("ZUSAMMENFASSUNG"), std::string::npos) << E.path();
  }
  EXPECT_GE(Logs, 3);
  // A second run empties the folder it made and starts afresh.
  EXPECT_EQ(
      RunProgram("/usr/bin/env",
                 {"QV_PROGRAM=" + ProgramUnderTestPath(), "bash", Src + "/scripts/demo.sh", Work},
                 Home, Tmp.path(), std::string(), 240)
          .Exit,
      0);
}

// The shipped profiles read back as the demo needs them: a stored format
// that changed under them would show here first.
TEST(DemoScript, TheExampleProfilesReadBack) {
  const std::string Src = SourceFolder();
  ASSERT_FALSE(Src.empty());
  TempDir Tmp{"qvdemo"};
  const std::string Copy = Tmp.path() + "/example.ini";
  ASSERT_TRUE(WriteFileText(Copy, ReadFileText(Src + "/examples/quorvanta-example.ini")));
  struct TCase {
    const char16_t* Name;
    bool TwoWay;
  };
  for (const TCase& c : {TCase{u"Example Mirror", false}, TCase{u"Example Two-Way", true}}) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Copy));
    QVUseIniRead = nullptr;
    tSyncProfileBase P(c.Name);
    ASSERT_TRUE(P.ReadFromRegistry(false, false)) << UTF8Encode(c.Name);
    EXPECT_EQ(UTF8Encode(P.StoredLeftPath), "/QVDEMO/left/");
    EXPECT_EQ(UTF8Encode(P.StoredRightPath), "/QVDEMO/right/");
    EXPECT_TRUE(P.LeftToRight);
    EXPECT_EQ(P.RightToLeft, c.TwoWay);
    EXPECT_EQ(P.UseReferenceList, c.TwoWay);
    EXPECT_EQ(P.ExactMirrorDeletes, !c.TwoWay);
    EXPECT_TRUE(P.Subfolders);
    EXPECT_TRUE(P.UA_DeleteFiles);
    // A file deleted on one side of the two-way profile is deleted on the
    // other (the rule "delete", without a folder for deleted files).
    if (c.TwoWay) {
      EXPECT_EQ(P.SCAction, scaDeletePermanently);
    }
    EXPECT_FALSE(P.Disabled);
    DoneQVUtilsSettings();
  }
}

// A folder it did not make is never emptied.
TEST(DemoScript, RefusesAFolderItDidNotMake) {
  const std::string Src = SourceFolder();
  ASSERT_FALSE(Src.empty());
  TempDir Tmp{"qvdemo"};
  const std::string Work = Tmp.path() + "/mine";
  mkdir(Work.c_str(), 0700);
  ASSERT_TRUE(WriteFileText(Work + "/keep.txt", "precious"));
  const TAppRun R =
      RunProgram("/usr/bin/env",
                 {"QV_PROGRAM=" + ProgramUnderTestPath(), "bash", Src + "/scripts/demo.sh", Work},
                 Tmp.path(), Tmp.path());
  EXPECT_NE(R.Exit, 0);
  EXPECT_NE(R.Output.find("is not empty and was not made by this script"), std::string::npos)
      << R.Output;
  EXPECT_EQ(ReadFileText(Work + "/keep.txt"), "precious");
}

} // namespace
