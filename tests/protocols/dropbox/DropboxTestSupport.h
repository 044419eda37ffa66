// What the Dropbox driver's tests share: the Dropbox test server
// (tests/fakes/services/dropbox.js) started in the test's folder, a drive
// of the driver on it with a token the server issued, and the fixture's own
// requests to put files and folders on the server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "../../peers/FakeCloudServers.h"
#include "../cloud/CloudTestSupport.h"
#include "../cloud/DriverTestSupport.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbDropboxGlue.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace dropbox_fixture {

using cloud_driver_test::JStr;
using cloud_driver_test::ParseReply;
using cloud_driver_test::PercentEncode;
using cloud_driver_test::Q;

constexpr const char* kAppKey = "qv-dropbox";
constexpr const char* kAppSecret = "qv-dropbox-secret";

class DropboxFixture : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(T.File("config.ini")));
    QVUseIniRead = nullptr;
    CloudItemTreeLinked();
    Protector = std::make_unique<TResourceProtector>(u"Cloud Token for the test");
    Session.TokenProtector = Protector.get();
  }
  void TearDown() override {
    D.reset();
    Server.Stop();
    DoneQVUtilsSettings();
  }

  // Starts the server and a drive of an account of the test's own (the
  // token vault lives as long as the process); BaseFolder below the root.
  void Start(const std::string& BaseFolder = "Base",
             const std::vector<std::string>& Switches = {}) {
    std::string Error;
    ASSERT_TRUE(Server.Start(T.path(), Error, Switches)) << Error;
    Session.Username = cloud_driver_test::AccountOfTheTest();
    Session.BaseFolder = UTF8Decode(BaseFolder);
    D = MakeDrive(nullptr);
    Session.GDrive = D.get();
    auto Tok = ParseReply(Server.IssueTokens());
    Access = JStr(Tok.get(), u"access_token");
    Refresh = JStr(Tok.get(), u"refresh_token");
    D->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(Refresh));
    D->SetAppKey(UTF8Decode(kAppKey));
    D->SetAppSecret(UTF8Decode(kAppSecret));
    Bearer = "Authorization: Bearer " + Access + "\r\n";
  }
  std::unique_ptr<TOrbDropBoxDriveGlueClass> MakeDrive(TCustomCloudStorage* Main) {
    auto R = std::make_unique<TOrbDropBoxDriveGlueClass>(&Link, Main);
    R->SetSessionData(&Session);
    R->SetEndpoints(UTF8Decode(Server.Origin()), UTF8Decode(Server.Origin()),
                    UTF8Decode(Server.Origin()));
    R->TokenTestStepMs = 20;
    R->cRetryDelay = 20;
    return R;
  }

  // ---- The fixture's own client on the server ----
  peers::TFakeReply Rpc(const std::string& Route, const std::string& Body) {
    return Server.Request("POST", "/2/" + Route, Body, Bearer);
  }
  void Folder(const std::string& Path) {
    const auto R = Rpc("files/create_folder_v2", "{\"path\": " + Q(Path) + "}");
    EXPECT_EQ(R.Status, 200) << R.Body;
  }
  // A file with Data at Path, modified at Modified ("2026-01-02T03:04:05Z").
  void File(const std::string& Path, const std::string& Data,
            const std::string& Modified = "2026-01-02T03:04:05Z") {
    const std::string Arg = "{\"path\": " + Q(Path) +
                            ", \"mode\": \"overwrite\", \"client_modified\": " + Q(Modified) + "}";
    const auto R = Server.Request("POST", "/2/files/upload?arg=" + PercentEncode(Arg), Data,
                                  Bearer + "Content-Type: application/octet-stream\r\n");
    EXPECT_EQ(R.Status, 200) << R.Body;
  }
  void Remove(const std::string& Path) {
    const auto R = Rpc("files/delete_v2", "{\"path\": " + Q(Path) + "}");
    EXPECT_EQ(R.Status, 200) << R.Body;
  }
  // The server's metadata of Path (nullptr when it has none).
  std::unique_ptr<TJSONObject> Meta(const std::string& Path) {
    const auto R = Rpc("files/get_metadata", "{\"path\": " + Q(Path) + "}");
    return R.Status == 200 ? ParseReply(R.Body) : nullptr;
  }
  std::string Content(const std::string& Path) {
    const auto R = Server.Request(
        "POST", "/2/files/download?arg=" + PercentEncode("{\"path\": " + Q(Path) + "}"), "",
        Bearer);
    return R.Status == 200 ? R.Body : "<" + std::to_string(R.Status) + ">";
  }
  int Count(const std::string& PathPrefix, const std::string& Status = "") {
    return Server.CountRequests("", PathPrefix, Status);
  }
  std::string RequestText() {
    std::string Out;
    for (const std::string& L : Server.RequestLines())
      Out += L + "\n";
    return Out;
  }

  // ---- The drive's tree ----
  TCustomCloudItems* Base() { return GetBaseFolderItems(D.get()); }
  static TCustomCloudItem* Child(TCustomCloudItems* Items, const std::string& Name) {
    if (!Items) return nullptr;
    for (TCustomCloudItem* It : Items->List())
      if (It && It->FileNameUTF8() == Name) return It;
    return nullptr;
  }
  // "path kind size" lines of the driver's tree, sorted.
  std::set<std::string> Tree() {
    std::set<std::string> Out;
    cloud_driver_test::WalkKindsAndSizes(Base(), "", Out);
    return Out;
  }
  void ListAll() {
    D->NoChangeFeed = true;
    bool Recursive = true;
    D->GetDriveInfo(Recursive);
  }

  TempDir T{"dropbox"};
  peers::TFakeDropboxServer Server;
  cloud_test::TRecordingLink Link;
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector;
  std::unique_ptr<TOrbDropBoxDriveGlueClass> D;
  std::string Access, Refresh, Bearer;
};

} // namespace dropbox_fixture
