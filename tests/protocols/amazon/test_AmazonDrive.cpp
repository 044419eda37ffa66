// The Amazon Cloud Drive driver against its test server: the account's
// endpoints and their cache, token renewal, listing by pages, uploads
// proven by size and MD5 (to the content endpoint's own nodes, never a
// doubled proxy path), downloads proven the same way, renames, moves, the
// trash and folders.
#include <map>

#include "CloudHttp.h"
#include "AmazonTestSupport.h"

namespace {

using namespace acd_fixture;

class AmazonDrive : public AcdFixture {};

TEST_F(AmazonDrive, EndpointsComeFromTheServiceOnceAndFromTheCacheForThreeDays) {
  Start();
  bool Cached = true;
  ASSERT_TRUE(D->GetEndpoints(false, Cached));
  EXPECT_FALSE(Cached);
  EXPECT_EQ(UTF8Encode(D->MetadataURL()), Server.MetadataUrl());
  EXPECT_EQ(UTF8Encode(D->ContentURL()), Server.ContentUrl());
  EXPECT_EQ(Count("GET", "/drive/v1/account/endpoint"), 1);
  // A drive of the job copies them from the main drive.
  auto Second = MakeDrive(D.get());
  Second->EnsureEndpoints();
  EXPECT_EQ(Second->ContentURL(), D->ContentURL());
  EXPECT_EQ(Count("GET", "/drive/v1/account/endpoint"), 1);
  // The next job takes the cache while it is fresher than 3 days.
  const UnicodeString Section = D->SettingsSection();
  for (double AgeDays : {2.9, 3.1}) {
    WriteSettingAnsi("ENDPOINTS_UPDATED",
                     UTF8Encode(FloatToStrFixed(NowUniversal() - AgeDays, 0, 5)), Section);
    Server.ClearRequestLog();
    NewJob();
    ASSERT_TRUE(D->GetEndpoints(false, Cached));
    EXPECT_EQ(Cached, AgeDays < 3) << AgeDays;
    EXPECT_EQ(Count("GET", "/drive/v1/account/endpoint"), AgeDays < 3 ? 0 : 1) << AgeDays;
  }
  // Testing the tokens always asks the service.
  Server.ClearRequestLog();
  EXPECT_TRUE(D->TestTokens());
  EXPECT_EQ(Count("GET", "/drive/v1/account/endpoint"), 1);
}

TEST_F(AmazonDrive, RenewalStoresTheNewTokensAndARefusalAsksForANewSignIn) {
  Start();
  bool Again = true;
  ASSERT_TRUE(D->RefreshAccess(true, Again));
  EXPECT_FALSE(Again);
  EXPECT_NE(UTF8Encode(D->GetToken_Access()), Access);
  EXPECT_EQ(Count("POST", "/auth/o2/token", "200"), 1);
  D->SetTokens_Access_Refresh(D->GetToken_Access(), u"not-a-refresh-token");
  EXPECT_THROW(D->RefreshAccess(true, Again), Exception);
  EXPECT_TRUE(Again);
}

// A reply that brings no new refresh token leaves the stored one: the
// renewal that follows the refused token of that reply still has one to
// send.
TEST_F(AmazonDrive, ARenewalWithoutANewRefreshTokenKeepsTheStoredOne) {
  Start();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/auth/o2/token","count":1,"fault":"reply","body":"{\"access_token\":\"at-without-refresh\",\"token_type\":\"bearer\"}"}])"));
  bool Again = true;
  EXPECT_TRUE(D->RefreshAccess(true, Again));
  EXPECT_FALSE(Again);
  EXPECT_EQ(Count("POST", "/auth/o2/token", "200"), 2);
  EXPECT_FALSE(D->GetToken_Refresh().empty());
}

// A next-page token the service gave before leads back: the listing fails
// at once instead of asking for the same page without end.
TEST_F(AmazonDrive, AListingWhoseNextTokenRepeatsFailsAtOnce) {
  Start("Base");
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/drive/v1/nodes/","count":-1,"fault":"reply","body":"{\"data\":[],\"nextToken\":\"again\"}"}])"));
  Server.ClearRequestLog();
  try {
    List();
    ADD_FAILURE() << "the listing did not fail";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("given before"), std::string::npos)
        << UTF8Encode(E.Message());
  }
  EXPECT_LE(Count("GET", "/drive/v1/nodes/"), 4);
}

TEST_F(AmazonDrive, AnAccountThatIsMissingIsNamed) {
  Start("", {"--account-missing", "true"});
  bool Cached = false;
  try {
    D->GetEndpoints(true, Cached);
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("Please sign up for Amazon Cloud Drive first."),
              std::string::npos)
        << UTF8Encode(E.Message());
  }
}

TEST_F(AmazonDrive, ListingReadsEveryPageAndTheServicesTimesAndHashes) {
  Start("Base", {"--page-size", "2"});
  File("/Base/a.txt", "alpha");
  File("/Base/b.txt", "bravo!");
  File("/Base/c.txt", "");
  File("/Base/sub/deep/d.bin", Bytes(5000, 3));
  File("/outside.txt", "not below the base");
  List();
  EXPECT_EQ(Tree(), Served("/Base"));
  EXPECT_GE(Count("GET", "/drive/v1/nodes/"), 4) << "pages of two";
  TCustomCloudItem* A = Item("/a.txt");
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->md5Checksum(), "2c1743a391305fbf367df8e4f069f9f9");
  EXPECT_EQ(Download(A), "alpha");
  const TMD5 M = D->GetMD5("a.txt");
  EXPECT_EQ(MD5DigestToHex(M), "2C1743A391305FBF367DF8E4F069F9F9");
  try {
    D->GetMD5("sub");
    ADD_FAILURE() << "a folder has no MD5";
  } catch (const Exception& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "path:sub is a folder.");
  }
}

TEST_F(AmazonDrive, UploadsGoToTheContentEndpointsNodesAndAreProvenBySizeAndMd5) {
  Start("Base");
  List();
  const int64_t Ft = 132000000000000000; // 2019-04-17 18:40 UTC as a file time
  TCustomCloudItem* It = Upload(nullptr, "up.txt", "uploaded bytes", &Ft);
  ASSERT_NE(It, nullptr);
  EXPECT_FALSE(It->GetFileID().empty());
  EXPECT_EQ(It->md5Checksum(), "7b1328e828c2d2fb7b793c7a7f093c9d");
  EXPECT_EQ(Count("POST", "/cdproxy/nodes", "201"), 1);
  EXPECT_EQ(Count("POST", "/cdproxy/cdproxy/"), 0);
  EXPECT_EQ(Served("/Base")["/up.txt"], "file 14 7b1328e828c2d2fb7b793c7a7f093c9d");
  // An empty file: the MD5 of no bytes.
  TCustomCloudItem* E = Upload(nullptr, "empty", "");
  EXPECT_EQ(E->md5Checksum(), "d41d8cd98f00b204e9800998ecf8427e");
  // Replies that name another size or MD5 fail the upload.
  for (const char* What : {"size", "md5"}) {
    ASSERT_EQ(Server.Control("POST", "lie", std::string("{\"what\":\"") + What + "\"}").Status,
              204);
    try {
      Upload(nullptr, std::string("lied ") + What, "some content");
      ADD_FAILURE() << What;
    } catch (const Exception& X) {
      EXPECT_NE(UTF8Encode(X.Message())
                    .find(std::string(What) == "size" ? "size mismatch" : "MD5 mismatch"),
                std::string::npos)
          << UTF8Encode(X.Message());
    }
  }
}

// The first answer is lost on the way; the repeated request finds the name
// taken (409), and the file made by the first one is found and used.
TEST_F(AmazonDrive, AnUploadWhoseAnswerIsLostIsFoundOnTheService) {
  Start("Base");
  List();
  ASSERT_TRUE(
      Server.AddFaults(R"([{"method":"POST","path":"/cdproxy/nodes","count":1,"fault":"lost"}])"));
  TCustomCloudItem* It = Upload(nullptr, "slow.txt", "came through");
  EXPECT_FALSE(It->GetFileID().empty());
  EXPECT_EQ(It->GetFileID(), UTF8Decode(Dump()["/Base/slow.txt"].Id));
  EXPECT_EQ(Count("POST", "/cdproxy/nodes", "409"), 1);
}

TEST_F(AmazonDrive, ADownloadThatDoesNotMatchTheServicesMd5Fails) {
  Start("Base");
  File("/Base/doc.txt", "first");
  List();
  TCustomCloudItem* It = Item("/doc.txt");
  ASSERT_NE(It, nullptr);
  // Changed at the service after the listing, to bytes of the same size.
  File("/Base/doc.txt", "other");
  TMemoryStream S;
  try {
    D->DownloadToStream(It, &S);
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("does not match the MD5"), std::string::npos)
        << UTF8Encode(E.Message());
  }
}

TEST_F(AmazonDrive, RenameMoveTrashAndFolders) {
  Start("Base");
  File("/Base/a.txt", "alpha");
  File("/Base/to/keep", "k");
  List();
  TCustomCloudItem* A = Item("/a.txt");
  TCustomCloudItem* To = Item("/to");
  ASSERT_TRUE(A && To);
  // Renamed and moved: the new parent before the old one goes.
  ASSERT_TRUE(D->FTPRename(A, u"b.txt", To, u"/Base/to/b.txt", nullptr, nullptr, D.get(), false));
  auto S = Served("/Base");
  EXPECT_EQ(S.count("/a.txt"), 0u);
  EXPECT_EQ(S.count("/to/b.txt"), 1u);
  EXPECT_EQ(Count("PUT", "/drive/v1/nodes/"), 1);
  EXPECT_EQ(Count("DELETE", "/drive/v1/nodes/"), 1);
  // Into the trash, twice: the second time is done already.
  const UTF8String Id = A->FileIDUTF8();
  D->DeleteFile(Id, UTF8String(), true, true, false);
  D->DeleteFile(Id, UTF8String(), true, true, false);
  EXPECT_EQ(Served("/Base").count("/to/b.txt"), 0u);
  // A folder that is there already is found, not made twice; one whose
  // name differs only in case is refused, never merged.
  TCustomCloudItem* Base = GetBaseFolderItem(D.get());
  TCustomCloudItem* F = D->CreateFolder(Base, u"to");
  EXPECT_EQ(F->GetFileID(), To->GetFileID());
  EXPECT_TRUE(F->Folder()->FolderRead());
  EXPECT_THROW(D->CreateFolder(Base, u"TO"), EQVFTPErrorDoNotRetry);
  TCustomCloudItem* New = D->CreateFolder(Base, u"new");
  EXPECT_EQ(Served("/Base")["/new"], "folder");
  EXPECT_EQ(New->GetFileID(), UTF8Decode(Dump()["/Base/new"].Id));
}

// A rename onto a name another node holds fails and names it; the other
// node stays where it is, never sent to the trash.
TEST_F(AmazonDrive, ARenameOntoATakenNameLeavesTheOtherNode) {
  Start("Base");
  File("/Base/a.txt", "alpha");
  File("/Base/B.txt", "bravo");
  List();
  TCustomCloudItem* A = Item("/a.txt");
  ASSERT_NE(A, nullptr);
  EXPECT_THROW(D->FTPRename(A, u"b.txt", nullptr, u"/Base/b.txt", nullptr, nullptr, D.get(), false),
               Exception);
  auto S = Served("/Base");
  EXPECT_EQ(S.count("/a.txt"), 1u);
  EXPECT_EQ(S.count("/B.txt"), 1u);
  EXPECT_EQ(Count("PUT", "/drive/v1/trash/"), 0);
}

TEST_F(AmazonDrive, TheStampKeepsTheLocalTimeAcrossRenames) {
  Start("Base");
  List();
  // 2020-01-02 03:04:05 UTC as a file time.
  const int64_t Ft = 132224078450000000;
  TCustomCloudItem* It = Upload(nullptr, "t.txt", "time");
  D->UpdateProperties(It, UTF8String(), UnicodeString(), 0, &Ft, nullptr, nullptr);
  D->UpdateProperties(It, UTF8String(), u"t2.txt", 0, nullptr, nullptr, nullptr);
  NewJob();
  List();
  TCustomCloudItem* Again = Item("/t2.txt");
  ASSERT_NE(Again, nullptr);
  EXPECT_EQ(UTF8Encode(DateTimeToISOText(Again->ModifiedDate())), "2020-01-02T03:04:05Z");
}

} // namespace

namespace {

// A token goes only to https, or to http on this computer: the program's
// settings and the addresses the service names alike.
TEST(AmazonEndpoints, OnlyHttpsOrThisComputerIsTaken) {
  struct TCase {
    const char16_t* Url;
    bool Safe;
  };
  const TCase Cases[] = {
      {u"https://drive.example.com/drive/v1/", true},
      {u"http://127.0.0.1:8080/cdproxy/", true},
      {u"http://localhost/x", true},
      {u"http://[::1]:9/", true},
      {u"http://example.com/drive/v1/", false},
      {u"http://127.0.0.1.example.com/", false},
      {u"ftp://127.0.0.1/", false},
      {u"https://", false},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(IsSafeCloudEndpoint(C.Url), C.Safe) << UTF8Encode(C.Url);
}

} // namespace
