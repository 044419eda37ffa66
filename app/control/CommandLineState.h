// The command line as the whole process reads it: the state of this
// process that the parser fills once at start, and the handling of secret
// values and of "/INI=" paths that the parser and the service share.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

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
  bool ListRequested = false;     // "/LIST" as parameter 1
  bool SetRequested = false;      // "SET" as parameter 1
  bool StopRequested = false;     // "/STOP" or "/STOPTIMER" as parameter 1
  bool PathsRequested = false;    // "/PATHS" as parameter 1
  bool TestMailRequested = false; // "/TESTMAIL" as parameter 1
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

// True for switches whose value is a secret ("/PASS=", "/SETFTPPASS=" ...).
bool IsSecretSwitch(const UnicodeString& Param);
// One parameter as the console may show it: secrets as "*****" (of a side's
// protocol settings only the items that may hold a password).
UnicodeString ParameterForDisplay(const UnicodeString& Param);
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
