// The external copying tool: a program named by the profile that copies
// files in place of the copier. Its definition is one value of the section
// "ExternalCopyingTools" (23 fields separated by the byte 0xDF). Each
// command line is a template whose variables stand for the paths of the
// files; it is split into words first and then expanded word by word, and
// the program is started from that argument vector, never through a shell:
// a name holding quotes, "$", blanks, ";", backticks or line breaks reaches
// the tool as it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SysUtils.h"

struct TExternalToolDefinition {
  UnicodeString CmdLineL2R, CmdLineR2L;
  std::vector<UnicodeString> Prompts, Replies;
  int64_t MinFileSize = 0, FilesPerInvoke = 1, Attempts = 1;
  int64_t SecondsPer100MB = 6000, SecondsPerFile = 10;
  int32_t MaxFailures = 5;
  // 0 compare sizes, 1 existence only, 2 trust the exit code.
  int32_t VerifyCopiedFiles = 0;
  bool FallBack = false, ShowCommandWindow = false;
  bool L2RSubfolderCapable = false, R2LSubfolderCapable = false;
  // The left-to-right template names the destination file itself.
  bool NameDiffCapableL2R = false;
  UnicodeString SearchPath;
  std::vector<UnicodeString> EnvironmentVariables;
  UnicodeString VarDesc[6];
};

// The stored value read field by field; missing fields are empty, numbers
// that are none keep their defaults.
TExternalToolDefinition ParseExternalToolDefinition(const AnsiString& Value);

// What the variables of one invocation stand for.
struct TExternalToolFiles {
  std::vector<UnicodeString> From, To;
  UnicodeString FromBase, ToBase;
  UnicodeString Vars[6];
};

// The template as an argument vector (UTF-8 words). Words are separated by
// blanks outside double quotes; the quotes group and are removed. A word
// with a list variable ("$fromfilepath", "$fromfilename", "$fromPOSIXpath",
// "$fromCygwinpath") stands once per file, an optional prefix in
// parentheses after the variable as a word of its own before each. Values
// are inserted as they are and never looked at again.
std::vector<std::string> ExternalToolArguments(const UnicodeString& Template,
                                               const TExternalToolFiles& Files);

struct TExternalToolOutcome {
  bool Started = false, TimedOut = false, Aborted = false;
  int ExitCode = -1;
  // The number in parentheses after "failed: " in the output (22 without
  // one), 0 when the output reported no failure.
  int64_t ReportedError = 0;
};

// Runs Argv (the program is looked up in PATH, with the definition's
// search path in front, when it holds no "/") with its output read and
// its prompts answered, until it ends, TimeoutSeconds pass or Aborting
// answers true; then it is stopped. Output goes to Log.
TExternalToolOutcome RunExternalTool(const std::vector<std::string>& Argv,
                                     const TExternalToolDefinition& Def, int64_t TimeoutSeconds,
                                     const std::function<bool()>& Aborting,
                                     const std::function<void(const UnicodeString&)>& Log);

class TExternalToolManager {
public:
  // Loads the definition of ToolName; Found tells whether it has one.
  explicit TExternalToolManager(const AnsiString& ToolName);
  TExternalToolManager(const AnsiString& ToolName, TExternalToolDefinition Def);

  bool Found() const { return FFound; }
  const TExternalToolDefinition& Definition() const { return FDef; }
  bool FallBack() const { return FDef.FallBack; }
  int32_t MaxFailures() const { return FDef.MaxFailures; }
  int32_t Failures() const { return FFailures; }
  const AnsiString& ToolName() const { return FToolName; }

  // The tool is configured for the direction and the file is big enough.
  bool ShouldUseFor(int64_t Size, bool L2R) const;

  // What one copy needs of its surroundings.
  struct TCopy {
    UnicodeString From, To;
    bool L2R = true;
    bool SourceIsTemporary = false;
    int64_t Size = -1;
    UnicodeString FromBase, ToBase;
    UnicodeString Vars[6];
    std::function<bool()> Aborting;
    std::function<void(const UnicodeString&)> Log;
    // The destination's size now, -1 when there is none.
    std::function<int64_t(const UnicodeString&)> DestSize;
    // Renames a file on the destination side (the tool wrote it under the
    // source's name); true when done.
    std::function<bool(const UnicodeString&, const UnicodeString&)> RenameAtDest;
  };
  // Runs the tool for the file: 0 when the destination verified, else the
  // tool's exit code, the error it reported, 1 when it could not run or
  // was stopped, 13 when the destination did not verify.
  int64_t CopyFile(const TCopy& C);

private:
  AnsiString FToolName;
  TExternalToolDefinition FDef;
  bool FFound = false;
  int32_t FFailures = 0;
};
