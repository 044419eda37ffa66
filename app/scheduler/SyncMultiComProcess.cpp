// The program's side of the communicator: its application object, its
// scheduler's tables and its run threads.
#include "SyncMultiComProcess.h"

#include "Basics.h"
#include "QVCheckpoints.h"
#include "ChangeLists.h"
#include "CommandLineState.h"
#include "DateUtils.h"
#include "ProfileForSyncApp.h"
#include "QVApplication.h"
#include "SyncAppBase.h"
#include "RunnerProcesses.h"
#include "ConfigLocation.h"
#include "SyncShellHooks.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncScheduler.h"
#include "SyncThread.h"
#include "Threads.h"

namespace {

class TAppMultiComProcess : public TMultiComProcess {
public:
  bool AppExists() override { return QuorvantaApp != nullptr; }
  bool AppIsReady() override { return QuorvantaApp && QuorvantaApp->AppIsReady; }
  bool Terminating() override {
    return InShutDown || (Application() && Application()->Terminated());
  }
  bool ServerCapable() override { return QuorvantaApp && QuorvantaApp->NTServiceCapable; }
  bool HasScheduler() override { return QuorvantaApp && QuorvantaApp->Scheduler; }

  void NotifyParallelProgress(const TMultiComRecord& Rec, TPipeHandle Pipe) override {
    if (TdmScheduler* S = QuorvantaApp ? QuorvantaApp->Scheduler : nullptr)
      S->NotifyParallelProgress(Rec, Pipe);
  }

  bool IsThreadRunner() override { return CommandLineState.ThreadRunnerMode; }
  bool ReportsProgressToScheduler() override { return CommandLineState.ReportProgressToScheduler; }
  int32_t RunThreadCount() override { return ::RunThreadCount(); }
  bool FindRunThread(const UnicodeString& Name, UnicodeString& Tag) override {
    Tag.clear();
    return FindRunThreadByName(Name);
  }
  void AbortRunThread(const UnicodeString& Name) override { AbortRunThreadByName(Name); }
  void PauseResumeRunThread(const UnicodeString& Name, bool Resume) override {
    PauseResumeRunThreadByName(Name, Resume);
  }
  void RunThreadReport(const UnicodeString& Name, const UnicodeString& Tag) override {
    RunThreadReportByName(Name, Tag);
  }
  UnicodeString RunningProfileName() override {
    tProfile* P = RunningProfile();
    return P ? P->Name : UnicodeString();
  }
  void StopRunningProfile() override {
    StopRunningProfileFromAnotherThread();
  }
  void PauseResumeRunningProfile(bool Resume) override {
    if (tProfile* P = RunningProfile()) P->PauseResume(Resume);
  }
  void RunningProfileReport(const UnicodeString& Tag) override {
    if (tProfile* P = RunningProfile()) P->SaveThreadReport(Tag);
  }
  void ReadConfiguration() override {
    if (QuorvantaApp) QuorvantaApp->ReadConfiguration(false, true);
    Interval = ProgramSettings.MultiComProgressInterval;
  }
  void DoIdleStuff() override {
    if (TApplication* A = Application()) A->ProcessMessages();
  }
  void ConsoleMessage(const UnicodeString& Text) override { ::ConsoleMessage(Text); }
  int32_t ProgressInterval() override { return Interval; }
  void SetProgressInterval(int32_t Seconds) override {
    Interval = Seconds;
    if (IsCurrentThreadMain()) ProgramSettings.MultiComProgressInterval = Seconds;
  }
  void TimerLog(int Level, const std::string& Text) override {
    if (TimerLogLevel.load() >= Level) TimerLogLine(UTF8DecodeLenient(Text));
  }
  void SetProcessTag(const char* Tag) override {
    if (IsCurrentThreadMain()) ProcessTag = Tag;
  }

  bool StartRunThread(const UnicodeString& Name, bool ManualStart, int32_t RunID,
                      const UnicodeString& RealTimeFile) override {
    return RunProfileInThread(Name, ManualStart, RunID, nullptr, ChangeListForRun(RealTimeFile));
  }
  UnicodeString ConfigFileName() override {
    return UsingIniFile ? ConfigurationFileName : UnicodeString();
  }
  bool AcceptsFurtherRuns() override { return ::AcceptsFurtherRuns; }
  bool OwnChangeFilePending() override { return OwnChangeListPending(); }
  void StopAcceptingFurtherRuns() override {
    ::AcceptsFurtherRuns = false;
    if (QuorvantaApp) QuorvantaApp->FreeProfileRunnerMutex();
  }
  int64_t MemoryUse() override { return OwnMemoryUse(); }
  bool DigestStoreEmpty() override { return !QuorvantaApp || QuorvantaApp->DigestStoreEmpty(); }
  bool ProfileRunnerMutexCanBeReserved() override {
    return QuorvantaApp && QuorvantaApp->ProfileRunnerMutexCanBeReserved();
  }
  bool ManualStartHandOver() override { return ProgramSettings.RunViaService; }
  void HandOverStartRequest(const TMultiComRecord& Rec) override {
    TdmScheduler* S = QuorvantaApp ? QuorvantaApp->Scheduler : nullptr;
    if (!S) return;
    const UnicodeString Name = UTF8DecodeLenient(Rec.GetProfileNameUTF8());
    // The main thread is the only one that changes the table's shape.
    S->AddProcessW(Name, nullptr, S->FindSchedProfileUTF8(Rec.GetProfileNameUTF8()), true, true,
                   Rec.IntValue == 0, false, false, Rec.ProfileRunID,
                   UTF8DecodeLenient(Rec.GetProgressTextUTF8()));
  }

private:
  tProfile* RunningProfile() {
    if (!QuorvantaApp) return nullptr;
    if (QuorvantaApp->Scheduler)
      if (tProfile* P = QuorvantaApp->Scheduler->CurrentlyRunningProfile.load()) return P;
    return QuorvantaApp->CurrentlyRunningProfile.load();
  }
  // Read by sending threads; the setting itself is the main thread's.
  std::atomic<int32_t> Interval{ProgramSettings.MultiComProgressInterval};
};

} // namespace

TMultiComProcess& ProgramMultiComProcess() {
  static TAppMultiComProcess P;
  return P;
}

void StartMultiComServer(bool AForceServer, bool AForceSubscriber, const std::string& FromWhere) {
  Checkpoint("StartMultiComServer-");
  if (dmMultiComDestroyed) {
    Checkpoint("StartMultiComServer-dmMultiComDestroyed");
    return;
  }
  if (!dmMultiCom) dmMultiCom = new TdmMultiCom(ProgramMultiComProcess());
  dmMultiCom->StartUnlessServing(AForceServer, AForceSubscriber, FromWhere);
  Checkpoint("StartMultiComServer-X");
}

void StartMultiComClient(const std::string& FromWhere) {
  if (dmMultiComDestroyed) return;
  if (!dmMultiCom) dmMultiCom = new TdmMultiCom(ProgramMultiComProcess());
  dmMultiCom->StartClient(false, FromWhere);
}
