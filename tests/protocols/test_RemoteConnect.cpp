// Connecting a remote side to real FTP servers: replacement servers when
// the main one is down, checks and reconnection when a server goes away
// and comes back, bounded retries when it stays away, and an abort that
// ends the waits between them.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "QVExceptionReport.h"
#include "QVIniFiles.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "RemoteReplacementServers.h"
#include "SideRegistry.h"
#include "TestSupport.h"
#include "peers/FtpServers.h"
#include "FtpProtocol.h"

namespace {

using peers::TFtpServer;
using peers::TFtpServerKind;
using peers::TFtpServerTls;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

// A setting for the length of a test.
struct TSetting {
  TSetting(const UnicodeString& Key, const UnicodeString& Value, const UnicodeString& Section)
      : FKey(Key), FSection(Section) {
    WriteSettingValue(Key, Value, Section);
  }
  ~TSetting() { DeleteSetting(FKey, FSection); }
  UnicodeString FKey, FSection;
};

// A server with the folder Folder (its work folder's "data" unless given)
// that holds "f" with Content.
struct TServerWithData {
  TempDir Dir{"qvrconnect"};
  TFtpServer Server;
  std::string Error, Folder;
  bool Up = false;
  TServerWithData(TFtpServerKind Kind, const std::string& Content, std::string AFolder = "")
      : Server(Kind, TFtpServerTls::None, Dir.path()), Folder(std::move(AFolder)) {
    Up = Server.Start(Error);
    if (!Up) return;
    if (Folder.empty()) Folder = (Server.WorkFolder() == "/" ? "" : Server.WorkFolder()) + "/data";
    std::string Disk = Dir.path() + "/root";
    for (size_t I = 1; I <= Folder.size(); ++I)
      if (I == Folder.size() || Folder[I] == '/') {
        std::filesystem::create_directories(Disk + Folder.substr(0, I));
        Server.Own(Disk + Folder.substr(0, I));
      }
    Disk += Folder;
    WriteFileText(Disk + "/f", Content);
    Server.Own(Disk + "/f");
  }
  ~TServerWithData() { Server.Stop(); }
  std::string Address() const { return Server.Host() + ":" + std::to_string(Server.Port()); }
  UnicodeString Url() const { return FromNative("ftp://" + Address() + Folder); }
};

std::unique_ptr<tQVFTPFolderTraverse> MakeSide(const TServerWithData& S) {
  RegisterFtpSide();
  TFTPSettings Settings;
  std::unique_ptr<tQVFolderTraverse> T(FindSide(skFTP)->Make(Settings, TRemoteRunHooks{}, true));
  std::unique_ptr<tQVFTPFolderTraverse> F(dynamic_cast<tQVFTPFolderTraverse*>(T.release()));
  F->BasePath = S.Url();
  F->SetLogin(S.Server.User(), S.Server.Password());
  return F;
}

// Stops the server with its sessions: vsftpd's session processes lead
// sessions of their own and outlive the listener, so they are found by the
// configuration file of this server, which only they and it name.
void StopServer(TServerWithData& S) {
  S.Server.Stop();
  const std::string Conf = S.Dir.path() + "/vsftpd.conf";
  std::error_code Ec;
  for (std::filesystem::directory_iterator It("/proc", Ec), End; !Ec && It != End;
       It.increment(Ec)) {
    const std::string Name = It->path().filename().string();
    if (Name.empty() || Name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string Cmd = ReadFileText(It->path() / "cmdline");
    if (Cmd.find(Conf) != std::string::npos) ::kill(pid_t(std::stoi(Name)), SIGKILL);
  }
  // Killed processes close their connections a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// The connection of a job's main thread, unattended.
bool ConnectTo(tQVFTPFolderTraverse& T, const UnicodeString& Url, TFTPSettings& Caller) {
  return T.Connect(Url, true, Caller, nullptr, nullptr, false, false, true, false, false, false,
                   true, false, UnicodeString());
}

int64_t SizeOfF(tQVFTPFolderTraverse& T) {
  return T.FileSize(T.BasePath + u"/f", false, 1);
}

// With the main server down the connection reaches the replacement server
// named for it, and says so in the settings record; a replacement number
// without an entry is an error, never the main server in disguise.
TEST(RemoteConnect, ReplacementServerTakesOverFromTheMainOne) {
  const TSetting Timeout(u"FTPTimeout", u"20", u"Main");
  TServerWithData Main(TFtpServerKind::Vsftpd, "main");
  ASSERT_TRUE(Main.Up) << Main.Error;
  // The spare holds the folder under the main server's path.
  TServerWithData Spare(TFtpServerKind::PureFtpd, "spare!", Main.Folder);
  ASSERT_TRUE(Spare.Up) << Spare.Error;
  const TSetting Entry(u"replace_" + FromNative(Main.Address()) + u"-1",
                       u"127.0.0.1,ftp," + IntToStr(int64_t(Spare.Server.Port())), u"ExtraServers");
  Main.Server.Stop();
  // The log-in the spare takes.
  auto T = MakeSide(Spare);
  T->BasePath = Main.Url();
  TFTPSettings Caller;
  ASSERT_TRUE(ConnectTo(*T, Main.Url(), Caller)) << Native(T->GetLastFTPError());
  EXPECT_EQ(Caller.UsingReplacementServer, 1);
  EXPECT_EQ(SizeOfF(*T), 6);
  // A later connection starts with the server that worked last.
  T->Disconnect();
  ASSERT_TRUE(ConnectTo(*T, Main.Url(), Caller));
  EXPECT_EQ(Caller.UsingReplacementServer, 1);

  // The side's own connection on its first operation goes the same way.
  auto Side = MakeSide(Spare);
  Side->BasePath = Main.Url();
  EXPECT_EQ(SizeOfF(*Side), 6);
  EXPECT_EQ(Side->FTPSettings.UsingReplacementServer, 1);

  // Replacement 2 of a main server that has one only.
  TFTPSettings Second;
  Second.UsingReplacementServer = 2;
  try {
    ConnectTo(*T, Main.Url(), Second);
    ADD_FAILURE() << "connected without the replacement server asked for";
  } catch (const EQVFTPNotConnected& E) {
    EXPECT_EQ(Native(E.Message()), "Replacement Server Processing Error");
  }

  // No entry for the server: the failure is the result, with its reason.
  TServerWithData Lone(TFtpServerKind::PureFtpd, "x");
  ASSERT_TRUE(Lone.Up) << Lone.Error;
  const UnicodeString LoneUrl = Lone.Url();
  Lone.Server.Stop();
  TFTPSettings None;
  EXPECT_FALSE(ConnectTo(*T, LoneUrl, None));
  EXPECT_FALSE(T->GetLastFTPError().empty());
  EXPECT_EQ(None.UsingReplacementServer, 0);
}

// An entry is a host, then optionally a protocol (any case) and a port;
// "presets.ini" beside the program, when there is one, holds the entries
// instead of the settings store.
TEST(RemoteConnect, ReplacementEntriesAreReadFromPresetsOrTheStore) {
  const TSetting Stored(u"replace_main.example:21-1", u"stored.example, ssh ,2222",
                        u"ExtraServers");
  TReplacementServer R;
  ASSERT_TRUE(FindReplacementServer(u"main.example:21", 1, R));
  EXPECT_EQ(Native(R.Host), "stored.example");
  EXPECT_EQ(Native(R.Protocol), "SSH");
  EXPECT_EQ(Native(R.Port), "2222");
  EXPECT_FALSE(FindReplacementServer(u"main.example:21", 2, R));
  EXPECT_FALSE(FindReplacementServer(u"main.example", 1, R));

  TempDir Program{"qvrcprog"};
  ASSERT_TRUE(WriteFileText(Program.path() + "/presets.ini",
                            "[ExtraServers]\nreplace_main.example:21-1=preset.example\n"));
  SetProgramFolderForTests(FromNative(Program.path()));
  const bool Found = FindReplacementServer(u"main.example:21", 1, R);
  SetProgramFolderForTests(UnicodeString());
  ASSERT_TRUE(Found);
  EXPECT_EQ(Native(R.Host), "preset.example");
  EXPECT_TRUE(R.Protocol.empty());
  EXPECT_TRUE(R.Port.empty());
}

// An entry for another protocol brings that protocol's adapter and port;
// one for FTP on an FTP side keeps the adapter.
TEST(RemoteConnect, ReplacementEntrySwitchesProtocolAndPort) {
  TServerWithData Main(TFtpServerKind::PureFtpd, "main");
  ASSERT_TRUE(Main.Up) << Main.Error;
  Main.Server.Stop();
  const UnicodeString Key = u"replace_" + FromNative(Main.Address());
  // A port nothing listens on.
  const int32_t Free = peers::FreeLocalPort();
  const struct {
    UnicodeString Entry;
    int32_t Library, Port;
  } Cases[] = {{u"127.0.0.1,SsH," + IntToStr(int64_t(Free)), 3, Free}, {u"127.0.0.1,ftp,x", 0, 0}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(Native(C.Entry));
    const TSetting Entry(Key + u"-1", C.Entry, u"ExtraServers");
    auto T = MakeSide(Main);
    const TdmDozeRAR_Base* Before = T->dmDozeRAR.get();
    TFTPSettings Caller;
    EXPECT_FALSE(ConnectTo(*T, Main.Url(), Caller));
    EXPECT_EQ(T->UseFTPLibrary, C.Library);
    EXPECT_EQ(T->FTPSettings.FTPPort, C.Port);
    EXPECT_EQ(T->dmDozeRAR.get() == Before, C.Library == 0);
  }
}

// Rotating in parallel: each connection takes the next server in turn,
// the main one after the last entry; so do the side's own connections,
// where a replacement server's port never sticks to the main server (the
// side's settings give the port there, its URL none).
TEST(RemoteConnect, RotationGoesThroughTheServersInTurn) {
  const TSetting Rotate(u"RotateInParallel", u"1", u"ExtraServers");
  TServerWithData Main(TFtpServerKind::PureFtpd, "main");
  TServerWithData Spare(TFtpServerKind::PureFtpd, "spare!");
  ASSERT_TRUE(Main.Up) << Main.Error;
  ASSERT_TRUE(Spare.Up) << Spare.Error;
  const UnicodeString SpareEntry = u"127.0.0.1,FTP," + IntToStr(int64_t(Spare.Server.Port()));
  const TSetting WithPort(u"replace_" + FromNative(Main.Address()) + u"-1", SpareEntry,
                          u"ExtraServers");
  const TSetting WithoutPort(u"replace_127.0.0.1-1", SpareEntry, u"ExtraServers");
  auto T = MakeSide(Main);
  auto Side = MakeSide(Main);
  Side->BasePath = u"ftp://127.0.0.1" + FromNative(Main.Folder);
  Side->FTPSettings.FTPPort = Main.Server.Port();
  TFTPSettings Caller;
  const struct {
    int32_t Server;
    int64_t Size;
  } Turns[] = {{0, 4}, {1, 6}, {0, 4}, {1, 6}};
  for (const auto& Turn : Turns) {
    T->Disconnect();
    ASSERT_TRUE(ConnectTo(*T, Main.Url(), Caller)) << Native(T->GetLastFTPError());
    EXPECT_EQ(Caller.UsingReplacementServer, Turn.Server);
    EXPECT_EQ(SizeOfF(*T), Turn.Size);
    EXPECT_EQ(SizeOfF(*Side), Turn.Size);
    Side->Disconnect();
  }
}

// A check of a connection whose server has gone asks the server, never
// passes on what the adapter remembers; once the server is back on its
// port the checks reconnect and the side goes on.
TEST(RemoteConnect, ChecksReconnectWhenTheServerComesBack_Slow) {
  for (const TFtpServerKind Kind : {TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd}) {
    SCOPED_TRACE(peers::FtpServerName(Kind));
    const TSetting Retries(u"FTPRetries", u"12", u"Main");
    TServerWithData S(Kind, "content");
    ASSERT_TRUE(S.Up) << S.Error;
    auto T = MakeSide(S);
    ASSERT_EQ(SizeOfF(*T), 7);
    T->CheckConnection();

    StopServer(S);
    EXPECT_ANY_THROW(T->CheckConnection());

    S.Server.UsePort(S.Server.Port());
    std::string Error;
    bool Back = false;
    // The server's process ends with the thread that started it: that
    // thread waits for the end of the case.
    std::atomic<bool> Done{false};
    std::thread Restart([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      Back = S.Server.Start(Error);
      while (!Done)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      S.Server.Stop();
    });
    const auto Start = Clock::now();
    try {
      T->CheckConnectionWithRetries();
    } catch (const std::exception& E) {
      ADD_FAILURE() << "no reconnection: " << Native(ExceptionMessage(E));
    }
    EXPECT_GT(SecondsSince(Start), 1.0);
    EXPECT_EQ(SizeOfF(*T), 7);
    Done = true;
    Restart.join();
    EXPECT_TRUE(Back) << Error;
  }
}

// A server gone for good: the checks give up after the retry budget with
// the failure, the reconnection after its five waits.
TEST(RemoteConnect, ServerGoneForGoodEndsInAnErrorWithinTheRetries_Slow) {
  TServerWithData S(TFtpServerKind::PureFtpd, "content");
  ASSERT_TRUE(S.Up) << S.Error;
  auto T = MakeSide(S);
  ASSERT_EQ(SizeOfF(*T), 7);
  StopServer(S);

  // FTPRetries 2: three checks, with pauses of 0 and 250 ms.
  auto Start = Clock::now();
  try {
    T->CheckConnectionWithRetries();
    ADD_FAILURE() << "a check passed without a server";
  } catch (const ESideError& E) {
    EXPECT_EQ(E.Kind, TSideErrorKind::Retry) << Native(E.Message());
  }
  EXPECT_GE(SecondsSince(Start), 0.25);
  EXPECT_LT(SecondsSince(Start), 10.0);

  // Six attempts with 250 ms, 1 s, 2.25 s, 4 s and 5 s between them.
  Start = Clock::now();
  EXPECT_ANY_THROW(T->ReconnectWithRetries());
  EXPECT_GE(SecondsSince(Start), 12.5);
  EXPECT_LT(SecondsSince(Start), 40.0);

  // What the side reports afterwards is a failure, never an empty answer.
  EXPECT_EQ(SizeOfF(*T), -1);
  EXPECT_EQ(SideErrorKindOfCode(T->InOutRes()), TSideErrorKind::Retry);
  PDirType D = nullptr;
  const int64_t Listed = T->FindFirst(T->BasePath + u"/*", faAnyFile, D, {.ForceFreshRead = true});
  EXPECT_EQ(D, nullptr);
  EXPECT_EQ(SideErrorKindOfCode(Listed), TSideErrorKind::Retry) << Listed;
}

// A run that stops while the side waits between reconnection attempts
// ends the wait at once.
TEST(RemoteConnect, AbortDuringTheBackOffEndsAtOnce_Slow) {
  const TSetting Retries(u"FTPRetries", u"30", u"Main");
  TServerWithData S(TFtpServerKind::Vsftpd, "content");
  ASSERT_TRUE(S.Up) << S.Error;
  const struct {
    const char* What;
    void (tQVFTPFolderTraverse::*Wait)();
  } Cases[] = {{"ReconnectWithRetries", &tQVFTPFolderTraverse::ReconnectWithRetries},
               {"CheckConnectionWithRetries", &tQVFTPFolderTraverse::CheckConnectionWithRetries}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    if (!S.Server.Running()) {
      S.Server.UsePort(S.Server.Port());
      ASSERT_TRUE(S.Server.Start(S.Error)) << S.Error;
    }
    auto T = MakeSide(S);
    std::atomic<bool> Abort{false};
    T->RunHooks.EnquireAborting = [&] { return Abort.load(); };
    ASSERT_EQ(SizeOfF(*T), 7);
    StopServer(S);
    Clock::time_point AbortedAt;
    std::thread Stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      AbortedAt = Clock::now();
      Abort = true;
    });
    try {
      ((*T).*C.Wait)();
      ADD_FAILURE() << "returned without a server";
    } catch (const EQVFTPCanceled& E) {
      EXPECT_EQ(Native(E.Message()), "Operation abgebrochen");
    } catch (const std::exception& E) {
      ADD_FAILURE() << "ended by another failure: " << Native(ExceptionMessage(E));
    }
    const auto Ended = Clock::now();
    Stopper.join();
    EXPECT_LT(std::chrono::duration<double>(Ended - AbortedAt).count(), 1.0);
  }
}

// A test server whose port another program took between the choice and the
// bind is not taken for started: its clients would talk to the other one.
TEST(RemoteConnect, ATestServerIsStartedOnlyWhereItListensItself) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Fd, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  ASSERT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(Fd, 8), 0);
  ASSERT_EQ(::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len), 0);
  const uint16_t Taken = ntohs(A.sin_port);
  TempDir Dir{"qvfixtureport"};
  peers::TServerProcess Server;
  std::string Error;
  EXPECT_FALSE(Server.Start(
      {"/usr/bin/python3", "-m", "http.server", std::to_string(Taken), "--bind", "127.0.0.1"}, {},
      Dir.path() + "/server.log", Taken, Error));
  Server.Stop();
  ::close(Fd);
  // On a port of its own it comes up.
  const uint16_t Free = peers::FreeLocalPort();
  EXPECT_TRUE(Server.Start(
      {"/usr/bin/python3", "-m", "http.server", std::to_string(Free), "--bind", "127.0.0.1"}, {},
      Dir.path() + "/server2.log", Free, Error))
      << Error;
  Server.Stop();
}

// The connection settings are read anew after every write of the process
// and after the file was rewritten by another writer, however often they
// were read before.
TEST(RemoteConnect, ConnectionSettingsFollowEveryChange) {
  TempDir Dir{"qvrsettings"};
  DoneQVUtilsSettings();
  const UnicodeString Ini = UTF8Decode(Dir.path() + "/settings.ini");
  QVUseIniWrite = new TQVIniFile(Ini);
  QVUseIniRead = nullptr;
  EXPECT_EQ(ReadRemoteConnectionSettings().Retries, 2);
  EXPECT_EQ(ReadRemoteConnectionSettings().TimeoutSeconds, 60);
  {
    const TSetting Retries(u"FTPRetries", u"7", u"Main");
    EXPECT_EQ(ReadRemoteConnectionSettings().Retries, 7);
    EXPECT_EQ(ReadRemoteConnectionSettings().Retries, 7);
    WriteSettingValue(u"FTPRetries", u"9", u"Main");
    EXPECT_EQ(ReadRemoteConnectionSettings().Retries, 9);
  }
  EXPECT_EQ(ReadRemoteConnectionSettings().Retries, 2);
  // Another writer of the file, as another process of the program is.
  const struct {
    const char* Timeout;
    int32_t Seconds;
  } Cases[] = {{"33", 33}, {"34", 34}, {"7000", 6000}, {"", 60}};
  for (const auto& C : Cases) {
    {
      TQVIniFile Other(Ini);
      Other.WriteString("Main", "FTPTimeout", C.Timeout);
    }
    EXPECT_EQ(ReadRemoteConnectionSettings().TimeoutSeconds, C.Seconds) << C.Timeout;
    EXPECT_EQ(ReadRemoteConnectionSettings().TimeoutSeconds, C.Seconds) << C.Timeout;
  }
  DoneQVUtilsSettings();
}

} // namespace
