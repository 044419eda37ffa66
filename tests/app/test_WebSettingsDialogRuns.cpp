// Whole runs of profiles made in the web GUI as a browser makes them: the
// editor's form posted to "post_profilesettings.php" with the side's path
// and login, then the side's internet settings dialog posted there too,
// and the stored profile run with "/RUN=" against a server of the test's
// own (vsftpd, sshd, lighttpd, an rsync daemon, s3rver, azurite, a Glacier
// service, the cloud test services). Each side is then read back through
// the service's own listing, and the dialog through its reply.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "TestLabels.h"
#include "CloudRunSupport.h"
#include "DateUtils.h"
#include "DropboxContentHash.h"
#include "FtpRunSupport.h"
#include "QVJSON.h"
#include "SyncProfileBaseClass.h"
#include "US3Storage.h"
#include "WebEditorReplies.h"
#include "WebEndpoints.h"
#include "WebHost.h"
#include "WebJson.h"
#include "WebRequest.h"
#include "WebSession.h"
#include "webgui/WebHostTestSupport.h"
#include "peers/AzureBackDoor.h"
#include "peers/FakeCloudServers.h"
#include "peers/GlacierServer.h"
#include "peers/RsyncServers.h"
#include "peers/S3Servers.h"
#include "peers/WebServers.h"

namespace websettingsdialogruns {

using namespace ftp_runs;

// A file of a side by its path below the side's base: its size and what
// shows its bytes (the bytes, or the service's hash of them).
using TFiles = std::map<std::string, std::string>;

// A kind of side whose server runs here, as the editor and its dialog
// give it.
class TDialogSide {
public:
  virtual ~TDialogSide() = default;
  virtual bool Start(const std::string& Dir, const std::string& Ini, std::string& Error) = 0;
  virtual void Stop() {}
  // The name of the dialog (the protocol name of its form).
  virtual std::string Protocol() const = 0;
  // The side's path as the editor shows it, and as it posts it with the
  // login.
  virtual std::string DisplayPath() const = 0;
  virtual std::string PostedPath() const = 0;
  // The dialog's keys as the browser posts them (without the common ones).
  virtual std::string Dialog() const = 0;
  // Every file below the side's base, through the service.
  virtual TFiles Files() = 0;
  // What Files shows for a file of these bytes.
  virtual std::string Shown(const std::string& Bytes) const {
    return std::to_string(Bytes.size()) + " " + Bytes;
  }
  // A file made on the server's side, for the way back; false when the
  // side only takes uploads.
  virtual bool Put(const std::string& Rel, const std::string& Bytes) = 0;
  // A secret of the side that no output may hold.
  virtual std::string Secret() const = 0;
  // A key of the dialog and a value of it with which the side is not
  // reached (the proof that the run used the key); none when empty.
  virtual std::pair<std::string, std::string> Breaking() const { return {}; }
  // A side a run only reads from (a web server's folder).
  virtual bool OnlyDownloads() const { return false; }
  // What the run's command line adds, as a user gives it.
  virtual std::vector<std::string> RunSwitches() const { return {}; }
};

std::string Port(uint16_t P) {
  return std::to_string(P);
}

// A side whose server serves a folder of this machine (Remote), owned by
// the server's account.
class TServedFolderSide : public TDialogSide {
public:
  TFiles Files() override { return ContentsBelow(Remote); }
  bool Put(const std::string& Rel, const std::string& Bytes) override {
    const std::filesystem::path At(Remote + "/" + Rel);
    if (At.parent_path() != Remote) {
      std::filesystem::create_directories(At.parent_path());
      Own(At.parent_path());
    }
    if (!WriteFileText(At, Bytes)) return false;
    Own(At);
    return true;
  }

protected:
  // Makes the folder At the server's Remote.
  void Serve(const std::string& At) {
    Remote = At;
    std::filesystem::create_directories(Remote);
    Own(Remote);
  }
  virtual void Own(const std::string&) {}
  std::string Remote;
};

// ---- FTP over TLS on vsftpd, which refuses logins without it

class TFtpsSide : public TServedFolderSide {
public:
  explicit TFtpsSide(TFtpServerTls Tls) : Tls(Tls) {}
  bool Start(const std::string& Dir, const std::string&, std::string& Error) override {
    std::filesystem::create_directories(Dir + "/server");
    Server = std::make_unique<TFtpServer>(TFtpServerKind::Vsftpd, Tls, Dir + "/server");
    Server->SignWithTestCa();
    if (!Server->Start(Error)) return false;
    Serve(Server->LocalWork() + "/data");
    Trust = std::make_unique<TTrustedCa>(Server->CaFile());
    return true;
  }
  void Stop() override {
    Trust.reset();
    if (Server) Server->Stop();
  }
  std::string Protocol() const override { return "FTP"; }
  // The certificate names localhost; the port is the dialog's.
  std::string DisplayPath() const override {
    const std::string Work = Server->WorkFolder() == "/" ? "" : Server->WorkFolder();
    return "ftp://localhost" + Work + "/data/";
  }
  std::string PostedPath() const override {
    return UTF8Encode(UrlWithLogin(UTF8Decode(DisplayPath()), UTF8Decode(Server->User()),
                                   UTF8Decode(Server->Password())));
  }
  std::string Dialog() const override {
    const char* Mode = Tls == TFtpServerTls::Implicit
                           ? "rbIntProtSet_FTP_Security_security_implisit_tsl"
                           : "rbIntProtSet_FTP_Security_security_explisit_tsl";
    return R"("internet_protocol_FTP_LibraryComboIndex":"0","internet_protocol_FTP_port":")" +
           Port(Server->Port()) + R"(","internet_protocol_FTP_passive_mode":"true",
              "internet_protocol_FTP_adv_CharsetComboIndex":"1",
              "internet_protocol_FTP_Security_Mode_Group":")" +
           Mode + R"(","internet_protocol_FTP_Auth_Cmd_Group":"rbIntProtSet_FTP_Security_TLS",
              "internet_protocol_FTP_Version_Group":"rbIntProtSet_FTP_Security_TLSv_1_1_2")";
  }
  std::string Secret() const override { return Server->Password(); }

  // vsftpd refuses a log-in without TLS; a client without TLS on the
  // implicit port waits out its time-out for a greeting: the port there.
  std::pair<std::string, std::string> Breaking() const override {
    if (Tls == TFtpServerTls::Implicit) return {"internet_protocol_FTP_port", "1"};
    return {"internet_protocol_FTP_Security_Mode_Group", "rbIntProtSet_FTP_Security_security_none"};
  }

  void Own(const std::string& Path) override { Server->Own(Path); }

private:
  TFtpServerTls Tls;
  std::unique_ptr<TFtpServer> Server;
  std::unique_ptr<TTrustedCa> Trust;
};

// ---- SFTP on sshd: the port only in the dialog

class TSftpSide : public TServedFolderSide {
public:
  // The dialog's library: 0 SFTP, 1 SCP, 2 the shell's own commands.
  explicit TSftpSide(int Library) : Library(Library) {}
  bool Start(const std::string& Dir, const std::string&, std::string& Error) override {
    std::filesystem::create_directories(Dir + "/server");
    // The server's account reaches its data folder through the test's.
    if (chmod(Dir.c_str(), 0755) != 0) return false;
    Server = std::make_unique<peers::TSshServer>(Dir + "/server");
    Server->WantPasswordAccount();
    if (!Server->Start(Error)) return false;
    Serve(Server->Data() + "/data");
    return true;
  }
  void Stop() override {
    if (Server) Server->Stop();
  }
  std::string Protocol() const override { return "SSH"; }
  std::string DisplayPath() const override { return "sftp://127.0.0.1" + Remote + "/"; }
  std::string PostedPath() const override {
    return UTF8Encode(UrlWithLogin(UTF8Decode(DisplayPath()), UTF8Decode(Server->PasswordUser()),
                                   UTF8Decode(Server->Password())));
  }
  std::string Dialog() const override {
    return R"("internet_protocol_SSH_LibraryComboIndex":")" + std::to_string(Library) +
           R"(","internet_protocol_SSH_port_number":")" + Port(Server->Port()) +
           R"(","internet_protocol_SSH_adv_CharsetComboIndex":"1",
              "internet_protocol_SSH_adv_verify_destination_file":"true",
              "internet_protocol_SSH_absolutepath":"true")";
  }
  std::string Secret() const override { return Server->Password(); }
  // The server's key taken as a user takes it on a first run.
  std::vector<std::string> RunSwitches() const override { return {"/ACCEPTSERVER"}; }

  std::pair<std::string, std::string> Breaking() const override {
    return {"internet_protocol_SSH_port_number", "1"};
  }

  void Own(const std::string& Path) override { Server->Own(Path); }

private:
  int Library;
  std::unique_ptr<peers::TSshServer> Server;
};

// ---- WebDAV on lighttpd asking for Digest: library and authentication
// chosen in the dialog

class TWebDavSide : public TServedFolderSide {
public:
  bool Start(const std::string& Dir, const std::string&, std::string& Error) override {
    std::filesystem::create_directories(Dir + "/web");
    if (chmod(Dir.c_str(), 0755) != 0) return false;
    Server = std::make_unique<peers::TWebServer>(peers::TWebServerKind::Lighttpd, Dir + "/web");
    Server->RequireAuth(peers::TWebAuth::Digest);
    Server->SetPassword(Password);
    Server->ServeAsNobody();
    if (!Server->Start(Error)) return false;
    Serve(Server->LocalData() + "/data");
    return true;
  }
  void Stop() override {
    if (Server) Server->Stop();
  }
  std::string Protocol() const override { return "WebDAV"; }
  std::string DisplayPath() const override {
    return "http://127.0.0.1:" + Port(Server->Port()) + "/data/";
  }
  std::string PostedPath() const override {
    return UTF8Encode(
        UrlWithLogin(UTF8Decode(DisplayPath()), UTF8Decode(Server->User()), UTF8Decode(Password)));
  }
  std::string Dialog() const override {
    return R"("internet_protocol_WebDAV_LibraryComboIndex":"2",
              "internet_protocol_WebDAV_AuthenticationComboIndex":"3",
              "internet_protocol_WebDAV_adv_CharsetComboIndex":"1")";
  }
  std::string Secret() const override { return Password; }

  void Own(const std::string& Path) override { Server->Own(Path); }

private:
  std::unique_ptr<peers::TWebServer> Server;
  std::string Remote;
  const std::string Password = "davDialogPw74";
};

// ---- a web server's folder read as plain HTTP: the dialog's choice makes
// an "http://" side no WebDAV one, and gives its port

class THttpSide : public TServedFolderSide {
public:
  bool Start(const std::string& Dir, const std::string&, std::string& Error) override {
    std::filesystem::create_directories(Dir + "/web");
    Server = std::make_unique<peers::TWebServer>(peers::TWebServerKind::Lighttpd, Dir + "/web");
    if (!Server->Start(Error)) return false;
    Serve(Server->LocalData() + "/tree");
    return true;
  }
  void Stop() override {
    if (Server) Server->Stop();
  }
  std::string Protocol() const override { return "HTTP"; }
  std::string DisplayPath() const override { return "http://127.0.0.1/tree/"; }
  std::string PostedPath() const override { return DisplayPath(); }
  std::string Dialog() const override {
    return R"("internet_protocol_HTTP_port":")" + Port(Server->Port()) +
           R"(","internet_protocol_HTTP_HTML_download_and_parse":"false",
              "internet_protocol_HTTP_HTML_LinksAboveComboIndex":"0",
              "internet_protocol_HTTP_HTML_LinksToOtherDomainsComboIndex":"0")";
  }
  bool OnlyDownloads() const override { return true; }
  std::string Secret() const override { return "no secret of a public folder"; }
  std::pair<std::string, std::string> Breaking() const override {
    return {"internet_protocol_HTTP_port", "1"};
  }

private:
  std::unique_ptr<peers::TWebServer> Server;
};

// ---- an rsync daemon's module: the direct library and the port of the
// dialog

class TRsyncSide : public TServedFolderSide {
public:
  bool Start(const std::string& Dir, const std::string&, std::string& Error) override {
    std::filesystem::create_directories(Dir + "/daemon");
    Daemon = std::make_unique<peers::TRsyncDaemon>(Dir + "/daemon");
    if (!Daemon->Start(Error)) return false;
    Serve(Daemon->Data() + "/data");
    return true;
  }
  void Stop() override {
    if (Daemon) Daemon->Stop();
  }
  std::string Protocol() const override { return "RSync"; }
  std::string DisplayPath() const override {
    return "rsync://127.0.0.1/" + peers::TRsyncDaemon::Module() + "/data/";
  }
  std::string PostedPath() const override {
    return UTF8Encode(UrlWithLogin(UTF8Decode(DisplayPath()),
                                   UTF8Decode(peers::TRsyncDaemon::User()),
                                   UTF8Decode(peers::TRsyncDaemon::Password())));
  }
  std::string Dialog() const override {
    return R"("internet_protocol_RSync_LibraryComboIndex":"1","internet_protocol_Rsync_port_number":")" +
           Port(Daemon->Port()) + R"(","internet_protocol_Rsync_adv_CharsetComboIndex":"1")";
  }
  std::string Secret() const override { return peers::TRsyncDaemon::Password(); }

  std::pair<std::string, std::string> Breaking() const override {
    return {"internet_protocol_Rsync_port_number", "1"};
  }

private:
  std::unique_ptr<peers::TRsyncDaemon> Daemon;
};

// ---- Azure blobs on azurite: its account's endpoint and port in the login

class TAzureSide : public TDialogSide {
public:
  bool Start(const std::string& Dir, const std::string&, std::string& Error) override {
    std::filesystem::create_directories(Dir + "/azurite");
    if (!Server.Start(Dir + "/azurite", Error)) return false;
    Door = std::make_unique<peers::TAzureBackDoor>(Server);
    Door->Client.CreateContainer(Container);
    return true;
  }
  void Stop() override { Server.Stop(); }
  std::string Protocol() const override { return "Azure"; }
  std::string DisplayPath() const override { return "az://" + Container + "/data/"; }
  std::string PostedPath() const override {
    return UTF8Encode(
        UrlWithLogin(UTF8Decode(DisplayPath()),
                     UTF8Decode(peers::kAzuriteAccount + ".127.0.0.1:" + Port(Server.Port())),
                     UTF8Decode(peers::kAzuriteKey)));
  }
  std::string Dialog() const override {
    return R"("internet_protocol_Azure_allow_ipv6":"true",
              "internet_protocol_Azure_adv_cache_control":"0",
              "internet_protocol_Azure_recursive_listing":"true",
              "IntProtSet_Azure_Version_Group":"rbIntProtSet_Azure_Security_None")";
  }
  TFiles Files() override {
    TFiles M;
    TElDataStorageObjectList L;
    Door->Client.List(Container, std::string(), L, "data/", std::string(), 0, nullptr, false, true,
                      false);
    for (const auto& O : L) {
      TStringStream S;
      Door->Client.ReadObject(Container, O->Name, &S);
      M[O->Name.substr(5)] = Shown(S.DataString());
    }
    return M;
  }
  bool Put(const std::string& Rel, const std::string& Bytes) override {
    TStringStream S(Bytes);
    Door->Client.WriteObject(Container, "data/" + Rel, &S,
                             25569.0 + double(time(nullptr) - 600) / 86400.0,
                             "binary/octet-stream");
    return true;
  }
  std::string Secret() const override { return peers::kAzuriteKey; }

private:
  peers::TAzuriteServer Server;
  std::unique_ptr<peers::TAzureBackDoor> Door;
  std::string Container = "dialog" + std::to_string(getpid());
};

// ---- Amazon S3 on s3rver

class TS3Side : public TDialogSide {
public:
  bool Start(const std::string& Dir, const std::string&, std::string& Error) override {
    std::filesystem::create_directories(Dir + "/s3");
    if (!Server.Start(Dir + "/s3", Error)) return false;
    Door = peers::BackDoorClient(Server);
    Door->CreateBucket(Bucket, blStandard);
    return true;
  }
  void Stop() override { Server.Stop(); }
  std::string Protocol() const override { return "Amazon S3"; }
  std::string DisplayPath() const override {
    return "S3://" + Bucket + "@" + Server.Host() + "/data/";
  }
  std::string PostedPath() const override { return peers::S3rverUrl(Server.Host(), Bucket); }
  std::string Dialog() const override {
    return R"("internet_protocol_AmazonS3_recursive_listing":"true",
              "internet_protocol_AmazonS3_reduced_redundancy":"0",
              "internet_protocol_AmazonS3_make_uploaded_files_pub_available":"false",
              "IntProtSet_AmazonS3_Version_Group":"rbIntProtSet_AmazonS3_Security_None")";
  }
  TFiles Files() override {
    TFiles M;
    for (const auto& [Key, Data] : peers::ObjectsBelow(*Door, Bucket, "data/"))
      M[Key] = Shown(Data);
    return M;
  }
  bool Put(const std::string& Rel, const std::string& Bytes) override {
    TStringStream S(Bytes);
    return Door->PutS3Object(Bucket, S3UriEncode("data/" + Rel, false), &S, true, false, false, 0,
                             false, 0);
  }
  std::string Secret() const override {
    return std::string(peers::kS3rverKey) + "+.}#:${-" + peers::kS3rverSecret;
  }

private:
  peers::TS3rver Server;
  std::unique_ptr<TS3Storage> Door;
  std::string Bucket = "dialog" + std::to_string(getpid());
};

// ---- Glacier on the tests' service: uploads only

class TGlacierSide : public TDialogSide {
public:
  bool Start(const std::string& Dir, const std::string& Ini, std::string& Error) override {
    std::filesystem::create_directories(Dir + "/vault");
    Server = std::make_unique<peers::TGlacierServer>(Dir + "/vault");
    // The dialog's region 11 is this one: another is refused by the service.
    Server->SetRegion("eu-west-2");
    Server->SetCredentials("AKIDDIALOG0000000001", "dialogSecret7f3aKq9w");
    if (!Server->Start(Error)) return false;
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("GlacierEndpoint", "http://127.0.0.1:" + Port(Server->Port()), u"Main");
    DoneQVUtilsSettings();
    return true;
  }
  void Stop() override {
    if (Server) Server->Stop();
  }
  std::string Protocol() const override { return "Glacier"; }
  std::string DisplayPath() const override { return "gl://backup/"; }
  std::string PostedPath() const override {
    return UTF8Encode(UrlWithLogin(u"gl://backup/", UTF8Decode(Server->AccessKey()),
                                   UTF8Decode(Server->Secret())));
  }
  std::string Dialog() const override {
    return R"("internet_protocol_Glacier_RegionComboIndex":"11",
              "internet_protocol_Glacier_recursive_listing":"true",
              "IntProtSet_Glacier_Security_Mode_Group":"rbIntProtSet_Glacier_Security_None")";
  }
  // The archives: description and bytes.
  TFiles Files() override {
    TFiles M;
    const std::string S = Server->State();
    for (size_t P = 0; (P = S.find("\"description\":\"", P)) != std::string::npos; ++P) {
      const size_t From = P + 15, To = S.find('"', From);
      const size_t IdEnd = S.rfind("\":{", P);
      const size_t IdStart = S.rfind('"', IdEnd - 1) + 1;
      const std::string Bytes =
          ReadFileText(Server->DataDir() + "/archives/" + S.substr(IdStart, IdEnd - IdStart));
      if (!Bytes.empty()) M[S.substr(From, To - From)] = Shown(Bytes);
    }
    return M;
  }
  bool Put(const std::string&, const std::string&) override { return false; }
  std::string Secret() const override { return Server->Secret(); }

  // A region the service does not serve.
  std::pair<std::string, std::string> Breaking() const override {
    return {"internet_protocol_Glacier_RegionComboIndex", "0"};
  }

private:
  std::unique_ptr<peers::TGlacierServer> Server;
};

// A program setting of section Main in the run's configuration.
void SetInMain(const std::string& Ini, const std::vector<std::pair<const char*, std::string>>& KV) {
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  for (const auto& [K, V] : KV)
    WriteSettingAnsi(K, V, u"Main");
  DoneQVUtilsSettings();
}

// The service's endpoints (each of Urls) and the tokens an earlier
// authorisation left for the account Id on that server.
void KeepServiceSettings(const std::string& Ini, const std::vector<const char*>& Urls,
                         const std::string& Origin, const std::string& Id,
                         const std::string& Tokens) {
  std::vector<std::pair<const char*, std::string>> KV;
  for (const char* K : Urls)
    KV.emplace_back(K, Origin);
  SetInMain(Ini, KV);
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  cloud_runs::KeepTokens(cloud_runs::VaultID(Id, Origin),
                         peers::FakeJsonString(Tokens, "access_token"),
                         peers::FakeJsonString(Tokens, "refresh_token"));
  DoneQVUtilsSettings();
}

std::string ReplyId(const std::string& Body) {
  const TBytes B(Body.begin(), Body.end());
  try {
    std::unique_ptr<TJSONObject> O(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(B, 0, int32_t(B.size()), true)));
    return O ? cloud_runs::JsonStr(O.get(), u"id") : std::string();
  } catch (const std::exception&) {
    return std::string();
  }
}

// ---- the cloud drives on the tests' services: the dialog's protocol name
// chooses the drive; the OAuth client is the login, the account's tokens
// are those an earlier authorisation left

// What a drive's side is and how its service's dump shows its files.
struct TDrive {
  const char* Protocol;
  const char* Host; // the side's server
  const char* Client;
  const char* ClientSecret;
  const char16_t* PathKey;
  const char16_t* FolderKey; // an item whose FolderKey is FolderValue is a folder
  const char* FolderValue;
  const char16_t* HashKey;
  std::string (*Hash)(const std::string&);
};

template <class TServer> class TDriveSide : public TDialogSide {
public:
  explicit TDriveSide(const TDrive& D) : D(D) {}
  void Stop() override { Server.Stop(); }
  std::string Protocol() const override { return D.Protocol; }
  std::string DisplayPath() const override { return std::string("ext://") + D.Host + "/Base/"; }
  std::string PostedPath() const override {
    return UTF8Encode(
        UrlWithLogin(UTF8Decode(DisplayPath()), UTF8Decode(D.Client), UTF8Decode(D.ClientSecret)));
  }
  // The dialog of the drives without a group of their own.
  std::string Dialog() const override {
    return R"("internet_protocol_GDrive_allow_ipv6":"true",
              "internet_protocol_GDrive_recursive_listing":"true",
              "internet_protocol_GDrive_proxy_proxy_type":"0")";
  }
  TFiles Files() override {
    TFiles M;
    cloud_runs::ForEachBelowBase(Server.Control("GET", "dump").Body, D.PathKey,
                                 [&](TJSONObject* E, const std::string& Rel) {
                                   if (cloud_runs::JsonStr(E, D.FolderKey) == D.FolderValue ||
                                       cloud_runs::JsonStr(E, u"trashed") == "true")
                                     return;
                                   M[Rel] = std::to_string(cloud_runs::JsonInt(E, u"size")) + " " +
                                            cloud_runs::JsonStr(E, D.HashKey);
                                 });
    return M;
  }
  std::string Shown(const std::string& Bytes) const override {
    return std::to_string(Bytes.size()) + " " + D.Hash(Bytes);
  }
  std::string Secret() const override { return D.ClientSecret; }

protected:
  // Starts the service with its settings in Ini; the tokens' Bearer header.
  bool StartService(const std::string& Dir, const std::string& Ini, std::string& Error,
                    const std::vector<const char*>& Urls, const std::string& TokenId) {
    if (!Server.Start(Dir, Error)) return false;
    const std::string Tok = Server.IssueTokens();
    Bearer = "Authorization: Bearer " + peers::FakeJsonString(Tok, "access_token") + "\r\n";
    KeepServiceSettings(Ini, Urls, Server.Origin(), TokenId, Tok);
    return true;
  }
  TServer Server;
  std::string Bearer;
  TDrive D;
};

std::string DropboxHash(const std::string& Bytes) {
  return std::string(DropboxContentHashOfText(Bytes));
}
std::string Sha1Hash(const std::string& Bytes) {
  return cloud_runs::DigestHex(Bytes, EVP_sha1());
}
std::string Sha256Hash(const std::string& Bytes) {
  return cloud_runs::DigestHex(Bytes, EVP_sha256());
}

class TDropboxSide : public TDriveSide<peers::TFakeDropboxServer> {
public:
  TDropboxSide()
      : TDriveSide({"DropBoxV2", "Dropbox", "qv-dropbox", "qv-dropbox-secret", u"path_display",
                    u"tag", "folder", u"content_hash", DropboxHash}) {}
  bool Start(const std::string& Dir, const std::string& Ini, std::string& Error) override {
    if (!StartService(Dir, Ini, Error, {"DropboxAPIURL", "DropboxContentURL", "DropboxAuthURL"},
                      std::string("dropboxv2_") + D.Client))
      return false;
    const auto R =
        Server.Request("POST", "/2/files/create_folder_v2", R"({"path": "/Base"})", Bearer);
    if (R.Status == 200) return true;
    Error = "the base folder was not made: " + R.Body;
    return false;
  }
  bool Put(const std::string& Rel, const std::string& Bytes) override {
    return Server
               .Request("POST", "/2/files/upload", Bytes,
                        Bearer + "Dropbox-API-Arg: {\"path\":\"/Base/" + Rel +
                            "\",\"mode\":\"add\"}\r\nContent-Type: application/octet-stream\r\n")
               .Status == 200;
  }
};

// Google Drive: the group with the documents, none converted either way.
class TGDriveSide : public TDriveSide<peers::TFakeGDriveServer> {
public:
  TGDriveSide()
      : TDriveSide({"Google Drive", "Google Drive", "qv-test.apps.googleusercontent.com",
                    "qv-test-secret", u"path", u"mimeType", "application/vnd.google-apps.folder",
                    u"md5", cloud_runs::Md5Hex}) {}
  bool Start(const std::string& Dir, const std::string& Ini, std::string& Error) override {
    if (!StartService(Dir, Ini, Error, {"GoogleDriveAPIURL", "GoogleDriveAccountsURL"},
                      std::string("google_") + D.Client))
      return false;
    BaseId = ReplyId(
        Server
            .Request(
                "POST", "/drive/v3/files",
                R"({"name":"Base","mimeType":"application/vnd.google-apps.folder","parents":[")" +
                    Server.RootId() + "\"]}",
                Bearer)
            .Body);
    if (!BaseId.empty()) return true;
    Error = "the base folder was not made";
    return false;
  }
  std::string Dialog() const override {
    return R"("internet_protocol_GDrive_adv_enable_doc_convercion":"false",
              "internet_protocol_GDrive_create_links":"false",
              "internet_protocol_GDrive_allow_ipv6":"true",
              "internet_protocol_GDrive_proxy_proxy_type":"0",
              "internet_protocol_GDrive_clenup_in_folder":"false",
              "internet_protocol_GDrive_recursive_listing":"true",
              "GDocs_Spreads_Group":"rbGDocs_Spread_ods")";
  }
  bool Put(const std::string& Rel, const std::string& Bytes) override {
    const std::string Id = ReplyId(
        Server.Request("POST", "/upload/drive/v3/files?uploadType=media", Bytes, Bearer).Body);
    return !Id.empty() && Server.Request("PATCH",
                                         "/drive/v3/files/" + Id + "?addParents=" + BaseId +
                                             "&removeParents=" + Server.RootId(),
                                         "{\"name\":\"" + Rel + "\"}", Bearer)
                                  .Status == 200;
  }

private:
  std::string BaseId;
};

class TBoxSide : public TDriveSide<peers::TFakeBoxServer> {
public:
  TBoxSide()
      : TDriveSide({"Box", "Box", "qv-box", "qv-box-secret", u"path", u"type", "folder", u"sha1",
                    Sha1Hash}) {}
  bool Start(const std::string& Dir, const std::string& Ini, std::string& Error) override {
    if (!StartService(Dir, Ini, Error, {"BoxAPIURL", "BoxUploadURL", "BoxWebURL"},
                      std::string("box_") + D.Client))
      return false;
    const auto R =
        Server.Request("POST", "/2.0/folders", R"({"name":"Base","parent":{"id":"0"}})", Bearer);
    BaseId = peers::FakeJsonString(R.Body, "id");
    if (R.Status == 201 && !BaseId.empty()) return true;
    Error = "the base folder was not made: " + R.Body;
    return false;
  }
  bool Put(const std::string& Rel, const std::string& Bytes) override {
    return Server
               .Control("POST", "put",
                        "{\"parentId\":\"" + BaseId + "\",\"name\":\"" + Rel + "\",\"text\":\"" +
                            Bytes + "\"}")
               .Status == 200;
  }

private:
  std::string BaseId;
};

// A drive of a name no dialog group knows.
class TOrangeSide : public TDriveSide<peers::TFakeOrangeServer> {
public:
  TOrangeSide()
      : TDriveSide({"orange.fr", "orange.fr", "qv-orange", "qv-orange-secret", u"path", u"folder",
                    "true", u"sha256", Sha256Hash}) {}
  bool Start(const std::string& Dir, const std::string& Ini, std::string& Error) override {
    if (!StartService(Dir, Ini, Error, {"OrangeLoginURL", "OrangeAPIURL", "OrangeContentURL"},
                      std::string("orange_") + D.Client))
      return false;
    if (Server.Control("PUT", "folder?path=/Base").Status == 200) return true;
    Error = "the base folder was not made";
    return false;
  }
  bool Put(const std::string& Rel, const std::string& Bytes) override {
    return Server.Control("PUT", "file?path=/Base/" + Rel, Bytes).Status == 200;
  }
};

// ---- B2 on the tests' service: a store of the Azure dialog's group

class TB2Side : public TDialogSide {
public:
  static constexpr const char* Account = "qv-b2-account";
  static constexpr const char* AppKey = "qv-b2-dialog-key-secret";
  static constexpr const char* Bucket = "qv-dialog-bucket";
  bool Start(const std::string& Dir, const std::string& Ini, std::string& Error) override {
    if (!Server.Start(Dir, Error, {"--app-key", AppKey})) return false;
    SetInMain(Ini, {{"B2AuthURL", Server.Origin()}});
    return true;
  }
  void Stop() override { Server.Stop(); }
  std::string Protocol() const override { return "B2"; }
  std::string DisplayPath() const override { return std::string("ext://") + Bucket + "/Base/"; }
  std::string PostedPath() const override {
    return UTF8Encode(
        UrlWithLogin(UTF8Decode(DisplayPath()), UTF8Decode(Account), UTF8Decode(AppKey)));
  }
  std::string Dialog() const override {
    return R"("internet_protocol_Azure_allow_ipv6":"true",
              "internet_protocol_Azure_adv_cache_control":"0",
              "internet_protocol_Azure_recursive_listing":"true",
              "internet_protocol_Azure_proxy_proxy_typeIndex":"0",
              "IntProtSet_Azure_Version_Group":"rbIntProtSet_Azure_Security_TLS")";
  }
  // The newest version of every name below "Base/": its size and SHA-1.
  TFiles Files() override {
    TFiles M;
    const std::string Text = Server.State();
    const TBytes B(Text.begin(), Text.end());
    std::unique_ptr<TJSONObject> S(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(B, 0, int32_t(B.size()), true)));
    auto* Buckets = S ? dynamic_cast<TJSONArray*>(S->GetValue(u"buckets")) : nullptr;
    for (int32_t I = 0; Buckets && I < Buckets->Count(); ++I) {
      auto* Bk = dynamic_cast<TJSONObject*>(Buckets->Get(I));
      if (cloud_runs::JsonStr(Bk, u"bucketName") != Bucket) continue;
      auto* V = dynamic_cast<TJSONArray*>(Bk->GetValue(u"versions"));
      std::set<std::string> Seen;
      for (int32_t K = 0; V && K < V->Count(); ++K) {
        auto* F = dynamic_cast<TJSONObject*>(V->Get(K));
        const std::string Name = cloud_runs::JsonStr(F, u"fileName");
        const std::string Action = cloud_runs::JsonStr(F, u"action");
        if (Action == "start" || !Seen.insert(Name).second) continue;
        if (Action == "upload" && Name.rfind("Base/", 0) == 0)
          M[Name.substr(5)] = std::to_string(cloud_runs::JsonInt(F, u"contentLength")) + " " +
                              cloud_runs::JsonStr(F, u"contentSha1");
      }
    }
    return M;
  }
  std::string Shown(const std::string& Bytes) const override {
    return std::to_string(Bytes.size()) + " " + cloud_runs::DigestHex(Bytes, EVP_sha1());
  }
  // Seeded with its bytes in base64: only the one text of the test.
  bool Put(const std::string& Rel, const std::string& Bytes) override {
    if (Bytes != "served here") return false;
    return Server
               .Control("POST", "b2/seed",
                        std::string("{\"bucketName\":\"") + Bucket + "\",\"fileName\":\"Base/" +
                            Rel + "\",\"data\":\"c2VydmVkIGhlcmU=\"}")
               .Status == 200;
  }
  std::string Secret() const override { return AppKey; }

private:
  peers::TFakeB2Server Server;
};

// ---- Box and a drive of a name no group knows (orange.fr) on the tests'

std::unique_ptr<TDialogSide> MakeSide(const std::string& Kind) {
  if (Kind == "SFTP") return std::make_unique<TSftpSide>(0);
  if (Kind == "SCP") return std::make_unique<TSftpSide>(1);
  if (Kind == "SSHShell") return std::make_unique<TSftpSide>(2);
  if (Kind == "WebDAV") return std::make_unique<TWebDavSide>();
  if (Kind == "RSync") return std::make_unique<TRsyncSide>();
  if (Kind == "HTTP") return std::make_unique<THttpSide>();
  if (Kind == "S3") return std::make_unique<TS3Side>();
  if (Kind == "Azure") return std::make_unique<TAzureSide>();
  if (Kind == "FTPSExplicit") return std::make_unique<TFtpsSide>(TFtpServerTls::Explicit);
  if (Kind == "FTPSImplicit") return std::make_unique<TFtpsSide>(TFtpServerTls::Implicit);
  if (Kind == "Glacier") return std::make_unique<TGlacierSide>();
  if (Kind == "GoogleDrive") return std::make_unique<TGDriveSide>();
  if (Kind == "B2") return std::make_unique<TB2Side>();
  if (Kind == "Box") return std::make_unique<TBoxSide>();
  if (Kind == "Orange") return std::make_unique<TOrangeSide>();
  return std::make_unique<TDropboxSide>();
}

class WebSettingsDialogRuns : public RemoteRunTest,
                              public ::testing::WithParamInterface<std::string> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "locks"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    ASSERT_EQ(chmod((Dir + "/locks").c_str(), 0700), 0);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", (Dir + "/locks").c_str());
    Side = MakeSide(GetParam());
    std::string Error;
    ASSERT_TRUE(Side->Start(Dir, Ini, Error)) << Error;
    // The web GUI's handlers in this process, on the run's configuration.
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    InstallWebHost();
    RegisterEditorEndpoints();
    TWebSessionList::Release(WebSessions().NewSession(u"dialog-token", NowUniversal()));
  }
  void TearDown() override {
    WebSessions().Clear();
    DoneQVUtilsSettings();
    if (Side) Side->Stop();
  }
  static TWebReply Call(const char* Document, TWebRequest& R) { return CallEndpoint(Document, R); }
  // A post to the save as the browser sends it: the reply's text, or the
  // raised message after "raised: ".
  static std::string Save(const std::string& Json) {
    TWebRequest R;
    R.Method = "POST";
    R.FormParams = Json;
    try {
      return Call("post_profilesettings.php", R).ContentText;
    } catch (const Exception& E) {
      return "raised: " + UTF8Encode(E.Message());
    }
  }
  static std::unique_ptr<TJSONObject> ObjectOf(const std::string& Text) {
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(UTF8Decode(Text)));
    if (auto* A = dynamic_cast<TJSONArray*>(V.get()); A && A->Count() == 1)
      return std::unique_ptr<TJSONObject>(static_cast<TJSONObject*>(A->Get(0)->Clone()));
    if (auto* O = dynamic_cast<TJSONObject*>(V.get()))
      return std::unique_ptr<TJSONObject>(O->Clone());
    ADD_FAILURE() << "no JSON object: " << Text.substr(0, 300);
    return std::make_unique<TJSONObject>();
  }
  static void Set(TJSONObject& O, const UnicodeString& Key, const UnicodeString& Value) {
    delete O.RemovePair(Key);
    O.AddPair(Key, Value);
  }
  // What a page of the editor asks for: "single_profile.php" (the editor)
  // or "internet_settings.php" (the dialog of the right side).
  static std::unique_ptr<TJSONObject> Opened(const char* Document, const std::string& Name,
                                             const std::string& Protocol = std::string()) {
    TWebRequest R;
    std::string Q = R"({"ProfileName":")" + Name + R"(","token":"dialog-token")";
    if (!Protocol.empty()) Q += R"(,"LeftOrRight":"Right","ProtocolName":")" + Protocol + "\"";
    R.Params = {u"qry=" + UTF8Decode(Q + "}")};
    return ObjectOf(Call(Document, R).ContentText);
  }
  // The form posted with the save's keys; the reply's text.
  static std::string Post(TJSONObject& O, const std::string& Action, const std::string& Name,
                          const std::string& Form, const UnicodeString& Stamp = UnicodeString()) {
    Set(O, u"token", u"dialog-token");
    Set(O, u"Action", UTF8Decode(Action));
    Set(O, u"ProfileName", UTF8Decode(Name));
    Set(O, u"OriginalProfileName", Action == "Insert" ? u"" : UTF8Decode(Name));
    Set(O, u"FormName", UTF8Decode(Form));
    if (!Stamp.empty()) Set(O, u"ProfileStamp", Stamp);
    return Save(UTF8Encode(O.ToString()));
  }
  static UnicodeString StampOf(const TJSONObject& Editor) {
    return GetJsonField(&Editor, u"ProfileStamp");
  }
  // The steps of a user in the browser: the new profile's form with the
  // side's path and login; the side's dialog opened, changed and saved;
  // the editor opened again and saved as it stands.
  void MakeInBrowser(const std::string& Name, bool Up, bool Down) {
    TJSONObject Editor;
    Set(Editor, u"LeftPath", UTF8Decode(Dir + "/local/"));
    Set(Editor, u"LeftPathDisplay", UTF8Decode(Dir + "/local/"));
    Set(Editor, u"RightPath", UTF8Decode(Side->PostedPath()));
    Set(Editor, u"RightPathDisplay", UTF8Decode(Side->DisplayPath()));
    Set(Editor, u"LTR", Up ? u"true" : u"false");
    Set(Editor, u"RTL", Down ? u"true" : u"false");
    Set(Editor, u"IncludeSubfoldersWidget", u"AllMode");
    Set(Editor, u"SyncOperationModeWidget", u"Standard_Copying_Mode");
    // A run whose side cannot be reached fails at once instead of running
    // again after the re-run pause.
    Set(Editor, u"WRBuildingFileList", u"false");
    ASSERT_EQ(Post(Editor, "Insert", Name, "orbapp_profile_editor_form"), "Inserted");

    auto Dialog = Opened("internet_settings.php", Name, Side->Protocol());
    ASSERT_EQ(GetJsonField(Dialog.get(), u"Name"), UTF8Decode(Side->Protocol()));
    for (const auto& [Key, Value] : Changed())
      Set(*Dialog, Key, Value);
    ASSERT_EQ(Post(*Dialog, "Edit", Name, "internet_settings_RIGHT_" + Side->Protocol(),
                   StampOf(*Opened("single_profile.php", Name))),
              "Edited");

    auto Again = Opened("single_profile.php", Name);
    EXPECT_EQ(GetJsonField(Again.get(), u"RightProtocolName"), UTF8Decode(Side->Protocol()));
    const UnicodeString Stamp = StampOf(*Again);
    ASSERT_EQ(Post(*Again, "Edit", Name, "orbapp_profile_editor_form", Stamp), "Edited");
    // The run reads the configuration from the file.
    DoneQVUtilsSettings();
  }
  // The dialog's keys the user changed, with the common ones.
  std::vector<std::pair<UnicodeString, UnicodeString>> Changed() const {
    std::vector<std::pair<UnicodeString, UnicodeString>> R;
    auto O = ObjectOf("{" + Side->Dialog() +
                      R"(,"internet_protocol_timeout":"30","internet_protocol_retries":"3"})");
    for (const TJSONPair* P : O->Pairs())
      R.emplace_back(P->JsonString()->Value(), P->JsonValue()->Value());
    return R;
  }
  std::unique_ptr<TDialogSide> Side;
  std::unique_ptr<EnvVarScope> Locks;
};

// Whole runs over sides that keep their state in the embedded database.
QV_DATABASE_SUITE(WebSettingsDialogRuns);

TEST_P(WebSettingsDialogRuns, ASideMadeInTheEditorAndItsDialogIsUsedByARun) {
  const time_t T = time(nullptr) - 3600;
  // The tree goes up, and a file of the server's comes down; a side a run
  // only reads from gives the tree.
  const bool Up = !Side->OnlyDownloads();
  if (Up) {
    Put(Dir + "/local/a.txt", "alpha", T);
    Put(Dir + "/local/sub dir/b.txt", "beta beta", T - 60);
  } else {
    std::filesystem::create_directories(Dir + "/local");
    ASSERT_TRUE(Side->Put("a.txt", "alpha"));
    ASSERT_TRUE(Side->Put("sub dir/b.txt", "beta beta"));
  }
  const bool Down = Up ? Side->Put("from server.txt", "served here") : true;
  const std::string Name = Unique("dialog " + GetParam());
  ASSERT_NO_FATAL_FAILURE(MakeInBrowser(Name, Up, Down));

  std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
  for (const std::string& A : Side->RunSwitches())
    Args.push_back(A);
  const TAppRun R = Run(Args);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  TFiles Want{{"a.txt", Side->Shown("alpha")}, {"sub dir/b.txt", Side->Shown("beta beta")}};
  if (Up && Down) Want["from server.txt"] = Side->Shown("served here");
  EXPECT_EQ(Side->Files(), Want) << R.Output << LogsText();
  TFiles Local{{"a.txt", "5 alpha"}, {"sub dir/b.txt", "9 beta beta"}};
  if (Up && Down) Local["from server.txt"] = "11 served here";
  EXPECT_EQ(ContentsBelow(Dir + "/local"), Local) << R.Output;
  for (const std::string& Out : {R.Output, LogsText(), ReadFileText(Ini)})
    EXPECT_EQ(Out.find(Side->Secret()), std::string::npos);
  // The dialog of the stored side shows what was posted, and no secret.
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  const auto Shown = Opened("internet_settings.php", Name, Side->Protocol());
  for (const auto& [Key, Value] : Changed())
    EXPECT_EQ(GetJsonField(Shown.get(), Key), Value) << UTF8Encode(Key);
  EXPECT_EQ(UTF8Encode(Shown->ToString()).find(Side->Secret()), std::string::npos);

  // With one key of the dialog changed the side is not reached: the run
  // used what the dialog stored.
  const auto [Key, Value] = Side->Breaking();
  if (Key.empty()) return;
  if (Up)
    Put(Dir + "/local/c.txt", "gamma", T);
  else
    ASSERT_TRUE(Side->Put("c.txt", "gamma"));
  Set(*Shown, UTF8Decode(Key), UTF8Decode(Value));
  ASSERT_EQ(Post(*Shown, "Edit", Name, "internet_settings_RIGHT_" + Side->Protocol(),
                 StampOf(*Opened("single_profile.php", Name))),
            "Edited");
  DoneQVUtilsSettings();
  const TAppRun Refused = Run(Args);
  EXPECT_NE(Refused.Exit, ecSuccess) << Refused.Output;
  EXPECT_EQ((Up ? Side->Files() : ContentsBelow(Dir + "/local")).count("c.txt"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, WebSettingsDialogRuns,
                         ::testing::Values("FTPSExplicit", "FTPSImplicit", "SFTP", "SCP",
                                           "SSHShell", "WebDAV", "HTTP", "RSync", "S3", "Azure",
                                           "Glacier", "Dropbox", "GoogleDrive", "B2", "Box",
                                           "Orange"),
                         [](const auto& I) { return I.param; });

} // namespace websettingsdialogruns
