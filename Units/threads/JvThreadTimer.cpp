#include "JvThreadTimer.h"

#include "QVApplication.h"
#include "QVGlobal.h"

// ---------------------------------------------------------------------------
// TJvTimerThread

TJvTimerThread::TJvTimerThread(TJvThreadTimer* ATimer)
    : TSyncableThread(true), FInterval(ATimer->Interval()), FTimer(ATimer) {}

TJvTimerThread::~TJvTimerThread() {
  Stop();
  // Execute uses our members: wait here, before they go. A thread that frees
  // itself runs this in its own thread and has already left Execute.
  if (!Suspended() && TThread::CurrentThread() != this && !Finished()) {
    try {
      WaitFor();
    } catch (...) {
    }
  }
}

void TJvTimerThread::Stop() {
  Terminate();
  FEvent.SetEvent();
}

void TJvTimerThread::Execute() {
  TWaitResult R = FEvent.WaitFor(FInterval.load());
  while (R == wrTimeout && !Terminated()) {
    const int64_t Start = TickCount64Offset();
    if (FTimer->Enabled() && !Terminated()) {
      FSynchronizing = true;
      try {
        Synchronize([this] {
          // A timer released meanwhile no longer ticks.
          if (Terminated()) return;
          FTicking = true;
          FTimer->DoOnTimer(); // DoOnTimer raises nothing
          FTicking = false;
        });
      } catch (...) {
      }
      FSynchronizing = false;
    }
    if (Terminated()) break;
    const int64_t Elapsed = TickCount64Offset() - Start;
    const int64_t Interval = FInterval.load();
    R = FEvent.WaitFor(Elapsed >= Interval ? 0 : static_cast<uint32_t>(Interval - Elapsed));
  }
}

// ---------------------------------------------------------------------------
// TJvThreadTimer

TJvThreadTimer::TJvThreadTimer() {
  SetKeepAlive(true);
}

TJvThreadTimer::~TJvThreadTimer() {
  ReleaseTimerThread();
}

void TJvThreadTimer::SetEnabled(bool Value) {
  if (FEnabled == Value) return;
  FEnabled = Value;
  UpdateTimerThread();
}

void TJvThreadTimer::SetInterval(uint32_t Value) {
  if (FInterval == Value) return;
  FInterval = Value;
  UpdateTimerThread();
}

void TJvThreadTimer::SetKeepAlive(bool Value) {
  if (FKeepAlive == Value) return;
  ReleaseTimerThread();
  FKeepAlive = Value;
  UpdateTimerThread();
}

void TJvThreadTimer::SetOnTimer(TNotifyEvent Value) {
  // Function objects cannot be compared: any assignment counts as a change.
  FOnTimer = std::move(Value);
  UpdateTimerThread();
}

void TJvThreadTimer::DoOnTimer() {
  if (!FOnTimer) return;
  try {
    FOnTimer(this);
  } catch (const std::exception& E) {
    TApplication* App = Application();
    if (App && App->OnException) App->OnException(this, E);
  } catch (...) {
  }
}

void TJvThreadTimer::UpdateTimerThread() {
  TCriticalSectionLock L(FCS);
  const bool DoEnable = FEnabled && FOnTimer && FInterval != 0;
  if (!FKeepAlive) ReleaseTimerThread();
  if (DoEnable) {
    if (FThread)
      FThread->SetInterval(FInterval);
    else
      FThread = TThread::Create<TJvTimerThread>(this);
    if (FThread->Suspended()) FThread->Resume();
  } else if (FThread) {
    // Kept alive: it waits on, skipping ticks while disabled.
    FThread->SetInterval(FInterval);
  }
}

void TJvThreadTimer::ReleaseTimerThread() {
  TCriticalSectionLock L(FCS);
  if (!FThread) return;
  TJvTimerThread* T = FThread;
  FThread = nullptr;
  T->Stop();
  if (T->Ticking() && IsCurrentThreadMain()) {
    // Called from inside the tick: the thread waits for this very call to
    // return, so waiting for the thread would block both. It frees itself
    // as soon as the tick is over.
    T->SetFreeOnTerminate(true);
  } else {
    // A tick still queued is run (and skipped) by the wait, which serves
    // the main thread's queue: the thread ends and is joined here.
    delete T;
  }
}
