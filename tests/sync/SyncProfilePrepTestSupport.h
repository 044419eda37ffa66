// A profile of the preparation layers for tests: the host and run-layer
// hooks that a test does not look at answer nothing.
#pragma once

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
