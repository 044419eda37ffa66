// The POST of the cloud drives over real HTTP on 127.0.0.1: retries, rate
// limits, headers, gzip replies, progress, error replies, and what reaches
// the protocol log of requests that carry credentials.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>

#include "../ProtocolLogCapture.h"
#include "CloudTestSupport.h"
#include "CloudTokens.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace {

using namespace cloud_test;

// Packs a text into one gzip member for use as a scripted reply body. The expectations inside only
// record failures, so a zlib error shows up in the test that called this.
std::string Gzip(const std::string& Plain) {
  z_stream Z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper, which is what "Content-Encoding: gzip" promises.
  EXPECT_EQ(deflateInit2(&Z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH below can
  // reach Z_STREAM_END without a loop for more output space.
  std::string Out(deflateBound(&Z, Plain.size()) + 32, '\0');
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Plain.data()));
  Z.avail_in = static_cast<uInt>(Plain.size());
  Z.next_out = reinterpret_cast<Bytef*>(Out.data());
  Z.avail_out = static_cast<uInt>(Out.size());
  EXPECT_EQ(deflate(&Z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. Without this cut the reply body would end in unused
  // zero bytes.
  Out.resize(Z.total_out);
  deflateEnd(&Z);
  return Out;
}

struct TPost {
  int32_t Status = 0;
  AnsiString Response, Headers;
};

// Sends one POST to a fixed path through the drive and gathers status, reply and reply headers in
// one value. The defaults describe the plainest call: nothing raised for an error status, no
// immediate retries, no new authorization and no target stream. Tests name only what they change,
// by position.
TPost Post(TTestDrive& D, const TScriptedServer& S, TCoreCloudHeaders H = {},
           const AnsiString& Body = "a=1", bool Raise = false, bool Immediate = false,
           bool CanRefresh = false, TStream* Stream = nullptr) {
  TPost R;
  R.Status = D.HttpsPost(S.OriginW(), u"/api/v1?x=1", std::move(H), Body, R.Response, Raise,
                         Immediate, CanRefresh, &R.Headers, Stream);
  return R;
}

// Each TEST_P below runs twice, with the parameter handed to SetUseWinInet before the test body
// starts. Expectations that differ between the two transports branch on GetParam().
class CloudTransport : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { D.SetUseWinInet(GetParam()); }
  // Declared before the drive because the drive is built with its address. Members are destroyed
  // in reverse order, so the link also outlives the drive.
  TRecordingLink Link;
  TTestDrive D{&Link};
};

INSTANTIATE_TEST_SUITE_P(Transports, CloudTransport, ::testing::Values(false, true),
                         [](const auto& I) { return I.param ? "OwnSession" : "ThreadObject"; });

TEST_P(CloudTransport, HeadersBodyAndReplyTravelAsGiven) {
  TScriptedServer S({{200, "X-Reply: 7\r\n", "{\"ok\":1}"}});
  TCoreCloudHeaders H;
  // Two of the values end in a line break and one does not. The server has to see all three
  // without it, and with no empty line that would end the header block early.
  AddCoreCloudHeader(H, u"Authorization", u"Bearer tok\r\n");
  AddCoreCloudHeader(H, u"Content-Type", u"application/x-www-form-urlencoded\r\n");
  AddCoreCloudHeader(H, u"X-Custom", u"v w");
  const TPost R = Post(D, S, H, "a=1&b=%C3%A9");
  EXPECT_EQ(R.Status, 200);
  EXPECT_EQ(R.Response, "{\"ok\":1}");
  EXPECT_NE(R.Headers.find("X-Reply: 7\r\n"), std::string::npos) << R.Headers;
  const auto Q = S.Requests();
  ASSERT_EQ(Q.size(), 1u);
  EXPECT_EQ(Q[0].Line, "POST /api/v1?x=1 HTTP/1.1");
  EXPECT_EQ(Q[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(Q[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(Q[0].Header("X-Custom"), "v w");
  EXPECT_EQ(Q[0].Header("Accept-Encoding"), "gzip");
  // The agent text is checked for the own session only; the other transport makes no promise here.
  if (GetParam()) {
    EXPECT_EQ(Q[0].Header("User-Agent"), UTF8Encode(D.Agent()));
  }
  EXPECT_EQ(Q[0].Body, "a=1&b=%C3%A9");
}

TEST_P(CloudTransport, GzipRepliesArriveUnpacked) {
  // 50013 bytes once unpacked. The long run of one letter packs very small, so the reply grows a
  // great deal, and the two-byte character at the end shows that bytes pass unchanged.
  const std::string Plain = std::string(50000, 'j') + "{\"name\":\"\xC3\xA9\"}";
  TScriptedServer S({{200, "Content-Encoding: gzip\r\n", Gzip(Plain)}});
  EXPECT_EQ(Post(D, S).Response, Plain);
  // The stream starts with text in it, so the comparison with Plain fails if the reply is appended
  // or if remains of the old content stay behind.
  TStringStream Into("old content that goes");
  const TPost R = Post(D, S, {}, "a=1", false, false, false, &Into);
  EXPECT_EQ(Into.DataString(), Plain);
  // With a target stream the response text is only a fixed note. Each transport has its own
  // wording, compared letter by letter, so changing either spelling breaks this test.
  EXPECT_EQ(R.Response,
            GetParam() ? "response is in ResponseStream" : "Response is in ReponseStream");
  // A damaged packed reply is an error, not a short answer.
  const std::string Packed = Gzip(Plain);
  // A gzip trailer is 8 bytes, a checksum and a length. Cutting 6 leaves all the packed data in
  // place but the trailer incomplete, so the error has to come from noticing the unfinished end,
  // not from missing content.
  TScriptedServer Bad({{200, "Content-Encoding: gzip\r\n", Packed.substr(0, Packed.size() - 6)}});
  EXPECT_THROW(Post(D, Bad), EInternetError);
}

TEST_P(CloudTransport, ErrorRepliesReturnOrRaiseAfterOneAttempt) {
  // The script holds one reply but serves both posts below: the last reply of a script is given
  // again to further requests.
  TScriptedServer S({{401, "", "{\"error\":\"bad\"}"}});
  EXPECT_EQ(Post(D, S).Status, 401);
  try {
    Post(D, S, {}, "a=1", true);
    FAIL() << "no exception";
  } catch (const EHTTPError& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "HTTP ERROR (HttpsPost X):401 {\"error\":\"bad\"}");
  }
  // Two posts and two requests, so a 401 was not retried either with or without raising.
  EXPECT_EQ(S.Requests().size(), 2u);
  // Not found: no retry even when asked for immediate retries.
  TScriptedServer NotFound({{404, "", "gone"}, {200, "", "late"}});
  EXPECT_EQ(Post(D, NotFound, {}, "a", false, true).Status, 404);
  EXPECT_EQ(NotFound.Requests().size(), 1u);
}

TEST_P(CloudTransport, ABodyOfAServerErrorIsNotReadOverTheOwnSession) {
  TScriptedServer S({{502, "", "<html>proxy page</html>"}});
  const TPost R = Post(D, S);
  EXPECT_EQ(R.Status, 502);
  // Over the own session the reply is a text made from the status, while the other transport hands
  // on the page that the server sent.
  EXPECT_EQ(R.Response, GetParam() ? "HTTP ERROR 502" : "<html>proxy page</html>");
}

TEST_P(CloudTransport, UnavailableAndServerErrorsAreRetriedWithARefreshedAuthorization) {
  TScriptedServer S({{503, "", ""}, {200, "", "done"}});
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Authorization", u"Bearer old\r\n");
  // The value the drive supplies when asked for a fresh authorization. It must replace the header
  // given in H, not stand beside it.
  D.NewAuthorization = u"Bearer new\r\n";
  const auto T = std::chrono::steady_clock::now();
  const TPost R = Post(D, S, H, "a=1", false, false, true);
  EXPECT_EQ(R.Status, 200);
  EXPECT_EQ(R.Response, "done");
  // Shows that a real wait lies between the two attempts. The abort test further down uses the
  // same 0.9 seconds as its upper bound, so both have to change together.
  EXPECT_GE(SecondsSince(T), 0.9);
  const auto Q = S.Requests();
  ASSERT_EQ(Q.size(), 2u);
  EXPECT_EQ(Q[0].Header("Authorization"), "Bearer old");
  EXPECT_EQ(Q[1].Header("Authorization"), "Bearer new");
  EXPECT_EQ(D.AuthUpdates, 1);
  EXPECT_EQ(D.Delays, 2); // the delays of the job are kept before every attempt
  // A 500 is retried only when immediate retries are asked for.
  TScriptedServer Failing({{500, "", "oops"}, {500, "", "oops"}, {200, "", "fine"}});
  // The first post uses up one 500 and returns it. The second meets the other 500, tries again at
  // once and gets the 200, which makes three requests in all.
  EXPECT_EQ(Post(D, Failing).Status, 500);
  EXPECT_EQ(Post(D, Failing, {}, "a", false, true).Status, 200);
  EXPECT_EQ(Failing.Requests().size(), 3u);
}

// A service that stays unavailable gets five attempts in all, not an
// endless run of them.
TEST_P(CloudTransport, AServiceThatStaysUnavailableEndsTheRetries_Slow) {
  // With a script that only knows 503, the number of requests is the number of attempts. The waits
  // between them are real, which makes this test slow.
  TScriptedServer S({{503, "", "down"}});
  EXPECT_EQ(Post(D, S).Status, 503);
  EXPECT_EQ(S.Requests().size(), 5u);
}

TEST_P(CloudTransport, ARateLimitIsReportedAndRetriedWithoutNewAuthorization) {
  TScriptedServer S({{429, "Retry-After: 1\r\n", "slow down"}, {200, "", "done"}});
  // CanRefresh is true here as in the 503 test, yet AuthUpdates has to stay 0: a rate limit says
  // nothing against the token.
  const TPost R = Post(D, S, {}, "a=1", false, false, true);
  EXPECT_EQ(R.Status, 200);
  ASSERT_EQ(D.RateLimitMessages.size(), 1u);
  EXPECT_EQ(D.RateLimitMessages[0], GetParam() ? "slow down#1" : "slow down#1");
  EXPECT_EQ(D.AuthUpdates, 0);
}

TEST_P(CloudTransport, AnAbortEndsTheWaitBeforeARetry) {
  TScriptedServer S({{503, "", ""}});
  // The hook asks for a stop from the very start, yet one request still goes out. The stop is
  // noticed in the wait before the second attempt, as the exception's text shows.
  TCloudHost::AbortRequested = [] { return true; };
  const auto T = std::chrono::steady_clock::now();
  try {
    Post(D, S);
    FAIL() << "no abort";
  } catch (const EQVFTPCanceled& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Aborting (HttpsPostRetryWait)");
  }
  // The hook is static and would abort the requests of later tests if it stayed set.
  TCloudHost::AbortRequested = nullptr;
  EXPECT_LT(SecondsSince(T), 0.9);
  EXPECT_EQ(S.Requests().size(), 1u);
}

TEST_P(CloudTransport, TransportFailuresAndPlainHttpElsewhereAreErrors) {
  int Port = 0;
  {
    // This server lives only for the inner block. It is started to learn a port number that nobody
    // listens on afterwards, taken from the text after the last colon of its origin.
    TScriptedServer Gone({{200, "", ""}});
    Port = std::stoi(Gone.Origin().substr(Gone.Origin().rfind(':') + 1));
  }
  AnsiString R;
  EXPECT_THROW(D.HttpsPost(UTF8Decode("http://127.0.0.1:" + std::to_string(Port)), u"/x", {}, "", R,
                           false, false, false),
               EInternetError);
  // The same failed connection, now with secrets in the query: the error text may describe the
  // request but must not repeat them.
  try {
    D.HttpsPost(UTF8Decode("http://127.0.0.1:" + std::to_string(Port)),
                u"/x?access_token=SEKRIT-U1&client_secret=SEKRIT-U2", {}, "", R, false, false,
                false);
    FAIL() << "sent";
  } catch (const EInternetError& E) {
    EXPECT_EQ(UTF8Encode(E.Message()).find("SEKRIT"), std::string::npos) << UTF8Encode(E.Message());
  }
  // Raise is true for this post, so the service's reply becomes part of the exception text. The
  // token in it has to be masked while the error name, which a user needs, stays readable.
  TScriptedServer Echo(
      {{400, "", "{\"error\":\"invalid_grant\",\"refresh_token\":\"SEKRIT-U3\"}"}});
  try {
    D.HttpsPost(Echo.OriginW(), u"/token", {}, "", R, true, false, false);
    FAIL() << "no error";
  } catch (const EHTTPError& E) {
    const std::string M = UTF8Encode(E.Message());
    EXPECT_EQ(M.find("SEKRIT"), std::string::npos) << M;
    EXPECT_NE(M.find("invalid_grant"), std::string::npos) << M;
  }
  // The host is not the local machine, so the request is refused although Raise is false. The
  // refusal must not quote the token from the path.
  try {
    D.HttpsPost(u"http://files.example.com", u"/upload?access_token=abc", {}, "", R, false, true,
                false);
    FAIL() << "sent";
  } catch (const EInternetError& E) {
    const std::string M = UTF8Encode(E.Message());
    EXPECT_NE(M.find("Refusing to send a request over plain HTTP"), std::string::npos) << M;
    EXPECT_EQ(M.find("abc"), std::string::npos) << M;
  }
}

TEST_P(CloudTransport, LongReplyHeadersArriveWhole) {
  const std::string Long(3000, 'h');
  // The short header after the long one shows that reading went on past it, not just that 3000
  // characters fitted.
  TScriptedServer S({{200, "X-Long: " + Long + "\r\nX-After: 1\r\n", "{}"}});
  const TPost R = Post(D, S);
  EXPECT_NE(R.Headers.find("X-Long: " + Long + "\r\n"), std::string::npos);
  EXPECT_NE(R.Headers.find("X-After: 1"), std::string::npos);
}

TEST_P(CloudTransport, APartialDownloadStopsTheReplyAtItsLimit) {
  TScriptedServer S({{200, "", std::string(2000000, 'z')}});
  // The limit is checked while data arrives, so the stream may hold somewhat more than 10000
  // bytes. The test asks only for at least the limit and less than the whole reply, and the status
  // stays 200.
  TCloudHost::PartialDownloadLimit = [] { return int64_t(10000); };
  TStringStream Into;
  const TPost R = Post(D, S, {}, "a=1", false, false, false, &Into);
  TCloudHost::PartialDownloadLimit = nullptr;
  EXPECT_EQ(R.Status, 200);
  EXPECT_GE(Into.DataString().size(), 10000u);
  EXPECT_LT(Into.DataString().size(), 2000000u);
}

TEST(CloudTransportErrors, APackedErrorTextIsUnpacked) {
  EXPECT_EQ(UTF8Encode(EInternetError(Gzip("quota exceeded \xC3\xA9")).Message()),
            "quota exceeded \xC3\xA9");
  // A gzip stream starts with the bytes 1F 8B. Here the second byte is a space, so the text must
  // come through as it is.
  EXPECT_EQ(UTF8Encode(EInternetError(AnsiString("\x1F not packed")).Message()), "\x1F not packed");
}

TEST(CloudTransportProgress, DownloadProgressReachesTheProtocolObject) {
  const std::string Big(300000, 'p');
  TScriptedServer S({{200, "", Big}});
  TRecordingLink Link;
  TTestDrive D(&Link);
  D.SetUseWinInet(true);
  AnsiString R;
  EXPECT_EQ(D.HttpsPost(S.OriginW(), u"/big", {}, "", R, false, false, false, nullptr, nullptr,
                        300000, true),
            200);
  EXPECT_EQ(R.size(), Big.size());
  ASSERT_FALSE(Link.Work.empty());
  // Reported counts may repeat but never go back, and the last one equals the full 300000 bytes of
  // the reply.
  for (size_t I = 1; I < Link.Work.size(); ++I)
    EXPECT_LE(Link.Work[I - 1], Link.Work[I]);
  EXPECT_EQ(Link.Work.back(), 300000);
  // The first report comes only after more than 65536 bytes have been received, so small replies
  // cause no progress traffic.
  EXPECT_GT(Link.Work.front(), 65536);
}

// Every secret carries the same marker and its own ending. One search for the marker covers them
// all, and the ending in a failing log tells which path let it through.
TEST(CloudTransportLog, NoCredentialReachesTheProtocolLog) {
  TempDir T("cloudlog");
  const std::string Ini = T.File("config.ini");
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  TScriptedServer Err({{400, "Set-Cookie: session=SEKRIT-C7; Path=/\r\nX-Auth-Token: SEKRIT-H8\r\n",
                        "{\"error\":\"invalid_grant\",\"access_token\" : \"SEKRIT-T5\","
                        "\"refresh_token\":\"SEKRIT-R6\",\"id_token\":12345678}"}});
  TScriptedServer Ok({{200, "", "{\"access_token\":\"SEKRIT-OK\",\"expires_in\":3600}"}});
  // A service's error reply names why in its "code": that is no secret.
  TScriptedServer NotFound(
      {{404, "", "{\"error\":{\"code\":\"itemNotFound\",\"message\":\"gone\"}}"},
       {404, "", "{\"error\":{\"code\":\"itemNotFound\",\"message\":\"gone\"}}"}});
  ::mkdir(T.File("logs").c_str(), 0700);
  const std::string Failure = protocol_logs::WithProtocolLog(T.File("logs"), [&] {
    // Both transports write to the same log, so a leak in either one fails the checks after the
    // loop.
    for (bool OwnSession : {true, false}) {
      TTestDrive D;
      D.RC_INI_PROT_SECTION = u"LogCloud";
      D.SetUseWinInet(OwnSession);
      D.FLogLevel = llDetail;
      TCoreCloudHeaders H;
      AddCoreCloudHeader(H, u"Authorization", u"Bearer SEKRIT-A1\r\n");
      AddCoreCloudHeader(H, u"Cookie", u"sid=SEKRIT-K2\r\n");
      // Secrets travel as form fields here and as a JSON member, with a space after the colon, in
      // the second post. The masking has to recognise both shapes.
      const AnsiString Body = "grant_type=refresh_token&refresh_token=SEKRIT-R2&client_secret="
                              "SEKRIT-S3&password=SEKRIT-P4&code=SEKRIT-O9";
      AnsiString R, RH;
      D.HttpsPost(Err.OriginW(), u"/token?access_token=SEKRIT-Q8&sig=SEKRIT-G1", H, Body, R, false,
                  false, false, &RH);
      EXPECT_NE(RH.find("SEKRIT-C7"), std::string::npos); // the caller gets the headers
      D.HttpsPost(Ok.OriginW(), u"/token", H, "{\"refresh_token\": \"SEKRIT-J3\"}", R, false, false,
                  false);
      EXPECT_NE(R.find("SEKRIT-OK"), std::string::npos); // the caller gets the reply
      try {
        // The exception itself is of no interest and is dropped; what matters is what the failing
        // check writes to the log on its way.
        TCloudBase::CheckError(false, "refresh failed: refresh_token=SEKRIT-E10");
      } catch (const EOrbDriveCheckErrorException&) {
      }
      // Setting the tokens comes before LoadTokens, so that the log line about loaded tokens has
      // real values to mask.
      D.SetToken_Access(u"SEKRIT-V11");
      D.SetToken_Refresh(u"SEKRIT-V12");
      D.LoadTokens();
      D.NotifyLog(u"Authorization: Bearer SEKRIT-N13");
      // The Basic value does not contain the common marker, so it needs the separate search below.
      LogCloudLine(u"Basic U0VLUklULUIx and OAuth oauth_token=\"SEKRIT-O14\",oauth_nonce=\"x\"");
      D.HttpsPost(NotFound.OriginW(), u"/items/1", {}, "a=1", R, false, false, false);
      // The authorisation code of a redirect and of a form body stays hidden;
      // the words "code" and "ResultCode" of an error text do not.
      LogCloudLine(u"GET /callback?code=SEKRIT-O15&state=s1");
      LogCloudLine(u"BODY: code=SEKRIT-O16&client_id=app");
      LogCloudLine(u"DuzHttpsPut exception: refused ResultCode=409, error code=quota_full");
    }
  });
  EXPECT_EQ(Failure, "");
  const std::string Log = protocol_logs::ReadAll(T.File("logs"));
  // These three searches prove that the log was written and that masking took place. Without them
  // an empty log would pass all the searches for secrets.
  EXPECT_NE(Log.find("HTTPS POST:"), std::string::npos) << Log;
  EXPECT_NE(Log.find("Loaded these tokens"), std::string::npos) << Log;
  EXPECT_NE(Log.find("*****"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("SEKRIT"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("U0VLUklULUIx"), std::string::npos) << Log;
  EXPECT_NE(Log.find("\"code\":\"itemNotFound\""), std::string::npos) << Log;
  EXPECT_NE(Log.find("ResultCode=409, error code=quota_full"), std::string::npos) << Log;
  // The tokens are in the configuration, scrambled.
  const std::string Config = ReadFileText(Ini);
  EXPECT_NE(Config.find("ACCESS_TOKEN="), std::string::npos) << Config;
  EXPECT_EQ(Config.find("SEKRIT"), std::string::npos) << Config;
  DoneQVUtilsSettings();
}

} // namespace
