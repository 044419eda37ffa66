// The cloud driver of the tests against the project's own test cloud
// service (tests/fakes, Node.js, on 127.0.0.1): listing over several pages,
// uploads in one request and in sessions, downloads byte for byte, renames,
// moves, copies and deletes, the change feed part by part, and the faults
// the storage core's transport must ride out or report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "../../peers/FakeCloudServers.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "CloudTestSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "TestCloudDrive.h"
#include "TestSupport.h"

namespace {

using cloud_test::SecondsSince;
using cloud_test::TRecordingLink;

// A Windows file time (100 ns since 1601) of Unix milliseconds plus Extra.
int64_t FileTimeOfUnixMs(int64_t Ms, int64_t Extra = 0) {
  return Ms * 10000 + 116444736000000000LL + Extra;
}

std::string Bytes(size_t N, unsigned Seed) {
  std::string S(N, '\0');
  uint32_t X = Seed * 2654435761u + 1;
  for (char& C : S) {
    X = X * 1103515245u + 12345u;
    C = static_cast<char>(X >> 24);
  }
  return S;
}

// The drive's contents as the service holds them: path -> (kind, size, md5).
struct TEntry {
  std::string Kind, Md5, Modified;
  int64_t Size = 0;
  bool operator==(const TEntry& O) const {
    return Kind == O.Kind && Md5 == O.Md5 && Size == O.Size;
  }
};
using TTree = std::map<std::string, TEntry>;

std::unique_ptr<TJSONObject> Parse(const std::string& Text) {
  const TBytes B(Text.begin(), Text.end());
  return std::unique_ptr<TJSONObject>(dynamic_cast<TJSONObject*>(
      TJSONObject::ParseJSONValueOrRaise(B, 0, static_cast<int32_t>(B.size()), true)));
}

std::string DriveJsonStr(TJSONObject* O, const char16_t* N) {
  TJSONValue* V = O->GetValue(N);
  return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
}

class TestCloudDrive : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkdir(T.File("locks").c_str(), 0700);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", T.File("locks").c_str());
    QVUseIniWrite = new TQVIniFile(UTF8Decode(T.File("config.ini")));
    QVUseIniRead = nullptr;
    CloudItemTreeLinked();
  }
  void TearDown() override {
    D.reset();
    Server.Stop();
    DoneQVUtilsSettings();
  }

  // Starts the service with Switches and a drive of an account of the
  // test's own (the token vault lives as long as the process).
  void Start(const std::vector<std::string>& Switches = {"--max-page-size", "4"}) {
    std::string Error;
    ASSERT_TRUE(Server.Start(T.path(), Error, "testcloud", Switches)) << Error;
    D = std::make_unique<TTestCloudDrive>(&Link, nullptr);
    Session.GDrive = D.get();
    Session.Username = UTF8Decode(::testing::UnitTest::GetInstance()->current_test_info()->name());
    D->SetSessionData(&Session);
    D->SetAPIBase(UTF8Decode(Server.Origin()));
    auto Tok = Parse(Server.IssueTokens());
    Refresh = DriveJsonStr(Tok.get(), u"refresh_token");
    D->SetTokens_Access_Refresh(UTF8Decode(DriveJsonStr(Tok.get(), u"access_token")),
                                UTF8Decode(Refresh));
    Bearer = "Authorization: Bearer " + DriveJsonStr(Tok.get(), u"access_token") + "\r\n";
  }

  // ---- The back door: the fixture's own client on the service ----
  std::string Put(const std::string& ParentId, const std::string& Name, const std::string& Data) {
    const auto R =
        Server.Request("POST", "/v1/upload?parentId=" + ParentId + "&name=" + Name, Data, Bearer);
    EXPECT_EQ(R.Status, 201) << R.Body;
    return peers::FakeJsonString(R.Body, "id");
  }
  std::string Folder(const std::string& ParentId, const std::string& Name) {
    const auto R = Server.Request("POST", "/v1/items/" + ParentId + "/children",
                                  "{\"name\":\"" + Name + "\",\"kind\":\"folder\"}", Bearer);
    EXPECT_EQ(R.Status, 201) << R.Body;
    return peers::FakeJsonString(R.Body, "id");
  }
  TTree Dump() {
    TTree Out;
    const auto R = Server.Control("GET", "dump");
    auto O = Parse(R.Body);
    auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"items"));
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      TEntry X;
      X.Kind = DriveJsonStr(E, u"kind");
      X.Md5 = DriveJsonStr(E, u"md5");
      X.Modified = DriveJsonStr(E, u"modified");
      X.Size = std::stoll(UTF8Encode(E->GetValue(u"size")->Value()));
      Out[DriveJsonStr(E, u"path")] = X;
    }
    return Out;
  }
  // The drive's tree below Items, as Dump() gives the service's.
  static void Walk(TCustomCloudItems* Items, const std::string& Prefix, TTree& Out) {
    for (TCustomCloudItem* It : Items->List()) {
      TEntry X;
      X.Kind = It->ItemType() == ciFolder ? "folder" : "file";
      X.Md5 = It->md5Checksum();
      X.Size = It->Size();
      const std::string P = Prefix + "/" + It->FileNameUTF8();
      Out[P] = X;
      if (It->Folder()) Walk(It->Folder(), P, Out);
    }
  }
  TTree Listed() {
    bool Recursive = true;
    D->GetDriveInfo(Recursive);
    TTree Out;
    Walk(GetBaseFolderItems(D.get()), "", Out);
    return Out;
  }
  TCustomCloudItem* Item(const std::string& Path) {
    TCustomCloudItems* C = GetBaseFolderItems(D.get());
    TCustomCloudItem* Found = nullptr;
    size_t From = 1;
    while (C) {
      const size_t Slash = Path.find('/', From);
      const std::string Seg = Path.substr(From, Slash == std::string::npos ? Slash : Slash - From);
      Found = nullptr;
      for (TCustomCloudItem* It : C->List())
        if (It->FileNameUTF8() == Seg) Found = It;
      if (!Found || Slash == std::string::npos) return Found;
      C = Found->Folder();
      From = Slash + 1;
    }
    return nullptr;
  }
  std::string Download(TCustomCloudItem* It) {
    TMemoryStream S;
    EXPECT_TRUE(D->DownloadToStream(It, &S));
    return std::string(static_cast<const char*>(S.Memory()), size_t(S.Size()));
  }
  TCustomCloudItem* Upload(TCustomCloudItem* Folder, const std::string& Name,
                           const std::string& Data, int64_t Ft = 0) {
    TCustomCloudItems* Into = Folder ? Folder->Folder() : GetBaseFolderItems(D.get());
    TCustomCloudItem* It = Into->Add();
    It->SetFileNameUTF8(Name);
    TStringStream Src(Data);
    TDateTime Serv = 0, Uploaded = 0;
    bool NeedUpdate = false;
    D->UploadFromStream(Folder, It, UTF8Decode(Name), UTF8Decode(Name), &Src, Serv, u"",
                        Ft ? &Ft : nullptr, nullptr, &Uploaded, NeedUpdate);
    EXPECT_FALSE(NeedUpdate);
    return It;
  }

  TempDir T{"testcloud"};
  std::unique_ptr<EnvVarScope> Locks;
  peers::TFakeCloudServer Server;
  TRecordingLink Link;
  TSessionData Session;
  std::unique_ptr<TTestCloudDrive> D;
  std::string Bearer, Refresh;
};

TEST_F(TestCloudDrive, ListsATreeOfSeveralPagesItemByItemWithTheLargestPages) {
  Start();
  ASSERT_EQ(Server.Control("POST", "seed", R"({"folders":3,"filesPerFolder":9,"size":7})").Status,
            200);
  // Names are bytes: letter case and Unicode forms are distinct files.
  for (const char* N : {"a", "A", "%C3%A9", "e%CC%81", "sp%20ace"})
    Put("root", N, std::string("x") + N);
  const std::string Sub = Folder("root", "empty");
  (void)Sub;
  Server.ClearRequestLog();
  const TTree Want = Dump();
  ASSERT_EQ(Want.size(), 3u + 27u + 5u + 1u);
  EXPECT_EQ(Listed(), Want);
  EXPECT_EQ(D->ServiceMaxPageSize(), 4);
  // Root: 9 items in 3 pages; each seeded folder 9 files in 3; the empty one 1.
  EXPECT_EQ(Server.CountRequests("GET", "/v1/items/"), 3 + 3 * 3 + 1);
  EXPECT_TRUE(GetBaseFolderItems(D.get())->FolderRead());
  EXPECT_EQ(Item("/d0001/f00004")->md5Checksum(), Want.at("/d0001/f00004").Md5);
  EXPECT_EQ(Download(Item("/d0001/f00004")), "d0001/f");
}

TEST_F(TestCloudDrive, UploadsInOneRequestAndInResumableSessionsAndDownloadsByteForByte) {
  Start({"--min-chunk", "65536"});
  D->SessionUploadThreshold = 100000;
  D->ChunkSize = 65536;
  Listed();
  // The time as the service keeps it: milliseconds, finer cut.
  const int64_t Ms = 1767000000123;
  struct TCase {
    const char* Name;
    size_t Size;
    int Posts, Parts;
  } Cases[] = {{"empty", 0, 1, 0},        {"one", 1, 1, 0},
               {"small", 5000, 1, 0},     {"at-threshold", 100000, 1, 0},
               {"session", 300000, 1, 5}, {"whole-chunks", 196608, 1, 3}};
  unsigned Seed = 1;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearRequestLog();
    const std::string Data = Bytes(C.Size, Seed++);
    TCustomCloudItem* It = Upload(nullptr, C.Name, Data, FileTimeOfUnixMs(Ms, 9999));
    EXPECT_FALSE(It->FileIDUTF8().empty());
    EXPECT_EQ(It->Size(), int64_t(C.Size));
    std::string Log;
    for (const std::string& L : Server.RequestLines())
      Log += L + "\n";
    EXPECT_EQ(Server.CountRequests("POST", C.Parts ? "/v1/uploads" : "/v1/upload"), C.Posts) << Log;
    EXPECT_EQ(Server.CountRequests("PUT", "/v1/uploads/"), C.Parts);
    const TTree Now = Dump();
    ASSERT_EQ(Now.count(std::string("/") + C.Name), 1u);
    EXPECT_EQ(Now.at(std::string("/") + C.Name).Size, int64_t(C.Size));
    EXPECT_EQ(Now.at(std::string("/") + C.Name).Modified, "2025-12-29T09:20:00.123Z");
    EXPECT_EQ(Download(It), Data);
  }
  // Uploading over a file replaces its content and keeps its ID.
  TCustomCloudItem* First = Item("/small");
  const std::string Id = First->FileIDUTF8();
  TCustomCloudItem* Again = Upload(nullptr, "small", "new content");
  EXPECT_EQ(Again->FileIDUTF8(), Id);
  EXPECT_EQ(Download(Again), "new content");
}

TEST_F(TestCloudDrive, RenamesMovesCopiesAndDeletesOnTheService) {
  Start();
  Listed();
  TCustomCloudItem* Docs = D->CreateFolder(nullptr, u"docs");
  ASSERT_NE(Docs, nullptr);
  EXPECT_FALSE(Docs->FileIDUTF8().empty());
  // A folder made again (an answer that was lost) is the same folder.
  EXPECT_EQ(D->CreateFolder(nullptr, u"docs")->FileIDUTF8(), Docs->FileIDUTF8());
  TCustomCloudItem* Old = D->CreateFolder(nullptr, u"old");
  TCustomCloudItem* F = Upload(nullptr, "a.txt", "alpha");
  Upload(nullptr, "b.txt", "beta");
  Upload(nullptr, "c.txt", "gamma");
  const int64_t Ft = FileTimeOfUnixMs(1700000000000);
  ASSERT_TRUE(
      D->FTPRename(F, u"renamed.txt", Docs, u"/docs/renamed.txt", &Ft, nullptr, D.get(), false));
  EXPECT_EQ(F->FileNameUTF8(), "renamed.txt");
  ASSERT_TRUE(D->FTPRename(Item("/b.txt"), u"b-copy.txt", Docs, u"/docs/b-copy.txt", nullptr,
                           nullptr, D.get(), true));
  // A name taken in the target is refused, never replaced.
  EXPECT_THROW(
      D->FTPRename(Item("/c.txt"), u"b.txt", nullptr, u"/b.txt", nullptr, nullptr, D.get(), false),
      Exception);
  D->DeleteFile(Item("/c.txt")->FileIDUTF8(), "root", true, true, false);
  D->Delete(Old, u"/old", false);
  // Gone already: fine unless the caller needs it there.
  D->DeleteFile(Old->FileIDUTF8(), "root", false, false, false);
  EXPECT_THROW(D->DeleteFile(Old->FileIDUTF8(), "root", false, true, false), Exception);
  const TTree Now = Dump();
  std::vector<std::string> Paths;
  for (const auto& [P, E] : Now)
    Paths.push_back(P);
  EXPECT_EQ(Paths,
            (std::vector<std::string>{"/b.txt", "/docs", "/docs/b-copy.txt", "/docs/renamed.txt"}));
  EXPECT_EQ(Now.at("/docs/renamed.txt").Modified, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(Now.at("/docs/b-copy.txt").Md5, Now.at("/b.txt").Md5);
  // The recycled file is in the trash, the other one gone for good.
  const auto Trash = Server.Request("GET", "/v1/trash", "", Bearer);
  EXPECT_NE(Trash.Body.find("\"c.txt\""), std::string::npos) << Trash.Body;
  EXPECT_EQ(Trash.Body.find("\"old\""), std::string::npos) << Trash.Body;
}

TEST_F(TestCloudDrive, ReadsTheChangeFeedPartByPartAndAnExpiredCheckpointFails) {
  Start({"--max-page-size", "3"});
  const AnsiString From = D->LatestCheckpoint();
  std::set<std::string> Made;
  for (const char* N : {"p1", "p2", "p3", "p4", "p5", "p6"})
    Made.insert(Put("root", N, N));
  const std::string Dir = Folder("root", "dir");
  Made.insert(Dir);
  // A second change of one item reports it once, at its last change.
  Put(Dir, "p7", "7");
  Made.insert(peers::FakeJsonString(
      Server.Request("GET", "/v1/lookup?path=/dir/p7", "", Bearer).Body, "id"));
  std::set<std::string> Seen;
  AnsiString Cp = From;
  std::vector<int> Counts;
  for (int Part = 0; Part < 10; ++Part) {
    const TTestCloudDrive::TChangesPage P = D->GetChangesPage(Cp);
    Counts.push_back(P.Count);
    auto O = Parse(P.Json);
    auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"changes"));
    for (int32_t I = 0; I < A->Count(); ++I)
      Seen.insert(DriveJsonStr(dynamic_cast<TJSONObject*>(A->Get(I)), u"id"));
    EXPECT_NE(P.NextCheckpoint, Cp);
    Cp = P.NextCheckpoint;
    if (!P.HasMore) break;
  }
  EXPECT_EQ(Counts, (std::vector<int>{3, 3, 2}));
  EXPECT_EQ(Seen, Made);
  // Nothing since: an empty last page that keeps the checkpoint.
  const TTestCloudDrive::TChangesPage None = D->GetChangesPage(Cp);
  EXPECT_EQ(None.Count, 0);
  EXPECT_FALSE(None.HasMore);
  EXPECT_EQ(None.NextCheckpoint, Cp);
  // The pages up to the feed's end go to one cache file whole, one a
  // line; the file names the checkpoint after its last page.
  const UnicodeString Cache = UTF8Decode(T.File("changes.json"));
  bool More = true;
  EXPECT_TRUE(D->GetChangesFromServer(From, Cache, More));
  EXPECT_FALSE(More);
  AnsiString Contains;
  EXPECT_EQ(D->GetNextCheckpointFromJSONFile(Cache, Contains), Cp);
  std::ifstream In(UTF8Encode(Cache));
  const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), 3) << Text;
  // After a reset the old checkpoint is refused: never "nothing changed".
  ASSERT_EQ(Server.Control("POST", "reset-changes").Status, 200);
  EXPECT_THROW(D->GetChangesPage(Cp), ETestCloudCheckpointExpired);
  EXPECT_THROW(D->GetChangesFromServer(Cp, Cache, More), ETestCloudCheckpointExpired);
}

// Faults that pass: each is ridden out and the listing is whole.
struct TPassingFault {
  const char* Rule;
  const char* Status; // what the log shows for the fault
  double AtLeastSeconds;
};

class TestCloudDriveListingFaults : public TestCloudDrive {
protected:
  void RideOut(const std::vector<TPassingFault>& Cases) {
    Start({"--max-page-size", "3"});
    ASSERT_EQ(Server.Control("POST", "seed", R"({"folders":2,"filesPerFolder":5,"size":3})").Status,
              200);
    D->RequestTimeoutSeconds = 1;
    const TTree Want = Dump();
    for (const TPassingFault& C : Cases) {
      SCOPED_TRACE(C.Rule);
      Server.ClearRequestLog();
      ASSERT_TRUE(Server.AddFaults(std::string("[") + C.Rule + "]"));
      const auto T0 = std::chrono::steady_clock::now();
      EXPECT_EQ(Listed(), Want);
      const double Took = SecondsSince(T0);
      EXPECT_GE(Took, C.AtLeastSeconds);
      EXPECT_LT(Took, 15.0);
      EXPECT_EQ(Server.CountRequests("GET", "/v1/items/", C.Status), 1);
      Server.ClearFaults();
    }
  }
};

TEST_F(TestCloudDriveListingFaults, RateLimitsAndServerErrorsAreRiddenOut) {
  RideOut({
      // Retry-After is honoured for the whole job, beyond the retry's own pause.
      {R"({"fault":"429","retryAfter":2,"path":"/v1/items/root/children"})", "429", 1.9},
      {R"({"fault":"500","path":"/v1/items/","query":"pageToken="})", "500", 0},
  });
}

TEST_F(TestCloudDriveListingFaults, DroppedCutAndHungPagesAreFetchedAgain) {
  RideOut({
      {R"({"fault":"drop","path":"/v1/items/","query":"pageToken="})", "drop", 0},
      {R"({"fault":"cut","bytes":20,"path":"/v1/items/","query":"pageToken="})", "cut", 0},
      // A page that never comes is bounded by the request's time-out.
      {R"({"fault":"hang","path":"/v1/items/root/children"})", "hang", 0.9},
  });
}

TEST_F(TestCloudDrive, AnExpiredTokenIsRefreshedOnceAndTheRequestGoesOn) {
  Start();
  Put("root", "f", "payload");
  Listed();
  Server.ClearRequestLog();
  ASSERT_TRUE(Server.AddFaults(R"([{"fault":"expire","path":"/v1/items/","count":1}])"));
  EXPECT_EQ(Download(Item("/f")), "payload");
  EXPECT_EQ(Server.CountRequests("GET", "/v1/items/", "401"), 1);
  EXPECT_EQ(Server.CountRequests("POST", "/oauth2/token", "200"), 1);
  // The new pair is the one kept: the old refresh token is spent.
  EXPECT_NE(UTF8Encode(D->GetToken_Refresh()), Refresh);
  ASSERT_TRUE(Server.AddFaults(R"([{"fault":"expire","path":"/v1/upload","count":1}])"));
  Upload(nullptr, "g", "second");
  EXPECT_EQ(Server.CountRequests("POST", "/oauth2/token", "200"), 2);
  EXPECT_EQ(Dump().at("/g").Size, 6);
  // Every request carried a token of the service; none reached the log.
  for (const std::string& L : Link.LogLines())
    EXPECT_EQ(L.find("at-"), std::string::npos) << L;
}

TEST_F(TestCloudDrive, UploadsAndDownloadsRideOutPassingFaultsByteForByte) {
  Start({"--min-chunk", "65536"});
  D->SessionUploadThreshold = 70000;
  D->ChunkSize = 65536;
  Listed();
  const std::string Small = Bytes(3000, 7), Big = Bytes(200000, 8);
  struct TCase {
    const char* Rule;
    bool BigFile;
  } Cases[] = {
      {R"({"fault":"500","method":"POST","path":"/v1/upload"})", false},
      {R"({"fault":"429","retryAfter":1,"method":"POST","path":"/v1/upload"})", false},
      {R"({"fault":"drop","method":"POST","path":"/v1/upload"})", false},
      // A chunk whose answer is lost: the next attempt hears how far it got.
      {R"({"fault":"drop","method":"PUT","path":"/v1/uploads/","skip":1})", true},
      {R"({"fault":"502","method":"PUT","path":"/v1/uploads/","skip":2})", true},
      // Answers lost after the service acted: the next attempt finds it done.
      {R"({"fault":"lost","method":"POST","path":"/v1/upload"})", false},
      {R"({"fault":"lost","method":"PUT","path":"/v1/uploads/","skip":1})", true},
      {R"({"fault":"lost","method":"POST","path":"/v1/uploads"})", true},
      {R"({"fault":"cut","method":"GET","path":"/v1/items/","bytes":1000})", true},
      {R"({"fault":"drop","method":"GET","path":"/v1/items/"})", false},
  };
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Rule);
    ASSERT_TRUE(Server.AddFaults(std::string("[") + C.Rule + "]"));
    const std::string Name = "file" + std::to_string(N++);
    const std::string& Data = C.BigFile ? Big : Small;
    TCustomCloudItem* It = Upload(nullptr, Name, Data);
    EXPECT_EQ(Download(It), Data);
    EXPECT_EQ(Dump().at("/" + Name).Size, int64_t(Data.size()));
    // The fault was met, not passed by.
    auto F = Server.Control("GET", "faults");
    EXPECT_NE(F.Body.find("\"left\":0"), std::string::npos) << F.Body;
    Server.ClearFaults();
  }
}

TEST_F(TestCloudDrive, AnswersLostAfterTheServiceActedAreNotDoneTwice) {
  Start();
  Listed();
  ASSERT_TRUE(Server.AddFaults(R"([{"fault":"lost","method":"POST","path":"/v1/items/root"}])"));
  TCustomCloudItem* Dir = D->CreateFolder(nullptr, u"dir");
  ASSERT_NE(Dir, nullptr);
  TCustomCloudItem* F = Upload(nullptr, "f", "content");
  ASSERT_TRUE(Server.AddFaults(R"([{"fault":"lost","method":"PATCH"}])"));
  ASSERT_TRUE(D->FTPRename(F, u"g", Dir, u"/dir/g", nullptr, nullptr, D.get(), false));
  ASSERT_TRUE(Server.AddFaults(R"([{"fault":"lost","method":"DELETE"}])"));
  TCustomCloudItem* H = Upload(nullptr, "h", "gone");
  D->DeleteFile(H->FileIDUTF8(), "root", false, false, false);
  const TTree Now = Dump();
  std::vector<std::string> Paths;
  for (const auto& [P, E] : Now)
    Paths.push_back(P);
  EXPECT_EQ(Paths, (std::vector<std::string>{"/dir", "/dir/g"}));
  EXPECT_EQ(Now.at("/dir/g").Size, 7);
  EXPECT_EQ(Server.CountRequests("", "/", "lost"), 3);
}

TEST_F(TestCloudDrive, ListsBelowTheBaseFolderOnlyAndAMissingBaseFolderFails) {
  Start();
  const std::string Base = Folder(Folder("root", "top"), "base");
  Put(Base, "inside", "1");
  Put("root", "outside", "2");
  Session.BaseFolder = u"top/base";
  TTree Got = Listed();
  EXPECT_EQ(Session.FBaseFolderId, Base);
  EXPECT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got.count("/inside"), 1u);
  // A base folder that is not there is an error, never an empty side.
  Session.BaseFolder = u"top/missing";
  Session.FBaseFolderId.clear();
  try {
    Listed();
    ADD_FAILURE() << "a missing base folder listed";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("top/missing"), std::string::npos)
        << UTF8Encode(E.Message());
  }
}

// A 429 met by one listing worker pauses the whole job for its Retry-After:
// no request of another worker comes during the pause.
TEST_F(TestCloudDrive, ARateLimitPausesEveryListingWorkerForItsRetryAfter) {
  Start({"--max-page-size", "2"});
  ASSERT_EQ(Server.Control("POST", "seed", R"({"folders":8,"filesPerFolder":6,"size":1})").Status,
            200);
  const std::string Victim =
      peers::FakeJsonString(Server.Request("GET", "/v1/lookup?path=/d0002", "", Bearer).Body, "id");
  const TTree Want = Dump();
  Server.ClearRequestLog();
  ASSERT_TRUE(Server.AddFaults("[{\"fault\":\"429\",\"retryAfter\":2,\"path\":\"/v1/items/" +
                               Victim + "/children\"}]"));
  EXPECT_EQ(Listed(), Want);
  auto O = Parse(Server.Control("GET", "requests").Body);
  auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"entries"));
  ASSERT_NE(A, nullptr);
  double Limited = -1;
  std::vector<double> Arrivals;
  for (int32_t I = 0; I < A->Count(); ++I) {
    auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
    const double At = std::stod(UTF8Encode(E->GetValue(u"at")->Value()));
    if (DriveJsonStr(E, u"status") == "429")
      Limited = std::stod(UTF8Encode(E->GetValue(u"done")->Value()));
    else
      Arrivals.push_back(At);
  }
  ASSERT_GE(Limited, 0);
  // Requests already on their way when the answer left may still come in,
  // late under a sanitizer on a busy machine.
  int During = 0;
  for (double At : Arrivals)
    if (At > Limited + 800 && At < Limited + 1800) ++During;
  EXPECT_EQ(During, 0);
  int After = 0;
  for (double At : Arrivals)
    if (At >= Limited + 1800) ++After;
  // Other workers had pages left: they waited, they did not finish first
  // (the limited folder itself has three requests after the pause).
  EXPECT_GT(After, 3);
}

// A listing that fails half way fails the run and enters nothing: never an
// empty or partial folder.
TEST_F(TestCloudDrive, AListingThatFailsHalfWayFailsAndEntersNothing) {
  Start({"--max-page-size", "2"});
  for (const char* N : {"a", "b", "c", "d", "e"})
    Put("root", N, N);
  const std::string Sub = Folder("root", "sub");
  for (const char* N : {"x", "y", "z"})
    Put(Sub, N, N);
  // The second page of the base folder is not to be had.
  ASSERT_TRUE(Server.AddFaults(
      R"([{"fault":"404","path":"/v1/items/root/children","query":"pageToken=","count":-1}])"));
  EXPECT_THROW(Listed(), Exception);
  EXPECT_EQ(GetBaseFolderItems(D.get())->Count(), 0);
  EXPECT_FALSE(GetBaseFolderItems(D.get())->FolderRead());
  Server.ClearFaults();
  // A subfolder whose listing fails (in a listing worker) fails it all too.
  ASSERT_TRUE(Server.AddFaults("[{\"fault\":\"404\",\"path\":\"/v1/items/" + Sub +
                               "/children\",\"query\":\"pageToken=\",\"count\":-1}]"));
  EXPECT_THROW(Listed(), Exception);
  Server.ClearFaults();
  EXPECT_EQ(Listed().size(), 5u + 1u + 3u);
}

// Faults that stay: the transport gives up after its retries and the
// operation fails (tens of seconds of the transport's own pauses).
TEST_F(TestCloudDrive, FaultsThatStayFailTheListingAndTheDownload_Slow) {
  Start({"--max-page-size", "2"});
  for (const char* N : {"a", "b", "c"})
    Put("root", N, std::string(5000, *N));
  Listed();
  TCustomCloudItem* A = Item("/a");
  ASSERT_TRUE(Server.AddFaults(R"([{"fault":"cut","bytes":100,"path":"/v1/items/","count":-1}])"));
  TMemoryStream S;
  EXPECT_THROW(D->DownloadToStream(A, &S), Exception);
  Server.ClearFaults();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"fault":"drop","path":"/v1/items/root/children","query":"pageToken=","count":-1}])"));
  EXPECT_THROW(Listed(), Exception);
  EXPECT_EQ(GetBaseFolderItems(D.get())->Count(), 0);
}

} // namespace
