// Network connections of sides: the mount point and the credentials file
// of a share, the connecting rules (nothing to do, a failure, a conflict
// cancelled up to the server and tried once more), and mount.cifs as the
// program calls it, with the log-in it is handed checked against a real
// Samba server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QVFileShares.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "RecordingShareConnector.h"
#include "SyncNetworkConnection.h"
#include "SyncRealTimeStatus.h"
#include "peers/SambaServers.h"
#include "../SyncProfileTestSupport.h"

namespace {

namespace fs = std::filesystem;

const char* const Secret = "Pw-Not-To-Be-Seen-9";

class NetworkConnection : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    WriteSettingValue(u"NetworkMountFolder", UTF8Decode(Mounts), u"Main");
    WriteSettingValue(u"LogFolder", UTF8Decode(Tmp.path()), u"Main");
    WriteSettingValue(u"LogRealtimeStatusLevel", u"3", u"Main");
    WriteSettingValue(u"LogRealtimeStatusMinutes", u"5", u"Main");
    RealTime::Configure(true);
  }
  void TearDown() override {
    RealTime::Configure(false);
    Log.Close();
    SetMountInfoTextForTests(AnsiString());
    DoneQVUtilsSettings();
  }
  std::string StatusLog() const { return ReadFileText(UTF8Encode(RealTime::StatusLogName())); }
  // Neither log nor the console shows the password.
  void ExpectNoSecret() {
    EXPECT_EQ(Log.Text().find(Secret), std::string::npos) << Log.Text();
    EXPECT_EQ(StatusLog().find(Secret), std::string::npos) << StatusLog();
    EXPECT_EQ(Console.Text().find(Secret), std::string::npos) << Console.Text();
  }
  TNetworkConnection Share(const char16_t* Path) {
    TNetworkConnection C;
    C.MakeConnection = true;
    C.NetworkPath = Path;
    C.Username = u"bob";
    C.Password = UTF8Decode(Secret);
    return C;
  }

  const TempDir Tmp{"qvnetconn"};
  const std::string Mounts = Tmp.File("mounts");
  ThreadLogCapture Log{Tmp.File("run.log")};
  ConsoleCapture Console;
};

TEST_F(NetworkConnection, TheMountPointOfANetworkPath) {
  const struct {
    const char16_t* Remote;
    const char* MountPoint; // below the mount folder; null: refused
  } Cases[] = {
      {u"\\\\nas\\data", "/nas/data"},
      {u"//nas/data/sub/", "/nas/data/sub"},
      {u"\\\\nas/data\\a b", "/nas/data/a b"},
      {u"\\\\nas", nullptr},
      {u"\\\\nas\\", nullptr},
      {u"\\\\nas\\..\\etc", nullptr},
      {u"\\\\nas\\data\\.", nullptr},
      {u"\\\\nas\\\\data", nullptr},
      {u"\\\\nas\\da\nta", nullptr},
      {u"C:\\data", nullptr},
      {u"/srv/data", nullptr},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(UTF8Encode(c.Remote));
    UnicodeString Why;
    const UnicodeString P = ShareMountPoint(c.Remote, &Why);
    if (c.MountPoint) {
      EXPECT_EQ(UTF8Encode(P), Mounts + c.MountPoint);
      EXPECT_TRUE(Why.empty());
    } else {
      EXPECT_TRUE(P.empty()) << UTF8Encode(P);
      EXPECT_FALSE(Why.empty());
    }
  }
}

TEST_F(NetworkConnection, TheCredentialsFileIsItsOwnersAloneAndHoldsOnlyItsLines) {
  const mode_t Old = umask(0);
  UnicodeString Why;
  const std::string F = Tmp.File("cred");
  ASSERT_TRUE(WriteShareCredentials(F, u"bob", u"p w=1;", Why)) << UTF8Encode(Why);
  umask(Old);
  struct stat St {};
  ASSERT_EQ(stat(F.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFileText(F), "username=bob\npassword=p w=1;\n");
  // Never over a file that is there (nor through a link).
  EXPECT_FALSE(WriteShareCredentials(F, u"eve", u"x", Why));
  EXPECT_EQ(ReadFileText(F), "username=bob\npassword=p w=1;\n");
  const std::string D = Tmp.File("cred-domain");
  ASSERT_TRUE(WriteShareCredentials(D, u"OFFICE\\bob", u"pw", Why));
  EXPECT_EQ(ReadFileText(D), "username=bob\npassword=pw\ndomain=OFFICE\n");
  // A line break would add a line of its own ("domain=", "username=").
  const struct {
    const char16_t *User, *Password;
  } Refused[] = {{u"bob", u"pw\nusername=root"}, {u"bob\r", u"pw"}, {u"bob", u"p\0w"}};
  for (const auto& r : Refused) {
    const std::string G = Tmp.File("cred-refused");
    UnicodeString Password = r.Password;
    if (Password == u"p") Password = UnicodeString(u"p\0w", 3);
    EXPECT_FALSE(WriteShareCredentials(G, r.User, Password, Why));
    EXPECT_FALSE(Why.empty());
    EXPECT_FALSE(fs::exists(G));
  }
}

TEST_F(NetworkConnection, NothingIsConnectedWhereNothingIsToBeDone) {
  TRecordingShareConnector Rec;
  ASSERT_EQ(mkdir(Tmp.File("nas").c_str(), 0755), 0);
  SetMountInfoTextForTests("36 25 0:45 / " + Tmp.File("nas") +
                           " rw,relatime - cifs //nas/data rw,username=alice\n");
  struct Case {
    const char* What;
    TNetworkConnection C;
  };
  std::vector<Case> Cases;
  Cases.push_back({"connected before", Share(u"\\\\srv\\data")});
  Cases.back().C.DisconnectName = u"\\\\srv\\data";
  Cases.push_back({"no user", Share(u"\\\\srv\\data")});
  Cases.back().C.Username.clear();
  Cases.push_back({"the share is mounted", Share(u"\\\\NAS\\data")});
  for (Case& c : Cases) {
    SCOPED_TRACE(c.What);
    UnicodeString Error;
    bool Failed = false;
    EXPECT_TRUE(ConnectNetworkDrive(c.C, UnicodeString(), true, Error, Failed));
    EXPECT_FALSE(Failed);
    EXPECT_TRUE(Rec.Calls.empty());
  }
  EXPECT_NE(StatusLog().find("Network connection \\\\NAS\\data already available."),
            std::string::npos)
      << StatusLog();
  // Mounted under the user asked for: nothing to do either, even with
  // Reconnect (the domain of "OFFICE\alice" is no part of the name).
  TNetworkConnection C = Share(u"\\\\nas\\DATA");
  C.Username = u"OFFICE\\alice";
  C.Reconnect = true;
  UnicodeString Error;
  bool Failed = false;
  EXPECT_TRUE(ConnectNetworkDrive(C, UnicodeString(), true, Error, Failed));
  EXPECT_TRUE(Rec.Calls.empty());
  EXPECT_NE(Log.Text().find("Network drive is already connected correctly: "), std::string::npos);
  ExpectNoSecret();
}

// Every number but 0 is a failure: the side is not there.
TEST_F(NetworkConnection, AFailedConnectionIsNeverReportedAsMade) {
  const struct {
    int32_t Result;
    bool Reconnect;
    size_t Calls; // a conflict without Reconnect is not cancelled
  } Cases[] = {{ERROR_LOGON_FAILURE, true, 1}, {53, false, 1}, {ERROR_ALREADY_ASSIGNED, false, 1}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Result);
    TRecordingShareConnector Rec;
    Rec.AddResults = {c.Result};
    TNetworkConnection C = Share(u"\\\\srv\\data");
    C.Reconnect = c.Reconnect;
    UnicodeString Error;
    bool Failed = false;
    EXPECT_FALSE(ConnectNetworkDrive(C, UnicodeString(), true, Error, Failed));
    EXPECT_TRUE(Failed);
    EXPECT_EQ(UTF8Encode(Error), "Error connecting network drive");
    EXPECT_EQ(Rec.Calls.size(), c.Calls);
    EXPECT_EQ(Rec.Calls[0], "add \\\\srv\\data bob " + std::string(Secret));
    // The next attempt connects again instead of taking the name for made.
    EXPECT_TRUE(C.DisconnectName.empty());
    EXPECT_NE(Log.Text().find("Error " + std::to_string(c.Result) +
                              " connecting network drive \\\\srv\\data "),
              std::string::npos)
        << Log.Text();
  }
  EXPECT_NE(Log.Text().find("The user name or password is incorrect. (told so)"), std::string::npos)
      << Log.Text();
  EXPECT_NE(StatusLog().find("Overall Connecting Result = 1326 for \\\\srv\\data"),
            std::string::npos);
  ExpectNoSecret();
}

TEST_F(NetworkConnection, AConflictIsCancelledUpToTheServerAndTriedOnceMore) {
  TRecordingShareConnector Rec;
  Rec.AddResults = {ERROR_SESSION_CREDENTIAL_CONFLICT, 0};
  Rec.Held = {u"\\\\SRV\\data", u"\\\\srv\\other\\deep", u"\\\\srvx\\data", u"\\\\other\\srv"};
  TNetworkConnection C = Share(u"\\\\srv\\data\\sub");
  C.Reconnect = true;
  UnicodeString Error;
  bool Failed = false;
  EXPECT_TRUE(ConnectNetworkDrive(C, UnicodeString(), true, Error, Failed));
  EXPECT_FALSE(Failed);
  const std::vector<std::string> Expected = {
      "add \\\\srv\\data\\sub bob " + std::string(Secret),
      "cancel \\\\srv\\data\\sub",
      "cancel \\\\srv\\data",
      "cancel \\\\srv",
      // Every connection to the server, whatever the case; none of a longer
      // server name.
      "cancel \\\\SRV\\data",
      "cancel \\\\srv\\other\\deep",
      "add \\\\srv\\data\\sub bob " + std::string(Secret),
  };
  EXPECT_EQ(Rec.Calls, Expected);
  EXPECT_EQ(UTF8Encode(C.DisconnectName), "\\\\srv");
  EXPECT_NE(Log.Text().find("Successfully disconnected \\\\srv\n"), std::string::npos)
      << Log.Text();
  EXPECT_NE(Log.Text().find("Successfully connected network drive \\\\srv\\data\\sub"),
            std::string::npos);
  const std::string S = StatusLog();
  EXPECT_NE(S.find("FindAndDisconnect(\\\\srv)"), std::string::npos) << S;
  EXPECT_NE(S.find("Found resource: \\\\srvx\\data"), std::string::npos);
  EXPECT_EQ(S.find("Canceling resource: \\\\srvx\\data"), std::string::npos);
  EXPECT_NE(S.find("Canceling done of resource: \\\\srv\\other\\deep, Result now Y"),
            std::string::npos);
  // The second attempt's result is the last word.
  TRecordingShareConnector Again;
  Again.AddResults = {59, 59};
  TNetworkConnection D = Share(u"\\\\srv\\data");
  D.Reconnect = true;
  EXPECT_FALSE(ConnectNetworkDrive(D, UnicodeString(), true, Error, Failed));
  EXPECT_EQ(Again.Calls.size(), 4u); // add, cancel \\srv\data, cancel \\srv, add
  ExpectNoSecret();
}

// One attempt at a time, in every thread; a stop ends the wait for the
// other thread's attempt, as a failure.
TEST_F(NetworkConnection, AttemptsWaitForEachOtherUntilAStop) {
  struct TSlow : TRecordingShareConnector {
    std::atomic<bool> Inside{false}, Release{false};
    int32_t Add(const UnicodeString& Remote, const UnicodeString& User,
                const UnicodeString& Password, UnicodeString& Why) override {
      Inside = true;
      for (int i = 0; i < 1000 && !Release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Why.clear();
      (void)Remote, (void)User, (void)Password;
      return 0;
    }
  } Slow;
  std::atomic<bool> FirstMade{false};
  std::thread First([&] {
    TNetworkConnection C = Share(u"\\\\srv\\one");
    UnicodeString Error;
    bool Failed = false;
    FirstMade = ConnectNetworkDrive(C, UnicodeString(), true, Error, Failed);
  });
  for (int i = 0; i < 1000 && !Slow.Inside; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Slow.Inside);
  int Asked = 0;
  TNetworkConnection C = Share(u"\\\\srv\\two");
  UnicodeString Error;
  bool Failed = false;
  EXPECT_FALSE(
      ConnectNetworkDrive(C, UnicodeString(), true, Error, Failed, [&] { return ++Asked == 2; }));
  EXPECT_TRUE(Failed);
  EXPECT_EQ(Asked, 2);
  const std::string S = StatusLog(), Waiting = "Waiting before connecting \\\\srv\\two";
  const size_t At = S.find(Waiting);
  ASSERT_NE(At, std::string::npos) << S;
  EXPECT_NE(S.find(Waiting, At + 1), std::string::npos) << S;
  Slow.Release = true;
  First.join();
  EXPECT_TRUE(FirstMade);
  // Free again: the next attempt goes straight on.
  Failed = false;
  EXPECT_TRUE(ConnectNetworkDrive(C, UnicodeString(), true, Error, Failed));
  EXPECT_FALSE(Failed);
}

// The system's connector where it may not mount: the refusal, before
// anything is written or run.
TEST_F(NetworkConnection, MountingNeedsRoot) {
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
    TCifsConnector Cifs;
    UnicodeString Why;
    const int32_t R = Cifs.Add(u"\\\\127.0.0.1\\data", u"bob", UTF8Decode(Secret), Why);
    const bool Said = UTF8Encode(Why).find("needs root rights") != std::string::npos;
    struct stat St {};
    _exit(R == 5 && Said && lstat(Mounts.c_str(), &St) != 0 ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

// mount.cifs as the program runs it (through a recorder in front of the
// real one): the password only in a file only root reads, gone afterwards;
// and that file's log-in is the one the real server takes.
TEST_F(NetworkConnection, MountCifsGetsTheLogInInAFileOnlyRootReads) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root (MountingNeedsRoot covers the refusal)";
  peers::TSambaServer Smb(Tmp.File("smb"));
  Smb.SetPassword(Secret);
  std::string Error;
  ASSERT_TRUE(Smb.Start(Error)) << Error;
  ASSERT_TRUE(WriteFileText(Smb.ShareFolder() + "/hello.txt", "hello"));
  ASSERT_EQ(access(peers::TSambaServer::MountCifs().c_str(), X_OK), 0)
      << peers::MissingBinaryMessage("mount.cifs");
  const std::string Bin = Tmp.File("bin"), Rec = Tmp.File("rec");
  fs::create_directories(Bin);
  fs::create_directories(Rec);
  ASSERT_TRUE(
      WriteFileText(Bin + "/mount.cifs", "#!/bin/sh\n"
                                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" +
                                             Rec +
                                             "/argv'\n"
                                             "env >'" +
                                             Rec +
                                             "/env'\n"
                                             "c=${4#credentials=}; c=${c%%,*}\n"
                                             "stat -c '%a %U' \"$c\" >'" +
                                             Rec + "/mode'\ncp \"$c\" '" + Rec + "/cred'\nexec '" +
                                             peers::TSambaServer::MountCifs() + "' \"$@\"\n"));
  ASSERT_EQ(chmod((Bin + "/mount.cifs").c_str(), 0755), 0);
  const std::string OldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (Bin + ":" + OldPath).c_str(), 1);
  setenv("PASSWD", "from-the-environment", 1);
  TNetworkConnection C = Share(u"\\\\127.0.0.1\\data");
  C.Username = UTF8Decode(peers::TSambaServer::User());
  UnicodeString ErrorText;
  bool Failed = false;
  const bool Connected = ConnectNetworkDrive(C, UnicodeString(), true, ErrorText, Failed);
  setenv("PATH", OldPath.c_str(), 1);
  unsetenv("PASSWD");

  std::vector<std::string> Args;
  {
    std::istringstream In(ReadFileText(Rec + "/argv"));
    for (std::string L; std::getline(In, L);)
      Args.push_back(L);
  }
  ASSERT_EQ(Args.size(), 4u);
  EXPECT_EQ(Args[0], "//127.0.0.1/data");
  EXPECT_EQ(Args[1], Mounts + "/127.0.0.1/data");
  EXPECT_EQ(Args[2], "-o");
  const std::string CredPrefix = "credentials=" + Mounts + "/.credentials-";
  EXPECT_EQ(Args[3].compare(0, CredPrefix.size(), CredPrefix), 0) << Args[3];
  EXPECT_EQ(Args[3].substr(Args[3].find(',')), ",nosuid,nodev");
  EXPECT_EQ(ReadFileText(Rec + "/mode"), "600 root\n");
  const std::string Env = ReadFileText(Rec + "/env");
  EXPECT_EQ(Env.find(Secret), std::string::npos);
  EXPECT_EQ(Env.find("PASSWD"), std::string::npos) << Env;
  // The credentials file and the mount point went with the failed mount.
  std::error_code Ec;
  EXPECT_TRUE(fs::is_empty(Mounts, Ec)) << Mounts;

  // This kernel has no SMB mounts: the refusal is named, and the failure
  // is one. (A kernel with them mounts port 445, where no test server is.)
  EXPECT_FALSE(Connected);
  EXPECT_TRUE(Failed);
  EXPECT_NE(Log.Text().find("connecting network drive \\\\127.0.0.1\\data "), std::string::npos);
  EXPECT_NE(Log.Text().find("mount error"), std::string::npos) << Log.Text();
  ExpectNoSecret();

  // What mount.cifs was handed is the log-in the server takes...
  std::string Out;
  EXPECT_EQ(Smb.Client(Rec + "/cred", "ls", Out), 0) << Out;
  EXPECT_NE(Out.find("hello.txt"), std::string::npos) << Out;
  // ... and a wrong password in the same form is refused.
  UnicodeString Why;
  ASSERT_TRUE(WriteShareCredentials(Tmp.File("wrong"), UTF8Decode(peers::TSambaServer::User()),
                                    u"wrong", Why));
  EXPECT_NE(Smb.Client(Tmp.File("wrong"), "ls", Out), 0);
  EXPECT_NE(Out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << Out;
}

} // namespace
