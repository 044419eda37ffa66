// The main-thread call queue: runs register calls that a thread timer makes
// in the main thread, at most once a second.
#include <algorithm>

#include "Basics.h"
#include "JvThreadTimer.h"
#include "QVCheckpoints.h"
#include "SyncAppBase.h"

void tSyncAppBase::CallViaUpdateTimer(std::function<void()> AProgressFunctionToCall,
                                      const void* AnID) {
  Checkpoint("CVUT");
  TCriticalSectionLock L(ProgressFunctionsCritSect);
  if (!ProgressUpdateTimer) {
    ProgressUpdateTimer = std::make_unique<TJvThreadTimer>();
    ProgressUpdateTimer->SetInterval(1000);
    ProgressUpdateTimer->SetOnTimer([this](TObject*) { ProgressUpdateTimerEvent(); });
  }
  Checkpoint("CVUT10");
  const bool Known = std::any_of(ProgressFunctionsToCall.begin(), ProgressFunctionsToCall.end(),
                                 [&](const TQueuedCall& C) { return C.ID == AnID; });
  if (!Known) ProgressFunctionsToCall.push_back({std::move(AProgressFunctionToCall), AnID});
  ProgressUpdateTimer->SetEnabled(true);
  Checkpoint("CVUTX");
}

void tSyncAppBase::ProgressUpdateTimerEvent() {
  Checkpoint("PUTE");
  // Held for the whole round: a run that drops its calls waits until the
  // round is over, so no call runs on a freed run.
  TCriticalSectionLock L(ProgressFunctionsCritSect);
  if (ProgressUpdateTimer) ProgressUpdateTimer->SetEnabled(false);
  // By index: a call may register another one meanwhile (the lock is the
  // thread's own).
  for (size_t i = 0; i < ProgressFunctionsToCall.size(); ++i) {
    const std::function<void()> F = ProgressFunctionsToCall[i].Call;
    if (!F) continue;
    try {
      F();
    } catch (const std::exception& E) {
      const auto* Ex = dynamic_cast<const Exception*>(&E);
      const UnicodeString Msg = Ex ? Ex->Message() : UTF8DecodeLenient(E.what());
      CheckpointAnsi("PUTEEX:" + UTF8Encode(Msg));
      ConsoleMessage(u"Exception calling ProgressFunctionToCall: " + Msg);
    }
  }
  Checkpoint("PUTEX");
}

void tSyncAppBase::ClearUpdateTimerCallList(const void* AnID) {
  TCriticalSectionLock L(ProgressFunctionsCritSect);
  if (!ProgressUpdateTimer) return;
  std::erase_if(ProgressFunctionsToCall, [&](const TQueuedCall& C) { return C.ID == AnID; });
  if (ProgressFunctionsToCall.empty()) ProgressUpdateTimer->SetEnabled(false);
}

void tSyncAppBase::StopAndFreeProgressUpdateTimer() {
  std::unique_ptr<TJvThreadTimer> T;
  {
    TCriticalSectionLock L(ProgressFunctionsCritSect);
    if (!ProgressUpdateTimer) return;
    ProgressUpdateTimer->SetEnabled(false);
    T = std::move(ProgressUpdateTimer);
  }
  // Freed outside the lock: its thread may wait to deliver a tick.
  T.reset();
}

size_t tSyncAppBase::ProgressFunctionsQueued() {
  TCriticalSectionLock L(ProgressFunctionsCritSect);
  return ProgressFunctionsToCall.size();
}
