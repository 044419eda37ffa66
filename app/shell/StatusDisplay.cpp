// "/STATUS" and "/CONTSTATUS": a process that follows the running
// scheduler over its pipe and shows its states and its table.
#include "CommandLine.h"
#include "ConsoleApplication.h"
#include "ExitCodes.h"
#include "QuorvantaAppUnit.h"
#include "StopSignals.h"
#include "SyncPipeServer.h"
#include "SyncScheduler.h"
#include "Threads.h"

bool ShowStatus(TQuorvantaApp& App) {
  if (!App.CommunicationOK || !dmSyncPipeClient || !dmSyncPipeClient->Pipe1->Connect(1000)) {
    ConsoleMessage(u"Cannot communicate with scheduler (it's probably not running).");
    App.NoteExit(ecProgramFailed);
    return false;
  }
  ConsoleMessage(u"Communication established");
  return SendPipeCommand(msgEnquireGrid, true, 3, true);
}

void RunStatusMode(TQuorvantaApp& App) {
  struct TPipesEnd {
    ~TPipesEnd() { FreeSchedulerPipes(); }
  } PipesEnd;
  // Holds the table the scheduler sends and prints what arrives; it is
  // never started here.
  TdmScheduler Local(&App);
  if (!ShowStatus(App)) return;
  App.AppIsReady = true;
  if (CommandLineState.ContinuousStatus) {
    WatchConsoleForStop(true);
    ConsoleApplication().Run();
    WatchConsoleForStop(false);
    return;
  }
  // The answers to the one question, for a bounded while.
  for (int i = 0; i < 8; ++i) {
    ConsoleApplication().ProcessMessages();
    CheckSynchronize(250);
  }
  ConsoleApplication().ProcessMessages();
}
