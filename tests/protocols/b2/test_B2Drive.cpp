// The B2 driver against the B2 test server (tests/fakes/services/b2.js):
// authorisation and the bucket, listing as a tree and folder by folder,
// uploads in one request and as a large file in parallel parts (each body
// with its SHA-1 after it), downloads, deletion of every version of a
// name, an expired token renewed once, a large file cancelled when a part
// fails for good, a failed listing, and the account key kept out of logs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "../../peers/FakeCloudServers.h"
#include "../ProtocolLogCapture.h"
#include "../cloud/CloudTestSupport.h"
#include "../cloud/DriverTestSupport.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudSession.h"
#include "OrbB2Glue.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"
#include "TestSupport.h"

namespace {

using cloud_driver_test::JStr;
using cloud_driver_test::ParseReply;

constexpr const char* kAccount = "qv-b2-account";
constexpr const char* kKey = "qv-b2-key-not-for-logs";

std::string Sha1Hex(const std::string& B) {
  unsigned char D[EVP_MAX_MD_SIZE];
  unsigned int N = 0;
  EVP_Digest(B.data(), B.size(), D, &N, EVP_sha1(), nullptr);
  static const char* const Hex = "0123456789abcdef";
  std::string H;
  for (unsigned int I = 0; I < N; ++I) {
    H += Hex[D[I] >> 4];
    H += Hex[D[I] & 15];
  }
  return H;
}

// 2026-01-02T03:04:05.678Z as a file time, and its milliseconds.
constexpr int64_t kMillis = 1767323045678LL;
constexpr int64_t kStamp = kMillis * 10000 + 116444736000000000LL;

class B2Drive : public ::testing::Test {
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
  void Start(const std::string& Bucket = "qv-test-bucket", const std::string& Base = "Base",
             bool Connect = true) {
    std::string Error;
    ASSERT_TRUE(Server.Start(T.path(), Error, {"--app-key", kKey})) << Error;
    Session.Username = cloud_driver_test::AccountOfTheTest();
    Session.BaseFolder = UTF8Decode(Base);
    Session.StorageContainer = UTF8Decode(Bucket);
    D = std::make_unique<TOrbB2DriveGlueClass>(&Link, nullptr);
    Session.GDrive = D.get();
    Join(*D, Connect);
  }
  // Gives Drive the job's session and account, and connects it.
  void Join(TOrbB2DriveGlueClass& Drive, bool Connect = true) {
    Drive.SetSessionData(&Session);
    Drive.AuthOrigin = UTF8Decode(Server.Origin());
    Drive.WaitStepMs = 2;
    Drive.SetAppKey(UTF8Decode(kAccount));
    Drive.SetAppSecret(UTF8Decode(kKey));
    if (!Connect) return;
    Drive.DoAuth(false);
    Drive.InitialConnectChecksCalledOnceAfterAuthIsDone();
  }
  // The server's state: every version of the bucket.
  std::unique_ptr<TJSONObject> State() { return ParseReply(Server.State()); }
  TJSONObject* Bucket(TJSONObject* S, size_t I = 0) {
    auto* A = dynamic_cast<TJSONArray*>(S->GetValue(u"buckets"));
    return A && int32_t(I) < A->Count() ? dynamic_cast<TJSONObject*>(A->Get(int32_t(I))) : nullptr;
  }
  // "name sha1 size millis" of every version, newest first within a name.
  std::vector<std::string> Versions() {
    auto S = State();
    std::vector<std::string> Out;
    TJSONObject* B = Bucket(S.get());
    auto* V = B ? dynamic_cast<TJSONArray*>(B->GetValue(u"versions")) : nullptr;
    for (int32_t I = 0; V && I < V->Count(); ++I) {
      auto* F = dynamic_cast<TJSONObject*>(V->Get(I));
      auto* Info = dynamic_cast<TJSONObject*>(F->GetValue(u"fileInfo"));
      Out.push_back(JStr(F, u"fileName") + " " + JStr(F, u"contentSha1") + " " +
                    JStr(F, u"contentLength") + " " + JStr(Info, u"src_last_modified_millis"));
    }
    return Out;
  }
  size_t Unfinished() {
    auto S = State();
    TJSONObject* B = Bucket(S.get());
    auto* U = B ? dynamic_cast<TJSONArray*>(B->GetValue(u"unfinished")) : nullptr;
    return U ? size_t(U->Count()) : 0;
  }
  void Seed(const std::string& Name, const std::string& Data,
            const std::string& Bucket = "qv-test-bucket") {
    const auto R = Server.Control(
        "POST", "b2/seed",
        "{\"bucketName\":\"" + Bucket + "\",\"fileName\":" + cloud_driver_test::Q(Name) +
            ",\"data\":\"" + Base64Of(Data) + "\",\"fileInfo\":{\"src_last_modified_millis\":\"" +
            std::to_string(kMillis) + "\"}}");
    ASSERT_EQ(R.Status, 200) << R.Body;
  }
  static std::string Base64Of(const std::string& S) {
    std::string Out((S.size() + 2) / 3 * 4 + 1, '\0');
    const int N = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                                  reinterpret_cast<const unsigned char*>(S.data()), int(S.size()));
    Out.resize(size_t(N));
    return Out;
  }
  int Count(const std::string& Path, const std::string& Status = "") {
    return Server.CountRequests("", Path, Status);
  }
  std::string RequestText() {
    std::string Out;
    for (const std::string& L : Server.RequestLines())
      Out += L + "\n";
    return Out;
  }
  TCustomCloudItems* Base() { return GetBaseFolderItems(D.get()); }
  std::set<std::string> Tree() {
    std::set<std::string> Out;
    cloud_driver_test::WalkKindsAndSizes(Base(), "", Out);
    return Out;
  }
  void ListAll(bool Recursive = true) {
    bool R = Recursive;
    D->GetDriveInfo(R);
  }
  // A new file item below the base folder, as the bridge makes one.
  TCustomCloudItem* NewItem(const std::string& Name, TCustomCloudItems* In = nullptr) {
    TCustomCloudItem* It = (In ? In : Base())->Add();
    It->SetFileNameUTF8(Name);
    It->SetItemType(ciFile);
    return It;
  }
  void Upload(TCustomCloudItem* It, const std::string& Data) {
    TStringStream S(Data);
    TDateTime Served = 0, Uploaded = 0;
    bool NU = false;
    D->UploadFromStream(nullptr, It, UTF8Decode(It->FileNameUTF8()), UTF8Decode(It->FileNameUTF8()),
                        &S, Served, u"", &kStamp, nullptr, &Uploaded, NU);
  }
  std::string Download(TCustomCloudItem* It) {
    TStringStream S;
    D->DownloadToStream(It, &S);
    return S.DataString();
  }

  TempDir T{"b2drive"};
  peers::TFakeB2Server Server;
  cloud_test::TRecordingLink Link;
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector;
  std::unique_ptr<TOrbB2DriveGlueClass> D;
};

TEST_F(B2Drive, FindsItsBucketWhateverTheCaseAndMakesAMissingOne) {
  Start("qv-Made-Here");
  EXPECT_EQ(Count("/b2api/v1/b2_create_bucket", "200"), 1) << RequestText();
  const std::string Id = UTF8Encode(D->GetBucketId());
  EXPECT_FALSE(Id.empty());
  // A second job names it in other letter case: the same bucket, none made.
  Server.ClearRequestLog();
  Session.StorageContainer = u"  QV-made-here ";
  D->InitialConnectChecksCalledOnceAfterAuthIsDone();
  EXPECT_EQ(UTF8Encode(D->GetBucketId()), Id);
  EXPECT_EQ(Session.StorageContainer, u"QV-made-here");
  EXPECT_EQ(Count("/b2api/v1/b2_create_bucket"), 0) << RequestText();
  // Names B2 cannot hold are refused before anything is sent.
  Server.ClearRequestLog();
  for (const char16_t* Bad :
       {u"with_underscore", u"short", u"a-name-of-fifty-one-characters-is-one-too-long-xxxx"}) {
    Session.StorageContainer = Bad;
    EXPECT_THROW(D->InitialConnectChecksCalledOnceAfterAuthIsDone(), EQVFTPErrorDoNotRetry)
        << UTF8Encode(Bad);
  }
  EXPECT_EQ(Server.RequestLines().size(), 0u) << RequestText();
}

TEST_F(B2Drive, AWrongKeyFailsWithoutRetriesAndNoLogLineShowsTheKey) {
  Start("qv-test-bucket", "Base", false);
  const std::string Logs = T.path() + "/logs";
  std::filesystem::create_directories(Logs);
  const std::string Failure = protocol_logs::WithProtocolLog(Logs, [&] {
    D->DoAuth(false);
    Seed("Base/a.txt", "x");
    D->InitialConnectChecksCalledOnceAfterAuthIsDone();
    ListAll();
    D->SetAppSecret(u"wrong-key");
    EXPECT_THROW(D->DoAuth(false), EQVFTPErrorDoNotRetry);
  });
  EXPECT_EQ(Failure, "");
  EXPECT_EQ(Count("/b2api/v1/b2_authorize_account", "401"), 1) << RequestText();
  std::string All;
  for (const auto& [Name, Text] : protocol_logs::LogFiles(Logs))
    All += Text;
  for (const auto& L : Link.LogLines())
    All += L;
  EXPECT_FALSE(All.empty());
  EXPECT_EQ(All.find(kKey), std::string::npos) << All;
  EXPECT_EQ(All.find("wrong-key"), std::string::npos) << All;
  EXPECT_EQ(All.find("acct-"), std::string::npos) << "an account token in a log:\n" << All;
}

TEST_F(B2Drive, ListsTheTreeByNamesAndFolderByFolder) {
  Start();
  Seed("Base/a.txt", "alpha");
  Seed("Base/sub/b.txt", "bravo!");
  Seed("Base/sub/deeper/c.txt", "charlie");
  Seed("Base2/not-mine.txt", "outside the base");
  Seed("Other/x.txt", "x");
  const std::set<std::string> Want{"/a.txt file 5", "/sub folder", "/sub/b.txt file 6",
                                   "/sub/deeper folder", "/sub/deeper/c.txt file 7"};
  ListAll(true);
  EXPECT_EQ(Tree(), Want);
  TCustomCloudItem* A = cloud_driver_test::ItemAt(Base(), "/a.txt");
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(TOrbB2Drive::DateTimeToUnixMillis(A->ModifiedDate()), kMillis);
  // Folder by folder (FTPFlags bit 19): one request per folder.
  Link.Settings.FTPFlags |= 0x80000;
  Server.ClearRequestLog();
  ListAll(true);
  EXPECT_EQ(Tree(), Want);
  EXPECT_EQ(Count("/b2api/v1/b2_list_file_names", "200"), 3) << RequestText();
}

TEST_F(B2Drive, UploadsKeepBytesTimeAndSha1AndALargeFileGoesUpInParallelParts) {
  Start();
  ListAll();
  const std::string Small = cloud_driver_test::Bytes(70000, 3);
  TCustomCloudItem* S = NewItem("small.bin");
  Upload(S, Small);
  EXPECT_FALSE(S->FileIDUTF8().empty());
  // 12 MiB with parts of 5 MiB: 3 parts, on 3 workers.
  D->PartSize = 5242880;
  D->MaxUploadThreads = 3;
  const std::string Big = cloud_driver_test::Bytes(12582912, 7);
  TCustomCloudItem* B = NewItem("big.bin");
  Server.ClearRequestLog();
  Upload(B, Big);
  EXPECT_EQ(Count("/b2api/v1/b2_start_large_file", "200"), 1) << RequestText();
  EXPECT_EQ(Count("/b2api/v1/b2_upload_part/", "200"), 3) << RequestText();
  EXPECT_EQ(Count("/b2api/v1/b2_get_upload_part_url", "200"), 3) << RequestText();
  EXPECT_EQ(Count("/b2api/v1/b2_finish_large_file", "200"), 1) << RequestText();
  const std::vector<std::string> Want{"Base/big.bin none 12582912 " + std::to_string(kMillis),
                                      "Base/small.bin " + Sha1Hex(Small) + " 70000 " +
                                          std::to_string(kMillis)};
  EXPECT_EQ(Versions(), Want);
  // The parts' SHA-1s as the service keeps them, against our own.
  auto St = State();
  auto* V = dynamic_cast<TJSONArray*>(Bucket(St.get())->GetValue(u"versions"));
  auto* P =
      dynamic_cast<TJSONArray*>(dynamic_cast<TJSONObject*>(V->Get(0))->GetValue(u"partSha1Array"));
  ASSERT_NE(P, nullptr);
  ASSERT_EQ(P->Count(), 3);
  for (int32_t I = 0; I < 3; ++I)
    EXPECT_EQ(UTF8Encode(P->Get(I)->Value()), Sha1Hex(Big.substr(size_t(I) * 5242880, 5242880)));
  EXPECT_EQ(Unfinished(), 0u);
  // Read back through a new listing.
  ListAll();
  TCustomCloudItem* B2 = cloud_driver_test::ItemAt(Base(), "/big.bin");
  ASSERT_NE(B2, nullptr);
  EXPECT_EQ(B2->Size(), int64_t(Big.size()));
  EXPECT_TRUE(Download(B2) == Big);
  EXPECT_TRUE(Download(cloud_driver_test::ItemAt(Base(), "/small.bin")) == Small);
}

TEST_F(B2Drive, AnExpiredTokenIsRenewedOnceAndARefusedOneIsNoLoop) {
  Start();
  Seed("Base/a.txt", "alpha");
  Server.ClearRequestLog();
  ASSERT_TRUE(
      Server.AddFaults("[{\"fault\":\"expire\",\"path\":\"/b2api/v1/b2_list_file_names\"}]"));
  ListAll();
  EXPECT_EQ(Tree(), (std::set<std::string>{"/a.txt file 5"}));
  EXPECT_EQ(Count("/b2api/v1/b2_list_file_names", "401"), 1) << RequestText();
  EXPECT_EQ(Count("/b2api/v1/b2_authorize_account", "200"), 1) << RequestText();
  // The service refuses every token as expired: one renewal, then a failure.
  Server.ClearRequestLog();
  ASSERT_TRUE(Server.AddFaults("[{\"fault\":\"401\",\"reason\":\"expired_auth_token\",\"path\":"
                               "\"/b2api/v1/b2_list_file_names\",\"count\":-1}]"));
  EXPECT_THROW(ListAll(), Exception);
  EXPECT_EQ(Count("/b2api/v1/b2_list_file_names"), 2) << RequestText();
  EXPECT_EQ(Count("/b2api/v1/b2_authorize_account"), 1) << RequestText();
  // A failed listing leaves the tree as it was known, with the error on it.
  EXPECT_FALSE(Base()->FolderListingErrorMsg().empty());
}

TEST_F(B2Drive, ALargeFileWhosePartFailsForGoodIsCancelled) {
  Start();
  ListAll();
  D->PartSize = 5242880;
  D->MaxUploadThreads = 2;
  ASSERT_TRUE(Server.AddFaults("[{\"fault\":\"403\",\"reason\":\"cap_exceeded\",\"path\":"
                               "\"/b2api/v1/b2_upload_part/\",\"skip\":1,\"count\":-1}]"));
  TCustomCloudItem* B = NewItem("big.bin");
  EXPECT_THROW(Upload(B, cloud_driver_test::Bytes(11 * 1048576, 2)), EQVFTPError);
  EXPECT_TRUE(B->FileIDUTF8().empty());
  EXPECT_EQ(Count("/b2api/v1/b2_cancel_large_file", "200"), 1) << RequestText();
  EXPECT_EQ(Count("/b2api/v1/b2_finish_large_file"), 0) << RequestText();
  EXPECT_EQ(Unfinished(), 0u);
  EXPECT_EQ(Versions(), std::vector<std::string>{});
}

TEST_F(B2Drive, DeletingAFileRemovesEveryVersionOfThatNameOnly) {
  Start();
  for (int I = 0; I < 3; ++I)
    Seed("Base/b.txt", "version " + std::to_string(I));
  Seed("Base/b.txt.bak", "keep me");
  ListAll();
  TCustomCloudItem* B = cloud_driver_test::ItemAt(Base(), "/b.txt");
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(Download(B), "version 2");
  Server.ClearRequestLog();
  EXPECT_TRUE(D->Delete(B, u"", false));
  EXPECT_EQ(Count("/b2api/v1/b2_delete_file_version", "200"), 3) << RequestText();
  EXPECT_EQ(Versions(), std::vector<std::string>{"Base/b.txt.bak " + Sha1Hex("keep me") + " 7 " +
                                                 std::to_string(kMillis)});
  // One version named by its ID goes, the newer ones stay.
  Seed("Base/c.txt", "old");
  Seed("Base/c.txt", "new");
  ListAll();
  {
    auto St = State();
    auto* V = dynamic_cast<TJSONArray*>(Bucket(St.get())->GetValue(u"versions"));
    std::string OldId;
    for (int32_t I = 0; V && I < V->Count(); ++I) {
      auto* F = dynamic_cast<TJSONObject*>(V->Get(I));
      if (JStr(F, u"fileName") == "Base/c.txt") OldId = JStr(F, u"fileId");
    }
    ASSERT_FALSE(OldId.empty());
    D->DeleteFile(OldId, "", false, true, false);
  }
  EXPECT_EQ(Versions(),
            (std::vector<std::string>{
                "Base/b.txt.bak " + Sha1Hex("keep me") + " 7 " + std::to_string(kMillis),
                "Base/c.txt " + Sha1Hex("new") + " 3 " + std::to_string(kMillis)}));
  // A folder exists by its names only: made in the tree, nothing stored;
  // the one question is whether a file holds its name.
  Server.ClearRequestLog();
  TCustomCloudItem* F = D->CreateFolder(nullptr, u"new folder");
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->FileIDUTF8(), "-1");
  EXPECT_TRUE(F->Folder() && F->Folder()->FolderRead());
  EXPECT_EQ(Server.RequestLines().size(), 1u) << RequestText();
  EXPECT_EQ(Count("/b2api/v1/b2_list_file_names", "200"), 1) << RequestText();
  // A file another client stored under the name since the listing: the
  // folder is refused by name and no item is made.
  Seed("Base/plain", "theirs");
  const int32_t Before = Base()->Count();
  try {
    D->CreateFolder(nullptr, u"plain");
    ADD_FAILURE() << "a folder over the file";
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("a file named \"plain\" is in the way"),
              std::string::npos)
        << UTF8Encode(E.Message());
  }
  EXPECT_EQ(Base()->Count(), Before);
}

// A folder this run made has no names until its first file is stored: a
// second copier that lists it meanwhile finds it as made, not missing, and
// records no error that would fail the file that makes it.
TEST_F(B2Drive, AFolderMadeHereIsNotMissingBeforeItsFirstFileIsStored) {
  Start();
  ListAll();
  TCustomCloudItem* F = D->CreateFolder(nullptr, u"new folder");
  ASSERT_NE(F, nullptr);
  TCustomCloudItem* Deeper = D->CreateFolder(F, u"deeper");
  ASSERT_NE(Deeper, nullptr);
  D->GetFolderInfo(F->Folder(), F->FileIDUTF8(), u"Base/new folder", false, true, true);
  EXPECT_EQ(F->Folder()->FolderListingErrorMsg(), u"");
  EXPECT_TRUE(F->Folder()->FolderRead());
  EXPECT_EQ(cloud_driver_test::ItemAt(Base(), "/new folder/deeper"), Deeper);
  Upload(NewItem("first.txt", F->Folder()), "first");
  D->GetFolderInfo(F->Folder(), F->FileIDUTF8(), u"Base/new folder", false, true, true);
  EXPECT_EQ(F->Folder()->FolderListingErrorMsg(), u"");
  EXPECT_NE(cloud_driver_test::ItemAt(Base(), "/new folder/first.txt"), nullptr) << RequestText();
  // One that nobody made here and that has no names is still missing.
  TCustomCloudItem* Gone = Base()->Add();
  Gone->SetFileNameUTF8("gone");
  Gone->SetItemType(ciFolder);
  Gone->AllocateFolder(D.get());
  EXPECT_THROW(D->GetFolderInfo(Gone->Folder(), "-1", u"Base/gone", false, true, true), Exception);
  EXPECT_NE(Gone->Folder()->FolderListingErrorMsg(), u"");
}

// A fresh listing of the folder above one this run made keeps the made
// one, the very item the copiers hold, with what was made below it: its
// names come with its first file, which a copier may still be sending.
TEST_F(B2Drive, AFolderMadeHereOutlivesAFreshListingOfItsParent) {
  Start();
  Seed("Base/held.txt", "held");
  ListAll();
  TCustomCloudItem* F = D->CreateFolder(nullptr, u"new folder");
  ASSERT_NE(F, nullptr);
  TCustomCloudItem* Deeper = D->CreateFolder(F, u"deeper");
  ASSERT_NE(Deeper, nullptr);
  TCustomCloudItems* B = Base();
  D->GetFolderInfo(B, B->CloudFolder() ? B->CloudFolder()->FileIDUTF8() : UTF8String(), u"Base",
                   false, true, true);
  EXPECT_EQ(B->FolderListingErrorMsg(), u"");
  EXPECT_NE(cloud_driver_test::ItemAt(Base(), "/held.txt"), nullptr);
  ASSERT_EQ(cloud_driver_test::ItemAt(Base(), "/new folder"), F) << RequestText();
  ASSERT_EQ(cloud_driver_test::ItemAt(Base(), "/new folder/deeper"), Deeper);
  // Once its first file is stored, the listing brings it as any other,
  // with the folder made beside that file that has no names yet.
  TCustomCloudItem* Other = D->CreateFolder(F, u"other");
  ASSERT_NE(Other, nullptr);
  Upload(NewItem("first.txt", Deeper->Folder()), "first");
  D->GetFolderInfo(B, B->CloudFolder() ? B->CloudFolder()->FileIDUTF8() : UTF8String(), u"Base",
                   true, true, true);
  EXPECT_EQ(Tree().count("/new folder/deeper/first.txt file 5"), 1u) << RequestText();
  size_t Named = 0;
  for (int32_t I = 0; I < Base()->Count(); ++I)
    if (Base()->Items(I)->FileNameUTF8() == "new folder") ++Named;
  EXPECT_EQ(Named, 1u);
  EXPECT_EQ(cloud_driver_test::ItemAt(Base(), "/new folder/other"), Other) << RequestText();
}

// Once its first file is stored, a listing of the parent names a folder
// this run made: the made item stays, the one the copiers hold, with what
// they stored and made below it; a fresh listing through the tree keeps one
// that has no names yet.
TEST_F(B2Drive, AFolderMadeHereStaysTheItemCopiersHoldWhenAListingNamesIt) {
  Start();
  Seed("Base/held.txt", "held");
  ListAll();
  TCustomCloudItem* F = D->CreateFolder(nullptr, u"new folder");
  ASSERT_NE(F, nullptr);
  TCustomCloudItems* Into = F->Folder();
  TCustomCloudItem* Deeper = D->CreateFolder(F, u"deeper");
  ASSERT_NE(Deeper, nullptr);
  Upload(NewItem("first.txt", Into), "first");
  TCustomCloudItem* First = cloud_driver_test::ItemAt(Base(), "/new folder/first.txt");
  ASSERT_NE(First, nullptr);
  for (const bool Recursive : {false, true}) {
    TCustomCloudItems* B = Base();
    D->GetFolderInfo(B, UTF8String(), u"Base", Recursive, true, true);
    EXPECT_EQ(B->FolderListingErrorMsg(), u"");
    ASSERT_EQ(cloud_driver_test::ItemAt(Base(), "/new folder"), F) << Recursive << RequestText();
    ASSERT_EQ(F->Folder(), Into);
    EXPECT_EQ(cloud_driver_test::ItemAt(Base(), "/new folder/deeper"), Deeper);
    EXPECT_EQ(cloud_driver_test::ItemAt(Base(), "/new folder/first.txt"), First);
  }
  // A second copier goes on storing into the folder it holds.
  Upload(NewItem("second.txt", Into), "second");
  TCustomCloudItem* Empty = D->CreateFolder(nullptr, u"no names yet");
  ASSERT_NE(Empty, nullptr);
  TCustomCloudItem* BaseItem = GetBaseFolderItem(D.get());
  Base()->SetFolderReadDirectly(false);
  GetFolderInfoPreservingSubtree(D.get(), BaseItem, UTF8String(), u"Base", true, false);
  EXPECT_EQ(Base()->FolderListingErrorMsg(), u"");
  EXPECT_NE(cloud_driver_test::ItemAt(Base(), "/held.txt"), nullptr);
  EXPECT_EQ(cloud_driver_test::ItemAt(Base(), "/no names yet"), Empty) << RequestText();
  ASSERT_EQ(cloud_driver_test::ItemAt(Base(), "/new folder"), F) << RequestText();
  EXPECT_EQ(cloud_driver_test::ItemAt(Base(), "/new folder/deeper"), Deeper);
  EXPECT_NE(cloud_driver_test::ItemAt(Base(), "/new folder/second.txt"), nullptr);
  size_t Named = 0;
  for (int32_t I = 0; I < Base()->Count(); ++I)
    if (Base()->Items(I)->FileNameUTF8() == "new folder") ++Named;
  EXPECT_EQ(Named, 1u);
  ListAll();
  EXPECT_EQ(Tree().count("/new folder/second.txt file 6"), 1u) << RequestText();
}

// A copier stores into the folder this run made, through a drive of its
// own over the same tree, while another lists the folder's parent again and
// again: every file lands in the one folder item the copier holds.
TEST_F(B2Drive, ACopierStoresIntoAMadeFolderWhileItsParentIsListed) {
  Start();
  ListAll();
  TCustomCloudItem* F = D->CreateFolder(nullptr, u"new folder");
  ASSERT_NE(F, nullptr);
  TCustomCloudItems* Into = F->Folder();
  Upload(NewItem("first.txt", Into), "first");
  cloud_test::TRecordingLink CopierLink;
  TOrbB2DriveGlueClass Copier(&CopierLink, D.get());
  Join(Copier);
  constexpr int kFiles = 6;
  std::atomic<bool> Done{false};
  std::string CopierError;
  std::thread Copying([&] {
    try {
      for (int I = 0; I < kFiles; ++I) {
        TCustomCloudItem* It = NewItem("c" + std::to_string(I) + ".txt", Into);
        TStringStream S("copied");
        TDateTime Served = 0, Uploaded = 0;
        bool NU = false;
        Copier.UploadFromStream(nullptr, It, UTF8Decode(It->FileNameUTF8()),
                                UTF8Decode(It->FileNameUTF8()), &S, Served, u"", &kStamp, nullptr,
                                &Uploaded, NU);
      }
    } catch (const std::exception& E) {
      CopierError = E.what();
    }
    Done = true;
  });
  int Listings = 0;
  // Bounded: the copier's uploads end, each within the transport's retries.
  for (; !Done && Listings < 2000; ++Listings) {
    TCustomCloudItems* B = Base();
    D->GetFolderInfo(B, UTF8String(), u"Base", Listings % 2 == 1, true, true);
  }
  Copying.join();
  EXPECT_EQ(CopierError, "");
  EXPECT_GT(Listings, 0);
  ASSERT_EQ(cloud_driver_test::ItemAt(Base(), "/new folder"), F);
  ASSERT_EQ(F->Folder(), Into);
  for (int I = 0; I < kFiles; ++I) {
    const std::string Name = "/new folder/c" + std::to_string(I) + ".txt";
    EXPECT_NE(cloud_driver_test::ItemAt(Base(), Name), nullptr) << Name;
  }
  ListAll();
  for (int I = 0; I < kFiles; ++I)
    EXPECT_EQ(Tree().count("/new folder/c" + std::to_string(I) + ".txt file 6"), 1u)
        << RequestText();
}

TEST_F(B2Drive, ADownloadCutShortIsNeverAFile) {
  Start();
  Seed("Base/a.bin", cloud_driver_test::Bytes(50000, 4));
  // A stored file that looks like an error object downloads as it is.
  Seed("Base/error.json", "{\"status\": 400, \"code\": \"not_found\"}");
  ListAll();
  EXPECT_EQ(Download(cloud_driver_test::ItemAt(Base(), "/error.json")),
            "{\"status\": 400, \"code\": \"not_found\"}");
  ASSERT_TRUE(Server.AddFaults(
      "[{\"fault\":\"cut\",\"path\":\"/b2api/v1/b2_download_file_by_id\",\"count\":-1}]"));
  EXPECT_THROW(Download(cloud_driver_test::ItemAt(Base(), "/a.bin")), Exception);
  EXPECT_EQ(Count("/b2api/v1/b2_download_file_by_id", "cut"), 11) << RequestText();
}

// B2 answers 503 when an upload URL is busy: the URL is dropped, and the
// next attempt (the transport's retry) goes to a new one.
TEST_F(B2Drive, ABusyUploadUrlIsReplacedForTheNextAttempt) {
  Start();
  ListAll();
  ASSERT_TRUE(Server.AddFaults("[{\"fault\":\"503\",\"path\":\"/b2api/v1/b2_upload_file/\"}]"));
  TCustomCloudItem* It = NewItem("busy.txt");
  Upload(It, "busy");
  EXPECT_FALSE(It->FileIDUTF8().empty());
  EXPECT_EQ(Count("/b2api/v1/b2_upload_file/", "503"), 1) << RequestText();
  EXPECT_EQ(Count("/b2api/v1/b2_get_upload_url", "200"), 2) << RequestText();
  EXPECT_EQ(Versions(), std::vector<std::string>{"Base/busy.txt " + Sha1Hex("busy") + " 4 " +
                                                 std::to_string(kMillis)});
  // An upload token that expired: a new URL at once, the file sent again.
  ASSERT_TRUE(Server.AddFaults("[{\"fault\":\"expire\",\"path\":\"/b2api/v1/b2_upload_file/\"}]"));
  TCustomCloudItem* Again = NewItem("again.txt");
  Upload(Again, "again");
  EXPECT_EQ(Count("/b2api/v1/b2_upload_file/", "401"), 1) << RequestText();
  EXPECT_EQ(Count("/b2api/v1/b2_get_upload_url", "200"), 3) << RequestText();
}

} // namespace
