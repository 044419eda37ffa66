// The README's first command: scripts/demo.sh runs the example profiles over
// folders of its own and leaves both sides equal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "AppTestSupport.h"
#include "SyncProfileBaseClass.h"
#include "TestLabels.h"

namespace {

// Every entry below Root: relative name -> contents ("/" for a folder).
std::map<std::string, std::string> Tree(const std::string& Root) {
  std::map<std::string, std::string> T;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Root)) {
    const std::string Rel = E.path().lexically_relative(Root).string();
    T[Rel] = E.is_directory() ? std::string("/") : ReadFileText(E.path());
  }
  return T;
}

QV_DATABASE_SUITE(DemoScript);

TEST(DemoScript, RunsTheExampleProfilesAndBothSidesAgree) {
  const std::string Src = SourceFolder();
  ASSERT_FALSE(Src.empty());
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
  EXPECT_EQ(Right.at("Dokumente/Bericht M\xc3\xa4rz.txt"), "Bericht, dritte Fassung\n");
  // The backup kept the text the last edit replaced as its first version.
  const auto Backup = Tree(Work + "/backup");
  EXPECT_EQ(Backup.at("Dokumente/Bericht M\xc3\xa4rz.txt"), "Bericht, dritte Fassung\n");
  EXPECT_EQ(Backup.at("Dokumente/Bericht M\xc3\xa4rz.$1$.txt"), "Bericht, zweite Fassung\n");
  EXPECT_EQ(Backup.count("Dokumente/Bericht M\xc3\xa4rz.$2$.txt"), 0u);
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
    // Safe on Linux: names by their bytes, exact times, links as links.
    EXPECT_TRUE(P.CaseSensitiveMode);
    EXPECT_FALSE(P.IgnoreSmallTimeDifferences);
    EXPECT_FALSE(P.IgnoreExactHourDifferences);
    EXPECT_FALSE(P.IgnoreSeconds);
    EXPECT_TRUE(P.ProcessReparsePoints);
    EXPECT_FALSE(P.FollowFileJunctionPoints);
    EXPECT_FALSE(P.FollowDirectoryJunctionPoints);
    // A file deleted on one side of the two-way profile is deleted on the
    // other (the rule "delete", without a folder for deleted files).
    if (c.TwoWay) {
      EXPECT_EQ(P.SCAction, scaDeletePermanently);
    }
    EXPECT_FALSE(P.Disabled);
    DoneQVUtilsSettings();
  }
}

// The example mirror as a user copies it and runs it on Linux: names that
// differ only in case are two files, a same-size change one or two seconds
// or a whole hour off is a change, and a symbolic link arrives as a link.
TEST(DemoScript, TheExampleMirrorIsExactOnLinux) {
  const std::string Src = SourceFolder();
  ASSERT_FALSE(Src.empty());
  TempDir Tmp{"qvdemo"};
  const std::string Home = Tmp.path() + "/home", Work = Tmp.path() + "/work";
  const std::string Left = Work + "/left", Right = Work + "/right", Ini = Work + "/example.ini";
  for (const std::string& D : {Home, Work, Left, Right})
    ASSERT_EQ(mkdir(D.c_str(), 0700), 0) << D;
  // The example's folders become this test's, as the demo script does it:
  // each path cell of the profile keeps its width.
  std::string Text = ReadFileText(Src + "/examples/quorvanta-example.ini");
  for (const std::string Side : {"left/", "right/"}) {
    const std::string From = "/QVDEMO/" + Side, To = Work + "/" + Side;
    for (size_t At = 0; (At = Text.find(From + " ", At)) != std::string::npos;) {
      size_t End = At + From.size();
      while (End < Text.size() && Text[End] == ' ')
        ++End;
      ASSERT_GT(End - At, To.size()) << "the work folder's path is too long";
      Text.replace(At, End - At, To + std::string(End - At - To.size(), ' '));
    }
  }
  for (size_t At = 0; (At = Text.find("=/QVDEMO/", At)) != std::string::npos;)
    Text.replace(At, 9, "=" + Work + "/");
  ASSERT_TRUE(WriteFileText(Ini, Text));
  const time_t T0 = time(nullptr) - 10 * 86400;
  auto Put = [](const std::string& Path, const std::string& Bytes, time_t T) {
    ASSERT_TRUE(WriteFileText(Path, Bytes)) << Path;
    const timespec Ts[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Ts, 0), 0) << Path;
  };
  const int Offsets[] = {1, 2, 3600, 3601, 3599, 3602, 5, 60, 1800, 7200, 86400, 10};
  for (size_t i = 0; i < std::size(Offsets); ++i) {
    const std::string N = "/same size " + std::to_string(i) + ".txt";
    Put(Right + N, "old text " + std::to_string(i % 10), T0);
    Put(Left + N, "new text " + std::to_string(i % 10), T0 + Offsets[i]);
  }
  Put(Left + "/Foto.jpg", "upper", T0);
  Put(Left + "/foto.jpg", "lower", T0);
  ASSERT_EQ(symlink("Foto.jpg", (Left + "/link.jpg").c_str()), 0);
  const TAppRun R = RunApp({"/INI=" + Ini, "/RUN=Example Mirror"}, Home, Work);
  ASSERT_EQ(R.Exit, 0) << R.Output;
  EXPECT_EQ(Tree(Right), Tree(Left)) << R.Output;
  char Target[64] = {};
  ASSERT_GT(readlink((Right + "/link.jpg").c_str(), Target, sizeof Target - 1), 0);
  EXPECT_STREQ(Target, "Foto.jpg");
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

// The packages scripts/install-deps.sh names, one a line ("--list" installs
// nothing).
std::set<std::string> DependencyList(const std::vector<std::string>& Flags) {
  std::vector<std::string> Args{SourceFolder() + "/scripts/install-deps.sh"};
  Args.insert(Args.end(), Flags.begin(), Flags.end());
  Args.push_back("--list");
  TempDir Tmp{"qvdeps"};
  const TAppRun R = RunProgram("/bin/bash", Args, Tmp.path(), Tmp.path());
  EXPECT_EQ(R.Exit, 0) << R.Output;
  std::set<std::string> Names;
  std::istringstream In(R.Output);
  for (std::string L; std::getline(In, L);)
    if (!L.empty()) Names.insert(L);
  return Names;
}

// The demo's build (QV_BUILD_TESTS=OFF) installs the program's packages
// alone; the test command's list holds those and every package of the tests.
TEST(DemoScript, TheDemoInstallsOnlyWhatTheProgramNeeds) {
  const std::set<std::string> Program = DependencyList({"--program"}), All = DependencyList({});
  for (const char* Needed : {"cmake", "clang", "ninja-build", "libssh-dev", "firebird-dev",
                             "firebird3.0-server-core", "libmicrohttpd-dev", "libzip-dev"})
    EXPECT_EQ(Program.count(Needed), 1u) << Needed << " is missing from the program's packages";
  for (const char* TestsOnly :
       {"libgtest-dev", "libgmock-dev", "libbenchmark-dev", "nodejs", "npm", "chromium",
        "chromium-driver", "vsftpd", "faketime", "clang-format", "python3-eventlet"})
    EXPECT_EQ(Program.count(TestsOnly), 0u) << TestsOnly << " is no package of the program";
  for (const std::string& P : Program)
    EXPECT_EQ(All.count(P), 1u) << P << " is missing from the test command's packages";
  for (const char* TestsOnly : {"libgtest-dev", "libbenchmark-dev", "vsftpd", "chromium"})
    EXPECT_EQ(All.count(TestsOnly), 1u) << TestsOnly;
}

} // namespace
