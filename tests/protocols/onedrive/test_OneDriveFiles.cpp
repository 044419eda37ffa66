// Transfers and item changes of the OneDrive driver against the OneDrive
// test server: simple uploads (with the times in one multipart request, or
// the bytes alone), upload sessions in whole 320 KiB fragments resumed
// from the server's next expected byte after a broken connection, replies
// whose size or hash does not match failing the file with the old copy
// kept, downloads through the redirect checked by the service's hash,
// throttling pausing the job, and folders, renames, moves and deletes.
#include <chrono>
#include <sys/stat.h>

#include "../ProtocolLogCapture.h"
#include "OneDriveTestSupport.h"

namespace {

using namespace onedrive_fixture;

class OneDriveFiles : public OneDriveFixture {};

// 2018-03-04T05:06:07Z
constexpr int64_t kFt = (1520139967LL + 11644473600LL) * 10000000LL;

TEST_F(OneDriveFiles, SimpleUploadsSendTheTimesInOneRequestOrTheBytesAlone) {
  Start();
  List();
  const std::string Data = Bytes(70000, 1);
  bool Need = true;
  TCustomCloudItem* It = Upload(nullptr, "one.bin", Data, &kFt, nullptr, &Need);
  auto S = Dump();
  ASSERT_TRUE(S.count("/one.bin"));
  EXPECT_EQ(It->FileIDUTF8(), S["/one.bin"].Id);
  EXPECT_EQ(S["/one.bin"].QuickXor, QX(Data));
  EXPECT_EQ(S["/one.bin"].Size, 70000);
  EXPECT_EQ(S["/one.bin"].Modified, "2018-03-04T05:06:07Z");
  EXPECT_FALSE(Need);
  EXPECT_EQ(Count("POST", "/v1.0/drive/items/"), 1);
  // Without a time: the bytes alone by name, and nothing left to update.
  TCustomCloudItem* E = Upload(nullptr, "empty", "", nullptr, nullptr, &Need);
  EXPECT_FALSE(Need);
  EXPECT_EQ(E->Size(), 0);
  EXPECT_EQ(Dump()["/empty"].Size, 0);
  EXPECT_EQ(Count("PUT", "/v1.0/drive/items/"), 1);
  // Names the service refuses cost no request.
  Server.ClearRequestLog();
  for (const char* Bad : {"a:b", "trail.", "CON", " lead"})
    EXPECT_THROW(Upload(nullptr, Bad, "x"), EQVFTPErrorDoNotRetry) << Bad;
  EXPECT_TRUE(Server.RequestLines().empty());
}

TEST_F(OneDriveFiles, AReplacedFileTakesTheOldPlaceOnlyOnceItsSizeAndHashMatch) {
  Start();
  PutFile("/keep.txt", "old contents");
  List();
  TCustomCloudItem* Old = Item("/keep.txt");
  ASSERT_NE(Old, nullptr);
  const std::string OldId = Old->FileIDUTF8();
  // The service's reply names another hash: the upload fails, the old
  // copy stays as it was, and nothing else is left in the folder.
  ASSERT_EQ(Server.Control("POST", "lie", R"({"what":"hash"})").Status, 204);
  EXPECT_THROW(Upload(nullptr, "keep.txt", "new contents!", &kFt, Old), EQVFTPError);
  auto S = Dump();
  EXPECT_EQ(S["/keep.txt"].QuickXor, QX("old contents"));
  EXPECT_EQ(S.size(), 1u);
  EXPECT_EQ(Old->FileIDUTF8(), OldId);
  // A reply that names another size fails the same way.
  ASSERT_EQ(Server.Control("POST", "lie", R"({"what":"size"})").Status, 204);
  EXPECT_THROW(Upload(nullptr, "keep.txt", "new contents!", &kFt, Old), EQVFTPError);
  EXPECT_EQ(Dump()["/keep.txt"].QuickXor, QX("old contents"));
  EXPECT_EQ(Dump().size(), 1u);
  // A true reply: the new bytes under the old name.
  Upload(nullptr, "keep.txt", "new contents!", &kFt, Old);
  S = Dump();
  EXPECT_EQ(S.size(), 1u);
  EXPECT_EQ(S["/keep.txt"].QuickXor, QX("new contents!"));
  EXPECT_EQ(Old->FileIDUTF8(), S["/keep.txt"].Id);
  EXPECT_EQ(Old->FileNameUTF8(), "keep.txt");
  // A new file whose reply lies is removed again.
  ASSERT_EQ(Server.Control("POST", "lie", R"({"what":"hash"})").Status, 204);
  EXPECT_THROW(Upload(nullptr, "fresh.txt", "fresh"), EQVFTPError);
  EXPECT_EQ(Dump().count("/fresh.txt"), 0u);
}

TEST_F(OneDriveFiles, ASessionBrokenHalfWayGoesOnFromTheNextExpectedByteAndKeepsItsURLSecret) {
  Start("", TVariant::Graph);
  D->SessionThreshold = 100000;
  D->FragmentSize = 2 * 327680;
  List();
  const std::string Data = Bytes(5 * 327680 + 1234, 7);
  // The first fragment's connection breaks after 1.5 units: one unit is
  // kept, and the upload goes on from there.
  ASSERT_EQ(Server.Control("POST", "cut-upload", R"({"bytes":491520})").Status, 204);
  const std::string Logs = T.File("logs");
  ::mkdir(Logs.c_str(), 0700);
  bool Need = false;
  TCustomCloudItem* It = nullptr;
  std::string Failure = protocol_logs::WithProtocolLog(
      Logs, [&] { It = Upload(nullptr, "big.bin", Data, &kFt, nullptr, &Need); });
  ASSERT_EQ(Failure, "");
  EXPECT_TRUE(Need);
  auto S = Dump();
  EXPECT_EQ(S["/big.bin"].Size, int64_t(Data.size()));
  EXPECT_EQ(S["/big.bin"].QuickXor, QX(Data));
  EXPECT_EQ(It->FileIDUTF8(), S["/big.bin"].Id);
  std::vector<std::string> Lines;
  for (const std::string& L : Server.RequestLines())
    if (L.find("/_up/") != std::string::npos || L.find("createUploadSession") != std::string::npos)
      Lines.push_back(L);
  ASSERT_GE(Lines.size(), 5u);
  EXPECT_NE(Lines[1].find("cut-upload"), std::string::npos) << Lines[1];
  const std::string Log = protocol_logs::ReadAll(Logs);
  // Whether the transport sent the broken fragment again at once or the
  // driver asked the session for its next byte, every byte came once in
  // the end (the hash above) and the upload took no new session.
  EXPECT_EQ(Count("POST", "/v1.0/drive/items/"), 1);
  // Neither the upload URL (its path nor its signature) nor the token is
  // in the log.
  EXPECT_EQ(Log.find("/_up/"), std::string::npos) << Log.substr(0, 3000);
  EXPECT_EQ(Log.find("sig="), std::string::npos) << Log.substr(0, 3000);
  EXPECT_NE(Log.find("Uploading chunk #"), std::string::npos) << Log.substr(0, 3000);
  EXPECT_EQ(Log.find(Access), std::string::npos);
  EXPECT_EQ(Log.find(Refresh), std::string::npos);
}

TEST_F(OneDriveFiles, ASessionThatExpiresHalfWayCommitsNothingAndTheNextAttemptStartsAnew) {
  Start("", TVariant::Graph);
  D->SessionThreshold = 100000;
  D->FragmentSize = 327680;
  List();
  const std::string Data = Bytes(3 * 327680 + 99, 3);
  ASSERT_EQ(Server.Control("POST", "expire-sessions", R"({"afterFragments":1})").Status, 204);
  TCustomCloudItem* It = GetBaseFolderItems(D.get())->Add();
  It->SetFileNameUTF8("big.bin");
  try {
    Upload(nullptr, "big.bin", Data, &kFt, It);
    ADD_FAILURE() << "an upload through an ended session succeeded";
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    EXPECT_NE(E.Message().find(u"has ended"), UnicodeString::npos) << UTF8Encode(E.Message());
  }
  // Nothing of the first session is a file at the service.
  EXPECT_EQ(Dump().count("/big.bin"), 0u);
  EXPECT_TRUE(It->FileIDUTF8().empty());
  ASSERT_EQ(Server.Control("POST", "expire-sessions", R"({"afterFragments":0})").Status, 204);
  Upload(nullptr, "big.bin", Data, &kFt, It);
  auto S = Dump();
  EXPECT_EQ(S["/big.bin"].Size, int64_t(Data.size()));
  EXPECT_EQ(S["/big.bin"].QuickXor, QX(Data));
  EXPECT_EQ(It->FileIDUTF8(), S["/big.bin"].Id);
  // The second attempt took a session of its own.
  EXPECT_EQ(Count("POST", "/v1.0/drive/items/"), 2);
  EXPECT_EQ(Download(It), Data);
}

TEST_F(OneDriveFiles, DownloadsFollowTheRedirectWithoutTheTokenAndAreCheckedByTheHash) {
  Start("", TVariant::Business, {"--strict-download", "true", "--drive-type", "business"});
  const std::string Data = Bytes(300000, 3);
  PutFile("/d.bin", Data);
  PutFile("/e.bin", "12345");
  List();
  EXPECT_EQ(Download(Item("/d.bin")), Data);
  // The file changed since it was listed (same size): the bytes do not
  // match the listed hash.
  PutFile("/e.bin", "54321");
  TMemoryStream S;
  EXPECT_THROW(D->DownloadToStream(Item("/e.bin"), &S), EQVFTPError);
}

TEST_F(OneDriveFiles, ThrottlingPausesTheWholeJobAndUploadsGoOneAtATime) {
  Start("", TVariant::Graph);
  D->SessionThreshold = 10;
  D->FragmentSize = 327680;
  List();
  const std::string Data = Bytes(327680 + 100, 9);
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"PUT","path":"/_up/","fault":"429","retryAfter":1,"count":1}])"));
  const auto T0 = std::chrono::steady_clock::now();
  Upload(nullptr, "t.bin", Data);
  const double Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  EXPECT_GE(Secs, 0.9);
  EXPECT_LT(Secs, 20.0);
  EXPECT_EQ(Dump()["/t.bin"].QuickXor, QX(Data));
  EXPECT_EQ(D->GetMaxParallelUploads(), 1);
  // After the refused fragment the session was asked for its next byte.
  EXPECT_EQ(Count("GET", "/_up/"), 1);
}

TEST_F(OneDriveFiles, AnUnavailableServicePausesTheJobForItsRetryAfter) {
  Start();
  List();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"PUT","path":"/v1.0/drive/items/","fault":"503","retryAfter":3,"count":1}])"));
  const int64_t Before = TickCount64Offset();
  EXPECT_THROW(Upload(nullptr, "u.txt", "u"), Exception);
  // Every connection of the job waits about three seconds, no more than
  // the bound.
  EXPECT_GE(Session.LockStamp.load() - Before, 2500);
  EXPECT_LE(Session.LockStamp.load() - Before, 3000 + 5000);
  // Not a throttling of uploads: they still go three at once.
  EXPECT_EQ(D->GetMaxParallelUploads(), 3);
  // The next attempt goes through.
  Upload(nullptr, "u.txt", "u");
  EXPECT_EQ(Dump()["/u.txt"].QuickXor, QX("u"));
}

TEST_F(OneDriveFiles, FoldersRenamesMovesAndDeletes) {
  Start("base");
  List();
  TCustomCloudItem* A = D->CreateFolder(nullptr, u"A");
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->FileIDUTF8(), Dump()["/base/A"].Id);
  // There already: the same folder, found by listing.
  TCustomCloudItem* A2 = D->CreateFolder(nullptr, u"A");
  EXPECT_EQ(A2->FileIDUTF8(), A->FileIDUTF8());
  EXPECT_THROW(D->CreateFolder(nullptr, u"bad:name"), EQVFTPErrorDoNotRetry);
  TCustomCloudItem* F = Upload(nullptr, "f.txt", "ff");
  EXPECT_EQ(D->CreateFolder(F, u"under a file"), nullptr);
  // Rename and move in one request, with the times.
  EXPECT_TRUE(D->FTPRename(F, u"g.txt", A, u"", &kFt, nullptr, nullptr, false));
  auto S = Dump();
  EXPECT_TRUE(S.count("/base/A/g.txt"));
  EXPECT_EQ(S["/base/A/g.txt"].Modified, "2018-03-04T05:06:07Z");
  EXPECT_THROW(D->FTPRename(F, u"copy.txt", A, u"", nullptr, nullptr, nullptr, true),
               EQVFTPErrorDoNotRetry);
  EXPECT_EQ(Dump().count("/base/A/copy.txt"), 0u);
  // Times alone.
  const int64_t Ft2 = kFt + 3600LL * 10000000LL;
  D->UpdateProperties(F, "", u"", 0, &Ft2, nullptr, nullptr);
  EXPECT_EQ(Dump()["/base/A/g.txt"].Modified, "2018-03-04T06:06:07Z");
  EXPECT_TRUE(D->Delete(F, u"", false));
  EXPECT_TRUE(F->FileIDUTF8().empty());
  EXPECT_EQ(Dump().count("/base/A/g.txt"), 0u);
  D->DeleteFile(A->FileIDUTF8(), "", false, false, false);
  EXPECT_EQ(Dump().count("/base/A"), 0u);
}

} // namespace
