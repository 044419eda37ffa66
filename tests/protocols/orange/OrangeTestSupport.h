// What the Orange driver's tests share: the Orange test server
// (tests/fakes/services/orange.js) started in the test's folder, a drive
// on it with tokens the server issued, and views of the server's and the
// drive's trees.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../peers/FakeCloudServers.h"
#include "../cloud/CloudTestSupport.h"
#include "../cloud/DriverTestSupport.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbOrangeGlue.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace orange_fixture {

using cloud_driver_test::Bytes;
using cloud_driver_test::JStr;

constexpr const char* kClientId = "qv-orange";
constexpr const char* kClientSecret = "qv-orange-secret";

class OrangeFixture : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(T.File("config.ini")));
    QVUseIniRead = nullptr;
    CloudItemTreeLinked();
    Protector = std::make_unique<TResourceProtector>(u"Cloud Token for the test");
    Session.TokenProtector = Protector.get();
  }
  void TearDown() override {
    if (HasFailure() && Server.Running()) {
      std::string Out;
      for (const std::string& L : Server.RequestLines())
        Out += L + "\n";
      ADD_FAILURE() << "requests:\n" << Out;
    }
    D.reset();
    Server.Stop();
    delete QVUseIniWrite;
    QVUseIniWrite = nullptr;
  }

  void Start(const std::string& BaseFolder = "", const std::vector<std::string>& Switches = {}) {
    std::string Error;
    ASSERT_TRUE(Server.Start(T.path(), Error, Switches)) << Error;
    Session.Username = cloud_driver_test::AccountOfTheTest();
    Session.BaseFolder = UTF8Decode(BaseFolder);
    D = std::make_unique<TOrbOrangeDriveGlueClass>(&Link, nullptr);
    D->SetSessionData(&Session);
    const UnicodeString O = UTF8Decode(Server.Origin());
    D->LoginOrigin = O;
    D->APIOrigin = O;
    D->ContentOrigin = O;
    D->cRetryDelay = 20;
    Session.GDrive = D.get();
    auto Tok = cloud_driver_test::ParseReply(Server.IssueTokens());
    Access = JStr(Tok.get(), u"access_token");
    Refresh = JStr(Tok.get(), u"refresh_token");
    ASSERT_FALSE(Access.empty());
    D->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(Refresh));
    D->SetAppKey(UTF8Decode(kClientId));
    D->SetAppSecret(UTF8Decode(kClientSecret));
  }

  // path -> "folder" or "file SIZE" as the server holds it.
  std::map<std::string, std::string> Served() {
    std::map<std::string, std::string> Out;
    auto O = cloud_driver_test::ParseReply(Server.Dump());
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      Out[JStr(E, u"path")] = JStr(E, u"folder") == "true" ? "folder" : "file " + JStr(E, u"size");
    }
    return Out;
  }
  std::string IdOf(const std::string& Path) {
    auto O = cloud_driver_test::ParseReply(Server.Dump());
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      if (JStr(E, u"path") == Path) return JStr(E, u"id");
    }
    return {};
  }
  void PutFile(const std::string& Path, const std::string& Data) {
    const auto R =
        Server.Control("PUT", "file?path=" + cloud_driver_test::PercentEncode(Path), Data);
    EXPECT_EQ(R.Status, 200) << R.Body;
  }
  void PutFolder(const std::string& Path) {
    const auto R = Server.Control("PUT", "folder?path=" + cloud_driver_test::PercentEncode(Path));
    EXPECT_EQ(R.Status, 200) << R.Body;
  }

  void List(bool Recursive = true) { D->GetDriveInfo(Recursive); }
  TCustomCloudItem* Item(const std::string& Path) {
    return cloud_driver_test::ItemAt(GetBaseFolderItems(D.get()), Path);
  }
  // path -> "folder" or "file SIZE" of the drive's tree.
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> Out;
    cloud_driver_test::WalkSizesAndHashes(GetBaseFolderItems(D.get()), "", Out);
    for (auto& [P, V] : Out)
      if (V != "folder") V = V.substr(0, V.size() - 1);
    return Out;
  }
  std::string Download(TCustomCloudItem* It) {
    return cloud_driver_test::DownloadText(D.get(), It);
  }
  TCustomCloudItem* Upload(TCustomCloudItem* Folder, const std::string& Name,
                           const std::string& Data, TCustomCloudItem* Existing = nullptr) {
    return cloud_driver_test::UploadThrough(D.get(), Folder, Name, Data, nullptr, Existing);
  }
  int Count(const std::string& Method, const std::string& Prefix, const std::string& St = "") {
    return Server.CountRequests(Method, Prefix, St);
  }

  TempDir T{"orange"};
  peers::TFakeOrangeServer Server;
  cloud_test::TRecordingLink Link;
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector;
  std::unique_ptr<TOrbOrangeDrive> D;
  std::string Access, Refresh;
};

} // namespace orange_fixture
