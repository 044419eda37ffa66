// The scheduler of a scheduler process: the table of scheduled profiles,
// the tick that starts the due ones (inside the tick or in run threads of
// this process), the next run after each start, the table of runs that run
// outside the tick, and starting and stopping.
//
// Every time the scheduler keeps (next runs, last runs, minimum next runs,
// the runs table) is UTC: a local clock that goes back in autumn cannot make
// a run due twice, nor one that jumps in spring skip a run. The profile's
// stored next run stays local; it is converted where it is read and written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScheduleTable.h"
#include "SysUtils.h"

class tSyncProfileBase;
class tProfile;
class TJvThreadTimer;
class TNamedMutex;
class tSyncAppBase;
class TSchedulerMonitors;
class TCheckNetworkThread;
struct TScheduleContext;
struct TMultiComRecord;

// Row flags.
// One second as a fraction of a day, the unit of the table's times.
inline constexpr double OneSec = 1.0 / 86400;
constexpr uint8_t schRunning = 1, schRealtime = 2, schTriggeredRunPending = 4, schInProcess = 8;
// Next-run markers (never real times).
constexpr TDateTime MarkerWaitingForResource = 500000, MarkerMonitoring = 500001,
                    MarkerAtStartUp = 500002, MarkerAtShutDown = 500003;
bool IsNextRunMarker(TDateTime T);

// Command-queue bits of the tick.
enum : int32_t {
  cqUpdateProfileListAndStartTimer = 1 << 1,
  cqStopTimer = 1 << 2,
  cqEndTimerProcess = 1 << 4,
  cqStopAll = 1 << 7,
  cqUpdateProfileListWithINI = 1 << 10,
  cqStopTimerAndClosePipe = 1 << 15,
};
// The messages that are queued for the tick (bit n: message n).
constexpr int32_t cqQueuedCommands = cqUpdateProfileListAndStartTimer | cqStopTimer |
                                     cqEndTimerProcess | cqStopAll | cqUpdateProfileListWithINI |
                                     cqStopTimerAndClosePipe;
inline bool IsQueuedSchedulerCommand(uint8_t Msg) {
  return Msg < 31 && ((cqQueuedCommands >> Msg) & 1) != 0;
}

// An array lock with use counts: readers and single-field writers hold a
// use count; a structural change waits until no use count is held and then
// holds the array lock until it sets the new element count.
class TArrayLocker {
public:
  void EnterUse();
  void LeaveUse();
  // Waits (bounded by nothing but the holders, who never wait for it) until
  // no use count is held, then holds the array lock.
  void EnterArrayStable();
  // Releases the array lock.
  void SetElementCount(size_t N);
  int32_t UseCount() const;

private:
  mutable std::mutex FM;
  std::condition_variable FCV;
  int32_t FUses = 0;
  bool FStable = false;
};

// A use count held for the life of the guard.
class TArrayUse {
public:
  explicit TArrayUse(TArrayLocker& AL) : FL(AL) { FL.EnterUse(); }
  ~TArrayUse() { FL.LeaveUse(); }
  TArrayUse(const TArrayUse&) = delete;
  TArrayUse& operator=(const TArrayUse&) = delete;

private:
  TArrayLocker& FL;
};

// A run outside the tick: in a run thread of this process or in a runner
// process (Process: its handle, 0 for a run thread or a thread runner that
// took the run as one more thread).
struct TRunningProcessEntry {
  UnicodeString ProfileNameW;
  int64_t Process = 0;
  TDateTime StartedAt = 0, LastContact = 0, LastEnquiryBroadcast = 0; // UTC
  UnicodeString LastProgressW;
  int32_t RunID = 0;
  bool Canceled = false;
  // The run has reported itself: from then on its job mutex tells whether
  // it runs, not whether its runner process still lives.
  bool Reported = false;
};

struct TLastRemovedInfo {
  TDateTime RemovedAt = 0; // UTC
  int32_t RemovedRunID = 0;
};

// What a run that ended outside the tick reports back.
struct TRunCompletion {
  UnicodeString ProfileName;
  int32_t RunID = 0;
  TDateTime LastRun = 0; // local, as the profile keeps it
  UnicodeString LastRunReport;
};

// A logged-on user's folders, asked for one run.
struct TUserEnvironment {
  UnicodeString UserName, UserProfile, LocalAppData, AppData;
  void ApplyTo(tSyncProfileBase& P) const;
};

class TStatusUploadThread;
class TdmScheduler {
public:
  explicit TdmScheduler(tSyncAppBase* App);
  virtual ~TdmScheduler();
  TdmScheduler(const TdmScheduler&) = delete;
  TdmScheduler& operator=(const TdmScheduler&) = delete;

  // ---- the clock (UTC); tests set their own ----
  std::function<TDateTime()> ClockUTC;
  TDateTime NowUTCs() const { return ClockUTC(); }
  TDateTime NowLocal() const;
  // The schedule computation's context on this clock.
  TScheduleContext ScheduleContext() const;

  // ---- mutex ----
  static UnicodeString MakeSchedulerMutexName();
  bool ReserveSchedulerMutex();
  void FreeSchedulerMutex();
  bool MutexCanBeReserved();
  bool HoldsSchedulerMutex() const { return bool(FSchedulerMutex); }

  // ---- the table ----
  int32_t FindSchedProfileUTF8(const std::string& Name) const;
  int32_t FindSchedProfileW(const UnicodeString& Name) const;
  // Rebuilds the table from the stored profiles (main thread).
  virtual void UpdateProfileList(TDateTime RefTimeUTC);
  void NeedToSendScheduledProfiles();
  // The last status time of a profile's row (0 without a row); any thread.
  TDateTime GetLastStatusTime(const UnicodeString& Name);

  // ---- the tick ----
  void Timer1Timer();
  void RunSchedulerPasses();
  // Runs a loaded profile in the calling (main) thread.
  virtual bool RunOneProfile(tProfile& P);
  // The run itself (tests put a run of their own here).
  virtual bool RunProfileObject(tProfile& P, int32_t RunID);
  bool TimeWindowAllowsNow(tSyncProfileBase& P);
  // Plans the next start of the profile just started (row index Row).
  void CalculateTheNextTimeAndSaveProfile(tSyncProfileBase& P, int32_t Row, bool Postponed,
                                          TDateTime DueTimeUTC);
  // The minimum rule on a row.
  void ApplyMinimumRule(TScheduledProfile& R);
  // The profile object of the program's final class, loaded; nullptr when
  // it could not be loaded.
  virtual std::unique_ptr<tProfile> CreateOneProfileW(const UnicodeString& Name);

  // ---- runs outside the tick ----
  // Hands a run on: to a thread runner that takes it, a new thread-runner
  // or runner process, or a run thread of this process (also whenever a
  // process cannot be started). Main thread only; true when it started.
  // UseRunID 0: a new run ID is drawn.
  virtual bool AddProcessW(const UnicodeString& Name, tProfile* NewProfile, int32_t CurSchedIdx,
                           bool ManualStart, bool ForceCommandLine, bool MayUseThreads,
                           bool UserEnvVars, bool MightBeRealtime, int32_t UseRunID,
                           const UnicodeString& RealTimeFile, bool FromBrowser = false,
                           bool AcceptServers = false);
  // Writes the changes the profile's monitor queued into a new change-list
  // file for a runner and returns its path; empty when there is nothing
  // to do, the monitor asks for a complete run, or the file could not be
  // written (the changes then stay queued).
  UnicodeString CreateRealtimeTempFile(const UnicodeString& ProfileName, bool& NothingToDo,
                                       bool& NeedFullRun);
  // The watch over the runs outside the tick (at most every 10 seconds):
  // silent runs are asked, reported and dropped once their process is gone
  // or after 10 minutes; a runner process is never killed.
  void CheckRunningProcesses();
  // The next run ID: the low 31 bits of the counter, never 0 ("any run").
  int32_t NextRunID();
  // FromBrowser: a user started it in the web GUI's page; it runs in a run
  // thread of this process, where the web GUI takes its questions.
  // AcceptServers: the run accepts new servers' keys and certificates, as
  // "/ACCEPTSERVER" makes a run of the command line do.
  bool RunJob(const UnicodeString& Name, bool FromBrowser = false, bool AcceptServers = false);
  void RunJobThreadSafe(const UnicodeString& Name, bool FromBrowser = false,
                        bool AcceptServers = false);
  void StopJobThreadSafe(const UnicodeString& Name);
  void HandleProfilesToRunOrStop();
  // The next run of Name starts at WhenUTC with the user's folders for
  // the variables of its paths; only that one run (main thread).
  void RunUserProfile(TDateTime WhenUTC, const UnicodeString& Name, const TUserEnvironment& Env);
  // The environment asked for, by profile, until its run takes it: one
  // request never hands its folders to another profile's run.
  std::map<UnicodeString, TUserEnvironment> UserEnvironments;
  // Takes the environment asked for Name's run (none: an empty one).
  TUserEnvironment TakeUserEnvironment(const UnicodeString& Name);
  // A run's progress record (Pipe: its runner's connection, 0 for a run
  // thread of this process): the row and the run's entry follow it.
  void NotifyParallelProgress(const TMultiComRecord& Rec, uint64_t Pipe);
  // From any thread: a run outside the tick ended.
  void ReportRunCompleted(TRunCompletion C);
  void HandleCompletedRuns();

  // ---- the runs table ----
  int32_t FindRunningProcessW(const UnicodeString& Name) const;
  void AddRunningProfileW(const UnicodeString& Name, TDateTime RunningSinceUTC,
                          TDateTime LastContactUTC, int32_t CurSchedIdx, int32_t TheRunID,
                          bool RespectBlock);
  void RemoveRunningProfile(int32_t RunIdx, int32_t SchedIdx, bool CheckNextRunTime,
                            bool ClearProgress, int32_t TheRunID);
  void RemoveRunningProcessW(const UnicodeString& Name, int32_t TheRunID, bool ClearProgress);
  bool CheckIfRunning(const UnicodeString& Name);

  // ---- commands on runs and on the scheduler (SchedulerCommands.cpp) ----
  // Carries out a scheduler-pipe message number that came in a command
  // file; Answer is set to what happened, or left as it was.
  void ProcessSyncCommand(uint8_t Msg, const UnicodeString& ProfileName, UnicodeString& Answer);
  // Cancels, pauses or resumes a run wherever it runs: a run thread of this
  // process, the processes of the communicator, or the scheduler reached
  // over its main pipe. A run that runs nowhere only loses its stale entry.
  void CancelParallelProfileW(const UnicodeString& Name);
  // True when the command reached a run thread or went to another process.
  bool PauseResumeProfile(const UnicodeString& Name, bool Resume);

  // ---- activity reports and lists (ActivityReports.cpp) ----
  // The activity report of a running profile (its text, or its file name
  // with WantFileName), asked of wherever it runs; the newest earlier
  // report of the profile when it does not answer in about 10 seconds.
  UnicodeString GetActivityReport(const UnicodeString& Name, bool WantFileName);
  // HTML blocks of the status page; every name in them is escaped.
  UnicodeString ListRunningProfiles();
  UnicodeString ListScheduledProfiles();
  // The runs outside the tick, in the timer log (only when it is on).
  void LogRunningJobs();
  // The same for a caller that holds RunningLocker already.
  void LogRunningJobsHeld();
  // The folder activity reports are looked for in (the program's log
  // folder with its variables expanded); tests set their own.
  std::function<UnicodeString()> ActivityReportFolder;
  // How long one wait for an asked report lasts (ms); tests shorten it.
  int32_t ActivityReportWaitStepMs = 100;

  // ---- central management (CentralManagement.cpp) ----
  // The name of the status file and what it is made of.
  void DetermineStatusFileName();
  // Writes the status file into the local exchange folder and marks it for
  // the upload thread; nothing without a central-management location.
  void UploadStatusToCentralManagement();
  void LaunchUploadThread(const UnicodeString& LocalTempPath, const UnicodeString& StatusFileName);
  void StopStatusUploadThread();
  // Carries out the signed command files that arrived for this client.
  void ProcessCentralManagementCommandFiles();
  void ProcessCentralManagementCommandFile(const UnicodeString& APath);
  // The content of a message signed by a key of the public key file;
  // raises "PGP signature invalid" otherwise.
  std::string PGPVerify(const std::string& Source);
  // The key file and the remote-editing permission, at the start.
  void StartCentralManagement();
  UnicodeString CentralManagementFolder() const;
  UnicodeString ClientPassword();
  UnicodeString ImportCentralProfile(const std::string& Data);
  void ApplyCentralSettings(const std::string& Data);
  UnicodeString FGUIDFromINI, FComputerName, FStatusFileName, FMonitoringFeedback, FPublicKeyPath;
  TDateTime FMonitoringFeedbackStampUTC = 0, NeedToSendScheduledProfilesToCentralMonitoringUTC = 0,
            LastCentralCommandCheckUTC = 0;
  bool AllowRemoteEditingViaCentralManagement = false;
  std::atomic<int32_t> InUploadStatusToCentralManagement{0};
  // The transfer runs' IDs (the upload thread draws them).
  std::atomic<int64_t> CentralRunIDCounter{0};
  std::shared_ptr<TStatusUploadThread> FStatusUploadThread;

  // ---- starting and stopping ----
  void StartScheduler(const UnicodeString& Reason, TDateTime DefInactiveUntilUTC);
  void StopScheduler(const UnicodeString& Msg, bool CanSkipNotify);
  void MakeWaitingProfilesDue(TDateTime DefInactiveUntilUTC);
  // No profile starts before the local midnight that follows When (UTC).
  void DoStopForToday(TDateTime WhenUTC);
  // Re-plans the rows that would start before InactiveUntil to their first
  // scheduled time at or after it.
  void CheckAllProfilesInactiveUntil();
  bool Running() const { return FThisSchedulerRunning; }

  // ---- real-time and availability monitors ----
  TSchedulerMonitors& Monitors();
  // Fills in the monitors' hooks at the start, stops the monitors at the end.
  void StartMonitors();
  void StopMonitors();
  // The tick's monitor steps: the notices the monitors queued applied to
  // their rows, and the gate of a chosen row: true when it waits for its
  // monitor instead of starting now.
  void ProcessMonitorNotices();
  // A monitor's notice, in the monitor's thread: queued for the tick while
  // the monitors' queue takes notices, else applied at once.
  void NotifyNetworkAvailability(TCheckNetworkThread* TheThread, int32_t newState);
  // Applies one notice to the first row of the monitor's profile.
  void ProcessNetworkAvailability(TCheckNetworkThread* TheThread, int32_t newState);
  bool HoldForMonitor(size_t Row, std::unique_ptr<tProfile>& P);
  void SendMinimumNextRunToMonitor(const TScheduledProfile& R);

  // The status text last sent; written under FStatusCS, which the web GUI's
  // threads read it under (LastSchedulerStatusUTF8).
  std::string FLastSchedulerStatusUTF8;
  mutable std::mutex FStatusCS;
  std::string LastSchedulerStatusUTF8() const {
    std::lock_guard<std::mutex> L(FStatusCS);
    return FLastSchedulerStatusUTF8;
  }
  // A state change: stored, shown on the console and sent to the clients
  // of the scheduler pipe as Action (4: the scheduler runs).
  virtual void DoNotifySchedulerStateUTF8(const std::string& StatusUTF8, uint8_t Action = 4);

  // ---- the scheduler pipes (ZIRBScheduler.cpp) ----
  // A state: to the pipe's clients and the console; a repeat within 10
  // seconds goes nowhere.
  void NotifySchedulerStateUTF8(bool Internal, uint8_t Action, const std::string& HintUTF8,
                                const std::string& StatusUTF8);
  // The state again, for a newly connected client.
  void ResendStatusInfo();
  // Prints the table on the console.
  void UpdateGrid();
  // Another process changed the profile named in the pipe record.
  void HandleUpdatedProfile();
  // A configuration file named by a pipe client.
  void SchedulerCheckINIPath();
  // Sends the table to the pipe's clients when it changed.
  void SendProfilesIfNeeded();
  uint8_t PrevAction = 0, PrevRunningAction = 0;
  TDateTime PrevActionTime = 0;
  std::string PrevHintTxtUTF8, PrevStatusTxtUTF8, PrevRunningStatusTxtUTF8;

  // ---- fields ----
  tSyncAppBase* App;
  std::vector<TScheduledProfile> SchedProfiles;
  TArrayLocker SchedLocker;
  // Guards one row's write-back while progress handlers may write it.
  std::mutex RowCS;
  std::vector<TRunningProcessEntry> RunningProcesses;
  TArrayLocker RunningLocker;
  std::map<UnicodeString, TLastRemovedInfo> LastRemovedList; // keys upper-cased
  std::unique_ptr<TJvThreadTimer> Timer1, SchedOffTimer;
  // Read by the web GUI's connection threads too.
  std::atomic<bool> FThisSchedulerRunning{false};
  TDateTime CreatedTime = 0;
  bool UseSeparateProcess = false;
  int32_t MaxProcesses = 0;
  bool NextRunOK = false;
  TDateTime NextRunAt = 0; // UTC or a marker
  int32_t NextRunNo = 0;
  TDateTime NoProfilesFoundSince = 0;
  TDateTime InactiveUntil = 0; // UTC
  // Set (UTC) to stop starting profiles for the rest of that day; the next
  // tick does it.
  TDateTime StopForToday = 0;
  TDateTime TimerRunningSince = 0;
  int32_t StartedProfilesCount = 0;
  std::atomic<tProfile*> CurrentlyRunningProfile{nullptr};
  TDateTime NeedToSendScheduledProfilesViaPipeUTC = 0;
  bool NeedToSendUpdate = false;
  std::atomic<int32_t> CommandQueue{0};
  int64_t RunIDCounter = 0;
  // Local times of the last hand-off and of the last watch over the runs.
  TDateTime LastProfileStartedAt = 0, LastCheckRunningProcesses = 0;
  // The program that runner processes run (this program's own file).
  UnicodeString RunnerExecutable;
  int64_t PassCounter = 0;
  bool InStartScheduler = false, InStopScheduler = false;
  // An end of the process was asked for while runs were under way.
  bool EndWhenRunsEnd = false;

private:
  // The Internet check before a start: true when it postpones the start.
  bool InternetCheckPostpones(tSyncProfileBase* P);
  // When a start that the Internet check postponed is tried again (UTC; 0:
  // no such wait).
  TDateTime InternetPostponeUntil(tSyncProfileBase& P, bool Postponed);
  // A run asked to shut the computer down: the service does it (and ends
  // the program); the console scheduler only drops the request.
  void HandleShutdownRequest();
  void ChooseNextProfile(int32_t Pass, TDateTime TickStart, bool& EndTick);
  void StartChosenRow();
  std::unique_ptr<TNamedMutex> FSchedulerMutex;
  std::mutex FQueueCS;
  struct TRunOrStop {
    UnicodeString Name;
    bool Stop = false;
    bool FromBrowser = false;
    bool AcceptServers = false;
  };
  std::deque<TRunOrStop> FProfilesToRunOrStop;
  std::deque<TRunCompletion> FCompleted;
  std::shared_ptr<TSchedulerMonitors> FMonitors;
};

// The scheduler process's main loop: the scheduler is started and the
// console loop runs until Q, a stop request or the end of the scheduler;
// then the runs in run threads are aborted and waited for.
void RunSchedulerMode(tSyncAppBase& App);

// The web GUI's start and stop, which the program fills at start (the web
// GUI sits above the scheduler): the scheduler process starts it once the
// scheduler runs and stops it before the scheduler ends. None: no web GUI.
extern void (*StartWebGuiHook)();
extern void (*StopWebGuiHook)();

// Program-wide: the tick is running (a message loop inside a run must not
// start another).
extern std::atomic<bool> GlobalInSchedulerTimer;
// Program-wide: the program is shutting down; never cleared.
extern std::atomic<bool> InShutDown;
