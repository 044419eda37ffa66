#include "WebSession.h"

#include "DateUtils.h"
#include "Basics.h"
#include "WebRequest.h"

TSession::TSession(const UnicodeString& Token, TDateTime NowUTC)
    : FClientToken(Token), FClientTokenLastUpdateUTC(NowUTC) {}

TSession::~TSession() = default;

TSession* TWebSessionList::NewSession(const UnicodeString& Token, TDateTime NowUTC) {
  std::lock_guard Lock(FGlobalsCS);
  FSessions.push_back(std::make_unique<TSession>(Token, NowUTC));
  TSession* S = FSessions.back().get();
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

bool WebCheckSession(TWebRequest& Request, const UnicodeString& Token) {
  TSession* S = WebSessions().CheckSession(Token, NowUniversal());
  if (!S) {
    ConsoleMessage(u"Invalid Session Detected: ");
    return false;
  }
  TWebSessionList::Release(Request.Session);
  Request.Session = S;
  return true;
}
