#include "WebSession.h"

#include <strings.h>

#include <algorithm>

#include "Basics.h"
#include "DateUtils.h"
#include "WebRequest.h"

TDateTime (*WebNowUTC)() = NowUniversal;

TSession::TSession(const UnicodeString& Token, TDateTime NowUTC)
    : FClientToken(Token), FClientTokenLastUpdateUTC(NowUTC) {}

TSession::~TSession() = default;

TSession* TWebSessionList::NewSession(const UnicodeString& Token, TDateTime NowUTC,
                                      const UnicodeString& CookieToken) {
  std::lock_guard Lock(FGlobalsCS);
  FSessions.push_back(std::make_unique<TSession>(Token, NowUTC));
  TSession* S = FSessions.back().get();
  S->FCookieToken = CookieToken;
  S->FProtected.fetch_add(1);
  return S;
}

TSession* TWebSessionList::CheckSession(const UnicodeString& Token, TDateTime NowUTC) {
  std::vector<std::unique_ptr<TSession>> Gone; // freed outside the lock
  TSession* Found = nullptr;
  {
    std::lock_guard Lock(FGlobalsCS);
    const double Lifetime = double(WebSessionLifetimeSeconds) / SecsPerDay;
    for (size_t I = 0; I < FSessions.size();) {
      TSession& S = *FSessions[I];
      if (S.FProtected.load() == 0 && NowUTC - S.FClientTokenLastUpdateUTC > Lifetime) {
        Gone.push_back(std::move(FSessions[I]));
        FSessions[I] = std::move(FSessions.back());
        FSessions.pop_back();
        continue;
      }
      ++I;
    }
    if (!Token.empty())
      for (auto& S : FSessions)
        if (S->FClientToken == Token) {
          S->FClientTokenLastUpdateUTC = NowUTC;
          S->FProtected.fetch_add(1);
          Found = S.get();
          break;
        }
  }
  return Found;
}

void TWebSessionList::EndSession(TSession* S) {
  if (!S) return;
  std::lock_guard Lock(FGlobalsCS);
  S->FClientToken.clear();
  S->FCookieToken.clear();
  S->FClientTokenLastUpdateUTC = 0; // the next sweep frees it once no request holds it
}

bool TWebSessionList::SessionActive(TDateTime NowUTC) {
  std::lock_guard Lock(FGlobalsCS);
  for (auto& S : FSessions)
    if (NowUTC - S->FClientTokenLastUpdateUTC < 60.0 / SecsPerDay) return true;
  return false;
}

size_t TWebSessionList::Count() {
  std::lock_guard Lock(FGlobalsCS);
  return FSessions.size();
}

void TWebSessionList::Clear() {
  std::vector<std::unique_ptr<TSession>> Gone;
  std::lock_guard Lock(FGlobalsCS);
  Gone.swap(FSessions);
}

TWebSessionList& WebSessions() {
  static TWebSessionList List;
  return List;
}

UnicodeString WebRequestCookieToken(const TWebRequest& Request) {
  return WebRequestCookie(Request, WebSessionCookieName);
}

UnicodeString WebRequestCookie(const TWebRequest& Request, const char* Cookie) {
  const AnsiString Name = AnsiString(Cookie) + "=";
  for (const auto& [N, V] : Request.Headers) {
    if (strcasecmp(N.c_str(), "Cookie") != 0) continue;
    size_t Pos = 0;
    while (Pos < V.size()) {
      while (Pos < V.size() && (V[Pos] == ' ' || V[Pos] == ';'))
        ++Pos;
      const size_t End = std::min(V.find(';', Pos), V.size());
      if (V.compare(Pos, Name.size(), Name) == 0)
        return UTF8Decode(V.substr(Pos + Name.size(), End - Pos - Name.size()));
      Pos = End;
    }
  }
  return {};
}

namespace {

bool HoldSession(TWebRequest& Request, TSession* S) {
  if (!S) {
    ConsoleMessage(u"Invalid Session Detected: ");
    return false;
  }
  TWebSessionList::Release(Request.Session);
  Request.Session = S;
  return true;
}

} // namespace

bool WebCheckSession(TWebRequest& Request, const UnicodeString& Token) {
  TSession* S = WebSessions().CheckSession(Token, WebNowUTC());
  if (S && !S->FCookieToken.empty() && S->FCookieToken != WebRequestCookieToken(Request)) {
    TWebSessionList::Release(S);
    S = nullptr;
  }
  return HoldSession(Request, S);
}

UnicodeString WebRequestToken(const TWebRequest& Request) {
  const UnicodeString Token = Request.Param(u"token");
  return Token.empty() ? UTF8DecodeLenient(Request.Header("token")) : Token;
}

bool WebCheckPageSession(TWebRequest& Request) {
  return WebCheckSession(Request, WebRequestToken(Request));
}
