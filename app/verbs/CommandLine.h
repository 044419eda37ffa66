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
#include "CommandLineState.h"
#include "SysUtils.h"

// Why a parameter that the parser knows is refused.
enum TParamRefusal : uint8_t {
  prNone,
  // A switch this program reads but does not carry out yet (exit 2).
  prNotCarriedOut,
  // A mode of the program that is not built yet (exit 6).
  prModeNotBuilt,
};

// Who a switch of the program is for.
enum TSwitchUse : uint8_t {
  // A user's switch or verb.
  suUser,
  // Given by the program to its own processes (the scheduler's runners).
  suInternal,
  // Read, but refused as not carried out yet.
  suNotCarriedOut,
};

struct TSwitchInfo {
  // As typed, in capitals; a switch that takes a value ends in "=".
  const char16_t* Text;
  TSwitchUse Use;
};

// Every verb and switch the program knows, the ones its modes read before
// the parser (-v, /INSTALL ...) and the profile verbs' own among them. The
// parser matches no switch that is not listed here.
const std::vector<TSwitchInfo>& KnownSwitches();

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
