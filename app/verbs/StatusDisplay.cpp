// "/STATUS" and "/CONTSTATUS": a process that follows the running
// scheduler over its pipe and shows its states and its table. "/ACTREP="
// asks the process that runs a profile for its activity report and shows it.
#include "CommandLine.h"
#include "ConsoleModes.h"
#include "ConsoleApplication.h"
#include "ExitCodes.h"
#include "SyncAppBase.h"
#include "StopSignals.h"
#include "SyncMultiCom.h"
#include "SyncMultiComProcess.h"
#include "SyncPipeServer.h"
#include "SyncScheduler.h"
#include "Threads.h"

bool ShowStatus(tSyncAppBase& App) {
  if (!App.CommunicationOK || !dmSyncPipeClient || !dmSyncPipeClient->Pipe1->Connect(1000)) {
    ConsoleError(u"Cannot communicate with scheduler (it's probably not running).");
    App.NoteExit(ecProgramFailed);
    return false;
  }
  ConsoleMessage(u"Communication established");
  const UnicodeString& Name = CommandLineState.ActivityReportArg;
  if (Name.empty()) return SendPipeCommand(msgEnquireGrid, true, 3, true);
  StartMultiComClient("ShowStatus");
  if (!dmMultiCom || !dmMultiCom->IsClient) {
    ConsoleError(u"Cannot communicate with the processes that run profiles.");
    App.NoteExit(ecProgramFailed);
    return false;
  }
  ConsoleMessage(u"Started MultiCom Communication");
  // As a subscriber the scheduler passes the request on to its runner
  // processes, not only to its own runs.
  dmMultiCom->SendCommandUTF8(mcSubscribe, "", "", false, 0, false, 0, true, mcAllClients);
  ConsoleMessage(u"Requesting Activity Report for " + Name);
  return true;
}

namespace {

// The report of the profile "/ACTREP=" names, wherever it runs, shown line
// by line; without one the exit code says so.
void ShowActivityReport(tSyncAppBase& App, TdmScheduler& Local) {
  const UnicodeString& Name = CommandLineState.ActivityReportArg;
  const UnicodeString Text = Local.GetActivityReport(Name, false);
  if (Text == u"No activity report is available for " + Name) {
    ConsoleMessage(Text);
    App.NoteExit(ecProfileNotFound);
    return;
  }
  ConsoleMessage(u"Activity Report for " + Name + u":");
  size_t From = 0;
  while (From < Text.size()) {
    size_t End = Text.find(u'\n', From);
    if (End == UnicodeString::npos) End = Text.size();
    size_t Len = End - From;
    if (Len > 0 && Text[From + Len - 1] == u'\r') --Len;
    ConsoleMessage(Text.substr(From, Len));
    From = End + 1;
  }
}

} // namespace

void RunStatusMode(tSyncAppBase& App) {
  struct TPipesEnd {
    ~TPipesEnd() { FreeSchedulerPipes(); }
  } PipesEnd;
  // Holds the table the scheduler sends and prints what arrives; it is
  // never started here.
  TdmScheduler Local(&App);
  if (!ShowStatus(App)) return;
  App.AppIsReady = true;
  if (!CommandLineState.ActivityReportArg.empty()) {
    ShowActivityReport(App, Local);
    return;
  }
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
