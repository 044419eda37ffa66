// The S3 side: the rules of its adapter that need no server, and the
// adapter under the contract every side keeps, against s3rver.
#include <gtest/gtest.h>

#include "DozeRAR_AmazonDM.h"
#include "SyncProfileSettingsDefaults.h"
#include "US3Storage.h"

namespace {

TEST(S3Rules, ServerFieldNamesBucketAndHost) {
  const struct {
    const char* Server;
    const char* Bucket;
    const char* Host;
  } Cases[] = {
      {"photos", "photos", ""},
      {"photos@127.0.0.1:9000", "photos", "127.0.0.1:9000"},
      // The first at-sign ends the bucket; a second stays in the host.
      {"photos@user@host", "photos", "user@host"},
      {"@host", "", "host"},
  };
  for (const auto& C : Cases) {
    const TS3ServerField F = SplitS3ServerField(C.Server);
    EXPECT_EQ(F.Bucket, C.Bucket) << C.Server;
    EXPECT_EQ(F.Host, C.Host) << C.Server;
  }
}

TEST(S3Rules, BucketNames) {
  const struct {
    std::string Name;
    bool Valid;
  } Cases[] = {
      {"ab", false},
      {"abc", true},
      {std::string(255, 'b'), true},
      {std::string(256, 'b'), false},
      {"My_Bucket.1", true},
      {"with space", false},
      {"a/b", false},
      {"\xc3\xa4pfel", false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(S3BucketNameValid(C.Name, "s3.example.org"), C.Valid) << C.Name;
  // The provider that takes only lower case says so.
  EXPECT_THROW(S3BucketNameValid("My_Bucket.1", LowerCaseBucketProviderHost), EQVFTPError);
  EXPECT_TRUE(S3BucketNameValid("my_bucket.1", LowerCaseBucketProviderHost));
}

TEST(S3Rules, RetryWords) {
  const struct {
    const char* Message;
    int32_t LastRetried; // the last attempt number still repeated; -1 none
  } Cases[] = {
      {"Bad Request", 3},
      {"Internal Server Error", 1000},
      {"SOCKET ERROR 111", 1000},
      {"COMMUNICATION PROBLEM", 1000},
      {"Forbidden", -1},
      {"Not Found", -1},
      {"MD5 for this file not available from S3", -1},
  };
  for (const auto& C : Cases)
    for (const int32_t Retry : {0, 3, 4, 19})
      EXPECT_EQ(S3FailureRetryable(C.Message, false, Retry), Retry <= C.LastRetried)
          << C.Message << " at attempt " << Retry;
}

// Part sizes and counts of multipart uploads; the figures are worked out
// by hand from the rule (about 1000 parts, whole MiB, 5 MiB to 5 GiB).
TEST(S3Rules, PartPlans) {
  constexpr int64_t MiB = 1048576, GiB = 1024 * MiB, TiB = 1024 * GiB;
  const struct {
    int64_t Size, Setting, PartSize;
    int32_t Count;
  } Cases[] = {
      {536870913, 0, 536870912, 2},
      {629145600, 536870912, 536870912, 2},
      {TiB, 536870912, 1049 * MiB, 1000},
      {5 * TiB, 536870912, 5368709120, 1024},
      {1000 * 536870912LL, 536870912, 536870912, 1000},
      {20 * MiB, 5 * MiB, 5 * MiB, 4},
      {20 * MiB + 1, 1000, 5 * MiB, 5},
      {6 * GiB, 10000000000, 5368709120, 2},
  };
  for (const auto& C : Cases) {
    const TS3PartPlan P = S3PartPlanFor(C.Size, C.Setting);
    EXPECT_EQ(P.PartSize, C.PartSize) << C.Size;
    EXPECT_EQ(P.PartCount, C.Count) << C.Size;
  }
  EXPECT_EQ(TiB - 999 * (1049 * MiB), 625 * MiB);
  EXPECT_EQ(NormalisedS3UploadThreads(0), 3);
  EXPECT_EQ(NormalisedS3UploadThreads(1), 1);
}

TEST(S3Rules, CompletionBodyListsThePartsInOrder) {
  EXPECT_EQ(S3CompletionBody({"\"e1\"", "\"e2\""}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part></CompleteMultipartUpload>");
}

TEST(S3Rules, OnlyAWholeObjectsETagIsAnMD5) {
  // The MD5 of "abc".
  const TMD5 Abc = MD5OfETag("\"900150983cd24fb0d6963f7d28e17f72\"");
  EXPECT_EQ(MD5DigestToHex(Abc), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(MD5OfETag("900150983CD24FB0D6963F7D28E17F72"), Abc);
  for (const char* NoMD5 : {"\"900150983cd24fb0d6963f7d28e17f72-2\"", "", "\"\"",
                            "900150983cd24fb0d6963f7d28e17fzz", "\"abc\""})
    EXPECT_TRUE(MD5OfETag(NoMD5).empty()) << NoMD5;
}

} // namespace

#include "protocols/ProtocolLogCapture.h"
#include "protocols/S3ContractSide.h"

namespace {

using namespace s3_side;

// Every case, but what s3rver cannot do. The S3 tests below check what of
// these a bucket can do.
using S3SideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(S3SideContract)
const std::map<std::string, std::string> S3rverCannot = {
    {"ListingRecursive",
     "s3rver lists no common prefix for a folder that holds only folders (S3 itself does)"},
    {"WriteCommits", "s3rver writes an object's file as its body arrives, where S3 stores it "
                     "whole when the request ends"},
    {"AbortedWriteKeepsOldContent", "s3rver writes an object's file as its body arrives, where "
                                    "S3 stores it whole when the request ends"},
    {"RefusedListing", "s3rver knows no access rules below a bucket"},
    {"RefusedTransfer", "s3rver knows no access rules below a bucket"},
    {"NamesAreBytes", "S3 keys are UTF-8, so the back door cannot make the names that are not, "
                      "and s3rver keeps each key in a file of the name plus a suffix, too long "
                      "for the 250-byte name"},
    {"TransfersKeepNameBytes",
     "S3 keys are UTF-8: the side refuses to write a name that is not, a limit its "
     "capabilities have no word for"},
    {"FullSide", "s3rver's space cannot be limited"},
};
INSTANTIATE_TEST_SUITE_P(S3, S3SideContract,
                         ::testing::Values(TContractParam{"S3rver", MakeS3rverSide, S3rverCannot}),
                         ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(S3SideContract, MakeS3rverSide)

} // namespace

namespace {

using namespace s3_side;

// Objects and the folders their keys make list once each, with sizes and
// the times S3 keeps; names keep their bytes through listing, reading,
// writing and renaming; a mask filters; a folder with objects is not
// removed, nor is a missing object taken for deleted.
TEST(S3Side, ListingReadingAndWritingKeepNames) {
  TS3ContractSide S;
  const std::vector<std::string> Names = {"with space.txt",
                                          " leading",
                                          "trailing ",
                                          "#hash%pct&amp",
                                          "100%",
                                          "a+b+c",
                                          "quote'\"",
                                          "question?",
                                          "Case.txt",
                                          "case.txt",
                                          "back\\slash",
                                          "\xc3\xa9t\xc3\xa9",
                                          "e\xcc\x81te\xcc\x81",
                                          "\xe6\x97\xa5\xe6\x9c\xac.txt"};
  for (size_t I = 0; I < Names.size(); ++I)
    S.File(Names[I], std::string(I + 1, 'x'));
  S.File(".dot", "xy");
  S.File("sub/inner", "1");
  S.Time("Case.txt", TraverserContractCases::Stamp);
  auto M = TraverserContractCases::ListOK(S, "");
  EXPECT_EQ(M.size(), Names.size() + 2);
  // A folder made is one to write into, though no object marks it.
  int32_t Made = 0;
  EXPECT_TRUE(
      S.Trav->MakeSurePathExists(TraverserContractCases::PathOf(S, "copy/x"), Made, true, false));
  for (size_t I = 0; I < Names.size(); ++I) {
    const std::string& N = Names[I];
    ASSERT_EQ(M.count(N), 1u) << N;
    EXPECT_EQ(M[N].Count, 1) << N;
    EXPECT_EQ(M[N].Size, int64_t(I + 1)) << N;
    EXPECT_EQ(TraverserContractCases::Get(S, N), std::string(I + 1, 'x')) << N;
    TraverserContractCases::Put(S, "copy/" + N, "copy of " + N);
    EXPECT_EQ(S.Read("copy/" + N).value_or("-"), "copy of " + N) << N;
  }
  EXPECT_TRUE(
      TraverserContractCases::SameTime(S, M["Case.txt"].Time, TraverserContractCases::Stamp));
  EXPECT_EQ(M[".dot"].Attr & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(M["sub"].Attr & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(S.Names("copy").size(), Names.size());
  auto Masked = TraverserContractCases::ListOK(S, "", "*.txt");
  EXPECT_EQ(Masked.size(), 4u);
  tQVFolderTraverse& T = *S.Trav;
  // s3rver reads the copy's source with decodeURI, which leaves "%2B" and
  // its kind encoded: the name renamed here has none of them.
  EXPECT_EQ(T.RenameFile(TraverserContractCases::PathOf(S, "with space.txt"),
                         TraverserContractCases::PathOf(S, "sub/a b \xc3\xa9")),
            rrOK);
  EXPECT_EQ(S.Read("sub/a b \xc3\xa9").value_or("-"), std::string(1, 'x'));
  EXPECT_FALSE(S.Exists("with space.txt"));
  EXPECT_NE(T.DeleteFolder(TraverserContractCases::PathOf(S, "sub")), 0);
  EXPECT_EQ(S.Read("sub/inner").value_or("-"), "1");
  bool Existed = true;
  EXPECT_FALSE(T.DeleteFile(TraverserContractCases::PathOf(S, "never there"), Existed));
  EXPECT_FALSE(Existed);
  // Into a folder that is not there nothing is written.
  EXPECT_EQ(TraverserContractCases::KindOfFailure(
                [&] { TraverserContractCases::Put(S, "nofolder/x", "x"); }),
            "not found");
  EXPECT_FALSE(S.Exists("nofolder/x"));
}

// 2,500 objects in one folder (three of the server's pages) come page by
// page, each once, as the server lists them.
TEST(S3Side, ManyObjectsListPageByPage_Slow) {
  TS3ContractSide S;
  // Written where s3rver keeps them: much quicker than 2,500 requests.
  const std::string Folder = S.Server->DataDir() + "/" + S.Bucket + "/data/many";
  std::filesystem::create_directories(Folder);
  for (int I = 0; I < 2500; ++I)
    ASSERT_TRUE(
        WriteFileText(Folder + "/f" + std::to_string(I) + " x._S3rver_object", std::to_string(I)));
  const std::set<std::string> Want = KeysBelow(*S.Door, S.Bucket, "data/many/", false);
  ASSERT_EQ(Want.size(), 2500u);
  const auto Listed = TraverserContractCases::ListOK(S, "many");
  std::set<std::string> Got;
  for (const auto& [Name, L] : Listed) {
    EXPECT_EQ(L.Count, 1) << Name;
    Got.insert("data/many/" + Name);
  }
  EXPECT_EQ(Got, Want);
}

} // namespace

namespace {

using namespace s3_side;

// The adapter's traverser connected to its side, ready for the adapter's
// own operations.
TdmAmazon& ConnectedAdapter(TS3ContractSide& S) {
  PDirType D = nullptr;
  const int64_t R = S.Trav->FindFirst(S.Base + u"/*", faAnyFile, D, {.ForceFreshRead = true});
  EXPECT_TRUE(R == 0 || R == 18) << R;
  if (D) S.Trav->FindClose(D);
  return S3AdapterOf(*S.Trav);
}

// Bad requests are repeated four times, server errors twenty; a refusal
// never.
TEST(S3Side, RetryRuleCountsAttempts) {
  TS3ContractSide S;
  TdmAmazon& A = S3AdapterOf(*S.Trav);
  A.RetryWaitUnitMs = 1;
  const struct {
    const char* Message;
    int32_t Repeats;
  } Cases[] = {{"Bad Request", 4}, {"Internal Server Error", 20}, {"Forbidden", 0}};
  for (const auto& C : Cases) {
    int32_t Repeats = 0;
    while (Repeats < 30 && A.HandleException(EAmazonS3Exception(C.Message), Repeats))
      ++Repeats;
    EXPECT_EQ(Repeats, C.Repeats) << C.Message;
  }
}

// A part whose thread cannot be had is sent by the uploading thread: the
// object is whole, not completed without that part.
TEST(S3Side, PartWithoutAThreadIsStillSent) {
  TS3ContractSide S;
  TdmAmazon& A = ConnectedAdapter(S);
  const int64_t OldPart = ProgramSettings.S3PartSize;
  const int32_t OldThreads = ProgramSettings.S3MaxUploadThreads;
  ProgramSettings.S3PartSize = 5242880;
  ProgramSettings.S3MaxUploadThreads = 3;
  int Made = 0;
  // The first part thread starts; no second one can.
  A.MakePartClient = [&]() -> std::unique_ptr<TS3Storage> {
    if (++Made > 1) throw std::runtime_error("no more threads here");
    return A.NewPartClient();
  };
  const std::string Content = RandomBytes(3 * 5242880 + 77, 3);
  TraverserContractCases::Put(S, "parts.bin", Content);
  ProgramSettings.S3PartSize = OldPart;
  ProgramSettings.S3MaxUploadThreads = OldThreads;
  EXPECT_GE(Made, 2);
  EXPECT_EQ(S.Read("parts.bin").value_or("-") == Content, true);
  EXPECT_EQ(S.Server->PendingUploads(S.Bucket), 0);
}

// With the protocol log on, each part thread writes a log of its own with
// its parts' requests, and closes it when it ends; the secret and the
// request signatures are in none of them.
TEST(S3Side, PartThreadsWriteProtocolLogsOfTheirOwn) {
  TempDir Logs{"qvs3log"};
  const int64_t OldPart = ProgramSettings.S3PartSize;
  const int32_t OldThreads = ProgramSettings.S3MaxUploadThreads;
  ProgramSettings.S3PartSize = 5242880;
  ProgramSettings.S3MaxUploadThreads = 3;
  const std::string Content = RandomBytes(3 * 5242880 + 77, 5);
  std::optional<std::string> Stored;
  const std::string Failure = protocol_logs::WithProtocolLog(Logs.path(), [&] {
    TS3ContractSide S;
    TraverserContractCases::Put(S, "parts.bin", Content);
    Stored = S.Read("parts.bin");
  });
  ProgramSettings.S3PartSize = OldPart;
  ProgramSettings.S3MaxUploadThreads = OldThreads;
  ASSERT_EQ(Failure, "");
  EXPECT_EQ(Stored == Content, true);
  const auto Files = protocol_logs::LogFiles(Logs.path());
  std::string All;
  int PartLogs = 0;
  for (const auto& [Name, Text] : Files) {
    All += Text;
    if (Text.find("--------- REMOVING S3 UPLOAD THREAD #") == std::string::npos) continue;
    ++PartLogs;
    EXPECT_NE(Text.find("partNumber="), std::string::npos) << Name << ":\n" << Text;
  }
  // Four parts on three threads.
  EXPECT_EQ(PartLogs, 3) << Files.size() << " logs";
  EXPECT_NE(All.find("uploads"), std::string::npos);
  for (const std::string& Secret :
       {std::string("Signature="), std::string("AWS4-HMAC-SHA256 Credential="),
        std::string("AWS ") + peers::kS3rverKey + ":", std::string(peers::kS3rverSecret)})
    EXPECT_EQ(All.find(Secret), std::string::npos) << Secret;
}

// A part thread's client signs and encrypts as the adapter's own does.
TEST(S3Side, PartClientsKeepSigningAndEncryption) {
  TS3ContractSide S;
  TdmAmazon& A = ConnectedAdapter(S);
  TS3Storage& Own = *A.FS3Storage;
  Own.SetSigV4(true);
  Own.SetRegion("eu-central-1");
  Own.SSEType = "aws:kms";
  Own.SSEKMSid = "key-7";
  Own.CaFile = "/etc/ssl/own-ca.pem";
  Own.SetUploadID("U1");
  const auto P = A.NewPartClient();
  EXPECT_TRUE(P->SigV4());
  EXPECT_EQ(P->Region(), "eu-central-1");
  EXPECT_EQ(P->SSEType, "aws:kms");
  EXPECT_EQ(P->SSEKMSid, "key-7");
  EXPECT_EQ(P->CaFile, "/etc/ssl/own-ca.pem");
  EXPECT_EQ(P->Host(), Own.Host());
  EXPECT_EQ(P->UseSSL(), Own.UseSSL());
  EXPECT_EQ(P->AmazonCompatible(), Own.AmazonCompatible());
  EXPECT_EQ(P->UploadID(), "U1");
}

// One side's stop is its own: another side's adapter goes on.
TEST(S3Side, AnAbortStopsOnlyItsOwnAdapter) {
  TS3ContractSide One, Two;
  One.File("a", "1");
  Two.File("b", "2");
  ConnectedAdapter(One);
  ConnectedAdapter(Two);
  S3AdapterOf(*One.Trav).FTPAbort();
  EXPECT_EQ(TraverserContractCases::Get(Two, "b"), "2");
  EXPECT_EQ(TraverserContractCases::ListOK(Two, "").count("b"), 1u);
}

// A size query that fails for another reason than a missing object raises:
// it never reads as "not there".
TEST(S3Side, RefusedSizeQueryIsNoMissingObject) {
  TS3ContractSide S;
  S.File("f", "12345");
  TdmAmazon& A = ConnectedAdapter(S);
  TDateTime T = 0;
  bool Dir = false;
  EXPECT_EQ(A.FTPGetSizeAndTimestampAndDirAttr("/data/f", T, Dir), 5);
  EXPECT_EQ(A.FTPGetSizeAndTimestampAndDirAttr("/data/nope", T, Dir), -1);
  A.FS3Storage->SetPrivateKey("wrong secret");
  EXPECT_THROW(A.FTPGetSizeAndTimestampAndDirAttr("/data/f", T, Dir), ESideError);
}

} // namespace

namespace {

using namespace s3_side;

// Asked for one name that holds no object, the side answers with one small
// request whether a folder is there, never by listing the name's folder:
// each upload asks about its name first, and the folder may hold thousands.
TEST(S3Side, ANameWithoutAnObjectIsAnsweredWithoutListingItsFolder) {
  TS3ContractSide S;
  for (int I = 0; I < 30; ++I)
    S.File("many/f" + std::to_string(I), "x");
  S.File("many/sub/inner", "y");
  TdmAmazon& A = ConnectedAdapter(S);
  struct TCase {
    const char* Path;
    int32_t Found;
  } Cases[] = {{"/data/many/new.txt", 0}, {"/data/many/f3", 1}, {"/data/many/sub", -1}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Path);
    TQVFTPListItems Keep;
    TQVFTPListItem* One = Keep.Add();
    const int64_t Before = A.FS3Storage->RequestsSent();
    EXPECT_EQ(A.FTPStatOneEntry(C.Path, *One), C.Found);
    // A HEAD, and for no object one listing of at most one key.
    EXPECT_LE(A.FS3Storage->RequestsSent() - Before, 2);
  }
}

} // namespace
