// The console side of the scheduler: its states on the console and to the
// clients of the scheduler pipe, the table printed as a grid, and the
// profile changes other processes announce over the pipe.
#include <cstdio>

#include "ConfigLocation.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "CommandLineState.h"
#include "SyncAppBase.h"
#include "SyncFileStuffTexts.h"
#include "SyncPipeServer.h"
#include "SyncProfileEvents.h"
#include "SyncScheduler.h"

namespace {

void Line(const std::string& S) {
  std::fwrite(S.data(), 1, S.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Hyphens() {
  return std::string(79, '-');
}

// Padded or cut to Width characters.
std::string Fit(const UnicodeString& S, uint8_t Width) {
  return UTF8Encode(PadOrCutRight(S, Width));
}

// A column that another follows: cut to leave at least one blank before it.
std::string Column(const UnicodeString& S, uint8_t Width) {
  UnicodeString T = S.size() >= Width ? S.substr(0, Width - 1) : S;
  if (!T.empty() && T.back() >= 0xD800 && T.back() <= 0xDBFF) T.pop_back();
  return Fit(T, Width);
}

// A table time (UTC) as the console shows it.
TDateTime ShownTime(TDateTime T) {
  return IsNextRunMarker(T) || T <= 0 ? T : UniversalToLocal(T);
}

} // namespace

void TdmScheduler::NotifySchedulerStateUTF8(bool Internal, uint8_t Action,
                                            const std::string& HintUTF8,
                                            const std::string& StatusUTF8) {
  if (!QuorvantaApp) return;
  const TDateTime N = Now();
  const bool NeverSuppressed = Action == tsaStopped || Action == tsaTerminating ||
                               Action == tsaUpdateGrid || Action == tsaProgress ||
                               Action == tsaProgressText || Action == tsaShowMainProgram ||
                               Action == tsaMinimizeMainProgram || Action == tsaCloseMainProgram ||
                               Action == tsaToggleMainProgram;
  if (Action == PrevAction && (N - PrevActionTime) * 86400.0 < 10 && !NeverSuppressed &&
      HintUTF8 == PrevHintTxtUTF8 && StatusUTF8 == PrevStatusTxtUTF8)
    return;
  PrevAction = Action;
  PrevHintTxtUTF8 = HintUTF8;
  PrevStatusTxtUTF8 = StatusUTF8;
  PrevActionTime = N;
  ZIRBNotify(TSchedulerActions(Action), HintUTF8, StatusUTF8, -1);
  if (Action == tsaSchedulerRunning || Action == tsaRunningProfile) {
    PrevRunningStatusTxtUTF8 = StatusUTF8;
    PrevRunningAction = Action;
  }
  if (!Internal && SchedulerPipeBuffer)
    SetSchedulerStateFlags(SchedulerPipeBuffer->SchedulerRunning != 0, true);
  switch (Action) {
  case tsaStopped:
    ConsoleMessage(u"Timer angehalten.");
    break;
  case tsaStopping:
  case tsaTerminating:
    ConsoleMessage(u"Timer ist aus.");
    break;
  case tsaStarting:
    ConsoleMessage(u"Timer läuft");
    break;
  case tsaSchedulerRunning: {
    if (StatusUTF8.empty()) {
      ConsoleMessage(u"Timer läuft");
      break;
    }
    size_t At = StatusUTF8.find('\x01'), Skip = 1;
    if (At == std::string::npos) {
      // CR LF or LF.
      At = StatusUTF8.find('\n');
      if (At != std::string::npos && At > 0 && StatusUTF8[At - 1] == '\r') {
        --At;
        Skip = 2;
      }
    }
    if (At == std::string::npos) {
      ConsoleMessage(UTF8DecodeLenient(StatusUTF8));
    } else {
      ConsoleMessage(UTF8DecodeLenient(StatusUTF8.substr(0, At)));
      ConsoleMessage(UTF8DecodeLenient(StatusUTF8.substr(At + Skip)));
    }
    break;
  }
  case tsaUpdateGrid:
    UpdateGrid();
    break;
  default:
    break;
  }
}

void TdmScheduler::ResendStatusInfo() {
  if (!FThisSchedulerRunning && (NowUTCs() - CreatedTime) * 86400.0 > 5)
    ZIRBNotifyAll(tsaStopped);
  else if (FThisSchedulerRunning && PrevRunningAction != tsaNone)
    ZIRBNotify(TSchedulerActions(PrevRunningAction), std::string(), PrevRunningStatusTxtUTF8, -1);
}

void TdmScheduler::UpdateGrid() {
  // The rows are copied under a use count: the printing takes long.
  std::vector<TScheduledProfile> Rows;
  SchedLocker.EnterUse();
  Rows = SchedProfiles;
  SchedLocker.LeaveUse();
  if (Rows.empty() || ConsoleOff.load()) return;
  ConsoleMessage(UnicodeString());
  ConsoleMessage(u"SCHEDULED PROFILES");
  Line(Hyphens());
  const bool Stopped = SchedulerIsKnownStopped();
  for (size_t i = 0; i < Rows.size(); ++i) {
    if (i) Line(Hyphens());
    const TScheduledProfile& R = Rows[i];
    try {
      std::string Out = "Name: " + Column(UTF8DecodeLenient(R.schProfileNameUTF8.Get()), 34);
      const TDateTime Next = R.schNextRun;
      if (Next <= 0)
        Out += "Next: " + Fit(u"(wird aktualisiert)", 33);
      else if (IsReservedTimestampMarker(Next))
        Out += "Next: " + Fit(ProfileStateText(Stopped, Next, false, false), 33);
      else if (Stopped)
        Out += "(Next: " + Fit(ProfileStateText(true, ShownTime(Next), false, true), 31) + ")";
      else
        Out += "Next: " + Fit(DateTimeToStr(ShownTime(Next)), 33);
      Line(Out);
      Line(Column(u"Left: " + UTF8DecodeLenient(R.schLeftPathUTF8.Get()), 40) +
           Fit(u"Right: " + UTF8DecodeLenient(R.schRightPathUTF8.Get()), 39));
      // A running row says so, with the run's latest progress.
      if (R.schFlags & schRunning)
        Line(Fit(u"Running: " + UTF8DecodeLenient(R.schLastRunResultUTF8.Get()), 79));
      if (!(R.schFlags & schRunning) && R.schLastRun != 0) {
        UnicodeString L = DateTimeToStr(ShownTime(R.schLastRun));
        UnicodeString Res = UTF8DecodeLenient(R.schLastRunResultUTF8.Get());
        const size_t Mark = Res.find(u'\x01');
        if (Mark != UnicodeString::npos) {
          L = Res.substr(0, Mark);
          Res = Res.substr(Mark + 1);
        }
        if (Res.find(L) != UnicodeString::npos)
          Line("Last: " + UTF8Encode(Res));
        else
          Line(Column(u"Last: " + L, 40) + Fit(Res, 39));
      }
    } catch (const std::exception&) {
      // One row that cannot be shown does not hide the others.
    }
  }
  Line(Hyphens());
  Line(std::string());
}

void TdmScheduler::HandleUpdatedProfile() {
  if (SchedulerPipeBuffer) {
    std::string Name;
    {
      std::lock_guard<std::mutex> L(SchedulerPipeBufferLock());
      Name = SchedulerPipeBuffer->ProfileNameUTF8.Get();
      SchedulerPipeBuffer->ProfileNameUTF8.Set(std::string());
    }
    const int32_t i = FindSchedProfileUTF8(Name);
    if (i >= 0) {
      NextRunOK = false;
      TScheduledProfile& R = SchedProfiles[size_t(i)];
      R.schNextRun = R.schOrigNextRun = R.schMinimumNextRun = R.schMinimumInterval = 0;
    }
  }
  CommandQueue |= cqUpdateProfileListWithINI;
  if (auto* M = dynamic_cast<TQVMemIniFile*>(QVUseIniWrite)) M->LoadValues();
}

void TdmScheduler::SchedulerCheckINIPath() {
  if (!SchedulerPipeBuffer) return;
  const std::string Path = SchedulerPipeBuffer->INIPathUTF8.Get();
  if (Path.empty() || UTF8DecodeLenient(Path) == RegistrySectionName) return;
  // Another process cannot move the scheduler to a configuration of its
  // choosing: only the file in use is taken.
  if (UsingIniFile && UTF8DecodeLenient(Path) == ConfigurationFileName) return;
  TimerLogLine(DateTimeToStr(Now()) +
               u": Not following the configuration file named over the "
               u"scheduler pipe: " +
               UTF8DecodeLenient(Path));
  SchedulerPipeBuffer->INIPathUTF8.Set(std::string());
}

void TdmScheduler::SendProfilesIfNeeded() {
  if (NeedToSendScheduledProfilesToCentralMonitoringUTC > 0 &&
      (NowUTCs() - NeedToSendScheduledProfilesToCentralMonitoringUTC) * 86400.0 >= 2.5)
    UploadStatusToCentralManagement();
  if (NeedToSendScheduledProfilesViaPipeUTC == 0) return;
  NeedToSendScheduledProfilesViaPipeUTC = 0;
  ZIRBSendScheduledProfiles();
}
