// The cloud drives' request operations over real HTTP on 127.0.0.1: the
// bodies as they arrive, digests, statuses, retries, job-wide pauses, a
// dropped connection, a token refreshed before a retry, stops during waits
// and what reaches the protocol log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "../ProtocolLogCapture.h"
#include "CloudHttp.h"
#include "CloudTestSupport.h"
#include "CloudTokens.h"
#include "QVIniFiles.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace {

using namespace cloud_test;

// The scripted server of the cloud tests, its drops and delays included.
using TWireReply = TScriptedReply;
using TWireServer = TScriptedServer;

// The test drive with the real transport, delays and refresh.
class THttpDrive : public TTestDrive {
public:
  using TCustomCloudStorage::HttpsGet;
  using TTestDrive::TTestDrive;
  // The qualified calls in this class go straight to TCustomCloudStorage, past TTestDrive's own
  // versions, so its code runs here; the counters are only added on the way.
  void InitSynapse(THttpEngine* H, const void* F, void* S) override {
    TCustomCloudStorage::InitSynapse(H, F, S);
  }
  THttpEngine* EnterFHTTPUse(bool C) override { return TCustomCloudStorage::EnterFHTTPUse(C); }
  // Requests is raised before the base class does its own counting, so both counts cover the same
  // requests.
  void CountHTTPRequest() override {
    ++Requests;
    TCustomCloudStorage::CountHTTPRequest();
  }
  void LogHTTPStatistics() override { TCustomCloudStorage::LogHTTPStatistics(); }
  // Counts each call, whether or not the token changes. The tests use it to tell retries that go
  // through this step from those that skip it, as after a rate limit.
  void UpdateAuthenticationBeforeRetry(UnicodeString& U, TCoreCloudHeaders& H) override {
    ++AuthUpdates;
    TCustomCloudStorage::UpdateAuthenticationBeforeRetry(U, H);
  }
  void ProcessCloudDelays() override {
    ++Delays;
    TCustomCloudStorage::ProcessCloudDelays();
  }
  // Keeps the reply text and the attempt number as "text#attempt" before the base class acts on
  // them.
  void ProcessRateLimitMessage(const AnsiString& M, int32_t A) override {
    RateLimitMessages.push_back(M + "#" + std::to_string(A));
    TCustomCloudStorage::ProcessRateLimitMessage(M, A);
  }
  // Passes the arguments on unchanged. Declaring this override would hide the base class's other
  // HttpsGet overloads; the using line above keeps them visible.
  int32_t HttpsGet(const UnicodeString& Url, TStream* Stream, int64_t Size, bool ImmediateRetry,
                   bool CanBeEmpty, const TCoreCloudHeaders& Headers, bool ImmediatelyFailForbidden,
                   int32_t ImmediatelyFailThisCode, bool RetryOn404) override {
    return TCustomCloudStorage::HttpsGet(Url, Stream, Size, ImmediateRetry, CanBeEmpty, Headers,
                                         ImmediatelyFailForbidden, ImmediatelyFailThisCode,
                                         RetryOn404);
  }
};

// 1000 rounds of the 256 byte values make 256000 bytes. Zero, CR, LF and bytes above 127 are among
// them, so a body that is cut at a zero byte or converted as text does not compare equal.
std::string Bytes() {
  std::string B;
  for (int R = 0; R < 1000; ++R)
    for (int I = 0; I < 256; ++I)
      B += static_cast<char>(I);
  return B;
}

// The bool parameter picks the transport through SetUseWinInet, so each TEST_P runs twice, once
// per transport, and has to hold for both unless it asks GetParam().
class CloudHttp : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { Init(GetParam()); }
  // Kept apart from SetUp so that a fixture without a test parameter can pass a fixed transport.
  void Init(bool OwnSession) {
    ::mkdir(T.File("locks").c_str(), 0700);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", T.File("locks").c_str());
    // The settings are process-wide, so each test puts them on a file in its own temporary folder
    // and TearDown ends them with DoneQVUtilsSettings.
    QVUseIniWrite = new TQVIniFile(UTF8Decode(T.File("config.ini")));
    QVUseIniRead = nullptr;
    Session.TokenProtector = &Protector;
    // The counter goes up with each set-up, giving HttpTest1, HttpTest2 and so on, so tests in one
    // process do not share a section name.
    D.RC_INI_PROT_SECTION = UTF8Decode("HttpTest" + std::to_string(++Counter));
    D.SetSessionData(&Session);
    // Milliseconds. The pauses between attempts grow from it with the square of the attempt
    // number, 10, 40, 90, which keeps even the five-attempt cases short.
    D.cRetryDelay = 10;
    D.cMinimumRequestDistanceTicks = 1;
    D.SetUseWinInet(OwnSession);
  }
  void TearDown() override {
    // The hook is static and outlives the test. A test that ends early could leave it reading a
    // flag that was local to that test.
    TCloudHost::AbortRequested = nullptr;
    DoneQVUtilsSettings();
  }
  // Sends one upload to the server's /up and returns the answer's text. The status goes to Code
  // and the answer's headers to ReplyHeaders, both members of the fixture, so check them before
  // the next Put.
  AnsiString Put(const TWireServer& S, THTTPCommand Kind, TStream* Src,
                 const AnsiString& Custom = "", bool Immediate = false,
                 std::vector<int32_t> Tolerate = {}, TCoreCloudHeaders H = {},
                 AnsiString* Md5 = nullptr, AnsiString* Sha1 = nullptr,
                 TMD5Context* Multi = nullptr, bool Last = false,
                 TCloudSHA1Context* ShaCtx = nullptr, const AnsiString& DoNot = "") {
    return D.DuzHttpsPut(S.Url("/up?x=1"), H, Custom, Kind, Code, Src, Md5, Sha1, Tolerate,
                         "application/octet-stream", Immediate, Multi, Last, false, DoNot, false,
                         nullptr, 10, ShaCtx, &ReplyHeaders);
  }

  // Shared by all instances of the fixture, since gtest makes a new one for each test.
  static inline int Counter = 0;
  TempDir T{"cloudhttp"};
  std::unique_ptr<EnvVarScope> Locks;
  TRecordingLink Link;
  TResourceProtector Protector{u"tokens"};
  TSessionData Session;
  // Declared after Link, Protector and Session, so it is destroyed before them: it was given
  // pointers to Link and Session.
  THttpDrive D{&Link};
  int32_t Code = 0;
  AnsiString ReplyHeaders;
};

// For tests that set the transport themselves or do not depend on it. They are TEST_F and have no
// parameter, so SetUp must not reach GetParam().
class CloudHttpOneTransport : public CloudHttp {
protected:
  void SetUp() override { Init(false); }
};

INSTANTIATE_TEST_SUITE_P(Transports, CloudHttp, ::testing::Values(false, true),
                         [](const auto& I) { return I.param ? "OwnSession" : "ThreadObject"; });

TEST_P(CloudHttp, EveryBodyKindArrivesByteExactWithItsVerbAndType) {
  const std::string Data = Bytes();
  const std::string B = "--" + MultipartBoundary;
  struct TCase {
    THTTPCommand Kind;
    const char* Verb;
    // An empty Framing means the body is the custom data followed by the source; any other value
    // means multipart lines go round both. The text itself only labels the trace.
    std::string Type, Framing;
  } Cases[] = {
      {cbhcPost, "POST", "application/octet-stream", ""},
      {cbhcPut, "PUT", "application/octet-stream", ""},
      {cbhcPatch, "PATCH", "application/octet-stream", ""},
      {cbhcMove, "MOVE", "application/octet-stream", ""},
      {cbhcPostMultiPart, "POST", "multipart/form-data; boundary=" + MultipartBoundary, "form"},
      {cbhcPutMultiPart, "PUT", "multipart/form-data; boundary=" + MultipartBoundary, "form"},
      {cbhcPatchMultiPart, "PATCH", "multipart/form-data; boundary=" + MultipartBoundary, "form"},
      {cbhcPostMultiPartRelated, "POST",
       "multipart/related; boundary=\"" + MultipartBoundary + "\"", "rel"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Verb + std::string(" ") + C.Framing);
    // A new server for each case, so its request list holds this case's request alone.
    TWireServer S({{201, "X-Id: 9\r\n", "{\"id\":\"9\"}"}});
    TStringStream Src(Data);
    TCoreCloudHeaders H;
    // The caller's Content-Type must lose to the one that belongs to the body kind, while X-Meta
    // must go through. Header values are given with their line end.
    AddCoreCloudHeader(H, u"Content-Type", u"text/wrong\r\n");
    AddCoreCloudHeader(H, u"X-Meta", u"m\r\n");
    // The custom data brings the first part's head and text and also the boundary line that opens
    // the second part. The upload code adds just the first boundary line and the closing one.
    const AnsiString Custom = "part-head\r\n\r\n{\"name\":\"x\"}\r\n" + B + "\r\n\r\n";
    EXPECT_EQ(Put(S, C.Kind, &Src, Custom, false, {}, H), "{\"id\":\"9\"}");
    EXPECT_EQ(Code, 201);
    EXPECT_NE(ReplyHeaders.find("X-Id: 9\r\n"), std::string::npos);
    const auto Q = S.Requests();
    ASSERT_EQ(Q.size(), 1u);
    EXPECT_EQ(Q[0].Line, std::string(C.Verb) + " /up?x=1 HTTP/1.1");
    EXPECT_EQ(Q[0].Header("Content-Type"), C.Type);
    EXPECT_EQ(Q[0].Header("X-Meta"), "m");
    // Plain bodies are the custom data and the 256000 bytes. Multipart ones are longer by twice
    // the length of B plus 8: B and CR LF in front, then CR LF, B, two dashes and CR LF behind.
    const std::string Want =
        C.Framing.empty() ? Custom + Data : B + "\r\n" + Custom + Data + "\r\n" + B + "--\r\n";
    EXPECT_EQ(Q[0].Body.size(), Want.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 256000 bytes; the
    // size check above gives the first hint.
    EXPECT_TRUE(Q[0].Body == Want);
  }
  // Without a stream, the custom data is the body; a PUT of an empty body
  // says so.
  TWireServer S({{200, "", ""}});
  EXPECT_EQ(Put(S, cbhcPost, nullptr, "{\"a\":1}"), "");
  AnsiString Resp;
  // The resource comes without a leading slash, and the request line below shows that one is put
  // in between.
  EXPECT_EQ(D.HttpsUpdate(UTF8Decode(S.Origin()), u"res/1", {}, "", Resp, false, false), 200);
  const auto Q = S.Requests();
  ASSERT_EQ(Q.size(), 2u);
  EXPECT_EQ(Q[0].Body, "{\"a\":1}");
  EXPECT_EQ(Q[1].Line, "PUT /res/1 HTTP/1.1");
  EXPECT_EQ(Q[1].Header("Content-Length"), "0");
}

TEST_P(CloudHttp, DigestsCoverTheSourceOnlyAndAChunkedUploadKeepsOneMD5) {
  const std::string Data = Bytes();
  TWireServer S({{200, "", "ok"}});
  TStringStream Src(Data);
  // Both start with other text, so the checks also show that the call replaces what the caller's
  // variables held.
  AnsiString Md5 = "keep", Sha1 = "old";
  Put(S, cbhcPostMultiPart, &Src, "head\r\n\r\n", false, {}, {}, &Md5, &Sha1);
  // Computed independently over the 256000 source bytes.
  EXPECT_EQ(Md5, "1DA708A75E25110B1341D16814FEB52D");
  EXPECT_EQ(Sha1, "4DB96121B29822369E89D5E17FF2582FC47E10A2");
  // Three chunks with the caller's context: the digest comes with the last.
  TMD5Context Ctx;
  // The caller starts the MD5 context once, before the first chunk. Starting it again between
  // chunks would leave a digest of the last chunks only.
  MD5Init(Ctx);
  TCloudSHA1Context ShaCtx;
  // The chunks are 100000, 100000 and 56000 bytes long.
  const size_t Cuts[] = {0, 100000, 200000, Data.size()};
  Md5 = "untouched";
  for (int I = 0; I < 3; ++I) {
    TStringStream Chunk(Data.substr(Cuts[I], Cuts[I + 1] - Cuts[I]));
    // Last is true only for the third chunk, and Md5 keeps "untouched" until then. The SHA1
    // context is not finished by the upload; the caller takes its digest after the loop.
    Put(S, cbhcPut, &Chunk, "", false, {}, {}, &Md5, nullptr, &Ctx, I == 2, &ShaCtx);
    if (I < 2) {
      EXPECT_EQ(Md5, "untouched");
    }
  }
  EXPECT_EQ(Md5, "1DA708A75E25110B1341D16814FEB52D");
  EXPECT_EQ(ShaCtx.FinalHex(), "4DB96121B29822369E89D5E17FF2582FC47E10A2");
  const size_t Before = S.Requests().size();
  TStringStream Again(Data);
  if (!GetParam()) {
    try {
      // Asks for a SHA1 result and passes a SHA1 context as well. The thread object's path refuses
      // that before anything is sent, so the request count stays where it was.
      Put(S, cbhcPut, &Again, "", false, {}, {}, nullptr, &Sha1, nullptr, false, &ShaCtx);
      FAIL() << "no exception";
    } catch (const Exception& E) {
      EXPECT_EQ(UTF8Encode(E.Message()), "Can't have two SHA1 contexts");
    }
    EXPECT_EQ(S.Requests().size(), Before);
  }
}

TEST_P(CloudHttp, UploadStatusesDecideSuccessRetryAndTheFinalException) {
  TStringStream Src("abc");
  {
    // 308 passes untolerated; a tolerated code passes; others fail.
    TWireServer S({{308, "Range: bytes=0-2\r\n", ""}, {409, "", "conflict"}});
    Put(S, cbhcPut, &Src);
    EXPECT_EQ(Code, 308);
    // 409 is in the list of tolerated codes, so its text comes back as a normal answer; in the
    // table below the same status without the list ends in an exception.
    EXPECT_EQ(Put(S, cbhcPut, &Src, "", true, {409}), "conflict");
  }
  // The reply's text counts as much as its status. A 403 "forbidden" is sent once, a 403
  // "userRateLimitExceeded" five times, and 401 differs in the same way between "Unauthorized" and
  // "Invalid Credentials". A plain 500 is repeated only with Immediate set.
  struct TCase {
    int Status;
    std::string Body;
    bool Immediate;
    size_t Attempts;
    // A leading "*" means the message is compared from ": " and the reply's text to its end;
    // without it, the message only has to start with the given text.
    std::string Message; // of EQVFTPErrorDoNotRetry; "" for another class
  } Cases[] = {
      {507, "full", true, 1, "CLOUD STORAGE FULL - HTTP ERROR 507: "},
      {403, "{\"reason\":\"quotaExceeded\"}", true, 1, "*: {\"reason\":\"quotaExceeded\"}"},
      {400, "bad meta", false, 1, "*: bad meta"},
      {400, "name is invalid", true, 1, "*: name is invalid"},
      {409, "exists", true, 1, "*: exists"},
      {404, "gone", true, 1, ""},
      {401, "Unauthorized", true, 1, ""},
      {403, "forbidden", true, 1, ""},
      {500, "oops", false, 1, ""},
      {500, "oops", true, 5, ""},
      {401, "Invalid Credentials", true, 5, ""},
      {403, "userRateLimitExceeded", true, 5, ""},
      {500, "DNRE busy", true, 5, "*: DNRE busy"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Status) + " " + C.Body);
    // The server has one reply and gives it again for further requests, so the number of attempts
    // is limited by the drive alone.
    TWireServer S({{C.Status, "", C.Body}});
    bool DoNotRetry = false, Other = false;
    std::string Msg;
    try {
      // "DNRE" is the text that changes the class of the final exception, not the number of
      // attempts: 500 "oops" and 500 "DNRE busy" are both sent five times, but only the second
      // ends in EQVFTPErrorDoNotRetry.
      Put(S, cbhcPut, &Src, "", C.Immediate, {}, {}, nullptr, nullptr, nullptr, false, nullptr,
          "DNRE");
    } catch (const EQVFTPErrorDoNotRetry& E) {
      DoNotRetry = true;
      Msg = UTF8Encode(E.Message());
    } catch (const Exception&) {
      // EQVFTPErrorDoNotRetry is caught above, so this marks exceptions of another class only.
      Other = true;
    }
    EXPECT_EQ(S.Requests().size(), C.Attempts);
    EXPECT_EQ(Code, C.Status);
    if (C.Message.empty()) {
      EXPECT_TRUE(Other);
    } else {
      ASSERT_TRUE(DoNotRetry);
      if (C.Message[0] == '*') {
        // For 400 "bad meta" the part of Msg from ": bad meta" on must equal ": bad meta", so
        // nothing may follow the reply's text.
        EXPECT_EQ(Msg.substr(Msg.find(": " + C.Body) + 0), C.Message.substr(1)) << Msg;
      } else {
        // rfind with position 0 finds the text only at the very start, so this is a "starts with"
        // check.
        EXPECT_EQ(Msg.rfind(C.Message, 0), 0u) << Msg;
      }
    }
  }
}

TEST_P(CloudHttp, RetriesPauseTheWholeJobAndARateLimitAlsoReadsRetryAfter) {
  TStringStream Src("abc");
  {
    // Pauses after attempts 1, 2, 3: 10, 40, 90 ms.
    TWireServer S({{503, "", ""}, {503, "", ""}, {503, "", ""}, {200, "", "ok"}});
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Put(S, cbhcPut, &Src, "", true), "ok");
    // 10 + 40 + 90 make 140 ms; the bound leaves 5 ms for the clock's coarseness.
    EXPECT_GE(SecondsSince(T0), 0.135);
    EXPECT_EQ(S.Requests().size(), 4u);
    // One call before each of the three retries, none before the first attempt.
    EXPECT_EQ(D.AuthUpdates, 3);
  }
  // The 503 retries above left it at 3, and the rate-limit block below expects 0.
  D.AuthUpdates = 0;
  D.CurrentlyUploading = true;
  Session.JobSpecificMaxParallelUploads = 3.0;
  {
    TWireServer S({{429, "", "{\"error\":\"x\",\"retry_after\": 1}"}, {200, "", "ok"}});
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Put(S, cbhcPut, &Src, "", true), "ok");
    // The pause is the one second named in the reply, far above the 10 ms this drive waits after
    // its first attempt.
    EXPECT_GE(SecondsSince(T0), 0.95);
    // No refresh after a rate limit; the upload share went down twice
    // (the drive uploads and it is the first attempt), then up by 0.1.
    EXPECT_EQ(D.AuthUpdates, 0);
    EXPECT_NEAR(Session.JobSpecificMaxParallelUploads.load(), 1.0, 1e-9);
  }
  {
    // Here the text holds no retry_after, so the second can only come from the header.
    TWireServer S({{429, "Retry-After: 1\r\n", "slow"}, {200, "", "ok"}});
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Put(S, cbhcPut, &Src, "", true), "ok");
    EXPECT_GE(SecondsSince(T0), 0.95);
  }
  // Kind 0 is HttpsUpdate and 1 is HttpsDelete; both wait for Retry-After just as an upload does.
  for (int Kind = 0; Kind < 2; ++Kind) {
    SCOPED_TRACE(Kind);
    TWireServer S({{429, "Retry-After: 1\r\n", "slow"}, {200, "", "ok"}});
    const auto T0 = std::chrono::steady_clock::now();
    AnsiString R;
    if (Kind == 0)
      EXPECT_EQ(D.HttpsUpdate(UTF8Decode(S.Origin()), u"/r", {}, "d", R, true, true), 200);
    else
      EXPECT_EQ(D.HttpsDelete(UTF8Decode(S.Origin()), u"/r", {}, "", R, true, false, ""), 200);
    EXPECT_GE(SecondsSince(T0), 0.95);
    EXPECT_EQ(S.Requests().size(), 2u);
  }
  // The body's key with or without a blank; other texts leave no pause.
  for (const char* Msg : {"{\"retry_after\":2}", "{\"retry_after\": 2, \"x\":1}"}) {
    // Set back to zero first, so that only the pause of this message is measured.
    Session.LockStamp = 0;
    D.ProcessRateLimitMessage(Msg, 2);
    // LockStamp holds the tick, in milliseconds, at which the job's pause ends. Two seconds leave
    // at most 2000, and the lower bound allows 200 ms to pass before the check.
    const int64_t Left = Session.LockStamp - TickCount64Offset();
    EXPECT_GT(Left, 1800) << Msg;
    EXPECT_LE(Left, 2000) << Msg;
  }
  for (const char* Msg : {"{\"retry_after\":0}", "{\"retry_after\":\"soon\"}", "retry_after: 5",
                          "{\"retry_after\":-3}"}) {
    // Zero, a text, a message that is not JSON and a negative number must each leave the stamp at
    // 0, which means no pause.
    Session.LockStamp = 0;
    D.ProcessRateLimitMessage(Msg, 2);
    EXPECT_EQ(Session.LockStamp.load(), 0) << Msg;
  }
  // A service's pause is bounded.
  D.ProcessRateLimitMessage("{\"retry_after\":99999999}", 2);
  // Taken as seconds the number would stop the job for years; the pause is held to 600000 ms, ten
  // minutes.
  EXPECT_LE(Session.LockStamp - TickCount64Offset(), 600000);
  Session.LockStamp = 0;
}

TEST_P(CloudHttp, ADroppedConnectionIsRetriedAndAnExpiredTokenRefreshedOnce) {
  TStringStream Src("payload");
  {
    // Status -1 makes the server read the request and drop the connection instead of answering.
    TWireServer S({{-1, "", "", 0}, {200, "", "done"}});
    EXPECT_EQ(Put(S, cbhcPut, &Src, "", true), "done");
    const auto Q = S.Requests();
    ASSERT_EQ(Q.size(), 2u);
    EXPECT_EQ(Q[0].Body, "payload");
    // The first attempt used the stream up, so a whole second body shows that the retry goes back
    // to the start of the source.
    EXPECT_EQ(Q[1].Body, "payload");
  }
  const int Before = D.Refreshes;
  D.SetTokens_Access_Refresh(u"old-tok", u"r1");
  // RefreshTo is the token the test drive hands out when it is asked to refresh.
  D.RefreshTo = u"new-tok";
  TWireServer S({{401, "", "{\"error\":\"token expired\"}"}, {200, "", "done"}});
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Authorization", u"Bearer old-tok\r\n");
  // The old token stands both in the header and in the URL, and the retry must carry the new one
  // in both places.
  EXPECT_EQ(D.DuzHttpsPut(S.Url("/up?access_token=old-tok"), H, "", cbhcPut, Code, &Src, nullptr,
                          nullptr, {}, "text/plain", true, nullptr, false, false, "", false,
                          nullptr, 10, nullptr, nullptr),
            "done");
  const auto Q = S.Requests();
  ASSERT_EQ(Q.size(), 2u);
  EXPECT_EQ(Q[0].Header("Authorization"), "Bearer old-tok");
  EXPECT_EQ(Q[1].Header("Authorization"), "Bearer new-tok");
  EXPECT_EQ(Q[1].Line, "PUT /up?access_token=new-tok HTTP/1.1");
  EXPECT_EQ(Q[1].Body, "payload");
  EXPECT_EQ(D.Refreshes - Before, 1);
  // Without "expired" a 401 is no reason to try again.
  TWireServer Denied({{401, "", "Unauthorized"}});
  // Immediate retry is on, so it is the reply's text that ends this after one request.
  EXPECT_THROW(Put(Denied, cbhcPut, &Src, "", true), Exception);
  EXPECT_EQ(Denied.Requests().size(), 1u);
}

// Another connection of the job renewed the token after this request was
// built: the retry carries the token as it is now, not the expired one.
TEST_P(CloudHttp, ARetryCarriesTheTokenAnotherConnectionRenewedMeanwhile) {
  TStringStream Src("payload");
  D.SetTokens_Access_Refresh(u"new-tok", u"r1");
  // The same token the drive already holds, so the retry carries new-tok whether or not a refresh
  // takes place on the way.
  D.RefreshTo = u"new-tok";
  TWireServer S({{401, "", "{\"error\":\"token expired\"}"}, {200, "", "done"}});
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Authorization", u"Bearer stale-tok\r\n");
  EXPECT_EQ(D.DuzHttpsPut(S.Url("/up?access_token=stale-tok"), H, "", cbhcPut, Code, &Src, nullptr,
                          nullptr, {}, "text/plain", true, nullptr, false, false, "", false,
                          nullptr, 10, nullptr, nullptr),
            "done");
  const auto Q = S.Requests();
  ASSERT_EQ(Q.size(), 2u);
  EXPECT_EQ(Q[0].Header("Authorization"), "Bearer stale-tok");
  EXPECT_EQ(Q[1].Header("Authorization"), "Bearer new-tok");
  EXPECT_EQ(Q[1].Line, "PUT /up?access_token=new-tok HTTP/1.1");
}

TEST_P(CloudHttp, AStopEndsAPauseAndARequestAtOnce) {
  std::atomic<bool> Stop{false};
  // The hook's lambda captures nothing, so it reaches the local flag through a static pointer. The
  // pointer is set anew in each run, because Stop is a new variable every time.
  static std::atomic<bool>* StopP;
  StopP = &Stop;
  TCloudHost::AbortRequested = [] { return StopP->load(); };
  std::thread Stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Stop = true;
  });
  // A pause of 30 seconds is already running for the job when the GET begins; the stop after 200
  // ms has to end it.
  Session.LockStamp = TickCount64Offset() + 30000;
  TWireServer S({{200, "", "x"}});
  auto T0 = std::chrono::steady_clock::now();
  EXPECT_THROW(D.DuzHttpsGet2(S.Url("/a"), {}, true), EQVFTPCanceled);
  EXPECT_LT(SecondsSince(T0), 1.5);
  Stopper.join();
  // The pause is waited out before sending, so a stop during it means that nothing reaches the
  // server.
  EXPECT_EQ(S.Requests().size(), 0u);
  // Otherwise the rest of the 30 seconds would hold the next upload back, and the stop would come
  // before its request reached the server.
  Session.LockStamp = 0;
  // A request whose answer does not come.
  Stop = false;
  TWireServer Slow({{200, "", "late", 20000}});
  std::thread Stopper2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Stop = true;
  });
  T0 = std::chrono::steady_clock::now();
  TStringStream Src("abc");
  EXPECT_THROW(Put(Slow, cbhcPut, &Src, "", true), EQVFTPCanceled);
  EXPECT_LT(SecondsSince(T0), 2.0);
  Stopper2.join();
  // The cancel is final: the upload was sent with immediate retry on, yet no second request
  // follows.
  EXPECT_EQ(Slow.Requests().size(), 1u);
  TCloudHost::AbortRequested = nullptr;
}

TEST_P(CloudHttp, ThreadsOfOneDriveSendAtTheSameTimeEachOnItsOwnObject) {
  THttpDrive Shared;
  Shared.RC_INI_PROT_SECTION = D.RC_INI_PROT_SECTION + u"S";
  Shared.SetSessionData(&Session);
  Shared.cMinimumRequestDistanceTicks = 1;
  Shared.SetUseWinInet(GetParam());
  // Each answer takes 30 ms, which gives requests of the four threads time to overlap.
  TWireServer S({{200, "", "same", 30}});
  std::vector<std::thread> Threads;
  std::atomic<int> Good{0};
  for (int I = 0; I < 4; ++I)
    Threads.emplace_back([&] {
      for (int K = 0; K < 3; ++K) {
        AnsiString Got;
        // Answer and status are locals of the thread; the fixture's Code would be written by four
        // threads at once.
        int32_t C = 0;
        Shared.DuzHttpsGet2016(S.Url("/t"), Got, C);
        if (Got == "same" && C == 200) ++Good;
      }
      // Each thread clears what it holds for this drive itself, before it ends and while Shared
      // still exists.
      ClassThreadVars->CleanUpForOwner(&Shared);
    });
  for (std::thread& T : Threads)
    T.join();
  // Four threads with three requests each; the server's list and the drive's own counter must come
  // to the same 12.
  EXPECT_EQ(Good, 12);
  EXPECT_EQ(S.Requests().size(), 12u);
  EXPECT_EQ(Shared.FHTTPRequestCount.load(), 12);
}

TEST_P(CloudHttp, TheRetryingGetCountsItsAttemptsByTheRules) {
  struct TCase {
    std::vector<TWireReply> Replies;
    // Immediate and Worker each allow a retry on their own: a 500 with neither fails after one
    // request, with either it gets a second. A 404 is repeated only with RetryOn404, and a 400 is
    // not repeated although Immediate is set.
    bool Immediate, Worker, RetryOn404;
    size_t Attempts;
    bool Fails;
  } Cases[] = {
      {{{500, "", "e", 0}, {200, "", "ok", 0}}, true, false, false, 2, false},
      {{{500, "", "e", 0}}, false, false, false, 1, true},
      {{{500, "", "e", 0}, {200, "", "ok", 0}}, false, true, false, 2, false},
      {{{404, "", "nf", 0}, {200, "", "ok", 0}}, true, false, false, 1, true},
      {{{404, "", "nf", 0}, {200, "", "ok", 0}}, true, false, true, 2, false},
      {{{400, "", "bad", 0}}, true, false, false, 1, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Replies[0].Status) + (C.Worker ? " worker" : ""));
    TWireServer S(C.Replies);
    // Longer than "ok", so the check fails if the GET overwrites the start and leaves the old
    // tail, or keeps the text of the failed attempt.
    TStringStream Into("old content longer than the answer");
    // The flag belongs to the thread, not to the drive, so it is put back after each case;
    // otherwise the next ones would run as workers too.
    CloudWorkerThreadFlag() = C.Worker;
    bool Failed = false;
    try {
      EXPECT_EQ(D.HttpsGet(S.Url("/g"), &Into, -1, C.Immediate, true, {}, false, 0, C.RetryOn404),
                200);
      EXPECT_EQ(Into.DataString(), "ok");
    } catch (const EQVFTPErrorDoNotRetry&) {
      Failed = true;
    }
    CloudWorkerThreadFlag() = false;
    EXPECT_EQ(Failed, C.Fails);
    EXPECT_EQ(S.Requests().size(), C.Attempts);
  }
}

// Where the drive class says a 403 is a refusal, the GET and the POST give
// up after one request (the default repeats it, seconds apart); a 403 whose
// reply marks a rate limit, in any letter case, waits and is asked again.
TEST_P(CloudHttp, AForbiddenIsARefusalWhereTheDriveClassSaysSo) {
  D.cForbiddenIsRefusal = true;
  const std::string Refused = "{\"error\":{\"code\":\"forbidden\",\"message\":\"no access\"}}";
  const std::string Limited = "{\"error\":{\"reason\":\"userRATELIMITExceeded\"}}";
  {
    TWireServer S({{403, "", Refused}, {200, "", "ok"}});
    TStringStream Into("");
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_THROW(D.HttpsGet(S.Url("/g"), &Into, -1, true, true, {}, false, 0, false),
                 EQVFTPErrorDoNotRetry);
    // Stays under the default's delay of seconds, so a wait that ends in giving up would also
    // show.
    EXPECT_LT(SecondsSince(T0), 0.9);
    EXPECT_EQ(S.Requests().size(), 1u);
  }
  {
    TWireServer S({{403, "", Limited}, {200, "", "ok"}});
    TStringStream Into("");
    EXPECT_EQ(D.HttpsGet(S.Url("/g"), &Into, -1, true, true, {}, false, 0, false), 200);
    EXPECT_EQ(Into.DataString(), "ok");
    EXPECT_EQ(S.Requests().size(), 2u);
  }
  {
    TWireServer S({{403, "", Refused}, {403, "", Refused}, {200, "", "ok"}});
    AnsiString R;
    const auto T0 = std::chrono::steady_clock::now();
    // The flag after R decides how the refusal is reported: with false the 403 is returned, with
    // true EHTTPError is thrown.
    EXPECT_EQ(D.HttpsPost(S.OriginW(), u"/p", {}, "", R, false, true, false), 403);
    EXPECT_THROW(D.HttpsPost(S.OriginW(), u"/p", {}, "", R, true, true, false), EHTTPError);
    EXPECT_LT(SecondsSince(T0), 0.9);
    // One request for each call. The third reply is there to be noticed: a repeat would move on
    // towards it and could end in 200.
    EXPECT_EQ(S.Requests().size(), 2u);
  }
  {
    TWireServer S({{403, "", Limited}, {200, "", "ok"}});
    AnsiString R;
    EXPECT_EQ(D.HttpsPost(S.OriginW(), u"/p", {}, "", R, false, true, false), 200);
    EXPECT_EQ(R, "ok");
    EXPECT_EQ(S.Requests().size(), 2u);
  }
}

TEST_P(CloudHttp, PutAndDeleteOfAResource) {
  {
    TWireServer S({{500, "", "e"}});
    AnsiString R;
    // The first flag after R allows the retries and the second asks for an exception. So this call
    // makes five attempts and returns 500, and the one below with the flags swapped throws.
    EXPECT_EQ(D.HttpsUpdate(UTF8Decode(S.Origin()), u"/r", {}, "data", R, true, false), 500);
    EXPECT_EQ(S.Requests().size(), 5u);
    EXPECT_EQ(S.Requests()[0].Body, "data");
    EXPECT_THROW(D.HttpsUpdate(UTF8Decode(S.Origin()), u"/r", {}, "data", R, false, true),
                 Exception);
  }
  {
    TWireServer S({{204, "", ""}, {404, "", "missing"}});
    AnsiString R;
    EXPECT_EQ(D.HttpsDelete(UTF8Decode(S.Origin()), u"/r/1", {}, "body", R, true, false, ""), 204);
    EXPECT_THROW(D.HttpsDelete(UTF8Decode(S.Origin()), u"/r/1", {}, "", R, true, false, ""),
                 Exception);
    const auto Q = S.Requests();
    ASSERT_EQ(Q.size(), 2u);
    EXPECT_EQ(Q[0].Line, "DELETE /r/1 HTTP/1.1");
    // Only the session of its own sends a body with a DELETE.
    EXPECT_EQ(Q[0].Body, GetParam() ? "body" : "");
    // The 404 threw, yet its text is in R: the answer is stored before the exception is raised.
    EXPECT_EQ(R, "missing");
  }
}

TEST_P(CloudHttp, APackedAnswerArrivesUnpackedWhenAskedFor) {
  const std::string Plain = "{\"entries\":[" + std::string(20000, ' ') + "]}";
  z_stream Z{};
  // 16 added to the window bits makes zlib write a gzip header and trailer instead of its own, to
  // match the Content-Encoding sent below.
  ASSERT_EQ(deflateInit2(&Z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Z_FINISH must get everything out in one call, so the buffer has the size deflateBound gives
  // and 32 bytes to spare.
  std::string Packed(deflateBound(&Z, Plain.size()) + 32, '\0');
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Plain.data()));
  Z.avail_in = static_cast<uInt>(Plain.size());
  Z.next_out = reinterpret_cast<Bytef*>(Packed.data());
  Z.avail_out = static_cast<uInt>(Packed.size());
  ASSERT_EQ(deflate(&Z, Z_FINISH), Z_STREAM_END);
  // Cut to the bytes really written, or the server would send the zero bytes behind them as part
  // of the answer.
  Packed.resize(Z.total_out);
  deflateEnd(&Z);
  TWireServer S({{200, "Content-Encoding: gzip\r\n", Packed}});
  AnsiString Got;
  D.DuzHttpsGet2016(S.Url("/list"), Got, Code);
  EXPECT_EQ(Code, 200);
  EXPECT_TRUE(Got == Plain);
  ASSERT_EQ(S.Requests().size(), 1u);
  // The caller passed no headers; DuzHttpsGet2016 asks for gzip by itself.
  EXPECT_EQ(S.Requests()[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(S.Requests()[0].Line, "GET /list HTTP/1.1");
}

TEST_P(CloudHttp, RedirectsAreFollowedTwiceAtMostAndCanDropTheHeaders) {
  const TScriptedReply Moved{302, "Location: /file\r\n", ""}, Content{200, "", "content"};
  // The replies are used in order: the first round of the loop takes the first two, the second
  // round the last two. So Q[1] and Q[3] are the requests that followed a redirect.
  TWireServer S({Moved, Content, Moved, Content});
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Authorization", u"Bearer t\r\n");
  for (bool Remove : {false, true}) {
    TStringStream Into("older and longer content here");
    D.DuzHttpsGet(S.Url("/dl"), H, &Into, 0, Remove);
    EXPECT_EQ(Into.DataString(), "content");
  }
  const auto Q = S.Requests();
  ASSERT_EQ(Q.size(), 4u);
  EXPECT_EQ(Q[1].Line, "GET /file HTTP/1.1");
  EXPECT_EQ(Q[1].Header("Authorization"), "Bearer t");
  // Q[3] belongs to the round with Remove set, the only difference from Q[1], which kept the
  // header.
  EXPECT_EQ(Q[3].Header("Authorization"), "");
  // Another origin never gets the first one's credentials.
  TWireServer Target({Content});
  TWireServer Away({{302, "Location: " + Target.Origin() + "/file\r\n", ""}});
  TStringStream Into;
  // Remove is false here, so the header is dropped because of the other origin alone; a different
  // port on the same address is enough for that.
  D.DuzHttpsGet(Away.Url("/dl"), H, &Into, 0, false);
  EXPECT_EQ(Into.DataString(), "content");
  ASSERT_EQ(Target.Requests().size(), 1u);
  EXPECT_EQ(Target.Requests()[0].Header("Authorization"), "");
  // An empty Loc is a redirect without a target, which ends after one request. With a target that
  // redirects again there are three requests, the first and the two that are followed; both end
  // with the same message.
  for (const std::string& Loc : {std::string(), std::string("Location: /again\r\n")}) {
    TWireServer Loop({{307, Loc, ""}});
    TStringStream Into;
    try {
      D.DuzHttpsGet(Loop.Url("/dl"), {}, &Into, 0, false);
      FAIL() << "no exception";
    } catch (const EHTTPSendException& E) {
      EXPECT_EQ(UTF8Encode(E.Message()), "Too many redirects (307)");
    }
    EXPECT_EQ(Loop.Requests().size(), Loc.empty() ? 1u : 3u);
  }
}

TEST_P(CloudHttp, NoCredentialReachesTheProtocolLog) {
  TempDir L("cloudhttplog");
  ::mkdir(L.File("logs").c_str(), 0700);
  // The POST gets the 401 and then the 200, and the GET after it gets the 200 again. Both texts
  // carry a token, so replies are covered as well as requests.
  TWireServer S({{401, "", "{\"error\":\"token expired\",\"access_token\":\"SEKRIT-R\"}"},
                 {200, "", "{\"access_token\":\"SEKRIT-OK\"}"}});
  const std::string Failure = protocol_logs::WithProtocolLog(L.File("logs"), [&] {
    D.FLogLevel = llDetail;
    // Each credential here contains SEKRIT, whether in the URL, a header, a body, a reply or the
    // refresh, so one search at the end covers them all.
    D.SetTokens_Access_Refresh(u"SEKRIT-A", u"SEKRIT-RF");
    D.RefreshTo = u"SEKRIT-B";
    TCoreCloudHeaders H;
    AddCoreCloudHeader(H, u"Authorization", u"Bearer SEKRIT-A\r\n");
    TStringStream Src("client_secret=SEKRIT-S");
    D.DuzHttpsPut(S.Url("/up?access_token=SEKRIT-A&signature=SEKRIT-G"), H, "", cbhcPost, Code,
                  &Src, nullptr, nullptr, {}, "text/plain", true, nullptr, false, false, "", false,
                  nullptr, 10, nullptr, nullptr);
    TStringStream Into;
    D.HttpsGet(S.Url("/g?access_token=SEKRIT-A"), &Into, -1, true, true, H, false, 0, false);
  });
  // An empty text means that the calls inside ended without an error; otherwise the log would
  // cover only part of them.
  EXPECT_EQ(Failure, "");
  const std::string Log = protocol_logs::ReadAll(L.File("logs"));
  // These two checks make sure the requests were logged at all, since an empty log would pass the
  // search for SEKRIT.
  EXPECT_NE(Log.find("HTTP REQUEST OPENED"), std::string::npos) << Log;
  EXPECT_NE(Log.find("HTTPS GET:"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("SEKRIT"), std::string::npos) << Log;
}

// A stream that claims a size and refuses to be read: enough to see the
// choice of transport before the first byte goes out.
class TClaimedSizeStream : public TStream {
public:
  explicit TClaimedSizeStream(int64_t Size) : FSize(Size) {}
  int32_t Read(void*, int32_t) override { throw EInternetError(u"not readable"); }
  int32_t Write(const void*, int32_t) override { return 0; }
  // Keeps a position for all three origins, so a size found by seeking agrees with GetSize:
  // Seek(0, soEnd) returns FSize.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    FPos = Origin == soBeginning ? Offset : Origin == soEnd ? FSize + Offset : FPos + Offset;
    return FPos;
  }
  int64_t GetSize() override { return FSize; }

private:
  int64_t FSize, FPos = 0;
};

TEST_F(CloudHttpOneTransport, BodiesAbove3GiBMoveTheDriveToTheThreadObjectForGood) {
  TWireServer S({{200, "", ""}});
  // 3 * 1024 * 1024 * 1024 is 3221225472. A body of exactly that size stays on the drive's own
  // session, one byte more moves the drive off it.
  for (const int64_t Size : {int64_t(3221225472), int64_t(3221225473)}) {
    // Set again for each size, because an upload above the limit switches it off for the drive.
    D.SetUseWinInet(true);
    TClaimedSizeStream Big(Size);
    // Throws for both sizes, since the stream cannot be read; what counts is the transport the
    // drive is left with.
    EXPECT_THROW(D.DuzHttpsPut(S.Url("/big"), {}, "", cbhcPut, Code, &Big, nullptr, nullptr, {},
                               "application/octet-stream", false, nullptr, false, false, "", false,
                               nullptr, 10, nullptr, nullptr),
                 Exception);
    EXPECT_EQ(D.UseWinInet(), Size == int64_t(3221225472)) << Size;
  }
  // A thread object made for the drive keeps it there.
  D.SetUseWinInet(true);
  // Run in a thread of its own, so the object is made and cleaned up there and the test's main
  // thread keeps none.
  std::thread([&] {
    EXPECT_NE(D.EnterFHTTPUse(true), nullptr);
    ClassThreadVars->CleanUpForOwner(&D);
  }).join();
  // Still false after the clean-up: the end of the thread object does not give the drive its
  // session back.
  EXPECT_FALSE(D.UseWinInet());
}

TEST_F(CloudHttpOneTransport, UploadWorkersFollowTheSettingWithinTheMaximum) {
  // With a maximum of 2, "0" is raised to 1, "5" is lowered to 2, "2" is taken as it is and an
  // empty setting gives the maximum.
  for (const auto& [Setting, Want] : {std::pair{"0", 1}, {"5", 2}, {"2", 2}, {"", 2}}) {
    WriteSettingValue(u"S3MaxUploadThreads", UTF8Decode(Setting), u"Main");
    // Cleared so that the count checked below comes from this round's call.
    D.WorkerThreadCount = 0;
    D.InitUploadWorkerThreads(2);
    EXPECT_EQ(D.WorkerThreadCount, Want) << Setting;
    EXPECT_TRUE(D.WorkerThreadsUsedForUploading);
  }
  // Workers already taken for listing cannot be set up for uploads as well; the call throws.
  D.WorkerThreadsUsedForListing = true;
  EXPECT_THROW(D.InitUploadWorkerThreads(2), Exception);
  D.WorkerThreadsUsedForListing = false;
  // The worker pool's clean-up frees it; this test has no pool.
  delete D.WorkerCritSect;
  // Set to null so that the drive does not come across the freed pointer later.
  D.WorkerCritSect = nullptr;
}

TEST(CloudHttpHelpers, HeaderValuesAndSuccessChecks) {
  // Two blanks before a value and a last line without a line end are both in here; the value is
  // trimmed and the last one is read to the end of the text.
  const AnsiString H = "HTTP/1.1 302 Found\r\nLocation: x\r\nX-A:  two words\r\nLast: end";
  EXPECT_EQ(ExtractHeaderValue(H, "Location"), "x");
  EXPECT_EQ(ExtractHeaderValue(H, "X-A"), "two words");
  EXPECT_EQ(ExtractHeaderValue(H, "Last"), "end");
  // The name is compared with its letter case, so "location" does not find "Location".
  EXPECT_EQ(ExtractHeaderValue(H, "location"), "");
  EXPECT_EQ(ExtractHeaderValue(H, "Missing"), "");
  EXPECT_NO_THROW(CheckHTTPSuccess(204, "No Content", ""));
  try {
    CheckHTTPSuccess(418, "Teapot", "short");
    FAIL() << "no exception";
  } catch (const EInternetError& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "HTTP Error 418 (Teapot): short");
  }
  // A 308 is tolerated only when the list names it. That uploads accept it without a list, as in
  // the status test, is decided elsewhere.
  EXPECT_FALSE(IsToleratedCode(308, {}));
  EXPECT_TRUE(IsToleratedCode(308, {416, 308}));
  // Only the values of the credential parameters are masked. Their names, their order and the
  // plain parameters a and z stay readable.
  EXPECT_EQ(SafeUrlText("https://h/p?a=1&access_token=T0K&refresh_token=R&session_token=S"
                        "&client_secret=C&signature=G&z=2"),
            "https://h/p?a=1&access_token=*****&refresh_token=*****&session_token=*****"
            "&client_secret=*****&signature=*****&z=2");
}

} // namespace

// A thread that waits for its turn among the account's requests while
// another thread's answer pauses the job does not send before the pause
// ends: the pause is checked again after that wait.
TEST_F(CloudHttpOneTransport, APauseThatStartsWhileARequestWaitsItsTurnHoldsItBack) {
  // 400 ms between requests gives the pause, which starts after 100 ms, time to begin while the
  // second call is still waiting for its slot.
  D.cMinimumRequestDistanceTicks = 400;
  D.ProcessCloudDelays(); // takes the account's next request slot
  std::thread Pauser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Ends about 1100 ms after the start. A call that looked at the pause only before waiting for
    // its slot would return at about 400 ms and fail the lower bound.
    Session.LockStamp = TickCount64Offset() + 1000;
  });
  const auto T0 = std::chrono::steady_clock::now();
  D.ProcessCloudDelays(); // waits about 400 ms for its slot
  const double Waited = SecondsSince(T0);
  Pauser.join();
  Session.LockStamp = 0;
  EXPECT_GE(Waited, 1.0);
  EXPECT_LT(Waited, 3.0);
}

namespace {

// An endpoint setting is taken trimmed as it stands (its trailing "/" is
// the driver's to drop), and a value that could carry a token in the clear
// stops the run, naming the service, the key and the value.
TEST(CloudEndpointSettings, TakenTrimmedOrRefusedByName) {
  TempDir T("cloudendpoint");
  // There is no fixture here, so the test starts the settings itself and ends them in its last
  // line.
  QVUseIniWrite = new TQVIniFile(UTF8Decode(T.File("config.ini")));
  QVUseIniRead = nullptr;
  WriteSettingAnsi("TestEndpointURL", "", u"Main");
  EXPECT_EQ(UTF8Encode(CloudEndpointSetting(u"Box", u"TestEndpointURL")), "");
  WriteSettingAnsi("TestEndpointURL", " http://127.0.0.1:8080/2.0/ ", u"Main");
  // The blanks on both sides are gone and the trailing slash is kept. Plain http passes because
  // the address is this computer's.
  EXPECT_EQ(UTF8Encode(CloudEndpointSetting(u"Box", u"TestEndpointURL")),
            "http://127.0.0.1:8080/2.0/");
  WriteSettingAnsi("TestEndpointURL", "http://example.com/api", u"Main");
  try {
    CloudEndpointSetting(u"Amazon Cloud Drive", u"TestEndpointURL");
    // ADD_FAILURE lets the test go on to DoneQVUtilsSettings, where FAIL would return at once.
    ADD_FAILURE() << "a plain http endpoint of another computer was taken";
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_EQ(UTF8Encode(E.Message()),
              "Amazon Cloud Drive: the setting TestEndpointURL (section Main) is not an https "
              "URL, nor an http URL of this computer: http://example.com/api");
  }
  DoneQVUtilsSettings();
}

} // namespace
