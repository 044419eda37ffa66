// What the Google Drive driver's tests share: the Google Drive test server
// (tests/fakes/services/gdrive.js) started in the test's folder, a drive
// of the driver on it with tokens the server issued, and the fixture's own
// requests to put files and folders on the server.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "../../peers/FakeCloudServers.h"
#include "../cloud/CloudTestSupport.h"
#include "../cloud/DriverTestSupport.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbGoogleGlue.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace gdrive_fixture {

using cloud_driver_test::JStr;
using cloud_driver_test::ParseReply;
using cloud_driver_test::PercentEncode;
using cloud_driver_test::Q;

constexpr const char* kClientId = "qv-test.apps.googleusercontent.com";
constexpr const char* kClientSecret = "qv-test-secret";

class GDriveFixture : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(T.File("config.ini")));
    QVUseIniRead = nullptr;
    CloudItemTreeLinked();
    Protector = std::make_unique<TResourceProtector>(u"Cloud Token for the test");
    Session.TokenProtector = Protector.get();
  }
  void TearDown() override {
    Second.reset();
    D.reset();
    Server.Stop();
    // Reads fall back to the write file and keep it: it goes too.
    if (QVUseIniRead == QVUseIniWrite) QVUseIniRead = nullptr;
    DoneQVUtilsSettings();
  }

  // Starts the server and a drive of an account of the test's own (the
  // token vault lives as long as the process); BaseFolder below its root.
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
    D->SetAppKey(UTF8Decode(kClientId));
    D->SetAppSecret(UTF8Decode(kClientSecret));
    Bearer = "Authorization: Bearer " + Access + "\r\n";
    RootId = Server.RootId();
  }
  std::unique_ptr<TOrbGoogleDriveGlueClass> MakeDrive(TCustomCloudStorage* Main) {
    auto R = std::make_unique<TOrbGoogleDriveGlueClass>(&Link, Main);
    R->SetSessionData(&Session);
    R->SetEndpoints(UTF8Decode(Server.Origin()), u"", UTF8Decode(Server.Origin()));
    R->AuthRetryStepMs = 50;
    R->RateLimitMaxPauseMs = 2000;
    // Retries of failed requests come quickly here.
    R->cRetryDelay = 20;
    return R;
  }

  // ---- The fixture's own client on the server ----
  std::string Api(const std::string& Method, const std::string& PathAndQuery,
                  const std::string& Body = "", int* Status = nullptr) {
    const auto R = Server.Request(Method, PathAndQuery, Body, Bearer);
    if (Status) *Status = R.Status;
    return R.Body;
  }
  std::string Folder(const std::string& Parent, const std::string& Name) {
    int S = 0;
    const std::string B = Api(
        "POST", "/drive/v3/files?supportsAllDrives=true",
        "{\"name\":" + Q(Name) +
            ",\"mimeType\":\"application/vnd.google-apps.folder\",\"parents\":[" + Q(Parent) + "]}",
        &S);
    EXPECT_EQ(S, 200) << B;
    return JStr(ParseReply(B).get(), u"id");
  }
  // A file with Data, modified at Modified (RFC 3339) when given.
  std::string File(const std::string& Parent, const std::string& Name, const std::string& Data,
                   const std::string& Modified = "") {
    int S = 0;
    std::string B =
        Api("POST", "/upload/drive/v3/files?uploadType=media&supportsAllDrives=true", Data, &S);
    EXPECT_EQ(S, 200) << B;
    const std::string Id = JStr(ParseReply(B).get(), u"id");
    std::string Meta = "{\"name\":" + Q(Name);
    if (!Modified.empty()) Meta += ",\"modifiedTime\":" + Q(Modified);
    B = Api("PATCH",
            "/drive/v3/files/" + Id + "?supportsAllDrives=true&addParents=" + Parent +
                "&removeParents=" + RootId,
            Meta + "}", &S);
    EXPECT_EQ(S, 200) << B;
    return Id;
  }
  void Trash(const std::string& Id) {
    int S = 0;
    const std::string B = Api("PATCH", "/drive/v3/files/" + Id, "{\"trashed\":true}", &S);
    EXPECT_EQ(S, 200) << B;
  }
  // Requests the server logged whose line holds Part.
  int CountRequests(const std::string& Part) {
    int N = 0;
    for (const std::string& L : Server.RequestLines())
      if (L.find(Part) != std::string::npos) ++N;
    return N;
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

  TempDir T{"gdrive"};
  peers::TFakeGDriveServer Server;
  cloud_test::TRecordingLink Link;
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector;
  std::unique_ptr<TOrbGoogleDriveGlueClass> D, Second;
  std::string Access, Refresh, Bearer, RootId;
};

} // namespace gdrive_fixture
