// The host operations' tests: a configuration of the test's own with
// profiles stored in it through the profile store.
#pragma once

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

// The reply of the handler of Document to R, as the server calls it: the
// session the handler took is released after.
inline TWebReply CallWebEndpoint(const char* Document, TWebRequest& R) {
  TWebReply Reply;
  struct TRelease {
    TWebRequest& R;
    ~TRelease() { TWebSessionList::Release(R.Session); }
  } Release{R};
  WebEndpointHandler(Document)(R, Reply);
  return Reply;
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
