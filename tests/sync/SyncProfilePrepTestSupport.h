// A profile of the preparation layers for tests: the host and run-layer
// hooks that a test does not look at answer nothing.
#pragma once

#include <string>

#include "DateUtils.h"
#include "SyncProfilePrepClass.h"

template <class Base> class TQuietRunLayer : public Base {
public:
  using Base::Base;
  void NotifyLogHeader() override {}
  void NotifyTraversersAborting() override {}
  void StoreThisRunsNotificationInfo(bool) override {}
  void CheckIfNotificationsNeedToBeSent(bool, bool) override {}
  void NotifyVariousStatus(const UnicodeString&, bool) override {}
};

// A one-way profile from the folder Left to Right for a test: subfolders,
// hidden items and case count, nobody is asked or told, and a retry waits
// a millisecond.
inline void PrepareOneWayProfile(tSyncProfilePrep& P, const std::string& Left,
                                 const std::string& Right) {
  P.StoredLeftPath = P.RealLeftPath = UTF8Decode(Left);
  P.StoredRightPath = P.RealRightPath = UTF8Decode(Right);
  P.LeftToRight = true;
  P.RightToLeft = false;
  P.Subfolders = P.CaseSensitiveMode = P.HiddenFiles = P.HiddenFolders = true;
  P.NoReporting = P.RunningUnattended = true;
  P.RetryWaitStepMs = 1;
  P.StartedAt = Now();
}
