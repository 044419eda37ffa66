// The Amazon Cloud Drive change feed with the program's cache database
// (the real database engine) against the test server: the first job reads
// the whole feed, a later one only what changed (new, changed, renamed,
// moved, trashed and purged nodes, below and outside the base), replies of
// several objects are read on from their last checkpoint, compressed
// replies are unpacked, and a feed that fails is never taken for "nothing
// changed".
#include <map>

#include "../../TestLabels.h"
#include "../cloud/CloudCacheTestSupport.h"
#include "AmazonTestSupport.h"

QV_DATABASE_SUITE(AmazonChanges);

namespace {

using namespace acd_fixture;

class AmazonChanges : public AcdFixture {
protected:
  // A job of the same account that reads the feed; the tree it got.
  std::map<std::string, std::string> RunJob() {
    NewJob();
    D->ChangeCacheFolder = UTF8Decode(DB.Dir.path());
    bool Recursive = true;
    D->GetDriveInfo(Recursive);
    return Tree();
  }
  int ChangeRequests() { return Count("POST", "/drive/v1/changes"); }
  // Folder listings (requests for a folder's children).
  int Listings() {
    int N = 0;
    for (const std::string& L : Server.RequestLines())
      if (L.find("/children") != std::string::npos) ++N;
    return N;
  }

  cloud_cache_test::TDBFolder DB;
};

TEST_F(AmazonChanges, ALaterJobReadsOnlyTheChangesAndSeesEveryOne) {
  // Replies of at most 3 nodes, in objects of 2: a reply holds two
  // objects, and the next request goes on after the second.
  Start("Base", {"--changes-page", "3", "--changes-chunk", "2"});
  File("/Base/keep.txt", "keep");
  const std::string Del = File("/Base/deleted.txt", "d");
  const std::string Ren = File("/Base/sub/old name", "rrrr");
  const std::string Mv = File("/Base/sub/moved out", "mmm");
  const std::string Gone = File("/Base/gone/g", "g");
  File("/outside/never.txt", "never seen");
  const std::string Outside = Dump()["/outside"].Id;
  const int Nodes = int(Dump().size()) + 1;
  EXPECT_EQ(RunJob(), Served("/Base"));
  // Every node once, three a reply, and the reply that says there are no
  // more: a request after the first object of a reply would fetch its
  // second object's nodes again.
  EXPECT_EQ(ChangeRequests(), (Nodes + 2) / 3 + 1) << Nodes;

  // Nothing changed: one request, no folder listed.
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Served("/Base"));
  EXPECT_EQ(ChangeRequests(), 1);
  EXPECT_EQ(Listings(), 0);

  // Changes made by another client, each seen by the next job.
  File("/Base/keep.txt", "keep, changed");
  File("/Base/new dir/new.txt", "new");
  Trash(Del);
  Rename(Ren, "new name");
  int S = 0;
  const std::string SubId = Dump()["/Base/sub"].Id;
  Api("POST", "nodes/" + Outside + "/children",
      "{\"fromParent\":\"" + SubId + "\",\"childId\":\"" + Mv + "\"}", &S);
  EXPECT_EQ(S, 200);
  ASSERT_EQ(Server.Control("POST", "purge/" + Gone).Status, 204);
  Server.ClearRequestLog();
  const auto Got = RunJob();
  EXPECT_EQ(Got, Served("/Base"));
  EXPECT_EQ(Got.count("/sub/moved out"), 0u);
  EXPECT_EQ(Got.count("/deleted.txt"), 0u);
  EXPECT_EQ(Got.count("/sub/new name"), 1u);
  EXPECT_EQ(Got.count("/new dir/new.txt"), 1u);
  // At most the folder new to the tree is listed.
  EXPECT_LE(Listings(), 1) << ::testing::PrintToString(Server.RequestLines());
  // The next job's tree comes from the cache database and the feed alone.
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Served("/Base"));
  EXPECT_EQ(Listings(), 0) << ::testing::PrintToString(Server.RequestLines());
}

TEST_F(AmazonChanges, CompressedRepliesAreUnpacked) {
  Start("", {"--changes-gzip", "always"});
  File("/a/b.txt", "bee");
  File("/c.txt", "sea");
  EXPECT_EQ(RunJob(), Served(""));
  File("/a/d.txt", "dee");
  EXPECT_EQ(RunJob(), Served(""));
}

// The feed fails on every request: the job lists instead, and its tree is
// whole; with the listing failing too the job fails and claims nothing.
TEST_F(AmazonChanges, AFeedThatFailsIsNeverTakenForNothingChanged_Slow) {
  Start("Base");
  File("/Base/one.txt", "1");
  File("/Base/sub/two.txt", "22");
  EXPECT_EQ(RunJob(), Served("/Base"));
  File("/Base/three.txt", "333");
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/drive/v1/changes","count":-1,"fault":"500"}])"));
  EXPECT_EQ(RunJob(), Served("/Base"));
  EXPECT_GT(Listings(), 0);
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/drive/v1/nodes/","query":"","count":-1,"fault":"500"}])"));
  EXPECT_THROW(RunJob(), Exception);
  ASSERT_TRUE(Server.ClearFaults());
  EXPECT_EQ(RunJob(), Served("/Base"));
}

} // namespace
