// lighttpd with mod_webdav and apache2 with mod_dav as test peers, each in a
// temporary folder of its own: configuration, certificate, password files,
// data folder, lock database and logs. Both serve the data folder at "/"
// for WebDAV and as a directory index (GET of a folder), with Basic or
// Digest authentication when asked, over http or https.
//
// Both refuse PROPFIND with "Depth: infinity" unless AllowDepthInfinity()
// (lighttpd's webdav.opts "propfind-depth-infinity", apache2's
// DavDepthInfinity), as many servers are set up.
//
// Redirects for the clients' redirect rules: /r301/X, /r302/X and /r307/X
// answer with that code and the location /X; /c1/X redirects (302) to /X,
// /c2/X to /c1/X and /c3/X to /c2/X.
#pragma once

#include <grp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ServerFixture.h"

namespace peers {

enum class TWebServerKind { Lighttpd, Apache };
enum class TWebAuth { None, Basic, Digest };

inline const char* WebServerName(TWebServerKind K) {
  return K == TWebServerKind::Lighttpd ? "lighttpd" : "apache2";
}

inline std::string WebDigestHex(const EVP_MD* Md, const std::string& Text) {
  unsigned char D[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  EVP_Digest(Text.data(), Text.size(), D, &Len, Md, nullptr);
  static const char Hex[] = "0123456789abcdef";
  std::string S;
  for (unsigned i = 0; i < Len; ++i) {
    S += Hex[D[i] >> 4];
    S += Hex[D[i] & 15];
  }
  return S;
}

// A name of every kind a web client must encode, and its encoded form.
inline const std::string kWebOddName = "a b#?%&+'\"\xC3\xBC.txt";
inline const std::string kWebOddPath = "a%20b%23%3F%25%26%2B%27%22%C3%BC.txt";

// The SHA-256 of a PEM certificate file, lower-case hex.
inline std::string PemCertificateSha256(const std::string& PemPath) {
  FILE* F = std::fopen(PemPath.c_str(), "r");
  if (!F) return {};
  X509* C = PEM_read_X509(F, nullptr, nullptr, nullptr);
  std::fclose(F);
  unsigned char D[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  std::string S;
  if (C && X509_digest(C, EVP_sha256(), D, &Len) == 1) {
    static const char Hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < Len; ++i) {
      S += Hex[D[i] >> 4];
      S += Hex[D[i] & 15];
    }
  }
  X509_free(C);
  return S;
}

class TWebServer {
public:
  // Dir: an empty folder of the test's own.
  TWebServer(TWebServerKind Kind, std::string Dir) : FKind(Kind), FDir(std::move(Dir)) {}
  ~TWebServer() { Stop(); }

  // Before Start: https with a self-signed certificate for localhost.
  void UseTls() { FTls = true; }
  // Before Start: the certificate signed by a CA of the run (CaFile()).
  void SignWithTestCa() { FCaSigned = true; }
  void RequireAuth(TWebAuth Auth) { FAuth = Auth; }
  // Before Start, lighttpd: authentication only for the URLs below Prefix
  // ("/guarded"), so that one server asks only for some requests.
  void RequireAuthBelow(TWebAuth Auth, const std::string& Prefix) {
    FAuth = Auth;
    FAuthPrefix = Prefix;
  }
  void AllowDepthInfinity() { FDepthInfinity = true; }
  // lighttpd: a folder's "index.html" is its page in place of the listing.
  void ServeIndexFiles() { FIndexFiles = true; }
  // Before Start: lighttpd started as root serves as nobody too, so that
  // the modes of its files bind it (apache2 always does).
  void ServeAsNobody() { FNobody = true; }
  // Before Start, lighttpd: the product its Server header names.
  void SetServerTag(const std::string& Tag) { FServerTag = Tag; }
  // Before Start, apache2: no reply carries Last-Modified, and the index
  // pages write each entry's time and size.
  void OmitLastModified() { FNoLastModified = true; }
  // Before Start, apache2: a folder's own URL ("/tree/x/") answers 404, or
  // its page comes as text/plain; what is below it is served all the same.
  void FolderPageMissing(const std::string& Url) { FMissingPages.push_back(Url); }
  void FolderPagePlain(const std::string& Url) { FPlainPages.push_back(Url); }
  // Before Start, apache2: a URL answers Status (500, 403, ...), to its GET
  // alone where GetOnly (its HEAD answers 200).
  void PageFails(const std::string& Url, bool GetOnly, int Status = 500) {
    (GetOnly ? FFailingGets : FFailingPages).emplace_back(Url, Status);
  }
  // Before Start: the password of the one user (no quote, no colon).
  void SetPassword(const std::string& Password) { FPassword = Password; }

  bool Start(std::string& Error) {
    const std::string Name = WebServerName(FKind);
    const std::string Bin = FindServerBinary(Name);
    if (Bin.empty()) {
      Error = MissingBinaryMessage(Name);
      return false;
    }
    // Both packages are unpacked as usr/sbin/<binary> below their folder.
    FPeerRoot = std::filesystem::path(Bin).parent_path().parent_path().parent_path().string();
    std::error_code Ec;
    for (const char* Sub : {"/data", "/lock", "/run"})
      std::filesystem::create_directories(FDir + Sub, Ec);
    // apache2 serves as an unprivileged user when started as root; its
    // folders must be reachable and its data and lock folders its own.
    if (::geteuid() == 0 && (FKind == TWebServerKind::Apache || FNobody)) {
      if (const passwd* U = ::getpwnam("nobody")) {
        FUid = U->pw_uid;
        FGid = U->pw_gid;
        FServeAs = true;
      }
      // The test's folders below the temporary folder: mkdtemp makes them 0700.
      const char* Tmp = std::getenv("TMPDIR");
      const std::string Base = Tmp && *Tmp ? Tmp : "/tmp";
      for (auto P = std::filesystem::path(FDir);
           P.string().size() > Base.size() && P.string().compare(0, Base.size(), Base) == 0;
           P = P.parent_path()) {
        struct stat St {};
        if (::stat(P.c_str(), &St) == 0 && !(St.st_mode & S_IXOTH))
          ::chmod(P.c_str(), (St.st_mode & 07777) | S_IXOTH);
      }
      Own(FDir + "/data");
      Own(FDir + "/lock");
      Own(FDir + "/run");
      // lighttpd opens its log after it has become nobody.
      if (FKind == TWebServerKind::Lighttpd) {
        for (const std::string& Log : {FDir + "/error.log", AccessLog()})
          if (WriteWhole(Log, "")) Own(Log);
      }
    }
    if (FTls && !(FCaSigned ? MakeCaSignedCertificate(FDir, Error)
                            : MakeSelfSignedCertificate(FDir, Error)))
      return false;
    if (!WritePasswordFiles(Error)) return false;
    // Another test may take the free port first: then again on another.
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      FPort = FreeLocalPort();
      std::vector<std::string> Argv, Env;
      if (!(FKind == TWebServerKind::Lighttpd ? ConfigureLighttpd(Bin, Argv, Env, Error)
                                              : ConfigureApache(Bin, Argv, Env, Error)))
        return false;
      if (FProcess.Start(Argv, Env, FDir + "/server.log", FPort, Error)) return true;
      if (FProcess.Running() || Error.find("ended before it listened") == std::string::npos) break;
    }
    Error += "\n" + ReadWhole(FDir + "/error.log");
    return false;
  }

  void Stop() { FProcess.Stop(); }
  bool Running() const { return FProcess.Running(); }
  pid_t Pid() const { return FProcess.Pid(); }

  TWebServerKind Kind() const { return FKind; }
  uint16_t Port() const { return FPort; }
  bool Tls() const { return FTls; }
  std::string Host() const { return "127.0.0.1"; }
  // "http://127.0.0.1:port" (or https), without a trailing "/".
  std::string BaseUrl() const {
    return std::string(FTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort);
  }
  // The same by the name the certificate carries.
  std::string BaseUrlByName() const {
    return std::string(FTls ? "https" : "http") + "://localhost:" + std::to_string(FPort);
  }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  static const char* Realm() { return "qv"; }
  TWebAuth Auth() const { return FAuth; }
  // The served folder on this machine.
  std::string LocalData() const { return FDir + "/data"; }
  std::string CaFile() const { return FDir + "/ca.pem"; }
  std::string CertFile() const { return FDir + "/cert.pem"; }
  std::string Log() const { return FProcess.Output() + ReadWhole(FDir + "/error.log"); }
  // One line a request: method, path, status (apache2: and the requests the
  // connection had carried before it).
  std::string AccessLog() const { return FDir + "/access.log"; }
  // apache2 only: each request's Authorization header, "-" when none came.
  std::string AuthLog() const { return FDir + "/auth.log"; }

  // Makes a local file or folder (with all below it) the server's to change.
  void Own(const std::string& Path) const {
    if (!FServeAs) return;
    auto Chown = [this](const std::filesystem::path& P) {
      if (::lchown(P.c_str(), FUid, FGid) != 0) {
      }
    };
    Chown(Path);
    std::error_code Ec;
    for (auto It = std::filesystem::recursive_directory_iterator(Path, Ec);
         !Ec && It != std::filesystem::recursive_directory_iterator(); It.increment(Ec))
      Chown(It->path());
  }

private:
  bool WritePasswordFiles(std::string& Error) {
    const std::string Ha1 = WebDigestHex(EVP_md5(), FUser + ":" + Realm() + ":" + FPassword);
    // lighttpd's plain file serves both schemes; apache2 takes a SHA-1 hash
    // for Basic and the htdigest line for Digest.
    unsigned char Sha[EVP_MAX_MD_SIZE];
    unsigned int Len = 0;
    EVP_Digest(FPassword.data(), FPassword.size(), Sha, &Len, EVP_sha1(), nullptr);
    unsigned char B64[64] = {};
    EVP_EncodeBlock(B64, Sha, static_cast<int>(Len));
    if (!WriteWhole(FDir + "/users.plain", FUser + ":" + FPassword + "\n") ||
        !WriteWhole(FDir + "/users.basic",
                    FUser + ":{SHA}" + reinterpret_cast<const char*>(B64) + "\n") ||
        !WriteWhole(FDir + "/users.digest", FUser + ":" + Realm() + ":" + Ha1 + "\n")) {
      Error = "cannot write the password files in " + FDir;
      return false;
    }
    return true;
  }

  bool ConfigureLighttpd(const std::string& Bin, std::vector<std::string>& Argv,
                         std::vector<std::string>&, std::string& Error) {
    std::string C = "server.document-root = \"" + FDir +
                    "/data\"\n"
                    "server.bind = \"127.0.0.1\"\n"
                    "server.port = " +
                    std::to_string(FPort) + "\nserver.errorlog = \"" + FDir +
                    "/error.log\"\n"
                    "server.modules = (\"mod_redirect\", \"mod_webdav\", \"mod_auth\", "
                    "\"mod_authn_file\", \"mod_dirlisting\", \"mod_accesslog\"" +
                    (FTls ? ", \"mod_openssl\"" : "") +
                    ")\n"
                    "server.max-keep-alive-requests = 100000\n"
                    "server.max-keep-alive-idle = 30\n"
                    "server.max-request-size = 0\n"
                    "mimetype.assign = (\".txt\" => \"text/plain\", \".html\" => \"text/html\", "
                    "\".pdf\" => \"application/pdf\", \"\" => \"application/octet-stream\")\n"
                    "webdav.activate = \"enable\"\nwebdav.is-readonly = \"disable\"\n"
                    "webdav.sqlite-db-name = \"" +
                    FDir + "/lock/webdav.db\"\n";
    if (FDepthInfinity) C += "webdav.opts = (\"propfind-depth-infinity\" => \"enable\")\n";
    // A folder's hidden names are listed as the folder holds them.
    C += "accesslog.filename = \"" + AccessLog() + "\"\naccesslog.format = \"%m %U %s\"\n";
    C += "dir-listing.activate = \"enable\"\ndir-listing.encoding = \"utf-8\"\n"
         "dir-listing.hide-dotfiles = \"disable\"\n";
    if (FIndexFiles) C += "index-file.names = (\"index.html\")\n";
    if (!FServerTag.empty()) C += "server.tag = \"" + FServerTag + "\"\n";
    if (FAuth != TWebAuth::None)
      C += "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" + FDir +
           "/users.plain\"\n"
           "auth.require = (\"" +
           (FAuthPrefix.empty() ? "/" : FAuthPrefix) + "\" => (\"method\" => \"" +
           std::string(FAuth == TWebAuth::Basic ? "basic" : "digest") + "\", \"realm\" => \"" +
           Realm() + "\", \"require\" => \"valid-user\"))\n";
    // Names are bytes: a path that is no UTF-8 is served, not refused.
    C += "server.http-parseopts = (\"url-normalize\" => \"disable\", "
         "\"url-normalize-required\" => \"disable\")\n";
    if (FServeAs)
      if (const group* G = ::getgrgid(FGid))
        C += "server.username = \"nobody\"\nserver.groupname = \"" + std::string(G->gr_name) +
             "\"\n";
    if (FTls)
      C += "ssl.engine = \"enable\"\nssl.pemfile = \"" + FDir + "/cert.pem\"\nssl.privkey = \"" +
           FDir + "/key.pem\"\n";
    const std::pair<const char*, const char*> Redirects[] = {{"r301", "301"}, {"r302", "302"},
                                                             {"r307", "307"}, {"c1", "302"},
                                                             {"c2", "302"},   {"c3", "302"}};
    for (const auto& [From, Code] : Redirects) {
      const std::string F = From;
      const std::string To =
          F[0] == 'c' && F[1] != '1' ? "/c" + std::string(1, char(F[1] - 1)) + "/$1" : "/$1";
      C += "$HTTP[\"url\"] =~ \"^/" + F + "/\" { url.redirect = (\"^/" + F + "/(.*)$\" => \"" + To +
           "\") url.redirect-code = " + Code + " }\n";
    }
    if (!WriteWhole(FDir + "/lighttpd.conf", C)) {
      Error = "cannot write " + FDir + "/lighttpd.conf";
      return false;
    }
    Argv = {Bin, "-D", "-f", FDir + "/lighttpd.conf", "-m", FPeerRoot + "/usr/lib/lighttpd"};
    return true;
  }

  bool ConfigureApache(const std::string& Bin, std::vector<std::string>& Argv,
                       std::vector<std::string>& Env, std::string& Error) {
    const std::string M = FPeerRoot + "/usr/lib/apache2/modules/";
    std::string C = "ServerRoot \"" + FDir + "\"\nDefaultRuntimeDir \"" + FDir +
                    "/run\"\nPidFile \"" + FDir +
                    "/run/apache2.pid\"\nListen 127.0.0.1:" + std::to_string(FPort) +
                    "\nServerName 127.0.0.1\nErrorLog \"" + FDir + "/error.log\"\nLogLevel warn\n" +
                    "CustomLog \"" + AccessLog() + "\" \"%m %U %>s %k\"\n" + "CustomLog \"" +
                    AuthLog() + "\" \"%{Authorization}i\"\n";
    if (FServeAs) C += "User nobody\nGroup #" + std::to_string(FGid) + "\n";
    const char* Modules[] = {"mpm_event",  "authz_core",  "authz_user", "authn_core", "authn_file",
                             "auth_basic", "auth_digest", "dav",        "dav_fs",     "autoindex",
                             "dir",        "mime",        "alias",      "headers"};
    for (const char* Mod : Modules)
      C += std::string("LoadModule ") + Mod + "_module " + M + "mod_" + Mod + ".so\n";
    if (FTls)
      C += "LoadModule ssl_module " + M + "mod_ssl.so\nSSLEngine on\nSSLCertificateFile \"" + FDir +
           "/cert.pem\"\nSSLCertificateKeyFile \"" + FDir + "/key.pem\"\n";
    C += "TypesConfig /etc/mime.types\nDavLockDB \"" + FDir +
         "/lock/davlock\"\n"
         "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 30\nTimeout 60\n"
         "LimitRequestBody 0\nDocumentRoot \"" +
         FDir + "/data\"\n";
    if (FDepthInfinity) C += "DavDepthInfinity On\n";
    if (FNoLastModified) C += "Header always unset Last-Modified\nHeader unset Last-Modified\n";
    for (const std::string& U : FMissingPages)
      C += "RedirectMatch 404 ^" + U + "$\n";
    for (const auto& [U, Status] : FFailingPages)
      C += "RedirectMatch " + std::to_string(Status) + " ^" + U + "$\n";
    for (const auto& [U, Status] : FFailingGets)
      C += "<If \"%{REQUEST_METHOD} == 'GET' && %{REQUEST_URI} == '" + U + "'\">\n  Redirect " +
           std::to_string(Status) + "\n</If>\n";
    for (const std::string& U : FPlainPages)
      C += "<LocationMatch \"^" + U +
           "$\">\n  Header set Content-Type text/plain\n</LocationMatch>\n";
    C += "RedirectMatch 301 ^/r301/(.*)$ /$1\nRedirectMatch 302 ^/r302/(.*)$ /$1\n"
         "RedirectMatch 307 ^/r307/(.*)$ /$1\nRedirectMatch 302 ^/c1/(.*)$ /$1\n"
         "RedirectMatch 302 ^/c2/(.*)$ /c1/$1\nRedirectMatch 302 ^/c3/(.*)$ /c2/$1\n"
         "<Directory \"" +
         FDir +
         "/data\">\n  Dav On\n  Options Indexes\n  AllowOverride None\n"
         // A folder's page carries the folder's time, and names the server
         // refuses are listed all the same, as lighttpd's pages do.
         "  IndexOptions TrackModified ShowForbidden" +
         std::string(FNoLastModified ? " FancyIndexing" : "") + "\n";
    if (FAuth == TWebAuth::None)
      C += "  Require all granted\n";
    else if (FAuth == TWebAuth::Basic)
      C += std::string("  AuthType Basic\n  AuthName \"") + Realm() +
           "\"\n  AuthBasicProvider file\n  AuthUserFile \"" + FDir +
           "/users.basic\"\n  Require valid-user\n";
    else
      C += std::string("  AuthType Digest\n  AuthName \"") + Realm() +
           "\"\n  AuthDigestProvider file\n  AuthUserFile \"" + FDir +
           "/users.digest\"\n  Require valid-user\n";
    C += "</Directory>\n";
    if (!WriteWhole(FDir + "/apache2.conf", C)) {
      Error = "cannot write " + FDir + "/apache2.conf";
      return false;
    }
    // A pid file left by a killed server stops the next start.
    std::error_code Ec;
    std::filesystem::remove(FDir + "/run/apache2.pid", Ec);
    // The APR libraries and their database drivers are unpacked beside it.
    Env.push_back("LD_LIBRARY_PATH=" + FPeerRoot + "/usr/lib/x86_64-linux-gnu");
    // Index pages write the times of the server's zone.
    Env.push_back("TZ=UTC");
    Argv = {Bin, "-X", "-f", FDir + "/apache2.conf"};
    return true;
  }

  TWebServerKind FKind;
  std::string FDir;
  std::string FPeerRoot;
  std::string FServerTag;
  std::string FAuthPrefix;
  bool FTls = false, FCaSigned = false, FDepthInfinity = false, FServeAs = false,
       FIndexFiles = false, FNobody = false, FNoLastModified = false;
  std::vector<std::string> FMissingPages, FPlainPages;
  std::vector<std::pair<std::string, int>> FFailingPages, FFailingGets;
  TWebAuth FAuth = TWebAuth::None;
  std::string FUser = "qvtester", FPassword = "Pw-7f3a!secret";
  uint16_t FPort = 0;
  uid_t FUid = 0;
  gid_t FGid = 0;
  TServerProcess FProcess;
};

} // namespace peers
