// The Box change feed with the program's cache database (the real
// database engine) against the Box test server: the first job notes the
// stream's position and lists, a later job reads only the events and sees
// every change, also when the service's pages hold fewer events than asked
// for, and a feed that fails half way is never taken for "nothing
// changed".
#include <map>

#include "../../TestLabels.h"
#include "../cloud/CloudCacheTestSupport.h"
#include "BoxTestSupport.h"

QV_DATABASE_SUITE(BoxChanges);

namespace {

using namespace box_fixture;

class BoxChanges : public BoxFixture {
protected:
  // A job of the same account: a new session and drive, the tree it got.
  std::map<std::string, std::string> RunJob() {
    D.reset();
    Session.~TSessionData();
    new (&Session) TSessionData();
    Session.TokenProtector = Protector.get();
    Session.Username = UTF8Decode(User);
    Session.BaseFolder = u"Base";
    D = MakeDrive(nullptr);
    Session.GDrive = D.get();
    D->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(Refresh));
    D->SetAppKey(UTF8Decode(kClientId));
    D->SetAppSecret(UTF8Decode(kClientSecret));
    D->ChangeCacheFolder = UTF8Decode(DB.Dir.path());
    bool Recursive = true;
    D->GetDriveInfo(Recursive);
    return Tree();
  }
  void Put(const std::string& Id, const std::string& Body, const std::string& Kind = "files") {
    int S = 0;
    const std::string B = Api("PUT", "/2.0/" + Kind + "/" + Id, Body, &S);
    EXPECT_EQ(S, 200) << B;
  }
  void Remove(const std::string& Id, const std::string& Kind = "files") {
    int S = 0;
    Api("DELETE", "/2.0/" + Kind + "/" + Id + (Kind == "folders" ? "?recursive=true" : ""), "", &S);
    EXPECT_EQ(S, 204);
  }
  int Listings(const std::string& FolderId) {
    return Count("GET", "/2.0/folders/" + FolderId + "/items");
  }

  cloud_cache_test::TDBFolder DB;
  std::string User = "boxchanges_" + std::to_string(getpid());
};

// The service caps its pages at 2 events here, below the 800 asked for:
// every page is read until the service has no more.
TEST_F(BoxChanges, ALaterJobReadsOnlyTheEventsAndSeesEveryChange) {
  Start("", {"--max-events-limit", "2"});
  const std::string Base = Folder("0", "Base");
  const std::string Sub = Folder(Base, "sub");
  const std::string Gone = Folder(Base, "gone");
  File(Gone, "g", "g");
  File(Base, "keep", "keep");
  const std::string Del = File(Base, "deleted", "d");
  const std::string Mv = File(Sub, "moved out", "mmm");
  const std::string Ren = File(Sub, "old name", "rrrr");
  const std::string Ver = File(Sub, "version", "1");
  File("0", "outside", "never seen");
  EXPECT_EQ(RunJob(), Served("/Base"));
  EXPECT_FALSE(D->GetChangesUsed);
  EXPECT_EQ(Count("GET", "/2.0/events"), 1) << "the stream's position only";

  // Nothing changed: the feed only, no folder is listed.
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Served("/Base"));
  EXPECT_TRUE(D->GetChangesUsed);
  EXPECT_EQ(Listings(Base), 0);
  EXPECT_LE(int(Server.RequestLines().size()), 5);

  // Ten changes between the jobs: five pages of events.
  File(Sub, "new", "new!!");
  Remove(Del);
  Put(Ren, "{\"name\":\"new name\"}");
  Put(Mv, "{\"parent\":{\"id\":\"0\"}}");
  Remove(Gone, "folders");
  const std::string Fresh = Folder(Base, "fresh");
  File(Fresh, "inside", "123456");
  File("", "", "22", Ver);
  Server.ClearRequestLog();
  const auto Got = RunJob();
  EXPECT_TRUE(D->GetChangesUsed);
  EXPECT_EQ(Got, Served("/Base"));
  EXPECT_EQ(Listings(Base) + Listings(Sub), 0);
  EXPECT_GE(Count("GET", "/2.0/events"), 5);
  // And the job after that reads the same tree from the database.
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Got);
}

TEST_F(BoxChanges, AFeedThatFailsIsNeverTakenForNothingChanged) {
  Start();
  const std::string Base = Folder("0", "Base");
  File(Base, "a", "a");
  EXPECT_EQ(RunJob(), Served("/Base"));
  File(Base, "b", "b");
  ASSERT_TRUE(
      Server.AddFaults(R"([{"method":"GET","path":"/2.0/events","count":-1,"fault":"400"}])"));
  // The job either fails or lists: it never reports the old tree.
  std::map<std::string, std::string> Got;
  try {
    Got = RunJob();
    EXPECT_EQ(Got, Served("/Base"));
  } catch (const std::exception&) {
    SUCCEED();
  }
  ASSERT_TRUE(Server.ClearFaults());
  EXPECT_EQ(RunJob(), Served("/Base"));
}

// A job whose feed fails falls back to a listing; when that fails too, the
// next job never reads an emptied tree as the drive's contents.
TEST_F(BoxChanges, AJobWhoseFeedAndListingFailLeavesNoCheckpointBehind) {
  Start();
  const std::string Base = Folder("0", "Base");
  const std::string Sub = Folder(Base, "sub");
  File(Base, "a", "a");
  File(Sub, "b", "b");
  EXPECT_EQ(RunJob(), Served("/Base"));
  File(Base, "c", "c");
  ASSERT_TRUE(Server.AddFaults(
      "[{\"method\":\"GET\",\"path\":\"/2.0/events\",\"count\":2,\"fault\":\"400\"},"
      "{\"method\":\"GET\",\"path\":\"/2.0/folders/" +
      Sub + "/items\",\"count\":-1,\"fault\":\"400\"}]"));
  Server.ClearRequestLog();
  EXPECT_THROW(RunJob(), std::exception);
  // The feed, asked twice; the stream's position; the listing that failed.
  EXPECT_EQ(Count("GET", "/2.0/events", "400"), 2);
  EXPECT_EQ(Count("GET", "/2.0/events", "200"), 1);
  EXPECT_GE(Count("GET", "/2.0/folders/" + Sub + "/items", "400"), 1);
  ASSERT_TRUE(Server.ClearFaults());
  File(Base, "d", "d");
  EXPECT_EQ(RunJob(), Served("/Base"));
  EXPECT_EQ(RunJob(), Served("/Base"));
}

// A feed that leads back fails at once, never read as its end: a position
// given before, or a page of events already read under fresh positions.
TEST_F(BoxChanges, AFeedThatLeadsBackFailsAtOnce) {
  Start();
  auto Page = [](const std::string& Next, const std::string& Id) {
    return "{\"chunk_size\":1,\"next_stream_position\":" + Next +
           ",\"entries\":[{\"type\":\"event\",\"event_id\":\"" + Id +
           "\",\"event_type\":\"ITEM_UPLOAD\"}]}";
  };
  const std::string End = "{\"chunk_size\":0,\"next_stream_position\":99,\"entries\":[]}";
  const struct {
    const char* Case;
    std::vector<std::string> Pages;
    const char* Said;
  } Cases[] = {
      {"the first position again", {Page("5", "a"), End}, "had given before"},
      {"the same next position", {Page("7", "a"), Page("7", "b"), End}, "had given before"},
      {"fresh positions, the same event",
       {Page("7", "a"), Page("8", "a"), End},
       "had listed already"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    std::vector<cloud_test::TScriptedReply> Replies;
    for (const std::string& P : C.Pages)
      Replies.push_back({200, "", P});
    cloud_test::TScriptedServer Feed(Replies);
    D->SetEndpoints(Feed.OriginW(), Feed.OriginW(), Feed.OriginW());
    const UnicodeString File = UTF8Decode(T.File("events.json"));
    bool CanRepeat = true;
    std::string Msg;
    try {
      D->GetChangesFromServer("5", File, CanRepeat);
    } catch (const std::exception& E) {
      Msg = E.what();
    }
    EXPECT_NE(Msg.find(C.Said), std::string::npos) << Msg;
    EXPECT_LE(Feed.Requests().size(), C.Pages.size() - 1);
  }
}

} // namespace
