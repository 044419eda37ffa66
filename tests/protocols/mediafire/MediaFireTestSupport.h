// What the MediaFire driver's tests share: the MediaFire test server
// (tests/fakes/services/mediafire.js) started in the test's folder with an
// account and an application of the test's own, a drive of the driver on
// it, the server's contents, and views of the drive's tree.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "../../peers/FakeCloudServers.h"
#include "../cloud/CloudTestSupport.h"
#include "../cloud/DriverTestSupport.h"
#include "Base64.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbMediaFireGlue.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace mediafire_fixture {

using cloud_driver_test::JStr;

constexpr const char* kEmail = "tester@example.com";
// The space, ampersand, equals sign and question mark are reserved in URLs and forms, so a log-in
// that sent them unescaped would not deliver this password.
constexpr const char* kPassword = "pass&word =?";
constexpr const char* kAppID = "42511";
constexpr const char* kAPIKey = "qv-test-api-key";

// The server with the account of the constants above, and files seeded
// from their bytes.
class TFakeMediaFireServer : public peers::TFakeMediaFireServer {
public:
  // The account is the same set of constants that Start and MakeDrive give the driver, so a log-in
  // matches unless a test changes one side.
  TFakeMediaFireServer() {
    Email = kEmail;
    Password = kPassword;
    AppID = kAppID;
    APIKey = kAPIKey;
  }
  // Hides the base class's Seed so that tests can pass plain bytes; Base64 carries binary or
  // non-ASCII data through the request unchanged. A refused seed is recorded as a failure, but the
  // test runs on.
  void Seed(const std::string& Path, const std::string& Data, bool Folder = false) const {
    EXPECT_EQ(peers::TFakeMediaFireServer::Seed(Path, Base64Encode(Data), Folder), 200);
  }
};

struct TServed {
  std::string Type, Key, Sha256, Created;
  int64_t Size = 0;
};

class MediaFireFixture : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(T.File("config.ini")));
    QVUseIniRead = nullptr;
    CloudItemTreeLinked();
    Protector = std::make_unique<TResourceProtector>(u"Cloud Token for the test");
    Session.TokenProtector = Protector.get();
  }
  void TearDown() override {
    // The request log is added only to a failed test, and has to be read before Stop below.
    if (HasFailure() && Server.Running()) {
      std::string Out;
      for (const std::string& L : Server.RequestLines())
        Out += L + "\n";
      ADD_FAILURE() << "requests:\n" << Out;
    }
    // The drive goes first: it was given pointers to Session and Link and talks to Server, so all
    // of them must outlive it.
    D.reset();
    Server.Stop();
    DoneQVUtilsSettings();
  }

  // Has to run before anything that uses D, which is null until then. BaseFolder is the path that
  // the driver finds or makes on its first listing.
  void Start(const std::string& BaseFolder = "Base",
             const std::vector<std::string>& Switches = {}) {
    std::string Error;
    ASSERT_TRUE(Server.Start(T.path(), Error, Switches)) << Error;
    Session.Username = UTF8Decode(kEmail);
    Session.Password = UTF8Decode(kPassword);
    Session.BaseFolder = UTF8Decode(BaseFolder);
    D = MakeDrive(nullptr);
    Session.GDrive = D.get();
  }
  // Needs a started server, because the origin is taken from it. Main is null for the first drive;
  // a test of two drives passes the first one here, and both then share Session and Link.
  std::unique_ptr<TOrbMediaFireDriveGlueClass> MakeDrive(TCustomCloudStorage* Main) {
    auto R = std::make_unique<TOrbMediaFireDriveGlueClass>(&Link, Main);
    R->SetSessionData(&Session);
    R->APIOrigin = UTF8Decode(Server.Origin());
    R->AppID = UTF8Decode(kAppID);
    R->APIKey = UTF8Decode(kAPIKey);
    // Short waits keep tests that run into retries or a second log-in quick.
    R->cRetryDelay = 20;
    R->ReauthPauseMs = 50;
    R->ReauthWaitLimitMs = 3000;
    return R;
  }

  // The server's items by path from the account's root ("/a/b").
  std::map<std::string, TServed> Dump() {
    std::map<std::string, TServed> Out;
    auto O = cloud_driver_test::ParseReply(Server.Control("GET", "dump").Body);
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
    // A reply without an "items" array leaves A null, and the result is then an empty map.
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      TServed S;
      S.Type = JStr(E, u"type");
      S.Key = JStr(E, u"key");
      S.Sha256 = JStr(E, u"sha256");
      S.Created = JStr(E, u"created_utc");
      // std::stoll throws on empty text, so an item without a size keeps 0.
      if (!JStr(E, u"size").empty()) S.Size = std::stoll(JStr(E, u"size"));
      Out[JStr(E, u"path")] = S;
    }
    return Out;
  }
  void List(bool Recursive = true) { D->GetDriveInfo(Recursive); }
  // Path is relative to the base folder and has no leading slash: "d1/x" is looked up as "/d1/x".
  TCustomCloudItem* Item(const std::string& Path) {
    return cloud_driver_test::ItemAt(GetBaseFolderItems(D.get()), "/" + Path);
  }
  // path -> "folder" or "file SIZE"
  std::set<std::string> Tree() {
    std::set<std::string> Out;
    cloud_driver_test::WalkKindsAndSizes(GetBaseFolderItems(D.get()), "", Out);
    return Out;
  }
  std::string Download(TCustomCloudItem* It) {
    return cloud_driver_test::DownloadText(D.get(), It);
  }
  // A null Folder means the base folder. Existing is the item to replace, or null for a new file.
  TCustomCloudItem* Upload(TCustomCloudItem* Folder, const std::string& Name,
                           const std::string& Data, TCustomCloudItem* Existing = nullptr) {
    return cloud_driver_test::UploadThrough(D.get(), Folder, Name, Data, nullptr, Existing);
  }
  int Count(const std::string& Method, const std::string& Prefix, const std::string& St = "") {
    return Server.CountRequests(Method, Prefix, St);
  }

  // Members are destroyed in reverse order, so the folder that the server runs in and the settings
  // file lies in goes last.
  TempDir T{"mediafire"};
  TFakeMediaFireServer Server;
  cloud_test::TRecordingLink Link;
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector;
  std::unique_ptr<TOrbMediaFireDriveGlueClass> D;
};

} // namespace mediafire_fixture
