// The application object's command-line verbs and one-shot actions: what a
// process started with a command does instead of running the scheduler.
#pragma once

#include <cstdint>
#include <vector>

#include "CommandLine.h"
#include "SyncAppBase.h"

class TAppVerbs : public tSyncAppBase {
public:
  int32_t DoExportProfiles(bool SelectedOnes, bool AllOnes, bool WithPasswords,
                           const UnicodeString& ThisName, const UnicodeString& ToThisFile,
                           bool TellUserResult) override;
  // "/EXPORTONEXML=" and "/EXPORTALLXML=" (ProfileExportCommands.cpp).
  void HandleExportCommands();

  // ---- one-shot commands (OneShotActions.cpp) ----
  // Whether the command line names a one-shot command.
  bool OneShotActionRequested() const;
  // Runs the one-shot command of the command line; the outcome goes to
  // NoteExit.
  void HandleVariousCommandLineActions(const std::vector<UnicodeString>& Params);
  // "/CLEARTOKEN=": erases a section of the configuration file.
  void ClearConfigSection(const UnicodeString& Section);
  // Imports the "/IMPORT=" file, or the XML text when one is given (a text
  // from elsewhere never brings command settings).
  void ImportParamFileOrXML(const AnsiString* xmlstring, bool ARaiseAllExceptions);
  // "/STOP", "/STOPTIMER": tells the running scheduler to end.
  void StopScheduler();
  // Tells a running scheduler to read its profile list again after a
  // profile changed; says so when no scheduler answers.
  void ZIRBCommandUpdateProfileList(const UnicodeString& ProfileName);

  // ---- profile verbs and the job list (ProfileVerbs.cpp) ----
  // Carries out the verb of parameter 1 (or "/CHANGE="); clears the marks
  // of the parameters it consumes and notes the exit code of a failure.
  void ProcessProfileVerb(const std::vector<UnicodeString>& Params);
  // "/LIST": every stored profile with its sides and schedule.
  void ListJobs();
  // "SET": stores the "/name=value" parameters as program settings
  // (GlobalSettingsVerb.cpp).
  void StoreGlobalSettings();
  // "/TESTMAIL": a test mail to the recipients of the mail settings.
  void SendTestMail();
  void ListJobsEnumProfileCallback(const UnicodeString& ProfileName, const AnsiString& Opt);

  // The parameters the parser did not know (a verb clears those it takes).
  std::vector<bool> ParamError;
  // Parameters the parser knows that this program refuses (CommandLine.h).
  std::vector<TParamRefusal> ParamRefused;
};
