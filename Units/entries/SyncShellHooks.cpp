/*
 * Defines the process-wide switches with their defaults and passes pipe-server trace text to a
 * replaceable hook. HookLock guards each access to the hook; the parameter record that
 * ShellParameters hands out by reference has no lock of its own.
 */
#include "SyncShellHooks.h"

#include <cstdlib>
#include <mutex>

#include "QVApplication.h"
#include "WinErrors.h"

std::atomic<bool> ConfigurationReadOnly{false};
std::atomic<bool> QuorvantaDebugMode{false};
std::atomic<bool> AcceptsFurtherRuns{true};
thread_local bool ThreadProcessesMessages = false;

TShellParameters& ShellParameters() {
  static TShellParameters Params;
  return Params;
}

void ReadQuorvantaDebugEnv() {
  QuorvantaDebugMode = std::getenv("QUORVANTADEBUG") != nullptr;
}

void ProcessMessagesKeepLastError() {
  if (!ThreadProcessesMessages) return;
  const uint32_t saved = GetLastError();
  Application()->ProcessMessages();
  SetLastError(saved);
}

namespace {
std::mutex HookLock;
TPipeTraceHook& Hook() {
  static TPipeTraceHook H;
  return H;
}
} // namespace

void SetPipeServerTraceHook(TPipeTraceHook NewHook) {
  std::lock_guard<std::mutex> g(HookLock);
  Hook() = std::move(NewHook);
}

void PipeServerTrace(const UnicodeString& Text) {
  TPipeTraceHook h;
  {
    std::lock_guard<std::mutex> g(HookLock);
    // The copy keeps the callable alive while it runs, even if another thread sets a new hook
    // meanwhile.
    h = Hook();
  }
  // Called outside the lock: the hook may trace again.
  if (h) h(Text);
}
