// Clean-up at scope exit: the release is written once, next to the
// acquisition, and runs on every way out of the scope.
#pragma once

#include <exception>
#include <utility>

// Runs a release from a destructor. On a normal exit its error raises as a
// plain call's would; while another exception unwinds the stack that one goes
// on (two cannot travel at once) and the release's own error is dropped.
template <class F> void RunScopeExit(int UncaughtAtStart, F& Release) {
  if (std::uncaught_exceptions() > UncaughtAtStart) {
    try {
      Release();
    } catch (...) {
    }
  } else {
    Release();
  }
}

// Calls Fn when the scope ends, unless dismissed first:
//   TScopeGuard CloseKey([&] { RegStoreCloseKey(Key); });
template <class F> class TScopeGuard {
public:
  explicit TScopeGuard(F Fn) : FFn(std::move(Fn)) {}
  ~TScopeGuard() noexcept(false) {
    if (FActive) RunScopeExit(FUncaught, FFn);
  }
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;

  // The resource was handed on: nothing to release here.
  void Dismiss() noexcept { FActive = false; }

private:
  F FFn;
  int FUncaught = std::uncaught_exceptions();
  bool FActive = true;
};
