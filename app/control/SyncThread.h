// Run threads: one profile run each inside this process, in one
// program-wide list looked up by profile name (the whole name, case
// counts, first match). A run is aborted through its own profile's abort
// flag, never through a program-wide one, so aborting one run leaves the
// others and their locks alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "SysUtils.h"

class tProfile;

// The end of a run thread's run: name, run ID, the profile's last run
// (local) and its report. Called in the run thread.
using TRunEndedHook = std::function<void(const UnicodeString& Name, int32_t RunID,
                                         TDateTime LastRun, const UnicodeString& Report)>;

// Called in the run thread once the profile is loaded, before it runs.
using TRunLoadedHook = std::function<void(tProfile& P)>;

class TRunThread {
public:
  TRunThread(const UnicodeString& Name, bool ManualStart, int32_t RunID, TRunEndedHook OnEnded,
             TRunLoadedHook OnLoaded = nullptr);
  ~TRunThread(); // joins
  TRunThread(const TRunThread&) = delete;
  TRunThread& operator=(const TRunThread&) = delete;
  void Start();

  const UnicodeString ProfileName;
  const bool ManualStart;
  const int32_t RunID;
  // Started by a user in the web GUI's page: the run is attended while a
  // browser session is in use, and its questions wait there.
  bool FromBrowser = false;
  TDateTime ThreadCreatedAt = 0;
  std::atomic<TDateTime> CompletedAt{0};
  std::atomic<bool> JustStarted{true};
  // What others may read of the run while it goes on: the thread that
  // runs it and when it started (0 before).
  std::atomic<uint64_t> RunThreadId{0};
  std::atomic<TDateTime> RunStartedAt{0};
  // Owned by the thread; set to nullptr under the list lock before it is
  // freed.
  tProfile* theProfile = nullptr;

private:
  void Execute();
  bool PrepareProfile();
  void SendCompletion(const UnicodeString& Text, TDateTime LastRun);
  TRunEndedHook FOnEnded;
  TRunLoadedHook FOnLoaded;
  std::thread FThread;
};

bool RunProfileInThread(const UnicodeString& Name, bool ManualStart, int32_t RunID,
                        TRunEndedHook OnEnded = nullptr, TRunLoadedHook OnLoaded = nullptr,
                        bool FromBrowser = false);
// LastCheckpoint, when given: the last checkpoint tag of the run's main
// thread (empty without a profile).
bool FindRunThreadByName(const UnicodeString& Name, AnsiString* LastCheckpoint = nullptr);
bool AnyProfileRunningInThreads(bool Log = false);
int32_t RunThreadCount();
void AbortFirstRunThread();
bool AbortRunThreadByName(const UnicodeString& Name);
bool PauseResumeRunThreadByName(const UnicodeString& Name, bool Resume);
// The run's activity report as text, made in the calling thread from what
// the run publishes, so that a run busy without a poll still answers;
// "Profile not running" when no thread runs the profile or its run ended.
UnicodeString GetRunThreadStatusText(const UnicodeString& Name);
// The run's activity report, written into its log folder under TimeText.
// False when no thread runs that profile, its run ended, or the file could
// not be written; Failure (when given) then says which.
bool RunThreadReportByName(const UnicodeString& Name, const UnicodeString& TimeText,
                           UnicodeString* Failure = nullptr);
// Every run of this process as an HTML block for the status page.
UnicodeString RunThreadsStatusHtml();
void PurgeFinishedRunThreads();
// At the end of the scheduler: aborts every run and waits until each has
// freed its profile, at most MaxWaitMs; then frees the finished entries.
// True when none is left running.
bool AbortRunThreadsAndWait(int MaxWaitMs);
// When the last run thread ended (local; 0: none yet).
extern std::atomic<TDateTime> LastRunThreadEndTime;
