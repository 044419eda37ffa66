// What the file-entry and profile units take from the application shell: the
// values its command-line reader and configuration reader set at start, and
// a few hooks. Everything here holds the defaults of a process started
// without switches until the shell fills it in.
//
// Already elsewhere and not repeated here: TApplication::ProcessMessages
// (QVApplication.h), FileSizeUnit (QVUtils.h) and the share trace switch
// LogShares (QVFileShares.h) — the shell's parameter reader sets those too.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "SysUtils.h"

// While set the configuration must not be written (profile editing is
// protected). False by default.
extern std::atomic<bool> ConfigurationReadOnly;

// The values the shell's parameter reader takes from the command line.
struct TShellParameters {
  bool RunnerProcess = false;          // "/RUNX="
  bool ScheduledRunnerProcess = false; // "/P" or "/T"
  bool LogList = false;                // "/LOGLIST": selection traces
  bool NoDemangle = false;             // "/NODEMANGLE": mangled names are not decoded
  bool Demangle = false;               // "/DEMANGLE": mangled names become plain names
  bool AsService = false;              // "/ASSERVICE"
  UnicodeString MaskParam;             // "/MASK=" (at most 300 characters)
  UnicodeString ExclParam;             // "/EXCL="
  UnicodeString LeftParam;             // "/LEFT="
  UnicodeString RightParam;            // "/RIGHT="
  bool CheckPassword = false;          // "/CHECKPASSWORD": only the password is checked
  // The "/name=value" settings of the runs named on the command line.
  std::vector<UnicodeString> RunSettings;
};

// Cleared by switches and run settings that override profile settings:
// such a process never takes further runs from a scheduler.
extern std::atomic<bool> AcceptsFurtherRuns;

// Written once at start, before worker threads exist; only read afterwards.
TShellParameters& ShellParameters();

// Largest length the shell keeps of a "/MASK=", "/EXCL=", "/LEFT=" or
// "/RIGHT=" value.
constexpr size_t MaxShellParamTextLength = 300;

// Set at start when the environment variable QUORVANTADEBUG exists: every
// timer-log line is then also recorded as the thread's checkpoint.
extern std::atomic<bool> QuorvantaDebugMode;
// Reads QUORVANTADEBUG into QuorvantaDebugMode (the shell calls it at start).
void ReadQuorvantaDebugEnv();

// Threads that process window messages mark themselves here (the shell's
// main thread does). Off by default.
extern thread_local bool ThreadProcessesMessages;
// In a thread marked as processing messages: keeps the thread's last-error
// code, lets the application process what is pending and restores the code.
// Elsewhere nothing.
void ProcessMessagesKeepLastError();

// The process-wide trace hook of the named-pipe server; empty = no traces.
using TPipeTraceHook = std::function<void(const UnicodeString& Text)>;
void SetPipeServerTraceHook(TPipeTraceHook Hook);
// Sends Text to the hook when one is set.
void PipeServerTrace(const UnicodeString& Text);
