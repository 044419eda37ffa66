// Checkpoint tracing: every thread's current position (a short tag), kept in
// a per-thread record that other threads read for thread reports; optional
// file log, console echo, run-log lines, profiling and a history ring. Also
// the registry of the named mutexes that profile runs hold, watched by a
// guardian thread that writes run reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "SysUtils.h"

class TStringList;
class TQVCriticalSectionSmall;

constexpr int32_t CPRingSize = 10000;
constexpr int CPRingTagMax = 50;

#pragma pack(push, 1)
// One ring entry: the tag cut to 50 bytes and the counter reading.
struct TCPRingEntry {
  uint8_t TagLen;
  char Tag[CPRingTagMax];
  int64_t Counter;
};
#pragma pack(pop)

// The per-thread checkpoint record. Zero at thread start and trivially
// constructible, so the thread-local instance needs no initialisation code
// and keeps one address for the life of the thread (other threads read it
// through the checkpoint thread list).
struct TCheckpointRecord {
  ShortString LastTag;
  std::atomic<int32_t> RingIndex; // 1..10000 newest entry; 0 before the first
  std::atomic<TCPRingEntry*> Ring;
  std::atomic<int64_t> LastCheckpointTime;
  std::atomic<TQVCriticalSectionSmall*> LockWaitedFor;
  bool Registered;
  int64_t ProfilingMark;
  TThreadID ThreadId;
  // Guards LastTag against readers in other threads; readers hold a const record.
  mutable std::atomic<bool> TagBusy;
};

// The calling thread's record.
TCheckpointRecord& CurrentCheckpointRecord();

// Switches (all off at start).
extern std::atomic<bool> CPFileLogOn;       // checkpoint file per thread
extern std::atomic<bool> CPConsoleEchoOn;   // every checkpoint printed
extern std::atomic<bool> CPProfilingOn;     // intervals timed
extern std::atomic<bool> CPRunLogOn;        // "CP " lines in the thread's run log
extern std::atomic<bool> CPHistoryRingOn;   // per-thread ring of 10000 tags
extern std::atomic<bool> CPLogTimeWithDate; // run-log CP lines carry date and time
// Switches the ring on (also done by a lock's self-check failure).
void SwitchCPHistoryRingOn();

// Folder of checkpoint files and run reports; the temp folder when empty.
void SetCheckpointFolder(const UnicodeString& Folder);
UnicodeString CheckpointFolder();

// ---------------------------------------------------------------------------
// Recording

void Checkpoint(const ShortString& Tag);
void CheckpointW(const UnicodeString& Tag);
void CheckpointW2(const UnicodeString& Tag);
void CheckpointW3(const UnicodeString& Tag);
// 8-bit text in the system code page (UTF-8 here), cut to 255 bytes.
void CheckpointAnsi(const AnsiString& Tag);

UnicodeString CurrentCheckpointText();
// "N/A" when the thread is not listed, "NA" when there is no list.
UnicodeString CheckpointTextOfThread(TThreadID ThreadId);
// Counter reading of that thread's last checkpoint; 0 when not listed.
int64_t LastCheckpointTimeOfThread(TThreadID ThreadId);
// Takes the calling thread out of the list and frees its ring; the main
// thread stays unless Force. Threads that end without calling it are taken
// out at thread exit.
void RemoveThreadFromCPList(bool Force = false);
// Number of threads in the checkpoint thread list (-1 without a list).
int CPThreadListCount();

// Thread id of the thread building a thread report, 0 otherwise; other
// threads halt at their next lock operation while it is set.
extern std::atomic<TThreadID> HaltingThreadID;

UnicodeString ThreadReportText(bool WithTitle);

// ---------------------------------------------------------------------------
// Counters and durations

int64_t PerfCounter();
double PerfSecondsSince(int64_t Start);
double PerfSecondsBetween(int64_t Start, int64_t Stop);
// "hh:mm:ss"; from one day on preceded by "<days> Day(s) plus ".
UnicodeString DurationTextEn(TDateTime Span);

// Writes the profiling table to the calling thread's run log and frees the
// entries.
void ProfilingReport();

// ---------------------------------------------------------------------------
// Mutex registry and guardian

// Detailed activity report of a profile's run; the caller owns the list.
using TThreadReportFunc = std::function<std::unique_ptr<TStringList>()>;

class TMutexInfo : public TObject {
public:
  UnicodeString ProfileName;
  TThreadReportFunc ProfileRepFunc;
  TDateTime BirthdateUTC = 0;
  int64_t MutexHandle = 0;
  TThreadID ThreadID = 0;
};

// Closes a registered mutex handle when a run report at the end finds it
// still held; set by the named-mutex layer (nothing is closed while unset).
extern std::atomic<void (*)(int64_t Handle)> CloseMutexHandleProc;

// Thresholds in minutes (180 and 10 at start).
void SetRunReportThresholdMinutes(int32_t Minutes);
void SetInactivityThresholdMinutes(int32_t Minutes);
int32_t RunReportThresholdMinutes();
int32_t InactivityThresholdMinutes();
// Guardian timing in milliseconds: the sleep between wakes (250), wakes per
// check (240) and both thresholds; for tests, so no one waits minutes.
// Thresholds <= 0 keep the minute settings.
void SetMutexGuardianTiming(int32_t SleepMs, int32_t WakesPerCheck, int64_t RunReportThresholdMs,
                            int64_t InactivityThresholdMs);
// UTC time of the latest run report (0 before the first).
TDateTime LastRunReportUTC();
// Name of the latest run report file written (empty before the first).
UnicodeString LastRunReportFileName();

void WriteRunReport(const UnicodeString& Reason);
void StartMutexGuardian();
void RegisterMutex(const UnicodeString& MutexName, const UnicodeString& ProfileName, int64_t Handle,
                   TThreadReportFunc ReportFunc);
void UnregisterMutex(const UnicodeString& MutexName);
void StopMutexGuardian();
bool MutexGuardianRunning();

// Unit start and end (idempotent). The start runs before main.
void InitQVCheckpoints();
void FinalizeQVCheckpoints();
