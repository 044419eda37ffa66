// What the Box driver's tests share: the Box test server
// (tests/fakes/services/box.js) started in the test's folder, a drive of
// the driver on it with tokens the server issued, the fixture's own
// requests to the server, and views of the drive's tree.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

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
#include "OrbBoxGlue.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace box_fixture {

using cloud_driver_test::Bytes;
using cloud_driver_test::JStr;
inline std::unique_ptr<TJSONObject> Parse(const std::string& Text) {
  return cloud_driver_test::ParseReply(Text);
}

constexpr const char* kClientId = "qv-box";
constexpr const char* kClientSecret = "qv-box-secret";

// One item as the server holds it.
struct TServed {
  std::string Id, Type, Sha1, Modified;
  int64_t Size = 0;
};

class BoxFixture : public ::testing::Test {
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
    DoneQVUtilsSettings();
  }

  // The server and a drive of an account of the test's own whose base
  // folder is BaseFolder below the account's root ("" for the root).
  void Start(const std::string& BaseFolder = "", const std::vector<std::string>& Switches = {}) {
    std::string Error;
    ASSERT_TRUE(Server.Start(T.path(), Error, Switches)) << Error;
    Session.Username = cloud_driver_test::AccountOfTheTest();
    Session.BaseFolder = UTF8Decode(BaseFolder);
    D = MakeDrive(nullptr);
    Session.GDrive = D.get();
    auto Tok = Parse(Server.IssueTokens());
    Access = JStr(Tok.get(), u"access_token");
    Refresh = JStr(Tok.get(), u"refresh_token");
    ASSERT_FALSE(Access.empty());
    D->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(Refresh));
    D->SetAppKey(UTF8Decode(kClientId));
    D->SetAppSecret(UTF8Decode(kClientSecret));
    Bearer = "Authorization: Bearer " + Access + "\r\n";
  }
  std::unique_ptr<TOrbBoxDriveGlueClass> MakeDrive(TCustomCloudStorage* Main) {
    auto R = std::make_unique<TOrbBoxDriveGlueClass>(&Link, Main);
    R->SetSessionData(&Session);
    const UnicodeString O = UTF8Decode(Server.Origin());
    R->SetEndpoints(O, O, O);
    // Retries of failed requests come quickly here.
    R->cRetryDelay = 20;
    R->CommitNoPartWaitMs = 100;
    R->EmptyRecheckStepMs = 20;
    return R;
  }

  // ---- The fixture's own client on the server ----
  std::string Api(const std::string& Method, const std::string& Path, const std::string& Body = "",
                  int* Status = nullptr) {
    const auto R = Server.Request(Method, Path, Body, Bearer);
    if (Status) *Status = R.Status;
    return R.Body;
  }
  std::string Folder(const std::string& Parent, const std::string& Name) {
    int S = 0;
    const std::string B =
        Api("POST", "/2.0/folders",
            "{\"name\":\"" + Name + "\",\"parent\":{\"id\":\"" + Parent + "\"}}", &S);
    EXPECT_EQ(S, 201) << B;
    return JStr(Parse(B).get(), u"id");
  }
  // A file put as another client puts it; Existing: a new version of it.
  std::string File(const std::string& Parent, const std::string& Name, const std::string& Text,
                   const std::string& Existing = "") {
    const std::string Body = Existing.empty()
                                 ? "{\"parentId\":\"" + Parent + "\",\"name\":\"" + Name +
                                       "\",\"text\":\"" + Text + "\"}"
                                 : "{\"id\":\"" + Existing + "\",\"text\":\"" + Text + "\"}";
    const auto R = Server.Control("POST", "put", Body);
    EXPECT_EQ(R.Status, 200) << R.Body;
    return JStr(Parse(R.Body).get(), u"id");
  }

  // The server's items by path from the account's root ("/a/b").
  std::map<std::string, TServed> Dump() {
    std::map<std::string, TServed> Out;
    auto O = Parse(Server.Control("GET", "dump").Body);
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      TServed S;
      S.Id = JStr(E, u"id");
      S.Type = JStr(E, u"type");
      S.Sha1 = JStr(E, u"sha1");
      S.Modified = JStr(E, u"content_modified_at");
      if (!JStr(E, u"size").empty()) S.Size = std::stoll(JStr(E, u"size"));
      Out[JStr(E, u"path")] = S;
    }
    return Out;
  }
  std::string Content(const std::string& Id) {
    const auto R = Server.Request("GET", "/2.0/files/" + Id + "/content", "", Bearer);
    EXPECT_EQ(R.Status, 200) << R.Body;
    return R.Body;
  }

  // ---- The driver's tree ----
  void List(bool Recursive = true) {
    D->NoChangeFeed = true;
    D->GetDriveInfo(Recursive);
  }
  TCustomCloudItem* Item(const std::string& Path) {
    return cloud_driver_test::ItemAt(GetBaseFolderItems(D.get()), Path);
  }
  // path -> "folder" or "file SIZE SHA1"
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> Out;
    cloud_driver_test::WalkSizesAndHashes(GetBaseFolderItems(D.get()), "", Out);
    return Out;
  }
  // The same view of the server's items below Prefix.
  std::map<std::string, std::string> Served(const std::string& Prefix = "") {
    std::map<std::string, std::string> Out;
    for (const auto& [P, S] : Dump()) {
      if (P.rfind(Prefix + "/", 0) != 0) continue;
      Out[P.substr(Prefix.size())] =
          S.Type == "folder" ? "folder" : "file " + std::to_string(S.Size) + " " + S.Sha1;
    }
    return Out;
  }
  std::string Download(TCustomCloudItem* It) {
    return cloud_driver_test::DownloadText(D.get(), It);
  }
  // An upload through the driver into Folder (nullptr: the base folder)
  // as the bridge makes it: a new item, or Existing's.
  TCustomCloudItem* Upload(TCustomCloudItem* Folder, const std::string& Name,
                           const std::string& Data, const int64_t* Ft = nullptr,
                           TCustomCloudItem* Existing = nullptr) {
    return cloud_driver_test::UploadThrough(D.get(), Folder, Name, Data, Ft, Existing);
  }
  int Count(const std::string& Method, const std::string& Prefix, const std::string& St = "") {
    return Server.CountRequests(Method, Prefix, St);
  }

  TempDir T{"box"};
  peers::TFakeBoxServer Server;
  cloud_test::TRecordingLink Link;
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector;
  std::unique_ptr<TOrbBoxDriveGlueClass> D;
  std::string Access, Refresh, Bearer;
};

} // namespace box_fixture
