// The speed limiter: the bandwidth one copying thread may use now, from the
// profile's own limit, its per-weekday limit, the limit of its speed-limit
// group and the global limit, shared between the jobs and threads that copy.
// One limiter per process; it counts the jobs of its own process (sharing
// with other processes needs the communicator between them).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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

class TSpeedLimiter {
public:
  TSpeedLimiter() = default;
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
  void SetGroupLimit(const UnicodeString& Name, double Limit);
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

private:
  struct TGroup {
    UnicodeString Name;
    double Limit = 0;
  };
  int32_t FindGroup(const UnicodeString& Name) const;
  void EnsureArraySizes();
  int32_t GroupJobCountLocked(int32_t Group) const;

  std::recursive_mutex LimiterLock;
  // In the order the names came (compared without regard to case): a name
  // added later goes to the end, so the positions runs hold stay valid.
  std::vector<TGroup> GroupList;
  int32_t LocalJobCount = 0;
  std::vector<int32_t> LocalGroupJobCount;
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
