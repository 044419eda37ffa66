// The application base: the program settings read at start and on change
// (log folder, logging switches, database folder, certificates, access data
// of central management) and the small settings operations of the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Basics.h"
#include "Classes.h"
#include "SysUtils.h"

class TdmScheduler;
class TCheckNetworkThread;
class tProfile;
class TNamedMutex;
class TJvThreadTimer;

// The logging switches of the "Logging" code that live outside the program
// settings record; "switched on only" ones stay on until a reset.
struct TLoggingSwitches {
  std::atomic<bool> LogFTP{false}; // "/LOGFTP" or bit 6
  std::atomic<bool> LogRavelmark{false}, LogTimestamps{false}, LogSyntheticDetails{false},
      DetailedSecurityLogging{false}, LogShares{false}, WithThreadCPHistory{false};
};
extern TLoggingSwitches LoggingSwitches;

// The process-wide results of ReadConfiguration.
extern UnicodeString ProgramLogFolder;
extern UnicodeString MainProgramFileName;
extern UnicodeString CentralManagementURL, CentralManagementCommandURL;
extern int32_t ClientCommandCheckSeconds, ClientStatusUploadDelay, ClientMinimumStatusUploadPause;
// The base of the client passwords of central management (any thread).
UnicodeString CentralManagementBasePassword();

// The key of stored access data: setting "AccessDataKey" of section "Main",
// by default the program's built-in key.
AnsiString AccessDataKey();
// The separator between settings text and password: the key's first 15
// characters.
AnsiString AccessDataSeparator();
// Enciphers Plain with the access-data key into the stored form (Base64 of
// the AES-256 bytes in hexadecimal); ReadAccessData reverses it.
AnsiString EncipherAccessData(const AnsiString& Plain);
// The deciphered text, empty for an empty stored text; a value that cannot
// be deciphered raises naming the key.
AnsiString DecipherAccessData(const AnsiString& Stored, const UnicodeString& What);

// The online configuration account: settings "ConfigAccOnlineConfigURL"
// (a URL of a file on the account's SFTP server; only its server and
// folder are used, and a set URL is what makes the account active),
// "ConfigAccUser", "ConfigAccPass" (scrambled), "ConfigAccPrivateKey" (a
// key file; %VAR% names are expanded), "ConfigAccPrivateKeyPass"
// (scrambled) and "ConfigAccPort" (default 22), all of section "Main".
struct TConfigAccount {
  UnicodeString User, Pass, PrivateKey, PrivateKeyPass, OnlineConfigURL, Port;
  bool Active() const { return !OnlineConfigURL.empty(); }
};

class tSyncAppBase : public TObject {
public:
  tSyncAppBase();
  ~tSyncAppBase() override;
  tSyncAppBase(const tSyncAppBase&) = delete;
  tSyncAppBase& operator=(const tSyncAppBase&) = delete;

  // Implemented by the application object.
  // Writes profiles to a file (XML by its extension, else INI); the number
  // written.
  virtual int32_t DoExportProfiles(bool SelectedOnes, bool AllOnes, bool WithPasswords,
                                   const UnicodeString& ThisName, const UnicodeString& ToThisFile,
                                   bool TellUserResult) = 0;

  // ---- named runs and the outcome of the process (QuorvantaAppRuns.cpp) ----
  // Replaces the run list by its expansion: "Prefix*" selects every enabled
  // stored profile whose name begins with Prefix (case-sensitive).
  void ProcessRunProfiles();
  // Runs the listed profiles one after another.
  void ProcessRunProfilesAndRunThem();
  // Runs one profile; the result is the run's own.
  bool RunProfile(const UnicodeString& ProfileName);
  // Runs a profile that is already loaded or built.
  bool RunLoadedProfile(tProfile& P, bool CanRunDisabled);
  // The thread-runner's idle loop.
  void RunAsProfileRunner();
  // Aborts the profile this process runs; false when none runs.
  bool StopRunningProfile();
  // Creates the profile object of the program's final class.
  virtual std::unique_ptr<tProfile> NewProfile(const UnicodeString& Name);
  // Hooks of the parts built elsewhere (run threads, mail digest); the
  // bases say "nothing there" or fail.
  virtual void RunProfileInThread(const UnicodeString& Name, bool ManualStart, int32_t RunID);
  // The run threads of this process (SyncThread.h).
  virtual bool AnyProfileRunningInThreads();
  virtual bool DigestStoreEmpty() { return true; }
  void HealthCheck() {}
  // The mutex that tells schedulers this thread runner takes runs.
  bool ReserveProfileRunnerMutex();
  void FreeProfileRunnerMutex();
  bool ProfileRunnerMutexCanBeReserved();
  static UnicodeString MakeProfileRunnerMutexName();
  int64_t GUIRunIDCounter = 268435456;
  // The profile that runs on the main thread (StopRunningProfile aborts it).
  std::atomic<tProfile*> CurrentlyRunningProfile{nullptr};
  // The outcome of this process so far (ExitCodes.h).
  int ExitCode = 0;
  // Records an outcome; the worst one is the exit code.
  void NoteExit(int Code);

  // Reads every program setting (see the steps in the .cpp).
  void ReadConfiguration(bool CanChangeWizardMode, bool ResetLoggingOptions);
  // Logging switches from the "Logging" code of the program settings.
  void ApplyLogOptCode(bool ResetLoggingOptions);
  // Protocol logging: bit 6 of "Logging" or "/LOGFTP" switch it on for the
  // process, with its log base in the temporary folder.
  void ApplyProtocolLogging();
  static void ApplyLogOptCodeValue(int32_t Code, bool ResetLoggingOptions);
  // The stored access data of key OptName in Section, deciphered.
  AnsiString ReadAccessData(const UnicodeString& OptName, const UnicodeString& Section);
  // Splits deciphered access data at the separator into the settings text
  // and the password; false (nothing changed) without a separator.
  static bool SplitAccessData(const AnsiString& Decoded, UnicodeString& SettingsText,
                              UnicodeString& Password);
  // This client's password for central management, derived from the base
  // password and the computer name plus the configuration's GUID; made
  // when needed, never stored (CentralManagement.cpp).
  UnicodeString GetClientDerivedCentralMonitoringPassword(const UnicodeString& ACompNamePlusGUID);
  // The database folder: the setting, else the first existing candidate,
  // written back; the folder is made.
  void EnsureDatabasePath();
  // FTP time-out (5 .. 6000 s, default 60) and retries (at least 2).
  static void LoadFTPTimeoutSettings(int32_t& Timeout, int32_t& Retries, bool& RotateInParallel);
  static void SaveFTPTimeoutSettings(int32_t Timeout, int32_t Retries);
  // Clears the calling thread's per-thread values; every worker thread
  // calls it last.
  static void CleanUpThreadVars();

  // ---- the main-thread call queue (MainThreadCalls.cpp) ----
  // Registers a call for the main thread under AnID (once per ID: a later
  // registration only re-arms) and arms the timer; any thread.
  void CallViaUpdateTimer(std::function<void()> AProgressFunctionToCall, const void* AnID);
  // The timer's tick in the main thread: every registered call, in order;
  // an exception of one does not stop the others.
  void ProgressUpdateTimerEvent();
  // Drops the calls registered under AnID (a run that ends drops its own,
  // never those of other runs); disarms when none is left.
  void ClearUpdateTimerCallList(const void* AnID);
  void StopAndFreeProgressUpdateTimer();
  size_t ProgressFunctionsQueued();

  // ---- the Internet check and process settings (InternetCheck.cpp) ----
  // Whether the computer's Internet connection is the one the program
  // settings ask for; a check older than DetectInternetInterval minutes is
  // made again (and stored for the other processes of the program). An
  // attended call asks the user when it is not.
  bool InternetConnectionCheckOK(bool Unattended, bool CalledFromProfileRun, int32_t RunID,
                                 TDateTime LastRun, const UnicodeString& ProfileName);
  // Whether the scheduler may start a job now as far as the Internet check
  // goes.
  bool SchedulerCanStartJobNow();
  bool SchedulerRestarting() const { return ProcessingAutoRestart; }
  // Fetches the identity page (setting "DetectInternetURL" of section
  // "Main") and tests the name it answers against the positive and negative
  // lists; Name stays "not connected" when the page cannot be had.
  static bool CheckInternetConnectionNow(UnicodeString& Name);
  // The processor mask applied to this process (0 and 255: unchanged; bits
  // of processors the system does not offer are dropped).
  static void SetCPUAffinity(int32_t Mask);
  // UTC time of the last real check (0: none known).
  TDateTime LastInternetCheckUTC();

  // ---- fields ----
  TdmScheduler* Scheduler = nullptr;
  std::unique_ptr<TStringList> parRunProfiles;
  std::unique_ptr<TStringList> AdditionalParameters;
  bool parSet = false;
  int32_t AutoStartCode = 0;
  bool WizardMode = false;
  std::atomic<bool> AppIsReady{false};
  bool RunningSeveralProfiles = false;
  // A run asked for the computer to be shut down after it (set from the
  // run's thread), and by which profile.
  std::atomic<int32_t> NeedToShutdownNow{0};
  void RequestShutdownAfter(const UnicodeString& ProfileName);
  UnicodeString TakeShutdownProfileName();
  bool ProcessingAutoRestart = false;
  UnicodeString SUO;
  std::unique_ptr<TStringList> CountingParentFoldersTakesTooLong;
  std::unique_ptr<TStringList> ForStartupProfiles, ForShutDownProfiles;
  // The profiles not run for longer than their warning asks, found by the
  // last rebuild of the profile list, and their oldest and newest last runs
  // (local); main thread only.
  std::unique_ptr<TStringList> WarnJobsNotRun;
  TDateTime warnNewestLastRun = 0, warnOldestLastRun = 2147483647.0;
  // Every profile with a warning counts, overdue or not.
  bool IncludeAllWarnableJobs = false;
  // Records ProfileName when its last run (LastKnownRun, local) lies longer
  // before Now (local) than the warning days of its options string.
  void CheckOverdueJob(const UnicodeString& ProfileName, const AnsiString& Opt,
                       TDateTime LastKnownRun, TDateTime Now);
  UnicodeString ProgramPassword;
  bool ProtectEditingProfiles = false, ProtectStartingProgram = false;
  bool CommunicationOK = false, WillBeStartingAsScheduler = false, NTServiceCapable = false;
  TCriticalSection ProgressFunctionsCritSect;

  // The next Internet check reads the stored result again.
  void ForgetInternetCheckRead();

  // The online configuration account as ReadConfiguration read it last
  // (any thread).
  TConfigAccount ConfigAccount() const;

protected:
  // Takes the named mutex unless Own already holds one (then false, nothing
  // changes).
  static bool ReserveNamedMutex(std::unique_ptr<TNamedMutex>& Own, const UnicodeString& Name);
  static bool NamedMutexCanBeReserved(const std::unique_ptr<TNamedMutex>& Own,
                                      const UnicodeString& Name);

private:
  std::unique_ptr<TNamedMutex> FProfileRunnerMutex;
  struct TQueuedCall {
    std::function<void()> Call;
    const void* ID;
  };
  std::vector<TQueuedCall> ProgressFunctionsToCall;
  std::mutex FShutdownCS;
  UnicodeString ShutdownProfileName;
  // The Internet-check state; run threads and the tick share it.
  std::mutex FInternetCS;
  TDateTime LastInternetConnectionReadUTC = 0, LastInternetConnectionCheckUTC = 0;
  bool LastInternetConnectionWasOK = false;
  UnicodeString LastInternetConnectionName;
  std::unique_ptr<TJvThreadTimer> ProgressUpdateTimer;
  mutable std::mutex FConfigAccCS;
  TConfigAccount FConfigAcc;
};

// The program's application object (nullptr before it is made).
extern tSyncAppBase* QuorvantaApp;
// Held while QuorvantaApp or its CurrentlyRunningProfile is set or cleared,
// and while a stop from another thread aborts that run: the stop never
// reaches an application or a run being freed.
std::mutex& AppStopLock();
// From any thread: aborts the run on the main thread, as a stop signal asks.
void StopRunningProfileFromAnotherThread();
