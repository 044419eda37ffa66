// Outside commands that a profile runs before and after a run: the
// placeholders filled in, and the program started and waited for.
//
// A command is a program and its arguments, started without a shell, so a
// value put in for a placeholder is always one argument whatever characters
// it holds. Leading prefixes, in any order: "!" marks a shell command line
// the user wrote (it runs through /bin/sh -c, and every value put in is
// quoted for the shell); "#" starts it without waiting; "&" is dropped;
// "[digits]" runs it only on the weekdays listed (1 Monday ... 7 Sunday).
#pragma once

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
};

// Splits Command into arguments (blanks separate, double quotes group, two
// double quotes inside quotes stand for one) and fills in the placeholders
// of each argument in one pass: a value put in is never searched again.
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
