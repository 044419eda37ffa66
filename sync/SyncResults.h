// The counters and result lists of one run. This is the part the
// preparation layer creates; the action pass and the notifications add to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "SysUtils.h"

class tSyncResults : public TObject {
public:
  // Keeps a reference to the profile's IgnoreDeletionErrors setting, which
  // outlives the results object.
  explicit tSyncResults(const bool& AnIgnoreDeletionErrors)
      : IgnoreDeletionErrors(AnIgnoreDeletionErrors) {}
  ~tSyncResults() override = default;
  tSyncResults(const tSyncResults&) = delete;
  tSyncResults& operator=(const tSyncResults&) = delete;

  // ---- run log ----
  std::atomic<bool> ErrorsCreatingPackage{false};
  std::atomic<bool> ErrorsCopyingPackage{false};
  // Every counter of the run as lines; "Es gab nichts zu tun." while
  // nothing was done (the action pass adds its counters here).
  virtual UnicodeString AsText() const { return u"Es gab nichts zu tun."; }
  // ---- end of: run log ----

  const bool& IgnoreDeletionErrors;
};
