// The real-time monitor of one profile: a thread that watches the profile's
// folders (platform/os DirectoryWatch) and keeps the queue of the changes it
// saw, for the run that the scheduler starts when they arrive, and the list
// of changes a run is about to make itself, which are not queued.
//
// No change may be missed: when the watch of a side breaks (the kernel's
// queue overflowed, a watch could not be added, the base was moved away),
// the queue is emptied and the profile is told to make a complete run
// (NeedCompleteRunFlagForProfile); the watch starts over as soon as the
// base is there again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SyncProtocolSharedTypes.h"
#include "DirectoryWatch.h"
#include "SysUtils.h"

// One queued change. FileName is relative to the side's base, levels
// separated by "\", no leading "\".
class TStringList;

struct TNotifyRec {
  uint32_t Action = 0; // 1 added, 2 removed, 3 modified, 4 old name, 5 new name, 99 retry
  UnicodeString FileName;
  UnicodeString OrigPath;
  TDateTime when = 0;
  bool isRight = false;
  bool GotFileDetails = false;
  bool MustScanThisFolder = false;
  bool isFolder = false;
  bool needRecursive = false;
  bool CanBeDeleted = false;
  // A run took the entry (TakeFirst): later changes are not merged into it
  // (the run may have acted on it before they happened).
  bool Taken = false;
  // The entry's key in the monitor's index of names (a run may rename it).
  UnicodeString IndexedAs;
};

class TCheckNetworkThread {
public:
  // What the monitor watches.
  struct TParameters {
    UnicodeString ProfileName;
    UnicodeString Path1, Path2; // left and right base
    bool MonitorChangesLeft = true, MonitorChangesRight = false;
    bool MonitorSubfolders = true;
    bool FolderMode = false;
    // The monitor may ask for a complete run (the profile's
    // RunCompletelyOnce): the first run after the start is complete.
    bool CanNeedCompleteRun = false;
    // Seconds after which a complete run asked for and not taken up (it
    // failed, or never started) is asked for again.
    int32_t RetrySeconds = 30;
    // A side whose base folder is not found may be made again only where a
    // run may make it unattended: a side the profile copies to, without
    // RunOnlyIfNeitherSideEmpty, while the program setting
    // NeverCreateBaseFoldersUnattended is empty (read when it is needed).
    bool MayMakeLeftBase = false, MayMakeRightBase = false;
    // The selection's file masks (lists of the profile model, owned here
    // from now on; null: every name). A file outside them is no change;
    // renames pass outside folder mode, folders always (what arrives in
    // them is compared).
    std::shared_ptr<TStringList> IncludeMasks, ExcludeMasks;
    bool CaseSensitive = false;
    // Seconds between the first change and the run it triggers.
    int32_t DelayAfterNetworkDetected = 0;
    // Without MonitorChanges the monitor only waits for both sides to be
    // reachable (checked every IntervalSeconds while one is missing); with
    // RunOnlyOnce one run per period in which they are.
    bool MonitorChanges = true, RunOnlyOnce = false;
    int32_t IntervalSeconds = 20;
    // The program setting RealtimeKeepAliveSeconds: a watched side quiet
    // for longer gets a test file ("zirb_realtimetest_...") that proves its
    // notices still arrive. A watch that stays silent starts over; silent
    // again, the profile runs completely every IntervalSeconds until a
    // notice arrives. 0 or less: no test.
    int32_t KeepAliveSeconds = 0;
    // The profile's time window: whether a run may start at a local time
    // and, when not, the next time one may. Empty: always.
    std::function<bool(TDateTime At, TDateTime& NextAllowed)> WindowAllows;
    // The sides' network connections (the profile's): a side whose
    // connection is to be made is connected by the thread before it is
    // looked at, and again whenever it is missing.
    TNetworkConnection Connection1, Connection2;
    // A folder above the side that real-time profiles watch with their
    // subfolders: the side watches it instead of its base (and takes only
    // what lies below the base), so that profiles on folders below it can
    // share that one watch. Empty: the base itself.
    UnicodeString MonitorPath1, MonitorPath2;
    // No watch is shared: the program setting SyncForceSeparateMonitors.
    bool SeparateMonitors = false;
  };
  // "No trigger time".
  static constexpr double NoTrigger = 2147483647.0;

  TCheckNetworkThread();
  ~TCheckNetworkThread();
  TCheckNetworkThread(const TCheckNetworkThread&) = delete;
  TCheckNetworkThread& operator=(const TCheckNetworkThread&) = delete;

  // Starts watching in the monitor's own thread. False (with FailureText)
  // when a side cannot be watched at all; the thread still runs and asks
  // for complete runs until the watch works.
  bool Start(const TParameters& P);
  // Tells the thread to end and waits for it (bounded by its poll step).
  void Terminate();
  bool IsTerminated() const { return FTerminated; }

  // ---- state read by the scheduler and the runs ----
  UnicodeString ProfileName;
  bool FolderMode = false, MonitorChanges = true;
  bool MonitorChangesLeft = true, MonitorChangesRight = false;
  std::atomic<bool> Destroyed{false}, Finished{false};
  // Set when notices may have been lost; the next run must be complete.
  std::atomic<bool> NeedCompleteRun{false}, NeedCompleteRunFlagForProfile{false};
  std::atomic<int32_t> DelayAfterNetworkDetected{0};
  std::atomic<TDateTime> TriggerWhen{NoTrigger}, MinimumNextRun{0}, nextgoodtime{0};
  std::atomic<TDateTime> LastFullRun{0};
  // The monitor made the side's base folder again: until a complete run has
  // ended well, runs compare that side as new, and nothing missing there is
  // a deletion.
  std::atomic<bool> LeftBaseMadeAnew{false}, RightBaseMadeAnew{false};
  // The should-run notice (3) was sent and not yet taken by the scheduler;
  // the resource became available (availability mode).
  std::atomic<bool> SchedulerHasBeenNotified{false}, ResourceIsAvailable{false};
  // The side's network connection is up (true for a side that makes none).
  std::atomic<bool> NW1OK{true}, NW2OK{true};
  // 1 checking the sides, 2 watching the folders, 3 waiting.
  std::atomic<int32_t> CurrentAction{1};
  // A new monitoring period: the scheduler has seen the monitor's notice.
  void StartMonitoring();
  // Why a watch broke or could not start last (empty when none ever did).
  UnicodeString FailureText() const;
  // Watches held by both sides.
  size_t WatchCount() const;
  // Sides that take their changes from another monitor's watch, and the
  // sides of other monitors this one serves.
  int32_t DaughterSides() const;
  int32_t DaughterCount() const;
  // The monitor's lines of the status dump, as monitor number Number.
  std::vector<UnicodeString> StatusLines(int32_t Number);

  // ---- the queue ----
  void EnterCrit() { FLock.lock(); }
  void LeaveCrit() { FLock.unlock(); }
  // Raises "Monitor terminated" once the thread is ending.
  void EnterUsedBy();
  // The run that reads the queue takes its first N entries (a rename's
  // new name that follows them too): changes that come later are queued
  // anew, never merged into them.
  void TakeFirst(int32_t N);
  void LeaveUsedBy();
  int32_t GetNumberOfChanges();
  // The queued record itself (owned by the queue until deleted); raises
  // "Incorrect changed item index" outside the queue.
  TNotifyRec* GetChangedItem(int32_t Index);
  void AddToQueue(const UnicodeString& AName, uint32_t AnAction, bool AnIsRight, TDateTime AWhen,
                  TDateTime ATriggerWhen);
  // Removes the first ToIdx items, but keeps (in order, at the front)
  // those not marked CanBeDeleted when RespectCanBeDeletedFlags.
  void DeleteChangesUpTo(int32_t ToIdx, bool RespectCanBeDeletedFlags);
  // True when no queued item asks for a whole folder to be scanned.
  bool DetailedChangesAvailable();

  // ---- the run's own changes ----
  // Registers a change the program is about to make at the full path Path;
  // its notices are not queued. The entry's number, 0 when not registered.
  int32_t AddIgnoreAction(uint32_t Code, const UnicodeString& Path, bool AnIsRight);
  void SetValidThruForIgnoreAction(int32_t RecNum, TDateTime ValidThru);
  void ClearIgnores();

  // ---- the change list handed to a runner process ----
  // Writes the queued changes into the file Path and removes them from the
  // queue (an old name whose new name has not arrived stays). Four lines a
  // change; the name is length-prefixed bytes, so that any byte (CR, LF)
  // survives. NothingToDo: the queue was empty; NeedFullRun: the monitor
  // asked for a complete run (the flag is cleared, no file is written).
  // False when the file could not be written (the queue is kept).
  bool WriteRealTimeFile(const UnicodeString& Path, bool& NothingToDo, bool& NeedFullRun);
  // Appends the changes of such a file to the queue. False (nothing
  // appended) when the file is missing or malformed.
  bool CreateDataFromRealTimeFile(const UnicodeString& Path);

  // The state notices (3: changes arrived, a run is due), handed to the
  // scheduler; filled in by the scheduler at its start.
  using TNotifyFunc = void (*)(TCheckNetworkThread* Thread, int32_t State);
  static std::atomic<TNotifyFunc> NotifyNetworkAvailabilityHook;
  // A watch whose notices do not arrive (the self-test failed twice): the
  // scheduler tells its clients and mails the service status; filled in by
  // the scheduler at its start, called in the monitor's thread.
  using TErrorFunc = void (*)(const UnicodeString& Text);
  static std::atomic<TErrorFunc> MonitorErrorHook;

  // Poll step of the thread; a move away whose arrival did not follow
  // within it is a removal.
  static constexpr int PollMs = 200;
  // How often a broken watch is started over.
  static constexpr int RestartMs = 2000;
  // How long the notice of a test file may take.
  static constexpr int SelfTestWaitMs = 5000;

  // The changes of Events that lie below Offset (a folder below the watched
  // one, "" for the watched one itself), relative to it. A move across its
  // bound is an arrival or a removal; without Recursive only the folder's
  // own entries count. BaseTouched: the folder at Offset itself went or
  // arrived (replaced, moved), so its watch no longer stands for it.
  static void EventsBelow(const std::vector<TWatchEvent>& Events, const std::string& Offset,
                          bool Recursive, std::vector<TWatchEvent>& Out, bool& BaseTouched);

private:
  struct TIgnore {
    uint32_t Action = 0;
    UnicodeString FileName;
    bool isRight = false;
    TDateTime ValidThru = NoTrigger;
  };
  struct TSide;
  // A side of another monitor that takes its changes from this one's watch
  // of side FromRight, Offset below the folder watched.
  struct TDaughter {
    TCheckNetworkThread* T = nullptr;
    bool FromRight = false, ToRight = false, Recursive = true;
    std::string Offset;
  };
  void Execute();
  // Watches the side: as a daughter of a monitor whose watch covers its
  // base, else with a watch of its own (W, started), on the folder above it
  // that profiles share or on the base.
  bool WatchSide(TSide& S, std::unique_ptr<TDirectoryWatch>& W);
  bool BecomeDaughter(TSide& S);
  // The side leaves its parent (the caller holds no monitor's lock).
  void LeaveParent(TSide& S);
  // The daughters of side isRight watch anew, with a complete run: the
  // watch they shared broke or ends.
  void ReleaseDaughters(bool isRight);
  // Hands the changes of side S's watch to the daughters it serves.
  void ForwardToDaughters(const TSide& S, const std::vector<TWatchEvent>& Events, TDateTime At);
  // In the parent's thread: changes for side ToRight of this daughter.
  void AcceptFromParent(bool ToRight, const std::vector<TWatchEvent>& Events, bool BaseTouched,
                        TDateTime At);
  // Queues the changes of a side (relative to its base); true when one was
  // queued.
  bool TakeEvents(TSide& S, const std::vector<TWatchEvent>& Events, TDateTime At);
  void Wake();
  void Unregister();
  void WatchAvailability();
  // Waits up to Ms for a wake-up (StartMonitoring, Terminate); true when
  // woken.
  bool WaitForWake(int Ms);
  void Notify(int32_t State);
  // Whether the time window lets a run start now. Once after it closed the
  // scheduler hears when it opens again (4); on the first look after it
  // opened, changes that waited are announced (3).
  bool InTimeWindow();
  bool StartSide(TSide& S);
  // Connects the sides whose connection is to be made and not up; in the
  // monitor's own thread.
  void CheckNetworkConnections();
  // A side whose connection is not up is missing.
  bool SideConnected(bool isRight) const;
  // The side is missing: its connection is made anew next time.
  void ConnectionLost(bool isRight);
  // Whether the side's base can be watched now; makes it again where that
  // is allowed (see MayMakeLeftBase).
  bool CheckDir(TSide& S);
  void Broke(TSide& S);
  // A complete run is wanted now (the watch cannot stand for the notices).
  void AskCompleteRun();
  // The self-test of a watched side (KeepAliveSeconds).
  void SelfTest(TSide& S);
  // A message of the monitor (the real-time status log and the console).
  void Message(const UnicodeString& Text);
  // The START/STOP block of the thread in the status log.
  void LogStartStop(bool Stop);
  bool Ignored(const UnicodeString& Name, bool isRight, TDateTime At);
  bool PassesMasks(const UnicodeString& Name) const;
  // Changes queued while no run reads the queue.
  bool ChangesLeftUntaken();
  // Folder mode: the change of a folder that is queued already marks that
  // entry to be compared again (true) instead of queuing the folder twice.
  bool MergeFolderChange(const UnicodeString& Target, bool Recursive);
  // Forgets the queue's first N entries in the folder index and the name
  // index.
  void UnindexFirst(size_t N);
  // The change of Name is one the queue holds already, in an entry no run
  // has taken: the same change of the name, a file written after it
  // arrived, or anything made or written below a folder that arrived and
  // is compared with everything below it.
  bool QueuedAlready(const UnicodeString& Name, uint32_t Action, bool isRight);

  TParameters FParams;
  mutable std::recursive_mutex FLock;
  std::deque<std::unique_ptr<TNotifyRec>> FChanges;
  // Folder mode: the queued entry of each changed folder (by OrigPath).
  std::unordered_map<UnicodeString, TNotifyRec*> FFolderIndex;
  // The latest entry of each name, by side ("L" or "R") and name.
  std::unordered_map<UnicodeString, TNotifyRec*> FNameIndex;
  std::vector<TIgnore> FIgnores;
  std::vector<TDaughter> FDaughters; // under FLock
  // A parent queued changes for a daughter side.
  std::atomic<bool> FFromParent{false};
  int32_t FUsedBy = 0;
  std::atomic<bool> FTerminated{false};
  // The watching notice (2) was sent since the last StartMonitoring.
  std::atomic<bool> FMonitoringNotified{false};
  // The monitor's own thread only (and Start before it).
  bool FWindowClosed = false;
  // Since when a complete run is wanted and nobody asks for it.
  std::chrono::steady_clock::time_point FUnaskedSince{};
  std::vector<std::unique_ptr<TSide>> FSides;
  UnicodeString FFailure, FLoggedFailure;
  std::thread FThread;
  int FWakeFd = -1;
};
