// The session list: expiry of unused sessions, held ones kept, tokens matched
// exactly.
#include <gtest/gtest.h>

#include "DateUtils.h"
#include "WebRequest.h"
#include "WebSession.h"

namespace {

constexpr TDateTime T0 = 45000.0;
// A TDateTime counts days, so this fraction lets the tests add whole seconds to the fixed T0 and
// get by without the real clock.
constexpr double Second = 1.0 / SecsPerDay;

} // namespace

TEST(WebSessions, UnusedSessionsExpireAfterTwoDaysUnlessARequestHoldsThem) {
  TWebSessionList L;
  TSession* Held = L.NewSession(u"held", T0);
  // NewSession hands the session out already held, and Release gives that hold up. From here the
  // age decides over idle and used, while held keeps its count of 1.
  TWebSessionList::Release(L.NewSession(u"idle", T0));
  TWebSessionList::Release(L.NewSession(u"used", T0));
  const TDateTime Later = T0 + (WebSessionLifetimeSeconds - 10) * Second;
  TSession* Used = L.CheckSession(u"used", Later);
  ASSERT_NE(Used, nullptr);
  TWebSessionList::Release(Used);

  // One second past the lifetime as counted from T0: idle is too old, but used was checked 11
  // seconds earlier and counts from then.
  const TDateTime Past = T0 + (WebSessionLifetimeSeconds + 1) * Second;
  EXPECT_EQ(L.CheckSession(u"idle", Past), nullptr);
  EXPECT_EQ(L.Count(), 2u); // the held one and the one used later stay
  TSession* Again = L.CheckSession(u"held", Past);
  EXPECT_EQ(Again, Held);
  EXPECT_EQ(Held->FProtected.load(), 2);
  TWebSessionList::Release(Again);
  TWebSessionList::Release(Held);
  EXPECT_NE(L.CheckSession(u"used", Past), nullptr);
}

TEST(WebSessions, TokensMatchExactlyAndAnEmptyTokenNever) {
  TWebSessionList L;
  TWebSessionList::Release(L.NewSession(u"", T0));
  TWebSessionList::Release(L.NewSession(u"AbC", T0));
  EXPECT_EQ(L.CheckSession(u"", T0), nullptr);
  EXPECT_EQ(L.CheckSession(u"abc", T0), nullptr);
  EXPECT_EQ(L.CheckSession(u"AbC ", T0), nullptr);
  TSession* S = L.CheckSession(u"AbC", T0);
  ASSERT_NE(S, nullptr);
  TWebSessionList::Release(S);
  EXPECT_EQ(S->FProtected.load(), 0);
}

TEST(WebSessions, ActiveWithinAMinuteOfTheLastCheck) {
  TWebSessionList L;
  EXPECT_FALSE(L.SessionActive(T0));
  TWebSessionList::Release(L.NewSession(u"t", T0));
  TWebSessionList::Release(L.CheckSession(u"t", T0 + 30 * Second));
  // The check at 30 s restarts the minute: 89 s is 59 s after it, 91 s is 61 s after it.
  EXPECT_TRUE(L.SessionActive(T0 + 89 * Second));
  EXPECT_FALSE(L.SessionActive(T0 + 91 * Second));
}

TEST(WebSessions, ARequestHoldsTheSessionItsTokenNamed) {
  TWebSessionList::Release(WebSessions().NewSession(u"request-token", NowUniversal()));
  TWebRequest R;
  EXPECT_FALSE(WebCheckSession(R, u"other"));
  EXPECT_EQ(R.Session, nullptr);
  ASSERT_TRUE(WebCheckSession(R, u"request-token"));
  ASSERT_NE(R.Session, nullptr);
  EXPECT_EQ(R.Session->FProtected.load(), 1);
  ASSERT_TRUE(WebCheckSession(R, u"request-token")); // a second check holds it once
  EXPECT_EQ(R.Session->FProtected.load(), 1);
  TWebSessionList::Release(R.Session);
  // WebSessions() is one list for the whole process, so the session is dropped here and does not
  // reach later tests.
  WebSessions().Clear();
}
