// The project's own test cloud services (tests/fakes/serve.js, Node.js) as
// test peers: started on 127.0.0.1 and a free port with their data in the
// test's own folder, stopped by process group. The fixture talks to the
// control endpoint (faults, tokens, seeding, the drive's contents) with a
// small HTTP client of its own, so what it checks never goes through the
// program's client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "TestPaths.h"

namespace peers {

inline std::string FindNode() {
  return FindServerBinary("node");
}

inline std::string MissingNodeMessage() {
  return "Node.js (node 20), which runs the test cloud services of tests/fakes, is not "
         "installed: run scripts/install-deps.sh or apt-get install nodejs";
}

// One reply of the fixture's own client.
struct TFakeReply {
  int Status = 0;
  std::string Body;
  // The reply's status line and header lines, as sent.
  std::string Head;
};

// A request of a fixture's own to 127.0.0.1:Port (one connection, bounded
// by TimeoutMs); ExtraHeaders: "Name: value\r\n" lines.
inline TFakeReply LoopbackRequest(uint16_t Port, const std::string& Method, const std::string& Path,
                                  const std::string& Body = "",
                                  const std::string& ExtraHeaders = "", int TimeoutMs = 10000) {
  TFakeReply R;
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return R;
  timeval Tv{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
  ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Tv, sizeof Tv);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    ::close(Fd);
    return R;
  }
  // A type among ExtraHeaders is the body's; JSON otherwise.
  std::string Lower = ExtraHeaders;
  for (char& C : Lower)
    C = char(std::tolower(static_cast<unsigned char>(C)));
  const bool Typed = ("\n" + Lower).find("\ncontent-type:") != std::string::npos;
  const std::string Out =
      Method + " " + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Connection: close\r\n" +
      (Typed ? "" : "Content-Type: application/json\r\n") +
      "Content-Length: " + std::to_string(Body.size()) + "\r\n" + ExtraHeaders + "\r\n" + Body;
  for (size_t Sent = 0; Sent < Out.size();) {
    const ssize_t N = ::send(Fd, Out.data() + Sent, Out.size() - Sent, MSG_NOSIGNAL);
    if (N <= 0) break;
    Sent += static_cast<size_t>(N);
  }
  std::string In;
  char Buf[16384];
  for (;;) {
    const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
    if (N <= 0) break;
    In.append(Buf, static_cast<size_t>(N));
  }
  ::close(Fd);
  const size_t Sp = In.find(' ');
  const size_t End = In.find("\r\n\r\n");
  if (Sp == std::string::npos || End == std::string::npos) return R;
  R.Status = std::atoi(In.c_str() + Sp + 1);
  R.Head = In.substr(0, End);
  R.Body = In.substr(End + 4);
  return R;
}

class TFakeCloudServer {
public:
  // Dir: a folder of the test's own; the service keeps its data in
  // Dir/<service>-data (with requests.log), its output in Dir/<service>.log.
  // Switches: the service's start switches ("--max-page-size", "3", ...).
  bool Start(const std::string& Dir, std::string& Error, const std::string& Service = "testcloud",
             const std::vector<std::string>& Switches = {}) {
    const std::string Node = FindNode();
    if (Node.empty()) {
      Error = MissingNodeMessage();
      return false;
    }
    FData = Dir + "/" + Service + "-data";
    std::error_code Ec;
    std::filesystem::create_directories(FData, Ec);
    // A free port may be taken by another test before the server binds it:
    // a few tries, each with a port of its own.
    for (int Try = 0; Try < 3; ++Try) {
      FPort = FreeLocalPort();
      std::vector<std::string> Argv = {Node,
                                       std::string(TestSourceDir()) + "/tests/fakes/serve.js",
                                       Service,
                                       "--port",
                                       std::to_string(FPort),
                                       "--data",
                                       FData};
      Argv.insert(Argv.end(), Switches.begin(), Switches.end());
      if (FProcess.Start(Argv, {}, Dir + "/" + Service + ".log", FPort, Error, "127.0.0.1", 20000))
        return true;
    }
    return false;
  }
  void Stop() { FProcess.Stop(); }
  bool Running() const { return FProcess.Running(); }

  uint16_t Port() const { return FPort; }
  // "http://127.0.0.1:port", the endpoint a side is given.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  const std::string& DataDir() const { return FData; }
  std::string Output() const { return FProcess.Output(); }

  // A request of the fixture's own (one connection, bounded by TimeoutMs).
  TFakeReply Request(const std::string& Method, const std::string& Path,
                     const std::string& Body = "", const std::string& ExtraHeaders = "",
                     int TimeoutMs = 10000) const {
    return LoopbackRequest(FPort, Method, Path, Body, ExtraHeaders, TimeoutMs);
  }
  TFakeReply Control(const std::string& Method, const std::string& What,
                     const std::string& Body = "") const {
    return Request(Method, "/_control/" + What, Body);
  }

  // Adds fault rules (a JSON array of rules, see tests/fakes/README.md).
  bool AddFaults(const std::string& RulesJson) const {
    return Control("POST", "faults", "{\"rules\":" + RulesJson + "}").Status == 200;
  }
  bool ClearFaults() const { return Control("DELETE", "faults").Status == 204; }
  // The requests a "hold" fault keeps waiting (-1: no answer), and
  // their release.
  int Held() const {
    const TFakeReply R = Control("GET", "held");
    const size_t P = R.Body.find(':');
    return R.Status != 200 || P == std::string::npos ? -1 : std::atoi(R.Body.c_str() + P + 1);
  }
  bool Release() const { return Control("POST", "release").Status == 204; }

  // A fresh token pair as the service's JSON ({"access_token":..}).
  std::string IssueTokens(int LifetimeSeconds = 3600) const {
    return Control("POST", "token", "{\"lifetime\":" + std::to_string(LifetimeSeconds) + "}").Body;
  }

  // The requests served so far, one "METHOD PATH STATUS" a line.
  std::vector<std::string> RequestLines() const {
    std::vector<std::string> L;
    std::ifstream In(FData + "/requests.log");
    for (std::string S; std::getline(In, S);)
      if (!S.empty()) L.push_back(S);
    return L;
  }
  // Requests whose method is Method (empty: any) and whose path starts with
  // PathPrefix, with the status Status (empty: any).
  int CountRequests(const std::string& Method, const std::string& PathPrefix,
                    const std::string& Status = "") const {
    int N = 0;
    for (const std::string& L : RequestLines()) {
      std::istringstream F(L);
      std::string M, P, S;
      F >> M >> P >> S;
      if ((Method.empty() || M == Method) && P.rfind(PathPrefix, 0) == 0 &&
          (Status.empty() || S == Status))
        ++N;
    }
    return N;
  }
  void ClearRequestLog() const { Control("DELETE", "requests"); }

private:
  TServerProcess FProcess;
  std::string FData;
  uint16_t FPort = 0;
};

// The text of a JSON string member Name in Text (the first one), without
// unescaping beyond \" and \\; empty when absent. Enough for the fixture's
// own look at replies whose values it chose.
inline std::string FakeJsonString(const std::string& Text, const std::string& Name) {
  const std::string Key = "\"" + Name + "\":\"";
  const size_t P = Text.find(Key);
  if (P == std::string::npos) return {};
  std::string Out;
  for (size_t I = P + Key.size(); I < Text.size() && Text[I] != '"'; ++I) {
    if (Text[I] == '\\' && I + 1 < Text.size()) ++I;
    Out += Text[I];
  }
  return Out;
}

// The Google Drive test server (tests/fakes/services/gdrive.js): the same
// process and control endpoint, started with the service "gdrive". Its
// Origin() is the API base, the upload base and the OAuth host at once.
class TFakeGDriveServer : public TFakeCloudServer {
public:
  bool Start(const std::string& Dir, std::string& Error,
             const std::vector<std::string>& Switches = {}) {
    return TFakeCloudServer::Start(Dir, Error, "gdrive", Switches);
  }
  // "http://127.0.0.1:port/drive/v3/", "http://127.0.0.1:port/upload/drive/v3/".
  std::string ApiBase() const { return Origin() + "/drive/v3/"; }
  std::string UploadBase() const { return Origin() + "/upload/drive/v3/"; }
  std::string AuthUrl() const { return Origin() + "/o/oauth2/auth"; }
  std::string TokenUrl() const { return Origin() + "/o/oauth2/token"; }
  std::string TokenInfoUrl() const { return Origin() + "/oauth2/v1/tokeninfo"; }
  // The ID of the user's root folder ("My Drive").
  std::string RootId() const { return FakeJsonString(Control("GET", "root").Body, "id"); }
  // A shared drive of that name; its ID.
  std::string AddSharedDrive(const std::string& Name) const {
    return FakeJsonString(Control("POST", "drives", "{\"name\":\"" + Name + "\"}").Body, "id");
  }
};

// The Box test server (tests/fakes/services/box.js): the same process and
// control endpoint, started with the service "box". Its Origin() is the API
// host, the upload host and the OAuth host at once.
class TFakeBoxServer : public TFakeCloudServer {
public:
  bool Start(const std::string& Dir, std::string& Error,
             const std::vector<std::string>& Switches = {}) {
    return TFakeCloudServer::Start(Dir, Error, "box", Switches);
  }
  // "http://127.0.0.1:port/2.0/", "http://127.0.0.1:port/api/2.0/".
  std::string ApiBase() const { return Origin() + "/2.0/"; }
  std::string UploadBase() const { return Origin() + "/api/2.0/"; }
  std::string AuthUrl() const { return Origin() + "/api/oauth2/authorize"; }
  std::string TokenUrl() const { return Origin() + "/oauth2/token"; }
};

// The Dropbox test server (tests/fakes/services/dropbox.js), started with
// the service "dropbox". Its Origin() stands for the API host, the content
// host and the OAuth host at once.
class TFakeDropboxServer : public TFakeCloudServer {
public:
  bool Start(const std::string& Dir, std::string& Error,
             const std::vector<std::string>& Switches = {}) {
    return TFakeCloudServer::Start(Dir, Error, "dropbox", Switches);
  }
  // "http://127.0.0.1:port/2/", the base of the RPC and content routes.
  std::string ApiBase() const { return Origin() + "/2/"; }
  std::string ContentBase() const { return Origin() + "/2/"; }
  std::string AuthUrl() const { return Origin() + "/oauth2/authorize"; }
  std::string TokenUrl() const { return Origin() + "/oauth2/token"; }
};

// The MediaFire test server (tests/fakes/services/mediafire.js), started
// with the account and application below. Its Origin() is the API host,
// the upload host and the download host at once.
class TFakeMediaFireServer : public TFakeCloudServer {
public:
  std::string Email = "tester@example.com";
  std::string Password = "pass&word =?";
  std::string AppID = "42511";
  std::string APIKey = "qv-test-api-key";
  bool Start(const std::string& Dir, std::string& Error,
             const std::vector<std::string>& Switches = {}) {
    std::vector<std::string> S = {"--email",  Email, "--password", Password,
                                  "--app-id", AppID, "--api-key",  APIKey};
    S.insert(S.end(), Switches.begin(), Switches.end());
    return TFakeCloudServer::Start(Dir, Error, "mediafire", S);
  }
  // A file (or, with Folder, a folder) put as another client puts it;
  // Base64Data: its bytes in base64.
  int Seed(const std::string& Path, const std::string& Base64Data, bool Folder = false) const {
    return Control("POST", "seed",
                   "{\"path\":\"" + Path + "\",\"data\":\"" + Base64Data + "\"" +
                       (Folder ? ",\"folder\":true" : "") + "}")
        .Status;
  }
  // The log-ins the server has answered.
  int Logins() const {
    const TFakeReply R = Control("GET", "logins");
    const size_t P = R.Body.find(':');
    return P == std::string::npos ? -1 : std::atoi(R.Body.c_str() + P + 1);
  }
  // Every session token the server has issued.
  std::vector<std::string> SessionTokens() const {
    const std::string B = Control("GET", "logins").Body;
    std::vector<std::string> Out;
    size_t P = B.find('[');
    while (P != std::string::npos) {
      const size_t Q = B.find('"', P + 1);
      if (Q == std::string::npos) break;
      const size_t E = B.find('"', Q + 1);
      if (E == std::string::npos) break;
      Out.push_back(B.substr(Q + 1, E - Q - 1));
      P = E;
    }
    return Out;
  }
};

// The OneDrive test server (tests/fakes/services/onedrive.js). It answers
// the API v1.0 / Graph, the Live API v5 with its BITS sessions and the
// sign-in and discovery endpoints on one origin; the bases below are the
// ones each variant of the program uses.
class TFakeOneDriveServer : public TFakeCloudServer {
public:
  bool Start(const std::string& Dir, std::string& Error,
             const std::vector<std::string>& Switches = {}) {
    return TFakeCloudServer::Start(Dir, Error, "onedrive", Switches);
  }
  // Also by https on the same port, with a self-signed certificate for
  // localhost (CertFile(), the one a client is to trust).
  bool StartWithTls(const std::string& Dir, std::string& Error,
                    std::vector<std::string> Switches = {}) {
    FCertDir = Dir + "/onedrive-tls";
    std::error_code Ec;
    std::filesystem::create_directories(FCertDir, Ec);
    if (!MakeSelfSignedCertificate(FCertDir, Error)) return false;
    Switches.insert(Switches.end(),
                    {"--tls-cert", FCertDir + "/cert.pem", "--tls-key", FCertDir + "/key.pem"});
    return Start(Dir, Error, Switches);
  }
  std::string CertFile() const { return FCertDir + "/cert.pem"; }
  // "localhost:port": the host a side names to reach the server by https.
  std::string TlsHost() const { return "localhost:" + std::to_string(Port()); }
  // Personal accounts and Graph: "http://127.0.0.1:port/v1.0".
  std::string GraphBase() const { return Origin() + "/v1.0"; }
  // A business or SharePoint site: "http://127.0.0.1:port" + Site + "/_api/v2.0".
  std::string SiteApiBase(const std::string& Site = "/personal/test_example_com") const {
    return Origin() + Site + "/_api/v2.0";
  }
  // Ends in "/discovery/", as the business driver's discovery URL does.
  std::string DiscoveryUrl() const { return Origin() + "/discovery/"; }
  // Ends in "/v5.0/".
  std::string LiveBase() const { return Origin() + "/v5.0/"; }
  // The sign-in host (Live: /oauth20_*.srf, business: /common/oauth2/...).
  std::string LoginHost() const { return Origin(); }
  // The drive's owner ID (lower case), as in Live IDs and BITS paths.
  std::string Cid() const { return FakeJsonString(Control("GET", "root").Body, "cid"); }
  std::string RootId() const { return FakeJsonString(Control("GET", "root").Body, "id"); }
  // "http://127.0.0.1:port/users/0x<cid>/LiveFolders/".
  std::string BitsBase() const { return Origin() + "/users/0x" + Cid() + "/LiveFolders/"; }

private:
  std::string FCertDir;
};

// The B2 test server: the authorisation path on its origin, whose reply
// names the same origin as API and download URL; its whole state (buckets,
// every version, unfinished large files) from the control endpoint.
class TFakeB2Server : public TFakeCloudServer {
public:
  bool Start(const std::string& Dir, std::string& Error,
             const std::vector<std::string>& Switches = {}) {
    return TFakeCloudServer::Start(Dir, Error, "b2", Switches);
  }
  std::string AuthUrl() const { return Origin() + "/b2api/v1/b2_authorize_account"; }
  std::string State() const { return Control("GET", "b2/state").Body; }
};

// The SugarSync test server (tests/fakes/services/sugarsync.js): its
// Origin() is the API host of the authorisation, the user and every item.
// The account and the application's registration are its start switches.
class TFakeSugarSyncServer : public TFakeCloudServer {
public:
  bool Start(const std::string& Dir, std::string& Error,
             const std::vector<std::string>& Switches = {}) {
    std::vector<std::string> S = {"--username", User, "--password", Password};
    S.insert(S.end(), Switches.begin(), Switches.end());
    return TFakeCloudServer::Start(Dir, Error, "sugarsync", S);
  }
  std::string User = "qv-user";
  std::string Password = "qv&pass<1>";
  // The defaults of the server's application registration.
  std::string Application = "/sc/1000001/1_2000002";
  std::string AccessKey = "qv-sugar-key";
  std::string PrivateKey = "qv-sugar-private";
};

// The Amazon Cloud Drive test server (tests/fakes/services/amazondrive.js):
// one origin for the API host (the endpoint lookup), the metadata and
// content endpoints and the token host.
class TFakeAmazonDriveServer : public TFakeCloudServer {
public:
  bool Start(const std::string& Dir, std::string& Error,
             const std::vector<std::string>& Switches = {}) {
    return TFakeCloudServer::Start(Dir, Error, "amazondrive", Switches);
  }
  // GET here gives {"contentUrl", "metadataUrl"} (the two below).
  std::string EndpointUrl() const { return Origin() + "/drive/v1/account/endpoint"; }
  std::string MetadataUrl() const { return Origin() + "/drive/v1/"; }
  std::string ContentUrl() const { return Origin() + "/cdproxy/"; }
  std::string TokenUrl() const { return Origin() + "/auth/o2/token"; }
  std::string AuthUrl() const { return Origin() + "/ap/oa"; }
};

// The Orange cloud test server (tests/fakes/services/orange.js): one
// origin for the OpenID sign-in, the token endpoint, the API and the
// content path.
class TFakeOrangeServer : public TFakeCloudServer {
public:
  bool Start(const std::string& Dir, std::string& Error,
             const std::vector<std::string>& Switches = {}) {
    return TFakeCloudServer::Start(Dir, Error, "orange", Switches);
  }
  std::string Dump() const { return Control("GET", "dump").Body; }
};

} // namespace peers
