#include "ProfileListUpdate.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "Basics.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStrings.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncFileStuffUrls.h"
#include "SyncScheduler.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "CommandLineState.h"
#include "SyncAppBase.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileOptions.h"
#include "SyncProfileSchedule.h"
#include "SyncProfileSettingsDefaults.h"
#include "SchedulerMonitors.h"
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

// The stored reports ("rep_" + escaped name), read in one go.
std::map<AnsiString, AnsiString> StoredReports() {
  std::map<AnsiString, AnsiString> R;
  if (!QVUseIniWrite) return R;
  TAnsiStringList Lines;
  QVUseIniWrite->ReadSectionValues("Reports", &Lines);
  for (int32_t i = 0; i < Lines.Count(); ++i) {
    const AnsiString L = Lines.Strings(i);
    const size_t Eq = L.find('=');
    if (Eq != AnsiString::npos) R.emplace(L.substr(0, Eq), L.substr(Eq + 1));
  }
  return R;
}

// The new row of a loaded profile; Old is its row in the current table or
// nullptr.
void FillRow(TScheduledProfile& Row, tSyncProfileBase& P, bool Scheduled,
             const TScheduledProfile* Old, TDateTime NowUTCv) {
  if (Scheduled) {
    const TDateTime N = P.NextDateTime;
    Row.schNextRun = Row.schOrigNextRun = IsNextRunMarker(N) || N <= 0 ? N : LocalToUniversal(N);
  }
  Row.schProfileNameUTF8.Set(UTF8Encode(P.Name));
  Row.schLeftPathUTF8.Set(UTF8Encode(StripLoginFromPath(P.StoredLeftPath, true)));
  Row.schRightPathUTF8.Set(UTF8Encode(StripLoginFromPath(P.StoredRightPath, true)));
  Row.schLastRun = P.LastRun > 0 ? LocalToUniversal(P.LastRun) : 0;
  if (P.LastRunReport != u"läuft") Row.schLastRunResultUTF8.Set(UTF8Encode(P.LastRunReport));
  if (P.IntervalIsIdleTimeBetweenRuns && !P.MonitorChanges && !P.CheckNetwork)
    Row.schMinimumInterval = P.Days + ((P.Secs / 60.0 + P.Mins) / 60.0 + P.Hours) / 24.0;
  else if ((P.MonitorChanges || P.CheckNetwork) && P.UseMinimumPause)
    Row.schMinimumInterval =
        ((P.PauseMinutes + P.PauseSeconds / 60.0) / 60.0 + P.PauseHours) / 24.0;
  if (Old) {
    Row.schMinimumNextRun = Old->schMinimumNextRun;
    Row.schLastStatusReceived = Old->schLastStatusReceived;
    Row.schFlags = Old->schFlags;
    Row.schUserEnvVars = Old->schUserEnvVars;
    if (NowUTCv - Old->schLastStatusReceived < 5.0 / 1440)
      Row.schLastRunResultUTF8 = Old->schLastRunResultUTF8;
  }
  if (P.MonitorChanges)
    Row.schFlags |= schRealtime;
  else
    Row.schFlags &= uint8_t(~schRealtime);
}

} // namespace

void UpdateProfileListCore(tSyncAppBase* App, TDateTime RefTime, TdmScheduler* Sched) {
  if (!IsMainThread) throw Exception(u"UpdateProfileList must be called in main thread");
  Checkpoint("UpdPrBeg");
  std::vector<TScheduledProfile> NewRows;
  std::vector<UnicodeString> RealtimeFolders;
  const std::map<AnsiString, AnsiString> Reports = Sched ? StoredReports() : decltype(Reports)();
  const TDateTime NowUTCv = Sched ? Sched->NowUTCs() : NowUTC();
  const bool SchedRunning = Sched && Sched->Running();
  // The old rows by name, looked up once per profile (the first row of a
  // name, as the lookup by name finds it).
  std::unordered_map<std::string, int32_t> OldRows;
  if (Sched)
    for (size_t i = 0; i < Sched->SchedProfiles.size(); ++i)
      OldRows.emplace(Sched->SchedProfiles[i].schProfileNameUTF8.Get(), int32_t(i));
  if (App) {
    App->WarnJobsNotRun.reset();
    App->warnNewestLastRun = 0;
    App->warnOldestLastRun = 2147483647.0;
  }
  EnumerateProfiles([&](const UnicodeString& Name, const AnsiString& Opt) {
    Checkpoint("EnPrCB");
    // Too short to be a profile.
    if (Opt.size() <= 1000) return;
    const auto Found = Sched ? OldRows.find(UTF8Encode(Name)) : OldRows.end();
    const int32_t Y = Found != OldRows.end() ? Found->second : -1;
    const TScheduledProfile* Old = Y >= 0 ? &Sched->SchedProfiles[size_t(Y)] : nullptr;
    // Last: is the profile overdue? The stored last run counts unless the
    // old row knows a later one (a run reported meanwhile).
    struct TOverdue {
      tSyncAppBase* App;
      const UnicodeString& Name;
      const AnsiString& Opt;
      const TScheduledProfile* Old;
      TDateTime RefTime;
      ~TOverdue() {
        if (!App || OptionsStringWarnIfNotRunForDays(Opt) <= 0) return;
        const TDateTime Stored = OptionsStringLastRun(Opt);
        bool UseStored = !Old || Old->schLastRunResultUTF8.Len == 0;
        if (!UseStored) {
          const TDateTime OldLast = Old->schLastRun > 0 ? UniversalToLocal(Old->schLastRun) : 0;
          const TDateTime OldStatus =
              Old->schLastStatusReceived > 0 ? UniversalToLocal(Old->schLastStatusReceived) : 0;
          UseStored = Stored > OldLast && Stored > OldStatus && !(Old->schFlags & schRunning);
        }
        const TDateTime Known =
            UseStored ? Stored : (Old->schLastRun > 0 ? UniversalToLocal(Old->schLastRun) : 0);
        App->CheckOverdueJob(Name, Opt, Known, RefTime);
      }
    } Overdue{App, Name, Opt, Old, RefTime};
    // Only profiles that run by themselves (or rows the table knows) are
    // loaded; the others need nothing but their options string.
    if (!OptionsStringRunsAutomatically(Opt) && !Old) return;
    tSyncProfileBase P(Name);
    Checkpoint("LoadOpt");
    if (!P.LoadOptions(Opt, false)) return;
    Checkpoint("LoadOpt Done");
    if (!(SchedRunning && Old && Old->schNextRun != 0))
      RefreshNextRun(P, RefTime, App && App->ProcessingAutoRestart);
    if (Sched) {
      // The folders real-time profiles watch with their subfolders: one
      // watch serves the profiles at and below each.
      if (P.MonitorChanges && P.Subfolders && !P.Disabled &&
          !ProgramSettings.SyncForceSeparateMonitors) {
        if (P.LeftToRight && !IsURLPath(P.StoredLeftPath))
          RealtimeFolders.push_back(P.StoredLeftPath);
        if (P.RightToLeft && !IsURLPath(P.StoredRightPath))
          RealtimeFolders.push_back(P.StoredRightPath);
      }
      const auto Rep = Reports.find("rep_" + EscapeIniValue(Name));
      if (Rep != Reports.end()) P.LastRunReport = UTF8DecodeLenient(Rep->second);
      const bool Scheduled = (P.ScheduledNormally || P.MonitorChanges || P.CheckNetwork ||
                              P.RunUponStartUp || P.RunUponShutDown) &&
                             !P.Disabled;
      if (!P.ScheduledNormally && !(Old && Old->schNextRun > 0)) {
        if (P.CheckNetwork || P.MonitorChanges)
          P.NextDateTime = RefTime + (P.MonitorChanges ? P.RealtimeDelaySeconds : 10) / 86400.0;
        else if (P.RunUponShutDown)
          P.NextDateTime = MarkerAtShutDown;
        else if (P.RunUponStartUp)
          P.NextDateTime = MarkerAtStartUp;
      }
      if (!Scheduled && !(Old && (Old->schFlags & schRunning))) return;
      TScheduledProfile Row;
      FillRow(Row, P, Scheduled, Old, NowUTCv);
      // A running scheduler keeps the next run it planned (in UTC).
      if (Scheduled && SchedRunning && Old && Old->schNextRun > 0)
        Row.schNextRun = Row.schOrigNextRun = Old->schNextRun;
      NewRows.push_back(Row);
    }
    Checkpoint("Enum FreeP");
  });
  if (Sched) {
    Sched->Monitors().SetRealtimeFolders(std::move(RealtimeFolders));
    Sched->SchedLocker.EnterArrayStable();
    Sched->SchedProfiles.swap(NewRows);
    Sched->SchedLocker.SetElementCount(Sched->SchedProfiles.size());
  }
  Checkpoint("UpdPrCoreX");
}
