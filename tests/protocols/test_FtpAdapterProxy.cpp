// Each FTP adapter numbers its proxy kinds in its own way (ProxyType): the
// default adapter and adapter 2 count FTP proxies, adapter 1 an FTP proxy
// and the SOCKS and HTTP tunnels. Every kind reaches the server through a
// real proxy server where Debian has one that speaks it; a type an adapter
// has no kind for is refused, never a direct connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "DozeRAR_ICS.h"
#include "DozeRAR_Indy10.h"
#include "TestSupport.h"
#include "peers/FtpServers.h"
#include "peers/ProxyServers.h"

using namespace peers;

namespace {

std::unique_ptr<TdmDozeRAR_CIS> AdapterOf(int Method) {
  if (Method == 1) return std::make_unique<TdmDozeRAR_ICS>();
  if (Method == 2) return std::make_unique<TdmDozeRAR_Indy10>();
  return std::make_unique<TdmDozeRAR_CIS>();
}

} // namespace

TEST(FtpAdapterProxy, EachAdapterReachesTheServerThroughItsOwnKinds) {
  TempDir Dir{"qvftpproxy"};
  TFtpServer Server(TFtpServerKind::PureFtpd, TFtpServerTls::None, Dir.path() + "/server");
  std::filesystem::create_directories(Dir.path() + "/server");
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  WriteFileText(Server.LocalWork() + "/seen.txt", "through");
  const std::string Site = "127.0.0.1:" + std::to_string(Server.Port());
  TFtpProxyServer Gateway(Dir.path() + "/ftp-proxy", Server.Port());
  ASSERT_TRUE(Gateway.Start(Error)) << Error;
  TTunnelProxy Socks4(TNetProxy::Socks4Local, false, Dir.path() + "/socks4");
  TTunnelProxy Socks4a(TNetProxy::Socks4, false, Dir.path() + "/socks4a");
  TTunnelProxy Socks5(TNetProxy::Socks5, true, Dir.path() + "/socks5");
  TTunnelProxy Http(TNetProxy::Http, true, Dir.path() + "/http");
  for (TTunnelProxy* P : {&Socks4, &Socks4a, &Socks5, &Http})
    ASSERT_TRUE(P->Start(Error)) << Error;
  const std::string GwPassword = "Gw-" + RandomToken() + "-3k";

  struct TCase {
    int Method, Type;
    // ftp-proxy, a tunnel, or else the tests' own FTP proxy of this kind.
    TTunnelProxy* Tunnel;
    TFtpProxyLogin Own;
  };
  const TFtpProxyLogin Real = TFtpProxyLogin::None;
  const TCase Cases[] = {
      {0, 1, nullptr, Real},
      {0, 2, nullptr, TFtpProxyLogin::Site},
      {0, 3, nullptr, TFtpProxyLogin::Open},
      {0, 4, nullptr, TFtpProxyLogin::UserPass},
      {0, 5, nullptr, Real},
      {1, 1, nullptr, Real},
      {1, 2, &Socks4, Real},
      {1, 3, &Socks4a, Real},
      {1, 4, &Socks5, Real},
      {1, 5, &Http, Real},
      {2, 1, nullptr, Real},
      {2, 2, nullptr, TFtpProxyLogin::Site},
      {2, 3, nullptr, TFtpProxyLogin::Open},
      {2, 4, nullptr, TFtpProxyLogin::UserPass},
      {2, 5, nullptr, Real},
      {2, 6, nullptr, TFtpProxyLogin::UserHostProxyId},
  };
  RegisterFtpSide();
  for (const TCase& K : Cases) {
    SCOPED_TRACE("adapter " + std::to_string(K.Method) + ", proxy type " + std::to_string(K.Type));
    std::unique_ptr<TTestFtpProxy> Own;
    TFTPSettings S;
    S.FTPMethod = K.Method;
    S.PassiveMode = true;
    S.ProxyType = K.Type;
    S.sProxyHost = "127.0.0.1";
    std::function<std::vector<std::string>()> Asked;
    if (K.Tunnel) {
      const TNetProxy P = K.Tunnel->For();
      S.ProxyPort = P.Port;
      S.sProxyUser = P.User;
      S.sProxyPassword = P.Password;
      Asked = [&K] { return K.Tunnel->Targets(); };
    } else if (K.Own != Real) {
      Own = std::make_unique<TTestFtpProxy>(K.Own, "gwuser", GwPassword);
      S.ProxyPort = Own->Port();
      S.sProxyUser = "gwuser";
      S.sProxyPassword = GwPassword;
      Asked = [&Own] { return Own->Asked(); };
    } else {
      S.ProxyPort = Gateway.Port();
      Asked = [&Gateway] { return Gateway.Destinations(); };
    }
    const size_t Before = Asked().size();
    auto Trav = std::make_unique<tQVFTPFolderTraverse>(S, TRemoteRunHooks{}, true);
    Trav->BasePath = FromNative("ftp://" + Site + "/");
    Trav->SetLogin(Server.User(), Server.Password());
    ASSERT_EQ(Trav->UseFTPLibrary, K.Method);
    Trav->Connect();
    // A listing: a data connection through the same way.
    PDirType D = nullptr;
    ASSERT_EQ(Trav->FindFirst(Trav->BasePath + u"seen.txt", faAnyFile, D, {.ForceFreshRead = true}),
              0);
    Trav->FindClose(D);
    Trav->Disconnect();
    const std::vector<std::string> Went = Asked();
    ASSERT_GT(Went.size(), Before);
    for (size_t I = Before; I < Went.size(); ++I)
      EXPECT_EQ(Went[I].substr(0, Went[I].rfind(':')), "127.0.0.1") << Went[I];
    // The control connection names the server, never the proxy.
    EXPECT_EQ(Went[Before], Site);
    if (Own) {
      EXPECT_TRUE(Own->AllLoggedIn());
    }
  }
}

// The proxy settings each adapter takes or refuses, before any connection:
// FTP proxies default to port 21; a type without a kind, or a proxy without
// its address, stops the set-up with an error that names it.
TEST(FtpAdapterProxy, TypesWithoutAKindAreRefusedByName) {
  struct TCase {
    int Method, Type, Port;
    const char* Host;
    const char16_t* Said; // nullptr: taken; u"range": a range error
    TFtpProxyLogin Login;
    TNetProxy::TKind Tunnel;
  } Cases[] = {
      {0, 1, 0, "gw", nullptr, TFtpProxyLogin::UserSite, TNetProxy::None},
      {0, 5, -3, "gw", nullptr, TFtpProxyLogin::Transparent, TNetProxy::None},
      {0, 6, 21, "gw", u"proxy type 6", {}, {}},
      {0, -1, 21, "gw", u"proxy type -1", {}, {}},
      {0, 9, 21, "gw", u"proxy type 9", {}, {}},
      {0, 2, 70000, "gw", u"a port from 1 to 65535", {}, {}},
      {0, 3, 21, "", u"The proxy needs a host", {}, {}},
      {1, 1, 0, "gw", nullptr, TFtpProxyLogin::UserSite, TNetProxy::None},
      {1, 3, 1080, "gw", nullptr, TFtpProxyLogin::None, TNetProxy::Socks4},
      {1, 5, 3128, "gw", nullptr, TFtpProxyLogin::None, TNetProxy::Http},
      {1, 4, 0, "gw", u"a port from 1 to 65535", {}, {}},
      {1, 6, 21, "gw", u"proxy type 6", {}, {}},
      {2, 1, 0, "gw", nullptr, TFtpProxyLogin::UserSite, TNetProxy::None},
      {2, 6, 2121, "gw", nullptr, TFtpProxyLogin::UserHostProxyId, TNetProxy::None},
      {2, 7, 21, "gw", u"proxy type 7 (Novell BorderManager)", {}, {}},
      {2, 8, 21, "gw", u"proxy type 8 (HTTP proxy with FTP)", {}, {}},
      {2, 9, 21, "gw", u"proxy type 9 (custom proxy)", {}, {}},
      {2, 10, 21, "gw", u"proxy type 10", {}, {}},
      {2, 1, 65536, "gw", u"range", {}, {}},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE("adapter " + std::to_string(K.Method) + ", proxy type " + std::to_string(K.Type) +
                 ", port " + std::to_string(K.Port));
    auto A = AdapterOf(K.Method);
    TFTPSettings S;
    S.ProxyType = K.Type;
    S.ProxyPort = K.Port;
    S.sProxyHost = K.Host;
    bool Force = false;
    UnicodeString Got;
    try {
      A->FTPSetParameters({.Server = "127.0.0.1",
                           .User = "u",
                           .Password = "p",
                           .BaseFolder = "/",
                           .TimeoutMs = 5000},
                          S, Force);
    } catch (const ERangeError&) {
      Got = u"range";
    } catch (const EQVFTPErrorDoNotRetry& E) {
      Got = E.Message();
    }
    if (!K.Said) {
      EXPECT_EQ(Native(Got), "");
      EXPECT_EQ(A->EngineSettings().FtpProxy.Login, K.Login);
      EXPECT_EQ(A->EngineSettings().Proxy.Kind, K.Tunnel);
      if (K.Login != TFtpProxyLogin::None) {
        EXPECT_EQ(A->EngineSettings().FtpProxy.Port, K.Port > 0 ? K.Port : 21);
      }
    } else {
      EXPECT_NE(Got.find(K.Said), UnicodeString::npos) << Native(Got);
    }
  }
}
