// Listings of the Box driver against the Box test server: the base folder
// found or made by path, every page of a folder read by marker, a listing
// that fails anywhere never taken for the drive's contents, and folders
// made once however often they are asked for.
#include "BoxTestSupport.h"
#include "BoxText.h"

namespace {

using namespace box_fixture;

class BoxListing : public BoxFixture {};

TEST_F(BoxListing, BaseFolderIsFoundOrMadeByPathAndListedWholeByMarker) {
  Start("A/B");
  const std::string A = Folder("0", "A");
  const std::string Sub = Folder(A, "Sub");
  File(A, "outside", "not below the base");
  // Files beside the base folder, never in its tree.
  ASSERT_EQ(Server
                .Control("POST", "seed",
                         "{\"parentId\":\"" + A +
                             "\",\"folders\":0,\"filesPerFolder\":3,"
                             "\"size\":3}")
                .Status,
            200);
  List();
  // "B" was missing: made below "A".
  auto Served0 = Dump();
  ASSERT_TRUE(Served0.count("/A/B"));
  EXPECT_EQ(UTF8Encode(UTF8Decode(Session.FBaseFolderId)), Served0["/A/B"].Id);
  const std::string B = Served0["/A/B"].Id;
  ASSERT_EQ(Server
                .Control("POST", "seed",
                         "{\"parentId\":\"" + B +
                             "\",\"folders\":1,\"filesPerFolder\":1001,"
                             "\"size\":5}")
                .Status,
            200);
  File(B, "top.txt", "top");
  Server.ClearRequestLog();
  D->ClearDrive(true);
  List();
  EXPECT_EQ(Tree(), Served("/A/B"));
  EXPECT_EQ(Tree().size(), 1u + 1001u + 1u);
  // The base folder's page, then d0000's 1,001 files in two pages.
  EXPECT_EQ(Count("GET", "/2.0/folders/" + B + "/items"), 1);
  EXPECT_EQ(Count("GET", "/2.0/folders/" + Dump()["/A/B/d0000"].Id + "/items"), 2);
  (void)Sub;
}

TEST_F(BoxListing, AFailedPageAnywhereFailsTheWholeListing) {
  Start();
  const std::string A = Folder("0", "a");
  const std::string AA = Folder(A, "aa");
  File(AA, "x", "x");
  File("0", "y", "y");
  List();
  ASSERT_TRUE(Item("/a/aa/x"));
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/2.0/folders/" + AA +
                               "/items\",\"count\":-1,\"fault\":\"400\"}]"));
  D->ClearDrive(true);
  bool Recursive = true;
  EXPECT_THROW(D->GetDriveInfo(Recursive), std::exception);
  ASSERT_TRUE(Server.ClearFaults());
  // A page whose connection dropped is asked again.
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/2.0/folders/" + AA +
                               "/items\",\"count\":1,\"fault\":\"drop\"}]"));
  D->ClearDrive(true);
  List();
  EXPECT_EQ(Tree(), Served());
}

TEST_F(BoxListing, AFolderListedAgainThatFailsOnALaterPageStaysAsItWas) {
  Start();
  // 1,001 files: two pages.
  ASSERT_EQ(Server
                .Control("POST", "seed",
                         "{\"parentId\":\"0\",\"folders\":0,\"filesPerFolder\":1001,\"size\":2}")
                .Status,
            200);
  Folder("0", "sub");
  List();
  TCustomCloudItems* Base = GetBaseFolderItems(D.get());
  const auto Before = Tree();
  const cloud_driver_test::TKnownItems Known = cloud_driver_test::KnownItems(D.get(), Base);
  ASSERT_EQ(Known.Items.size(), 1002u);
  File("0", "zz-new", "n");
  // The first page comes, every later one fails.
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/2.0/folders/0/items\","
                               "\"skip\":1,\"count\":-1,\"fault\":\"400\"}]"));
  EXPECT_THROW(D->GetFolderInfo(Base, UTF8String("0"), u"/", false, true, false), std::exception);
  EXPECT_EQ(Tree(), Before);
  EXPECT_EQ(cloud_driver_test::KnownItems(D.get(), Base), Known);
  EXPECT_FALSE(Base->FolderListingErrorMsg().empty());
  ASSERT_TRUE(Server.ClearFaults());
  D->GetFolderInfo(Base, UTF8String("0"), u"/", false, true, false);
  EXPECT_EQ(Tree(), Served());
  const cloud_driver_test::TKnownItems Relisted = cloud_driver_test::KnownItems(D.get(), Base);
  EXPECT_EQ(Relisted.Counted, Known.Counted + 1);
  for (const std::string& L : Known.Items)
    EXPECT_EQ(Relisted.Items.count(L), 1u) << L;
}

TEST_F(BoxListing, FoldersAreMadeOnceAndAFolderOfAnotherCaseIsNotTakenForTheNewOne) {
  Start();
  List();
  TCustomCloudItem* Base = GetBaseFolderItem(D.get());
  ASSERT_NE(Base, nullptr);
  TCustomCloudItem* F = D->CreateFolder(Base, u"Docs");
  ASSERT_NE(F, nullptr);
  const std::string Id = F->FileIDUTF8();
  EXPECT_EQ(Dump()["/Docs"].Id, Id);
  // Made again (another job made it meanwhile): the same folder.
  TCustomCloudItem* Again = D->CreateFolder(Base, u"Docs");
  EXPECT_EQ(Again->FileIDUTF8(), Id);
  // "docs" is another name here; the service holds "Docs" in its place.
  EXPECT_THROW(D->CreateFolder(Base, u"docs"), EQVFTPErrorDoNotRetry);
  EXPECT_THROW(D->CreateFolder(Base, u"trailing "), EQVFTPErrorDoNotRetry);
  EXPECT_EQ(Dump().count("/docs"), 0u);
}

} // namespace

namespace {

using namespace box_fixture;

// Earlier versions kept a file's times in its description: only a stamp
// written for this file, at this size and this upload, gives its times.
TEST_F(BoxListing, TimeStampsInDescriptionsCountOnlyForTheFileTheyWereWrittenFor) {
  Start();
  struct TCase {
    const char* Name;
    bool Taken;
  };
  const TCase Cases[] = {
      {"valid", true}, {"other id", false}, {"other size", false}, {"old upload", false}};
  std::map<std::string, std::string> Ids;
  for (const TCase& C : Cases)
    Ids[C.Name] = File("0", C.Name, "abc");
  auto Stamp = [&](const std::string& Name, const std::string& Text) {
    int S = 0;
    Api("PUT", "/2.0/files/" + Ids[Name], "{\"description\":\"" + Text + "\"}", &S);
    EXPECT_EQ(S, 200) << Name;
  };
  const std::string Times = ",modified=2015-05-06T07:08:09Z,created=2014-01-02T03:04:05Z";
  Stamp("valid", "id=" + Ids["valid"] + ",uploaded=,size=3" + Times);
  Stamp("other id", "id=" + Ids["valid"] + ",uploaded=,size=3" + Times);
  Stamp("other size", "id=" + Ids["other size"] + ",uploaded=,size=4" + Times);
  Stamp("old upload",
        "id=" + Ids["old upload"] + ",uploaded=2012-12-12T10:53:43-08:00,size=3" + Times);
  List();
  for (const TCase& C : Cases) {
    TCustomCloudItem* It = Item(std::string("/") + C.Name);
    ASSERT_NE(It, nullptr) << C.Name;
    const std::string M = BoxIsoOfFileTime(BoxFileTimeOfDate(It->ModifiedDate()));
    const std::string Cr = BoxIsoOfFileTime(BoxFileTimeOfDate(It->CreationDate()));
    EXPECT_EQ(M == "2015-05-06T07:08:09Z", C.Taken) << C.Name << " " << M;
    EXPECT_EQ(Cr == "2014-01-02T03:04:05Z", C.Taken) << C.Name << " " << Cr;
  }
  // The descriptions stay: nobody was asked whether they may go.
  EXPECT_EQ(Count("PUT", "/2.0/files/"), 4);
}

} // namespace

namespace {

using namespace box_fixture;

// Folders are listed by the drive's workers at once: every one whole.
TEST_F(BoxListing, FoldersListedAtOnceGiveTheWholeTree) {
  Start();
  ASSERT_EQ(Server
                .Control("POST", "seed",
                         "{\"parentId\":\"0\",\"folders\":40,\"filesPerFolder\":3,\"size\":7}")
                .Status,
            200);
  const std::string Deep = Folder(Dump()["/d0007"].Id, "deeper");
  File(Deep, "x", "deep down");
  List();
  EXPECT_EQ(Tree(), Served());
  EXPECT_EQ(Tree().size(), 40u * 4u + 2u);
}

} // namespace

namespace {

using namespace box_fixture;

// A folder the service once reports empty is asked again, and its files
// are there; one that stays empty is taken as empty after three answers.
TEST_F(BoxListing, AFolderReportedEmptyIsAskedAgain) {
  Start();
  const std::string Full = Folder("0", "full");
  const std::string Empty = Folder("0", "empty");
  File(Full, "kept", "kept");
  // The service's first answer for "full" is an empty page.
  ASSERT_EQ(
      Server.Control("POST", "empty-listing", "{\"folderId\":\"" + Full + "\",\"count\":1}").Status,
      200);
  List();
  EXPECT_EQ(Tree(), Served());
  EXPECT_TRUE(Item("/full/kept"));
  EXPECT_EQ(Count("GET", "/2.0/folders/" + Empty + "/items"), 3);
}

} // namespace
