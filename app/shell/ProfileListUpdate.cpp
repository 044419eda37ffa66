#include "ProfileListUpdate.h"

#include <algorithm>

#include "Basics.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QuorvantaAppUnit.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileOptions.h"
#include "SyncProfileSchedule.h"
#include "Threads.h"

namespace {

// The next-run refresh of one loaded profile; true when it was stored.
bool RefreshNextRun(tSyncProfileBase& P, TDateTime RefTime, bool ProcessingAutoRestart) {
  if (!(P.ScheduledNormally || P.MonitorChanges || P.CheckNetwork) || ProcessingAutoRestart)
    return false;
  Checkpoint("Enum C");
  const bool Plain = P.TimeNeedsUpdating(P.NextDateTime, RefTime, false);
  const bool Full =
      (P.CheckNetwork || P.MonitorChanges) && P.TimeNeedsUpdating(P.NextFullRun, RefTime, true);
  if (!Plain && !Full) {
    Checkpoint("Enum K");
    P.HandleRandomDelay();
    return false;
  }
  Checkpoint("Enum D");
  bool Missed = false;
  P.FindNextProfileTime(P.NextDateTime, false, Missed, true, false, RefTime);
  Checkpoint("Enum E");
  if (Missed && P.HandleMissedJobsApplies()) {
    Checkpoint("Enum F");
    // The whole minute between 15 and 75 seconds after RefTime.
    P.NextDateTime = double(int64_t(RefTime * 1440 + 1.25)) / 1440;
    TDateTime Allowed = P.NextDateTime;
    if (TimeWindowAllows(P.TimeWindow, P.NextDateTime, Allowed))
      P.NextDateTime = Allowed;
    else
      P.RestoreOrigTimeOfDayIfDaily(P.NextDateTime, RefTime + 10.0 / 86400, true);
  }
  Checkpoint("Enum H");
  P.SaveToRegistryJustOptAndPossiblyEncryptionPassword();
  Checkpoint("Enum J");
  return true;
}

} // namespace

void EnumerateProfiles(
    const std::function<void(const UnicodeString& Name, const AnsiString& Opt)>& Callback) {
  std::vector<std::pair<UnicodeString, AnsiString>> Stored = StoredProfileOptions();
  std::stable_sort(Stored.begin(), Stored.end(), [](const auto& A, const auto& B) {
    return CompareTextFolded(A.first, B.first) < 0;
  });
  CheckpointAnsi("Profiles found: " + std::to_string(Stored.size()));
  for (const auto& [Name, Opt] : Stored)
    Callback(Name, Opt);
}

void UpdateProfileListCore(TQuorvantaApp& App, TDateTime RefTime) {
  if (!IsMainThread) throw Exception(u"UpdateProfileList must be called in main thread");
  Checkpoint("UpdPrBeg");
  EnumerateProfiles([&](const UnicodeString& Name, const AnsiString& Opt) {
    Checkpoint("EnPrCB");
    // Too short to be a profile.
    if (Opt.size() <= 1000) return;
    // Only profiles that run by themselves need their next run.
    if (!OptionsStringRunsAutomatically(Opt)) return;
    tSyncProfileBase P(Name);
    Checkpoint("LoadOpt");
    if (!P.LoadOptions(Opt, false)) return;
    Checkpoint("LoadOpt Done");
    RefreshNextRun(P, RefTime, App.ProcessingAutoRestart);
    Checkpoint("Enum FreeP");
  });
  Checkpoint("UpdPrCoreX");
}
