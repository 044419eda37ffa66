// The command line of the program: every switch read once, at start, into
// the process-wide CommandLineState, the list of profiles to run, the extra
// setting parameters and the marks of parameters nobody recognised.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Classes.h"
#include "SyncShellHooks.h"
#include "SysUtils.h"

struct TCommandLineState {
  bool AutoStarted = false;
  bool MinimizeFlag = false;
  bool RunningAsService = false;
  bool RemoteServiceMode = false; // "/REMOTESERVICE"
  bool ThreadRunnerMode = false;
  bool RunProfilesRequested = false;
  bool RunXMode = false;
  bool Unattended = false;
  bool SilentMode = false;
  bool ReportProgressToScheduler = false;
  bool ManualStartFlag = false;
  bool StartedByScheduler = false;
  bool AcceptNewServerKeys = false;
  bool CheckPassword = false;
  bool DontUpdateProfileList = false; // "/DUTP"
  bool NoDemangle = false;
  bool Demangle = false;
  bool LogST = false, GUITiming = false, QVCP = false, LogSec = false, LogShares = false,
       LogFTP = false, LogList = false;
  bool StatusRequested = false, ContinuousStatus = false;
  bool ExportRightPathsRequested = false;
  // Verbs of parameter 1.
  bool VerbAdd = false, VerbRun = false, VerbDelete = false, VerbChange = false, VerbShow = false,
       VerbRename = false;
  bool ProfileVerbRequested = false;
  bool ListRequested = false;  // "/LIST" as parameter 1
  bool SetRequested = false;   // "SET" as parameter 1
  bool StopRequested = false;  // "/STOP" or "/STOPTIMER" as parameter 1
  bool PathsRequested = false; // "/PATHS" as parameter 1
  // Values.
  UnicodeString HomeText;
  UnicodeString INIPath; // resolved, empty when "/INI=" was not given
  bool INIPathGiven = false;
  UnicodeString ImportFile, ExportAllXML, ExportOneXML;
  UnicodeString LogPath, LogFile;
  UnicodeString ChangeProfileName;
  UnicodeString LeftPath, RightPath, Mask, Excl;
  UnicodeString RealtimeFileArg;
  UnicodeString MutexText; // "/MTX="
  UnicodeString SetFTPUser, SetFTPPass;
  UnicodeString ActivityReportArg;
  // "/CANCEL=", "/PAUSE=", "/RESUME=": a run of the running scheduler.
  UnicodeString RunControlProfile;
  enum TRunControl : uint8_t { rcNone, rcCancel, rcPause, rcResume } RunControl = rcNone;
  UnicodeString ClearToken;
};

// The state of this process; set by ProcessParameters, read everywhere.
extern TCommandLineState CommandLineState;

// Why a parameter that the parser knows is refused.
enum TParamRefusal : uint8_t {
  prNone,
  // A switch this program reads but does not carry out yet (exit 2).
  prNotCarriedOut,
  // A mode of the program that is not built yet (exit 6).
  prModeNotBuilt,
};

// What one parse gives besides the state.
struct TParsedCommandLine {
  TCommandLineState State;
  // Sorted, case-insensitive, duplicates dropped.
  std::unique_ptr<TStringList> RunProfiles;
  // "/name=value" parameters after "SET" or "/RUN=".
  std::unique_ptr<TStringList> AdditionalParameters;
  bool parSet = false;
  // Element i for parameter i + 1.
  std::vector<bool> ParamError;
  // Element i for parameter i + 1; the state is set all the same.
  std::vector<TParamRefusal> ParamRefused;
  // "/ID=" with a number.
  std::optional<int64_t> RunID;
  // Cleared by a switch that overrides profile settings.
  bool AcceptsFurtherRuns = true;
  // A password given as "-" (standard input) or "@file" that could not be
  // read: the parameter number and the reason.
  std::vector<std::pair<int, UnicodeString>> SecretErrors;
};

// Parses Params (parameter 1 first). Passwords of "/SETFTPPASS=" (and the
// other secret switches) may be "-" for one line of standard input or
// "@" + a file that only its owner can read or write.
TParsedCommandLine ParseCommandLine(const std::vector<UnicodeString>& Params);

// The parameters of the process, 1 .. ParamCount().
std::vector<UnicodeString> ProcessParamList();

// True for switches whose value is a secret ("/PASS=", "/SETFTPPASS=" ...).
bool IsSecretSwitch(const UnicodeString& Param);
// The parameters joined by blanks with every secret value shown as "*****".
UnicodeString MaskedCommandLine(const std::vector<UnicodeString>& Params);

// Reads a secret given as "-" (first line of standard input) or "@path" (the
// first line of a file of mode 0600 or stricter owned by this user); any
// other value is returned as it is. False with Error set when it fails.
bool ResolveSecretValue(const UnicodeString& Value, UnicodeString& Secret, UnicodeString& Error);

// A secret a verb stores (Name as the user gave it, "/SMTPPASS=" say): only
// "-" or "@path" as ResolveSecretValue reads them; a clear value, which every
// user of the machine can read from the process list, is refused. False with
// Error set (never holding the value) when refused or unreadable.
bool ReadStoredSecret(const UnicodeString& Name, const UnicodeString& Value, UnicodeString& Secret,
                      UnicodeString& Error);

// The "/INI=" rules: quotes removed, a relative path resolved against Cwd
// ("./" dropped, each "../" one level up).
UnicodeString ResolveIniSwitchPath(const UnicodeString& Value, const UnicodeString& Cwd);
