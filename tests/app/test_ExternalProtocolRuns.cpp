// Whole runs of profiles whose side is protocol 16 ("ext://") over the
// tests' protocol plug-in "LocalDir" (built beside the program), made
// with ADD and run with "/RUN=": mirrors both ways and two-way runs, and a
// plug-in that throws, crashes, lists names leading out of its folder or
// shows the password never makes a run report success or leak the secret.
#include <sys/stat.h>

#include <filesystem>

#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

constexpr const char* Password = "Pw-4sekret9";

class ExternalProtocolRuns : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "store", "back"})
      std::filesystem::create_directories(Dir + "/" + D);
    // The configuration holds the sides' passwords: only its owner reads it.
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
  }
  std::string Url(const std::string& User = "tester", const char* Protocol = "LocalDir") const {
    return "ext://" + User + ":" + Password + "@" + Protocol + Dir + "/store/";
  }
  static std::string Settings(const char* Side, const char* Protocol = "LocalDir") {
    return std::string("/") + Side + "FTPSettings=Ext:ExtProt=" + Protocol;
  }
  void AddUp(const std::string& Name, const std::string& User = "tester") {
    const TAppRun M = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                 "/RIGHT=" + Side(Url(User)), Settings("Right")});
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  }
  void AddDown(const std::string& Name) {
    const TAppRun M = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), Settings("Left"),
                                 "/RIGHT=" + Dir + "/back/"});
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  void MakeTree(const std::string& At, time_t T) {
    int N = 0;
    for (const char* Name : OddNames) {
      ++N;
      Put(At + "/" + Name, std::string(Name) + " " + std::to_string(N), T - 60 * N);
      Put(At + "/sub dir/" + Name, "in sub " + std::string(Name), T - 7 * N);
    }
    Put(At + "/empty", "", T - 3600);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400 * 3);
  }
  void ExpectNoPassword(const std::string& Output) {
    EXPECT_EQ(Output.find(Password), std::string::npos) << Output;
    EXPECT_EQ(LogsText().find(Password), std::string::npos) << LogsText();
  }
};

QV_DATABASE_SUITE(ExternalProtocolRuns);

TEST_F(ExternalProtocolRuns, MirrorsUpAndDownAndTwoWay) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("ext up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(FilesBelow(Dir + "/store"), FilesBelow(Dir + "/local")) << First.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  // The library's name is cached in the configuration with the file's time.
  const std::string Config = ReadFileText(Ini);
  EXPECT_NE(Config.find("[SyncProtocolDLLs]"), std::string::npos) << Config;
  EXPECT_NE(Config.find("libSyncProtocolLocalDir.so_ProtolName=LocalDir\r\n"), std::string::npos)
      << Config;
  EXPECT_NE(Config.find("libSyncProtocolLocalDir.so_FeaturesForGUI=0\r\n"), std::string::npos)
      << Config;
  const size_t Stamp = Config.find("libSyncProtocolLocalDir.so_Timestamp=");
  ASSERT_NE(Stamp, std::string::npos) << Config;
  const std::string Value = Config.substr(Stamp + 37, Config.find('\r', Stamp) - Stamp - 37);
  EXPECT_EQ(Value.size() - Value.find('.'), 6u) << Value;

  // Changed, added and removed on the local side: the side follows.
  Put(Dir + "/local/sub dir/#hash", "changed, and longer", T + 600);
  Put(Dir + "/local/new folder/added.txt", "added", T + 60);
  std::filesystem::remove(Dir + "/local/plain.txt");
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(FilesBelow(Dir + "/store"), FilesBelow(Dir + "/local")) << Again.Output << LogsText();

  const std::string Down = Unique("ext down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(FilesBelow(Dir + "/back"), FilesBelow(Dir + "/store")) << Back.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Down));

  // Two-way: a new file on each side reaches the other, a deletion too.
  const std::string Both = Unique("ext both");
  ASSERT_EQ(Add(Both, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       Settings("Right"), "L2R", "R2L", "UAReplNwr"})
                .Exit,
            ecSuccess);
  const TAppRun Joined = RunProfile(Both);
  EXPECT_EQ(Joined.Exit, ecSuccess) << Joined.Output << LogsText();
  Put(Dir + "/store/from side.txt", "side", T + 120);
  Put(Dir + "/local/from local.txt", "local", T + 180);
  const TAppRun Crossed = RunProfile(Both);
  EXPECT_EQ(Crossed.Exit, ecSuccess) << Crossed.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/from side.txt"), "side") << Crossed.Output;
  EXPECT_EQ(ReadFileText(Dir + "/store/from local.txt"), "local") << Crossed.Output;
  EXPECT_NOTHING_TO_DO(RunProfile(Both));
  std::filesystem::remove(Dir + "/store/from local.txt");
  const TAppRun Deleted = RunProfile(Both);
  EXPECT_EQ(Deleted.Exit, ecSuccess) << Deleted.Output << LogsText();
  EXPECT_FALSE(std::filesystem::exists(Dir + "/local/from local.txt")) << Deleted.Output;
  EXPECT_EQ(FilesBelow(Dir + "/store"), FilesBelow(Dir + "/local")) << Deleted.Output;
  ExpectNoPassword(First.Output + Again.Output + Back.Output + Joined.Output + Crossed.Output +
                   Deleted.Output);
}

// A failure inside the plug-in stays there: the file is not copied, the run
// says why and fails, and the other files arrive.
TEST_F(ExternalProtocolRuns, AnExceptionInsideThePluginFailsTheFileNotTheProgram) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/ok.txt", "ok", T);
  Put(Dir + "/local/throw-here", "refused", T);
  const std::string Name = Unique("ext throws");
  AddUp(Name);
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecRunFailed) << R.Output << LogsText();
  EXPECT_NE((R.Output + LogsText()).find("the plug-in refuses"), std::string::npos)
      << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/store/ok.txt"), "ok");
  EXPECT_FALSE(std::filesystem::exists(Dir + "/store/throw-here"));
}

// A plug-in that crashes ends the process: the run never reports success,
// and what is left on the console names the plug-in.
TEST_F(ExternalProtocolRuns, ACrashInsideThePluginNeverEndsAsSuccess) {
  Put(Dir + "/local/crash-here", "boom", time(nullptr) - 3600);
  const std::string Name = Unique("ext crashes");
  AddUp(Name);
  const TAppRun R = RunProfile(Name);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Output.find("Protocol plug-in libSyncProtocolLocalDir.so crashed in FTP"),
            std::string::npos)
      << R.Output;
  EXPECT_EQ(R.Output.find("Summary: "), std::string::npos) << R.Output;
}

// Names the plug-in lists that lead out of its folder are passed over by
// name; nothing is written outside the destination.
TEST_F(ExternalProtocolRuns, ListedNamesLeadingOutAreRefused) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/store/ok.txt", "ok", T);
  Put(Dir + "/store/.odd-names", "", T);
  const std::string Name = Unique("ext odd");
  AddDown(Name);
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecRunFailed) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/ok.txt"), "ok") << R.Output;
  EXPECT_NE(R.Output.find("leads out of its folder"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("an absolute path"), std::string::npos) << R.Output;
  EXPECT_FALSE(std::filesystem::exists(Dir + "/escaped"));
  EXPECT_FALSE(std::filesystem::exists(Dir + "/x"));
  std::string Names;
  for (const auto& [File, What] : FilesBelow(Dir + "/back"))
    Names += File + "\n";
  EXPECT_EQ(Names, ".odd-names\nok.txt\n") << R.Output;
}

// A plug-in that writes the password into its status lines and failures:
// the host masks it in every line.
TEST_F(ExternalProtocolRuns, APasswordThePluginShowsIsMasked) {
  Put(Dir + "/local/ok.txt", "ok", time(nullptr) - 3600);
  Put(Dir + "/local/sub/gone.txt", "x", time(nullptr) - 3600);
  const std::string Name = Unique("ext leaky");
  AddUp(Name, "leaky");
  // A folder the plug-in cannot write: its failure text carries the password.
  std::filesystem::create_directories(Dir + "/store/sub");
  Put(Dir + "/store/sub/gone.txt/in", "a folder in the way", time(nullptr));
  // Two folders of one name: the lines naming the duplicates name the
  // side too.
  Put(Dir + "/store/.twin-folders", "", time(nullptr) - 3600);
  Put(Dir + "/store/twin/a.txt", "a", time(nullptr) - 3600);
  const TAppRun R = RunProfile(Name);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/store/ok.txt"), "ok");
  EXPECT_NE((R.Output + LogsText()).find("These duplicates were found in: "), std::string::npos)
      << R.Output << LogsText();
  ExpectNoPassword(R.Output);
  EXPECT_NE((R.Output + LogsText()).find("********"), std::string::npos) << R.Output << LogsText();
}

// A plug-in that refuses the log-in: whether started by hand or by the
// scheduler ("/BYSCHED"), standard error and the log name the side and the plug-in's
// reason, the exit code fails, and nothing is copied.
TEST_F(ExternalProtocolRuns, ARefusedLogInNamesTheSideAndTheReason) {
  Put(Dir + "/local/ok.txt", "ok", time(nullptr) - 3600);
  const std::string Name = Unique("ext refused");
  const TAppRun M =
      Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url("refused")),
                 Settings("Right"), "RetryFileList=No"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  const std::string Reason = "LocalDir refuses the log-in of refused";
  const std::string Says = "]: The right side ext://LocalDir" + Dir + "/store cannot be reached: ";
  for (const bool Scheduled : {false, true}) {
    std::filesystem::remove_all(Dir + "/logs");
    std::filesystem::create_directories(Dir + "/logs");
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    if (Scheduled) Args.push_back("/BYSCHED");
    const TAppRun R = RunApp(Args, Home, Dir, std::string(), 60, TRunExtras{{}, true});
    const std::string Both = (Scheduled ? "scheduled" : "by hand") +
                             std::string("\nstandard output:\n") + R.Output + "standard error:\n" +
                             R.Errors + "log:\n" + LogsText();
    EXPECT_EQ(R.Exit, ecSideUnavailable) << Both;
    const size_t At = R.Errors.find(Says);
    EXPECT_NE(At, std::string::npos) << Both;
    EXPECT_NE(At == std::string::npos ? At : R.Errors.find(Reason, At), std::string::npos) << Both;
    EXPECT_NE(LogsText().find(Reason), std::string::npos) << Both;
    EXPECT_FALSE(std::filesystem::exists(Dir + "/store/ok.txt")) << Both;
    // A run nobody watched keeps its result words; the reason stands beside
    // them on standard error and in the log.
    if (Scheduled)
      EXPECT_NE(R.Output.find("]: Result: Fehler, bitte manuell starten!"), std::string::npos)
          << Both;
    ExpectNoPassword(R.Output + R.Errors);
  }
}

TEST_F(ExternalProtocolRuns, AProtocolWithoutLibraryIsNamed) {
  Put(Dir + "/local/ok.txt", "ok", time(nullptr) - 3600);
  const std::string Name = Unique("ext missing");
  const TAppRun M = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                               "/RIGHT=" + Side(Url("tester", "NoSuchOne")),
                               Settings("Right", "NoSuchOne"), "RetryFileList=No"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  const TAppRun R = RunProfile(Name);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE((R.Output + LogsText()).find("Protocol NoSuchOne not found."), std::string::npos)
      << R.Output << LogsText();
}

// A profile keeps 10 characters of the protocol's name: a longer one is
// refused by name when the profile is made, never kept cut to name
// another protocol.
TEST_F(ExternalProtocolRuns, AProtocolNameLongerThanAProfileKeepsIsRefused) {
  const std::string Name = Unique("ext long");
  const TAppRun M = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                               "/RIGHT=" + Side(Url("tester", "LocalDirectory")),
                               Settings("Right", "LocalDirectory")});
  EXPECT_NE(M.Exit, ecSuccess) << M.Output;
  EXPECT_NE(M.Output.find("The protocol name LocalDirectory is longer than the 10 characters"),
            std::string::npos)
      << M.Output;
  EXPECT_EQ(ReadFileText(Ini).find(Name), std::string::npos) << ReadFileText(Ini);
}

} // namespace
