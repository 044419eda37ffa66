// A side's traverser as the run holds it. The run's own thread reads it,
// swaps wrappers in and out (cache, remote listing) and frees it; a stop
// from another thread tells it to abort. The swap and the stop's call share
// a small lock, so once a swap has returned no stop uses the traverser taken
// out, and it may be freed. The lock is never held while waiting on a side.
#pragma once

#include <atomic>
#include <mutex>

#include "QVFolderTraverse.h"

class TSideTraverser {
public:
  TSideTraverser() = default;
  TSideTraverser(const TSideTraverser&) = delete;
  TSideTraverser& operator=(const TSideTraverser&) = delete;
  ~TSideTraverser() = default;

  // Puts T in place; the one taken out is the caller's, unused by any stop.
  tQVFolderTraverse* Exchange(tQVFolderTraverse* T) {
    std::lock_guard<std::mutex> L(StopLock);
    return Current.exchange(T, std::memory_order_acq_rel);
  }
  TSideTraverser& operator=(tQVFolderTraverse* T) {
    Exchange(T);
    return *this;
  }
  // Takes it out, then frees it.
  void Free() { delete Exchange(nullptr); }

  tQVFolderTraverse* get() const { return Current.load(std::memory_order_acquire); }
  operator tQVFolderTraverse*() const { return get(); }
  tQVFolderTraverse* operator->() const { return get(); }

  // From any thread: the traverser in place now, not freed meanwhile.
  void NotifyAborting() const {
    std::lock_guard<std::mutex> L(StopLock);
    if (tQVFolderTraverse* T = get()) T->NotifyAborting();
  }
  // From any thread: Use gets the traverser in place now (or none), which
  // is not freed until Use returns.
  template <class TUse> void WithCurrent(TUse&& Use) const {
    std::lock_guard<std::mutex> L(StopLock);
    Use(get());
  }

private:
  std::atomic<tQVFolderTraverse*> Current{nullptr};
  mutable std::mutex StopLock;
};
