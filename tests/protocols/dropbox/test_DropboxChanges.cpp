// The Dropbox change feed (the recursive listing and its cursor) with the
// program's cache database (the real database engine) against the Dropbox
// test server: the first job lists the base folder through the feed and
// keeps the cursor, a later job reads only the feed and sees every change,
// a feed that fails half way is never taken for "nothing changed".
#include <map>

#include "../../TestLabels.h"
#include "../cloud/CloudCacheTestSupport.h"
#include "DropboxTestSupport.h"

QV_DATABASE_SUITE(DropboxChanges);

namespace {

using dropbox_fixture::DropboxFixture;
using dropbox_fixture::JStr;
using dropbox_fixture::ParseReply;

// path below /Base -> "kind size"
using TFlatTree = std::map<std::string, std::string>;

void Flatten(TCustomCloudItems* Items, const std::string& Prefix, TFlatTree& Out) {
  if (!Items) return;
  for (TCustomCloudItem* It : Items->List()) {
    const bool F = It->ItemType() == ciFolder;
    const std::string P = Prefix + "/" + It->FileNameUTF8();
    Out[P] = F ? "folder" : "file " + std::to_string(It->Size());
    if (F) Flatten(It->Folder(), P, Out);
  }
}

class DropboxChanges : public DropboxFixture {
protected:
  // A job of the same account: a new session and drive, the tree it got.
  TFlatTree RunJob() {
    D.reset();
    Session.~TSessionData();
    new (&Session) TSessionData();
    Session.TokenProtector = Protector.get();
    Session.Username = UTF8Decode(User);
    Session.BaseFolder = u"Base";
    D = MakeDrive(nullptr);
    Session.GDrive = D.get();
    D->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(Refresh));
    D->SetAppKey(UTF8Decode(dropbox_fixture::kAppKey));
    D->SetAppSecret(UTF8Decode(dropbox_fixture::kAppSecret));
    D->ChangeCacheFolder = UTF8Decode(DB.Dir.path());
    bool Recursive = true;
    D->GetDriveInfo(Recursive);
    TFlatTree Out;
    Flatten(GetBaseFolderItems(D.get()), "", Out);
    return Out;
  }
  // The server's items below /Base.
  TFlatTree Dump() {
    TFlatTree Out;
    auto O = ParseReply(Server.Control("GET", "dump").Body);
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      const std::string P = JStr(E, u"path_display");
      if (P.rfind("/Base/", 0) != 0) continue;
      const bool F = JStr(E, u"tag") == "folder";
      Out[P.substr(5)] = F ? "folder" : "file " + JStr(E, u"size");
    }
    return Out;
  }
  void Move(const std::string& From, const std::string& To) {
    const auto R = Rpc("files/move_v2", "{\"from_path\": " + dropbox_fixture::Q(From) +
                                            ", \"to_path\": " + dropbox_fixture::Q(To) + "}");
    EXPECT_EQ(R.Status, 200) << R.Body;
  }

  cloud_cache_test::TDBFolder DB;
  std::string User = "changes_" + std::to_string(getpid());
};

TEST_F(DropboxChanges, ALaterJobReadsOnlyTheFeedAndSeesEveryChange) {
  Start("Base", {"--page-size", "3"});
  File("/Base/keep", "keep");
  File("/Base/deleted", "d");
  File("/Base/sub/moved out", "mmm");
  File("/Base/sub/old name", "rrrr");
  File("/Base/gone/g", "g");
  File("/outside", "never seen");
  EXPECT_EQ(RunJob(), Dump());
  EXPECT_GE(Count("/2/files/list_folder", "200"), 3) << RequestText();

  // Nothing changed: the feed only, one page.
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Dump());
  EXPECT_TRUE(D->GetChangesUsed);
  EXPECT_EQ(Count("/2/files/list_folder/continue"), 1) << RequestText();
  EXPECT_LE(int(Server.RequestLines().size()), 5) << RequestText();

  // Between the jobs: added, deleted, renamed, moved out of the base, a
  // folder with its file deleted, a new folder with a file, a change of
  // letter case.
  File("/Base/sub/new", "new!!");
  Remove("/Base/deleted");
  Move("/Base/sub/old name", "/Base/sub/new name");
  Move("/Base/sub/moved out", "/moved out");
  Remove("/Base/gone");
  File("/Base/fresh/inside", "123456");
  Move("/Base/keep", "/Base/Keep");
  Server.ClearRequestLog();
  const TFlatTree Got = RunJob();
  EXPECT_TRUE(D->GetChangesUsed);
  EXPECT_EQ(Got, Dump()) << RequestText();
  EXPECT_EQ(Count("/2/files/list_folder", "200"), Count("/2/files/list_folder/continue", "200"))
      << "no folder listed\n"
      << RequestText();
  // And the job after that reads the same tree from the database.
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Got);
  EXPECT_EQ(Count("/2/files/list_folder/continue"), 1) << RequestText();
}

TEST_F(DropboxChanges, AFeedThatFailsIsNeverNothingChanged) {
  Start("Base");
  File("/Base/a", "a");
  File("/Base/sub/b", "bb");
  EXPECT_EQ(RunJob(), Dump());
  File("/Base/sub/c", "ccc");
  // The feed fails for good: the side is listed folder by folder instead.
  ASSERT_TRUE(Server.AddFaults(
      "[{\"path\":\"/2/files/list_folder/continue\",\"count\":2,\"fault\":\"500\"}]"));
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Dump()) << RequestText();
  EXPECT_FALSE(D->GetChangesUsed);
  // A cursor the service no longer takes: the same.
  ASSERT_EQ(Server.Control("POST", "reset-cursors").Status / 100, 2);
  File("/Base/d", "dddd");
  EXPECT_EQ(RunJob(), Dump());
  // Both at once fail: the run fails, never an empty side.
  ASSERT_TRUE(
      Server.AddFaults("[{\"path\":\"/2/files/list_folder\",\"count\":-1,\"fault\":\"409\"}]"));
  EXPECT_THROW(RunJob(), Exception);
}

} // namespace
