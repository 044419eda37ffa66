// Whole runs of profiles made in the web GUI as a browser makes them: the
// editor's form posted to "post_profilesettings.php" with the side's path
// and login, then the side's internet settings dialog posted there too,
// and the stored profile run with "/RUN=" against a server of the test's
// own (s3rver, a Glacier service, the cloud test services). Each side is
// then read back through the service's own listing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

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
#include "peers/FakeCloudServers.h"
#include "peers/GlacierServer.h"
#include "peers/S3Servers.h"

namespace webdialogruns {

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
};

std::string Port(uint16_t P) {
  return std::to_string(P);
}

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

private:
  std::unique_ptr<peers::TGlacierServer> Server;
};

// ---- Dropbox on the tests' service: the dialog names the drive

class TDropboxSide : public TDialogSide {
public:
  static constexpr const char* Key = "qv-dropbox";
  static constexpr const char* AppSecret = "qv-dropbox-secret";
  bool Start(const std::string& Dir, const std::string& Ini, std::string& Error) override {
    if (!Server.Start(Dir, Error)) return false;
    const std::string Tok = Server.IssueTokens();
    Bearer = "Authorization: Bearer " + peers::FakeJsonString(Tok, "access_token") + "\r\n";
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    for (const char* K : {"DropboxAPIURL", "DropboxContentURL", "DropboxAuthURL"})
      WriteSettingAnsi(K, Server.Origin(), u"Main");
    cloud_runs::KeepTokens(std::string("dropboxv2_") + Key,
                           peers::FakeJsonString(Tok, "access_token"),
                           peers::FakeJsonString(Tok, "refresh_token"));
    DoneQVUtilsSettings();
    const auto R =
        Server.Request("POST", "/2/files/create_folder_v2", "{\"path\": \"/Base\"}", Bearer);
    if (R.Status == 200) return true;
    Error = "the base folder was not made: " + R.Body;
    return false;
  }
  void Stop() override { Server.Stop(); }
  std::string Protocol() const override { return "DropBoxV2"; }
  std::string DisplayPath() const override { return "ext://Dropbox/Base/"; }
  std::string PostedPath() const override {
    return UTF8Encode(UrlWithLogin(u"ext://Dropbox/Base/", UTF8Decode(Key), UTF8Decode(AppSecret)));
  }
  std::string Dialog() const override {
    return R"("internet_protocol_GDrive_allow_ipv6":"true",
              "internet_protocol_GDrive_recursive_listing":"true",
              "internet_protocol_GDrive_proxy_proxy_type":"0")";
  }
  TFiles Files() override {
    TFiles M;
    cloud_runs::ForEachBelowBase(Server.Control("GET", "dump").Body, u"path_display",
                                 [&](TJSONObject* E, const std::string& Rel) {
                                   if (cloud_runs::JsonStr(E, u"tag") == "folder") return;
                                   M[Rel] = std::to_string(cloud_runs::JsonInt(E, u"size")) + " " +
                                            cloud_runs::JsonStr(E, u"content_hash");
                                 });
    return M;
  }
  std::string Shown(const std::string& Bytes) const override {
    return std::to_string(Bytes.size()) + " " + std::string(DropboxContentHashOfText(Bytes));
  }
  bool Put(const std::string& Rel, const std::string& Bytes) override {
    const auto R = Server.Request("POST", "/2/files/upload", Bytes,
                                  Bearer + "Dropbox-API-Arg: {\"path\":\"/Base/" + Rel +
                                      "\",\"mode\":\"add\"}\r\n"
                                      "Content-Type: application/octet-stream\r\n");
    return R.Status == 200;
  }
  std::string Secret() const override { return AppSecret; }

private:
  peers::TFakeDropboxServer Server;
  std::string Bearer;
};

std::unique_ptr<TDialogSide> MakeSide(const std::string& Kind) {
  if (Kind == "S3") return std::make_unique<TS3Side>();
  if (Kind == "Glacier") return std::make_unique<TGlacierSide>();
  return std::make_unique<TDropboxSide>();
}

class WebDialogRuns : public RemoteRunTest, public ::testing::WithParamInterface<std::string> {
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
  static TWebReply Call(const char* Document, TWebRequest& R) {
    TWebReply Reply;
    struct TRelease {
      TWebRequest& R;
      ~TRelease() { TWebSessionList::Release(R.Session); }
    } Release{R};
    WebEndpointHandler(Document)(R, Reply);
    return Reply;
  }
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
  // The editor's stamp of the stored profile, from "single_profile.php".
  static std::string Stamp(const std::string& Name) {
    TWebRequest R;
    R.Params = {u"qry={\"ProfileName\":\"" + UTF8Decode(Name) + u"\",\"token\":\"dialog-token\"}"};
    const std::string Text = Call("single_profile.php", R).ContentText;
    const std::string Key = "\"ProfileStamp\":\"";
    const size_t At = Text.find(Key);
    return At == std::string::npos ? std::string() : Text.substr(At + Key.size(), 64);
  }
  static std::string Control(const std::string& Action, const std::string& Name,
                             const std::string& Form) {
    return R"("token":"dialog-token","Action":")" + Action + R"(","ProfileName":")" + Name +
           R"(","OriginalProfileName":")" + (Action == "Insert" ? "" : Name) + R"(","FormName":")" +
           Form + "\"";
  }
  // The new profile from the editor's form, the side's dialog posted next.
  void MakeInBrowser(const std::string& Name, bool TwoWay) {
    const std::string Editor =
        "{" + Control("Insert", Name, "orbapp_profile_editor_form") + R"(,"LeftPath":")" +
        JsonText(Dir + "/local/") + R"(","LeftPathDisplay":")" + JsonText(Dir + "/local/") +
        R"(","RightPath":")" + JsonText(Side->PostedPath()) + R"(","RightPathDisplay":")" +
        JsonText(Side->DisplayPath()) + R"(","LTR":"true","RTL":")" + (TwoWay ? "true" : "false") +
        R"(","IncludeSubfoldersWidget":"AllMode","SyncOperationModeWidget":"Standard_Copying_Mode"})";
    ASSERT_EQ(Save(Editor), "Inserted");
    const std::string Dialog =
        "{" + Control("Edit", Name, "internet_settings_RIGHT_" + Side->Protocol()) +
        R"(,"ProfileStamp":")" + Stamp(Name) + "\"," + Side->Dialog() +
        R"(,"internet_protocol_timeout":"30","internet_protocol_retries":"1"})";
    ASSERT_EQ(Save(Dialog), "Edited");
    // The run reads the configuration from the file.
    DoneQVUtilsSettings();
  }
  static std::string JsonText(const std::string& S) {
    std::string R;
    for (char C : S) {
      if (C == '"' || C == '\\') R += '\\';
      R += C;
    }
    return R;
  }
  std::unique_ptr<TDialogSide> Side;
  std::unique_ptr<EnvVarScope> Locks;
};

TEST_P(WebDialogRuns, ASideMadeInTheEditorAndItsDialogIsUsedByARun) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub dir/b.txt", "beta beta", T - 60);
  const bool TwoWay = Side->Put("from server.txt", "served here");
  const std::string Name = Unique("dialog " + GetParam());
  ASSERT_NO_FATAL_FAILURE(MakeInBrowser(Name, TwoWay));

  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  TFiles Want{{"a.txt", Side->Shown("alpha")}, {"sub dir/b.txt", Side->Shown("beta beta")}};
  if (TwoWay) Want["from server.txt"] = Side->Shown("served here");
  EXPECT_EQ(Side->Files(), Want) << R.Output << LogsText();
  if (TwoWay) EXPECT_EQ(ReadFileText(Dir + "/local/from server.txt"), "served here") << R.Output;
  for (const std::string& Out : {R.Output, LogsText(), ReadFileText(Ini)})
    EXPECT_EQ(Out.find(Side->Secret()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sides, WebDialogRuns, ::testing::Values("S3", "Glacier", "Dropbox"),
                         [](const auto& I) { return I.param; });

} // namespace webdialogruns
