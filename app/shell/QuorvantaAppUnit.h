// The application object of the program: the command line, the start-up
// stages, the named mutexes of the runner and the tray icon, the clean-up
// stage and the running of named profiles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "CommandLine.h"
#include "SyncAppBase.h"

class tProfile;
class TNamedMutex;

class TQuorvantaApp : public tSyncAppBase {
public:
  // Parses the command line of the process.
  TQuorvantaApp();
  // Parses Params instead (for tests).
  explicit TQuorvantaApp(const std::vector<UnicodeString>& Params);
  ~TQuorvantaApp() override;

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

  // ---- command line ----
  void ProcessParameters(const std::vector<UnicodeString>& Params);
  void AddRunProfile(const UnicodeString& Name);

  // ---- mutexes ----
  bool ReserveTrayIconMutex();
  bool ReserveProfileRunnerMutex();
  void FreeTrayIconMutex();
  void FreeProfileRunnerMutex();
  bool TrayIconMutexCanBeReserved();
  bool ProfileRunnerMutexCanBeReserved();
  static UnicodeString MakeTrayIconMutexName();
  static UnicodeString MakeProfileRunnerMutexName();

  // ---- stages ----
  void InitStageTwo();
  bool InitStageThree();
  void InitStageFour();
  void CleanUpStageOne();
  void HealthCheck() {}
  // Aborts the profile this process runs; false when none runs.
  bool StopRunningProfile();

  // ---- named runs ----
  // Replaces the run list by its expansion: "Prefix*" selects every enabled
  // stored profile whose name begins with Prefix (case-sensitive).
  void ProcessRunProfiles();
  // Runs the listed profiles one after another.
  void ProcessRunProfilesAndRunThem();
  // Runs one profile; the result is the run's own.
  bool RunProfile(const UnicodeString& ProfileName);
  // Runs a profile that is already loaded or built.
  bool RunLoadedProfile(tProfile& P, bool CanRunDisabled);

  // ---- profile verbs and the job list (ProfileVerbs.cpp) ----
  // Carries out the verb of parameter 1 (or "/CHANGE="); clears the marks
  // of the parameters it consumes and notes the exit code of a failure.
  void ProcessProfileVerb(const std::vector<UnicodeString>& Params);
  // "/LIST": every stored profile with its sides and schedule.
  void ListJobs();
  // "SET": stores the "/name=value" parameters as program settings
  // (GlobalSettingsVerb.cpp).
  void StoreGlobalSettings();
  void ListJobsEnumProfileCallback(const UnicodeString& ProfileName, const AnsiString& Opt);
  // The thread-runner's idle loop.
  void RunAsProfileRunner();

  // ---- hooks of the parts built elsewhere (run threads, scheduler, mail
  // digest); the bases say "nothing there" or fail ----
  virtual void RunProfileInThread(const UnicodeString& Name, bool ManualStart, int32_t RunID);
  // The run threads of this process (SyncThread.h).
  virtual bool AnyProfileRunningInThreads();
  virtual bool DigestStoreEmpty() { return true; }
  virtual bool SchedulerMutexCanBeReserved() { return false; }
  // Creates the profile object of the program's final class.
  virtual std::unique_ptr<tProfile> NewProfile(const UnicodeString& Name);

  // ---- fields ----
  int64_t GUIRunIDCounter = 268435456;
  std::vector<bool> ParamError;
  // Parameters the parser knows that this program refuses (CommandLine.h).
  std::vector<TParamRefusal> ParamRefused;
  TDateTime OpenPipeWarningShownAt = 0;
  // The profile that runs on the main thread (StopRunningProfile aborts it).
  std::atomic<tProfile*> CurrentlyRunningProfile{nullptr};
  // The outcome of this process so far (ExitCodes.h).
  int ExitCode = 0;

  // Records an outcome; the worst one is the exit code.
  void NoteExit(int Code);

private:
  std::unique_ptr<TNamedMutex> FTrayIconMutex, FProfileRunnerMutex;
};

// The stored profile names (decoded, at most 200 characters) with their
// options strings, in the configuration's order.
std::vector<std::pair<UnicodeString, AnsiString>> StoredProfileOptions();

// The program's application object (nullptr before it is made).
extern TQuorvantaApp* QuorvantaApp;
