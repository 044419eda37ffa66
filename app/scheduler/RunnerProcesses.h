// Runner processes: the command line the scheduler gives a runner of this
// program, and starting one. A runner is started directly with its
// arguments as they stand, never through a shell, so no character of a
// profile name can start anything else.
#pragma once

#include <cstdint>
#include <vector>

#include "QVUtilsSystem.h"
#include "SysUtils.h"

struct TRunnerCommand {
  UnicodeString ProfileName;
  int32_t RunID = 0;
  bool ManualStart = false;
  // The scheduler runs as the service: the runner is silent too.
  bool AsService = false;
  // Empty: the configuration is not an INI file.
  UnicodeString IniPath;
  UnicodeString ChangeFile;
  bool AcceptNewServerKeys = false;
  // A thread runner, which keeps taking further runs.
  bool ThreadRunner = false;
};

// Each percent sign as %25 and each double quote as %22; the runner
// decodes them.
UnicodeString EncodeRunnerName(const UnicodeString& S);
// The runner's parameters, one argument each.
std::vector<UnicodeString> RunnerArguments(const TRunnerCommand& C);
// The parameters as one line for the console and the log.
UnicodeString RunnerArgumentsText(const std::vector<UnicodeString>& Args);
// Starts Exe with Args (no shell; standard input from /dev/null, the
// output shared with this process); 0 when it could not be started, with
// the error pending.
TProcessHandle StartRunnerProcess(const UnicodeString& Exe, const std::vector<UnicodeString>& Args);
// The process has not ended (false also when that cannot be told).
bool RunnerProcessRuns(TProcessHandle Process);
// The full path of this program's own file.
UnicodeString OwnExecutablePath();
// The memory this process holds (resident bytes; 0 when unknown).
int64_t OwnMemoryUse();
