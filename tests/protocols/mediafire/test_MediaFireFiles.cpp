// The MediaFire driver's listing, transfers and folders against the test
// server: chunks of listings, the base folder found or made, uploads with
// their upload key and poll (also of empty files), replacement in place,
// names the service refuses, downloads checked by size and SHA-256, and
// deletion of files and folders.
#include <gtest/gtest.h>

#include "MediaFireTestSupport.h"

namespace {

using namespace mediafire_fixture;

class MediaFireFiles : public MediaFireFixture {};

// With two items to a chunk, neither the base folder nor its listing of files fits in one reply,
// so a driver that stopped after the first chunk would lose items.
TEST_F(MediaFireFiles, ListsEveryChunkOfFoldersAndFiles) {
  Start("Base", {"--max-chunk", "2"});
  for (const char* F : {"Base/d1/x", "Base/d2/y", "Base/d3/z", "Base/f1", "Base/f2", "Base/f3",
                        "Base/Grüße 日本.txt", "Base/d3/deeper/w"})
    Server.Seed(F, std::string("data of ") + F);
  List();
  // Sizes are bytes of UTF-8: "data of " is 8 and "Base/d1/x" is 9, which gives 17. In the last
  // name the two umlaut-like letters take 2 bytes each and the two Japanese ones 3 each, which
  // gives 31.
  EXPECT_EQ(Tree(), (std::set<std::string>{
                        "/d1 folder", "/d1/x file 17", "/d2 folder", "/d2/y file 17", "/d3 folder",
                        "/d3/z file 17", "/d3/deeper folder", "/d3/deeper/w file 24", "/f1 file 15",
                        "/f2 file 15", "/f3 file 15", "/Grüße 日本.txt file 31"}));
  // The base folder's seven items need at least four chunks of two, and the four folders below it
  // at least one request each: 8 in all.
  EXPECT_GE(Count("GET", "/api/1.4/folder/get_content.php"), 8);
  auto* F = dynamic_cast<TMediaFireItem*>(Item("f1"));
  ASSERT_NE(F, nullptr);
  // A SHA-256 hash in hexadecimal has 64 digits.
  EXPECT_EQ(F->Hash.size(), 64u);
  EXPECT_GT(double(F->ModifiedDate()), 40000.0);
  EXPECT_EQ(Download(F), "data of Base/f1");
}

TEST_F(MediaFireFiles, FindsOrMakesTheBaseFolderByItsExactName) {
  Start("/Base/inner/");
  // This seed also makes a folder "base" that differs from "Base" only in letter case. The driver
  // must not take it for its own.
  Server.Seed("base/other", "lower case folder", false);
  List();
  auto S = Dump();
  EXPECT_EQ(S["/Base/inner"].Type, "folder");
  EXPECT_EQ(S["/base"].Type, "folder");
  const std::string Key = S["/Base/inner"].Key;
  EXPECT_EQ(UTF8Encode(UTF8Decode(Session.FBaseFolderId)), Key);
  // The same folder written without the outer slashes has to lead to the same key, and the
  // unchanged item count below shows that nothing was made a second time.
  Session.BaseFolder = u"Base/inner";
  List();
  EXPECT_EQ(UTF8Encode(UTF8Decode(Session.FBaseFolderId)), Key);
  EXPECT_EQ(Dump().size(), S.size());
}

TEST_F(MediaFireFiles, UploadsPollsAndReadsBack) {
  Start();
  List();
  TCustomCloudItem* Sub = D->CreateFolder(nullptr, u"sub dir");
  ASSERT_NE(Sub, nullptr);
  const std::string Big = cloud_driver_test::Bytes(300000, 7);
  auto* A = dynamic_cast<TMediaFireItem*>(Upload(Sub, "a b ü.bin", Big));
  auto* E = dynamic_cast<TMediaFireItem*>(Upload(nullptr, "empty", ""));
  ASSERT_TRUE(A && E);
  auto S = Dump();
  EXPECT_EQ(S["/Base/sub dir/a b ü.bin"].Size, 300000);
  EXPECT_EQ(S["/Base/sub dir/a b ü.bin"].Key, A->FileIDUTF8());
  // An empty file is stored, not left out.
  EXPECT_EQ(S["/Base/empty"].Type, "file");
  EXPECT_EQ(E->FileIDUTF8(), S["/Base/empty"].Key);
  EXPECT_GT(double(A->ModifiedDate()), 40000.0);
  EXPECT_EQ(Download(A), Big);
  // The download above used the item that the upload returned. After a new listing the items come
  // from the server's reply and must serve as well.
  List();
  EXPECT_EQ(Download(Item("sub dir/a b ü.bin")), Big);
  EXPECT_EQ(Item("empty")->Size(), 0);
}

TEST_F(MediaFireFiles, TheUploadKeyIsPolledUntilTheFileIsThere) {
  Start("Base", {"--poll-pending", "3"});
  List();
  auto* A = Upload(nullptr, "slow.txt", "slowly");
  EXPECT_EQ(A->FileIDUTF8(), Dump()["/Base/slow.txt"].Key);
  // Three polls are answered as pending and the fourth brings the file, hence 4. A driver that
  // gave up early or polled on after success would miss this count.
  EXPECT_EQ(Count("GET", "/api/1.4/upload/poll_upload.php"), 4);
}

TEST_F(MediaFireFiles, AReplacementKeepsTheOldFileUntilTheNewOneIsThere) {
  Start();
  Server.Seed("Base/doc.txt", "old text");
  List();
  TCustomCloudItem* Old = Item("doc.txt");
  ASSERT_NE(Old, nullptr);
  const std::string Key = Old->FileIDUTF8();
  // The fault stays until ClearFaults below, so repeated attempts by the driver cannot get round
  // it.
  ASSERT_TRUE(Server.AddFaults(
      "[{\"path\":\"/api/1.4/upload/simple.php\",\"fault\":\"500\",\"count\":-1}]"));
  EXPECT_THROW(Upload(nullptr, "doc.txt", "new text", Old), Exception);
  // "old text" is 8 bytes long: the failed upload has left the old content, and no delete request
  // was sent ahead of it.
  EXPECT_EQ(Dump()["/Base/doc.txt"].Size, 8);
  EXPECT_EQ(Count("GET", "/api/1.4/file/delete.php"), 0);
  ASSERT_TRUE(Server.ClearFaults());
  Upload(nullptr, "doc.txt", "the new text", Old);
  auto S = Dump();
  EXPECT_EQ(S["/Base/doc.txt"].Size, 12);
  // The replacement keeps the key, so the item held from before the upload still names the right
  // file.
  EXPECT_EQ(S["/Base/doc.txt"].Key, Key);
  EXPECT_EQ(Old->FileIDUTF8(), Key);
}

TEST_F(MediaFireFiles, ANameTheServiceRefusesFailsNamingIt) {
  Start();
  List();
  // The message is examined too, which EXPECT_THROW cannot do. An exception of another class
  // passes this handler and fails the test.
  try {
    Upload(nullptr, "what?.txt", "x");
    FAIL() << "the refused name was taken";
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_NE(E.Message().find(u"what?.txt"), UnicodeString::npos) << UTF8Encode(E.Message());
  }
  EXPECT_THROW(D->CreateFolder(nullptr, u"a:b"), EQVFTPErrorDoNotRetry);
  // A name the service holds in another letter case is never merged.
  Upload(nullptr, "Case.txt", "one");
  // The item is added by hand, so the driver is told of an existing "case.txt" while the server
  // holds only "Case.txt". Writing to it must not overwrite that other file.
  TCustomCloudItem* Other = GetBaseFolderItems(D.get())->Add();
  Other->SetFileNameUTF8("case.txt");
  EXPECT_THROW(Upload(nullptr, "case.txt", "two", Other), EQVFTPErrorDoNotRetry);
  auto S = Dump();
  EXPECT_EQ(S.count("/Base/case.txt"), 0u);
  EXPECT_EQ(S["/Base/Case.txt"].Size, 3);
  // The two items are the base folder and "Case.txt": none of the refused calls left anything
  // behind.
  EXPECT_EQ(S.size(), 2u);
}

TEST_F(MediaFireFiles, ADamagedOrShortDownloadFails) {
  Start();
  Server.Seed("Base/f.bin", cloud_driver_test::Bytes(5000, 3));
  Server.Seed("Base/g.bin", cloud_driver_test::Bytes(5000, 4));
  List();
  ASSERT_EQ(Server.Control("POST", "damage-download", "{\"path\":\"Base/f.bin\",\"mode\":\"flip\"}")
                .Status,
            204);
  ASSERT_EQ(
      Server.Control("POST", "damage-download", "{\"path\":\"Base/g.bin\",\"mode\":\"short\"}")
          .Status,
      204);
  // Both files have 5000 bytes on the server; one is damaged in content and the other in length,
  // so that each of the driver's two checks is put to work.
  for (const char* N : {"f.bin", "g.bin"}) {
    TMemoryStream S;
    EXPECT_THROW(D->DownloadToStream(Item(N), &S), Exception) << N;
  }
  auto* It = dynamic_cast<TMediaFireItem*>(Item("f.bin"));
  // Without its stored link the item must fail as well, and here the check error itself is
  // expected, not just some Exception.
  It->Link.clear();
  TMemoryStream S;
  EXPECT_THROW(D->DownloadToStream(It, &S), EOrbDriveCheckErrorException);
}

TEST_F(MediaFireFiles, DeletesFilesAndFolders) {
  Start();
  Server.Seed("Base/d/x", "x");
  Server.Seed("Base/y", "y");
  List();
  EXPECT_TRUE(D->Delete(Item("y"), u"y", false));
  EXPECT_TRUE(D->Delete(Item("d"), u"d", false));
  auto S = Dump();
  // Only the base folder is left, so "d/x" went together with its folder.
  EXPECT_EQ(S.size(), 1u);
  EXPECT_EQ(S.count("/Base"), 1u);
  // Gone already: an error unless the caller allows it.
  EXPECT_THROW(D->DeleteFile(Item("y")->FileIDUTF8(), "", false, true, false), Exception);
  // This call differs from the one above only in the fourth argument: true raises for a missing
  // file, false accepts it. Both read the id from the driver's tree, where the deleted item is
  // still found as no new listing was made.
  D->DeleteFile(Item("y")->FileIDUTF8(), "", false, false, false);
}

TEST_F(MediaFireFiles, AFailedListingRaisesAndIsMarked) {
  Start("Base", {"--max-chunk", "1"});
  Server.Seed("Base/a", "a");
  Server.Seed("Base/b", "b");
  List();
  // Two files at one per chunk need a second chunk, and only that one fails. The first chunk still
  // arrives, so the driver must not pass off half a listing as the whole.
  ASSERT_TRUE(Server.AddFaults("[{\"path\":\"/api/1.4/folder/get_content.php\",\"query\":"
                               "\"chunk=2\",\"fault\":\"500\",\"count\":-1}]"));
  EXPECT_THROW(List(), EInternetError);
  EXPECT_FALSE(GetBaseFolderItems(D.get())->FolderListingErrorMsg().empty());
  ASSERT_TRUE(Server.ClearFaults());
  List();
  EXPECT_EQ(Tree(), (std::set<std::string>{"/a file 1", "/b file 1"}));
}

} // namespace
