// Browser sessions: one per token, each carrying the per-browser state of the
// pages (profile-list paging, folder browsing, log counting), kept in one
// list that every request's token check walks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "SysUtils.h"

class TCountLogsThread;
class TListingThread;
class tSyncProfileRun;
struct TWebRequest;

// Unused sessions end after two days.
constexpr int64_t WebSessionLifetimeSeconds = 172800;

class TSession {
public:
  explicit TSession(const UnicodeString& Token, TDateTime NowUTC);
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  UnicodeString FClientToken; // the anti-forgery token the page sends as "token"
  // The token of the session's HttpOnly cookie, which every check asks for
  // beside the page's token; empty only for a session no login made.
  UnicodeString FCookieToken;
  TDateTime FClientTokenLastUpdateUTC;
  std::atomic<int32_t> FProtected{0}; // requests holding it; a held session never expires
  int32_t LastProfileListOffset = 0;
  int32_t LastProfileListRecordEndIndex = 0;
  // Folder browsing: its profile and its listing thread. The thread's owner
  // gives it a deleter that ends it, so that the session's end ends it.
  std::shared_ptr<tSyncProfileRun> FBrowseDummyProfile;
  std::shared_ptr<TListingThread> FListingThread;
  // Log counting.
  TDateTime FLastLogFolderCheckUTC = 0;
  std::shared_ptr<TCountLogsThread> FCountLogsThread;
  bool FLastLogCountTookTooLong = false;
  int64_t FLastLogCount = 0;
  TDateTime FLastLogFinishedAt = 0;
};

class TWebSessionList {
public:
  // A new session with that token, held by the caller as CheckSession's.
  // CookieToken: the token of its cookie, which its checks then ask for.
  TSession* NewSession(const UnicodeString& Token, TDateTime NowUTC,
                       const UnicodeString& CookieToken = UnicodeString());
  // Sweeps expired sessions, then the live session of the token, refreshed
  // and held; null for an empty or unknown token.
  TSession* CheckSession(const UnicodeString& Token, TDateTime NowUTC);
  // Ends a session at once (a logout): its tokens match nothing any more, and
  // it is freed when no request holds it.
  void EndSession(TSession* S);
  static void Release(TSession* S) {
    if (S) S->FProtected.fetch_sub(1);
  }
  // Whether any session was used within the last minute.
  bool SessionActive(TDateTime NowUTC);
  size_t Count();
  void Clear();

private:
  std::mutex FGlobalsCS;
  std::vector<std::unique_ptr<TSession>> FSessions;
};

// The cookie that carries a session's own token.
inline constexpr char WebSessionCookieName[] = "QVSession";

// The clock of the sessions and the login (UTC); tests set their own.
extern TDateTime (*WebNowUTC)();

// The value of the cookie Name among the request's "Cookie" headers.
UnicodeString WebRequestCookie(const TWebRequest& Request, const char* Name);
// The value of the session cookie among the request's "Cookie" headers.
UnicodeString WebRequestCookieToken(const TWebRequest& Request);

// The process's sessions.
TWebSessionList& WebSessions();

// The check every handler calls with the token its request carried: true
// when it names a live session, which the request then holds
// (TWebRequest::Session) until the dispatcher releases it at the end. A
// session made by a login also needs its cookie to come with the request.
// "Invalid Session Detected: " goes to the console otherwise (never the token).
bool WebCheckSession(TWebRequest& Request, const UnicodeString& Token);
// The token a request of the page's own script carries: its "token"
// parameter, else its "token" header; "" without one.
UnicodeString WebRequestToken(const TWebRequest& Request);
// WebCheckSession with that token. The cookie alone opens nothing: a
// browser sends it to every port of the host, so a page another user
// serves there receives it.
bool WebCheckPageSession(TWebRequest& Request);
