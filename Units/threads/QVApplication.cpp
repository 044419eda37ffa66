#include "QVApplication.h"

#include "Basics.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVThreads.h"
#include "Threads.h"

namespace {

std::atomic<TApplication*> TheApplication{nullptr};

TApplication& DefaultApplication() {
  // Never freed: worker threads may still reach it while the process ends.
  static auto* App = new TApplication;
  return *App;
}

} // namespace

void TApplication::Idle() {
  try {
    ::CheckSynchronize(0);
  } catch (...) {
    // A queued call's exception leaves the platform queue; report it here
    // (the calls behind it stay queued for the next idle step).
    HandleException(std::current_exception(), false, u"TApplication.Idle");
  }
  QVCheckSynchronize(0);
  try {
    DrainConsoleQueue();
  } catch (...) {
  }
}

void TApplication::ProcessMessages() {
  if (!IsMainThread) return;
  // No window messages exist for a console process on Linux: only the idle
  // step is left to do.
  Checkpoint("App.ProcMsg1");
  Idle();
  Checkpoint("App.ProcMsg2");
}

TApplication* Application() {
  TApplication* App = TheApplication.load();
  return App ? App : &DefaultApplication();
}

void SetApplication(TApplication* App) {
  TheApplication = App;
}
