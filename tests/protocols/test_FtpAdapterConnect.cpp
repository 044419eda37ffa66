// What the FTP adapter makes of a server's greeting and FEAT: how times are
// set, UTF-8 names, the settings a connection takes; against vsftpd (no
// MFMT) and pure-ftpd (MFMT).
#include <filesystem>

#include <gtest/gtest.h>

#include <atomic>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SSLServerTrust.h"
#include "TestSupport.h"
#include "peers/FtpServers.h"

using namespace peers;

namespace {

struct TConnected {
  TempDir Dir{"qvftpconn"};
  TFtpServer Server;
  std::string Error;
  bool Up = false;
  std::unique_ptr<tQVFTPFolderTraverse> Trav;
  TConnected(TFtpServerKind Kind, const TFTPSettings& S, bool Utf8 = false)
      : Server(Kind, TFtpServerTls::None, Dir.path() + "/server") {
    std::filesystem::create_directories(Dir.path() + "/server");
    if (Utf8) Server.OfferUtf8();
    Up = Server.Start(Error);
    if (!Up) return;
    RegisterFtpSide();
    Trav = std::make_unique<tQVFTPFolderTraverse>(S, TRemoteRunHooks{}, true);
    Trav->BasePath =
        FromNative("ftp://" + Server.Host() + ":" + std::to_string(Server.Port()) + "/");
    Trav->SetLogin(Server.User(), Server.Password());
  }
  TdmDozeRAR_CIS& Adapter() { return dynamic_cast<TdmDozeRAR_CIS&>(*Trav->dmDozeRAR); }
};

} // namespace

TEST(FtpAdapterConnect, FeaturesDecideNamesAndTimes) {
  // vsftpd as set up here offers UTF8 and takes it; pure-ftpd as Debian
  // builds it offers UTF8 in FEAT but refuses OPTS UTF8: its names stay
  // in the code page.
  for (const TFtpServerKind Kind : {TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd}) {
    for (const bool Passive : {true, false}) {
      TFTPSettings S;
      S.PassiveMode = Passive;
      TConnected C(Kind, S, true);
      ASSERT_TRUE(C.Up) << C.Error;
      const char* Name = FtpServerName(Kind);
      const bool Utf8 = Kind == TFtpServerKind::Vsftpd;
      C.Trav->Connect();
      TdmDozeRAR_CIS& A = C.Adapter();
      EXPECT_TRUE(A.FTPConnected()) << Name;
      EXPECT_NE(A.Features.find("UTF8"), std::string::npos) << Name;
      EXPECT_EQ((A.FTPSettings.FTPFlags & 1) != 0, Utf8) << Name;
      EXPECT_EQ((C.Trav->FTPSettings.FTPFlags & 1) != 0, Utf8) << Name;
      // Neither knows SITE UTIME; vsftpd sets times with MDTM, pure-ftpd with MFMT.
      EXPECT_FALSE(A.UsesSiteUtime) << Name;
      EXPECT_FALSE(A.ServerGreeting.empty()) << Name;
      EXPECT_EQ(A.FTPRetrieveCurrentDir(), "/") << Name;
      // A listing works in either data connection mode.
      PDirType D = nullptr;
      EXPECT_EQ(C.Trav->FindFirst(C.Trav->BasePath + u"*", faAnyFile, D, {.ForceFreshRead = true}),
                Kind == TFtpServerKind::Vsftpd ? 0 : 18)
          << Name << (Passive ? " passive" : " active");
      C.Trav->FindClose(D);
      C.Trav->Disconnect();
      EXPECT_FALSE(A.FTPConnected()) << Name;
    }
  }
}

TEST(FtpAdapterConnect, NamesStayInTheCodePageWhenUtf8IsRefusedByTheSettings) {
  TFTPSettings S;
  S.FTPFlags = 1 << 7; // never switch the server to UTF-8
  TConnected C(TFtpServerKind::Vsftpd, S, true);
  ASSERT_TRUE(C.Up) << C.Error;
  C.Trav->Connect();
  EXPECT_FALSE(C.Adapter().FTPSettings.FTPFlags & 1);
  EXPECT_FALSE(C.Trav->FTPSettings.FTPFlags & 1);
}

// A self-signed certificate is refused unattended, and trusted by the
// adapter only with the explicit switch, which stores its pin.
TEST(FtpAdapterConnect, AnUnknownCertificateNeedsTheExplicitChoice) {
  TempDir Dir{"qvftptrust"};
  DoneQVUtilsSettings();
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Dir.path() + "/settings.ini"));
  QVUseIniRead = nullptr;
  std::atomic<bool> Accept{false};
  UseAcceptNewServersFlag(&Accept);
  TFtpServer Server(TFtpServerKind::Vsftpd, TFtpServerTls::Explicit, Dir.path() + "/server");
  std::filesystem::create_directories(Dir.path() + "/server");
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  RegisterFtpSide();
  auto Make = [&] {
    TFTPSettings S;
    S.SecurityMode = 2;
    S.PassiveMode = true;
    auto T = std::make_unique<tQVFTPFolderTraverse>(S, TRemoteRunHooks{}, true);
    T->BasePath = FromNative("ftp://127.0.0.1:" + std::to_string(Server.Port()) + "/");
    T->SetLogin(Server.User(), Server.Password());
    T->RunHooks.RunningUnattended = true;
    return T;
  };
  auto Refused = Make();
  try {
    Refused->Connect();
    ADD_FAILURE() << "connected to a server nobody trusted";
  } catch (const ESideError& E) {
    EXPECT_EQ(E.Kind, TSideErrorKind::Refused);
    EXPECT_NE(E.Message().find(u"SSL Server unknown"), UnicodeString::npos) << Native(E.Message());
  }
  Accept = true;
  auto Accepted = Make();
  EXPECT_NO_THROW(Accepted->Connect());
  Accept = false;
  // Remembered: the next connection needs no switch.
  DoneQVUtilsSettings();
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Dir.path() + "/settings.ini"));
  QVUseIniRead = nullptr;
  const std::string Stored = UTF8Encode(ReadSettingString(u"KnownSSLServers", u"Main"));
  EXPECT_NE(Stored.find("SHA256:127.0.0.1:" + std::to_string(Server.Port()) + "="),
            std::string::npos)
      << Stored;
  auto Again = Make();
  EXPECT_NO_THROW(Again->Connect());
  UseAcceptNewServersFlag(nullptr);
  DoneQVUtilsSettings();
}
