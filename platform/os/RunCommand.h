// Outside commands that a profile runs before and after a run: the
// placeholders filled in, and the program started and waited for.
//
// A command is a program and its arguments, started without a shell, so a
// value put in for a placeholder is always one argument whatever characters
// it holds. Leading prefixes, in any order: "!" marks a shell command line
// the user wrote (it runs through /bin/sh -c, and every value put in is
// quoted for the shell); "#" starts it without waiting; "&" is dropped;
// "[digits]" runs it only on the weekdays listed (1 Monday ... 7 Sunday);
// "*NNN*" (three digits above 000) pauses NNN seconds after the command.
// Two command words stand for no program: "HTTP GET <url>" asks a web
// server, "RUN PROFILE <name>" runs another profile (both through handlers
// the program registers).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SysUtils.h"

struct TCommandPlaceholder {
  // With its "$", as "$LEFT"; matched without regard to case, and only
  // where no ASCII letter follows ("$LEFT" is not found in "$LEFTDRIVE").
  UnicodeString Name;
  UnicodeString Value;
};

struct TPreparedCommand {
  bool ViaShell = false;
  bool NoWait = false;
  // A weekday filter that does not list today: nothing is to start.
  bool NotToday = false;
  // UTF-8, with the names' bytes kept (the first is the program).
  std::vector<std::string> Argv;
  // Seconds to pause after the command ("*NNN*"), 0 for none.
  int32_t PauseSeconds = 0;
  // A command word instead of a program (Argv then empty): the URL of
  // "HTTP GET " or the profile of "RUN PROFILE ".
  UnicodeString HttpGetUrl, RunProfileName;
};

// The handlers of the two command words, registered by the program at
// start; unset, "HTTP GET " fails and "RUN PROFILE " is an ordinary command.
void SetHttpGetHandler(std::function<bool(const UnicodeString& Url)> Handler);
void SetRunProfileHandler(std::function<bool(const UnicodeString& ProfileName)> Handler);
bool HaveRunProfileHandler();
// The command word of a prepared command: true when it was one, Result
// then its outcome (an HTTP status 200 to 207, the profile run's result).
bool RunCommandWord(const TPreparedCommand& Command, bool& Result);

// Splits Command into arguments as a POSIX shell does, without one: blanks
// separate; single quotes keep everything up to the next one; double
// quotes group, a backslash in them escaping only $ ` " \ and a line end,
// and two double quotes in them stand for one; outside quotes a backslash
// escapes the next character. Then fills in the placeholders of each
// argument, quoted or not, in one pass: a value put in is never searched
// again.
// Empty Argv for an empty command (or one of prefixes only). Weekday: the
// day the filter is tested against, 0 for today.
TPreparedCommand PrepareCommand(const UnicodeString& Command,
                                const std::vector<TCommandPlaceholder>& Placeholders,
                                int Weekday = 0);
// Text quoted for /bin/sh: in single quotes, each single quote as '\''.
std::string ShellQuote(const std::string& Text);
// Fills in the placeholders of Text in one pass (Quote, when given, applied
// to each value first).
UnicodeString FillPlaceholders(const UnicodeString& Text,
                               const std::vector<TCommandPlaceholder>& Placeholders,
                               const std::function<UnicodeString(const UnicodeString&)>& Quote);

struct TCommandResult {
  bool Started = false;
  // False when the wait ended before the process did.
  bool Finished = false;
  // The exit code; 128 + the signal number after a signal.
  int32_t ExitCode = -1;
  // errno of a failed start.
  int32_t Error = 0;
  // The wait ended before the process did and it was stopped.
  bool Stopped = false;
  // Output beyond MaxOutputBytes was dropped.
  bool OutputCut = false;
  pid_t Pid = 0;
};

// The exit code of the calling thread's last waited-for process: the code,
// 259 when it still ran when the wait ended, the errno of a failed start.
uint32_t LastProcessExitCode();

// An account a command runs as: its ids and groups, HOME, USER, LOGNAME and
// SHELL of its own in the environment, and its home as the working folder
// when it may enter it, else "/".
struct TCommandAccount {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
  // The supplementary groups, the primary one among them.
  std::vector<gid_t> Groups;
  std::string Home, Shell;
};
// The system's account of that name; false when there is none.
bool FindCommandAccount(const std::string& Name, TCommandAccount& Account);
// This process's environment with the account's HOME, USER, LOGNAME and SHELL.
std::vector<std::string> AccountEnvironment(const TCommandAccount& Account);

struct TExecOptions {
  // Each piece of output as it is read (at most 4,095 bytes); what it
  // returns goes to the process's standard input (then a pipe, else
  // /dev/null). Output is read as it comes: a full pipe never blocks the
  // process.
  std::function<std::string(const std::string& Chunk)> OnOutput;
  // Poll every 25 ms, the callback asked every round, instead of every
  // 100 ms and every fifth round.
  bool FastPolling = false;
  // The process (with its process group when it has one of its own) is
  // ended when the wait ends before it does: asked with SIGTERM, made to
  // with SIGKILL after 5 seconds.
  bool StopIfStillRunning = false;
  // A session and process group of its own (no terminal): a stop reaches
  // what the process started.
  bool OwnProcessGroup = false;
  // The program's path (empty: Argv[0] looked up in PATH) and the
  // environment (nullptr: this process's).
  std::string Program;
  const std::vector<std::string>* Environment = nullptr;
  // Started as this account (needs root) instead of this process's.
  const TCommandAccount* Account = nullptr;
};

// Starts the command (a NoWait command: only starts it, Finished false) with
// standard input from /dev/null and its output
// (standard output and error together) collected into Output by lines, at
// most MaxOutputBytes of it. The wait polls every 100 ms and calls
// WaitCallback with the half-seconds waited every 500 ms; false from it ends
// the wait, leaving the process to run on (it is reaped when it ends).
TCommandResult RunCommandAndWait(const TPreparedCommand& Command,
                                 const std::function<bool(int32_t HalfSeconds)>& WaitCallback,
                                 std::vector<std::string>* Output, size_t MaxOutputBytes = 1 << 20);
// The same with the options: the one routine every external program of the
// program is started and waited for by.
TCommandResult ExecAndWait(const TPreparedCommand& Command,
                           const std::function<bool(int32_t HalfSeconds)>& WaitCallback,
                           std::vector<std::string>* Output, const TExecOptions& Options,
                           size_t MaxOutputBytes = 1 << 20);
