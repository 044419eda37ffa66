// The console program's application object: the message loop of the
// scheduler and continuous-status modes (queued calls, console lines of
// other threads, the Q key) that ends when told to terminate.
#pragma once

#include "QVApplication.h"

class TConsoleApplication : public TApplication {
public:
  // Calls the registered initialisation procedure, if any.
  void Initialize();
  // "Press Q to Quit." (on a terminal), then cycles of ProcessMessages and a wait of at most
  // 500 ms until Terminate or Q; "Terminating." at the end. A Q leaves
  // Terminated false.
  void Run();
  // Ends the loop and wakes it.
  void TerminateAndWake();
};

// The console application object of this program (created on first use and
// made the program's application object).
TConsoleApplication& ConsoleApplication();
