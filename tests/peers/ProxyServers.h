// Proxy servers as test peers, each in a folder of the test's own, on
// 127.0.0.1 and a free port: dante (SOCKS 4 and 5, with or without a
// log-in), tinyproxy (HTTP CONNECT, with or without Basic authentication)
// and ftp-proxy (an FTP proxy: "USER user@host:port", or transparent to one
// server). Each reads back from its log the connections it made, so that a
// test sees that they name the server, never the proxy.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "NetProxy.h"
#include "ServerFixture.h"
#include "SshServers.h"
#include "TestProxy.h"

namespace peers {

// The log lines that hold Marker.
inline std::vector<std::string> LinesWith(const std::string& Text, const std::string& Marker) {
  std::vector<std::string> Lines;
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);)
    if (L.find(Marker) != std::string::npos) Lines.push_back(L);
  return Lines;
}

// A folder the proxy's unprivileged user may write its log in. The test's
// private folders above it, below the temporary folder, let it pass.
inline bool MakeLogFolder(const std::string& Dir, std::string& Error) {
  std::error_code Ec;
  std::filesystem::create_directories(Dir, Ec);
  const passwd* Nobody = ::getpwnam("nobody");
  if (Ec || (::geteuid() == 0 && (!Nobody || ::chown(Dir.c_str(), Nobody->pw_uid, -1) != 0))) {
    Error = "cannot make the proxy's log folder " + Dir;
    return false;
  }
  const char* T = std::getenv("TMPDIR");
  const std::filesystem::path Base = std::filesystem::weakly_canonical(T && *T ? T : "/tmp", Ec);
  auto P = std::filesystem::weakly_canonical(Dir, Ec).parent_path();
  if (P.string().rfind(Base.string() + "/", 0) != 0) return true;
  for (; P != Base && P.has_relative_path(); P = P.parent_path()) {
    struct stat St {};
    if (::stat(P.c_str(), &St) == 0) ::chmod(P.c_str(), (St.st_mode & 07777) | S_IXOTH);
  }
  return true;
}

// Starts the proxy Binary with Options and its configuration's path, on a
// free port; another test may take the port first: then again on another.
// Configure gives the configuration's text for a port.
template <class TConfigure>
bool StartProxy(TServerProcess& Process, const std::string& Binary, const std::string& Dir,
                const std::vector<std::string>& Options, uint16_t& Port, std::string& Error,
                TConfigure Configure) {
  const std::string Bin = FindServerBinary(Binary);
  if (Bin.empty()) {
    Error = MissingBinaryMessage(Binary);
    return false;
  }
  if (!MakeLogFolder(Dir + "/log", Error)) return false;
  const std::string Conf = Dir + "/" + Binary + ".conf";
  std::vector<std::string> Argv{Bin};
  Argv.insert(Argv.end(), Options.begin(), Options.end());
  Argv.push_back(Conf);
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    Port = FreeLocalPort();
    if (!WriteWhole(Conf, Configure(Port))) {
      Error = "cannot write " + Conf;
      return false;
    }
    if (Process.Start(Argv, {}, Dir + "/" + Binary + ".out", Port, Error)) return true;
    if (Process.Running() || Error.find("ended before it listened") == std::string::npos) break;
  }
  return false;
}

// A system account with a random password, for a proxy that checks log-ins
// against the system's password file; removed again at the end. A name left
// by a killed test program is passed over, never taken over.
class TProxyAccount {
public:
  TProxyAccount() = default;
  TProxyAccount(const TProxyAccount&) = delete;
  TProxyAccount& operator=(const TProxyAccount&) = delete;
  ~TProxyAccount() {
    if (FMade) {
      const std::string Cmd = "userdel " + FName + " >/dev/null 2>&1";
      if (std::system(Cmd.c_str()) != 0) {
      }
    }
  }
  bool Make(const std::string& Dir, std::string& Error) {
    if (::geteuid() != 0) {
      Error = "a proxy log-in needs a system account: run the tests as root";
      return false;
    }
    static std::atomic<int> Counter{0};
    do
      FName = "qvp" + std::to_string(::getpid()) + "x" + std::to_string(Counter++);
    while (::getpwnam(FName.c_str()));
    FPassword = "Px-" + RandomToken() + "-7q";
    const std::string Log = "'" + Dir + "/account.log'";
    const std::string Cmd = "useradd -M -d /nonexistent -s /usr/sbin/nologin " + FName + " >" +
                            Log + " 2>&1 && echo '" + FName + ":" + FPassword + "' | chpasswd >>" +
                            Log + " 2>&1";
    FMade = std::system(Cmd.c_str()) == 0;
    if (!FMade) Error = "cannot make the proxy's account: " + ReadWhole(Dir + "/account.log");
    return FMade;
  }
  const std::string& Name() const { return FName; }
  const std::string& Password() const { return FPassword; }

private:
  std::string FName, FPassword;
  bool FMade = false;
};

// dante: SOCKS 4 and 5 without a log-in, or SOCKS 5 with the user name and
// password of an account of its own (SOCKS 4 is then refused). It does not
// serve SOCKS 4A: it takes the request's placeholder address 0.0.0.x for the
// target.
class TDanteServer {
public:
  explicit TDanteServer(std::string Dir) : FDir(std::move(Dir)) {}
  // Before Start: clients must log in (SOCKS 5 user name and password).
  void RequireLogin() { FLogin = true; }

  bool Start(std::string& Error) {
    std::error_code Ec;
    std::filesystem::create_directories(FDir, Ec);
    if (FLogin && !FAccount.Make(FDir, Error)) return false;
    return StartProxy(FProcess, "danted", FDir, {"-N", "2", "-f"}, FPort, Error, [&](uint16_t P) {
      const std::string Rule = "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                               "  log: connect disconnect error\n";
      std::string C = "logoutput: " + FDir +
                      "/log/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(P) +
                      "\nexternal: 127.0.0.1\nclientmethod: none\n" +
                      "socksmethod: " + (FLogin ? "username" : "none") + "\n";
      if (::geteuid() == 0) C += "user.privileged: root\nuser.unprivileged: nobody\n";
      return C + "client pass {\n" + Rule + "}\nsocks pass {\n" + Rule + "  command: connect\n}\n";
    });
  }
  void Stop() { FProcess.Stop(); }
  uint16_t Port() const { return FPort; }
  const std::string& User() const { return FAccount.Name(); }
  const std::string& Password() const { return FAccount.Password(); }
  std::string Log() const { return ReadWhole(FDir + "/log/danted.log"); }

  struct TConnection {
    std::string User;   // who logged in, empty without a log-in
    std::string Target; // "address:port" the proxy connected to
  };
  // The connections dante made for its clients, in order.
  std::vector<TConnection> Connections() const {
    std::vector<TConnection> R;
    for (const std::string& L : LinesWith(Log(), "tcp/connect [: ")) {
      // "... [: [username%USER@]CLIENT PROXY -> FROM TARGET", addresses as
      // "a.b.c.d.port".
      TConnection C;
      const size_t U = L.find("username%");
      if (U != std::string::npos) C.User = L.substr(U + 9, L.find('@', U) - U - 9);
      C.Target = L.substr(L.rfind(' ') + 1);
      const size_t Dot = C.Target.rfind('.');
      if (Dot != std::string::npos) C.Target[Dot] = ':';
      R.push_back(C);
    }
    return R;
  }

private:
  std::string FDir;
  bool FLogin = false;
  TProxyAccount FAccount;
  uint16_t FPort = 0;
  TServerProcess FProcess;
};

// tinyproxy: HTTP CONNECT tunnels, with Basic authentication when a log-in
// is set.
class TTinyProxy {
public:
  explicit TTinyProxy(std::string Dir) : FDir(std::move(Dir)) {}
  // Before Start: clients must log in with this user and password.
  void RequireLogin(std::string User, std::string Password) {
    FUser = std::move(User);
    FPassword = std::move(Password);
  }

  bool Start(std::string& Error) {
    return StartProxy(FProcess, "tinyproxy", FDir, {"-d", "-c"}, FPort, Error, [&](uint16_t P) {
      std::string C = "Port " + std::to_string(P) + "\nListen 127.0.0.1\nTimeout 600\nLogFile \"" +
                      FDir +
                      "/log/tinyproxy.log\"\nLogLevel Connect\nMaxClients 100\n"
                      "Allow 127.0.0.1\nDisableViaHeader Yes\n";
      if (::geteuid() == 0) C += "User nobody\nGroup nogroup\n";
      if (!FUser.empty()) C += "BasicAuth " + FUser + " " + FPassword + "\n";
      return C;
    });
  }
  void Stop() { FProcess.Stop(); }
  uint16_t Port() const { return FPort; }
  std::string Log() const { return ReadWhole(FDir + "/log/tinyproxy.log"); }
  // The tunnels clients asked for ("host:port"), in order, granted or not.
  std::vector<std::string> Asked() const {
    std::vector<std::string> R;
    const std::string Marker = "): CONNECT ";
    for (const std::string& L : LinesWith(Log(), Marker)) {
      const size_t B = L.find(Marker) + Marker.size();
      R.push_back(L.substr(B, L.find(' ', B) - B));
    }
    return R;
  }

private:
  std::string FDir, FUser, FPassword;
  uint16_t FPort = 0;
  TServerProcess FProcess;
};

// ftp-proxy: an FTP proxy that takes the server from "USER user@host:port"
// and, for a plain "USER user", goes to the one server it is set up for (a
// transparent proxy). It takes no SITE or OPEN and no log-in of its own.
class TFtpProxyServer {
public:
  // Transparent: the server a plain USER goes to.
  TFtpProxyServer(std::string Dir, uint16_t TransparentPort)
      : FDir(std::move(Dir)), FTransparentPort(TransparentPort) {}

  bool Start(std::string& Error) {
    return StartProxy(
        FProcess, "ftp-proxy", FDir, {"-d", "-n", "-f"}, FPort, Error, [&](uint16_t P) {
          std::string C = "[-Global-]\nServerType standalone\nListen 127.0.0.1\nPort " +
                          std::to_string(P) + "\nDestinationAddress 127.0.0.1\nDestinationPort " +
                          std::to_string(FTransparentPort) +
                          "\nAllowMagicUser yes\nLogLevel INF\nTimeOut 600\nLogDestination " +
                          FDir + "/log/ftp-proxy.log\nPidFile " + FDir + "/log/ftp-proxy.pid\n";
          if (::geteuid() == 0) C += "User nobody\nGroup nogroup\n";
          return C;
        });
  }
  void Stop() { FProcess.Stop(); }
  uint16_t Port() const { return FPort; }
  std::string Log() const { return ReadWhole(FDir + "/log/ftp-proxy.log"); }
  // The servers the proxy's clients logged in to, in order, "host:port":
  // the one named in USER, or the transparent one.
  std::vector<std::string> Destinations() const {
    std::vector<std::string> R;
    for (const std::string& L : LinesWith(Log(), "USER-INF 'USER ")) {
      const size_t D = L.find("' dest ");
      R.push_back(D == std::string::npos ? "127.0.0.1:" + std::to_string(FTransparentPort)
                                         : L.substr(D + 7, L.find(' ', D + 7) - D - 7));
    }
    return R;
  }

private:
  std::string FDir;
  uint16_t FTransparentPort;
  uint16_t FPort = 0;
  TServerProcess FProcess;
};

// A tunnel of one kind served by the server that speaks it: dante for
// SOCKS 4 and 5, tinyproxy for HTTP, the tests' own for SOCKS 4A. With Login
// the proxy wants one (SOCKS 5 and HTTP; SOCKS 4 sends a user id anyway).
class TTunnelProxy {
public:
  TTunnelProxy(TNetProxy::TKind Kind, bool Login, std::string Dir)
      : FKind(Kind), FLogin(Login), FDir(std::move(Dir)) {}

  bool Start(std::string& Error) {
    std::error_code Ec;
    std::filesystem::create_directories(FDir, Ec);
    switch (FKind) {
    case TNetProxy::Http:
      FTiny = std::make_unique<TTinyProxy>(FDir);
      if (FLogin) FTiny->RequireLogin("proxyuser", FHttpPassword);
      return FTiny->Start(Error);
    case TNetProxy::Socks4:
      FOwn = std::make_unique<TTestSocks4a>("proxyuser");
      return true;
    case TNetProxy::Socks4Local:
    case TNetProxy::Socks5:
      FDante = std::make_unique<TDanteServer>(FDir);
      if (FLogin) FDante->RequireLogin();
      return FDante->Start(Error);
    default:
      Error = "no proxy of this kind";
      return false;
    }
  }
  const char* Name() const {
    return FTiny ? "tinyproxy" : FDante ? "dante" : "the tests' SOCKS 4A";
  }
  // The settings that reach the proxy, its log-in included.
  TNetProxy For() const {
    if (FOwn) return FOwn->For();
    TNetProxy P;
    P.Kind = FKind;
    P.Host = "127.0.0.1";
    P.Port = FTiny ? FTiny->Port() : FDante->Port();
    if (FKind == TNetProxy::Socks4Local) P.User = "proxyuser";
    if (FLogin && FTiny) {
      P.User = "proxyuser";
      P.Password = FHttpPassword;
    } else if (FLogin) {
      P.User = FDante->User();
      P.Password = FDante->Password();
    }
    return P;
  }
  // The targets the clients asked the proxy for, "host:port", in order
  // (dante's as the addresses it connected to).
  std::vector<std::string> Targets() const {
    if (FTiny) return FTiny->Asked();
    if (FOwn) return FOwn->Asked();
    std::vector<std::string> R;
    for (const TDanteServer::TConnection& C : FDante->Connections())
      R.push_back(C.Target);
    return R;
  }
  // Whether every connection was made for the proxy's own user (where it
  // wants a log-in or a user id).
  bool AllLoggedIn() const {
    if (FOwn) return FOwn->AllLoggedIn();
    if (!FDante || !FLogin) return true;
    for (const TDanteServer::TConnection& C : FDante->Connections())
      if (C.User != FDante->User()) return false;
    return true;
  }
  std::string Log() const { return FTiny ? FTiny->Log() : FDante ? FDante->Log() : ""; }

private:
  TNetProxy::TKind FKind;
  bool FLogin;
  std::string FDir;
  std::string FHttpPassword = "Px-" + RandomToken() + "-h7";
  std::unique_ptr<TTinyProxy> FTiny;
  std::unique_ptr<TDanteServer> FDante;
  std::unique_ptr<TTestSocks4a> FOwn;
};

} // namespace peers
