// The HTTP engine against lighttpd and apache2: every request a WebDAV
// client sends, both authentication schemes, TLS trust, one connection for
// many requests, a stop mid-transfer and bounded waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "HttpEngine.h"
#include "TestSupport.h"
#include "peers/OriginRecorder.h"
#include "peers/ProxyServers.h"
#include "peers/WebServers.h"

namespace {

using peers::TWebAuth;
using peers::TWebServer;
using peers::TWebServerKind;
using Clock = std::chrono::steady_clock;

struct TEnginePeer {
  TWebServerKind Kind;
  TWebAuth Auth;
  bool Tls;
};

void PrintTo(const TEnginePeer& P, std::ostream* Os) {
  *Os << peers::WebServerName(P.Kind) << (P.Tls ? " https" : " http");
}

std::string EnginePeerName(const testing::TestParamInfo<TEnginePeer>& I) {
  std::string N = I.param.Kind == TWebServerKind::Lighttpd ? "Lighttpd" : "Apache";
  N += I.param.Auth == TWebAuth::Basic ? "Basic" : "Digest";
  return N + (I.param.Tls ? "Https" : "Http");
}

std::string Lower(std::string S) {
  for (char& C : S)
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// A body read from a string; counts how often it was sent from the start.
struct TStringBody {
  std::string Data;
  size_t At = 0;
  int Rewinds = 0;
  THttpBody Body() {
    THttpBody B;
    B.Size = static_cast<int64_t>(Data.size());
    B.Read = [this](char* Buf, size_t Len) {
      const size_t N = std::min(Len, Data.size() - At);
      std::memcpy(Buf, Data.data() + At, N);
      At += N;
      return N;
    };
    B.Rewind = [this] {
      At = 0;
      ++Rewinds;
      return true;
    };
    return B;
  }
};

struct TResult {
  THttpResponse Reply;
  std::string Body;
};

TResult Send(THttpEngine& E, const std::string& Method, const std::string& Url,
             std::vector<std::string> Headers = {}, TStringBody* Body = nullptr) {
  THttpRequest R;
  R.Method = Method;
  R.Url = Url;
  R.Headers = std::move(Headers);
  if (Body) R.Body = Body->Body();
  TResult Out;
  R.Sink = [&Out](const char* D, size_t N) {
    Out.Body.append(D, N);
    return true;
  };
  Out.Reply = E.Perform(R);
  return Out;
}

class HttpEngineTest : public testing::TestWithParam<TEnginePeer> {
protected:
  void SetUp() override {
    FServer = std::make_unique<TWebServer>(GetParam().Kind, FTemp.path());
    if (GetParam().Tls) {
      FServer->UseTls();
      FServer->SignWithTestCa();
    }
    FServer->RequireAuth(GetParam().Auth);
    std::string Error;
    ASSERT_TRUE(FServer->Start(Error)) << Error;
    THttpSettings& S = FEngine.Settings();
    S.User = FServer->User();
    S.Password = FServer->Password();
    S.Auth = GetParam().Auth == TWebAuth::Basic ? THttpAuth::Basic : THttpAuth::Digest;
    S.AllowBasicOverHttp = true;
    S.TimeoutMs = 20000;
    if (GetParam().Tls) S.CaFile = FServer->CaFile();
    FEngine.SetLog([this](const std::string& L) { FLog += L + "\n"; });
  }

  // By the certificate's name for https, so that the default check passes.
  std::string Url(const std::string& Path) const {
    return (GetParam().Tls ? FServer->BaseUrlByName() : FServer->BaseUrl()) + Path;
  }

  TempDir FTemp{"qvhttp"};
  std::unique_ptr<TWebServer> FServer;
  THttpEngine FEngine;
  std::string FLog;
};

TEST_P(HttpEngineTest, SendsEveryRequestOfAWebDavClientOnOneConnection) {
  EXPECT_EQ(201, Send(FEngine, "MKCOL", Url("/dir")).Reply.Status) << FLog << FServer->Log();
  TStringBody Content{std::string(100000, 'x') + "end"};
  const long Put =
      Send(FEngine, "PUT", Url("/dir/" + peers::kWebOddPath), {}, &Content).Reply.Status;
  EXPECT_TRUE(Put == 201 || Put == 204) << Put << FLog;
  EXPECT_EQ(Content.Data, ReadFileText(FServer->LocalData() + "/dir/" + peers::kWebOddName));

  const TResult Head = Send(FEngine, "HEAD", Url("/dir/" + peers::kWebOddPath));
  EXPECT_EQ(200, Head.Reply.Status);
  EXPECT_EQ("100003", Head.Reply.Header("content-length"));
  EXPECT_TRUE(Head.Body.empty());
  EXPECT_EQ(Content.Data, Send(FEngine, "GET", Url("/dir/" + peers::kWebOddPath)).Body);

  TStringBody Find{"<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\">"
                   "<D:prop><D:getcontentlength/></D:prop></D:propfind>"};
  const TResult Listed = Send(FEngine, "PROPFIND", Url("/dir/"),
                              {"Depth: 1", "Content-Type: text/xml; charset=utf-8"}, &Find);
  EXPECT_EQ(207, Listed.Reply.Status) << Listed.Body;
  EXPECT_NE(std::string::npos, Listed.Body.find(">100003<")) << Listed.Body;
  EXPECT_NE(std::string::npos, Listed.Reply.Header("Content-Type").find("xml"));

  EXPECT_EQ(201, Send(FEngine, "COPY", Url("/dir/" + peers::kWebOddPath),
                      {"Destination: " + Url("/dir/copy%20of.txt")})
                     .Reply.Status);
  EXPECT_EQ(201, Send(FEngine, "MOVE", Url("/dir/copy%20of.txt"),
                      {"Destination: " + Url("/moved.txt"), "Overwrite: F"})
                     .Reply.Status);
  EXPECT_EQ(Content.Data, ReadFileText(FServer->LocalData() + "/moved.txt"));
  EXPECT_EQ(204, Send(FEngine, "DELETE", Url("/dir/" + peers::kWebOddPath)).Reply.Status);
  EXPECT_EQ(404, Send(FEngine, "GET", Url("/dir/" + peers::kWebOddPath)).Reply.Status);
  // Keep-alive: all of it on one connection, the answers counted.
  EXPECT_EQ(1, FEngine.ConnectionsOpened()) << FLog;
  EXPECT_GE(FEngine.RequestsSent(), 9);
  // The password and the credentials never reach the log.
  EXPECT_EQ(std::string::npos, FLog.find(FServer->Password()));
  EXPECT_EQ(std::string::npos, Lower(FLog).find("authorization"));
  EXPECT_NE(std::string::npos, FLog.find("> PROPFIND "));
}

TEST_P(HttpEngineTest, APutSentAgainAfterAChallengeArrivesWhole) {
  // The first PUT carries no credentials: whatever of its body went before
  // the challenge, the second one sends the whole body from its start.
  TStringBody Content{RandomBytes(300000, 7)};
  FEngine.Settings().Auth = GetParam().Auth == TWebAuth::Basic ? THttpAuth::Any : THttpAuth::Digest;
  const long Put = Send(FEngine, "PUT", Url("/rewound.bin"), {}, &Content).Reply.Status;
  EXPECT_TRUE(Put == 201 || Put == 204) << Put << FLog;
  EXPECT_EQ(Content.Data, ReadFileText(FServer->LocalData() + "/rewound.bin"));
  if (Content.Rewinds > 0) {
    EXPECT_NE(std::string::npos, FLog.find("sent again from its start")) << FLog;
  }
}

TEST_P(HttpEngineTest, ManyUploadsShareOneConnection) {
  // The first upload of many small files: one connection, no challenge
  // after the first answer (the scheme is sent at once). Digest is learnt
  // by a HEAD and its challenge before the first upload, never by an empty
  // upload.
  for (int i = 0; i < 60; ++i) {
    TStringBody Small{RandomBytes(4096, i)};
    const long Put =
        Send(FEngine, "PUT", Url("/f" + std::to_string(i) + ".bin"), {}, &Small).Reply.Status;
    ASSERT_TRUE(Put == 201 || Put == 204) << i << " " << Put;
  }
  EXPECT_EQ(1, FEngine.ConnectionsOpened()) << FServer->Log();
  EXPECT_LE(FEngine.RequestsSent(), 62);
}

TEST_P(HttpEngineTest, TheChallengesPageIsNoPartOfTheBody) {
  // The first request meets the challenge: only the final answer's body
  // reaches the caller.
  ASSERT_TRUE(WriteFileText(FServer->LocalData() + "/exact.txt", "exactly this"));
  FEngine.Settings().Auth = THttpAuth::Any;
  EXPECT_EQ("exactly this", Send(FEngine, "GET", Url("/exact.txt")).Body) << FLog;
  THttpEngine Fresh;
  Fresh.Settings() = FEngine.Settings();
  TStringBody Find{"<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>"};
  const TResult R = Send(Fresh, "PROPFIND", Url("/exact.txt"),
                         {"Depth: 0", "Content-Type: text/xml; charset=utf-8"}, &Find);
  EXPECT_EQ(207, R.Reply.Status);
  EXPECT_EQ(0u, R.Body.rfind("<?xml", 0)) << R.Body;
}

TEST_P(HttpEngineTest, AWrongPasswordIsTheServersAnswer) {
  FEngine.Settings().Password = "not it";
  EXPECT_EQ(401, Send(FEngine, "PROPFIND", Url("/"), {"Depth: 0"}).Reply.Status);
}

TEST_P(HttpEngineTest, AStopEndsARunningTransferAtOnce) {
  ASSERT_TRUE(WriteFileText(FServer->LocalData() + "/big.bin", RandomBytes(4 << 20, 3)));
  FEngine.Settings().MaxRecvSpeed = 64 * 1024;
  std::atomic<int64_t> Got{0};
  FEngine.SetProgress([&Got](int64_t, int64_t, int64_t Down, int64_t) { Got = Down; });
  std::thread Stopper([this, &Got] {
    const auto Until = Clock::now() + std::chrono::seconds(20);
    while (Got.load() == 0 && Clock::now() < Until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FEngine.Abort();
  });
  const auto Start = Clock::now();
  EXPECT_THROW(Send(FEngine, "GET", Url("/big.bin")), ENetAborted);
  Stopper.join();
  // 4 MiB at 64 KiB/s would take a minute.
  EXPECT_LT(Clock::now() - Start, std::chrono::seconds(10));
  EXPECT_GT(Got.load(), 0);
  // Stopped until the flag is cleared; then the next request is whole.
  EXPECT_THROW(Send(FEngine, "HEAD", Url("/big.bin")), ENetAborted);
  FEngine.ResetAbort();
  FEngine.Settings().MaxRecvSpeed = 0;
  EXPECT_EQ(200, Send(FEngine, "HEAD", Url("/big.bin")).Reply.Status);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HttpEngineTest,
    testing::Values(TEnginePeer{TWebServerKind::Lighttpd, TWebAuth::Digest, false},
                    TEnginePeer{TWebServerKind::Lighttpd, TWebAuth::Basic, true},
                    TEnginePeer{TWebServerKind::Apache, TWebAuth::Digest, true},
                    TEnginePeer{TWebServerKind::Apache, TWebAuth::Basic, false}),
    EnginePeerName);

class HttpEngineTlsTest : public testing::TestWithParam<TWebServerKind> {
protected:
  TempDir FTemp{"qvhttps"};
};

TEST_P(HttpEngineTlsTest, RefusesAnUntrustedCertificateUnlessTheHookAccepts) {
  TWebServer S(GetParam(), FTemp.path());
  S.UseTls();
  std::string Error;
  ASSERT_TRUE(S.Start(Error)) << Error;
  THttpEngine E;
  E.Settings().TimeoutMs = 20000;
  // A self-signed certificate: refused by the system's CAs, with no hook.
  try {
    Send(E, "GET", S.BaseUrlByName() + "/");
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const ENetCertificateRefused& R) {
    EXPECT_EQ(peers::PemCertificateSha256(S.CertFile()), R.Cert.Sha256);
    EXPECT_NE(std::string::npos, std::string(R.what()).find("not trusted")) << R.what();
  }
  // A hook that refuses, then one that throws its own refusal.
  int Asked = 0;
  E.Settings().VerifyHook = [&Asked](const TTlsCertInfo&) {
    ++Asked;
    return false;
  };
  EXPECT_THROW(Send(E, "GET", S.BaseUrlByName() + "/"), ENetCertificateRefused);
  EXPECT_EQ(1, Asked);
  E.Settings().VerifyHook = [](const TTlsCertInfo&) -> bool {
    throw std::runtime_error("refused by the trust");
  };
  EXPECT_THROW(Send(E, "GET", S.BaseUrlByName() + "/"), std::runtime_error);
  // The explicit trust: accepted, and the certificate it was shown is the server's.
  std::string Shown;
  E.Settings().VerifyHook = [&Shown](const TTlsCertInfo& I) {
    Shown = I.Sha256;
    return true;
  };
  EXPECT_EQ(200, Send(E, "GET", S.BaseUrlByName() + "/").Reply.Status);
  EXPECT_EQ(peers::PemCertificateSha256(S.CertFile()), Shown);
}

TEST_P(HttpEngineTlsTest, ChecksTheHostNameOfATrustedCertificate) {
  TWebServer S(GetParam(), FTemp.path());
  S.UseTls();
  S.SignWithTestCa();
  std::string Error;
  ASSERT_TRUE(S.Start(Error)) << Error;
  THttpEngine E;
  E.Settings().CaFile = S.CaFile();
  EXPECT_EQ(200, Send(E, "GET", S.BaseUrlByName() + "/").Reply.Status);
  // The same CA, but the certificate names localhost, not 127.0.0.1.
  std::string Verdict;
  E.Settings().VerifyHook = [&Verdict](const TTlsCertInfo& I) {
    Verdict = I.VerdictText;
    return false;
  };
  EXPECT_THROW(Send(E, "GET", S.BaseUrl() + "/"), ENetCertificateRefused);
  EXPECT_NE(std::string::npos, Lower(Verdict).find("mismatch")) << Verdict;
}

TEST_P(HttpEngineTlsTest, ReachesTheServerThroughAProxy) {
  TWebServer S(GetParam(), FTemp.path());
  S.UseTls();
  S.SignWithTestCa();
  std::string Error;
  ASSERT_TRUE(S.Start(Error)) << Error;
  int N = 0;
  for (const TNetProxy::TKind K :
       {TNetProxy::Http, TNetProxy::Socks5, TNetProxy::Socks4Local, TNetProxy::Socks4}) {
    peers::TTunnelProxy Proxy(K, K != TNetProxy::Socks4Local,
                              FTemp.path() + "/proxy" + std::to_string(++N));
    ASSERT_TRUE(Proxy.Start(Error)) << Error;
    SCOPED_TRACE(Proxy.Name());
    THttpEngine E;
    E.Settings().CaFile = S.CaFile();
    E.Settings().Proxy = Proxy.For();
    std::string Log;
    E.SetLog([&Log](const std::string& L) { Log += L; });
    EXPECT_EQ(200, Send(E, "GET", S.BaseUrlByName() + "/").Reply.Status) << K;
    const std::vector<std::string> Asked = Proxy.Targets();
    ASSERT_FALSE(Asked.empty()) << K << Proxy.Log();
    // dante names the address it reached for the name, the others the name.
    const std::string Host = std::string(Proxy.Name()) == "dante" ? "127.0.0.1" : "localhost";
    EXPECT_EQ(Host + ":" + std::to_string(S.Port()), Asked.front());
    EXPECT_TRUE(Proxy.AllLoggedIn()) << K;
    if (const std::string Secret = Proxy.For().Password; !Secret.empty()) {
      EXPECT_EQ(std::string::npos, Log.find(Secret));
    }
  }
}

// Many sides share a process: a CA one of them trusts, a connection or a
// TLS session it made is no trust for a side whose settings do not name it,
// nor for its own engine once the CA file is no longer named.
TEST_P(HttpEngineTlsTest, TrustsOnlyTheCaFileItsOwnSettingsName) {
  TWebServer S(GetParam(), FTemp.path());
  S.UseTls();
  S.SignWithTestCa();
  std::string Error;
  ASSERT_TRUE(S.Start(Error)) << Error;
  const EnvVarScope NoFile("SSL_CERT_FILE", nullptr), NoDir("SSL_CERT_DIR", nullptr);
  const std::string Url = S.BaseUrlByName() + "/";
  auto Refused = [&Url](THttpEngine& E) {
    try {
      Send(E, "GET", Url);
    } catch (const ENetCertificateRefused&) {
      return true;
    }
    return false;
  };
  THttpEngine Own, Other;
  EXPECT_TRUE(Refused(Other)) << "before";
  Own.Settings().CaFile = S.CaFile();
  EXPECT_EQ(200, Send(Own, "GET", Url).Reply.Status);
  EXPECT_EQ(200, Send(Own, "GET", Url).Reply.Status);
  EXPECT_TRUE(Refused(Other)) << "after";
  Own.Settings().CaFile.clear();
  EXPECT_TRUE(Refused(Own)) << "the same engine without its CA file";
  Own.Settings().CaFile = S.CaFile();
  EXPECT_EQ(200, Send(Own, "GET", Url).Reply.Status);
  EXPECT_TRUE(Refused(Other)) << "at the end";
  // The user's SSL_CERT_FILE counts while it is set, and no longer after.
  const EnvVarScope UserFile("SSL_CERT_FILE", S.CaFile().c_str());
  EXPECT_EQ(200, Send(Other, "GET", Url).Reply.Status);
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(Refused(Other)) << "SSL_CERT_FILE unset";
}

INSTANTIATE_TEST_SUITE_P(Peers, HttpEngineTlsTest,
                         testing::Values(TWebServerKind::Lighttpd, TWebServerKind::Apache),
                         [](const testing::TestParamInfo<TWebServerKind>& I) {
                           return std::string(I.param == TWebServerKind::Lighttpd ? "Lighttpd"
                                                                                  : "Apache");
                         });

TEST(HttpEngine, BasicOverPlainHttpOnlyWhenAllowed) {
  TempDir T("qvhttp");
  TWebServer S(TWebServerKind::Lighttpd, T.path());
  S.RequireAuth(TWebAuth::Basic);
  std::string Error;
  ASSERT_TRUE(S.Start(Error)) << Error;
  THttpEngine E;
  E.Settings().User = S.User();
  E.Settings().Password = S.Password();
  E.Settings().Auth = THttpAuth::Basic;
  try {
    Send(E, "GET", S.BaseUrl() + "/");
    ADD_FAILURE() << "Basic went over plain http";
  } catch (const EHttpTransportError& X) {
    EXPECT_NE(std::string::npos, std::string(X.what()).find("plain http")) << X.what();
    EXPECT_EQ(std::string::npos, std::string(X.what()).find(S.Password()));
  }
  // Automatic: no Basic over http, so the server's Basic challenge stays unanswered.
  E.Settings().Auth = THttpAuth::Any;
  EXPECT_EQ(401, Send(E, "GET", S.BaseUrl() + "/").Reply.Status);
  E.Settings().AllowBasicOverHttp = true;
  EXPECT_EQ(200, Send(E, "GET", S.BaseUrl() + "/").Reply.Status);
}

// Credentials given for a server that asks for none: every request with a
// body goes whole, once. A body sent empty to meet a challenge that never
// comes would make an empty file for a moment and have a LOCK or PROPPATCH
// refused as malformed.
TEST(HttpEngine, WithCredentialsForAServerThatAsksNoneEveryBodyGoesWholeOnce) {
  for (const TWebServerKind Kind : {TWebServerKind::Lighttpd, TWebServerKind::Apache})
    for (const THttpAuth Auth : {THttpAuth::Any, THttpAuth::Digest}) {
      SCOPED_TRACE(std::string(peers::WebServerName(Kind)) +
                   (Auth == THttpAuth::Any ? " any scheme" : " Digest"));
      TempDir T("qvhttp");
      TWebServer S(Kind, T.path());
      std::string Error;
      ASSERT_TRUE(S.Start(Error)) << Error;
      THttpEngine E;
      E.Settings().User = "someone";
      E.Settings().Password = "unasked";
      E.Settings().Auth = Auth;
      std::string Log;
      E.SetLog([&Log](const std::string& L) { Log += L + "\n"; });
      TStringBody Lock{"<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\">"
                       "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
                       "</D:locktype></D:lockinfo>"};
      const TResult Locked =
          Send(E, "LOCK", S.BaseUrl() + "/locked.txt",
               {"Depth: 0", "Timeout: Second-60", "Content-Type: text/xml; charset=utf-8"}, &Lock);
      EXPECT_TRUE(Locked.Reply.Status == 200 || Locked.Reply.Status == 201)
          << Locked.Reply.Status << Locked.Body << Log;
      TStringBody Content{RandomBytes(20000, 9)};
      const long Put = Send(E, "PUT", S.BaseUrl() + "/put.bin", {}, &Content).Reply.Status;
      EXPECT_TRUE(Put == 201 || Put == 204) << Put << Log;
      EXPECT_EQ(Content.Data, ReadFileText(S.LocalData() + "/put.bin"));
      TStringBody Patch{"<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate "
                        "xmlns:D=\"DAV:\" xmlns:Z=\"urn:qv\"><D:set><D:prop><Z:t>1</Z:t>"
                        "</D:prop></D:set></D:propertyupdate>"};
      const TResult Patched = Send(E, "PROPPATCH", S.BaseUrl() + "/put.bin",
                                   {"Content-Type: text/xml; charset=utf-8"}, &Patch);
      EXPECT_TRUE(Patched.Reply.Status == 207 || Patched.Reply.Status == 204)
          << Patched.Reply.Status << Patched.Body << Log;
      // The server saw the upload once: no empty one before it. Its log is
      // whole once it has stopped.
      S.Stop();
      int Puts = 0;
      std::istringstream Lines(ReadFileText(S.AccessLog()));
      for (std::string L; std::getline(Lines, L);)
        if (L.rfind("PUT /put.bin ", 0) == 0) ++Puts;
      EXPECT_EQ(1, Puts) << ReadFileText(S.AccessLog());
      EXPECT_EQ(0, Content.Rewinds);
    }
}

// Known to ask for nothing, a server's requests go without credentials;
// when it asks after all (here for a folder it guards), the request is sent
// once more with the scheme named, its body whole from its start, and the
// caller sees only the final answer.
TEST(HttpEngine, AServerThatAsksLaterGetsTheRequestAgainWithCredentials) {
  TempDir T("qvhttp");
  TWebServer S(TWebServerKind::Lighttpd, T.path());
  S.RequireAuthBelow(TWebAuth::Digest, "/guarded");
  std::string Error;
  ASSERT_TRUE(S.Start(Error)) << Error;
  std::filesystem::create_directories(S.LocalData() + "/guarded");
  THttpEngine E;
  E.Settings().User = S.User();
  E.Settings().Password = S.Password();
  E.Settings().Auth = THttpAuth::Any;
  std::string Log;
  E.SetLog([&Log](const std::string& L) { Log += L + "\n"; });
  TStringBody First{"first"};
  const long Put = Send(E, "PUT", S.BaseUrl() + "/first.txt", {}, &First).Reply.Status;
  EXPECT_TRUE(Put == 201 || Put == 204) << Put << Log;
  TStringBody Content{RandomBytes(50000, 11)};
  const TResult Again = Send(E, "PUT", S.BaseUrl() + "/guarded/later.bin", {}, &Content);
  EXPECT_TRUE(Again.Reply.Status == 201 || Again.Reply.Status == 204)
      << Again.Reply.Status << Again.Body << Log;
  EXPECT_EQ(Content.Data, ReadFileText(S.LocalData() + "/guarded/later.bin"));
  EXPECT_EQ(std::string::npos, Again.Body.find("401")) << Again.Body;
  EXPECT_NE(std::string::npos, Log.find("sent again")) << Log;
  EXPECT_EQ(std::string::npos, Log.find(S.Password()));
}

// What a server asked for is its own: another server on another port of the
// same host is met as a new one, in either order. A scheme learnt of one
// sent to another that asks none would have it take an empty body first;
// one learnt of a server that asks none would leave the other's requests
// without credentials.
TEST(HttpEngine, WhatOneServerAskedIsNotTakenForAnotherPortOfTheHost) {
  for (const bool GuardedFirst : {true, false}) {
    SCOPED_TRACE(GuardedFirst ? "the guarded server first" : "the open server first");
    TempDir T("qvhttp");
    TWebServer Guarded(TWebServerKind::Lighttpd, T.path() + "/guarded");
    TWebServer Open(TWebServerKind::Apache, T.path() + "/open");
    Guarded.RequireAuth(TWebAuth::Digest);
    std::string Error;
    ASSERT_TRUE(Guarded.Start(Error)) << Error;
    ASSERT_TRUE(Open.Start(Error)) << Error;
    ASSERT_NE(Guarded.Port(), Open.Port());
    THttpEngine E;
    E.Settings().User = Guarded.User();
    E.Settings().Password = Guarded.Password();
    E.Settings().Auth = THttpAuth::Any;
    E.Settings().TimeoutMs = 15000;
    std::string Log;
    E.SetLog([&Log](const std::string& L) { Log += L + "\n"; });
    int Rewinds = 0;
    auto PutTo = [&](TWebServer& S, int Round) {
      TStringBody Body{RandomBytes(30000, Round + (&S == &Open ? 10 : 20))};
      const std::string Name = "/file" + std::to_string(Round) + ".bin";
      long Status = 0;
      try {
        Status = Send(E, "PUT", S.BaseUrl() + Name, {}, &Body).Reply.Status;
      } catch (const std::exception& X) {
        ADD_FAILURE() << X.what() << "\n" << Log;
      }
      EXPECT_TRUE(Status == 201 || Status == 204) << Status << Log;
      EXPECT_EQ(Body.Data, ReadFileText(S.LocalData() + Name)) << S.BaseUrl() << Name;
      Rewinds += Body.Rewinds;
    };
    for (int Round = 0; Round < 2; ++Round) {
      if (GuardedFirst) PutTo(Guarded, Round);
      PutTo(Open, Round);
      if (!GuardedFirst) PutTo(Guarded, Round);
    }
    // Each server took each upload once, whole: no empty one, no refusal
    // for want of credentials, no body sent twice.
    Guarded.Stop();
    Open.Stop();
    for (TWebServer* S : {&Guarded, &Open}) {
      int Puts = 0;
      std::istringstream Lines(ReadFileText(S->AccessLog()));
      for (std::string L; std::getline(Lines, L);)
        if (L.rfind("PUT /file", 0) == 0 && L.find(" 401") == std::string::npos) ++Puts;
      EXPECT_EQ(2, Puts) << S->BaseUrl() << "\n" << ReadFileText(S->AccessLog()) << Log;
    }
    EXPECT_EQ(0, Rewinds) << Log;
  }
}

TEST(HttpEngine, SpeedCapsHoldBothWays) {
  TempDir T("qvhttp");
  TWebServer S(TWebServerKind::Lighttpd, T.path());
  std::string Error;
  ASSERT_TRUE(S.Start(Error)) << Error;
  // More than the sockets' buffers hold, so that the cap must pace it.
  const std::string Data = RandomBytes(1 << 20, 4);
  ASSERT_TRUE(WriteFileText(S.LocalData() + "/capped.bin", Data));
  THttpEngine E;
  E.Settings().MaxRecvSpeed = E.Settings().MaxSendSpeed = 320 * 1024;
  auto Start = Clock::now();
  EXPECT_EQ(Data, Send(E, "GET", S.BaseUrl() + "/capped.bin").Body);
  EXPECT_GE(Clock::now() - Start, std::chrono::seconds(2));
  TStringBody Up{Data};
  Start = Clock::now();
  Send(E, "PUT", S.BaseUrl() + "/capped-up.bin", {}, &Up);
  EXPECT_GE(Clock::now() - Start, std::chrono::seconds(2));
  EXPECT_EQ(Data, ReadFileText(S.LocalData() + "/capped-up.bin"));
}

TEST(HttpEngine, NetworkFailuresCarryTheirSocketCodeWithinTheTimeOut) {
  THttpEngine E;
  E.Settings().TimeoutMs = 1500;
  // Nobody listens.
  const uint16_t Closed = peers::FreeLocalPort();
  try {
    Send(E, "GET", "http://127.0.0.1:" + std::to_string(Closed) + "/");
    ADD_FAILURE() << "no error";
  } catch (const EHttpTransportError& X) {
    EXPECT_EQ(10061, X.SocketCode) << X.what();
  }
  // A listener that never answers: the time-out ends the wait.
  peers::TLoopbackListener Silent;
  const auto Start = Clock::now();
  try {
    Send(E, "GET", "http://127.0.0.1:" + std::to_string(Silent.Port()) + "/");
    ADD_FAILURE() << "no error";
  } catch (const EHttpTransportError& X) {
    EXPECT_EQ(10060, X.SocketCode) << X.what();
  }
  EXPECT_LT(Clock::now() - Start, std::chrono::seconds(8));
}

// A header value holding a line break would start a header line of its
// own: such a request is refused before anything is sent.
TEST(HttpEngine, AHeaderLineHoldingALineBreakOrNulIsNeverSent) {
  peers::TOriginRecorder Peer("127.0.0.1", 200);
  ASSERT_TRUE(Peer.Bound());
  THttpEngine E;
  for (const std::string& Line :
       {std::string("Authorization: Bearer t\r\nX-Injected: yes"), std::string("X-A: a\nb"),
        std::string("X-A: a\rb"), std::string("X-A: a\0b", 9)}) {
    try {
      Send(E, "GET", Peer.Origin() + "/", {Line});
      ADD_FAILURE() << "sent: " << Line;
    } catch (const EHttpTransportError& X) {
      EXPECT_NE(std::string(X.what()).find("line break or NUL"), std::string::npos) << X.what();
    }
  }
  EXPECT_TRUE(Peer.Heads().empty());
  EXPECT_EQ(200, Send(E, "GET", Peer.Origin() + "/", {"X-A: a b"}).Reply.Status);
  ASSERT_EQ(Peer.Heads().size(), 1u);
  EXPECT_EQ(Peer.Heads()[0].find("X-Injected"), std::string::npos);
}

TEST(HttpEngine, ResolvesRedirectTargetsAndOrigins) {
  struct {
    const char *Base, *Ref, *Want;
  } Cases[] = {
      {"http://h:81/a/b?q", "/x%20y", "http://h:81/x%20y"},
      {"http://h:81/a/b", "c", "http://h:81/a/c"},
      {"https://h/a/", "https://other/z", "https://other/z"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, THttpEngine::ResolveUrl(C.Base, C.Ref)) << C.Base << " + " << C.Ref;
  EXPECT_EQ("https://h:443", THttpEngine::UrlOrigin("https://H/x"));
  EXPECT_EQ("http://127.0.0.1:8080", THttpEngine::UrlOrigin("http://127.0.0.1:8080/"));
  EXPECT_EQ("", THttpEngine::UrlOrigin("no url"));
}

// What a log shows of a URL: no log-in, and no value of a parameter that
// signs or authorises the request; every other parameter as it was.
TEST(HttpEngine, LoggedUrlsHoldNoSecrets) {
  struct {
    const char *Url, *Shown;
  } Cases[] = {
      {"http://u:pw@h/a?x=1", "http://***@h/a?x=1"},
      {"http://h/c/b?sv=2016-05-31&sr=b&sig=abc%2Bd%3D&se=2030",
       "http://h/c/b?sv=2016-05-31&sr=b&sig=***&se=2030"},
      {"https://h/k?X-Amz-Credential=AK%2F1&X-Amz-Signature=ff00&X-Amz-Security-Token=t#frag",
       "https://h/k?X-Amz-Credential=AK%2F1&X-Amz-Signature=***&X-Amz-Security-Token=***#frag"},
      {"http://h/k?Signature=s&AWSAccessKeyId=AK&key=k2&api_key=k3&comp=block&blockid=MDA%3D",
       "http://h/k?Signature=***&AWSAccessKeyId=AK&key=***&api_key=***&comp=block&blockid=MDA%3D"},
      {"http://h/list?prefix=sig%3D&marker=x&max-keys=2",
       "http://h/list?prefix=sig%3D&marker=x&max-keys=2"},
      {"http://h/a?sig", "http://h/a?sig"},
      {"http://h/sig=x/a", "http://h/sig=x/a"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Shown, HttpUrlForLog(C.Url)) << C.Url;
}

// A header whose value is a URL (a server-side copy's source) shows it as
// above; other headers stay as they are.
TEST(HttpEngine, LoggedHeadersHoldNoSignedUrls) {
  EXPECT_EQ(HttpHeaderForLog("x-ms-copy-source: http://h:1/acct/c/b?sv=1&sr=c&sig=abc%2B"),
            "x-ms-copy-source: http://h:1/acct/c/b?sv=1&sr=c&sig=***");
  EXPECT_EQ(HttpHeaderForLog("Destination: http://u:pw@h/b"), "Destination: http://***@h/b");
  EXPECT_EQ(HttpHeaderForLog("x-ms-meta-note: sig=abc"), "x-ms-meta-note: sig=abc");
  EXPECT_EQ(HttpHeaderForLog("Range: bytes=0-1"), "Range: bytes=0-1");
}

} // namespace
