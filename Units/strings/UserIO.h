// The two questions the engine may put to a person: a warning and a yes/no
// decision. They go to the host that registered its hooks (the web GUI
// server); without a host a warning is only printed and a decision takes its
// default. There are no dialogs on this platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "SysUtils.h"

// Reference to a thread's abort flag; the host may set it to abort the run.
using TAbortFlagRef = std::atomic<bool>*;
// The calling thread's abort flag (set by the run engine for its threads;
// nullptr for threads that have none).
extern thread_local TAbortFlagRef CurrentThreadAbortFlag;

// Host hooks: a code reference plus the host's data.
// Decision: Result is preset to Default; answer true when the host answered
// (the answer is then in Result).
using TWebGetDecisionHook = bool (*)(void* Data, const UnicodeString& Text,
                                     const UnicodeString& Title, bool Default, bool Cancel,
                                     int32_t TimeOut, bool& Result, TAbortFlagRef AbortFlag);
using TWebAlertHook = void (*)(void* Data, const UnicodeString& Warning, TAbortFlagRef AbortFlag);
// Web activity: whether a person is at a browser of the host now.
using TWebActivityQuery = bool (*)(void* Data);

// Registers both hooks with their data (nullptr clears one).
void RegisterUserIOHooks(void* Data, TWebGetDecisionHook DecisionHook, TWebAlertHook AlertHook);
void SetDecisionHook(void* Data, TWebGetDecisionHook Hook);
void SetWarningHook(void* Data, TWebAlertHook Hook);
void SetWebActivityQuery(void* Data, TWebActivityQuery Query);
// Clears the hooks and the query that belong to Data (a host going away).
void UnregisterUserIOHooks(void* Data);
// The host's answer; false without a host.
bool WebActivity();

// No-dialog switch: on here (this platform has no message boxes).
extern std::atomic<bool> NoDialogs;
// Set when a question was cancelled; read after a decision.
extern std::atomic<bool> UserCancelled;

// Runs Proc in the main thread and waits for it, when the calling thread is
// one of the program's own threads; answers false (Proc not run) otherwise.
// Filled by the thread unit at its start.
using TRunInMainThreadProc = bool (*)(const std::function<void()>& Proc);
extern std::atomic<TRunInMainThreadProc> RunInMainThread;

// Always true. Prints the warning (time-stamped, on standard error), then
// hands it to the warning hook. GlobalWarning passes it through the system
// code page and UTF-8 first.
bool GlobalWarning(const UnicodeString& Warning);
bool GlobalWarningNoLog(const UnicodeString& Warning);
bool GlobalGetDecision(const UnicodeString& Text, const UnicodeString& Title, bool Default,
                       bool Cancel, int32_t TimeOut, bool ToFront = false);
bool GetDecision(const UnicodeString& Text, const UnicodeString& Title, bool Default, bool Cancel,
                 int32_t TimeOut, bool ToFront = false);
// Nobody types here: always empty.
UnicodeString GlobalGetInputText(const UnicodeString& Prompt, int32_t MaxLength, bool Hidden);

// Main-thread forms of a warning and a decision, run by synchronisation.
class TGlobalProcs : public TObject {
public:
  void GlobalESCWarning();
  void GlobalGetDecision();
};
TGlobalProcs* GlobalProcs();

// Unit start and end (idempotent).
void InitUserIO();
void FinalizeUserIO();
