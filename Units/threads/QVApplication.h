// The console application object's services that the base library calls:
// the idle step (run both main-thread queues, then print the console lines
// other threads queued) and ProcessMessages. The application shell replaces
// the default object with its own (a descendant) at start.
#pragma once

#include <atomic>
#include <exception>
#include <functional>

#include "SysUtils.h"

// Receives exceptions that handlers run by the application (timer ticks)
// let escape.
using TExceptionEvent = std::function<void(TObject* Sender, const std::exception& E)>;

class TApplication : public TObject {
public:
  TApplication() = default;
  ~TApplication() override = default;
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Main thread: the platform queue, then the program's own thread queue,
  // then every queued console line, oldest first, to standard output. No
  // time prefix is added and the console-off state is not consulted beyond
  // what writing itself does. Raises nothing.
  virtual void Idle();
  // Only in the main thread (IsMainThread): there is no window message queue
  // on Linux, so this records the "App.ProcMsg" checkpoint and runs Idle
  // once. Elsewhere nothing. Raises nothing.
  virtual void ProcessMessages();

  // The quit request (the shell's loop ends).
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated.load(); }

  // The application-exception hook; nullptr-empty means exceptions are
  // dropped.
  TExceptionEvent OnException;

private:
  std::atomic<bool> FTerminated{false};
};

// The program-wide application object: a default TApplication until the
// shell sets its own (it keeps ownership of what it sets).
TApplication* Application();
void SetApplication(TApplication* App);
