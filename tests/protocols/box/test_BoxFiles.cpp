// Transfers and file operations of the Box driver against the Box test
// server: uploads in one request and through sessions with part digests,
// a name conflict settled only for the same bytes under the same name,
// content that does not match failing the file with the old copy kept,
// a commit the service holds no parts for failing in bounded time,
// downloads proven by the service's SHA-1, renames, moves and deletes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "BoxTestSupport.h"
#include "BoxText.h"

namespace {

using namespace box_fixture;

class BoxFiles : public BoxFixture {
protected:
  void StartSessions(const std::vector<std::string>& More = {}) {
    std::vector<std::string> Sw = {"--part-size", "1048576", "--min-session-size", "1"};
    Sw.insert(Sw.end(), More.begin(), More.end());
    Start("", Sw);
    D->SessionUploadThreshold = 1000000;
    List();
  }
};

// 2018-03-04T05:06:07Z
constexpr int64_t kFt = (1520139967LL + 11644473600LL) * 10000000LL;

TEST_F(BoxFiles, UploadInOneRequestKeepsTimesAndIsProvenBySha1) {
  Start();
  List();
  const std::string Data = Bytes(70000, 1);
  TCustomCloudItem* It = Upload(nullptr, "one.bin", Data, &kFt);
  auto S = Dump();
  ASSERT_TRUE(S.count("/one.bin"));
  EXPECT_EQ(It->FileIDUTF8(), S["/one.bin"].Id);
  EXPECT_EQ(It->md5Checksum(), S["/one.bin"].Sha1);
  EXPECT_EQ(It->Size(), 70000);
  EXPECT_EQ(BoxIsoOfFileTime(BoxFileTimeOfDate(It->ModifiedDate())), "2018-03-04T05:06:07Z");
  EXPECT_EQ(Content(S["/one.bin"].Id), Data);
  EXPECT_EQ(Count("POST", "/api/2.0/files/content"), 1);
  // A new version goes to the file's own ID; an empty file is one request.
  Upload(nullptr, "one.bin", "v2", nullptr, It);
  EXPECT_EQ(Content(S["/one.bin"].Id), "v2");
  EXPECT_EQ(Count("POST", "/api/2.0/files/" + S["/one.bin"].Id + "/content"), 1);
  TCustomCloudItem* E = Upload(nullptr, "empty", "");
  EXPECT_EQ(E->Size(), 0);
  EXPECT_EQ(Dump()["/empty"].Size, 0);
  // Names the service is not given cost no request.
  Server.ClearRequestLog();
  EXPECT_THROW(Upload(nullptr, "Desktop.ini", "x"), EQVFTPErrorDoNotRetry);
  EXPECT_TRUE(Server.RequestLines().empty());
}

TEST_F(BoxFiles, ANameConflictIsSettledOnlyForTheSameBytesUnderTheSameName) {
  Start();
  const std::string Id = File("0", "same.txt", "same");
  File("0", "Other.txt", "other");
  List();
  D->ClearDrive(true);
  D->GetDriveInfo(*std::make_unique<bool>(false));
  // Another client stored these bytes meanwhile: that file is this upload.
  TCustomCloudItem* It = Upload(nullptr, "same.txt", "same");
  EXPECT_EQ(It->FileIDUTF8(), Id);
  EXPECT_EQ(Count("POST", "/api/2.0/files/content"), 1);
  // Other bytes, or the same bytes under a name of another case: refused,
  // the stored file untouched.
  EXPECT_THROW(Upload(nullptr, "same.txt", "different"), EQVFTPError);
  File("0", "case.txt", "c");
  EXPECT_THROW(Upload(nullptr, "CASE.TXT", "c"), EQVFTPError);
  EXPECT_EQ(Content(Id), "same");
  EXPECT_EQ(Dump().count("/CASE.TXT"), 0u);
}

// A source that gives other bytes the second time it is read: what the
// service gets is not what was checked.
class TShiftingStream : public TStringStream {
public:
  explicit TShiftingStream(const std::string& S) : TStringStream(S) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    if (Position() == 0) ++Starts;
    const int32_t N = TStringStream::Read(Buffer, Count);
    if (Starts > 1 && N > 0) static_cast<char*>(Buffer)[0] ^= 1;
    return N;
  }
  int Starts = 0;
};

TEST_F(BoxFiles, ContentThatDoesNotMatchItsSha1FailsAndTheOldCopyStays) {
  Start();
  const std::string Id = File("0", "keep.txt", "old content");
  List();
  TCustomCloudItem* It = Item("/keep.txt");
  ASSERT_NE(It, nullptr);
  TShiftingStream Src("new content");
  TDateTime Serv = 0, Up = 0;
  bool Need = false;
  EXPECT_THROW(D->UploadFromStream(nullptr, It, u"keep.txt", u"keep.txt", &Src, Serv, u"", nullptr,
                                   nullptr, &Up, Need),
               std::exception);
  EXPECT_EQ(Content(Id), "old content");
}

TEST_F(BoxFiles, SessionUploadSendsPartsWithDigestsAndCommitsTheWholeSha1) {
  StartSessions({"--commit-processing", "2"});
  // Three parts, the last one short.
  const std::string Data = Bytes(2 * 1048576 + 12345, 7);
  TCustomCloudItem* It = Upload(nullptr, "big.bin", Data, &kFt);
  auto S = Dump();
  ASSERT_TRUE(S.count("/big.bin"));
  EXPECT_EQ(Content(S["/big.bin"].Id), Data);
  EXPECT_EQ(It->md5Checksum(), S["/big.bin"].Sha1);
  EXPECT_EQ(S["/big.bin"].Modified.substr(0, 19), "2018-03-03T21:06:07");
  EXPECT_EQ(Count("PUT", "/api/2.0/files/upload_sessions/", "200"), 3);
  // Two answers "still processing", then the file.
  EXPECT_EQ(Count("POST", "/api/2.0/files/upload_sessions/", "202"), 2);
  EXPECT_EQ(Count("POST", "/api/2.0/files/upload_sessions/", "201"), 1);
}

TEST_F(BoxFiles, APartBrokenHalfWayIsSentAgainAndTheFileIsWhole) {
  StartSessions();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"PUT","path":"/api/2.0/files/upload_sessions/","skip":1,"count":1,"fault":"drop"}])"));
  const std::string Data = Bytes(3 * 1048576 - 1, 9);
  Upload(nullptr, "broken.bin", Data);
  auto S = Dump();
  ASSERT_TRUE(S.count("/broken.bin"));
  EXPECT_EQ(Content(S["/broken.bin"].Id), Data);
}

TEST_F(BoxFiles, ACommitWithoutTheServicesPartsFailsSoonAndStoresNothing) {
  StartSessions();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/api/2.0/files/upload_sessions/","count":-1,"fault":"400","message":"No matching part found on server for part abc"}])"));
  const auto T0 = std::chrono::steady_clock::now();
  try {
    Upload(nullptr, "nopart.bin", Bytes(1500000, 3));
    FAIL() << "the upload succeeded";
  } catch (const std::exception& E) {
    EXPECT_NE(std::string(E.what()).find("does not hold the parts"), std::string::npos) << E.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(10));
  EXPECT_EQ(Count("POST", "/api/2.0/files/upload_sessions/"), 3);
  EXPECT_EQ(Dump().count("/nopart.bin"), 0u);
}

TEST_F(BoxFiles, DownloadsAreProvenByTheServicesSha1) {
  Start();
  const std::string Id = File("0", "d.txt", "downloaded bytes");
  List();
  TCustomCloudItem* It = Item("/d.txt");
  ASSERT_NE(It, nullptr);
  EXPECT_EQ(Download(It), "downloaded bytes");
  // Changed at the service after the listing: the bytes are not the ones
  // the listing promised.
  File("", "", "other bytes here", Id);
  TMemoryStream S;
  Server.ClearRequestLog();
  EXPECT_THROW(D->DownloadToStream(It, &S), EQVFTPErrorDoNotRetry);
  EXPECT_EQ(Count("GET", "/2.0/files/" + Id + "/content"), 2) << "fetched once more, then failed";
  // Damaged once on the way: the second fetch is whole.
  ASSERT_EQ(
      Server.Control("POST", "corrupt-download", "{\"id\":\"" + Id + "\",\"count\":1}").Status,
      200);
  D->ClearDrive(true);
  List();
  EXPECT_EQ(Download(Item("/d.txt")), "other bytes here");
}

TEST_F(BoxFiles, RenameMoveAndDelete) {
  Start();
  const std::string Sub = Folder("0", "sub");
  const std::string Id = File("0", "a.txt", "a");
  List();
  TCustomCloudItem* It = Item("/a.txt");
  ASSERT_NE(It, nullptr);
  Server.ClearRequestLog();
  EXPECT_TRUE(D->FTPRename(It, u"a.txt", nullptr, u"", nullptr, nullptr, nullptr, false));
  EXPECT_TRUE(Server.RequestLines().empty()) << "same name, same folder: nothing sent";
  const std::string Before = Dump()["/a.txt"].Modified;
  EXPECT_TRUE(D->FTPRename(It, u"b.txt", Item("/sub"), u"", nullptr, nullptr, nullptr, false));
  auto S = Dump();
  ASSERT_TRUE(S.count("/sub/b.txt"));
  EXPECT_EQ(S["/sub/b.txt"].Id, Id);
  // The rename sends the known content time again: to the second, unchanged.
  EXPECT_EQ(S["/sub/b.txt"].Modified, Before);
  D->DeleteFile(Id, "", true, true, false);
  EXPECT_EQ(Dump().count("/sub/b.txt"), 0u);
  // Already gone: only the tree forgets it, unless asked to fail.
  EXPECT_NO_THROW(D->DeleteFile(Id, "", true, false, false));
  EXPECT_TRUE(D->Delete(Item("/sub"), u"/sub", true));
  EXPECT_EQ(Dump().count("/sub"), 0u);
  (void)Sub;
}

} // namespace

namespace {

using namespace box_fixture;

// The connections of one job upload at once, each with its own drive over
// the job's one tree.
TEST_F(BoxFiles, ConnectionsOfOneJobUploadAtOnce) {
  Start();
  List();
  std::vector<std::unique_ptr<TOrbBoxDriveGlueClass>> Drives;
  for (int I = 0; I < 4; ++I)
    Drives.push_back(MakeDrive(D.get()));
  std::vector<std::thread> Threads;
  std::atomic<int> Failed{0};
  for (int I = 0; I < 4; ++I)
    Threads.emplace_back([&, I] {
      for (int K = 0; K < 5; ++K) {
        const std::string Name = "t" + std::to_string(I) + "_" + std::to_string(K);
        try {
          TCustomCloudItem* It = GetBaseFolderItems(D.get())->Add();
          It->SetFileNameUTF8(Name);
          TStringStream Src(Name + " content");
          TDateTime Serv = 0, Up = 0;
          bool Need = false;
          Drives[size_t(I)]->UploadFromStream(nullptr, It, UTF8Decode(Name), UTF8Decode(Name), &Src,
                                              Serv, u"", &kFt, nullptr, &Up, Need);
        } catch (const std::exception&) {
          ++Failed;
        }
      }
    });
  for (std::thread& T : Threads)
    T.join();
  EXPECT_EQ(Failed.load(), 0);
  const auto S = Served();
  EXPECT_EQ(S.size(), 20u);
  for (const auto& [P, What] : S)
    EXPECT_EQ(What, Tree()[P]) << P;
}

} // namespace

namespace {

using namespace box_fixture;

// The progress of a transfer counts each byte once: never past the file.
TEST_F(BoxFiles, ProgressCountsEachByteOnce) {
  Start();
  List();
  const std::string Data = Bytes(3 * 1048576, 5);
  Link.Work.clear();
  TCustomCloudItem* It = Upload(nullptr, "progress.bin", Data);
  ASSERT_FALSE(Link.Work.empty());
  // The multipart frame adds a few hundred bytes to the file's.
  const int64_t Up = *std::max_element(Link.Work.begin(), Link.Work.end());
  EXPECT_GE(Up, int64_t(Data.size()) / 2);
  EXPECT_LE(Up, int64_t(Data.size()) + 4096);
  Link.Work.clear();
  EXPECT_EQ(Download(It), Data);
  ASSERT_FALSE(Link.Work.empty());
  EXPECT_LE(*std::max_element(Link.Work.begin(), Link.Work.end()), int64_t(Data.size()));
}

} // namespace

namespace {

using namespace box_fixture;

// The service's own pace: a 429 with Retry-After pauses the request and it
// goes through; an access token that expired on the way is refreshed once
// and the request sent again.
TEST_F(BoxFiles, RateLimitsAndExpiredTokensAreWaitedOutOrRefreshed) {
  Start();
  const std::string Sub = Folder("0", "sub");
  File(Sub, "in.txt", "in");
  List();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/api/2.0/files/content","count":1,"fault":"429","retryAfter":1}])"));
  const auto T0 = std::chrono::steady_clock::now();
  Upload(nullptr, "paced.txt", "paced");
  EXPECT_GE(std::chrono::steady_clock::now() - T0, std::chrono::milliseconds(900));
  EXPECT_EQ(Count("POST", "/api/2.0/files/content", "429"), 1);
  EXPECT_EQ(Count("POST", "/api/2.0/files/content", "201"), 1);
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/2.0/folders/" + Sub +
                               "/items\",\"count\":1,\"fault\":\"expire\"}]"));
  D->ClearDrive(true);
  List();
  EXPECT_EQ(Tree(), Served());
  EXPECT_EQ(Count("POST", "/api/oauth2/token", "200"), 1);
  EXPECT_NE(UTF8Encode(D->GetToken_Access()), Access);
}

} // namespace
