// Listing a Google Drive side folder by folder against the Google Drive
// test server: pages, folders below the base, names the service allows
// and local folders do not, duplicates, filters, and a listing that fails
// half way.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "GDriveTestSupport.h"

namespace {

using gdrive_fixture::GDriveFixture;

class GDriveListing : public GDriveFixture {
protected:
  void ListAll() {
    D->NoChangeFeed = true;
    bool Recursive = true;
    D->GetDriveInfo(Recursive);
  }
};

TEST_F(GDriveListing, PagesAndFoldersBelowTheBase) {
  Start("Top/Base");
  const std::string Top = Folder(RootId, "Top");
  const std::string BaseId = Folder(Top, "Base");
  for (int I = 1; I <= 5; ++I)
    File(BaseId, "f" + std::to_string(I), std::string(size_t(I), 'x'));
  const std::string Sub = Folder(BaseId, "sub");
  File(Sub, "in sub", "abc");
  const std::string Deeper = Folder(Sub, "deeper");
  File(Deeper, "deep.bin", "0123456789");
  // Outside the base: never listed.
  File(Top, "outside", "o");
  Server.ClearRequestLog();
  D->ListPageSize = 2;
  ListAll();
  EXPECT_EQ(Session.FBaseFolderId, BaseId);
  EXPECT_EQ(Tree(), (std::set<std::string>{"/f1 file 1", "/f2 file 2", "/f3 file 3", "/f4 file 4",
                                           "/f5 file 5", "/sub folder", "/sub/in sub file 3",
                                           "/sub/deeper folder", "/sub/deeper/deep.bin file 10"}))
      << RequestText();
  // Six children of the base by two a page: three pages; sub and deeper
  // one page each.
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/files", "200") -
                Server.CountRequests("GET", "/drive/v3/files/", "200"),
            5 + 2)
      << RequestText();
  TCustomCloudItem* F3 = Child(Base(), "f3");
  ASSERT_NE(F3, nullptr);
  EXPECT_FALSE(F3->FileIDUTF8().empty());
  EXPECT_EQ(std::string(F3->md5Checksum()), "f561aaf6ef0bf14d4208bb46a4ccb3ad") << "md5 of xxx";
  EXPECT_TRUE(Base()->FolderRead());
}

TEST_F(GDriveListing, NamesTheServiceAllowsAreNeverLost) {
  Start();
  const std::string BaseId = Folder(RootId, "Base");
  // Two files of one name: the newer one's data, the other's ID kept.
  const std::string Old = File(BaseId, "same.txt", "12345", "2026-01-01T10:00:00.000Z");
  const std::string New = File(BaseId, "same.txt", "1234567", "2026-01-02T10:00:00.000Z");
  // Listed the other way round: the newer one is still the item.
  const std::string New2 = File(BaseId, "other.txt", "1234567", "2026-01-02T10:00:00.000Z");
  const std::string Old2 = File(BaseId, "other.txt", "12345", "2026-01-01T10:00:00.000Z");
  // "/" in a name, and a file and a folder of one name.
  File(BaseId, "a/b", "slash");
  Folder(BaseId, "twin");
  File(BaseId, "twin", "file twin");
  // Case variants are two files.
  File(BaseId, "Case", "upper");
  File(BaseId, "case", "lower!");
  ListAll();
  const std::set<std::string> Want{"/same.txt file 7", "/other.txt file 7", "/a\u2215b file 5",
                                   "/twin folder",     "/twin file 9",      "/Case file 5",
                                   "/case file 6"};
  EXPECT_EQ(Tree(), Want);
  for (const auto& [Name, Kept, Other] :
       {std::tuple{"same.txt", New, Old}, std::tuple{"other.txt", New2, Old2}}) {
    TCustomCloudItem* It = Child(Base(), Name);
    ASSERT_NE(It, nullptr) << Name;
    EXPECT_EQ(It->FileIDUTF8(), Kept) << Name;
    ASSERT_NE(It->AdditionalIDs(), nullptr) << Name;
    EXPECT_EQ(UTF8Encode(It->AdditionalIDs()->CommaText()), Other) << Name;
  }
  // Nothing was deleted on the service.
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << RequestText();
}

TEST_F(GDriveListing, TrashFormsAndOtherApplicationsObjectsAreNotListed) {
  Start();
  const std::string BaseId = Folder(RootId, "Base");
  File(BaseId, "kept", "k");
  Trash(File(BaseId, "binned", "b"));
  int S = 0;
  Server.Control("POST", "native",
                 "{\"parentId\":" + gdrive_fixture::Q(BaseId) +
                     ",\"name\":\"Survey\",\"mimeType\":\"application/vnd.google-apps.form\"}");
  (void)S;
  ListAll();
  EXPECT_EQ(Tree(), (std::set<std::string>{"/kept file 1"}));
}

TEST_F(GDriveListing, AFolderThatFailsHalfWayFailsTheListing) {
  Start();
  const std::string BaseId = Folder(RootId, "Base");
  for (int I = 0; I < 4; ++I)
    File(BaseId, "f" + std::to_string(I), "x");
  const std::string Sub = Folder(BaseId, "sub");
  File(Sub, "s", "y");
  D->ListPageSize = 2;
  // The second page of the base keeps failing.
  ASSERT_TRUE(Server.AddFaults(
      "[{\"method\":\"GET\",\"path\":\"/drive/v3/files\",\"query\":\"pageToken=\",\"count\":-1,"
      "\"fault\":\"400\"}]"));
  bool Recursive = true;
  D->NoChangeFeed = true;
  try {
    D->GetDriveInfo(Recursive);
    FAIL() << "a listing without its second page succeeded";
  } catch (const EInternetError& E) {
    EXPECT_NE(E.Message().find(u"Error scanning /Base"), UnicodeString::npos)
        << UTF8Encode(E.Message());
  }
  EXPECT_FALSE(Base()->FolderRead());
  EXPECT_EQ(Base()->Count(), 0) << "half a listing entered";
  // Only a subfolder fails: the whole listing fails, not "empty".
  ASSERT_TRUE(Server.ClearFaults());
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/drive/v3/files\",\"query\":\"" +
                               Sub + "\",\"count\":-1,\"fault\":\"400\"}]"));
  try {
    D->GetDriveInfo(Recursive);
    FAIL() << "a listing without its subfolder succeeded";
  } catch (const EInternetError& E) {
    EXPECT_NE(E.Message().find(u"/Base/sub"), UnicodeString::npos) << UTF8Encode(E.Message());
  }
  // A folder listed on its own without raising records the failure.
  TCustomCloudItem* SubItem = Child(Base(), "sub");
  ASSERT_NE(SubItem, nullptr);
  D->GetFolderInfo(SubItem->Folder(), UTF8String(Sub), u"/Base/sub", false, false, false);
  EXPECT_FALSE(SubItem->Folder()->FolderRead());
  EXPECT_FALSE(SubItem->Folder()->FolderListingErrorMsg().empty());
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0);
}

TEST_F(GDriveListing, AFolderListedAgainThatFailsOnALaterPageStaysAsItWas) {
  Start();
  const std::string BaseId = Folder(RootId, "Base");
  for (int I = 0; I < 5; ++I)
    File(BaseId, "f" + std::to_string(I), std::string(size_t(I + 1), 'x'));
  File(BaseId, "twice", "old", "2026-01-01T10:00:00.000Z");
  File(BaseId, "twice", "newer", "2026-01-02T10:00:00.000Z");
  Folder(BaseId, "sub");
  D->ListPageSize = 2;
  ListAll();
  const std::set<std::string> Before = Tree();
  const cloud_driver_test::TKnownItems Known = cloud_driver_test::KnownItems(D.get(), Base());
  ASSERT_EQ(Known.Items.size(), 7u) << ::testing::PrintToString(Known);
  // A file added meanwhile comes on a later page, which keeps failing.
  File(BaseId, "new", "n");
  ASSERT_TRUE(Server.AddFaults(
      "[{\"method\":\"GET\",\"path\":\"/drive/v3/files\",\"query\":\"pageToken=\",\"count\":-1,"
      "\"fault\":\"400\"}]"));
  EXPECT_THROW(D->GetFolderInfo(Base(), UTF8String(BaseId), u"/Base", false, true, false),
               EInternetError);
  EXPECT_EQ(Tree(), Before);
  EXPECT_EQ(cloud_driver_test::KnownItems(D.get(), Base()), Known);
  EXPECT_FALSE(Base()->FolderListingErrorMsg().empty());
  // Listed whole again: the new file, the rest as before.
  ASSERT_TRUE(Server.ClearFaults());
  D->GetFolderInfo(Base(), UTF8String(BaseId), u"/Base", false, true, false);
  std::set<std::string> After = Before;
  After.insert("/new file 1");
  EXPECT_EQ(Tree(), After);
  cloud_driver_test::TKnownItems Relisted = cloud_driver_test::KnownItems(D.get(), Base());
  EXPECT_EQ(Relisted.Counted, Known.Counted + 1);
  for (const std::string& L : Known.Items)
    EXPECT_EQ(Relisted.Items.count(L), 1u) << L << ": " << ::testing::PrintToString(Relisted);
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0);
}

} // namespace

namespace {

// The request log's entries of the server: method, path, status, when the
// request came and when it was answered (ms).
struct TLogged {
  std::string Method, Path, Status;
  int64_t At = 0, Done = 0;
};

std::vector<TLogged> Logged(const peers::TFakeGDriveServer& Server) {
  std::vector<TLogged> Out;
  auto O = gdrive_fixture::ParseReply(Server.Control("GET", "requests").Body);
  auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"entries")) : nullptr;
  for (int32_t I = 0; A && I < A->Count(); ++I) {
    auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
    TLogged L;
    L.Method = gdrive_fixture::JStr(E, u"method");
    L.Path = gdrive_fixture::JStr(E, u"path");
    L.Status = gdrive_fixture::JStr(E, u"status");
    L.At = std::stoll("0" + gdrive_fixture::JStr(E, u"at"));
    L.Done = std::stoll("0" + gdrive_fixture::JStr(E, u"done"));
    Out.push_back(L);
  }
  return Out;
}

class GDriveRateLimits : public GDriveFixture {};

TEST_F(GDriveRateLimits, ARateLimitPausesTheWholeJob) {
  Start();
  const std::string BaseId = Folder(RootId, "Base");
  File(BaseId, "a", "a");
  D->NoChangeFeed = true;
  D->GetFolderId();
  // A second connection of the job.
  Second = MakeDrive(D.get());
  Server.ClearRequestLog();
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/drive/v3/files\",\"count\":2,"
                               "\"fault\":\"403\",\"reason\":\"userRateLimitExceeded\"}]"));
  bool Recursive = true;
  std::thread Lister([&] { D->GetDriveInfo(Recursive); });
  // Once the first answer was a rate limit, the other connection's request
  // waits for the job's pause too.
  for (int I = 0; I < 200 && Session.LockStamp.load() <= TickCount64Offset(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int64_t PausedAt = TickCount64Offset();
  EXPECT_GT(Session.LockStamp.load(), PausedAt) << "no job-wide pause";
  EXPECT_TRUE(Second->TestTokens());
  const int64_t OtherWaited = TickCount64Offset() - PausedAt;
  Lister.join();
  EXPECT_EQ(Tree(), (std::set<std::string>{"/a file 1"}));
  EXPECT_GE(OtherWaited, 500) << "the other connection did not wait";
  std::vector<TLogged> L = Logged(Server);
  int Limited = 0;
  for (const TLogged& E : L)
    Limited += E.Status == "403";
  EXPECT_EQ(Limited, 2);
}

TEST_F(GDriveRateLimits, ALimitThatNeverEndsFailsTheListingInBoundedTime_Slow) {
  Start();
  Folder(RootId, "Base");
  D->NoChangeFeed = true;
  D->GetFolderId();
  bool Recursive = true;
  int Limited = 0;
  // A limit that never ends fails the listing after a bounded number of
  // tries and a bounded time: never an endless wait, never "empty".
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/drive/v3/files\",\"count\":-1,"
                               "\"fault\":\"403\",\"reason\":\"userRateLimitExceeded\"}]"));
  Server.ClearRequestLog();
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_THROW(D->GetDriveInfo(Recursive), EInternetError);
  EXPECT_LT(cloud_test::SecondsSince(T0), 30.0);
  Limited = 0;
  for (const TLogged& E : Logged(Server))
    Limited += E.Status == "403";
  EXPECT_GE(Limited, 2);
  EXPECT_LE(Limited, 10);
}

} // namespace
