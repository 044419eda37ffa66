// The vault client: tree hashes and signatures against values computed
// without the program (tests/protocols/glacier_vectors.py and the service's
// published signing example), and its requests against the test vault
// server, which checks every signature and hash.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "DateUtils.h"
#include "Glacier.h"
#include "QVNiftyClasses.h"
#include "QVSHA256Utils.h"
#include "TestSupport.h"
#include "peers/GlacierServer.h"

namespace {

// The tree hash works on chunks of this size. The tests below also use it as the part size of
// multipart uploads.
constexpr int64_t kMiB = 1048576;

// The pattern of glacier_vectors.py.
void FillPattern(TMemoryStream& S, int64_t N) {
  // Each byte depends on its offset, and the i / 65536 term shifts the sequence every 64 KiB, so
  // neighbouring chunks differ. Offset 0 gives 0, while offset 1048576 gives (7340032 + 16) % 251
  // = 55. Chunks that were swapped or read twice would therefore change the hash.
  std::vector<uint8_t> B(static_cast<size_t>(N));
  for (int64_t i = 0; i < N; ++i)
    B[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 7 + i / 65536) % 251);
  // Tests reuse one stream for several sizes, so it is emptied first. Otherwise the content and
  // position of an earlier fill could leak into this one.
  S.SetSize(0);
  // An empty vector may return a null data pointer, so the write is skipped for zero bytes. The
  // count is cast to 32 bits, which limits N to less than 2 GiB.
  if (N) S.WriteBuffer(B.data(), static_cast<int32_t>(N));
  // The tree hash runs from the current position to the end, so the stream is handed over rewound.
  S.SetPosition(0);
}

// Copies the whole content whatever the position is. The explicit length keeps zero bytes, which
// the pattern contains.
std::string Bytes(TMemoryStream& S) {
  return std::string(static_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size()));
}

// The sizes lie on both sides of the chunk limits and give even and odd chunk counts. 5767168 is
// 5.5 MiB, so its six hashes pair to three, then two, then one. 7340037 is 7 MiB plus 5 bytes, so
// its eighth chunk holds only 5 bytes.
TEST(GlacierTreeHash, MatchesTheIndependentScriptAcrossChunkBoundaries) {
  // python3 tests/protocols/glacier_vectors.py, first block.
  const std::pair<int64_t, const char*> Vectors[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {1048575, "4aa8f3dcdd99c975d71a2c166d66a44b5e0d3ecf6908135f868fc6c1c169279c"},
      {1048576, "3cd04dcc985bcb8f70b68b13e2897c6e4d569c90939bcace15189aa07de107d7"},
      {1048577, "04ac06b80f42c34c18fbf9ff42e42272ac888f8eec78578deec8cf09202bb63e"},
      {2097152, "e155a3dca3e0b4215169528b5e5452801489aa83b5bcf0a634b7c2d4c085ac68"},
      {3145728, "0f1bd5d722adb957cbd435d8e93d1adeed65fd2bb86ecf16bb921d482820d942"},
      {3145729, "3db5f39842b706504ac98573a97fb8d3b363098004b68dfe88eefd364c6b4020"},
      {5767168, "c82216fa7666361e56a1ee0784aae3bd246711053fbd3cff75ccf9a22ade944c"},
      {7340037, "17ebf50f765b92b9432328d55baedeba994fd5ad2cbba6423a8f4a27abcdf89d"},
  };
  TMemoryStream S;
  for (const auto& [Size, Hex] : Vectors) {
    FillPattern(S, Size);
    EXPECT_EQ(TreeHashHexOfStream(&S), Hex) << Size << " bytes";
  }
}

// The algorithm's own identities: one chunk is its SHA-256; three chunks
// are SHA-256(SHA-256(h1 + h2) + h3); the hash starts at the position.
TEST(GlacierTreeHash, OneChunkIsItsDigestAndAnOddLastHashMovesUp) {
  TMemoryStream S;
  FillPattern(S, kMiB);
  const AnsiString Digest = SHA256HexOfStream(&S);
  // Taking the digest reads the stream, so it is rewound before the tree hash starts from the
  // position.
  S.SetPosition(0);
  EXPECT_EQ(TreeHashHexOfStream(&S), Digest);
  FillPattern(S, 3 * kMiB);
  // P points into the stream's own buffer and holds only while the stream is not resized. Nothing
  // below refills it.
  const auto* P = static_cast<const uint8_t*>(S.Memory());
  TBytes H[3];
  for (int i = 0; i < 3; ++i)
    H[i] = SHA256OfBytes(TBytes(P + i * kMiB, P + (i + 1) * kMiB));
  // The raw 32-byte digests are joined, not their hex text, so the pair is 64 bytes long.
  TBytes Pair = H[0];
  Pair.insert(Pair.end(), H[1].begin(), H[1].end());
  TBytes Top = SHA256OfBytes(Pair);
  // The third hash has no partner on the first level. It moves up unchanged and is joined to the
  // digest of the first pair.
  Top.insert(Top.end(), H[2].begin(), H[2].end());
  S.SetPosition(0);
  EXPECT_EQ(TreeHashHexOfStream(&S), BytesToHexLower(SHA256OfBytes(Top)));
  // Only the third chunk is left from here, so the result must be its plain digest.
  S.SetPosition(2 * kMiB);
  EXPECT_EQ(TreeHashHexOfStream(&S), BytesToHexLower(H[2]));
}

TEST(GlacierSigning, MatchesThePublishedExampleAndTheIndependentScript) {
  const AnsiString Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const AnsiString Empty = SHA256HexOfText("");
  // The service's published example: PUT /-/vaults/examplevault.
  const TGlacierSignature Published =
      GlacierSign("PUT", "/-/vaults/examplevault", "glacier.us-east-1.amazonaws.com",
                  "20120525T002453Z", "", Empty, "AKIDEXAMPLE", Secret, "us-east-1");
  // Only the signature is compared here. A wrong signature does not show which input differed, so
  // a failure prints the canonical request.
  EXPECT_NE(Published.Authorization.find(
                "Signature=3ce5b2f2fffac9262b4da9256f8d086b4aaf42eba5f111c21681a65a127b7c2a"),
            std::string::npos)
      << Published.CanonicalRequest;

  // python3 tests/protocols/glacier_vectors.py, second block.
  const AnsiString Body = "Glacier archive body\n";
  const AnsiString BodyHash = SHA256HexOfText(Body);
  // Content is the value for the x-amz-content-sha256 header, and Payload is the body hash that
  // ends the canonical request. Only the POST case passes a Content hash, and only its
  // SignedHeaders list names that header. The credential scope takes the first eight characters of
  // Date, so 20261220T235959Z gives 20261220.
  struct {
    const char *Method, *Path, *Host, *Date;
    AnsiString Content, Payload;
    const char *Region, *Expected;
  } const Cases[] = {
      {"GET", "/-/vaults", "glacier.us-east-1.amazonaws.com", "20120525T002453Z", "", Empty,
       "us-east-1",
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20120525/us-east-1/glacier/aws4_request,SignedHeaders=host;x-amz-"
       "date;x-amz-glacier-version,Signature="
       "1de1896aa29179b06fbcda224745da31993b0fea27ff9ab6d4dd4a0e33461467"},
      {"GET", "/-/vaults?marker=arn:aws:glacier:eu-west-2:012345678901:vaults/v09&limit=2",
       "127.0.0.1:8443", "20261220T000000Z", "", Empty, "eu-west-2",
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20261220/eu-west-2/glacier/aws4_request,SignedHeaders=host;x-amz-"
       "date;x-amz-glacier-version,Signature="
       "400389613543cd094556e383abd93ec3fb2733d1fdbc2bf8f4bde944054aad3f"},
      {"GET", "/-/vaults/v1/jobs?b=1&a=2&a=1&ab=1", "127.0.0.1:8443", "20261220T235959Z", "", Empty,
       "eu-west-2",
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20261220/eu-west-2/glacier/aws4_request,SignedHeaders=host;x-amz-"
       "date;x-amz-glacier-version,Signature="
       "cc4688f52da93abbf0c21db33f6235736bf1ff7e328098291ca80528a6d6559a"},
      {"POST", "/-/vaults/my.vault_1-x/archives", "glacier.ap-northeast-2.amazonaws.com",
       "20180314T093005Z", BodyHash, BodyHash, "ap-northeast-2",
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20180314/ap-northeast-2/glacier/aws4_request,SignedHeaders=host;"
       "x-amz-content-sha256;x-amz-date;x-amz-glacier-version,Signature="
       "0f4ce5ed18780de0e075a36494bb0e342580d5556d13f9e90f71e19790e2e52d"},
  };
  for (const auto& C : Cases) {
    const TGlacierSignature S = GlacierSign(C.Method, C.Path, C.Host, C.Date, C.Content, C.Payload,
                                            "AKIDEXAMPLE", Secret, C.Region);
    EXPECT_EQ(S.Authorization, C.Expected) << C.Path << "\n" << S.CanonicalRequest;
    // The Authorization value travels with the request, so the secret may only enter it through
    // the signature.
    EXPECT_EQ(S.Authorization.find(Secret), std::string::npos);
  }
  // The canonical query: sorted items, values with "/" and ":" encoded,
  // an empty line without a query.
  const TGlacierSignature Q = GlacierSign("GET", "/-/vaults/v1/jobs?b=1&a=2&a=1&ab=1", "h",
                                          "20261220T235959Z", "", Empty, "k", "s", "eu-west-2");
  // Items sort by name and then by value, so b=1, a=2, a=1, ab=1 become a=1, a=2, ab=1, b=1. The
  // line breaks in the search text make sure that this is the whole query line.
  EXPECT_NE(Q.CanonicalRequest.find("\na=1&a=2&ab=1&b=1\n"), std::string::npos);
  const TGlacierSignature M = GlacierSign("GET", "/-/vaults?marker=x/y:z", "h", "20261220T000000Z",
                                          "", Empty, "k", "s", "eu-west-2");
  // The 31 characters are 4 for the method line, 10 for the path line and 17 for the query line.
  EXPECT_EQ(M.CanonicalRequest.substr(0, 31), "GET\n/-/vaults\nmarker=x%2Fy%3Az\n");
  const TGlacierSignature N =
      GlacierSign("GET", "/-/vaults", "h", "20261220T000000Z", "", Empty, "k", "s", "eu-west-2");
  // Without a query its line stays, but empty: 4 + 10 characters and one more line break make 15.
  EXPECT_EQ(N.CanonicalRequest.substr(0, 15), "GET\n/-/vaults\n\n");
}

TEST(GlacierSigning, EncodingOrderAndDates) {
  // This encoding leaves "/" alone, as a path needs, while the canonical query above turns it into
  // %2F. A space becomes %20 rather than a plus sign, and each byte of a UTF-8 character is
  // encoded by itself. "%" is encoded too, so encoding a text twice changes it.
  EXPECT_EQ(URIEncode("a-Z_0.~/ b%\xC3\xBC"), "a-Z_0.~/%20b%25%C3%BC");
  EXPECT_LT(CompareQueryParams("a=1", "ab=1"), 0);
  EXPECT_GT(CompareQueryParams("b=1", "a=2"), 0);
  // An item without a value sorts before the same name with one.
  EXPECT_LT(CompareQueryParams("a", "a=1"), 0);
  EXPECT_EQ(CompareQueryParams("a=1", "a=1"), 0);
  EXPECT_EQ(DateTimeToISO8601Basic(EncodeDateTime(2026, 12, 20, 0, 0, 0, 0)), "20261220T000000Z");
  EXPECT_EQ(DateTimeToISO8601Basic(EncodeDateTime(2018, 3, 14, 9, 30, 5, 0)), "20180314T093005Z");
  // Results are in UTC, so the offset is taken off: 23:00 at +02:00 is 21:00, and 20:30 at -01:30
  // is 22:00. Hour 24 rolls over to midnight of the next day, and a date alone means its midnight.
  const struct {
    const char* Text;
    TDateTime Expected;
  } Dates[] = {
      {"2012-05-15T17:21:39.339Z", EncodeDateTime(2012, 5, 15, 17, 21, 39, 339)},
      {"2012-05-15T23:00:00+02:00", EncodeDateTime(2012, 5, 15, 21, 0, 0, 0)},
      {"2012-05-15T20:30:00-01:30", EncodeDateTime(2012, 5, 15, 22, 0, 0, 0)},
      {"2012-05-15T24:00:00Z", EncodeDateTime(2012, 5, 16, 0, 0, 0, 0)},
      {"2012-05-15", EncodeDateTime(2012, 5, 15, 0, 0, 0, 0)},
  };
  // A TDateTime counts days, so 1e-8 is about 0.86 ms. That absorbs rounding but still catches an
  // error of one millisecond.
  for (const auto& D : Dates)
    EXPECT_NEAR(ISO8601ToDateTime(D.Text), D.Expected, 1e-8) << D.Text;
}

TEST(GlacierClient, RegionTableIsFixedAndItsIndexChecked) {
  TGlacier G;
  // Names and codes are matched by index, and callers choose a region by that index. A change of
  // order would silently send them to another region.
  const char* Names[] = {"US East (Northern Virginia)",
                         "US West (Oregon)",
                         "US West (Northern California)",
                         "EU (Ireland)",
                         "Asia Pacific (Tokyo)",
                         "US East (Ohio)",
                         "Canada (Central)",
                         "Asia Pacific (Mumbai)",
                         "Asia Pacific (Soeul)",
                         "Asia Pacific (Sydney)",
                         "EU (Frankfurt)",
                         "EU (London)"};
  const char* Codes[] = {"us-east-1",      "us-west-2",      "us-west-1",    "eu-west-1",
                         "ap-northeast-1", "us-east-2",      "ca-central-1", "ap-south-1",
                         "ap-northeast-2", "ap-southeast-2", "eu-central-1", "eu-west-2"};
  ASSERT_EQ(G.RegionsList().size(), 12u);
  ASSERT_EQ(G.EndPoints().size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(G.RegionsList()[i], Names[i]);
    EXPECT_EQ(G.EndPoints()[i], Codes[i]);
  }
  // 11 is the last valid index. Index 12 must throw and leave the earlier choice in place.
  G.SetCurrentRegionIndex(11);
  EXPECT_EQ(G.RequestHost(), "glacier.eu-west-2.amazonaws.com");
  EXPECT_THROW(G.SetCurrentRegionIndex(12), Exception);
  EXPECT_EQ(G.CurrentRegionIndex(), 11);
  EXPECT_EQ(G.Endpoint().Scheme, "https");
}

// A client connected to a fresh test server over plain http.
struct TServed {
  // The order of the members matters: the server takes the directory's path when it is built.
  // Destruction runs in reverse, so the client goes first, then the server, then the directory.
  TempDir T{"glacierclient"};
  peers::TGlacierServer Server{T.path()};
  TGlacier G;
  // With StartIt false neither the server is started nor the client set up, and the test has to
  // call Point itself.
  explicit TServed(bool Tls = false, bool StartIt = true) {
    Server.SetRegion("eu-west-2");
    if (Tls) Server.UseTls();
    if (!StartIt) return;
    std::string Error;
    // Fatal test assertions cannot be used in a constructor, so a failed start is thrown.
    if (!Server.Start(Error)) throw std::runtime_error(Error);
    Point();
  }
  // Runs after Start in the constructor, so that the endpoint gets the port the server really
  // listens on.
  void Point() {
    G.SetAccessKeyID(Server.AccessKey());
    G.SetSecretAccessKey(Server.Secret());
    // Index 11 is eu-west-2, the region given to the server. The region is part of the signature,
    // so the two must agree.
    G.SetCurrentRegionIndex(11);
    G.SetEndpoint({Server.Scheme(), Server.Host(), Server.Port()});
  }
  // Searches the client's current list and returns null when the name is not in it.
  TVault* Vault(const std::string& Name) {
    for (int32_t i = 0; i < G.VaultsCount(); ++i)
      if (G.GetVault(i)->VaultName == Name) return G.GetVault(i);
    return nullptr;
  }
  // How many requests of Method reached the server with Fragment in the path.
  int Requests(const std::string& Method, const std::string& Fragment) {
    const std::string Log = Server.Requests();
    int N = 0;
    // The search relies on the log writing "method" directly before "path", without spaces. Moving
    // P on by one keeps the same entry from being found again. Retries count one by one, as each
    // attempt has its own entry.
    for (size_t P = 0;
         (P = Log.find("\"method\":\"" + Method + "\",\"path\":\"", P)) != std::string::npos; ++P) {
      // The text before the path is 10 characters, the method, and 10 more, so the path of a GET
      // starts at P + 23. The next quote ends it.
      const size_t End = Log.find('"', P + 20 + Method.size());
      if (Log.substr(P, End - P).find(Fragment) != std::string::npos) ++N;
    }
    return N;
  }
};

TEST(GlacierClient, ConnectsListsVaultsPageByPageAndCreatesAndDeletesThem) {
  TServed S;
  ASSERT_TRUE(S.Server.Configure(R"({"page_size": 5})"));
  // The server is new and has no vault "a", yet the client still counts as connected, with an
  // empty list.
  S.G.Connect("a");
  EXPECT_TRUE(S.G.Connected());
  EXPECT_EQ(S.G.VaultsCount(), 0);
  // The names v100 to v110 all have three digits, so text order equals number order and v110 comes
  // last.
  for (int i = 0; i < 11; ++i) {
    TVault* V = S.G.CreateVault("v" + std::to_string(100 + i));
    ASSERT_NE(V, nullptr);
    EXPECT_EQ(V->VaultName, "v" + std::to_string(100 + i));
    EXPECT_NE(V->VaultARN.find(":vaults/v" + std::to_string(100 + i)), std::string::npos);
  }
  // Connecting again makes the client load the list from the server instead of relying on the
  // vaults it has just created.
  S.G.Connect("v100");
  ASSERT_EQ(S.G.VaultsCount(), 11);
  EXPECT_EQ(S.G.GetVault(10)->VaultName, "v110");
  // Eleven vaults come in pages of 5, 5 and 1. The first request has no marker, so two requests
  // carry one.
  EXPECT_EQ(S.Requests("GET", "/-/vaults?marker="), 2);
  S.G.DeleteVault(S.Vault("v105"));
  S.G.Connect("v100");
  EXPECT_EQ(S.G.VaultsCount(), 10);
  EXPECT_EQ(S.Vault("v105"), nullptr);
}

// A refused signature is tried once, and the secret never reaches a message.
TEST(GlacierClient, AWrongSecretIsRefusedAtOnceAndNotRetried) {
  TServed S;
  // Only the client's copy changes, so the server computes a different signature for the same
  // request.
  S.G.SetSecretAccessKey(S.Server.Secret() + "x");
  try {
    S.G.Connect("needed");
    FAIL() << "connected with a wrong secret";
  } catch (const std::exception& E) {
    EXPECT_NE(std::string(E.what()).find("403"), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find("InvalidSignatureException"), std::string::npos);
    EXPECT_EQ(std::string(E.what()).find(S.Server.Secret()), std::string::npos);
  }
  EXPECT_FALSE(S.G.Connected());
  EXPECT_EQ(S.Requests("GET", "/-/vaults"), 2); // the list, then the needed vault
  TGlacier Blank;
  Blank.SetAccessKeyID(" ");
  Blank.SetSecretAccessKey("s");
  EXPECT_THROW(Blank.Connect("v"), Exception);
}

// A connection that fails is tried five times with waits of 250, 500, 750
// and 1000 ms between the attempts.
TEST(GlacierClient, AFailingConnectionIsTriedFiveTimesWithGrowingWaits) {
  TServed S(false, false);
  S.Point();
  // Point has set the keys and the region. The endpoint is then moved to a free port where nothing
  // listens, so the attempts fail on connecting.
  S.G.SetEndpoint({"http", "127.0.0.1", peers::FreeLocalPort()});
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_THROW(S.G.Connect("v"), std::exception);
  const auto Ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T0)
          .count();
  // Twice: the listing, then the needed vault; 2.5 s of waits each.
  EXPECT_GE(Ms, 5000);
  // The upper limit leaves room for a slow machine but still catches a hang.
  EXPECT_LT(Ms, 30000);
}

TEST(GlacierClient, UploadsInOneRequestAndInPartsCheckedByTheServer) {
  TServed S;
  S.G.Connect("box");
  TVault* V = S.G.CreateVault("box");
  ASSERT_NE(V, nullptr);
  TMemoryStream Small;
  // Just over one chunk, so the checksum has to be a real tree hash and not a plain digest.
  FillPattern(Small, kMiB + 17);
  AnsiString Checksum, Date;
  const AnsiString Id = V->UploadArchive(&Small, "docs/a%25.txt", Checksum, Date);
  EXPECT_FALSE(Id.empty());
  // The upload has read the stream, so it is rewound before the hash is computed again.
  Small.SetPosition(0);
  EXPECT_EQ(Checksum, TreeHashHexOfStream(&Small));
  EXPECT_FALSE(Date.empty());
  EXPECT_EQ(ReadFileText(S.Server.DataDir() + "/archives/" + Id), Bytes(Small));
  TMemoryStream Empty;
  EXPECT_THROW(V->UploadArchive(&Empty, "e", Checksum, Date), Exception);

  // 2.5 MiB in 1 MiB parts, each on its own thread over a thread-safe view.
  TMemoryStream Big;
  FillPattern(Big, 5 * kMiB / 2);
  // A stream has a single position, so parts that seek and read at the same time would disturb
  // each other without this view. Big and Shared must outlive the part threads.
  TThreadsafeStream Shared(&Big);
  TMultiPartUpload* U = V->InitiateMultipartUpload(kMiB, "big.bin");
  ASSERT_NE(U, nullptr);
  // The upload was started with the part size alone, so the stream must be set before the parts
  // can be counted: 2621440 / 1048576 rounds up to 3.
  U->Stream = &Shared;
  EXPECT_EQ(U->TotalParts(), 3);
  for (int64_t Off = 0; Off < Big.Size(); Off += kMiB)
    U->UploadPart(Off)->Start();
  // Every thread must have ended before the parts are counted and the upload is completed.
  for (int32_t i = 0; i < U->ArchivePartsCount(); ++i)
    U->GetArchivePart(i)->WaitFor();
  EXPECT_EQ(U->CompletedParts(), 3);
  EXPECT_EQ(U->GetArchivePart(2)->PartSize(), kMiB / 2);
  // The count is still 3 afterwards, so the loaded parts do not add to those already held.
  U->LoadCompletedParts();
  ASSERT_EQ(U->ArchivePartsCount(), 3);
  EXPECT_EQ(U->GetArchivePart(2)->RangeStart(), 2 * kMiB);
  const AnsiString BigId = U->Complete(Checksum, Date);
  Big.SetPosition(0);
  EXPECT_EQ(Checksum, TreeHashHexOfStream(&Big));
  EXPECT_EQ(ReadFileText(S.Server.DataDir() + "/archives/" + BigId), Bytes(Big));
  U->Delete(); // completed: no request
  EXPECT_EQ(S.Requests("DELETE", "multipart-uploads"), 0);
  // One request for each part shows that none had to be repeated.
  EXPECT_EQ(S.Requests("PUT", "multipart-uploads"), 3);
  const std::string Log = S.Server.Requests();
  // The last part starts at 2 MiB and ends at 2621440 - 1, as the range includes its last byte.
  EXPECT_NE(Log.find("\"content-range\":\"bytes 2097152-2621439/*\""), std::string::npos);

  V->DeleteArchive(Id);
  EXPECT_EQ(S.Server.State().find(Id), std::string::npos);
}

// A part whose request keeps failing ends as failed after the client's
// attempts, without taking the thread down; a new part for the offset
// completes, and an unfinished upload is aborted on the service.
TEST(GlacierClient, AFailingPartEndsFailedAndAFreshPartForItsOffsetCompletes) {
  TServed S;
  // Shortens the waits between attempts, so that five failures do not slow the test down.
  S.G.RetryStepMs = 20;
  S.G.Connect("box");
  TVault* V = S.G.CreateVault("box");
  TMemoryStream Data;
  FillPattern(Data, 2 * kMiB);
  TMultiPartUpload* U = V->InitiateMultipartUpload(kMiB, "two.bin");
  // The parts run one after the other in this thread, so the plain stream is enough.
  U->Stream = &Data;
  // Five faults use up exactly the client's five attempts, so the first part fails and the next
  // request for that offset succeeds. Unlike the refused signature above, status 500 is retried.
  ASSERT_TRUE(S.Server.Configure(
      R"({"faults": [{"method": "PUT", "path_contains": "multipart-uploads", "count": 5,
          "status": 500}]})"));
  TArchivePart* P = U->UploadPart(kMiB);
  P->ExecuteInThisThread();
  EXPECT_EQ(P->PartUploadStatus(), pusFailed);
  // A failed part is no longer found by its offset, which leaves room for a new one.
  EXPECT_EQ(U->PartWithRangeStart(kMiB), nullptr);
  EXPECT_EQ(S.Requests("PUT", "multipart-uploads"), 5);
  P = U->UploadPart(kMiB);
  P->ExecuteInThisThread();
  EXPECT_EQ(P->PartUploadStatus(), pusCompleted);
  EXPECT_EQ(U->PartWithRangeStart(kMiB), P);
  // The id is copied first because the checks after Delete still need it.
  const AnsiString UploadId = U->MultiPartUploadId;
  U->Delete();
  EXPECT_EQ(S.Requests("DELETE", "multipart-uploads/" + UploadId), 1);
  EXPECT_EQ(S.Server.State().find(UploadId), std::string::npos);
}

TEST(GlacierClient, JobsWaitTheirTimeAndTheirOutputComesWholeOrByRange) {
  TServed S;
  S.G.Connect("box");
  TVault* V = S.G.CreateVault("box");
  TMemoryStream Data;
  FillPattern(Data, 3 * kMiB + 5);
  AnsiString Checksum, Date;
  const AnsiString Id = V->UploadArchive(&Data, "docs/f%C3%BCr.txt", Checksum, Date);
  // The delay makes sure that the job is still in progress when it is first fetched.
  ASSERT_TRUE(S.Server.Configure(R"({"job_delay": 1.5})"));
  const AnsiString JobId = V->InitiateArchiveRetrieveJob(Id, "Download docs/f.txt", "");
  ASSERT_FALSE(JobId.empty());
  std::unique_ptr<TJob> J = S.G.GetVaultJob(V, JobId);
  EXPECT_FALSE(J->Completed);
  EXPECT_EQ(J->Status, jsInProgress);
  EXPECT_EQ(J->Action, jaArchiveRetrieval);
  EXPECT_EQ(J->ArchiveId, Id);
  TMemoryStream Out;
  EXPECT_THROW(J->GetOutput(&Out), Exception); // "Job is not completed", no request
  EXPECT_EQ(S.Requests("GET", "/output"), 0);
  // A TJob shows the state at the time it was fetched, so each round fetches a new one. The loop
  // gives up after 100 waits of 100 ms, about 10 seconds, and the assertion after it then stops
  // the test.
  for (int i = 0; i < 100 && !J->Completed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    J = S.G.GetVaultJob(V, JobId);
  }
  ASSERT_TRUE(J->Completed);
  EXPECT_EQ(J->Status, jsSucceeded);
  EXPECT_EQ(J->SHA256TreeHash, Checksum);
  J->GetOutput(&Out);
  EXPECT_EQ(Bytes(Out), Bytes(Data));
  TMemoryStream Part;
  // Both ends are included: 1048576 to 2097151 is exactly 1 MiB.
  J->GetOutput(&Part, kMiB, 2 * kMiB - 1);
  EXPECT_EQ(Bytes(Part), Bytes(Data).substr(kMiB, kMiB));
  V->LoadJobs();
  ASSERT_EQ(V->JobsCount(), 1);
  EXPECT_EQ(V->GetJob(0)->JobId, JobId);

  // A failed job gives no output; an inventory before the first one is
  // refused by the service; after it, the CSV lists the archive.
  ASSERT_TRUE(S.Server.Configure(R"({"job_delay": 0, "job_fail": true})"));
  J = S.G.GetVaultJob(V, V->InitiateArchiveRetrieveJob(Id, "", ""));
  EXPECT_EQ(J->Status, jsFailed);
  EXPECT_THROW(J->GetOutput(&Out), Exception);
  ASSERT_TRUE(S.Server.Configure(R"({"job_fail": false})"));
  EXPECT_THROW(V->InitiateInventoryJob(irfCSV, "  ", ""), std::exception);
  ASSERT_TRUE(S.Server.TakeInventory());
  J = S.G.GetVaultJob(V, V->InitiateInventoryJob(irfCSV, "  ", ""));
  EXPECT_EQ(J->Action, jaInventoryRetrieval);
  TStringStream Csv;
  EXPECT_EQ(J->GetOutput(&Csv), "text/csv");
  // Searching backwards from position 0 can only match at the start, so this checks that the CSV
  // begins with the header row.
  EXPECT_EQ(
      Csv.DataString().rfind("ArchiveId,ArchiveDescription,CreationDate,Size,SHA256TreeHash", 0),
      0u);
  // The description is listed in the encoded form in which it was uploaded.
  EXPECT_NE(Csv.DataString().find(Id + ",docs/f%C3%BCr.txt,"), std::string::npos);
  // The blank description was left out of the job's body.
  EXPECT_EQ(S.Server.State().find("\"description\":\"  \""), std::string::npos);
}

// Over https the server's certificate is checked: refused by default, and
// accepted when the profile trusts it.
TEST(GlacierClient, HttpsChecksTheServersCertificate) {
  TServed S(true);
  EXPECT_THROW(S.G.Connect("v"), std::exception);
  S.G.HttpSettings().CaFile = S.Server.CertFile();
  // The certificate check covers the host name as well as the issuer, so the endpoint now names
  // localhost.
  S.G.SetEndpoint({"https", "localhost", S.Server.Port()});
  // The same client connects after its earlier failure, so a refused certificate does not leave it
  // unusable.
  S.G.Connect("v");
  EXPECT_TRUE(S.G.Connected());
}

} // namespace
