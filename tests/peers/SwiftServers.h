// A real OpenStack object store as a test peer: the proxy, account,
// container and object servers of the Debian packages (unpacked into
// build/peers/swift by scripts/install-deps.sh, with memcached, which the
// proxy's tempauth keeps its tokens in), on free ports of 127.0.0.1, with
// rings built by its ring builder, one replica and the storage below the
// test's own folder. And the project's own identity services in front of
// it (tests/fakes/services/rackspace.js and hubic.js), which hand out the
// store's token and storage URL.
#pragma once

#include <pwd.h>
#include <sys/xattr.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FakeCloudServers.h"
#include "ServerFixture.h"

namespace peers {

class TSwiftServer {
public:
  // The tempauth account and its user (account:user) and key.
  std::string Account = "qvtest", User = "tester", Key = "testing-key";

  ~TSwiftServer() {
    Stop();
    std::error_code Ec;
    if (!FOwnDir.empty()) std::filesystem::remove_all(FOwnDir, Ec);
  }

  // The store of every test of the process (SharedSwiftServer): started
  // once, in a folder of its own that goes with the process, and emptied
  // for each test; a server an earlier test stopped is started again, and
  // a store that cannot be emptied is started afresh.
  bool StartEmpty(std::string& Error) {
    if (!FProcs.empty()) {
      bool Up = true;
      for (size_t I = 0; I < FNames.size() && Up; ++I)
        if (!FProcs[I]->Running()) Up = RestartServer(FNames[I], Error);
      if (Up && EmptyAccount(Error)) return true;
      Stop();
      std::error_code Ec;
      std::filesystem::remove_all(FOwnDir, Ec);
      FOwnDir.clear();
    }
    if (FOwnDir.empty()) {
      std::string T = std::filesystem::temp_directory_path().string() + "/qvswift-XXXXXX";
      if (!::mkdtemp(T.data())) {
        Error = "cannot make a folder for the object store in " + T;
        return false;
      }
      FOwnDir = T;
    }
    FToken.clear();
    return Start(FOwnDir, Error);
  }

  bool Start(const std::string& Dir, std::string& Error) {
    const std::string Root = UnpackedPeersDir() + "/swift";
    FLib = Root + "/usr/lib/python3/dist-packages";
    const std::string Proxy = Root + "/usr/bin/swift-proxy-server";
    const std::string Memcached = UnpackedPeersDir() + "/memcached/usr/bin/memcached";
    if (::access(Proxy.c_str(), X_OK) != 0 || ::access(Memcached.c_str(), X_OK) != 0 ||
        ::access("/usr/bin/python3", X_OK) != 0) {
      Error = MissingBinaryMessage("swift-proxy-server (OpenStack Swift) with memcached");
      return false;
    }
    FDir = Dir + "/swift";
    std::error_code Ec;
    std::filesystem::create_directories(FDir + "/etc", Ec);
    std::filesystem::create_directories(FDir + "/srv/d1", Ec);
    std::filesystem::create_directories(FDir + "/log", Ec);
    // The object server keeps each object's metadata in user extended
    // attributes of its file.
    const std::string Probe = FDir + "/srv/d1/.xattr-probe";
    WriteWhole(Probe, "");
    if (::setxattr(Probe.c_str(), "user.swift.probe", "1", 1, 0) != 0) {
      Error = "The folder " + FDir +
              "/srv does not keep user extended attributes, which the object store needs: run "
              "the tests with a temporary folder on a file system that does (ext4, xfs, tmpfs "
              "with user_xattr)";
      return false;
    }
    std::filesystem::remove(Probe, Ec);
    for (int Try = 0; Try < 3; ++Try) {
      Stop();
      if (StartAll(Memcached, Error)) return true;
    }
    return false;
  }

  void Stop() {
    for (auto It = FProcs.rbegin(); It != FProcs.rend(); ++It)
      (*It)->Stop();
    FProcs.clear();
    FNames.clear();
    FArgv.clear();
    FPorts.clear();
  }

  // Stops one of the servers ("account", "container", "object", "proxy"):
  // the proxy then answers what reaches it with 503.
  void StopServer(const std::string& Name) {
    for (size_t I = 0; I < FNames.size() && I < FProcs.size(); ++I)
      if (FNames[I] == Name) FProcs[I]->Stop();
  }
  // Starts a server StopServer stopped again, on its port.
  bool RestartServer(const std::string& Name, std::string& Error) {
    for (size_t I = 0; I < FNames.size() && I < FProcs.size(); ++I)
      if (FNames[I] == Name && !FProcs[I]->Running())
        return FProcs[I]->Start(FArgv[I], {"PYTHONPATH=" + FLib}, FDir + "/log/" + Name + ".log",
                                FPorts[I], Error, "127.0.0.1", 60000);
    Error = "no stopped server " + Name;
    return false;
  }
  // A key or container name as a request path writes it (percent-encoded,
  // "/" kept).
  static std::string Encoded(const std::string& S) {
    static const char* const Hex = "0123456789ABCDEF";
    std::string O;
    for (unsigned char C : S) {
      if (std::isalnum(C) || C == '-' || C == '_' || C == '.' || C == '~' || C == '/') {
        O += char(C);
      } else {
        O += '%';
        O += Hex[C >> 4];
        O += Hex[C & 15];
      }
    }
    return O;
  }
  // Where the object server keeps incoming objects until they are whole.
  std::string StorageFolder() const { return FDir + "/srv"; }

  uint16_t ProxyPort() const { return FProxy; }
  // The tempauth address and the account's storage URL.
  std::string AuthUrl() const {
    return "http://127.0.0.1:" + std::to_string(FProxy) + "/auth/v1.0";
  }
  std::string StorageUrl() const {
    return "http://127.0.0.1:" + std::to_string(FProxy) + "/v1/AUTH_" + Account;
  }
  std::string StoragePath() const { return "/v1/AUTH_" + Account; }

  // A token of the account, fetched from tempauth; empty on failure.
  std::string Token() const {
    const TFakeReply R =
        LoopbackRequest(FProxy, "GET", "/auth/v1.0", "",
                        "X-Auth-User: " + Account + ":" + User + "\r\nX-Auth-Key: " + Key + "\r\n");
    return HeaderOf(R.Head, "X-Auth-Token");
  }
  // A request to the store with a token of the account; Path below the
  // storage URL ("/container/object", percent-encoded).
  TFakeReply Storage(const std::string& Method, const std::string& Path,
                     const std::string& Body = "", const std::string& Extra = "") const {
    if (FToken.empty()) FToken = Token();
    return LoopbackRequest(FProxy, Method, StoragePath() + Path, Body,
                           "X-Auth-Token: " + FToken + "\r\n" + Extra, 60000);
  }

  // The value of header Name (letters' case ignored) in Head; empty when none.
  static std::string HeaderOf(const std::string& Head, const std::string& Name) {
    std::string L = "\r\n" + Lower(Head);
    const std::string K = "\r\n" + Lower(Name) + ":";
    const size_t P = L.find(K);
    if (P == std::string::npos) return {};
    size_t From = P + K.size();
    size_t End = L.find("\r\n", From);
    if (End == std::string::npos) End = L.size();
    std::string V = ("\r\n" + Head).substr(From, End - From);
    while (!V.empty() && V.front() == ' ')
      V.erase(0, 1);
    while (!V.empty() && (V.back() == ' ' || V.back() == '\r'))
      V.pop_back();
    return V;
  }

private:
  static std::string Lower(std::string S) {
    for (char& C : S)
      if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
    return S;
  }

  bool BuildRings(const std::string& Etc, const uint16_t (&Ports)[3], std::string& Error) {
    std::string Cmd = "PYTHONPATH='" + FLib + "' /usr/bin/python3 '" +
                      std::string(TestSourceDir()) + "/tests/peers/swift_rings.py' '" + Etc + "'";
    for (uint16_t P : Ports)
      Cmd += " " + std::to_string(P);
    Cmd += " >>'" + FDir + "/log/rings.log' 2>&1";
    const int Rc = std::system(Cmd.c_str());
    if (Rc == -1 || !WIFEXITED(Rc) || WEXITSTATUS(Rc) != 0) {
      Error = "building the rings failed: " + ReadWhole(FDir + "/log/rings.log");
      return false;
    }
    return true;
  }

  bool StartAll(const std::string& Memcached, std::string& Error) {
    const std::string Etc = FDir + "/etc";
    FProxy = FreeLocalPort();
    const uint16_t Cache = FreeLocalPort();
    const std::pair<const char*, uint16_t> Servers[] = {
        {"account", FreeLocalPort()}, {"container", FreeLocalPort()}, {"object", FreeLocalPort()}};
    std::error_code Ec;
    for (const char* F : {"account", "container", "object"})
      std::filesystem::remove(Etc + "/" + F + ".ring.gz", Ec);
    const uint16_t RingPorts[3] = {Servers[0].second, Servers[1].second, Servers[2].second};
    if (!BuildRings(Etc, RingPorts, Error)) return false;
    WriteWhole(Etc + "/swift.conf", "[swift-hash]\nswift_hash_path_suffix = qvtest\n"
                                    "swift_hash_path_prefix = qvtest\n"
                                    "[storage-policy:0]\nname = gold\ndefault = yes\n");
    // The servers take on the user named here: this test's own.
    const passwd* Pw = ::getpwuid(::getuid());
    const std::string Common = "workers = 0\nuser = " + std::string(Pw ? Pw->pw_name : "root") +
                               "\nswift_dir = " + Etc +
                               "\nlog_facility = LOG_LOCAL2\n"
                               "log_udp_host = \nlog_level = WARNING\n";
    for (const auto& S : Servers) {
      const std::string N = S.first;
      std::string C = "[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = " + std::to_string(S.second) +
                      "\n" + Common + "devices = " + FDir +
                      "/srv\nmount_check = false\n"
                      "disable_fallocate = true\n[pipeline:main]\npipeline = " +
                      N + "-server\n[app:" + N + "-server]\nuse = egg:swift#" + N + "\n";
      WriteWhole(Etc + "/" + N + "-server.conf", C);
    }
    WriteWhole(Etc + "/proxy-server.conf",
               "[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = " + std::to_string(FProxy) + "\n" +
                   Common +
                   "[pipeline:main]\npipeline = catch_errors proxy-logging cache tempauth "
                   "proxy-logging proxy-server\n[app:proxy-server]\nuse = egg:swift#proxy\n"
                   "account_autocreate = true\nallow_account_management = true\n"
                   "[filter:tempauth]\nuse = egg:swift#tempauth\nuser_" +
                   Account + "_" + User + " = " + Key +
                   " .admin\n[filter:cache]\nuse = egg:swift#memcache\nmemcache_servers = "
                   "127.0.0.1:" +
                   std::to_string(Cache) +
                   "\n[filter:catch_errors]\nuse = egg:swift#catch_errors\n"
                   "[filter:proxy-logging]\nuse = egg:swift#proxy_logging\n");
    auto Run = [&](std::vector<std::string> Argv, const std::string& Log, uint16_t Port) {
      auto P = std::make_unique<TServerProcess>();
      const bool Ok = P->Start(Argv, {"PYTHONPATH=" + FLib}, FDir + "/log/" + Log + ".log", Port,
                               Error, "127.0.0.1", 60000);
      FProcs.push_back(std::move(P));
      FNames.push_back(Log);
      FArgv.push_back(Argv);
      FPorts.push_back(Port);
      return Ok;
    };
    std::vector<std::string> Mc = {Memcached, "-l", "127.0.0.1", "-p", std::to_string(Cache),
                                   "-U",      "0",  "-m",        "32"};
    if (::getuid() == 0) Mc.insert(Mc.end(), {"-u", "root"});
    if (!Run(Mc, "memcached", Cache)) return false;
    const std::string Launcher = std::string(TestSourceDir()) + "/tests/peers/swift_server.py";
    for (const auto& S : Servers)
      if (!Run({"/usr/bin/python3", Launcher, S.first, Etc + "/" + S.first + "-server.conf", Etc},
               S.first, S.second))
        return false;
    if (!Run({"/usr/bin/python3", Launcher, "proxy", Etc + "/proxy-server.conf", Etc}, "proxy",
             FProxy))
      return false;
    // The account is made on its first use; a token proves the chain.
    for (int I = 0; I < 100; ++I) {
      FToken = Token();
      if (!FToken.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Error = "the object store gave no token: " + ReadWhole(FDir + "/log/proxy.log");
    return false;
  }

  // Every container of the account deleted with its objects, and what a
  // killed upload left in the object server's folder of incoming objects.
  bool EmptyAccount(std::string& Error) {
    FToken.clear();
    for (int Round = 0; Round < 20; ++Round) {
      const TFakeReply L = Storage("GET", "?format=plain&limit=10000");
      if (L.Status == 204 || (L.Status == 200 && L.Body.empty())) {
        std::error_code Ec;
        std::filesystem::remove_all(FDir + "/srv/d1/tmp", Ec);
        return true;
      }
      if (L.Status != 200) {
        Error = "the object store did not list its containers: " + std::to_string(L.Status);
        return false;
      }
      for (const std::string& C : Lines(L.Body)) {
        for (int Page = 0; Page < 100; ++Page) {
          const TFakeReply O = Storage("GET", "/" + Encoded(C) + "?format=plain&limit=10000");
          if (O.Status != 200 || O.Body.empty()) break;
          for (const std::string& N : Lines(O.Body))
            Storage("DELETE", "/" + Encoded(C) + "/" + Encoded(N));
        }
        Storage("DELETE", "/" + Encoded(C));
      }
    }
    Error = "the object store's account could not be emptied";
    return false;
  }
  static std::vector<std::string> Lines(const std::string& Body) {
    std::vector<std::string> R;
    size_t At = 0;
    while (At < Body.size()) {
      size_t End = Body.find('\n', At);
      if (End == std::string::npos) End = Body.size();
      if (End > At) R.push_back(Body.substr(At, End - At));
      At = End + 1;
    }
    return R;
  }

  std::string FDir, FLib, FOwnDir;
  uint16_t FProxy = 0;
  mutable std::string FToken;
  std::vector<std::unique_ptr<TServerProcess>> FProcs;
  std::vector<std::string> FNames;
  std::vector<std::vector<std::string>> FArgv;
  std::vector<uint16_t> FPorts;
};

// Rackspace's identity service in front of Store (tests/fakes/services/
// rackspace.js): POST /v1.1/auth with the account's user and API key gives
// the store's token and storage URL. User: the tempauth user; the API key
// is the tempauth key.
class TFakeRackspaceIdentity : public TFakeCloudServer {
public:
  bool Start(const std::string& Dir, const TSwiftServer& Store, std::string& Error,
             const std::vector<std::string>& Switches = {}) {
    std::vector<std::string> S = {"--swift-auth", Store.AuthUrl(), "--swift-account",
                                  Store.Account};
    S.insert(S.end(), Switches.begin(), Switches.end());
    return TFakeCloudServer::Start(Dir, Error, "rackspace", S);
  }
  // The next Count authentications hand out a token the store refuses
  // (-1: every one).
  bool HandOutRefusedTokens(int Count) const {
    return Control("POST", "refused-tokens", "{\"count\":" + std::to_string(Count) + "}").Status ==
           200;
  }
};

// hubiC's account interface in front of Store (tests/fakes/services/
// hubic.js): OAuth 2 for the client ID and secret, the account's check and
// its storage credentials (the store's endpoint and a token of Store's
// tempauth user).
class TFakeHubicService : public TFakeCloudServer {
public:
  std::string ClientId = "qv-hubic", ClientSecret = "qv-hubic-secret";
  bool Start(const std::string& Dir, const TSwiftServer& Store, std::string& Error) {
    return TFakeCloudServer::Start(Dir, Error, "hubic",
                                   {"--swift-auth", Store.AuthUrl(), "--swift-account",
                                    Store.Account, "--swift-user", Store.User, "--swift-key",
                                    Store.Key, "--client-id", ClientId, "--client-secret",
                                    ClientSecret});
  }
  // The next Count credentials carry a token the store refuses (-1: all).
  bool HandOutRefusedTokens(int Count) const {
    return Control("POST", "refused-tokens", "{\"count\":" + std::to_string(Count) + "}").Status ==
           200;
  }
};

// The object store the tests of a process share (TSwiftServer::StartEmpty).
inline TSwiftServer& SharedSwiftServer() {
  static TSwiftServer Store;
  return Store;
}

// The store and the service in front of it, as one test service of the
// whole-run fixtures: the service's request log and control endpoint. The
// store is the process's, emptied for each test; the service is the test's.
template <class TFront> class TSwiftPeers {
public:
  bool Start(const std::string& Dir, std::string& Error) {
    return Store.StartEmpty(Error) && Service.Start(Dir, Store, Error);
  }
  void Stop() { Service.Stop(); }
  std::vector<std::string> RequestLines() const { return Service.RequestLines(); }
  TFakeReply Control(const std::string& M, const std::string& W, const std::string& B = "") const {
    return Service.Control(M, W, B);
  }
  TSwiftServer& Store = SharedSwiftServer();
  TFront Service;
};

} // namespace peers
