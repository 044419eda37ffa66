// What the Amazon Cloud Drive driver's tests share: the service's test
// server (tests/fakes/services/amazondrive.js) started in the test's
// folder, a drive of the driver on it with tokens the server issued, the
// fixture's own requests to the server and views of the drive's tree.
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
#include "OrbACDGlue.h"
#include "QVAnsiStringUtils.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsDates.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace acd_fixture {

using cloud_driver_test::Bytes;
using cloud_driver_test::JStr;
inline std::unique_ptr<TJSONObject> Parse(const std::string& Text) {
  return cloud_driver_test::ParseReply(Text);
}

constexpr const char* kClientId = "qv-amazon";
constexpr const char* kClientSecret = "qv-amazon-secret";

// One node as the server holds it.
struct TServed {
  std::string Id, Kind, Status, Md5, Modified;
  int64_t Size = 0;
};

class AcdFixture : public ::testing::Test {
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
    auto Tok = Parse(Server.IssueTokens());
    Access = JStr(Tok.get(), u"access_token");
    Refresh = JStr(Tok.get(), u"refresh_token");
    ASSERT_FALSE(Access.empty());
    Bearer = "Authorization: Bearer " + Access + "\r\n";
    RootId = JStr(Parse(Server.Control("GET", "root").Body).get(), u"id");
    NewJob();
  }
  // A new job of the same account: a new session and main drive.
  void NewJob() {
    const UnicodeString User = Session.Username, Base = Session.BaseFolder;
    D.reset();
    Session.~TSessionData();
    new (&Session) TSessionData();
    Session.TokenProtector = Protector.get();
    Session.Username = User;
    Session.BaseFolder = Base;
    D = MakeDrive(nullptr);
    Session.GDrive = D.get();
    D->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(Refresh));
    D->SetAppKey(UTF8Decode(kClientId));
    D->SetAppSecret(UTF8Decode(kClientSecret));
  }
  std::unique_ptr<TOrbACDDriveGlueClass> MakeDrive(TCustomCloudStorage* Main) {
    auto R = std::make_unique<TOrbACDDriveGlueClass>(&Link, Main);
    R->SetSessionData(&Session);
    const UnicodeString O = UTF8Decode(Server.Origin());
    R->APIOrigin = R->AuthOrigin = R->TokenOrigin = O;
    // Retries and waits come quickly here.
    R->cRetryDelay = 20;
    R->UploadCheckWaitMs = 50;
    R->UploadChecks = 3;
    R->ListingPageWaitStepMs = 1;
    R->EmptyChangeReplyWaitStepMs = 10;
    return R;
  }

  // ---- The fixture's own client on the server ----
  std::string Api(const std::string& Method, const std::string& Path, const std::string& Body = "",
                  int* Status = nullptr) {
    const auto R = Server.Request(Method, "/drive/v1/" + Path, Body, Bearer);
    if (Status) *Status = R.Status;
    return R.Body;
  }
  std::string Folder(const std::string& Parent, const std::string& Name) {
    int S = 0;
    const std::string B = Api("POST", "nodes",
                              "{\"name\":" + cloud_driver_test::Q(Name) +
                                  ",\"kind\":\"FOLDER\",\"parents\":[\"" + Parent + "\"]}",
                              &S);
    EXPECT_EQ(S, 201) << B;
    return JStr(Parse(B).get(), u"id");
  }
  // A file at Path below the root ("/a/b.txt", folders made) as another
  // client puts it; an existing one gets the new bytes.
  std::string File(const std::string& Path, const std::string& Text) {
    const auto R =
        Server.Control("PUT", "file?path=" + cloud_driver_test::PercentEncode(Path), Text);
    EXPECT_EQ(R.Status, 200) << R.Body;
    return JStr(Parse(R.Body).get(), u"id");
  }
  void Trash(const std::string& Id) {
    int S = 0;
    const std::string B = Api("PUT", "trash/" + Id, "{}", &S);
    EXPECT_EQ(S, 200) << B;
  }
  void Rename(const std::string& Id, const std::string& Name) {
    int S = 0;
    const std::string B =
        Api("PATCH", "nodes/" + Id, "{\"name\":" + cloud_driver_test::Q(Name) + "}", &S);
    EXPECT_EQ(S, 200) << B;
  }

  // The server's nodes by path from the account's root ("/a/b").
  std::map<std::string, TServed> Dump() {
    std::map<std::string, TServed> Out;
    auto O = Parse(Server.Control("GET", "dump").Body);
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"nodes")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      TServed S;
      S.Id = JStr(E, u"id");
      S.Kind = JStr(E, u"kind");
      S.Status = JStr(E, u"status");
      S.Md5 = JStr(E, u"md5");
      S.Modified = JStr(E, u"modifiedDate");
      if (!JStr(E, u"size").empty()) S.Size = std::stoll(JStr(E, u"size"));
      if (S.Status == "AVAILABLE") Out[JStr(E, u"path")] = S;
    }
    return Out;
  }
  // path -> "folder" or "file SIZE MD5" of the available nodes below Prefix.
  std::map<std::string, std::string> Served(const std::string& Prefix = "") {
    std::map<std::string, std::string> Out;
    for (const auto& [P, S] : Dump()) {
      if (P.rfind(Prefix + "/", 0) != 0) continue;
      Out[P.substr(Prefix.size())] =
          S.Kind == "FOLDER" ? "folder" : "file " + std::to_string(S.Size) + " " + S.Md5;
    }
    return Out;
  }

  // ---- The driver's tree ----
  void List(bool Recursive = true) {
    D->NoChangeFeed = true;
    D->GetDriveInfo(Recursive);
  }
  TCustomCloudItem* Item(const std::string& Path) {
    return cloud_driver_test::ItemAt(GetBaseFolderItems(D.get()), Path);
  }
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> Out;
    cloud_driver_test::WalkSizesAndHashes(GetBaseFolderItems(D.get()), "", Out);
    return Out;
  }
  std::string Download(TCustomCloudItem* It) {
    return cloud_driver_test::DownloadText(D.get(), It);
  }
  TCustomCloudItem* Upload(TCustomCloudItem* Folder, const std::string& Name,
                           const std::string& Data, const int64_t* Ft = nullptr,
                           TCustomCloudItem* Existing = nullptr) {
    return cloud_driver_test::UploadThrough(D.get(), Folder, Name, Data, Ft, Existing);
  }
  int Count(const std::string& Method, const std::string& Prefix, const std::string& St = "") {
    return Server.CountRequests(Method, Prefix, St);
  }

  TempDir T{"acd"};
  peers::TFakeAmazonDriveServer Server;
  cloud_test::TRecordingLink Link;
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector;
  std::unique_ptr<TOrbACDDriveGlueClass> D;
  std::string Access, Refresh, Bearer, RootId;
};

} // namespace acd_fixture
