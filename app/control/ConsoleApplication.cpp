#include "ConsoleApplication.h"

#include <unistd.h>

#include "Basics.h"
#include "ConsoleKeys.h"
#include "QVCheckpoints.h"
#include "Threads.h"

void TConsoleApplication::Initialize() {}

void TConsoleApplication::Run() {
  Checkpoint("AppRun1");
  // Only a terminal has a Q key; a service's journal or a pipe gets no hint.
  if (isatty(STDIN_FILENO)) ConsoleMessage(u"Press Q to Quit.");
  while (!Terminated()) {
    Checkpoint("AppRun2");
    ProcessMessages();
    Checkpoint("AppRun3");
    SyncEvent().WaitFor(500);
    if (Terminated()) break;
    Checkpoint("AppRun4");
    if (ConsoleKeyPressed()) {
      const char c = ReadConsoleKey();
      if (c == 'Q' || c == 'q') break;
    }
  }
  Checkpoint("AppRun5");
  ProcessMessages();
  ConsoleMessage(u"Terminating.");
  Checkpoint("AppRunX");
}

void TConsoleApplication::TerminateAndWake() {
  Checkpoint("AppRunTerm");
  Terminate();
  SyncEvent().SetEvent();
  Checkpoint("App.Term");
}

TConsoleApplication& ConsoleApplication() {
  // Never freed: worker threads may reach it while the process ends.
  static TConsoleApplication* App = [] {
    auto* A = new TConsoleApplication;
    SetApplication(A);
    return A;
  }();
  return *App;
}
