// What the cloud layer needs of the protocol bridge above it and of the host
// program: status, log and progress lines, the abort poll and the step of
// every wait. The bridge fills these in at start; a drive used without them
// runs silently and never sees an abort.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "SyncProtocolSharedTypes.h"
#include "SysUtils.h"

// The host's side of every wait and abort check of the cloud layer.
struct TCloudHost {
  // True when the host aborts the run of the calling thread's current
  // adapter (and the thread does not suppress aborts).
  static bool (*AbortRequested)();
  // Whether a stop was asked, also during a step that must not be cut.
  static bool (*StopRequested)();
  // The host's message step; called only on the GUI thread.
  static void (*ProcessMessages)();
  // True on the one thread that processes the user interface's messages.
  static bool (*IsGUIThread)();
  // The calling thread's partial-download limit in bytes (0 or less: none).
  static int64_t (*PartialDownloadLimit)();
  // The adapter the calling thread works for, and setting it: a drive's
  // worker threads take over their creator's, so that a stop reaches them.
  static void* (*ThreadAdapter)();
  static void (*SetThreadAdapter)(void* Adapter);

  static bool HostAbortRequested() { return AbortRequested && AbortRequested(); }
  static bool HostStopRequested() { return StopRequested ? StopRequested() : HostAbortRequested(); }
  // Raises EQVFTPCanceled "Aborting (<Place>)" when the host aborts;
  // otherwise records Place as the thread's checkpoint.
  static void RaiseIfAbortingHook(const UnicodeString& Place);
  // The host's message step when the calling thread is the GUI thread.
  static void HostProcessMessages();
  static int64_t ThreadPartialDownloadLimit() {
    return PartialDownloadLimit ? PartialDownloadLimit() : 0;
  }
  // Sleeps Ms in steps of at most 100 ms, with the abort check (Place)
  // and the message step between them.
  static void Wait(int32_t Ms, const UnicodeString& Place);
  // One sleep of a polling wait, with no abort check of its own.
  static void Sleep(int32_t Ms);
};

// The protocol object that owns a drive, as the drive sees it: the bridge's
// cloud protocol object implements it.
class TCloudProtocolLink {
public:
  virtual ~TCloudProtocolLink() = default;
  virtual void NotifyLog(const UnicodeString& Text) = 0;
  virtual void NotifyFTPStatus(const UnicodeString& Text, bool MayProcessMessages) = 0;
  virtual void NotifyFTPWork(int64_t BytesSoFar, int64_t ResumedFrom, bool MayProcessMessages) = 0;
  virtual void NotifyFTPWorkBegin(int64_t StartOffset) = 0;
  // The job runs without a user: no browser is opened for an authorisation.
  virtual bool RunningUnattended() const = 0;
  // The side's protocol settings, or nullptr.
  virtual const TFTPSettings* ProtocolFTPSettings() const = 0;

  // A file the drive's listing leaves out (its path leads out of the side,
  // or the drive cannot trust it), by its path and why: the run names each
  // and counts it, so that it never reads as complete.
  void NotifyPassedOver(const AnsiString& Path, const UnicodeString& Why) {
    std::lock_guard<std::mutex> G(FPassedOverLock);
    FPassedOver.emplace_back(Path, Why);
  }
  std::vector<std::pair<AnsiString, UnicodeString>> TakePassedOver() {
    std::lock_guard<std::mutex> G(FPassedOverLock);
    return std::exchange(FPassedOver, {});
  }

  // Transfer counters the drive's progress handler keeps (its listing
  // workers report through the same object at once).
  std::atomic<int64_t> mBytesRead{0};
  std::atomic<int64_t> mBytesWritten{0};

private:
  std::mutex FPassedOverLock;
  std::vector<std::pair<AnsiString, UnicodeString>> FPassedOver;
};
