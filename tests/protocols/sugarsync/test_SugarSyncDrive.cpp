// The SugarSync driver against the SugarSync test server
// (tests/fakes/services/sugarsync.js): the sign-in with the side's user and
// password, the user check, listings in pages, two files of one name,
// transfers with their size checks, renames and moves within the base,
// addresses outside the service refused, and the texts the driver writes
// (times and escapes, computed by hand).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "../../peers/FakeCloudServers.h"
#include "../cloud/CloudTestSupport.h"
#include "../cloud/DriverTestSupport.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbSugarSyncGlue.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace {

using cloud_driver_test::JStr;

class SugarSyncDrive : public ::testing::Test {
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
  void Start(const std::vector<std::string>& Switches = {"--max-page-size", "2"}) {
    std::string Error;
    ASSERT_TRUE(Server.Start(T.path(), Error, Switches)) << Error;
    Session.Username = UTF8Decode(Server.User);
    Session.Password = UTF8Decode(Server.Password);
    Session.BaseFolder = u"Base/inner";
    D = std::make_unique<TOrbSugarSyncDriveGlueClass>(&Link, nullptr);
    D->SetSessionData(&Session);
    Session.GDrive = D.get();
    D->APIOrigin = UTF8Decode(Server.Origin());
    D->ApplicationId = UTF8Decode(Server.Application);
    D->PageSize = 2;
    D->cRetryDelay = 20;
    D->SetAppKey(UTF8Decode(Server.AccessKey));
    D->SetAppSecret(UTF8Decode(Server.PrivateKey));
    D->SetTokens(u"", u"", u"", u"", u"");
  }
  void SignIn() {
    D->DoAuth(false);
    ASSERT_FALSE(D->GetToken_Access().empty());
  }
  void List() {
    bool R = true;
    D->GetDriveInfo(R);
  }
  TCustomCloudItem* Item(const std::string& Path) {
    return cloud_driver_test::ItemAt(GetBaseFolderItems(D.get()), Path);
  }
  void PutFile(const std::string& Path, const std::string& Data, bool Dup = false) {
    const auto R =
        Server.Control("PUT", "file?path=/Base/inner" + Path + (Dup ? "&dup=1" : ""), Data);
    ASSERT_LT(R.Status, 300) << R.Body;
  }
  // path below the base -> size, of the server's items.
  std::map<std::string, int64_t> Served() {
    std::map<std::string, int64_t> Out;
    const std::string B = Server.Control("GET", "dump").Body;
    const TBytes Bytes(B.begin(), B.end());
    std::unique_ptr<TJSONObject> O(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(Bytes, 0, int32_t(Bytes.size()), true)));
    auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"items"));
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      const std::string P = JStr(E, u"path");
      if (P.rfind("/Base/inner/", 0) == 0) Out[P.substr(11)] = std::stoll(JStr(E, u"size"));
    }
    return Out;
  }
  std::string Logs() {
    std::string S;
    for (const std::string& L : Link.LogLines())
      S += L + "\n";
    return S;
  }

  TempDir T{"sugarsync"};
  peers::TFakeSugarSyncServer Server;
  cloud_test::TRecordingLink Link;
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector;
  std::unique_ptr<TOrbSugarSyncDrive> D;
};

TEST(SugarSyncText, TimesEscapesAndDeclarationsAsTheServiceReadsThem) {
  // File times worked out by hand (seconds since 1970 + 11644473600,
  // times 10^7, plus the fraction): milliseconds are always ".000".
  EXPECT_EQ(SugarSyncTimeText(134430893545000000), "2026-12-30T07:29:14.000+00:00");
  EXPECT_EQ(SugarSyncTimeText(125647199999999999), "1999-02-28T23:59:59.000+00:00");
  EXPECT_EQ(SugarSyncXMLEscape("a&b<c>'d\"\r\ne\nf"), "a&amp;b&lt;c&gt;&apos;d&quot;&#13;e&#13;f");
  EXPECT_TRUE(IsSugarSyncXML("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a/>"));
  EXPECT_FALSE(IsSugarSyncXML("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>"));
  EXPECT_FALSE(IsSugarSyncXML("{\"a\":1}"));
  EXPECT_EQ(
      SugarSyncHeaderValue("HTTP/1.1 201 Created\r\nX: 1\r\nLocation: http://h/x\r\n", "Location:"),
      " http://h/x");
  EXPECT_EQ(SugarSyncHeaderValue("X: 1\r\n", "Location:"), "");
}

TEST_F(SugarSyncDrive, SignsInWithTheSidesUserAndChecksTheTokensBelongToIt) {
  Start();
  SignIn();
  EXPECT_EQ(UTF8Encode(D->GetToken_Refresh()), Server.Origin() + "/user/5660001");
  EXPECT_EQ(UTF8Encode(D->Fusername), Server.User);
  EXPECT_EQ(D->Flimit, int64_t(5368709120));
  EXPECT_TRUE(D->TestTokens());
  // A refresh within a minute of the last one, not forced, asks nothing.
  Server.ClearRequestLog();
  bool Again = true;
  EXPECT_TRUE(D->RefreshAccess(false, Again));
  EXPECT_FALSE(Again);
  EXPECT_TRUE(Server.RequestLines().empty());
  // Another letter case of the user is another user: the tokens go.
  Session.Username = u"QV-USER";
  EXPECT_FALSE(D->TestTokens());
  EXPECT_TRUE(D->GetToken_Access().empty());
  EXPECT_TRUE(D->GetToken_Auth().empty());
  // A wrong password is refused for good, and never shown.
  Session.Username = UTF8Decode(Server.User);
  Session.Password = u"wrong&secret";
  try {
    D->DoAuth(false);
    ADD_FAILURE() << "no refusal";
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("401"), std::string::npos);
  }
  for (const std::string& L : Link.LogLines()) {
    EXPECT_EQ(L.find("wrong&secret"), std::string::npos) << L;
    EXPECT_EQ(L.find(Server.PrivateKey), std::string::npos) << L;
  }
  Session.Password = u"";
  EXPECT_THROW(D->DoAuth(false), EQVFTPErrorDoNotRetry);
}

TEST_F(SugarSyncDrive, ListsEveryPageAndMakesTheBasePath) {
  Start();
  SignIn();
  for (int I = 0; I < 5; ++I)
    PutFile("/f" + std::to_string(I), std::string(size_t(I), 'z'));
  PutFile("/sub/g", "g");
  List();
  for (int I = 0; I < 5; ++I) {
    TCustomCloudItem* It = Item("/f" + std::to_string(I));
    ASSERT_NE(It, nullptr) << I;
    EXPECT_EQ(It->Size(), I);
  }
  ASSERT_NE(Item("/sub/g"), nullptr);
  EXPECT_EQ(cloud_driver_test::DownloadText(D.get(), Item("/f3")), "zzz");
  // Pages of 2: the base's seven entries take four requests.
  EXPECT_GE(Server.CountRequests("GET", "/folder/"), 5);
  // A new base path is made a folder at a time.
  Session.BaseFolder = u"/made/on the way/";
  List();
  EXPECT_NE(Server.Control("GET", "dump").Body.find("\"/made/on the way\""), std::string::npos);
}

// The side's container is a sync folder by name; "My SugarSync" when it
// names none.
TEST_F(SugarSyncDrive, TheContainerIsTheSyncFolderOfItsName) {
  Start();
  SignIn();
  TStringList* C = D->GetContainerList();
  ASSERT_NE(C, nullptr);
  EXPECT_GE(C->IndexOf(u"My SugarSync"), 0);
  EXPECT_GE(C->IndexOf(u"Magic Briefcase"), 0);
  Session.StorageContainer = u"Magic Briefcase";
  List();
  const std::string Dump = Server.Control("GET", "dump").Body;
  EXPECT_EQ(Dump.find("\"/Base\""), std::string::npos) << Dump;
  EXPECT_NE(UTF8Encode(UTF8Decode(Session.FBaseFolderId)).find(Server.Origin() + "/folder/"),
            std::string::npos);
  Session.StorageContainer = u"SugarSync";
  List();
  EXPECT_NE(Server.Control("GET", "dump").Body.find("\"/Base/inner\""), std::string::npos);
}

TEST_F(SugarSyncDrive, TwoFilesOfOneNameShowAsTheNewerAndGoTogether) {
  Start();
  SignIn();
  PutFile("/twice.txt", "older");
  sleep(1);
  PutFile("/twice.txt", "newer!", true);
  List();
  TCustomCloudItem* It = Item("/twice.txt");
  ASSERT_NE(It, nullptr);
  EXPECT_EQ(It->Size(), 6);
  ASSERT_NE(It->AdditionalIDs(), nullptr);
  EXPECT_EQ(It->AdditionalIDs()->Count(), 1);
  // Nothing is deleted while listing unless the side asks for it.
  EXPECT_EQ(Server.CountRequests("DELETE", "/"), 0);
  TFTPSettings S{};
  S.FTPFlags = 0x10000;
  D->CheckFTPSettings(&S);
  List();
  EXPECT_EQ(Server.CountRequests("DELETE", "/file/", "204"), 1);
  EXPECT_NE(Logs().find("Deleting duplicate file /Base/inner/twice.txt"), std::string::npos)
      << Logs();
}

// Two folders of one name: an empty second one is left out; one with
// contents fails the listing by name (its files would be unseen).
TEST_F(SugarSyncDrive, ASecondFolderOfOneNameFailsTheListingUnlessEmpty) {
  Start();
  SignIn();
  PutFile("/dir/a", "a");
  ASSERT_EQ(Server.Control("PUT", "folder?path=/Base/inner/dir&dup=1").Status, 200);
  List();
  ASSERT_NE(Item("/dir/a"), nullptr);
  EXPECT_NE(Logs().find("An empty second folder /Base/inner/dir is left out"), std::string::npos)
      << Logs();
  const auto R = Server.Control("PUT", "folder?path=/Base/inner/dir&dup=1");
  ASSERT_EQ(R.Status, 200);
  const std::string Ref = peers::FakeJsonString(R.Body, "ref");
  // A file in the second "dir", made as another client makes one.
  const std::string Auth = "Authorization: " + UTF8Encode(D->GetToken_Access()) +
                           "\r\nContent-Type: application/xml; charset=UTF-8\r\n";
  const auto F = Server.Request(
      "POST", Ref.substr(Server.Origin().size()),
      "<file><displayName>x</displayName><mediaType>text/plain</mediaType></file>", Auth);
  ASSERT_EQ(F.Status, 201) << F.Body;
  try {
    List();
    ADD_FAILURE() << "listed";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("two folders named /Base/inner/dir"), std::string::npos)
        << UTF8Encode(E.Message());
  }
  EXPECT_EQ(Server.CountRequests("DELETE", "/"), 0);
}

TEST_F(SugarSyncDrive, TransfersCheckTheSizesTheServiceReports) {
  Start();
  SignIn();
  List();
  TCustomCloudItem* Up = cloud_driver_test::UploadThrough(D.get(), nullptr, "up & it's.bin",
                                                          "0123456789", nullptr, nullptr);
  EXPECT_EQ(Served()["/up & it's.bin"], 10);
  EXPECT_EQ(Up->Size(), 10);
  // Data sent again to an entry that has its ref: no second entry.
  const int Posts = Server.CountRequests("POST", "/folder/");
  cloud_driver_test::UploadThrough(D.get(), nullptr, "up & it's.bin", "abc", nullptr, Up);
  EXPECT_EQ(Served().size(), 1u);
  EXPECT_EQ(Server.CountRequests("POST", "/folder/"), Posts);
  // One byte more at the service than was sent: the upload fails.
  ASSERT_EQ(Server.Control("POST", "lie", R"({"what":"infoSize","count":3})").Status, 204);
  EXPECT_ANY_THROW(
      cloud_driver_test::UploadThrough(D.get(), nullptr, "up & it's.bin", "abcd", nullptr, Up));
  // One byte short in a download: it fails.
  ASSERT_EQ(Server.Control("POST", "lie", R"({"what":"shortData"})").Status, 204);
  List();
  TMemoryStream M;
  EXPECT_THROW(D->DownloadToStream(Item("/up & it's.bin"), &M), ECloudDownloadMismatch);
  EXPECT_EQ(cloud_driver_test::DownloadText(D.get(), Item("/up & it's.bin")), "abcd");
}

TEST_F(SugarSyncDrive, AMoveWithoutATargetFolderStaysInTheBase) {
  Start();
  SignIn();
  PutFile("/sub/f.txt", "f");
  List();
  ASSERT_TRUE(D->FTPRename(Item("/sub/f.txt"), u"/renamed.txt", nullptr, u"/renamed.txt", nullptr,
                           nullptr, D.get(), false));
  const auto S = Served();
  EXPECT_EQ(S.count("/renamed.txt"), 1u);
  EXPECT_EQ(S.count("/sub/f.txt"), 0u);
}

TEST_F(SugarSyncDrive, AnExpiredAccessTokenIsRenewedOnceAndAForeignAddressRefused) {
  Start();
  SignIn();
  PutFile("/a", "a");
  ASSERT_EQ(Server.Control("POST", "expire-access").Status, 204);
  Server.ClearRequestLog();
  List();
  EXPECT_NE(Item("/a"), nullptr);
  EXPECT_EQ(Server.CountRequests("POST", "/authorization", "201"), 1);
  // An address on another host would receive the access token.
  EXPECT_THROW(D->DeleteFile("http://198.51.100.7/file/x", "", false, false, false),
               EQVFTPErrorDoNotRetry);
  TCustomCloudItem* A = Item("/a");
  A->SetFileID(u"https://elsewhere.example/file/1");
  TMemoryStream M;
  EXPECT_THROW(D->DownloadToStream(A, &M), EQVFTPErrorDoNotRetry);
}

} // namespace
