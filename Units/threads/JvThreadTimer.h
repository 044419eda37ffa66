// A timer whose ticks come from a thread of its own and are run in the main
// thread (through TSyncableThread::Synchronize, so the console idle step or
// another main-thread wait must serve the platform queue).
#pragma once

#include <atomic>
#include <cstdint>

#include "QVThreads.h"
#include "SyncObjs.h"
#include "SysUtils.h"

class TJvThreadTimer;

// The thread behind one timer: waits Interval ms on its event, runs the tick
// in the main thread, and waits again for the rest of the interval (ticks
// come at the interval from start to start).
class TJvTimerThread : public TSyncableThread {
public:
  // Created suspended; the timer resumes it.
  explicit TJvTimerThread(TJvThreadTimer* ATimer);
  // Stops and waits for the thread (not when it frees itself).
  ~TJvTimerThread() override;
  // Terminate and wake a waiting Execute at once.
  void Stop();

  uint32_t Interval() const { return FInterval.load(); }
  void SetInterval(uint32_t Value) { FInterval = Value; }
  TJvThreadTimer* Timer() const { return FTimer; }
  // A tick is on its way to the main thread (queued or running there).
  bool Synchronizing() const { return FSynchronizing.load(); }
  // The tick runs in the main thread right now.
  bool Ticking() const { return FTicking.load(); }

protected:
  void Execute() override;

private:
  std::atomic<uint32_t> FInterval;
  TJvThreadTimer* FTimer;
  TEvent FEvent{false, false}; // auto reset
  std::atomic<bool> FSynchronizing{false};
  std::atomic<bool> FTicking{false};
};

class TJvThreadTimer : public TObject {
public:
  // Interval 1000 ms, disabled, KeepAlive true.
  TJvThreadTimer();
  ~TJvThreadTimer() override;
  TJvThreadTimer(const TJvThreadTimer&) = delete;
  TJvThreadTimer& operator=(const TJvThreadTimer&) = delete;

  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool Value);
  uint32_t Interval() const { return FInterval.load(); }
  void SetInterval(uint32_t Value);
  // true: the thread stays between disable and enable (ticks are skipped
  // while disabled); false: it is released at every change.
  bool KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(bool Value);
  const TNotifyEvent& OnTimer() const { return FOnTimer; }
  void SetOnTimer(TNotifyEvent Value);
  TJvTimerThread* Thread() const { return FThread; }

protected:
  // The tick in the main thread: OnTimer with the timer as sender. An
  // exception goes to the application's exception hook when set, else it is
  // dropped.
  virtual void DoOnTimer();

private:
  friend class TJvTimerThread;
  void UpdateTimerThread();
  void ReleaseTimerThread();

  std::atomic<bool> FEnabled{false};
  std::atomic<uint32_t> FInterval{1000};
  bool FKeepAlive = false;
  TNotifyEvent FOnTimer;
  TJvTimerThread* FThread = nullptr;
  TCriticalSection FCS;
};
