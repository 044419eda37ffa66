// What the cloud base's tests share: an HTTP server on 127.0.0.1 that
// answers from a script and records every request, a drive over it and a
// protocol object that records status and log lines.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CloudNullDrive.h"
#include "Classes.h"
#include "CloudStorage.h"
#include "HttpEngine.h"
#include "TinyHTTPServer.h"

namespace cloud_test {

// Runs HTTP exchanges inside the test process and keeps what both ends saw. A test gives
// TScriptedServer its replies, points a TTestDrive at the server's address, and afterwards reads
// the recorded requests, the drive's counters and the lines in TRecordingLink. The server works on
// a thread of its own, so its request list is shared under a mutex. Its replies are fixed at
// construction, while the drive's answers are public fields that the test sets before the call
// that uses them.
inline double SecondsSince(std::chrono::steady_clock::time_point T) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T).count();
}

// Status -1 closes the connection without an answer; DelayMs holds the
// answer back.
struct TScriptedReply {
  // The server tests for any negative value, not just -1.
  int Status = 200;
  // The last line needs its CR LF too, because Serve appends only the blank line's CR LF after
  // this text. Connection and Content-Length are added there and do not belong here.
  std::string Headers; // extra header lines, each ending with CR LF
  std::string Body;
  int DelayMs = 0;
};

// Answers the requests in turn from Replies (the last one again for any
// further request), one connection per request.
class TScriptedServer {
public:
  // Replies must hold at least one entry, since Serve always picks one for a complete request.
  explicit TScriptedServer(std::vector<TScriptedReply> Replies) : FReplies(std::move(Replies)) {
    FSock = ListenOnLoopback(FPort, 16);
    // Started last, when the socket is listening and all members exist, because Serve uses them at
    // once.
    FThread = std::thread([this] { Serve(); });
  }
  // The flag is set before the socket is shut down, so that Serve, woken from accept or from a
  // delay, sees it and ends. The join waits for a connection still being served, so clients should
  // have closed theirs by then.
  ~TScriptedServer() {
    FStop = true;
    ::shutdown(FSock, SHUT_RDWR);
    ::close(FSock);
    FThread.join();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  UnicodeString OriginW() const { return UTF8Decode(Origin()); }
  UnicodeString Url(const std::string& Path) const { return UTF8Decode(Origin() + Path); }
  struct Request {
    std::string Line, Headers, Body;
    // The value of header Name (case-insensitive), "" when absent.
    std::string Header(const std::string& Name) const {
      // The CR LF put in front lets the first header match like the others and keeps "Type" from
      // matching inside "Content-Type".
      std::string H = "\r\n" + Lower(Headers), N = "\r\n" + Lower(Name) + ":";
      const size_t P = H.find(N);
      if (P == std::string::npos) return "";
      size_t S = P + N.size();
      while (S < H.size() && H[S] == ' ')
        ++S;
      const size_t E = H.find("\r\n", S);
      // H is two characters longer than Headers, hence the -2. For "Host: a" the value starts at 8
      // in H and at 6 in Headers. Cutting from Headers keeps the value's own case.
      return Headers.substr(S - 2, E - S);
    }
  };
  // A copy, so the test can walk it while Serve appends. A request is recorded before its answer
  // is sent, so a client that has its answer finds its request here.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> G(FMutex);
    return FRequests;
  }

private:
  static std::string Lower(std::string S) {
    for (char& C : S)
      if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
    return S;
  }
  // Serves one connection at a time, so a delayed reply also holds up the connections waiting
  // behind it.
  void Serve() {
    while (!FStop) {
      const int C = ::accept(FSock, nullptr, nullptr);
      if (C < 0) return;
      std::string Data;
      char Buf[65536];
      // Need stays 0 without a Content-Length, and the request then ends at the blank line.
      size_t HeaderEnd = std::string::npos, Need = 0;
      for (;;) {
        const ssize_t N = ::recv(C, Buf, sizeof(Buf), 0);
        if (N <= 0) break;
        Data.append(Buf, static_cast<size_t>(N));
        if (HeaderEnd == std::string::npos) {
          HeaderEnd = Data.find("\r\n\r\n");
          if (HeaderEnd == std::string::npos) continue;
          const std::string H = Lower(Data.substr(0, HeaderEnd));
          const size_t P = H.find("content-length:");
          // 15 is the length of "content-length:"; stoul skips the space after it.
          if (P != std::string::npos) Need = std::stoul(H.substr(P + 15));
        }
        // The 4 is the CR LF CR LF after the headers: with HeaderEnd 100 and Need 20, reading
        // stops at 124 bytes.
        if (Data.size() >= HeaderEnd + 4 + Need) break;
      }
      // The client left before its headers were complete: nothing is recorded and no reply is used
      // up.
      if (HeaderEnd == std::string::npos) {
        ::close(C);
        continue;
      }
      Request R;
      const size_t LineEnd = Data.find("\r\n");
      R.Line = Data.substr(0, LineEnd);
      // The search for the blank line cut off the last header's CR LF; Header() needs it to find
      // the end of the value.
      R.Headers = Data.substr(LineEnd + 2, HeaderEnd - LineEnd - 2) + "\r\n";
      R.Body = Data.substr(HeaderEnd + 4);
      TScriptedReply Reply;
      {
        std::lock_guard<std::mutex> G(FMutex);
        FRequests.push_back(R);
        // The request is already counted here: with two replies, the third request gets index
        // min(3, 2) - 1 = 1, the last one again.
        Reply = FReplies[std::min(FRequests.size(), FReplies.size()) - 1];
      }
      if (Reply.Status < 0) {
        ::close(C);
        continue;
      }
      // Sleeps in steps of 10 ms so that the destructor need not wait out a long delay; 25 becomes
      // three steps, 30 ms.
      for (int W = 0; W < Reply.DelayMs && !FStop; W += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::string Out =
          "HTTP/1.1 " + std::to_string(Reply.Status) +
          " X\r\nConnection: close\r\nContent-Length: " + std::to_string(Reply.Body.size()) +
          "\r\n" + Reply.Headers + "\r\n" + Reply.Body;
      size_t Sent = 0;
      while (Sent < Out.size()) {
        // send may take only part of the text. MSG_NOSIGNAL turns a client that has gone into an
        // error return instead of a SIGPIPE that would end the test process.
        const ssize_t N = ::send(C, Out.data() + Sent, Out.size() - Sent, MSG_NOSIGNAL);
        if (N <= 0) break;
        Sent += static_cast<size_t>(N);
      }
      ::shutdown(C, SHUT_WR);
      // Reads until the client closes, because closing a socket with unread data can reset the
      // connection and lose the answer on its way.
      while (::recv(C, Buf, sizeof(Buf), 0) > 0) {
      }
      ::close(C);
    }
  }
  std::vector<TScriptedReply> FReplies;
  int FSock = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::mutex FMutex;
  std::vector<Request> FRequests;
};

// A protocol object that records what the drive tells it.
class TRecordingLink : public TCloudProtocolLink {
public:
  void NotifyLog(const UnicodeString& Text) override {
    std::lock_guard<std::mutex> G(FMutex);
    Logs.push_back(UTF8Encode(Text));
  }
  void NotifyFTPStatus(const UnicodeString& Text, bool) override {
    std::lock_guard<std::mutex> G(FMutex);
    Status.push_back(UTF8Encode(Text));
  }
  void NotifyFTPWork(int64_t BytesSoFar, int64_t, bool) override {
    std::lock_guard<std::mutex> G(FMutex);
    Work.push_back(BytesSoFar);
  }
  void NotifyFTPWorkBegin(int64_t) override { ++WorkBegins; }
  bool RunningUnattended() const override { return Unattended; }
  // Points to the member itself, so later changes to Settings show through it and the link must
  // outlive its users.
  const TFTPSettings* ProtocolFTPSettings() const override { return &Settings; }
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> G(FMutex);
    return Logs;
  }
  std::vector<std::string> StatusLines() {
    std::lock_guard<std::mutex> G(FMutex);
    return Status;
  }
  // Compares whole lines in UTF-8; a part of a line does not match.
  bool Logged(const std::string& Line) {
    for (const std::string& L : LogLines())
      if (L == Line) return true;
    return false;
  }

  std::vector<std::string> Logs, Status;
  // Has no copying accessor like the logs; while a drive may still report, read it under FMutex.
  std::vector<int64_t> Work;
  std::atomic<int> WorkBegins{0};
  bool Unattended = true;
  TFTPSettings Settings;
  std::mutex FMutex;
};

// A drive of a made-up service: requests go to the test's server; the
// token operations do what the test sets.
class TTestDrive : public TNullCloudDrive {
public:
  explicit TTestDrive(TCloudProtocolLink* Link = nullptr, TCustomCloudStorage* Main = nullptr)
      : TNullCloudDrive(Link, Main) {
    RC_INI_PROT_SECTION = u"TestCloud";
    cRetryDelay = 100;
  }
  AnsiString txtProtocolName() const override { return "TestCloud"; }
  int32_t RC_SETTINGS_GUI() const override { return 0; }
  void InitSynapse(THttpEngine*, const void*, void*) override {}
  void CountHTTPRequest() override { ++Requests; }
  void LogHTTPStatistics() override {}
  // Creates the engine on the first call with Create true and returns that same one from then on;
  // null if none exists yet and Create is false. The drive keeps ownership.
  THttpEngine* EnterFHTTPUse(bool Create) override {
    if (!FEngine && Create) {
      FEngine = std::make_unique<THttpEngine>();
      FEngine->Settings().Auth = THttpAuth::None;
    }
    return FEngine.get();
  }
  // Replaces the value of an Authorization header already in the list, but does not add one. The
  // call is counted even when NewAuthorization is empty.
  void UpdateAuthenticationBeforeRetry(UnicodeString&, TCoreCloudHeaders& H) override {
    ++AuthUpdates;
    if (!NewAuthorization.empty())
      for (TCoreCloudHeader& P : H)
        if (P.header == u"Authorization") P.value = NewAuthorization;
  }
  void ProcessCloudDelays() override { ++Delays; }
  void ProcessRateLimitMessage(const AnsiString& Msg, int32_t Attempt) override {
    // "slow" at attempt 2 is kept as "slow#2".
    RateLimitMessages.push_back(Msg + "#" + std::to_string(Attempt));
  }
  // A plain GET over the drive's engine: enough for the JSON download.
  int32_t HttpsGet(const UnicodeString& Url, TStream* Stream, int64_t, bool, bool,
                   const TCoreCloudHeaders& Headers, bool, int32_t, bool) override {
    THttpEngine* E = EnterFHTTPUse(true);
    THttpRequest Q;
    Q.Url = UTF8Encode(Url);
    TCoreCloudHeaders H = Headers;
    Q.Headers = PrepareSynapseHeaders(H);
    Q.Sink = [&](const char* D, size_t N) {
      Stream->WriteBuffer(D, static_cast<int32_t>(N));
      return true;
    };
    // Returns the HTTP status. Requests is not raised here, only in CountHTTPRequest.
    return static_cast<int32_t>(E->Perform(Q).Status);
  }
  bool TestTokens() override {
    ++Tests;
    if (TestThrows) throw EQVFTPError(u"Error 401 Unauthorized");
    return TestAnswer;
  }
  // The call is counted before the delay and the tokens are set after it, so another thread can
  // see a refresh under way. RefreshTo "abc" gives access token "abc" and refresh token
  // "refresh-abc", even when RefreshAnswer is false.
  bool RefreshAccess(bool Force, bool& NeedToReauthenticate) override {
    ++Refreshes;
    LastRefreshForced = Force;
    if (RefreshDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(RefreshDelayMs));
    NeedToReauthenticate = RefreshNeedsInteraction;
    if (!RefreshTo.empty()) SetTokens_Access_Refresh(RefreshTo, u"refresh-" + RefreshTo);
    return RefreshAnswer;
  }
  // Only records the call; the sign-in counts as completed once the test sets AuthDone.
  void DoAuth(bool AutoOpenURL) override {
    ++Auths;
    LastAutoOpenURL = AutoOpenURL;
  }
  bool AuthCompleted() override { return AuthDone; }
  void CancelAuth() override { ++Cancels; }

  std::atomic<int> Requests{0}, AuthUpdates{0}, Delays{0}, Tests{0}, Refreshes{0}, Auths{0},
      Cancels{0};
  std::vector<std::string> RateLimitMessages;
  UnicodeString NewAuthorization;
  bool TestAnswer = true, TestThrows = false, RefreshAnswer = true, RefreshNeedsInteraction = false;
  bool LastRefreshForced = false, LastAutoOpenURL = true, AuthDone = false;
  int RefreshDelayMs = 0;
  UnicodeString RefreshTo;

private:
  std::unique_ptr<THttpEngine> FEngine;
};

} // namespace cloud_test
