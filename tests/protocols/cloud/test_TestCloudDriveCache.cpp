// The cloud driver of the tests with the program's cache database and the
// change feed against the test cloud service: a job after the first one
// loads the tree from the cache and reads only the changes since, and a
// checkpoint the service no longer knows makes the job list again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "../../TestLabels.h"
#include "../../peers/FakeCloudServers.h"
#include "CloudCacheTestSupport.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "CloudTestSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "TestCloudDrive.h"
#include "TestSupport.h"

QV_DATABASE_SUITE(TestCloudDriveCache);

namespace testcloud_cache {

// path -> "kind size md5"
using TCachedTree = std::map<std::string, std::string>;

std::unique_ptr<TJSONObject> ParseReply(const std::string& Text) {
  const TBytes B(Text.begin(), Text.end());
  return std::unique_ptr<TJSONObject>(dynamic_cast<TJSONObject*>(
      TJSONObject::ParseJSONValueOrRaise(B, 0, static_cast<int32_t>(B.size()), true)));
}

std::string ReplyStr(TJSONObject* O, const char16_t* N) {
  TJSONValue* V = O ? O->GetValue(N) : nullptr;
  return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
}

void WalkTree(TCustomCloudItems* Items, const std::string& Prefix, TCachedTree& Out) {
  for (TCustomCloudItem* It : Items->List()) {
    const bool F = It->ItemType() == ciFolder;
    const std::string P = Prefix + "/" + It->FileNameUTF8();
    Out[P] = std::string(F ? "folder" : "file") + " " + std::to_string(F ? 0 : It->Size()) + " " +
             std::string(It->md5Checksum());
    if (It->Folder()) WalkTree(It->Folder(), P, Out);
  }
}

class TestCloudDriveCache : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkdir(T.File("locks").c_str(), 0700);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", T.File("locks").c_str());
    QVUseIniWrite = new TQVIniFile(UTF8Decode(T.File("config.ini")));
    QVUseIniRead = nullptr;
    CloudItemTreeLinked();
    std::string Error;
    ASSERT_TRUE(Server.Start(T.path(), Error, "testcloud", {"--max-page-size", "4"})) << Error;
    auto Tok = ParseReply(Server.IssueTokens());
    Access = ReplyStr(Tok.get(), u"access_token");
    Refresh = ReplyStr(Tok.get(), u"refresh_token");
  }
  void TearDown() override {
    Jobs.clear();
    Server.Stop();
    DoneQVUtilsSettings();
  }

  struct TJob {
    TSessionData Session;
    std::unique_ptr<TTestCloudDrive> D;
  };
  // A job of the same account: a drive of its own, the tree it listed.
  TCachedTree RunJob() {
    // The job before has ended, as one job of a profile follows another.
    Jobs.clear();
    Jobs.push_back(std::make_unique<TJob>());
    TJob& J = *Jobs.back();
    J.D = std::make_unique<TTestCloudDrive>(&Link, nullptr);
    J.Session.GDrive = J.D.get();
    J.Session.Username = u"cache-user";
    J.D->SetSessionData(&J.Session);
    J.D->SetAPIBase(UTF8Decode(Server.Origin()));
    J.D->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(Refresh));
    J.D->UseChangeFeed = true;
    J.D->ChangeCacheFolder = UTF8Decode(DB.Dir.path());
    bool Recursive = true;
    J.D->GetDriveInfo(Recursive);
    TCachedTree Out;
    WalkTree(GetBaseFolderItems(J.D.get()), "", Out);
    return Out;
  }
  TCachedTree Dump() {
    TCachedTree Out;
    auto O = ParseReply(Server.Control("GET", "dump").Body);
    auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"items"));
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      const bool F = ReplyStr(E, u"kind") == "folder";
      Out[ReplyStr(E, u"path")] = ReplyStr(E, u"kind") + " " + (F ? "0" : ReplyStr(E, u"size")) +
                                  " " + (F ? std::string() : ReplyStr(E, u"md5"));
    }
    return Out;
  }
  std::string IdOf(const std::string& Path) {
    const auto R = Server.Request("GET", "/v1/lookup?path=" + Path, "", Bearer());
    return peers::FakeJsonString(R.Body, "id");
  }
  std::string Bearer() const { return "Authorization: Bearer " + Access + "\r\n"; }

  TempDir T{"testcloudcache"};
  cloud_cache_test::TDBFolder DB;
  std::unique_ptr<EnvVarScope> Locks;
  peers::TFakeCloudServer Server;
  cloud_test::TRecordingLink Link;
  std::string Access, Refresh;
  std::vector<std::unique_ptr<TJob>> Jobs;
};

} // namespace testcloud_cache

using namespace testcloud_cache;

TEST_F(TestCloudDriveCache, ALaterJobLoadsTheCacheAndNeverShowsAStaleTree) {
  ASSERT_EQ(Server.Control("POST", "seed", R"({"folders":3,"filesPerFolder":5,"size":9})").Status,
            200);
  EXPECT_EQ(RunJob(), Dump());
  // Nothing changed: no folder is listed, only the drive, the base folder
  // and the feed are asked.
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Dump());
  EXPECT_EQ(Server.CountRequests("GET", "/v1/items/"), 0);
  EXPECT_EQ(Server.CountRequests("GET", "/v1/changes"), 1);
  EXPECT_LE(Server.RequestLines().size(), 5u);

  // Between the jobs: a file added, one deleted for good, one folder renamed.
  EXPECT_EQ(Server
                .Request("POST", "/v1/upload?parentId=" + IdOf("/d0000") + "&name=new.txt", "fresh",
                         Bearer())
                .Status,
            201);
  EXPECT_EQ(
      Server
          .Request("DELETE", "/v1/items/" + IdOf("/d0001/f00002") + "?permanent=true", "", Bearer())
          .Status,
      204);
  EXPECT_EQ(Server.Request("PATCH", "/v1/items/" + IdOf("/d0002"), R"({"name":"moved"})", Bearer())
                .Status,
            200);
  const TCachedTree Want = Dump();
  ASSERT_EQ(Want.count("/d0000/new.txt"), 1u);
  // The changes come from the feed: no folder is listed.
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Want);
  EXPECT_EQ(Server.CountRequests("GET", "/v1/items/"), 0);

  // The service forgets its checkpoints: the job lists afresh, right, and
  // stores what it listed for the next one.
  Server.Control("POST", "reset-changes");
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Want);
  EXPECT_GT(Server.CountRequests("GET", "/v1/items/"), 0);
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Want);
  EXPECT_EQ(Server.CountRequests("GET", "/v1/items/"), 0);
}
