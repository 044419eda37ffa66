// "/CANCEL=", "/PAUSE=" and "/RESUME=" from another console: the command
// goes to the running scheduler over its main pipe.
#include "CommandLine.h"
#include "ConsoleModes.h"
#include "ConsoleApplication.h"
#include "ExitCodes.h"
#include "Pipes.h"
#include "SyncAppBase.h"
#include "SyncPipeServer.h"
#include "SyncProfileRunClass.h"
#include "SyncScheduler.h"

void RunControlMode(tSyncAppBase& App) {
  struct TRunControlPipesEnd {
    ~TRunControlPipesEnd() { FreeSchedulerPipes(); }
  } PipesEnd;
  const TCommandLineState& S = CommandLineState;
  const UnicodeString& Name = S.RunControlProfile;
  if (!App.CommunicationOK || !dmSyncPipeClient || !SchedulerPipeBuffer ||
      !dmSyncPipeClient->Pipe1->Connect(1000)) {
    ConsoleError(u"Cannot communicate with scheduler (it's probably not running).");
    App.NoteExit(ecProgramFailed);
    return;
  }
  // A run holds its profile's running mutex wherever it runs on this
  // machine; without it there is nothing to act on.
  if (Name.empty() || !tSyncProfileRun::ProfileJobMutexIsHeld(Name)) {
    ConsoleMessage(u"Profile not running: " + Name);
    App.NoteExit(ecProfileNotFound);
    return;
  }
  TdmScheduler Local(&App);
  const char16_t* What = u"Cancel";
  bool Sent = true;
  if (S.RunControl == TCommandLineState::rcCancel) {
    Local.CancelParallelProfileW(Name);
  } else {
    What = S.RunControl == TCommandLineState::rcPause ? u"Pause" : u"Resume";
    Sent = Local.PauseResumeProfile(Name, S.RunControl == TCommandLineState::rcResume);
  }
  dmSyncPipeClient->Pipe1->WaitUntilWriteQueueEmpty(5);
  if (!Sent) {
    ConsoleMessage(UnicodeString(What) + u" command could not be sent for " + Name);
    App.NoteExit(ecProgramFailed);
    return;
  }
  ConsoleMessage(UnicodeString(What) + u" command sent for " + Name);
}
