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

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SysUtils.h"

class TFileListEntry;
class TSshShare;

// A word of a command line the program builds itself: Expand false keeps
// it as it is (a path of the program's settings is never read for
// variables).
struct TExternalToolWord {
  UnicodeString Text;
  bool Expand = true;
  // Names in it are read as patterns by the tool: their pattern
  // characters are escaped.
  bool EscapeGlobs = false;
};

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
  // The built-in definitions: their command lines as words (the templates
  // above then only tell that a direction has one).
  std::vector<TExternalToolWord> WordsL2R, WordsR2L;
  // Listing one remote folder (its "$fromPOSIXfolder"); only the built-in
  // definitions have one.
  std::vector<TExternalToolWord> WordsList;
  // Listing one entry by its path ("$fromPOSIXpath"): the entry alone,
  // never its folder's other names.
  std::vector<TExternalToolWord> WordsListOne;
  // Listing folders below the destination's base in one call: these words,
  // then each folder as ListFirst (the first) or ListMore (the others)
  // expanded for the batch, the base's POSIX path, "./" and the folder's
  // path below the base. The listing names each entry by its path below
  // the base.
  std::vector<TExternalToolWord> WordsListBelow;
  UnicodeString ListFirst, ListMore;
  bool POSIXFoldersWithoutLeadingSlash = false;
  // Each call copies from one folder into one, both the sides' base folders
  // where they hold the files: the list names the files by their paths
  // below them, and the tool makes the folders a file lacks.
  bool NamesBelowBase = false;
  // Run before each call of the tool (the SSH connection the calls share
  // made ready).
  std::function<void(const std::function<bool()>& Aborting,
                     const std::function<void(const UnicodeString&)>& Log)>
      BeforeCall;
};

// The built-in rsync definitions ("rsync_ssh_internal" over SSH and
// "rsync_direct_internal" to an rsync daemon). Only one side may be remote.
struct TRsyncParameters {
  bool UseSSH = true;
  // The remote side is the right one (uploads go left to right).
  bool RightIsRemote = true;
  bool LeftIsRemote = false;
  UnicodeString RsyncPath, Password, Port;
  // User (may be empty) and host of the remote side.
  UnicodeString User, Host;
  UnicodeString KnownHostsFile, PrivateKeyFile;
  // The run's shared SSH connections (nullptr: every call logs in).
  std::shared_ptr<TSshShare> Share;
};
// The private-key file of the program's client certificate of that name
// (empty: none), as the program registers it.
void UseRsyncKeyLookup(std::function<UnicodeString(const UnicodeString& CertificateName)> Lookup);
UnicodeString RsyncKeyFor(const UnicodeString& CertificateName);
// The names of the two built-in definitions.
bool IsBuiltInRsyncTool(const AnsiString& ToolName);
// Raises ERunException for both sides remote, an SSH form without a port,
// and a user or host that would be read as more than a name.
TExternalToolDefinition RsyncDefinition(const TRsyncParameters& P);

// The stored value read field by field; missing fields are empty, numbers
// that are none keep their defaults.
TExternalToolDefinition ParseExternalToolDefinition(const AnsiString& Value);

// What the variables of one invocation stand for.
struct TExternalToolFiles {
  std::vector<UnicodeString> From, To;
  UnicodeString FromBase, ToBase;
  UnicodeString Vars[6];
  // "$fromfilelist": a file that holds the files' names, each ended by a
  // NUL byte (written by the batch for the built-in definitions).
  UnicodeString ListFile;
  bool POSIXFoldersWithoutLeadingSlash = false;
};

// The template as an argument vector (UTF-8 words). Words are separated by
// blanks outside double quotes; the quotes group and are removed. A word
// with a list variable ("$fromfilepath", "$fromfilename", "$fromPOSIXpath",
// "$fromCygwinpath") stands once per file, an optional prefix in
// parentheses after the variable as a word of its own before each. Values
// are inserted as they are and never looked at again.
std::vector<std::string> ExternalToolArguments(const UnicodeString& Template,
                                               const TExternalToolFiles& Files);
std::vector<std::string> ExternalToolArguments(const std::vector<TExternalToolWord>& Words,
                                               const TExternalToolFiles& Files);

struct TExternalToolOutcome {
  bool Started = false, TimedOut = false, Aborted = false;
  // More output than the lines asked for can hold: they are not whole.
  bool OutputCut = false;
  int ExitCode = -1;
  // The number in parentheses after "failed: " in the output (22 without
  // one), 0 when the output reported no failure.
  int64_t ReportedError = 0;
};

// Runs Argv (the program is looked up in PATH, with the definition's
// search path in front, when it holds no "/") with its output read and
// its prompts answered, until it ends, TimeoutSeconds pass or Aborting
// answers true; then it is stopped. Output goes to Log.
// Lines, when given, receives every line of the output as bytes.
TExternalToolOutcome RunExternalTool(const std::vector<std::string>& Argv,
                                     const TExternalToolDefinition& Def, int64_t TimeoutSeconds,
                                     const std::function<bool()>& Aborting,
                                     const std::function<void(const UnicodeString&)>& Log,
                                     std::vector<std::string>* Lines = nullptr);

// What a listing by the tool gave.
struct TExternalToolListing {
  // 0 when listed (or the folder is missing), else as for a batch.
  int64_t Result = 1;
  bool FolderDoesNotExist = false;
  // The folder could not be entered (its permissions): never an empty one.
  bool FolderRefused = false;
  // The tool's output lines, as bytes.
  std::vector<std::string> Lines;
  // Folders below the listed one that the tool could not read, as it
  // names them; the rest of the listing stands.
  std::vector<std::string> MissedFolders;
};

class TExternalToolManager {
public:
  // Loads the definition of ToolName; Found tells whether it has one.
  explicit TExternalToolManager(const AnsiString& ToolName);
  TExternalToolManager(const AnsiString& ToolName, TExternalToolDefinition Def);
  ~TExternalToolManager();
  TExternalToolManager(const TExternalToolManager&) = delete;
  TExternalToolManager& operator=(const TExternalToolManager&) = delete;

  bool Found() const { return FFound; }
  const TExternalToolDefinition& Definition() const { return FDef; }
  bool FallBack() const { return FDef.FallBack; }
  int32_t MaxFailures() const { return FDef.MaxFailures; }
  int32_t Failures() const { return FFailures; }
  const AnsiString& ToolName() const { return FToolName; }

  // The tool is configured for the direction and the file is big enough.
  bool ShouldUseFor(int64_t Size, bool L2R) const;

  // One file for the tool and what it needs of its surroundings.
  struct TCopy {
    UnicodeString From, To;
    bool L2R = true;
    bool SourceIsTemporary = false;
    // The file must be copied now (it is not left in the queue).
    bool ForceCopyNow = false;
    int64_t Size = -1;
    UnicodeString FromBase, ToBase;
    UnicodeString Vars[6];
    std::function<bool()> Aborting;
    std::function<void(const UnicodeString&)> Log;
    // The destination's size now, -1 when there is none.
    std::function<int64_t(const UnicodeString&)> DestSize;
    // Every file's size in a destination folder from one listing; false
    // when the folder cannot be listed (DestSize asks file by file then).
    std::function<bool(const UnicodeString&, std::map<UnicodeString, int64_t>&)> DestFolderSizes;
    // The source's size now (unset: the source is not looked at again, as
    // a remote one is not).
    std::function<int64_t(const UnicodeString&)> SourceSize;
    // Renames a file on the destination side (the tool wrote it under the
    // source's name); true when done.
    std::function<bool(const UnicodeString&, const UnicodeString&)> RenameAtDest;
    // The file's row in the comparison (nullptr: none), and what its run
    // does once the batch told how the file fared: Confirmed when a file
    // whose 0 was given before its batch ran verified, TakenBack (with the
    // result) when it did not. Failed for every file that did not verify.
    TFileListEntry* Entry = nullptr;
    std::function<void()> Confirmed;
    std::function<void(int64_t)> TakenBack;
    std::function<void()> Failed;
  };
  // Queues the file and runs the queue of its direction when it is full,
  // when the file is forced, and first when the file's destination folder
  // is another than the queue's and the tool cannot write into several
  // (naming files below the bases: when the file's bases are others).
  // 0 when the file is queued (also when its call ran and its check waits
  // for the calls after it: LastWasQueued) or its batch verified it, else the tool's
  // exit code, the error it reported, 1 when it could not run, 217 when it
  // was stopped, 13 when the destination did not verify. OtherFilesFailed
  // becomes true when files queued before (with rows) failed: they are
  // taken back.
  int64_t CopyFile(const TCopy& C, bool& OtherFilesFailed);
  // The files still queued, both directions (left to right first): 0 when
  // none remained or all were copied, else the result of the last batch
  // that failed. Waits (bounded) for a batch that runs on another thread;
  // a stopped run runs nothing and returns 0.
  int64_t CopyRemainingFiles(const std::function<bool()>& Aborting,
                             const std::function<void(const UnicodeString&)>& Log);
  // Settles every file the tool may no longer send (it was switched off):
  // files the tool copied get their check, files still queued are taken
  // back with the result of the tool's last failure, as a failed call's
  // files are. OtherFilesFailed as for CopyFile.
  void TakeBackQueued(bool& OtherFilesFailed);
  // The files of the direction not yet settled: queued, or copied and
  // waiting for their check.
  size_t Queued(bool L2R) const;
  // Lists the folder Files.From[0] (a path ending in "/") with the
  // definition's listing command line, up to Attempts times; OneEntry:
  // the entry Files.From[0] names (no "/" at its end) alone, and a name
  // that is not there sets FolderDoesNotExist.
  TExternalToolListing List(const TExternalToolFiles& Files, const std::function<bool()>& Aborting,
                            const std::function<void(const UnicodeString&)>& Log,
                            bool OneEntry = false);
  bool Busy() const { return FBusy.load(); }
  // The last CopyFile only queued its file (its 0 is not yet confirmed).
  bool LastWasQueued() const { return FLastQueued; }

private:
  struct TQueued {
    TCopy C;
    // The source as the tool reads it, and where the tool writes.
    UnicodeString From, Written;
    // The folders the call copies from and into, and the file's path below
    // both.
    UnicodeString FromRoot, ToRoot, Below;
    bool RenamedSource = false;
    bool Fine = false;
    // The tool's call copied it; its check is still to come.
    bool Called = false;
  };
  // MayWait: a call whose files are checked by a listing of their folders
  // leaves its files to be checked with those of later calls (one listing
  // for several calls); the file that counts then is only queued.
  int64_t CopyFiles(std::vector<TQueued>& Q, bool L2R, bool LastCounts, bool& OtherFilesFailed,
                    bool MayWait = true);
  // Checks the files waiting for their check, calls again those that did
  // not verify, and settles them all.
  int64_t CheckWaiting(bool L2R, bool& OtherFilesFailed);
  bool MayWaitForCheck(const std::vector<TQueued>& Q) const;
  bool CheckDestinations(std::vector<TQueued>& Q);
  // The sizes of the files in the remote folders the batch's files not yet
  // verified went to, by their paths below the batch's destination folder,
  // from one listing; false when the definition has none or it failed.
  bool ListBatchFolders(const std::vector<TQueued>& Q, std::map<UnicodeString, int64_t>& Sizes);

  AnsiString FToolName;
  TExternalToolDefinition FDef;
  bool FFound = false;
  std::atomic<int32_t> FFailures{0};
  // What the tool's last failing batch ended with.
  int64_t FLastFailure = 0;
  // One batch at a time; the run's thread flushes while a copier may run one.
  mutable std::mutex FLock;
  std::atomic<bool> FBusy{false};
  std::atomic<int64_t> FBatchTimeout{0};
  bool FLastQueued = false;
  std::vector<TQueued> FQueue[2];
  std::vector<TQueued> FWaiting[2];
};
