// The speed limiter: the bandwidth one copying thread may use now, from the
// profile's own limit, its per-weekday limit, the limit of its speed-limit
// group and the global limit, shared between the jobs and threads that copy.
// One limiter per process; it counts the jobs of its own process and,
// through the communicator between processes, those of the others: the
// communicator's server is the bandwidth server, the others its clients.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SyncProfileSettingsDefaults.h"
#include "SysUtils.h"

constexpr double NoSpeedLimit = 1e8; // MB/s
constexpr double MinSpeedLimit = 0.001;

// Inside the current weekday's window the weekday's limit, else Limit; a
// weekday limit of 0 means none (1e8). Single precision, as stored.
double AdvancedCurrentLimit(const TAdvancedSpeedLimit& A, double Limit, TDateTime When);

// A run as the limiter and its copiers see it. The run fills the settings
// before copying starts; the counters are the limiter's.
struct TSpeedLimitJob {
  bool ObeySpeedLimit = false;
  double SpeedLimit = 0; // MB/s
  TAdvancedSpeedLimit AdvSpeedLimit;
  bool IgnoreGlobalLimits = false;
  int32_t SpeedLimiterGroupID = -1;
  bool LogSpeedLimit = false; // the speed-limit logging switch
  // EnquireSpeedLimitActive of the run.
  bool LimitActive() const { return ObeySpeedLimit || AdvSpeedLimit.Active; }

  // Copying threads of the run; under the limiter's lock.
  int32_t ActiveCopyingThreadCount = 0;
  double LastLoggedLimit = 0;
  // Bytes copied at ends of small files without pacing, per direction; a
  // later pacing step of any copier of the run pays for them.
  std::mutex AccumLock;
  int64_t L2RBytesNotSpeedLimitedAccum = 0, R2LBytesNotSpeedLimitedAccum = 0;
  // Adds Delta to the direction's accumulator.
  void Accumulate(bool L2R, int64_t Delta);
  // Takes the direction's accumulator (0 afterwards).
  int64_t TakeAccumulated(bool L2R);
};

// One status record between the limiters of two processes.
struct TSpeedLimitStatus {
  std::string GroupUTF8;       // empty: totals only
  uint32_t GroupLimitBits = 0; // the group's limit as a single's bit pattern
  double GroupJobCount = 0;    // the client's jobs, or those of all others
  bool FromServer = false;
  int32_t JobCount = 0;
  bool GlobalLimitEnabled = false;
  double GlobalLimit = 0; // MB/s
  int32_t Flags = 0;      // the sender's role: 1 client, 2 server
};

// The limiter's way to the other processes (the communicator).
class TSpeedLimitTransport {
public:
  virtual ~TSpeedLimitTransport() = default;
  // The communicator serves the pipe.
  virtual bool IsServer() = 0;
  // Pipe -1: to the server; else to that client of the server.
  virtual void Send(const TSpeedLimitStatus& S, int64_t Pipe) = 0;
  // A line for the timer log (its level for the limiter).
  virtual void Log(const std::string& Line) = 0;
};

class TSpeedLimiter {
public:
  TSpeedLimiter() = default;
  ~TSpeedLimiter();
  TSpeedLimiter(const TSpeedLimiter&) = delete;
  TSpeedLimiter& operator=(const TSpeedLimiter&) = delete;

  // MB/s allowed to one copying thread of Job now.
  double GetMySpeedLimit(TSpeedLimitJob& Job, bool ProfileSpecificEnabled);
  void EnterCopying(TSpeedLimitJob& Job, const UnicodeString& Name);
  void LeaveCopying(TSpeedLimitJob& Job, const UnicodeString& Name);

  // Position in the group list of the group named by the first word of
  // ProfileName, -1 when none.
  int32_t GetGroupID(const UnicodeString& ProfileName);
  // One group's limit (MB/s; -1: the group's jobs ignore the global limit).
  // Announce: the other processes hear of it at the next tick.
  void SetGroupLimit(const UnicodeString& Name, double Limit, bool Announce = false);
  // Section "GroupSpeedLimits" of the configuration.
  void LoadGroupSpeedLimits();
  void SaveGroupSpeedLimits();

  int32_t TotalJobCount();
  int32_t GroupJobCount(int32_t Group);
  int32_t GroupCount();

  // The scheduler's start: a limiter finalised by an earlier scheduler works
  // again, with the group limits of the configuration.
  void Init();
  // Program end: from now on nothing is counted and only the profile's own
  // limit applies.
  void Done();
  bool Finalized() const { return FFinalized; }
  // Back to a fresh limiter (tests).
  void Reset();

  // ---- between processes ----
  // The communicator that carries the status records; cleared only by
  // the one that set it.
  void SetTransport(TSpeedLimitTransport* T);
  void ClearTransport(TSpeedLimitTransport* T);
  // This process's communicator became the server, or a client of it.
  void MakeServer();
  void MakeClient();
  // Server: a client connected, or went (its jobs no longer count).
  void NewClient(uint64_t Pipe);
  void RemoveClient(uint64_t Pipe);
  // Client: the server went; what it told of the others is void.
  void ServerLost();
  void StatusMessageReceived(uint64_t Pipe, const TSpeedLimitStatus& S);
  // Client: the server asks for the state of every group.
  void ResendAllToServer();
  // Sends what changed; the debounce timer's tick.
  void TimerTick();
  // 0 none, 1 client, 2 server.
  int32_t Role();
  int32_t ClientCount();

private:
  struct TOutgoing {
    TSpeedLimitStatus S;
    int64_t Pipe;
  };
  struct TGroup {
    UnicodeString Name;
    double Limit = 0;
  };
  int32_t FindGroup(const UnicodeString& Name) const;
  void EnsureArraySizes();
  int32_t GroupJobCountLocked(int32_t Group) const;
  int32_t TotalJobCountLocked() const;
  void ClearTables();
  int32_t ClientSlot(uint64_t Pipe, bool Add);
  TSpeedLimitStatus StatusOf(int32_t Group, int32_t GroupJobs, int32_t Jobs) const;
  void SendGroupInfoToClient(size_t Slot, bool ChangedOnly, std::vector<TOutgoing>& Out);
  void MarkGroupChanged(int32_t Group);
  void Deliver(const std::vector<TOutgoing>& Out);
  void LinkLog(const std::string& Line);
  // The 500 ms debounce: the first change arms it, its tick disarms it.
  // Its own thread: a run in the main thread copies without serving the
  // main thread's queue, and its limits must still be shared.
  void ArmTimer();
  void StopTimer();
  void TimerLoop();

  std::recursive_mutex LimiterLock;
  // In the order the names came (compared without regard to case): a name
  // added later goes to the end, so the positions runs hold stay valid.
  std::vector<TGroup> GroupList;
  int32_t LocalJobCount = 0;
  std::vector<int32_t> LocalGroupJobCount;
  std::vector<char> GroupChanged;
  bool IsBandwidthServer = false;
  int32_t LimiterRole = 0;
  // Client: the jobs of all other processes, as the server told them.
  int32_t OtherJobCount = 0;
  std::vector<int32_t> OtherGroupJobCount;
  // Server: per client slot its pipe and the jobs it reported.
  std::vector<uint64_t> ClientPipes;
  std::vector<int32_t> ClientJobCount;
  std::vector<std::vector<int32_t>> ClientGroupJobCount;

  // Guards the transport and is held while it sends; taken after the
  // limiter's lock, never before it.
  std::mutex LinkLock;
  TSpeedLimitTransport* Transport = nullptr;

  std::mutex TimerLock;
  std::condition_variable TimerWake;
  std::thread TimerThread;
  bool TimerArmed = false, TimerQuit = false;
  std::chrono::steady_clock::time_point TimerDue;
  // Read without the lock by every copier.
  std::atomic<bool> FFinalized{false};
};

// The process's limiter.
TSpeedLimiter& SpeedLimiter();

// EnterCopying for the life of the object, LeaveCopying also on exceptions.
class TCopyingJobGuard {
public:
  TCopyingJobGuard(TSpeedLimitJob* AJob, const UnicodeString& AName);
  ~TCopyingJobGuard();
  TCopyingJobGuard(const TCopyingJobGuard&) = delete;
  TCopyingJobGuard& operator=(const TCopyingJobGuard&) = delete;

private:
  TSpeedLimitJob* Job;
  UnicodeString Name;
};
