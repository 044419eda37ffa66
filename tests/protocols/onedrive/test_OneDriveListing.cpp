// Listing of the OneDrive driver against the OneDrive test server: pages
// followed by @odata.nextLink into one collection, the base folder found or
// made below the root, the item fields and the content hash, a listing
// that fails half way leaving the collection unread with its error (so
// that nothing is taken as deleted), and refused tokens retried a bounded
// number of times.
#include <cctype>

#include "OneDriveTestSupport.h"

namespace {

using namespace onedrive_fixture;

class OneDriveListing : public OneDriveFixture {};

TEST_F(OneDriveListing, PagesFollowTheNextLinkIntoOneCollectionAndTheBaseFolderIsMade) {
  Start("base/inner", TVariant::Personal, {"--max-page-size", "2"});
  D->ListPageSize = 2;
  PutFile("/base/inner/a.txt", "aaa", "2020-01-02T03:04:05Z");
  PutFile("/base/inner/B.txt", "bb");
  PutFile("/base/inner/c.txt", "c");
  PutFile("/base/inner/d/e.txt", "eeee");
  PutFile("/base/inner/f.bin", "");
  List();
  EXPECT_EQ(Tree(), Served("/base/inner"));
  EXPECT_EQ(Tree().size(), 6u);
  TCustomCloudItem* A = Item("/a.txt");
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->FileIDUTF8(), Dump()["/base/inner/a.txt"].Id);
  EXPECT_EQ(A->md5Checksum(), QX("aaa"));
  EXPECT_EQ(OneDriveIsoOfFileTime(OneDriveFileTimeOfDate(A->ModifiedDate())),
            "2020-01-02T03:04:05Z");
  EXPECT_EQ(Item("/d")->ItemType(), ciFolder);
  // Five entries by pages of two: three pages of the base folder.
  EXPECT_EQ(Count("GET", "/v1.0/drive/items/" + Dump()["/base/inner"].Id + "/children"), 3);
  // A second job finds the base folder without making another.
  Session.FRootFolderId.clear();
  Session.SetBaseFolderId("");
  List();
  EXPECT_EQ(Tree(), Served("/base/inner"));
  int Folders = 0;
  for (const auto& [P, S] : Dump())
    Folders += S.Folder && P.rfind("/base", 0) == 0 ? 1 : 0;
  EXPECT_EQ(Folders, 3);
}

TEST_F(OneDriveListing, AListingThatFailsHalfWayIsNeverTakenAsTheFolderContents) {
  Start("", TVariant::Personal, {"--max-page-size", "2"});
  D->ListPageSize = 2;
  for (const char* N : {"/k/1", "/k/2", "/k/3", "/k/4", "/k/5"})
    PutFile(N, "x");
  // The second page of the folder fails for good.
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/v1.0/drive/items/","query":"skiptoken","fault":"400","count":-1}])"));
  EXPECT_THROW(List(), Exception);
  TCustomCloudItem* K = Item("/k");
  ASSERT_NE(K, nullptr);
  ASSERT_NE(K->Folder(), nullptr);
  EXPECT_FALSE(K->Folder()->FolderRead());
  EXPECT_FALSE(K->Folder()->FolderListingErrorMsg().empty());
  // Nothing of the failed folder's first page is offered as its contents.
  EXPECT_EQ(K->Folder()->Count(), 0);
}

TEST_F(OneDriveListing, AFolderListedAgainThatFailsOnALaterPageStaysAsItWas) {
  Start("", TVariant::Personal, {"--max-page-size", "2"});
  D->ListPageSize = 2;
  for (const char* N : {"/k/1", "/k/2", "/k/3", "/k/4", "/k/5"})
    PutFile(N, "x");
  List();
  TCustomCloudItem* K = Item("/k");
  ASSERT_NE(K, nullptr);
  ASSERT_NE(K->Folder(), nullptr);
  const auto Before = Tree();
  const cloud_driver_test::TKnownItems Known = cloud_driver_test::KnownItems(D.get(), K->Folder());
  ASSERT_EQ(Known.Items.size(), 5u) << ::testing::PrintToString(Known);
  PutFile("/k/7", "y");
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/v1.0/drive/items/","query":"skiptoken","fault":"400","count":-1}])"));
  EXPECT_THROW(D->GetFolderInfo(K->Folder(), K->FileIDUTF8(), u"/k", false, true, false),
               Exception);
  EXPECT_EQ(Tree(), Before);
  EXPECT_EQ(cloud_driver_test::KnownItems(D.get(), K->Folder()), Known);
  EXPECT_FALSE(K->Folder()->FolderListingErrorMsg().empty());
  ASSERT_TRUE(Server.ClearFaults());
  D->GetFolderInfo(K->Folder(), K->FileIDUTF8(), u"/k", false, true, false);
  const cloud_driver_test::TKnownItems Relisted =
      cloud_driver_test::KnownItems(D.get(), K->Folder());
  EXPECT_EQ(Relisted.Counted, Known.Counted + 1);
  for (const std::string& L : Known.Items)
    EXPECT_EQ(Relisted.Items.count(L), 1u) << L << ": " << ::testing::PrintToString(Relisted);
  EXPECT_EQ(Relisted.Items.size(), 6u);
}

TEST_F(OneDriveListing, ARefusedTokenIsRefreshedAndTheListingTriedAgainBounded) {
  Start();
  PutFile("/x.txt", "x");
  // The token expires: the listing refreshes it and goes on.
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/v1.0/drive/items/","fault":"expire","count":1}])"));
  List();
  EXPECT_EQ(Tree(), Served());
  EXPECT_GE(Count("POST", "/oauth20_token.srf", "200"), 1);
  // Refused always: five attempts, then the folder fails.
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/v1.0/drive/items/","fault":"401","count":-1}])"));
  Server.ClearRequestLog();
  EXPECT_THROW(List(), Exception);
  EXPECT_EQ(Count("GET", "/v1.0/drive/items/"), 5);
}

TEST_F(OneDriveListing, ASharepointSiteAndABusinessDriveListTheirOwnApiBase) {
  Start("", TVariant::Sharepoint);
  PutFile("/s.txt", "s");
  List();
  EXPECT_EQ(D->DriveURL, UTF8Decode(Server.Origin() + "/sites/team/_api/v2.0/drive"));
  EXPECT_EQ(Tree(), Served());
  EXPECT_GE(Count("GET", "/sites/team/_api/v2.0/drive/items/"), 1);
}

TEST_F(OneDriveListing, ADriveChosenFromTheContainerListIsAddressedByItsID) {
  Start("", TVariant::Graph);
  Session.StorageContainer = UTF8Decode("host:Documents (ID:" + Server.Cid() + ")");
  D = MakeDrive(nullptr);
  Session.GDrive = D.get();
  PutFile("/g.txt", "g");
  List();
  EXPECT_EQ(UTF8Encode(D->DriveURL), Server.Origin() + "/v1.0/drives/" + Server.Cid());
  EXPECT_EQ(Tree(), Served());
}

} // namespace

namespace {

using namespace onedrive_fixture;

class OneDriveContainers : public OneDriveFixture {};

// The drive the account reaches below "/", "/sites/root/", "/me/" and the
// root site is one line; choosing it addresses that drive by its ID.
TEST_F(OneDriveContainers, EachReachableDriveIsListedOnceAndChoosingItAddressesIt) {
  Start("", TVariant::Graph);
  TStringList* L = D->GetContainerList();
  ASSERT_NE(L, nullptr);
  ASSERT_EQ(L->Count(), 1) << UTF8Encode(L->Text());
  EXPECT_EQ(UTF8Encode(L->Get(0)), "OneDrive (ID:" + Server.Cid() + ")");
  EXPECT_GE(Count("GET", "/v1.0/drives"), 1);
  EXPECT_GE(Count("GET", "/v1.0/sites/root/drives"), 1);
  EXPECT_GE(Count("GET", "/v1.0/groups"), 1);
  Session.StorageContainer = L->Get(0);
  D = MakeDrive(nullptr);
  Session.GDrive = D.get();
  PutFile("/c.txt", "c");
  List();
  EXPECT_EQ(UTF8Encode(D->DriveURL), Server.Origin() + "/v1.0/drives/" + Server.Cid());
  EXPECT_EQ(Tree(), Served());
  // A personal account has no containers.
  Variant = TVariant::Personal;
  EXPECT_EQ(MakeDrive(nullptr)->GetContainerList(), nullptr);
}

TEST_F(OneDriveListing, ASizeKeptInADescriptionIsTakenOnlyWhenItFitsTheFile) {
  Start("");
  const std::string Mod = "2021-06-01T10:20:30Z";
  PutFile("/sha.txt", "hello", Mod);
  const std::string Sha1 = Dump()["/sha.txt"].Sha1;
  ASSERT_EQ(Sha1.size(), 40u);
  std::string Lower = Sha1;
  for (char& C : Lower)
    C = char(std::tolower(static_cast<unsigned char>(C)));
  struct TCase {
    const char* Name;
    std::string Description;
    int64_t Size; // what the listing shows
  };
  const std::vector<TCase> Cases = {
      {"none.txt", "", 5},
      {"time.txt", "Mod=" + Mod + ",Size=1234", 1234},
      {"othertime.txt", "Mod=2021-06-01T10:20:31Z,Size=1234", 5},
      {"sha.txt", "SHA1=" + Lower + ",Size=77", 77},
      {"othersha.txt", "SHA1=" + std::string(40, '0') + ",Size=77", 5},
      // Beyond 32 bits: a file above 2 GiB keeps its true size.
      {"big.txt", "Mod=" + Mod + ",Size=3000000000", 3000000000LL},
      {"negative.txt", "Mod=" + Mod + ",Size=-5", 5},
      {"notanumber.txt", "Mod=" + Mod + ",Size=12x", 5},
      {"short.txt", "Mod=,Size=9", 5},
      // An older program's times: a malformed one fails nothing.
      {"oldbad.txt", "id=X,size=abc,uploaded=" + Mod, 5},
  };
  for (const TCase& C : Cases) {
    PutFile(std::string("/") + C.Name, "hello", Mod);
    if (C.Description.empty()) continue;
    int Status = 0;
    Api("PATCH", "/drive/items/" + Dump()[std::string("/") + C.Name].Id,
        "{\"description\":\"" + C.Description + "\"}", &Status);
    ASSERT_EQ(Status, 200) << C.Name;
  }
  // Times kept by an older program in its own form, for this item's ID.
  PutFile("/old.txt", "hello", Mod);
  const std::string OldId = Dump()["/old.txt"].Id;
  int Status = 0;
  Api("PATCH", "/drive/items/" + OldId,
      "{\"description\":\"id=" + OldId + ",size=5,uploaded=" + Mod +
          ",modified=2020-01-02T03:04:05Z,scale=no\"}",
      &Status);
  ASSERT_EQ(Status, 200);
  List();
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TCustomCloudItem* It = Item(std::string("/") + C.Name);
    ASSERT_NE(It, nullptr);
    EXPECT_EQ(It->Size(), C.Size);
    // A listed size is never only approximate: a file whose size changed
    // while its time stayed is a changed file.
    EXPECT_EQ(It->Flags() & cifSizeApproximate, 0u);
    EXPECT_EQ(OneDriveIsoOfFileTime(OneDriveFileTimeOfDate(It->ModifiedDate())), Mod);
  }
  TCustomCloudItem* Old = Item("/old.txt");
  ASSERT_NE(Old, nullptr);
  EXPECT_EQ(OneDriveIsoOfFileTime(OneDriveFileTimeOfDate(Old->ModifiedDate())),
            "2020-01-02T03:04:05Z");
  EXPECT_EQ(Old->Size(), 5);
  // A file whose listed size a description replaced still downloads: the
  // service's hash proves its bytes.
  EXPECT_EQ(Download(Item("/time.txt")), "hello");
}

} // namespace
