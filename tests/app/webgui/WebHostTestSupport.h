// The host operations' tests: a configuration of the test's own with
// profiles stored in it through the profile store.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "SyncProfileBaseClass.h"
#include "SyncProfileStorage.h"
#include "WebEndpoints.h"
#include "WebHost.h"
#include "WebRequest.h"
#include "WebSession.h"
#include "app/AppTestSupport.h"

// The reply of the endpoint's handler to R; the session the handler took
// is released whatever happens.
inline TWebReply CallEndpoint(const char* Document, TWebRequest& R) {
  TWebReply Reply;
  struct TRelease {
    TWebRequest& R;
    ~TRelease() { TWebSessionList::Release(R.Session); }
  } Release{R};
  WebEndpointHandler(Document)(R, Reply);
  return Reply;
}

// A local time of day (today, or the given date) as the browser posts it:
// UTC, ISO 8601 with a Z. Worked out with the C library alone.
inline std::string BrowserUtcText(int H, int M, int Y = 0, int Mon = 0, int D = 0) {
  std::time_t Now = std::time(nullptr);
  std::tm L{};
  localtime_r(&Now, &L);
  if (Y) {
    L.tm_year = Y - 1900;
    L.tm_mon = Mon - 1;
    L.tm_mday = D;
  }
  L.tm_hour = H;
  L.tm_min = M;
  L.tm_sec = 0;
  L.tm_isdst = -1;
  const std::time_t T = std::mktime(&L);
  std::tm U{};
  gmtime_r(&T, &U);
  char Buf[32];
  std::strftime(Buf, sizeof Buf, "%Y-%m-%dT%H:%M:%SZ", &U);
  return Buf;
}

class WebHostTest : public AppIniTest {
protected:
  void SetUp() override {
    AppIniTest::SetUp();
    InstallWebHost();
  }
  // Stores a profile from Tmp/left to Tmp/right (left to right); Set changes
  // it first.
  void Store(
      const UnicodeString& Name,
      const std::function<void(tSyncProfileBase&)>& Set = [](tSyncProfileBase&) {}) {
    tSyncProfileBase P(Name);
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Tmp.File("left") + "/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Tmp.File("right") + "/");
    P.LeftToRight = true;
    Set(P);
    P.SaveToRegistry(true);
  }
  // The stored profile, read back by the profile store; false when absent.
  static bool ReadBack(const UnicodeString& Name, tSyncProfileBase& P) {
    P.Name = Name;
    return P.ReadFromRegistry(false, false);
  }
  static bool Stored(const UnicodeString& Name) {
    tSyncProfileBase P;
    return ReadBack(Name, P);
  }
  // "P01" .. "Pnn".
  static UnicodeString Numbered(int I) {
    return UTF8Decode((I < 10 ? "P0" : "P") + std::to_string(I));
  }
};
