// Whole runs with an online configuration account: while a run copies, its
// job's details lie on the account's SFTP server (sshd of the test's own)
// in ".tasks" beside the configuration, and they are gone when the run has
// ended, also when it failed or was stopped. Trouble with that server is
// logged and never the run's.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "AppTestSupport.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "ExitCodes.h"
#include "FaultInjection.h"
#include "QVScrambler.h"
#include "QVUtilsSystem.h"
#include "StartedApp.h"
#include "peers/SshServers.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;
using peers::TSshServer;

const char* const Header =
    "ProfileName,ComputerName,UserName,IsAdmin,LeftPath,RightPath,StartedAt,CopyingStartedAt,"
    "FilesToCopyL2R,FilesToCopyR2L,BytesToCopyL2R,BytesToCopyR2L,FilesToDeleteL,FilesToDeleteR,"
    "BytesToDeleteL,BytesToDeleteR\r\n";

std::string LocalStamp() {
  return UTF8Encode(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", Now(), TFormatSettings()));
}

class JobDetailsRuns : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    StartServer(false);
  }
  // sshd whose SFTP logs what its clients open and remove; with an account
  // that logs in by password.
  void StartServer(bool PasswordAccount) {
    if (Server) Server->Stop();
    const fs::path SftpServer =
        fs::path(peers::FindServerBinary("sshd")).parent_path().parent_path() /
        "lib/openssh/sftp-server";
    ASSERT_TRUE(fs::exists(SftpServer)) << peers::MissingBinaryMessage("sftp-server");
    const std::string Folder = Dir + (PasswordAccount ? "/server-pw" : "/server");
    SftpLog = Folder + "-sftp.log";
    Server = std::make_unique<TSshServer>(Folder);
    if (PasswordAccount) Server->WantPasswordAccount();
    Server->DisableSftp();
    Server->AddConfig("Subsystem sftp " + SftpServer.string() + " -e -l INFO 2>>" + SftpLog);
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Online = Server->Data() + "/online";
    fs::create_directories(Online);
    // The password account reaches the folder through the test's, and
    // its SFTP writes the log.
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    Server->Own(Online);
    ASSERT_TRUE(WriteFileText(SftpLog, ""));
    Server->Own(SftpLog);
  }
  void TearDown() override {
    if (Server) Server->Stop();
  }
  using TSettings = std::map<std::string, std::string>;
  // Settings of section Main, before the ones there.
  void SetMain(const TSettings& Values) {
    std::string T = ReadFileText(Ini);
    std::string Lines;
    for (const auto& [Key, Value] : Values)
      Lines += Key + "=" + Value + "\r\n";
    T.insert(T.find("[Main]\r\n") + 8, Lines);
    WriteFileText(Ini, T);
  }
  // An account that logs in as the test's user with the server's client key.
  TSettings Account(uint16_t Port = 0, const std::string& KeyFile = std::string()) const {
    return {{"ConfigAccOnlineConfigURL", "sftp://127.0.0.1" + Online + "/config.xml"},
            {"ConfigAccUser", Server->KeyUser()},
            {"ConfigAccPrivateKey", KeyFile.empty() ? Server->ClientKey() : KeyFile},
            {"ConfigAccPort", std::to_string(Port ? Port : Server->Port())}};
  }
  std::string Profile(
      const std::string& What,
      std::function<void(tSyncProfileBase&)> Set = [](tSyncProfileBase&) {}) {
    const std::string Name = Unique("details " + What);
    StoreProfile(Name, "left", "right", Set);
    return Name;
  }
  std::string DetailsFile(const std::string& Name) const {
    return Online + "/.tasks/" +
           UTF8Encode(
               MakeValidFileName(GetComputerNameText() + u"_____" + UTF8Decode(Name) + u".txt"));
  }
  // The details of a run of Name over left/a.txt ("alpha") and Files - 1
  // more files of Bytes in all, both times between From and To.
  void ExpectDetails(const std::string& Text, const std::string& Name, const std::string& From,
                     const std::string& To, int Files = 1, int Bytes = 5) {
    ASSERT_EQ(Text.substr(0, std::min(Text.size(), std::strlen(Header))), Header) << Text;
    const std::string Values = Text.substr(std::strlen(Header));
    const std::regex Times("\"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\","
                           "\"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\"");
    std::smatch M;
    ASSERT_TRUE(std::regex_search(Values, M, Times)) << Values;
    const std::string Started = M[1], Copying = M[2];
    EXPECT_LE(From, Started);
    EXPECT_LE(Started, Copying);
    EXPECT_LE(Copying, To);
    EXPECT_EQ(Values, "\"" + Name + "\",\"" + UTF8Encode(GetComputerNameText()) + "\",\"" +
                          UTF8Encode(GetUserNameForDisplay()) + "\"," +
                          (geteuid() == 0 ? "TRUE" : "FALSE") + ",\"" + Dir + "/left\",\"" + Dir +
                          "/right\",\"" + Started + "\",\"" + Copying + "\"," +
                          std::to_string(Files) + ",0," + std::to_string(Bytes) + ",0,0,0,0,0\r\n");
  }
  // The server's log has the file opened for writing and then removed.
  void ExpectWrittenThenRemoved(const std::string& File) {
    const std::string Log = ReadFileText(SftpLog);
    const size_t Opened = Log.find("open \"" + File + "\" flags WRITE,CREATE,TRUNCATE");
    const size_t Removed = Log.find("remove name \"" + File + "\"");
    EXPECT_NE(Opened, std::string::npos) << Log;
    EXPECT_NE(Removed, std::string::npos) << Log;
    if (Opened != std::string::npos && Removed != std::string::npos) {
      EXPECT_LT(Opened, Removed);
    }
  }

  std::unique_ptr<TSshServer> Server;
  std::string Online, SftpLog;
};

enum class TEnding { Completes, Stopped };

class JobDetailsWhileCopying : public JobDetailsRuns,
                               public ::testing::WithParamInterface<TEnding> {};

// The copy is held at its first file's arrival (the preloaded library holds
// the link or rename into the right folder): the details are on the server
// then, with every value; when the run has ended they are gone. A run
// stopped there has a second file left to copy, so that the stop cannot
// come after everything was done.
QV_DATABASE_SUITE(JobDetailsWhileCopying);

TEST_P(JobDetailsWhileCopying, DetailsLieOnTheServerUntilTheRunEnds) {
  if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer";
  const bool Stop = GetParam() == TEnding::Stopped;
  SetMain(Account());
  const std::string Name = Profile(Stop ? "stopped" : "completes");
  const std::string File = DetailsFile(Name);
  const std::string Go = Dir + "/go";
  if (Stop) ASSERT_TRUE(WriteFileText(Dir + "/left/b.txt", "bravo"));
  const std::string From = LocalStamp();
  std::unique_ptr<TStartedApp> App;
  {
    FaultEnvironment Hold({{"QV_FAULT_HOLD_DIR", fs::canonical(Dir + "/right").string()},
                           {"QV_FAULT_HOLD_UNTIL", Go}});
    App = std::make_unique<TStartedApp>(
        std::vector<std::string>{"/INI=" + Ini, "/RUN=" + Name, "/ACCEPTSERVER"}, Home, Dir);
  }
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(Dir + "/right/a.txt") && std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(Dir + "/right/a.txt")) << App->Output << LogsText();
  const std::string To = LocalStamp();
  ASSERT_TRUE(fs::exists(File)) << App->Output << LogsText();
  ExpectDetails(ReadFileText(File), Name, From, To, Stop ? 2 : 1, Stop ? 10 : 5);
  if (Stop) {
    ASSERT_EQ(kill(App->Pid, SIGTERM), 0);
    // Released only once the program has taken the stop.
    EXPECT_TRUE(App->ReadUntilText("*** Stopping (", std::chrono::seconds(30))) << App->Output;
  }
  ASSERT_TRUE(WriteFileText(Go, "go"));
  const int Exit = App->Wait(std::chrono::seconds(60));
  EXPECT_EQ(Exit, Stop ? ecRunCancelled : ecSuccess) << App->Output << LogsText();
  EXPECT_FALSE(fs::exists(File)) << App->Output << LogsText();
  EXPECT_EQ(LogsText().find("Job details not"), std::string::npos) << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  // The stopped run left its second file alone.
  if (Stop) EXPECT_FALSE(fs::exists(Dir + "/right/b.txt")) << App->Output << LogsText();
}

INSTANTIATE_TEST_SUITE_P(Endings, JobDetailsWhileCopying,
                         ::testing::Values(TEnding::Completes, TEnding::Stopped),
                         [](const ::testing::TestParamInfo<TEnding>& I) {
                           return I.param == TEnding::Stopped ? std::string("Stopped")
                                                              : std::string("Completes");
                         });

// A run that fails after its details went up removes them all the same.
QV_DATABASE_SUITE(JobDetailsRuns);

TEST_F(JobDetailsRuns, FailedRunRemovesItsDetails) {
  SetMain(Account());
  const std::string Name =
      Profile("failed", [](tSyncProfileBase& P) { P.ExternalCopyingTool = "qvnone"; });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name, "/ACCEPTSERVER"});
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE(LogsText().find("Das externe Kopierprogramm qvnone"), std::string::npos) << LogsText();
  ExpectWrittenThenRemoved(DetailsFile(Name));
  EXPECT_FALSE(fs::exists(DetailsFile(Name)));
  EXPECT_EQ(LogsText().find("Job details not"), std::string::npos) << LogsText();
}

// An account that logs in by password, stored with SET as a user stores
// it: the password from a file only its owner reads, scrambled in the
// configuration, never in a log.
TEST_F(JobDetailsRuns, PasswordAccountStoredWithSet) {
  StartServer(true);
  const std::string PwFile = Dir + "/pw";
  ASSERT_TRUE(WriteFileText(PwFile, Server->Password() + "\n"));
  ASSERT_EQ(chmod(PwFile.c_str(), 0600), 0);
  const TAppRun Set = Run({"SET", "/INI=" + Ini,
                           "/ConfigAccOnlineConfigURL=sftp://127.0.0.1" + Online + "/config.xml",
                           "/ConfigAccUser=" + Server->PasswordUser(), "/ConfigAccPass=@" + PwFile,
                           "/ConfigAccPort=" + std::to_string(Server->Port())});
  ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  const std::string Name = Profile("password");
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name, "/ACCEPTSERVER"});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  ExpectWrittenThenRemoved(DetailsFile(Name));
  EXPECT_FALSE(fs::exists(DetailsFile(Name)));
  EXPECT_EQ(LogsText().find("Job details not"), std::string::npos) << LogsText();
  const std::string Pw = Server->Password();
  EXPECT_EQ((Set.Output + R.Output + LogsText() + ReadFileText(Ini)).find(Pw), std::string::npos);
}

// A server that cannot take the details: the run copies as ever, ends
// well, and its log says what kept the details off the server.
TEST_F(JobDetailsRuns, ServerTroubleIsLoggedAndNeverFailsTheRun) {
  const std::string Password = "Pw-" + peers::RandomToken();
  const std::string OpenKey = Dir + "/open_key";
  fs::copy_file(Server->ClientKey(), OpenKey);
  ASSERT_EQ(chmod(OpenKey.c_str(), 0644), 0);
  // Entries of both host key types sshd offers, neither of them its own.
  auto OtherKeys = [&] {
    const std::string Server_ = "[127.0.0.1]:" + std::to_string(Server->Port());
    return Server_ + " ssh-ed25519 SHA256:" + std::string(43, 'A') + "," + Server_ +
           " ecdsa-sha2-nistp256 SHA256:" + std::string(43, 'B');
  };
  auto With = [](TSettings S, const TSettings& More) {
    for (const auto& [K, V] : More)
      S[K] = V;
    return S;
  };
  struct TCase {
    const char* What;
    TSettings Settings;
    bool Accept;
    const char* Why;
  };
  const TCase Cases[] = {
      {"nothing listens", Account(peers::FreeLocalPort()), true, "onnect"},
      {"unknown server", Account(), false, "SSH Server unknown"},
      {"changed key", With(Account(), {{"KnownSSHHosts", OtherKeys()}}), true, "has changed"},
      {"key others may read", Account(0, OpenKey), true, "may be read by others"},
      {"log-in refused",
       With(Account(),
            {{"ConfigAccUser", "no-such-user-" + std::to_string(getpid())},
             {"ConfigAccPass", UTF8Encode(ScrambleSettingValueW(UTF8Decode(Password), true))}}),
       true, "log-in of no-such-user"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n");
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    fs::remove_all(Dir + "/logs");
    fs::remove_all(Dir + "/right");
    fs::create_directories(Dir + "/logs");
    fs::create_directories(Dir + "/right");
    SetMain(C.Settings);
    const std::string Name = Profile(C.What);
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    if (C.Accept) Args.push_back("/ACCEPTSERVER");
    const TAppRun R = Run(Args);
    const std::string Logs = LogsText();
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << Logs;
    EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha") << R.Output << Logs;
    const size_t Line =
        Logs.find("Job details not uploaded to sftp://127.0.0.1" + Online + "/.tasks/");
    ASSERT_NE(Line, std::string::npos) << R.Output << Logs;
    EXPECT_NE(Logs.substr(Line, Logs.find('\n', Line) - Line).find(C.Why), std::string::npos)
        << Logs;
    // Nothing was begun, so nothing is removed.
    EXPECT_EQ(Logs.find("Job details not removed"), std::string::npos) << Logs;
    EXPECT_FALSE(fs::exists(DetailsFile(Name)));
    EXPECT_EQ((R.Output + Logs + ReadFileText(Ini)).find(Password), std::string::npos);
  }
}

} // namespace
