// Commands on runs and on the scheduler: a message number from a command
// file, and cancel, pause and resume of a run wherever it runs.
#include "DateUtils.h"
#include "JvThreadTimer.h"
#include "CommandLineState.h"
#include "SyncAppBase.h"
#include "SyncCommTypes.h"
#include "SyncMultiCom.h"
#include "SyncPipeServer.h"
#include "SyncProfileEvents.h"
#include "SyncProfileRunClass.h"
#include "SyncScheduler.h"
#include "SyncThread.h"

namespace {

// Where a cancel, pause or resume goes once the run threads had it.
enum TRunControlRoute { rcrNowhere, rcrCommunicator, rcrControlPipe, rcrUnreachable };

TRunControlRoute RunControlRoute(const UnicodeString& Name) {
  // The running mutex is held by the run wherever it runs on this machine
  // (a mutex that cannot be made counts as held).
  if (!tSyncProfileRun::ProfileJobMutexIsHeld(Name)) return rcrNowhere;
  if (dmMultiCom && (dmMultiCom->IsServer || dmMultiCom->IsForwardingClient))
    return rcrCommunicator;
  return SchedulerPipeBuffer ? rcrControlPipe : rcrUnreachable;
}

void SendRunControlToCommunicator(TMultiComCommands Cmd, const UnicodeString& Name) {
  dmMultiCom->SendCommandW(Cmd, Name, UnicodeString(), false, 0, false, 0, true, -1, 0, false, 0,
                           0);
}

bool SendRunControlOverControlPipe(TSyncCommMessages Msg, const UnicodeString& Name) {
  SchedulerPipeBuffer->TargetProfileNameUTF8.Set(UTF8Encode(Name));
  return SendPipeCommand(Msg, true, 0, false);
}

} // namespace

void TdmScheduler::ProcessSyncCommand(uint8_t Msg, const UnicodeString& ProfileName,
                                      UnicodeString& Answer) {
  if (TimerLogLevel.load() > 0)
    TimerLogLine(DateTimeToStr(Now()) + u" [Monitoring] Processing command " +
                 UTF8Decode(SyncCommMessageLogName(TSyncCommMessages(Msg))) + u" " + ProfileName);
  if (IsQueuedSchedulerCommand(Msg)) {
    CommandQueue |= int32_t(1) << Msg;
    Answer = u"Command accepted";
    return;
  }
  switch (Msg) {
  case msgStartTimer:
    if (App && App->AppIsReady.load()) {
      TdmScheduler* S = App->Scheduler ? App->Scheduler : this;
      if (S->Timer1->Enabled()) {
        Answer = u"Scheduler Already Running";
      } else {
        S->StartScheduler(u"PipeMessage: msgStartTimer", 0);
        Answer = u"Scheduler Started";
      }
    }
    break;
  case msgUpdateProfileDetails:
    break;
  case msgUpdateProgramSettings:
    if (App && App->AppIsReady.load()) {
      App->ReadConfiguration(false, true);
      Answer = u"Program Settings Updated";
    }
    break;
  case msgRunUserProfile:
    RunJob(ProfileName);
    Answer = u"Started " + ProfileName;
    break;
  case msgUpdateSoftware:
  case msgReinstallSoftware:
  case msgUpgradeSoftware:
    Answer = u"Update software feature not implemented";
    break;
  default:
    Answer = u"Unrecognized command";
    break;
  }
}

void TdmScheduler::CancelParallelProfileW(const UnicodeString& Name) {
  if (RunThreadCount() > 0) AbortRunThreadByName(Name);
  switch (RunControlRoute(Name)) {
  case rcrNowhere:
    RemoveRunningProcessW(Name, 0, true);
    break;
  case rcrCommunicator: {
    SendRunControlToCommunicator(mcStopProfile, Name);
    TArrayUse U(RunningLocker);
    for (TRunningProcessEntry& E : RunningProcesses)
      if (E.ProfileNameW == Name) E.Canceled = true;
    break;
  }
  case rcrControlPipe:
    SendRunControlOverControlPipe(msgCancelProfile, Name);
    break;
  case rcrUnreachable:
    break;
  }
}

bool TdmScheduler::PauseResumeProfile(const UnicodeString& Name, bool Resume) {
  bool Reached = RunThreadCount() > 0 && PauseResumeRunThreadByName(Name, Resume);
  switch (RunControlRoute(Name)) {
  case rcrNowhere:
    RemoveRunningProcessW(Name, 0, true);
    break;
  case rcrCommunicator:
    SendRunControlToCommunicator(Resume ? mcResumeProfile : mcPauseProfile, Name);
    Reached = true;
    break;
  case rcrControlPipe:
    Reached =
        SendRunControlOverControlPipe(Resume ? msgResumeProfile : msgPauseProfile, Name) || Reached;
    break;
  case rcrUnreachable:
    break;
  }
  return Reached;
}
