/*
 * Passes warnings and yes/no questions from the engine to a host's hooks, and falls back to
 * standard error or the caller's default. Each hook is stored with its data pointer; both are
 * copied together under GHookLock and called after it is released, so a hook may itself register
 * or clear hooks. A decision tries the hook first, then the default on the main thread or with
 * dialogs off, then a hand-over to the main thread through the one shared TPending record.
 * GUserIOLock is held for that whole hand-over.
 */
#include "UserIO.h"

#include <mutex>

#include "Basics.h"

thread_local TAbortFlagRef CurrentThreadAbortFlag = nullptr;
std::atomic<bool> NoDialogs{true};
std::atomic<bool> UserCancelled{false};
std::atomic<TRunInMainThreadProc> RunInMainThread{nullptr};

namespace {

std::mutex GHookLock;
void* GDecisionData = nullptr;
TWebGetDecisionHook GDecisionHook = nullptr;
void* GWarningData = nullptr;
TWebAlertHook GWarningHook = nullptr;
void* GActivityData = nullptr;
TWebActivityQuery GActivityQuery = nullptr;

// Hand-over of a decision to the main thread; one at a time.
std::mutex GUserIOLock;
struct TPending {
  UnicodeString Text;
  bool Default = false;
  bool Cancel = false;
  int32_t TimeOut = 0;
  bool Answer = false;
};
TPending* GPending = nullptr;
std::mutex GPendingLock;

// The reference outlives GPendingLock, which covers only the creation. That works because the
// record is never deleted; its fields are kept from mixing by GUserIOLock in GetDecision.
TPending& Pending() {
  std::lock_guard<std::mutex> G(GPendingLock);
  if (!GPending) GPending = new TPending;
  return *GPending;
}

bool UserIOUnderDebugger() {
  // Evaluated once, at the first call; a debugger attached later goes unnoticed.
  static const bool B = IsDebuggerPresent();
  return B;
}

void CallWarningHook(const UnicodeString& Text) {
  void* Data;
  TWebAlertHook Hook;
  {
    std::lock_guard<std::mutex> G(GHookLock);
    Data = GWarningData;
    Hook = GWarningHook;
  }
  // Host exceptions travel to the caller.
  if (Hook) Hook(Data, Text, CurrentThreadAbortFlag);
}

} // namespace

void SetDecisionHook(void* Data, TWebGetDecisionHook Hook) {
  std::lock_guard<std::mutex> G(GHookLock);
  GDecisionData = Data;
  GDecisionHook = Hook;
}

void SetWarningHook(void* Data, TWebAlertHook Hook) {
  std::lock_guard<std::mutex> G(GHookLock);
  GWarningData = Data;
  GWarningHook = Hook;
}

void SetWebActivityQuery(void* Data, TWebActivityQuery Query) {
  std::lock_guard<std::mutex> G(GHookLock);
  GActivityData = Data;
  GActivityQuery = Query;
}

bool WebActivity() {
  void* Data;
  TWebActivityQuery Query;
  {
    std::lock_guard<std::mutex> G(GHookLock);
    Data = GActivityData;
    Query = GActivityQuery;
  }
  return Query && Query(Data);
}

void RegisterUserIOHooks(void* Data, TWebGetDecisionHook DecisionHook, TWebAlertHook AlertHook) {
  std::lock_guard<std::mutex> G(GHookLock);
  GDecisionData = Data;
  GDecisionHook = DecisionHook;
  GWarningData = Data;
  GWarningHook = AlertHook;
}

// Each slot is compared on its own, so a host that was partly replaced clears only what it still
// owns: if another host has since set the warning hook, that one stays.
void UnregisterUserIOHooks(void* Data) {
  std::lock_guard<std::mutex> G(GHookLock);
  if (GDecisionData == Data) {
    GDecisionData = nullptr;
    GDecisionHook = nullptr;
  }
  if (GWarningData == Data) {
    GWarningData = nullptr;
    GWarningHook = nullptr;
  }
  if (GActivityData == Data) {
    GActivityData = nullptr;
    GActivityQuery = nullptr;
  }
}

bool GlobalWarning(const UnicodeString& Warning) {
  // Warnings go apart from the progress, on standard error.
  ConsoleWarning(Warning);
  // Through the system code page (UTF-8 here) and back: what does not
  // survive the round trip gives an empty text.
  CallWarningHook(UTF8Decode(UTF8Encode(Warning)));
  return true;
}

bool GlobalWarningNoLog(const UnicodeString& Warning) {
  ConsoleWarning(Warning);
  CallWarningHook(Warning);
  return true;
}

bool GlobalGetDecision(const UnicodeString& Text, const UnicodeString& Title, bool Default,
                       bool Cancel, int32_t TimeOut, bool ToFront) {
  return GetDecision(Text, Title, Default, Cancel, TimeOut, ToFront);
}

bool GetDecision(const UnicodeString& Text, const UnicodeString& Title, bool Default, bool Cancel,
                 int32_t TimeOut, bool ToFront) {
  (void)ToFront;
  void* Data;
  TWebGetDecisionHook Hook;
  {
    std::lock_guard<std::mutex> G(GHookLock);
    Data = GDecisionData;
    Hook = GDecisionHook;
  }
  if (Hook) {
    // When the hook returns false, whatever it wrote here is dropped and the paths below start
    // again from Default.
    bool Answer = Default;
    if (Hook(Data, Text, Title, Default, Cancel, TimeOut, Answer, CurrentThreadAbortFlag))
      return Answer;
  }
  // This also ends the recursion of the hand-over: the main thread re-enters GetDecision while the
  // asking thread holds GUserIOLock, and must return before reaching that non-recursive lock.
  if (NoDialogs.load() || IsMainThread) {
    // There are no message boxes on this platform: the main thread takes
    // the default as the no-dialog switch does.
    UserCancelled.store(false);
    return Default;
  }
  if (TRunInMainThreadProc Run = RunInMainThread.load()) {
    // Held until P.Answer has been read; otherwise a second thread could overwrite the question or
    // the answer. Title is not handed over.
    std::lock_guard<std::mutex> G(GUserIOLock);
    TPending& P = Pending();
    P.Text = Text;
    P.Default = Default;
    P.Cancel = Cancel;
    P.TimeOut = TimeOut;
    P.Answer = Default;
    if (Run([] { GlobalProcs()->GlobalGetDecision(); })) return P.Answer;
  }
  if (UserIOUnderDebugger()) throw Exception(u"TFChoice.Choose from thread");
  return Default;
}

UnicodeString GlobalGetInputText(const UnicodeString& Prompt, int32_t MaxLength, bool Hidden) {
  (void)Prompt;
  (void)MaxLength;
  (void)Hidden;
  return UnicodeString();
}

void TGlobalProcs::GlobalESCWarning() {
  GlobalWarningNoLog(Pending().Text);
}

// Asks the decision hook again, now with the main thread's abort flag, because
// CurrentThreadAbortFlag is per thread.
void TGlobalProcs::GlobalGetDecision() {
  TPending& P = Pending();
  P.Answer = GetDecision(P.Text, U("Bitte bestätigen"), P.Default, P.Cancel, P.TimeOut, true);
}

TGlobalProcs* GlobalProcs() {
  static TGlobalProcs* Procs = new TGlobalProcs; // kept to the end of the process
  return Procs;
}

void InitUserIO() {
  GlobalProcs();
  Pending();
}

void FinalizeUserIO() {
  std::lock_guard<std::mutex> G(GPendingLock);
  if (GPending) GPending->Text.clear();
}

namespace {
// Runs InitUserIO during static initialisation, so both objects exist before main starts.
const bool GUserIOStarted = (InitUserIO(), true);
} // namespace
