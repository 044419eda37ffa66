// The scheduler's real-time monitors: one monitor object per profile that
// runs when its folders change, created the first time the tick meets the
// profile, handed to the runs that need it, and the monitors' notices
// applied to the profile's row of the scheduled-profile table.
//
// The scheduler object holds one TSchedulerMonitors (its NetMonitors,
// MonitorsCrit and MonitorThreadAlwaysValid) and fills in, at its start,
// the hooks through which runs and monitors reach it (Install).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "SyncCheckNetworkThread.h"

class tSyncProfilePrep;

// One monitored profile: its monitor thread and name.
class TdmCheckNetwork {
public:
  TdmCheckNetwork();
  ~TdmCheckNetwork();
  TdmCheckNetwork(const TdmCheckNetwork&) = delete;
  TdmCheckNetwork& operator=(const TdmCheckNetwork&) = delete;
  // Configures and starts the thread's watching.
  bool SetParameters(const TCheckNetworkThread::TParameters& P);
  // A new monitoring period: the scheduler took the thread's notice.
  void StartMonitoring();
  // Tells the thread to end and waits for it.
  void StopMonitoring();
  std::unique_ptr<TCheckNetworkThread> Thread;
  UnicodeString ProfileName;
};

// The times of a row of the scheduled-profile table that a notice changes.
struct TMonitorRowTimes {
  TDateTime schNextRun = 0, schMinimumNextRun = 0, schOrigNextRun = 0;
  bool schHasBeenNotifiedOfChanges = false, NextRunOK = true;
};
// The reserved next-run markers of the waiting states.
constexpr TDateTime WaitingForResource = 500000, WaitingForChanges = 500001,
                    WaitingOnceAvailable = 500004, WaitingForMinimumPause = 500005;

// What a notice of state State does to a row (Now: the time it arrives).
void ApplyMonitorNotice(TMonitorRowTimes& Row, int32_t State, TDateTime Now,
                        int32_t DelayAfterNetworkDetected, TDateTime NextGoodTime);

class TSchedulerMonitors {
public:
  ~TSchedulerMonitors();
  // The profile's monitor; without one it is created for Profile (which is
  // prepared for monitoring); nil when there is none and no Profile.
  TdmCheckNetwork* FindOrCreateNetworkMonitor(const UnicodeString& pname,
                                              tSyncProfilePrep* Profile);
  // The monitor thread of the profile whose name matches exactly, or nil.
  TCheckNetworkThread* GetMonitorThreadFor(const UnicodeString& TheProfileName);
  // Whether a monitor thread may still be used (Where: a tag for the log).
  bool MonitorValid(TCheckNetworkThread* Monitor, const UnicodeString& Where);
  // Unregisters a monitor: its slot becomes nil (the list keeps its length).
  void RemoveNetworkMonitor(TCheckNetworkThread* Monitor);
  // Stops every monitor. RunsMayRead: a run thread may still hold one, so
  // the stopped monitors are kept until a later call without it.
  void StopAndFreeAllNetworkMonitors(bool RunsMayRead = false);
  void SendMinimumNextRunToMonitor(const UnicodeString& pname, TDateTime Min);
  // Applies a notice to the first row of the thread's profile. ForEachRow
  // walks the table under its locks, calling Visit with each row's name
  // and times until Visit answers false. The rows' clock: RowNow is its
  // current time (0: local now) and RowTimeOfLocal turns the monitor's
  // local times into it (empty: the rows keep local times).
  using TRowVisit = std::function<bool(const UnicodeString& Name, TMonitorRowTimes& Row)>;
  void ProcessNetworkAvailability(TCheckNetworkThread* TheThread, int32_t newState,
                                  const std::function<void(const TRowVisit&)>& ForEachRow,
                                  TDateTime RowNow = 0,
                                  const std::function<TDateTime(TDateTime)>& RowTimeOfLocal = {});
  // Fills in the run's and the preparation's hooks with this list (the
  // one scheduler of the process), and clears them again.
  void Install();
  static void Uninstall();
  // The monitors' notices go to this list's queue (FNetNotifyQueue), which
  // the tick takes in order.
  void ReceiveNotices();
  // Whether the queue takes notices (from ReceiveNotices until
  // StopReceivingNotices).
  bool ReceivingNotices() const { return FReceiving.load(); }
  void StopReceivingNotices() { FReceiving = false; }
  // Where the monitors' notices go: set by the scheduler that receives
  // them (nullptr: dropped).
  using TNoticeSink = void (*)(TCheckNetworkThread* Thread, int32_t State);
  static void SetNoticeSink(TNoticeSink Sink);
  void QueueNotice(TCheckNetworkThread* Thread, int32_t State);
  // Errors of the monitors for the main thread (see MonitorErrorHook).
  void QueueMonitorError(const UnicodeString& Text);
  std::vector<UnicodeString> TakeMonitorErrors();
  std::vector<std::pair<TCheckNetworkThread*, int32_t>> TakeNotices();

  // The folders real-time profiles watch with their subfolders (stored
  // side paths, those below another left out), set by each rebuild of the
  // scheduler's table.
  void SetRealtimeFolders(std::vector<UnicodeString> Folders);
  // The folder a side on Path watches: the first of those folders at or
  // above it, else Path; Path when watches are not shared
  // (SyncForceSeparateMonitors).
  UnicodeString FindTopParentToMonitor(const UnicodeString& Path);

  std::atomic<bool> MonitorThreadAlwaysValid{false};
  std::atomic<bool> FThisSchedulerRunning{false};
  size_t SlotCount();
  // Writes the status of every monitor to the real-time status log; false
  // when the list or the log is busy, or the log cannot be written.
  bool DumpStatus();
  // Every LogRealtimeStatusMinutes minutes from the first call.
  void DumpStatusWhenDue();

private:
  std::recursive_mutex MonitorsCrit;
  std::vector<std::unique_ptr<TdmCheckNetwork>> NetMonitors;
  std::vector<std::unique_ptr<TdmCheckNetwork>> FStoppedInUse;
  std::vector<UnicodeString> FRealtimeFolders; // under MonitorsCrit
  std::atomic<bool> FReceiving{false};
  std::vector<UnicodeString> FMonitorErrors; // under FNoticesCS
  // The last status dump, or the first call (the tick's thread only).
  bool FDumped = false;
  std::chrono::steady_clock::time_point FLastDump{};
  std::mutex FNoticesCS;
  std::vector<std::pair<TCheckNetworkThread*, int32_t>> FNetNotifyQueue;
};
