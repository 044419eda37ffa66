// The FTP adapter of protocol number 2 against vsftpd (LIST) and pure-ftpd
// (MLSD): the contract every side keeps, and what this adapter does its own
// way: connect attempts, replacement commands, resuming and appending,
// progress thresholds, recovery and its settings.
#include <filesystem>

#include <gtest/gtest.h>

#include "DozeRAR_Indy10.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "protocols/FtpContractSide.h"

namespace {

using namespace ftp_side;
using TraverserContractCases::KindOfFailure;

std::unique_ptr<TContractSide> MakeVsftpd2() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::Vsftpd, TFtpServerTls::None, 2);
}
std::unique_ptr<TContractSide> MakePureFtpd2() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::PureFtpd, TFtpServerTls::None, 2);
}
std::unique_ptr<TContractSide> MakeVsftpdTls2() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::Vsftpd, TFtpServerTls::Explicit, 2);
}
std::unique_ptr<TContractSide> MakePureFtpdTls2() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::PureFtpd, TFtpServerTls::Explicit, 2);
}

using FtpAdapter2Contract = TraverserContract;
QV_TRAVERSER_CONTRACT(FtpAdapter2Contract)
const std::map<std::string, std::string> Ftp2Cannot = {
    {"FullSide", "the FTP test server's space cannot be limited"}};
INSTANTIATE_TEST_SUITE_P(Ftp2, FtpAdapter2Contract,
                         ::testing::Values(TContractParam{"Vsftpd", MakeVsftpd2, Ftp2Cannot},
                                           TContractParam{"PureFtpd", MakePureFtpd2, Ftp2Cannot},
                                           TContractParam{"VsftpdTls", MakeVsftpdTls2, Ftp2Cannot},
                                           TContractParam{"PureFtpdTls", MakePureFtpdTls2,
                                                          Ftp2Cannot}),
                         ContractParamName);

// The adapter of a contract side, with the side's folder as server path.
struct TSide2 {
  std::unique_ptr<TContractSide> Side;
  tQVFTPFolderTraverse* Trav = nullptr;
  TdmDozeRAR_Indy10* A = nullptr;
  std::string Folder; // the side's base on the server
  explicit TSide2(TFtpServerKind Kind) {
    Side = std::make_unique<TFtpContractSide>(Kind, TFtpServerTls::None, 2);
    Trav = dynamic_cast<tQVFTPFolderTraverse*>(Side->Trav.get());
    Trav->Connect();
    A = dynamic_cast<TdmDozeRAR_Indy10*>(Trav->dmDozeRAR.get());
    if (!A) throw std::runtime_error("protocol number 2 made another adapter");
    const auto* F = dynamic_cast<TFtpContractSide*>(Side.get());
    const std::string Work = F->Server->WorkFolder() == "/" ? "" : F->Server->WorkFolder();
    Folder = Work + "/" + std::filesystem::path(F->Disk).filename().string();
  }
};

// A settings file of the test's own.
class FtpAdapter2Settings : public ::testing::Test {
protected:
  void SetUp() override {
    DoneQVUtilsSettings();
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Dir.path() + "/settings.ini"));
    QVUseIniRead = nullptr;
  }
  void TearDown() override { DoneQVUtilsSettings(); }
  TempDir Dir{"qvftp2set"};
};

const TFtpServerKind Both[] = {TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd};

// A server of the test's own, set up by Prepare before it starts, and a
// traverser of protocol number 2 on it at Host ("" the server's own).
struct TOwnServer {
  TempDir Dir{"qvftp2own"};
  TFtpServer Server;
  std::string Error;
  bool Up = false;
  std::unique_ptr<tQVFTPFolderTraverse> Trav;
  TOwnServer(TFtpServerKind Kind, const std::function<void(TFtpServer&)>& Prepare, TFTPSettings S,
             const std::string& Host = "")
      : Server(Kind, TFtpServerTls::None, Dir.path() + "/server") {
    std::filesystem::create_directories(Dir.path() + "/server");
    Prepare(Server);
    Up = Server.Start(Error);
    if (!Up) return;
    RegisterFtpSide();
    S.FTPMethod = 2;
    Trav = std::make_unique<tQVFTPFolderTraverse>(S, TRemoteRunHooks{}, true);
    Trav->BasePath = FromNative("ftp://" + (Host.empty() ? Server.Host() : Host) + ":" +
                                std::to_string(Server.Port()) + "/");
    Trav->SetLogin(Server.User(), Server.Password());
  }
};

} // namespace

// Protocol number 2 is this adapter, never the default one.
TEST(FtpAdapter2, MadeForProtocolTwo) {
  TSide2 S(TFtpServerKind::PureFtpd);
  ASSERT_NE(S.A, nullptr);
  EXPECT_TRUE(S.A->FTPConnected());
  EXPECT_EQ(S.Trav->UseFTPLibrary, 2);
  EXPECT_FALSE(S.A->ServerGreeting.empty());
}

// Settings the adapter cannot honour stop the set-up with an error naming
// them: ports out of range, an unknown security mode (never a log-in in
// clear), a proxy the engine cannot go through. The AUTH variants follow
// SSLAuthCmd.
TEST(FtpAdapter2, SettingsRefusedOrMapped) {
  struct TCase {
    const char* What;
    std::function<void(TFTPSettings&)> Set;
    const char* Error; // "" no error, "range", "refused"
  };
  const TCase Cases[] = {
      {"proxy port above 65535", [](TFTPSettings& S) { S.ProxyPort = 65536; }, "range"},
      {"negative port", [](TFTPSettings& S) { S.FTPPort = -1; }, "range"},
      {"port above 65535", [](TFTPSettings& S) { S.FTPPort = 70000; }, "range"},
      {"security mode 3", [](TFTPSettings& S) { S.SecurityMode = 3; }, "refused"},
      {"HTTP proxy", [](TFTPSettings& S) { S.ProxyType = 8; }, "refused"},
      {"port 65535", [](TFTPSettings& S) { S.FTPPort = 65535; }, ""},
  };
  for (const TCase& C : Cases) {
    TdmDozeRAR_Indy10 A;
    TFTPSettings S;
    C.Set(S);
    bool Force = false;
    std::string Got;
    try {
      A.FTPSetParameters({.Server = "127.0.0.1",
                          .User = "u",
                          .Password = "p",
                          .BaseFolder = "/",
                          .TimeoutMs = 5000},
                         S, Force);
    } catch (const ERangeError&) {
      Got = "range";
    } catch (const EQVFTPErrorDoNotRetry&) {
      Got = "refused";
    }
    EXPECT_EQ(Got, C.Error) << C.What;
  }
  const std::pair<int32_t, const char*> Auth[] = {{0, "AUTH TLS"},   {1, "AUTH TLS"},
                                                  {2, "AUTH SSL"},   {3, "AUTH TLS-C"},
                                                  {4, "AUTH TLS-P"}, {5, "AUTH TLS"}};
  for (const auto& [Value, Command] : Auth) {
    TdmDozeRAR_Indy10 A;
    TFTPSettings S;
    S.SecurityMode = 2;
    S.SSLAuthCmd = Value;
    bool Force = false;
    A.FTPSetParameters(
        {.Server = "127.0.0.1", .User = "u", .Password = "p", .BaseFolder = "/", .TimeoutMs = 5000},
        S, Force);
    EXPECT_EQ(A.EngineSettings().AuthCommand, Command) << Value;
  }
}

// "FTPDelete" (leading blanks dropped) and "FTPRemoveDir" (trimmed) replace
// DELE and RMD; a command the server does not know leaves the entry there.
TEST_F(FtpAdapter2Settings, ReplacementDeleteAndRemoveFolderCommands) {
  for (const TFtpServerKind Kind : Both) {
    const char* Name = FtpServerName(Kind);
    TSide2 S(Kind);
    struct TCase {
      const char16_t* Key;
      const char16_t* Value;
      bool Removes;
    };
    const TCase Cases[] = {
        {u"FTPDelete", u"NOSUCHDELE", false},
        {u"FTPDelete", u"   DELE", true},
        {u"FTPDelete", u"", true},
        {u"FTPRemoveDir", u"NOSUCHRMD", false},
        {u"FTPRemoveDir", u"  XRMD  ", true},
        {u"FTPRemoveDir", u"", true},
    };
    int N = 0;
    for (const TCase& C : Cases) {
      const bool Folder = UnicodeString(C.Key) == u"FTPRemoveDir";
      const std::string Rel = "e" + std::to_string(++N);
      if (Folder)
        S.Side->Folder(Rel);
      else
        S.Side->File(Rel, "x");
      WriteSettingValue(C.Key, C.Value, u"Main");
      const std::string Path = S.Folder + "/" + Rel;
      bool Failed = false;
      try {
        Folder ? S.A->FTPRemoveDir(Path) : S.A->FTPDelete(Path);
      } catch (const ESideError&) {
        Failed = true;
      }
      const std::string What = std::string(Name) + " " + Native(C.Key) + "=" + Native(C.Value);
      EXPECT_EQ(Failed, !C.Removes) << What;
      EXPECT_EQ(S.Side->Exists(Rel), !C.Removes) << What;
    }

    S.A->FTPDisconnect();
    S.Side->Folder("h");
    try {
      S.A->FTPRemoveDir(S.Folder + "/h");
      ADD_FAILURE() << Name << ": removed without a connection";
    } catch (const EQVFTPNotConnected& E) {
      EXPECT_EQ(FromNative(E.what()), u"Nicht verbunden") << Name;
    }
    EXPECT_TRUE(S.Side->Exists("h")) << Name;
  }
}

// A download resumed into a destination that holds the start asks only for
// the rest; an upload at an offset appends the rest to what the server holds.
TEST(FtpAdapter2, ResumedDownloadAndAppendedUpload) {
  const std::string All = RandomBytes(300000, 3);
  const size_t Half = 123457;
  for (const TFtpServerKind Kind : Both) {
    const char* Name = FtpServerName(Kind);
    TSide2 S(Kind);
    S.Side->File("f", All);
    TStringStream Got(All.substr(0, Half));
    S.A->FTPGet(S.Folder + "/f", &Got, true);
    EXPECT_TRUE(Got.DataString() == All) << Name << ": " << Got.DataString().size();

    S.Side->File("g", All.substr(0, Half));
    TStringStream Src(All);
    S.A->FTPPut(&Src, nullptr, nullptr, S.Folder + "/g", "", int64_t(All.size()), int64_t(Half),
                nullptr);
    EXPECT_TRUE(S.Side->Read("g").value_or("") == All) << Name;

    // Without resuming the destination takes the whole file after what it
    // held (a stream is written from its position).
    TStringStream Fresh;
    S.A->FTPGet(S.Folder + "/f", &Fresh, false);
    EXPECT_TRUE(Fresh.DataString() == All) << Name;
  }
}

// Progress below 32768 bytes is not reported, nor a work count that does not
// pass the last one reported, nor anything after an abort; a write that
// announces a small size reports nothing.
TEST(FtpAdapter2, ProgressThresholds) {
  TdmDozeRAR_Indy10 A;
  A.WorkBeginPending = true;
  A.WorkBegin(true, 0, 0);
  EXPECT_FALSE(A.WorkBeginPending);
  A.Work(true, 0, 20000);
  EXPECT_EQ(A.LastWorkPos, 0);
  A.Work(true, 0, 50000);
  EXPECT_EQ(A.LastWorkPos, 50000);
  A.Work(true, 0, 40000);
  EXPECT_EQ(A.LastWorkPos, 50000);

  A.WorkBeginPending = true;
  A.WorkBegin(false, 1000, 0);
  EXPECT_TRUE(A.WorkBeginPending);
  A.Work(false, 0, 40000);
  EXPECT_EQ(A.LastWorkPos, 0);
  A.WorkBegin(false, 100000, 0);
  EXPECT_FALSE(A.WorkBeginPending);
  A.Work(false, 0, 40000);
  EXPECT_EQ(A.LastWorkPos, 40000);
  A.FTPAbort();
  A.Work(false, 0, 90000);
  EXPECT_EQ(A.LastWorkPos, 40000);
  EXPECT_EQ(A.CurrentMax, 0);
}

// The traverser sees the progress of a large transfer and none of a small one.
TEST(FtpAdapter2, TransferProgressAsTheTraverserSeesIt) {
  TSide2 S(TFtpServerKind::Vsftpd);
  for (const size_t Size : {size_t(20000), size_t(400000)}) {
    S.Side->File("f", RandomBytes(Size, 5));
    int Calls = 0;
    TQVTransferOptions O;
    O.Progress = [&](int64_t) {
      ++Calls;
      return true;
    };
    EXPECT_EQ(TraverserContractCases::Get(*S.Side, "f", O).size(), Size);
    if (Size < 32768)
      EXPECT_EQ(Calls, 0) << Size;
    else
      EXPECT_GT(Calls, 0) << Size;
  }
}

// A stop during an upload ends it as canceled and leaves the old content.
TEST(FtpAdapter2, StoppedUploadIsCanceled) {
  for (const TFtpServerKind Kind : Both) {
    TSide2 S(Kind);
    S.Side->File("f", "old");
    TQVTransferOptions O;
    O.Progress = [&](int64_t) {
      S.Trav->TravAborted = true;
      return true;
    };
    EXPECT_THROW(TraverserContractCases::Put(*S.Side, "f", RandomBytes(4 << 20, 9), O),
                 EQVFTPCanceled)
        << FtpServerName(Kind);
    EXPECT_EQ(S.Side->Read("f").value_or("-"), "old") << FtpServerName(Kind);
  }
}

// A server that takes IPv6 only: with "IPv4 first" the second attempt, over
// IPv6, connects.
TEST(FtpAdapter2, SecondAttemptOverIPv6) {
  TFTPSettings S;
  S.FTPFlags |= 1 << 15;
  TOwnServer O(
      TFtpServerKind::PureFtpd, [](TFtpServer& F) { F.UseIPv6(); }, S, "[::1]");
  ASSERT_TRUE(O.Up) << O.Error;
  EXPECT_NO_THROW(O.Trav->Connect());
  ASSERT_TRUE(O.Trav->dmDozeRAR);
  EXPECT_TRUE(O.Trav->dmDozeRAR->FTPConnected());
  EXPECT_FALSE(O.Trav->dmDozeRAR->FTPRetrieveCurrentDir().empty());
}

// A certificate that neither the system nor a stored pin vouches for ends
// the connect with the unknown-server message.
TEST_F(FtpAdapter2Settings, RefusedCertificateIsTheUnknownServerMessage) {
  std::atomic<bool> Accept{false};
  UseAcceptNewServersFlag(&Accept);
  TRunningServer& R = ServerOf(TFtpServerKind::Vsftpd, TFtpServerTls::Explicit);
  ASSERT_TRUE(R.Up) << R.Error;
  RegisterFtpSide();
  TFTPSettings S;
  S.FTPMethod = 2;
  S.SecurityMode = 2;
  tQVFTPFolderTraverse T(S, TRemoteRunHooks{}, true);
  T.BasePath = FromNative("ftp://localhost:" + std::to_string(R.Server.Port()) + "/");
  T.SetLogin(R.Server.User(), R.Server.Password());
  PDirType D = nullptr;
  const int64_t Code = T.FindFirst(T.BasePath + u"/*", faAnyFile, D, {.ForceFreshRead = true});
  UseAcceptNewServersFlag(nullptr);
  EXPECT_EQ(D, nullptr);
  EXPECT_NE(Code, 0);
  EXPECT_NE(Native(T.ErrorMsg()).find(SSLServerUnknownMessage), std::string::npos)
      << Native(T.ErrorMsg());
  auto* A = dynamic_cast<TdmDozeRAR_Indy10*>(T.dmDozeRAR.get());
  ASSERT_NE(A, nullptr);
  EXPECT_TRUE(A->ServerCertificateDenied);
}

// A server that offers UTF8 makes names UTF-8 unless bit 7 says not to.
TEST(FtpAdapter2, Utf8NamesUnlessBit7) {
  for (const bool Bit7 : {false, true}) {
    TFTPSettings S;
    if (Bit7) S.FTPFlags |= 1 << 7;
    TOwnServer O(
        TFtpServerKind::Vsftpd, [](TFtpServer& F) { F.OfferUtf8(); }, S);
    ASSERT_TRUE(O.Up) << O.Error;
    tQVFTPFolderTraverse& T = *O.Trav;
    T.Connect();
    auto* A = dynamic_cast<TdmDozeRAR_Indy10*>(T.dmDozeRAR.get());
    ASSERT_NE(A, nullptr);
    EXPECT_EQ(A->TheEncodingIsUtf8, !Bit7);
    EXPECT_EQ((A->FTPSettings.FTPFlags & 1) != 0, !Bit7);
    EXPECT_EQ((T.FTPSettings.FTPFlags & 1) != 0, !Bit7);
  }
}

// Recovery drops the connection and makes a new one; neither server offers
// MD5, so no checksum is asked for.
TEST(FtpAdapter2, RecoverConnectsAgainAndNoChecksums) {
  for (const TFtpServerKind Kind : Both) {
    TSide2 S(Kind);
    S.Side->File("f", "abc");
    S.A->FTPRecover();
    EXPECT_TRUE(S.A->FTPConnected()) << FtpServerName(Kind);
    EXPECT_EQ(S.A->FTPGetFileSize(S.Folder + "/f"), 3) << FtpServerName(Kind);
    EXPECT_FALSE(S.A->CanGetMD5()) << FtpServerName(Kind);
    EXPECT_TRUE(S.A->GetMD5(S.Folder + "/f").empty()) << FtpServerName(Kind);
  }
}
