// Listing a Dropbox side folder by folder against the Dropbox test server:
// the base folder made where it is missing, pages, folders below the base,
// and a listing that fails half way, which must change nothing.
#include <set>

#include "DropboxTestSupport.h"
#include "QVUtilsDates.h"

namespace {

using dropbox_fixture::DropboxFixture;
using dropbox_fixture::JStr;

class DropboxListing : public DropboxFixture {};

TEST_F(DropboxListing, PagesAndFoldersBelowTheBase) {
  Start("Top/Base", {"--page-size", "2"});
  for (int I = 1; I <= 5; ++I)
    File("/Top/Base/f" + std::to_string(I), std::string(size_t(I), 'x'));
  File("/Top/Base/sub/in sub", "abc");
  File("/Top/Base/sub/deeper/deep.bin", "0123456789");
  File("/Top/outside", "o");
  Server.ClearRequestLog();
  ListAll();
  EXPECT_EQ(Session.FBaseFolderId, "Top/Base");
  EXPECT_EQ(Tree(), (std::set<std::string>{"/f1 file 1", "/f2 file 2", "/f3 file 3", "/f4 file 4",
                                           "/f5 file 5", "/sub folder", "/sub/in sub file 3",
                                           "/sub/deeper folder", "/sub/deeper/deep.bin file 10"}))
      << RequestText();
  // Six children of the base by two a page: three pages; sub and deeper
  // one page each.
  EXPECT_EQ(Count("/2/files/list_folder", "200"), 5) << RequestText();
  TCustomCloudItem* F3 = Child(Base(), "f3");
  ASSERT_NE(F3, nullptr);
  // The service's content hash of "xxx" and its time.
  EXPECT_EQ(std::string(F3->md5Checksum()),
            "f711f50f971c8c11effecfaa5d68de138a5fa26e72c462fcd9a565f60063dcd2")
      << "the hash the listing gave";
  EXPECT_EQ(DateTimeToISOText(F3->ModifiedDate()), u"2026-01-02T03:04:05Z");
  EXPECT_TRUE(Base()->FolderRead());
}

TEST_F(DropboxListing, AMissingBaseFolderIsMadeFromTheTopDown) {
  Start("a/b/c");
  Folder("/a");
  Server.ClearRequestLog();
  ListAll();
  ASSERT_NE(Meta("/a/b/c"), nullptr);
  EXPECT_EQ(JStr(Meta("/a/b/c").get(), u".tag"), "folder");
  const std::vector<std::string> L = Server.RequestLines();
  std::vector<std::string> Made;
  for (const std::string& Line : L)
    if (Line.find("create_folder") != std::string::npos) Made.push_back(Line);
  EXPECT_EQ(Made.size(), 2u) << RequestText();
  EXPECT_TRUE(Tree().empty());
}

TEST_F(DropboxListing, AFileWhereTheBaseFolderShouldBeFails) {
  Start("Base");
  File("/Base", "not a folder");
  EXPECT_THROW(ListAll(), Exception);
  EXPECT_EQ(Content("/Base"), "not a folder");
}

TEST_F(DropboxListing, TheRootAsBaseSendsNoMetadataRequest) {
  for (const char* B : {"", "/"}) {
    SCOPED_TRACE(B);
    Start(B);
    File("/top.txt", "t");
    Server.ClearRequestLog();
    ListAll();
    EXPECT_EQ(Session.FBaseFolderId, "");
    EXPECT_EQ(Count("/2/files/get_metadata"), 0) << RequestText();
    EXPECT_EQ(Tree(), (std::set<std::string>{"/top.txt file 1"}));
    D.reset();
    Session.GDrive = nullptr;
    Server.Stop();
  }
}

TEST_F(DropboxListing, AListingThatFailsHalfWayChangesNothing) {
  Start("Base", {"--page-size", "2"});
  for (int I = 1; I <= 5; ++I)
    File("/Base/f" + std::to_string(I), "data");
  File("/Base/sub/s1", "s");
  ListAll();
  const std::set<std::string> Before = Tree();
  ASSERT_EQ(Before.size(), 7u);
  const cloud_driver_test::TKnownItems Known = cloud_driver_test::KnownItems(D.get(), Base());
  // The second page of the base folder fails for good.
  ASSERT_TRUE(Server.AddFaults(
      "[{\"path\":\"/2/files/list_folder/continue\",\"count\":-1,\"fault\":\"409\"}]"));
  // One folder listed again: its items stay as they were.
  EXPECT_THROW(D->GetFolderInfo(Base(), UTF8String(), u"/Base", false, true, true), Exception);
  EXPECT_EQ(Tree(), Before) << "the tree of the last good listing stays";
  EXPECT_EQ(cloud_driver_test::KnownItems(D.get(), Base()), Known);
  EXPECT_FALSE(Base()->FolderListingErrorMsg().empty());
  // The whole side: the failure reaches the caller, never an empty folder.
  try {
    ListAll();
    ADD_FAILURE() << "a failed listing read as a listing";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("Error scanning /Base"), std::string::npos)
        << UTF8Encode(E.Message());
  }
}

} // namespace
