// The scheduler's side of its monitors: their notices applied to the table
// in the tick, the gate that holds a chosen row of a monitored profile until
// its monitor has something for it, and the monitors' start and end with the
// scheduler.
#include <cstdlib>

#include "DateUtils.h"
#include "ProfileForSyncApp.h"
#include "CommandLineState.h"
#include "SyncAppBase.h"
#include "SyncCommTypes.h"
#include "SchedulerMonitors.h"
#include "SyncRealTimeStatus.h"
#include "SyncProfileEvents.h"
#include "SyncScheduler.h"
#include "SyncSendEmail.h"
#include "SyncThread.h"

namespace {

void Trace(const UnicodeString& Text) {
  if (TimerLogLevel.load() > 4) TimerLogLine(u"\n" + DateTimeToStr(Now()) + Text);
}

const char16_t* YNu(bool B) {
  return B ? u"Y" : u"N";
}

UnicodeString TimeText(TDateTime UTC) {
  return IsNextRunMarker(UTC) ? IntToStr(int64_t(UTC)) : DateTimeToStr(UniversalToLocal(UTC));
}

// The scheduler whose monitors send their notices; its application base
// hands them on when it has one.
std::atomic<TdmScheduler*> NoticeTarget{nullptr};

void ToScheduler(TCheckNetworkThread* T, int32_t State) {
  TdmScheduler* S = NoticeTarget.load();
  if (!S) return;
  // The scheduler the application base holds, when it has one.
  if (S->App) S = S->App->Scheduler;
  if (S) S->NotifyNetworkAvailability(T, State);
}

} // namespace

TSchedulerMonitors& TdmScheduler::Monitors() {
  if (!FMonitors) FMonitors = std::make_shared<TSchedulerMonitors>();
  return *FMonitors;
}

void TdmScheduler::StartMonitors() {
  TSchedulerMonitors& M = Monitors();
  M.FThisSchedulerRunning = true;
  M.Install();
  RealTime::Configure(true);
  NoticeTarget = this;
  TSchedulerMonitors::SetNoticeSink(ToScheduler);
  M.ReceiveNotices();
}

void TdmScheduler::StopMonitors() {
  if (!FMonitors) return;
  FMonitors->StopReceivingNotices();
  FMonitors->FThisSchedulerRunning = false;
  // A run thread still under way may read its monitor: freed after it.
  FMonitors->StopAndFreeAllNetworkMonitors(AnyProfileRunningInThreads());
  // Their STOP blocks are written: the log has no more writers.
  RealTime::Configure(false);
  // Notices of the monitors just ended change nothing any more.
  FMonitors->TakeNotices();
  TdmScheduler* Me = this;
  if (NoticeTarget.compare_exchange_strong(Me, nullptr)) TSchedulerMonitors::SetNoticeSink(nullptr);
}

void TdmScheduler::NotifyNetworkAvailability(TCheckNetworkThread* TheThread, int32_t newState) {
  // Monitors exist only after FMonitors: a monitor's thread reads it safely.
  if (FMonitors && FMonitors->ReceivingNotices())
    FMonitors->QueueNotice(TheThread, newState);
  else
    ProcessNetworkAvailability(TheThread, newState);
}

void TdmScheduler::ProcessMonitorNotices() {
  if (!FMonitors) return;
  for (const auto& [Thread, State] : FMonitors->TakeNotices())
    ProcessNetworkAvailability(Thread, State);
  FMonitors->DumpStatusWhenDue();
  // A watch whose notices do not arrive: nobody may be watching the console.
  for (const UnicodeString& Text : FMonitors->TakeMonitorErrors()) {
    NotifySchedulerStateUTF8(true, tsaException, std::string(), UTF8Encode(Text));
    if (TSyncSendEmailLogic* Mail = GlobalSendEmailLogic()) Mail->SendServiceStatusEmail(Text);
  }
}

void TdmScheduler::ProcessNetworkAvailability(TCheckNetworkThread* TheThread, int32_t newState) {
  if (!FMonitors) {
    if (TimerLogLevel.load() >= 1)
      TimerLogLine(DateTimeToStr(Now()) +
                   u": ProcessNetworkAvailability called with invalid TheThread parameter");
    return;
  }
  bool Changed = false;
  FMonitors->ProcessNetworkAvailability(
      TheThread, newState,
      [&](const TSchedulerMonitors::TRowVisit& Visit) {
        SchedLocker.EnterUse();
        struct TLeave {
          TArrayLocker& L;
          ~TLeave() { L.LeaveUse(); }
        } Leave{SchedLocker};
        for (TScheduledProfile& R : SchedProfiles) {
          std::lock_guard<std::mutex> L(RowCS);
          TMonitorRowTimes T;
          T.schNextRun = R.schNextRun;
          T.schMinimumNextRun = R.schMinimumNextRun;
          T.schOrigNextRun = R.schOrigNextRun;
          T.schHasBeenNotifiedOfChanges = R.schHasBeenNotifiedOfChanges != 0;
          const bool More = Visit(UTF8Decode(R.schProfileNameUTF8.Get()), T);
          if (!T.NextRunOK) {
            R.schNextRun = T.schNextRun;
            R.schOrigNextRun = T.schOrigNextRun;
            R.schHasBeenNotifiedOfChanges = T.schHasBeenNotifiedOfChanges ? 1 : 0;
            Changed = true;
          }
          if (!More) break;
        }
      },
      // The rows keep UTC.
      NowUTCs(), [](TDateTime Local) { return LocalToUniversal(Local); });
  if (Changed) {
    NextRunOK = false;
    NeedToSendScheduledProfiles();
  }
}

bool TdmScheduler::HoldForMonitor(size_t Row, std::unique_ptr<tProfile>& P) {
  TScheduledProfile& R = SchedProfiles[Row];
  const UnicodeString Name = UTF8Decode(R.schProfileNameUTF8.Get());
  if (!R.schHasBeenNotifiedOfChanges && !(P && (P->CheckNetwork || P->MonitorChanges)))
    return false;
  TSchedulerMonitors& M = Monitors();
  TdmCheckNetwork* Mon = M.FindOrCreateNetworkMonitor(Name, P.get());
  if (!Mon) {
    R.schHasBeenNotifiedOfChanges = 0;
    if (!P) P = CreateOneProfileW(Name);
    Mon = M.FindOrCreateNetworkMonitor(Name, P.get());
  } else if (Mon->Thread->NeedCompleteRun && !P) {
    P = CreateOneProfileW(Name);
  }
  // Without a profile to watch for, the row starts as any other.
  if (!Mon) return false;
  TCheckNetworkThread& T = *Mon->Thread;
  const bool A = !T.ResourceIsAvailable && !T.SchedulerHasBeenNotified;
  const bool B = ((R.schFlags & schRealtime) || (P && P->MonitorChanges)) &&
                 T.GetNumberOfChanges() == 0 && !T.NeedCompleteRun &&
                 !T.NeedCompleteRunFlagForProfile;
  const bool C = !A && !B ? CheckIfRunning(Name) : true;
  if (!C) {
    Trace(u" ResourceIsAvailable=" + UnicodeString(YNu(T.ResourceIsAvailable)) +
          u", SchedulerHasBeenNotified=" + YNu(T.SchedulerHasBeenNotified));
    T.ResourceIsAvailable = false;
    T.SchedulerHasBeenNotified = false;
    if (T.NeedCompleteRun) {
      if (TimerLogLevel.load() > 4) TimerLogLine(u"Needs complete run:" + Name);
      T.NeedCompleteRunFlagForProfile = true;
    }
    T.NeedCompleteRun = false;
    if (R.schFlags & schRealtime) Mon->StartMonitoring();
    return false;
  }
  Trace(u" " + Name + u": Not Running It because A: " + YNu(A) + u", B: " + YNu(B) + u", C: " +
        YNu(!A && !B));
  Mon->StartMonitoring();
  if (P) {
    std::lock_guard<std::mutex> L(RowCS);
    if (P->MonitorChanges)
      R.schFlags |= schRealtime;
    else
      R.schFlags &= uint8_t(~schRealtime);
  }
  Trace(u" Monitoring started for " + Name);
  Trace(u" " + Name + u" RunNow=false, Postponed=N, TriggeredRunPending=" +
        YNu(R.schFlags & schTriggeredRunPending));
  // A hand-off that failed before is started whatever the monitor says.
  if (R.schFlags & schTriggeredRunPending) return false;
  const int32_t Changes = T.GetNumberOfChanges();
  Trace(u" " + Name + u" NumberOfChanges=" + IntToStr(Changes) + u", FolderMode=" +
        YNu(T.FolderMode) + u", schNextRun=" + TimeText(R.schNextRun));
  if (!A && !B) {
    // The notice waits until the profile's run that is still going has
    // ended: the monitor sends none again for what it queued meanwhile.
    R.schNextRun = NowUTCs() + 2 * OneSec;
    Trace(u" " + Name + u": Running, next look=" + TimeText(R.schNextRun));
  } else if (Changes > 0 && T.FolderMode && R.schNextRun != MarkerMonitoring) {
    const int32_t Delay = T.DelayAfterNetworkDetected;
    R.schNextRun =
        NowUTCs() +
        (Delay < 5 ? std::rand() % std::max(Delay, 1) + 1 : std::rand() % 10 + 10) * OneSec;
    Trace(u" " + Name + u": Changes still in queue, next run=" + TimeText(R.schNextRun));
  } else {
    R.schNextRun = T.CurrentAction == 2 ? MarkerMonitoring : MarkerWaitingForResource;
  }
  NeedToSendScheduledProfiles();
  Trace(u" " + Name + u": SPECIALTIMEWAITINGFORRESOURCE");
  return true;
}

void TdmScheduler::SendMinimumNextRunToMonitor(const TScheduledProfile& R) {
  // The monitor keeps local times; the row keeps UTC.
  if (FMonitors)
    FMonitors->SendMinimumNextRunToMonitor(UTF8Decode(R.schProfileNameUTF8.Get()),
                                           UniversalToLocal(R.schMinimumNextRun));
}
