// The Google Drive change feed with the program's cache database (the real
// database engine) against the Google Drive test server: the first job
// lists and keeps the start page token, a later job reads only the feed,
// a feed that fails half way is never taken for "nothing changed", and the
// pages land in the account's cache files in the layout the pass reads.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "../../TestLabels.h"
#include "../cloud/CloudCacheTestSupport.h"
#include "GDriveTestSupport.h"
#include "OrbProtocol.h"

QV_DATABASE_SUITE(GDriveChanges);

namespace {

using gdrive_fixture::GDriveFixture;
using gdrive_fixture::JStr;
using gdrive_fixture::ParseReply;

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

class GDriveChanges : public GDriveFixture {
protected:
  // A job of the same account: a new session and drive, the tree it got.
  TFlatTree RunJob() {
    Second.reset();
    D.reset();
    Session.~TSessionData();
    new (&Session) TSessionData();
    Session.TokenProtector = Protector.get();
    Session.Username = UTF8Decode(User);
    Session.BaseFolder = u"Base";
    Session.StorageContainer = UTF8Decode(Container);
    D = MakeDrive(nullptr);
    Session.GDrive = D.get();
    D->SetTokens_Access_Refresh(UTF8Decode(Access), UTF8Decode(Refresh));
    D->SetAppKey(UTF8Decode(gdrive_fixture::kClientId));
    D->SetAppSecret(UTF8Decode(gdrive_fixture::kClientSecret));
    D->ChangeCacheFolder = UTF8Decode(DB.Dir.path());
    D->ChangesPageSize = PageSize;
    D->ListPageSize = PageSize;
    bool Recursive = true;
    D->GetDriveInfo(Recursive);
    TFlatTree Out;
    Flatten(GetBaseFolderItems(D.get()), "", Out);
    return Out;
  }
  // The server's items below Base (of the own drive, or of a shared one).
  TFlatTree Dump() {
    TFlatTree Out;
    auto O = ParseReply(Server.Control("GET", "dump").Body);
    auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"items"));
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      std::string P = JStr(E, u"path");
      const size_t At = P.find(BasePrefix);
      if (At != 0 || P.size() == BasePrefix.size()) continue;
      if (JStr(E, u"trashed") == "true") continue;
      const bool F = JStr(E, u"mimeType") == "application/vnd.google-apps.folder";
      Out[P.substr(BasePrefix.size())] = F ? "folder" : "file " + JStr(E, u"size");
    }
    return Out;
  }
  std::string IdIn(const std::string& Parent, const std::string& Name) {
    auto O =
        ParseReply(Api("GET", "/drive/v3/files?supportsAllDrives=true&includeItemsFromAllDrives="
                              "true&q=%27" +
                                  Parent + "%27+in+parents+and+name%3D%27" +
                                  gdrive_fixture::PercentEncode(Name) + "%27"));
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"files")) : nullptr;
    return A && A->Count() > 0 ? JStr(dynamic_cast<TJSONObject*>(A->Get(0)), u"id") : "";
  }
  void Rename(const std::string& Id, const std::string& Name) {
    int S = 0;
    Api("PATCH", "/drive/v3/files/" + Id + "?supportsAllDrives=true",
        "{\"name\":" + gdrive_fixture::Q(Name) + "}", &S);
    EXPECT_EQ(S, 200);
  }
  void Move(const std::string& Id, const std::string& From, const std::string& To) {
    int S = 0;
    Api("PATCH",
        "/drive/v3/files/" + Id + "?supportsAllDrives=true&addParents=" + To +
            "&removeParents=" + From,
        "{}", &S);
    EXPECT_EQ(S, 200);
  }
  void Remove(const std::string& Id) {
    int S = 0;
    Api("DELETE", "/drive/v3/files/" + Id + "?supportsAllDrives=true", "", &S);
    EXPECT_EQ(S / 100, 2);
  }
  int Listings() {
    // Folder listings and lookups both are GET /drive/v3/files (no ID).
    return Server.CountRequests("GET", "/drive/v3/files") -
           Server.CountRequests("GET", "/drive/v3/files/");
  }

  cloud_cache_test::TDBFolder DB;
  std::string User = "changes_" + std::to_string(getpid());
  std::string Container, BasePrefix = "/Base";
  int32_t PageSize = 1000;
};

TEST_F(GDriveChanges, ALaterJobReadsOnlyTheFeedAndSeesEveryChange) {
  Start();
  const std::string Base = Folder(RootId, "Base");
  const std::string Sub = Folder(Base, "sub");
  const std::string Gone = Folder(Base, "gone");
  File(Gone, "g", "g");
  File(Base, "keep", "keep");
  const std::string Del = File(Base, "deleted", "d");
  const std::string Bin = File(Sub, "binned", "bb");
  const std::string Mv = File(Sub, "moved out", "mmm");
  const std::string Ren = File(Sub, "old name", "rrrr");
  File(RootId, "outside", "never seen");
  PageSize = 3;
  EXPECT_EQ(RunJob(), Dump());
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/changes/startPageToken"), 1);
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/changes"), 1) << "only the start token";

  // Nothing changed: the feed only, no folder is listed.
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Dump());
  EXPECT_TRUE(D->GetChangesUsed);
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/changes"), 1) << RequestText();
  EXPECT_LE(int(Server.RequestLines().size()), 5) << RequestText();
  EXPECT_LE(Listings(), 2) << "the base folder's lookup only\n" << RequestText();

  // Between the jobs: added, deleted, trashed, renamed, moved out of the
  // base, a folder with its file deleted, a new folder with a file, two
  // files of one name.
  File(Sub, "new", "new!!");
  Remove(Del);
  Trash(Bin);
  Rename(Ren, "new name");
  Move(Mv, Sub, RootId);
  Remove(Gone);
  const std::string Fresh = Folder(Base, "fresh");
  File(Fresh, "inside", "123456");
  File(Base, "twice", "12");
  File(Base, "twice", "1234567");
  Server.ClearRequestLog();
  const TFlatTree Got = RunJob();
  EXPECT_TRUE(D->GetChangesUsed);
  TFlatTree Want = Dump();
  // Two files of one name are one item (the later one), never zero.
  Want.erase("/twice");
  Want["/twice"] = "file 7";
  EXPECT_EQ(Got, Want) << RequestText();
  EXPECT_EQ(Listings(), Server.CountRequests("GET", "/drive/v3/files", "200") -
                            Server.CountRequests("GET", "/drive/v3/files/", "200"));
  EXPECT_LE(Listings(), 2) << RequestText();
  // The item of the two files knows both.
  TCustomCloudItem* Twice = Child(GetBaseFolderItems(D.get()), "twice");
  ASSERT_NE(Twice, nullptr);
  ASSERT_NE(Twice->AdditionalIDs(), nullptr);
  EXPECT_EQ(Twice->AdditionalIDs()->Count(), 1);
  // And the job after that reads the same tree from the database.
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Got);
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/changes"), 1);
}

TEST_F(GDriveChanges, ANothingChangedJobOnABigDriveAsksLittle_Slow) {
  Start();
  const std::string Base = Folder(RootId, "Base");
  ASSERT_EQ(Server
                .Control("POST", "seed",
                         "{\"parentId\":" + gdrive_fixture::Q(Base) +
                             ",\"folders\":50,\"filesPerFolder\":100,\"size\":16}")
                .Status,
            200);
  const auto T0 = std::chrono::steady_clock::now();
  const TFlatTree First = RunJob();
  const double ListSeconds = cloud_test::SecondsSince(T0);
  EXPECT_EQ(First.size(), 50u + 5000u);
  const int ListRequests = int(Server.RequestLines().size());
  Server.ClearRequestLog();
  const auto T1 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunJob(), First);
  const double FeedSeconds = cloud_test::SecondsSince(T1);
  const int FeedRequests = int(Server.RequestLines().size());
  EXPECT_LE(FeedRequests, 5) << RequestText();
  std::printf(
      "5050 items: first job %d requests in %.1f s; nothing changed %d requests in %.1f s\n",
      ListRequests, ListSeconds, FeedRequests, FeedSeconds);
}

TEST_F(GDriveChanges, AFeedThatFailsHalfWayIsListedInsteadAndNothingIsLost) {
  Start();
  const std::string Base = Folder(RootId, "Base");
  for (int I = 0; I < 4; ++I)
    File(Base, "f" + std::to_string(I), "x");
  EXPECT_EQ(RunJob(), Dump());
  for (int I = 4; I < 10; ++I)
    File(Base, "f" + std::to_string(I), "y");
  // The feed's second page keeps failing.
  PageSize = 2;
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/drive/v3/changes\",\"query\":"
                               "\"pageToken=\",\"skip\":1,\"count\":-1,\"fault\":\"400\"}]"));
  Server.ClearRequestLog();
  const TFlatTree Got = RunJob();
  EXPECT_FALSE(D->GetChangesUsed);
  EXPECT_EQ(Got, Dump()) << RequestText();
  EXPECT_EQ(Got.size(), 10u);
  // No page of the failed download is left for a later job.
  for (const auto& E : std::filesystem::directory_iterator(DB.Dir.path()))
    EXPECT_EQ(E.path().filename().string().find(".json"), std::string::npos) << E.path();
  // When the listing fails too, the job fails: never an empty tree.
  File(Base, "more", "z");
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/drive/v3/files\",\"query\":"
                               "\"pageSize\",\"count\":-1,\"fault\":\"400\"}]"));
  EXPECT_THROW(RunJob(), Exception);
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0);
  // Mended: the next job lists and is complete.
  ASSERT_TRUE(Server.ClearFaults());
  EXPECT_EQ(RunJob(), Dump());
}

TEST_F(GDriveChanges, ScansThatMayNotUseTheCacheAreListed) {
  Start();
  const std::string Base = Folder(RootId, "Base");
  File(Folder(Base, "sub"), "s", "s");
  File(Base, "b", "bb");
  EXPECT_EQ(RunJob(), Dump());
  File(Base, "c", "ccc");
  // The traverser forbids the cloud cache for this scan: listed afresh.
  Server.ClearRequestLog();
  ThreadCloudCacheNotAllowed = true;
  TFlatTree Got = RunJob();
  ThreadCloudCacheNotAllowed = false;
  EXPECT_EQ(Got, Dump());
  EXPECT_FALSE(D->GetChangesUsed);
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/changes"), 0) << RequestText();
  // A scan that is not recursive lists the base folder alone.
  Server.ClearRequestLog();
  D->ClearDrive(true);
  bool Recursive = false;
  D->GetDriveInfo(Recursive);
  EXPECT_FALSE(D->GetChangesUsed);
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/changes"), 0) << RequestText();
  TFlatTree Top;
  Flatten(GetBaseFolderItems(D.get()), "", Top);
  EXPECT_EQ(Top.count("/c"), 1u);
  EXPECT_EQ(Top.count("/sub/s"), 0u);
}

TEST_F(GDriveChanges, ASharedDriveHasItsOwnFeedAndCacheFiles) {
  Start();
  const std::string Team = Server.AddSharedDrive("Team");
  Container = "Team (ID:" + Team + ")";
  BasePrefix = "/Team:/Base";
  const std::string Base = Folder(Team, "Base");
  File(Base, "a", "aa");
  File(Folder(RootId, "Base"), "own", "not in the team");
  EXPECT_EQ(RunJob(), Dump());
  File(Base, "b", "bbb");
  Server.ClearRequestLog();
  EXPECT_EQ(RunJob(), Dump());
  EXPECT_TRUE(D->GetChangesUsed);
  EXPECT_EQ(RunJob().size(), 2u);
  bool TeamCache = false;
  for (const auto& E : std::filesystem::directory_iterator(DB.Dir.path()))
    TeamCache |= E.path().filename().string().find("GoogleDriveV3_Cache_" + Team) == 0;
  EXPECT_TRUE(TeamCache) << "the change pages were kept under the shared drive's ID";
}

TEST_F(GDriveChanges, PagesLandInTheCacheFileAsThePassReadsThem) {
  Start();
  // The service's own layout (two blanks of indentation) and a compact
  // one both come out as one line each, CR after each.
  cloud_test::TScriptedServer Feed(
      {{200, "",
        "{\n  \"kind\": \"drive#changeList\",\n  \"nextPageToken\": \"7\",\n  \"changes\": [\n"
        "    {\n      \"removed\": true,\n      \"fileId\": \"x 1\"\n    }\n  ]\n}\n"},
       {200, "",
        "{\"kind\":\"drive#changeList\",\"newStartPageToken\":\"9\",\"changes\":[{\"removed\":"
        "false,\"fileId\":\"y\",\"file\":{\"name\":\"a: b\\\"c\",\"trashed\":false}}]}"}});
  D->SetEndpoints(Feed.OriginW(), u"", u"");
  const UnicodeString File = UTF8Decode(T.File("page.json"));
  bool CanRepeat = true;
  ASSERT_TRUE(D->GetChangesFromServer("", File, CanRepeat));
  std::ifstream In(UTF8Encode(File), std::ios::binary);
  const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Text, "{\"kind\": \"drive#changeList\",\"nextPageToken\": \"7\",\"changes\": "
                  "[{\"removed\": true,\"fileId\": \"x 1\"}]}\r"
                  "{\"kind\": \"drive#changeList\",\"newStartPageToken\": \"9\",\"changes\": "
                  "[{\"removed\": false,\"fileId\": \"y\",\"file\": {\"name\": \"a: b\\\"c\","
                  "\"trashed\": false}}]}\r");
  const auto R = Feed.Requests();
  ASSERT_EQ(R.size(), 2u);
  EXPECT_NE(R[0].Line.find("&pageToken=1 "), std::string::npos) << R[0].Line;
  EXPECT_NE(R[1].Line.find("&pageToken=7 "), std::string::npos) << R[1].Line;
  EXPECT_EQ(R[0].Line.find("access_token"), std::string::npos) << "tokens go in the header";
  EXPECT_EQ(R[0].Header("Authorization"), "Bearer " + Access);
  AnsiString Contains;
  EXPECT_EQ(D->GetNextCheckpointFromJSONFile(File, Contains), "9");
  EXPECT_EQ(Contains, "\"7\"");
}

TEST_F(GDriveChanges, EntriesGoToTheirPass) {
  Start();
  struct {
    const char* Entry;
    bool Links;
    bool Pass1, Pass2;
    const char* Status;
  } const Cases[] = {
      {R"({"removed": true, "fileId": "a"})", false, true, false, "deleted"},
      {R"({"removed": false, "fileId": "a", "file": {"trashed": true, "parents": ["p"]}})", false,
       true, false, "deleted"},
      {R"({"removed": false, "fileId": "a", "file": {"trashed": false, "parents": ["p"]}})", false,
       false, true, "available"},
      {R"({"removed": false, "fileId": "a", "file": {"mimeType": "application/vnd.google-apps.form"}})",
       false, false, false, ""},
      {R"({"removed": false, "fileId": "a", "file": {"mimeType": "application/vnd.google-apps.form"}})",
       true, false, true, "available"},
      {R"({"removed": false, "fileId": "a", "file": {"mimeType": "application/vnd.google-apps.drive-sdk.1"}})",
       false, false, false, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Entry);
    D->UseLinksForDocs = C.Links;
    auto O = ParseReply(C.Entry);
    ASSERT_NE(O, nullptr);
    for (int Pass : {1, 2}) {
      AnsiString Status;
      TJSONArray* Parents = nullptr;
      UnicodeString Dir;
      const bool Got = D->ShouldWeProcessItemInThisPass(O.get(), Status, Pass, Parents, Dir);
      EXPECT_EQ(Got, Pass == 1 ? C.Pass1 : C.Pass2) << Pass;
      if (Got) {
        EXPECT_EQ(Status, C.Status);
        EXPECT_EQ(Parents != nullptr, std::string(C.Entry).find("parents") != std::string::npos);
      }
    }
  }
  // The first page of a feed read from its start resets the tree; no other.
  auto Page = ParseReply(R"({"nextPageToken": "5", "newStartPageToken": "8"})");
  bool Reset = false, End = true, Last = false, Skip = false;
  AnsiString CP;
  D->FCurrentCheckpoint.clear();
  D->DetermineChangesStatus(Page.get(), Reset, End, Last, Skip, false, CP, 1, 1);
  EXPECT_TRUE(Reset);
  EXPECT_FALSE(End);
  EXPECT_TRUE(Last);
  EXPECT_EQ(CP, "8");
  D->DetermineChangesStatus(Page.get(), Reset, End, Last, Skip, true, CP, 1, 2);
  EXPECT_FALSE(Reset);
  EXPECT_FALSE(Last);
  D->FCurrentCheckpoint = "3";
  D->DetermineChangesStatus(Page.get(), Reset, End, Last, Skip, false, CP, 1, 1);
  EXPECT_FALSE(Reset);
}

} // namespace

// A feed that leads back fails at once, never read as its end: a token
// given before, or a page of changes already read under fresh tokens.
TEST_F(GDriveChanges, AFeedThatLeadsBackFailsAtOnce) {
  Start();
  auto Page = [](const std::string& Next, const std::string& Id) {
    return "{\"kind\":\"drive#changeList\",\"nextPageToken\":\"" + Next +
           "\",\"changes\":[{\"removed\":true,\"fileId\":\"" + Id + "\"}]}";
  };
  const std::string End = "{\"kind\":\"drive#changeList\",\"newStartPageToken\":\"9\","
                          "\"changes\":[]}";
  const struct {
    const char* Case;
    std::vector<std::string> Pages;
    const char* Said;
  } Cases[] = {
      {"the first token again", {Page("1", "x"), End}, "had given before"},
      {"the same next token", {Page("7", "x"), Page("7", "y"), End}, "had given before"},
      {"fresh tokens, the same change",
       {Page("7", "x"), Page("8", "x"), End},
       "had listed already"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    std::vector<cloud_test::TScriptedReply> Replies;
    for (const std::string& P : C.Pages)
      Replies.push_back({200, "", P});
    cloud_test::TScriptedServer Feed(Replies);
    D->SetEndpoints(Feed.OriginW(), u"", u"");
    const UnicodeString File = UTF8Decode(T.File("page.json"));
    bool CanRepeat = true;
    std::string Msg;
    try {
      D->GetChangesFromServer("", File, CanRepeat);
    } catch (const std::exception& E) {
      Msg = E.what();
    }
    EXPECT_NE(Msg.find(C.Said), std::string::npos) << Msg;
    EXPECT_LE(Feed.Requests().size(), C.Pages.size() - 1);
  }
}
