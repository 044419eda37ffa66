// What the OneDrive driver's tests share: the OneDrive test server
// (tests/fakes/services/onedrive.js) started in the test's folder, a drive
// of one variant on it with tokens the server issued, the fixture's own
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
#include "OneDriveText.h"
#include "OrbOneDriveGlue.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace onedrive_fixture {

using cloud_driver_test::Bytes;
using cloud_driver_test::JStr;
// The caller owns the object. Dump allows for a null result and treats it as no items.
inline std::unique_ptr<TJSONObject> Parse(const std::string& Text) {
  return cloud_driver_test::ParseReply(Text);
}

constexpr const char* kClientId = "qv-onedrive";
constexpr const char* kClientSecret = "qv-onedrive-secret";

// One item as the server holds it.
struct TServed {
  // The hashes are kept as the text the server sends; QX gives a QuickXor hash in the same form
  // for comparison.
  std::string Id, QuickXor, Sha1, Modified;
  bool Folder = false;
  int64_t Size = 0;
};

// Selects the driver class in MakeDrive. Business and Sharepoint also need settings of their own,
// which Start makes.
enum class TVariant { Personal, Business, Sharepoint, Graph };

class OneDriveFixture : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(T.File("config.ini")));
    QVUseIniRead = nullptr;
    CloudItemTreeLinked();
    Protector = std::make_unique<TResourceProtector>(u"Cloud Token for the test");
    Session.TokenProtector = Protector.get();
    // This is a global, so it is set again before each test and a value changed by one test does
    // not carry over to the next.
    MaxParallelOneDriveNewUploads = 3;
  }
  void TearDown() override {
    // The requests are printed only for a failed test, and while the server is still there to be
    // asked for them.
    if (HasFailure() && Server.Running()) {
      std::string Out;
      for (const std::string& L : Server.RequestLines())
        Out += L + "\n";
      ADD_FAILURE() << "requests:\n" << Out;
    }
    // The drive holds pointers to Session and Link and sends its requests to Server, so it is
    // released before the server stops.
    D.reset();
    Server.Stop();
    DoneQVUtilsSettings();
  }

  // Leaves D ready to use with tokens already in place, so a test need not go through a sign-in
  // first. The order matters: server, session, drive, and then the tokens and keys that are set on
  // the drive.
  void Start(const std::string& BaseFolder = "", TVariant V = TVariant::Personal,
             const std::vector<std::string>& Switches = {}) {
    std::string Error;
    ASSERT_TRUE(Server.Start(T.path(), Error, Switches)) << Error;
    // MakeDrive switches on this member, so it has to be set first. A second drive made later in
    // the test gets the same variant.
    Variant = V;
    Session.Username = cloud_driver_test::AccountOfTheTest();
    Session.BaseFolder = UTF8Decode(BaseFolder);
    // The container text is the server's origin followed by the site's path in square brackets. It
    // is in the session before the drive is made.
    if (V == TVariant::Sharepoint)
      Session.StorageContainer = UTF8Decode(Server.Origin() + "[sites/team]");
    D = MakeDrive(nullptr);
    Session.GDrive = D.get();
    auto Tok = Parse(Server.IssueTokens());
    Access = JStr(Tok.get(), u"access_token");
    Refresh = JStr(Tok.get(), u"refresh_token");
    // Without an access token Start ends here, before the drive is given any tokens.
    ASSERT_FALSE(Access.empty());
    D->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(Refresh));
    // The Business drive carries two addresses in its token fields: the site's API base as the
    // access secret, and the origin with a closing slash as the auth secret.
    if (V == TVariant::Business) {
      D->SetToken_Access_Secret(UTF8Decode(Server.SiteApiBase()));
      D->SetToken_Auth_Secret(UTF8Decode(Server.Origin() + "/"));
    }
    D->SetAppKey(UTF8Decode(kClientId));
    D->SetAppSecret(UTF8Decode(kClientSecret));
    // A complete header line with its line end, for Api to send as it stands. It keeps the token
    // issued here, even if the drive renews its own later.
    Bearer = "Authorization: Bearer " + Access + "\r\n";
  }
  // Needs a started server, since every address below comes from it. Main is null for a drive that
  // stands alone. Session and Link are shared by all drives of the test, while the caller owns the
  // drive.
  std::unique_ptr<TOrbOneDriveNew> MakeDrive(TCustomCloudStorage* Main) {
    std::unique_ptr<TOrbOneDriveNew> R;
    switch (Variant) {
    case TVariant::Personal:
      R = std::make_unique<TOrbOneDriveNewGlueClass>(&Link, Main);
      break;
    case TVariant::Business:
      R = std::make_unique<TOrbOneDriveBusGlueClass>(&Link, Main);
      break;
    case TVariant::Sharepoint:
      R = std::make_unique<TOrbOneDriveSharepointGlueClass>(&Link, Main);
      break;
    case TVariant::Graph:
      R = std::make_unique<TOrbMicrosoftGraphGlueClass>(&Link, Main);
      break;
    }
    R->SetSessionData(&Session);
    // One test server stands in for the Graph API and both log-in hosts, so each of these
    // addresses is turned to it.
    const UnicodeString O = UTF8Decode(Server.Origin());
    R->PersonalAPIBase = UTF8Decode(Server.GraphBase());
    R->GraphOrigin = O;
    R->cLoginServer = O;
    R->LiveLoginOrigin = O;
    // Only a class that came with a discovery address gets the server's. An empty one stays empty,
    // so that a variant without discovery does not start to use it.
    if (!R->cDiscoveryURL.empty()) R->cDiscoveryURL = UTF8Decode(Server.DiscoveryUrl());
    // Retries of failed requests come quickly here.
    R->cRetryDelay = 20;
    // Listings have a retry step of their own, shortened for the same reason.
    R->ListRetryStepMs = 50;
    return R;
  }

  // ---- The fixture's own client on the server ----
  std::string Api(const std::string& Method, const std::string& Path, const std::string& Body = "",
                  int* Status = nullptr) {
    // Goes to the server without the driver, so a test can check or change things behind the
    // driver's back. Path starts after the version: "/me/drive" is requested as "/v1.0/me/drive".
    const auto R = Server.Request(Method, "/v1.0" + Path, Body, Bearer);
    if (Status) *Status = R.Status;
    return R.Body;
  }
  // A file put as another client puts it (folders on the way made).
  void PutFile(const std::string& Path, const std::string& Data, const std::string& Modified = "") {
    // Path and Modified are joined into the query as given. An empty Modified leaves the parameter
    // out altogether.
    const auto R = Server.Control(
        "PUT", "file?path=" + Path + (Modified.empty() ? "" : "&modified=" + Modified), Data);
    EXPECT_LT(R.Status, 300) << R.Body;
  }
  // Each call asks the server anew, so a map taken earlier does not show later changes. Keys are
  // the items' paths.
  std::map<std::string, TServed> Dump() {
    std::map<std::string, TServed> Out;
    auto O = Parse(Server.Control("GET", "dump").Body);
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      TServed S;
      S.Id = JStr(E, u"id");
      // The flag is compared as text: anything but "true", a missing value included, counts as a
      // file.
      S.Folder = JStr(E, u"folder") == "true";
      S.QuickXor = JStr(E, u"quickXorHash");
      S.Sha1 = JStr(E, u"sha1Hash");
      S.Modified = JStr(E, u"lastModifiedDateTime");
      // Empty text would make std::stoll throw, so such an item keeps size 0.
      if (!JStr(E, u"size").empty()) S.Size = std::stoll(JStr(E, u"size"));
      Out[JStr(E, u"path")] = S;
    }
    return Out;
  }
  // The service's hash of Data, as the dump shows it.
  static std::string QX(const std::string& Data) {
    TQuickXorHash H;
    H.Update(Data.data(), Data.size());
    return H.FinalBase64();
  }

  // ---- The driver's tree ----
  void List(bool Recursive = true) { D->GetDriveInfo(Recursive); }
  TCustomCloudItem* Item(const std::string& Path) {
    return cloud_driver_test::ItemAt(GetBaseFolderItems(D.get()), Path);
  }
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> Out;
    cloud_driver_test::WalkSizesAndHashes(GetBaseFolderItems(D.get()), "", Out);
    return Out;
  }
  std::map<std::string, std::string> Served(const std::string& Prefix = "") {
    std::map<std::string, std::string> Out;
    for (const auto& [P, S] : Dump()) {
      // Tests whether the path starts with Prefix and a slash. For "/Base", "/Base/a" is kept and
      // becomes "/a", while "/Base" itself and "/Base2/a" are passed over. An empty Prefix keeps
      // every path that starts with a slash.
      if (P.rfind(Prefix + "/", 0) != 0) continue;
      // A file reads as "file", its size and its QuickXor hash, parted by spaces; a folder has
      // neither size nor hash.
      Out[P.substr(Prefix.size())] =
          S.Folder ? "folder" : "file " + std::to_string(S.Size) + " " + S.QuickXor;
    }
    return Out;
  }
  std::string Download(TCustomCloudItem* It) {
    return cloud_driver_test::DownloadText(D.get(), It);
  }
  // Ft is an optional file time, Existing the item to replace, and NeedUpdate an optional place
  // for a flag handed back; all three may be left null.
  TCustomCloudItem* Upload(TCustomCloudItem* Folder, const std::string& Name,
                           const std::string& Data, const int64_t* Ft = nullptr,
                           TCustomCloudItem* Existing = nullptr, bool* NeedUpdate = nullptr) {
    return cloud_driver_test::UploadThrough(D.get(), Folder, Name, Data, Ft, Existing, "",
                                            NeedUpdate);
  }
  int Count(const std::string& Method, const std::string& Prefix, const std::string& St = "") {
    return Server.CountRequests(Method, Prefix, St);
  }

  // Destruction runs from the last member to the first, so Session, Link and Server are still
  // there when D goes, even if TearDown has not released it.
  TempDir T{"onedrive"};
  peers::TFakeOneDriveServer Server;
  cloud_test::TRecordingLink Link;
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector;
  std::unique_ptr<TOrbOneDriveNew> D;
  TVariant Variant = TVariant::Personal;
  // The tokens as Start received them, kept for tests that compare them with what the drive holds
  // later.
  std::string Access, Refresh, Bearer;
};

} // namespace onedrive_fixture
