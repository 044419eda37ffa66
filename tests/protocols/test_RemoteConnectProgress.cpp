// What a remote side reports while its adapter works: status texts, the
// thinned progress, the abort handed to the adapter, and logs that name
// the servers but never the password.
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "QVGlobal.h"
#include "QVUtilsSettings.h"
#include "SideRegistry.h"
#include "SyncFileStuffTexts.h"
#include "TestSupport.h"
#include "peers/FtpServers.h"
#include "FtpProtocol.h"

namespace {

using peers::TFtpServer;
using peers::TFtpServerKind;
using peers::TFtpServerTls;

std::unique_ptr<tQVFTPFolderTraverse> MakeUnconnectedSide() {
  RegisterFtpSide();
  TFTPSettings Settings;
  std::unique_ptr<tQVFolderTraverse> T(FindSide(skFTP)->Make(Settings, TRemoteRunHooks{}, true));
  return std::unique_ptr<tQVFTPFolderTraverse>(dynamic_cast<tQVFTPFolderTraverse*>(T.release()));
}

// The run's log and status line as the traverser fills them.
struct TRunView {
  std::vector<std::string> Lines, Status;
  explicit TRunView(tQVFTPFolderTraverse& T) {
    T.RunHooks.WriteLn = [this](const UnicodeString& L) { Lines.push_back(Native(L)); };
    T.RunHooks.VariousStatus = [this](const UnicodeString& S) { Status.push_back(Native(S)); };
  }
};

// Status texts go to the run's log; all but the start and end of a
// transfer also become the side's status text.
TEST(RemoteProgress, StatusTextsReachTheRun) {
  auto T = MakeUnconnectedSide();
  TRunView Run(*T);
  T->NotifyFTPStatus(u"connecting", false);
  T->NotifyFTPStatus(u"Starting FTP transfer", false);
  T->NotifyFTPStatus(u"Transfer complete", false);
  EXPECT_EQ(Run.Lines,
            (std::vector<std::string>{"connecting", "Starting FTP transfer", "Transfer complete"}));
  EXPECT_EQ(Run.Status, std::vector<std::string>{"connecting"});
  EXPECT_EQ(std::string(T->FTPStatusTextUTF8()), "connecting");
  EXPECT_TRUE(T->FTPStatusChanged);
}

// Reports come many times a second: the first of a second is shown, and
// so is the one that completes the file; a size unknown shows bytes.
TEST(RemoteProgress, ProgressIsThinnedButTheEndIsShown) {
  auto T = MakeUnconnectedSide();
  TRunView Run(*T);
  T->MaintainWorkCount = true;
  T->FTPProgressTextStartsWith = u"Upload";
  T->TheFileSize = 1000;
  for (const int64_t Done : {100, 200, 300, 1000})
    T->NotifyFTPWork(Done, 0, false);
  EXPECT_EQ(Run.Status, (std::vector<std::string>{"Upload (10%)", "Upload (100%)"}));
  EXPECT_EQ(T->ProgressPercentage, 100);

  // Bytes done before this transfer count in.
  Run.Status.clear();
  T->ProgressAddtoWorkCount = 600;
  T->LastFTPWorkTickCount = 0;
  T->NotifyFTPWork(200, 600, false);
  EXPECT_EQ(Run.Status, std::vector<std::string>{"Upload (80%)"});
  EXPECT_EQ(T->ResumedFrom, 600);

  Run.Status.clear();
  T->ProgressAddtoWorkCount = 0;
  T->TheFileSize = 0;
  T->LastFTPWorkTickCount = 0;
  T->NotifyFTPWork(2048, 0, false);
  EXPECT_EQ(Run.Status, std::vector<std::string>{"Upload (" + Native(FormatByteSize(2048)) + ")"});

  // Under a speed limit a second's worth of bytes since the last shown
  // report is shown too, counted from that report, not from the start.
  Run.Status.clear();
  T->TheFileSize = 10000;
  T->SetBandwidths(0, 1000);
  T->LastFTPWorkTickCount = 0;
  for (const int64_t Done : {100, 500, 1200, 1300, 1900, 2300})
    T->NotifyFTPWork(Done, 0, false);
  EXPECT_EQ(Run.Status, (std::vector<std::string>{"Upload (1%)", "Upload (12%)", "Upload (23%)"}));
  T->SetBandwidths(0, 0);

  // A report from inside a report is ignored.
  Run.Status.clear();
  T->TheFileSize = 1000;
  int Nested = 0;
  T->RunHooks.VariousStatus = [&](const UnicodeString&) {
    ++Nested;
    T->NotifyFTPWork(1000, 0, false);
  };
  T->LastFTPWorkTickCount = 0;
  T->NotifyFTPWork(500, 0, false);
  EXPECT_EQ(Nested, 1);
}

// The run's abort reaches the adapter, whose blocking calls then give up
// within a second.
TEST(RemoteProgress, AbortReachesTheAdapter) {
  auto T = MakeUnconnectedSide();
  auto& Engine = dynamic_cast<TdmDozeRAR_CIS&>(*T->dmDozeRAR).EngineSettings();
  Engine.TimeoutMs = 60000;
  T->NotifyAborting();
  EXPECT_TRUE(T->TravAborted);
  EXPECT_EQ(Engine.TimeoutMs, 1000);
  EXPECT_TRUE(T->EnquireAborting());
  EXPECT_THROW(T->CheckConnection(), EQVFTPCanceled);
}

std::string AllFilesBelow(const std::string& Dir) {
  std::string All;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Dir))
    if (E.is_regular_file()) All += ReadFileText(E.path()) + "\n";
  return All;
}

// The protocol log and the run log follow the connection from server to
// server and through a refused log-in (which pure-ftpd answers after a
// pause); the password is in neither.
TEST(RemoteProgress, LogsNameTheServersNeverThePassword_Slow) {
  TempDir Dir{"qvrclogs"};
  TempDir MainDir{"qvrcmain"}, SpareDir{"qvrcspare"};
  TFtpServer Main(TFtpServerKind::PureFtpd, TFtpServerTls::None, MainDir.path());
  TFtpServer Spare(TFtpServerKind::PureFtpd, TFtpServerTls::None, SpareDir.path());
  std::string Error;
  ASSERT_TRUE(Main.Start(Error)) << Error;
  ASSERT_TRUE(Spare.Start(Error)) << Error;
  const std::string MainAddress = Main.Host() + ":" + std::to_string(Main.Port());
  WriteSettingValue(u"replace_" + FromNative(MainAddress) + u"-1",
                    u"127.0.0.1,," + IntToStr(int64_t(Spare.Port())), u"ExtraServers");
  const UnicodeString Url = FromNative("ftp://" + MainAddress + "/");
  const std::string Wrong = "Wrong-Pw-4d2c";
  bool Refused = true, Reached = false;
  int32_t Used = -1;
  // The protocol log is one of a thread other than the main one.
  std::thread Worker([&] {
    ProtocolLoggingOn = true;
    SetProtocolLogBase(FromNative(Dir.path() + "/protocol"));
    ThreadRunLog().AssignFile(FromNative(Dir.path() + "/run.log"));
    ThreadRunLogOpen() = ThreadRunLog().Rewrite();
    auto T = MakeUnconnectedSide();
    TFTPSettings Caller;
    T->SetLogin(Main.User(), Wrong);
    Refused = !T->Connect(Url, true, Caller, nullptr, nullptr, false, false, true, false, false,
                          false, true, false, UnicodeString());
    Main.Stop();
    T->SetLogin(Main.User(), Main.Password());
    Reached = T->Connect(Url, true, Caller, nullptr, nullptr, false, false, true, false, false,
                         false, true, false, UnicodeString());
    Used = Caller.UsingReplacementServer;
    T.reset();
    ThreadRunLog().CloseFile();
    ThreadRunLogOpen() = false;
    ThreadProtocolLog().CloseFile();
    ThreadProtocolLogOpen() = false;
  });
  Worker.join();
  ProtocolLoggingOn = false;
  DeleteSetting(u"replace_" + FromNative(MainAddress) + u"-1", u"ExtraServers");
  EXPECT_TRUE(Refused);
  EXPECT_TRUE(Reached);
  EXPECT_EQ(Used, 1);
  const std::string Logs = AllFilesBelow(Dir.path());
  for (const char* Line : {" next server: 127.0.0.1", " Using extra server 1",
                           " IP Exception (3): ", " DozeRARTraverser.Connect Result: FALSE",
                           " DozeRARTraverser.Connect Result: TRUE"})
    EXPECT_NE(Logs.find(Line), std::string::npos) << Line << "\n" << Logs;
  EXPECT_EQ(Logs.find(Wrong), std::string::npos) << Logs;
  EXPECT_EQ(Logs.find(Main.Password()), std::string::npos) << Logs;
}

} // namespace
