// Program-wide services of the profile unit: event notifications (event log
// and the progress-status URL), timed lock entry, the logging and advanced
// settings of section "Main", the timer log and the deletions log.
#pragma once

#include <atomic>
#include <cstdint>

#include "Classes.h"
#include "DateUtils.h"
#include "QVGlobal.h"
#include "SyncObjs.h"
#include "SysUtils.h"

class tSyncProfileBase;
class TQVCriticalSection;
class TEventLogger;

// ---------------------------------------------------------------------------
// Event notifications

// Event types and their words.
inline constexpr const char* EventTypeError = "Error";
inline constexpr const char* EventTypeWarning = "Warning";
inline constexpr const char* EventTypeInfo = "Info";
inline constexpr const char* EventTypeSuccess = "Success";

// Name of event category 1..26 ("ServiceStartStop" ... "ProgressInfo");
// empty for every other value.
AnsiString EventCategoryName(int32_t Category);

// A reply outside 200..207 from the progress-status URL.
QV_DECLARE_QVEXCEPTION(EHTTPSendException, QVException)

// The process's event-log writer (created at unit start, freed at unit end).
TEventLogger& EventLogger();

// Categories 1..256 answer bit Category-1 of ProgramSettings.EventLogTypes.
bool EventLogCategoryEnabled(int32_t Category);

// Report one event: to the event log when its category is on (Text, plus
// ": " + Detail when AppendDetail), and to the progress-status URL when one
// is set. A notification that cannot be delivered is logged, never raised.
void LogEventError(int32_t Category, int32_t EventID, const UnicodeString& Text,
                   const UnicodeString& Detail, tSyncProfileBase* Profile, bool AppendDetail);
void LogEventWarning(int32_t Category, int32_t EventID, const UnicodeString& Text,
                     const UnicodeString& Detail, tSyncProfileBase* Profile, bool AppendDetail);
void LogEventInfo(int32_t Category, int32_t EventID, const UnicodeString& Text,
                  const UnicodeString& Detail, tSyncProfileBase* Profile, bool AppendDetail);
void LogEventSuccess(int32_t Category, int32_t EventID, const UnicodeString& Text,
                     const UnicodeString& Detail, tSyncProfileBase* Profile, bool AppendDetail);

// Sends one notification to SendProgressStatusURL (GET with query parameters,
// or the JSON form POST when SendProgressStatusFormat is "JSON"). Never
// raises: true when delivered; on failure the reason goes to the timer log
// (and ErrorText when given) with the password masked. An unreachable
// endpoint is skipped for EventNotificationBackoffMs afterwards.
bool PostEventNotification(int32_t Category, int32_t EventID, const UnicodeString& Text,
                           const UnicodeString& Detail, tSyncProfileBase* Profile,
                           const AnsiString& EventType, UnicodeString* ErrorText = nullptr);

// The texts sent, built apart from the transfer.
AnsiString EventNotificationQueryURL(int32_t Category, int32_t EventID, const UnicodeString& Text,
                                     const UnicodeString& Detail, const AnsiString& EventType,
                                     TDateTime StartedAt);
// Raises ERangeError for categories outside 1..26.
AnsiString EventNotificationJSON(int32_t Category, int32_t EventID, const UnicodeString& Text,
                                 const UnicodeString& Detail, const AnsiString& EventType);

// S with the progress-status password (plain and percent-encoded) and any
// URL login replaced by "***": for every log line that shows a URL or request.
AnsiString MaskProgressStatusSecrets(const AnsiString& S);

// Upper bound of one notification transfer in milliseconds (connecting
// included). Default 10000.
extern std::atomic<int32_t> EventNotificationTimeoutMs;
// After an endpoint could not be reached, notifications to it are skipped
// (false, no further log line) for this many milliseconds. Default 300000.
extern std::atomic<int32_t> EventNotificationBackoffMs;

// ---------------------------------------------------------------------------
// Timed lock entry: a thread that processes window messages keeps doing so
// while it waits; other threads block. Under a debugger waits above one
// second are traced at TimerLogLevel 10 and more.
void EnterCriticalSectionTimed(TCriticalSection& Lock, const UnicodeString& Name);
void EnterQVCriticalSectionTimed(TQVCriticalSection& Lock, const UnicodeString& Name);

// ---------------------------------------------------------------------------
// Settings of section "Main"

// 0 = no timer log; detailed traces need 5 or more.
extern std::atomic<int32_t> TimerLogLevel;

// A runner process the scheduler started ("/P" or "/T" with "/BYSCHED" or
// "/I") writes into the
// scheduler's console, a run every few seconds: there it shows its runs'
// ends and failures, its other lines only at TimerLogLevel 1 and above.
extern std::atomic<bool> ScheduledRunnerConsole;
bool ConsoleShowsRunDetails();

// Advanced settings (LoadAdvancedSettings).
extern int32_t AskForExactMirrorIfRavelmarkProfileNotExecutedForDays;
extern AnsiString OfferExactMirrorDirections;
extern bool CheckForR_LockingFiles;
extern UnicodeString RemoveFromFileNames;
extern UnicodeString ServerSideConfigFileName;
extern UnicodeString SendProgressStatusURL;
extern int32_t SendProgressEverySeconds;
extern UnicodeString SendProgressStatusFormat;
extern UnicodeString SendProgressStatusUsername;
extern UnicodeString SendProgressStatusPassword;
extern UnicodeString SendProgressStatusDeviceID;
// AvoidUnicodeNormalization (QVWideStrings.h) and AvoidDELForFilenameEncryption
// (QVFilenameTools.h) are set here too.
extern bool NoSpacesInLogFilenames;
extern bool AvoidDisablingDeletions;
extern int64_t AbsMaxMemory;     // bytes
extern int32_t LogMemoryEveryMs; // milliseconds
// "RemoveFromFileNames" split as comma text.
TStringList& RemoveFromFileNamesList();

// Logging settings (LoadLoggingSettings).
extern UnicodeString DeletionsLogFileName;
extern std::atomic<bool> LogCheckpoints;
extern std::atomic<bool> LogMD5;

void LoadAdvancedSettings();
void LoadLoggingSettings();
// "Logging" of section "Main" (default 3).
int64_t ProgramLoggingOptions();

// ---------------------------------------------------------------------------
// Timer log

// Process kind shown in every timer-log line ("THRDRUNNR", "MULTISERV", ...).
extern AnsiString ProcessTag;

// Base name: "TimerLogFile" of Main + "-runner.log" for "/RUN..." processes,
// else + "-timer.log".
UnicodeString TimerLogBaseName();
void OpenTimerLog();
// Switches the timer log off for the process (the unit end does this).
void CloseTimerLog();
// The file the calling thread writes to (empty while it has none).
UnicodeString ThreadTimerLogFileName();

void TimerLogLine(const UnicodeString& Text);
void TimerLogLineAnsi(const AnsiString& Text);

// A timer log line with the time in front, written when TimerLogLevel is
// above Above.
inline void TimerTrace(int Above, const UnicodeString& Text) {
  if (TimerLogLevel.load() > Above) TimerLogLine(DateTimeToStr(Now()) + Text);
}

// The command line with "/PASS=" values as asterisks, to the timer log.
void LogCommandLine(const UnicodeString& Name);

// ---------------------------------------------------------------------------
// Deletions log: one line per deleted item (now + "," + prefix + Text).
// tSyncProfileBase::LogDeletion forwards here. Never raises.
void LogDeletionLine(const UnicodeString& Text);
// computer name + "," + USERDOMAIN + "\" + user + ",v,"
AnsiString DeletionLinePrefix();

// ---------------------------------------------------------------------------
// Scheduler state shown in profile texts.
void SetSchedulerStateFlags(bool Running, bool Known);
bool SchedulerIsRunning();
bool SchedulerIsKnownStopped();
