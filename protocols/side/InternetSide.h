// What a side that is not on this computer (a remote protocol or cloud
// side) gets from the run that uses it, and how the run connects it. The
// registry hands the hooks to a kind's maker, so the traverser a protocol
// makes is the one the run drives; a traverser outside a run gets none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Classes.h"
#include "SideErrors.h"
#include "SshShare.h"
#include "SyncProtocolSharedTypes.h"

class tQVFolderTraverse;

// The run's cache database (sync/db), opened through the hooks.
class tSyncDatabase;

// What the profile run offers a remote traverser: the run fills it and
// hands it to the kind's maker; a traverser outside a run has none.
// The job data of one side of a run (a protocol's job-wide session) and
// the adapter that stored it.
struct TSideJobData {
  void* Data = nullptr;
  void* OwnedBy = nullptr;
};

// The folders a side refused to make for good in one run (a name the
// service rejects, a denied permission), by their paths on the side: each
// is asked for once, and what lies below fails with that first answer.
// Shared by every connection of the run to the side.
class TRefusedFolders {
public:
  struct TRefusal {
    UnicodeString Reason;
    int64_t Code = 0;
  };
  void Note(const std::string& Folder, const UnicodeString& Reason, int64_t Code) {
    const std::lock_guard<std::mutex> L(Lock);
    Refused.try_emplace(Folder, TRefusal{Reason, Code});
  }
  void Clear() {
    const std::lock_guard<std::mutex> L(Lock);
    Refused.clear();
  }
  // The refusal of Path or of a folder above it.
  std::optional<TRefusal> Covering(std::string Path) const {
    const std::lock_guard<std::mutex> L(Lock);
    if (Refused.empty()) return std::nullopt;
    for (;;) {
      const auto It = Refused.find(Path);
      if (It != Refused.end()) return It->second;
      const size_t Cut = Path.find_last_of('/');
      if (Cut == std::string::npos || Cut == 0) return std::nullopt;
      Path.resize(Cut);
    }
  }

private:
  mutable std::mutex Lock;
  std::map<std::string, TRefusal> Refused;
};

struct TRemoteRunHooks {
  // The folder of the record of work files put on servers (beside the
  // run's cache databases); empty: no record is kept.
  std::string WorkRecordFolder;
  // DoEnquireAborting(true, true) of the run.
  std::function<bool()> EnquireAborting;
  // Clears the run's list of known remote folders.
  std::function<void()> ClearKnownFolders;
  bool RunningUnattended = false;
  // ---- connecting ----
  // Leaves the reason the run did not start (NotStartedMsg), such as a
  // server the run may not trust.
  std::function<void(const UnicodeString& Message)> SetNotStartedMsg;
  // The server's key or certificate was refused because none was ever
  // accepted for it: no retry mends that, only the user's acceptance.
  std::function<void()> ServerNotKnown;
  // The log-in the run's main thread obtained (mainthread_user and
  // mainthread_pass); false when it has none.
  std::function<bool(UnicodeString& User, UnicodeString& Password)> MainThreadLogin;
  bool RecycleDeletedFiles = false;
  bool RecycleOverwrittenFiles = false;
  // The profile's SSH options, which SSH sides apply.
  std::optional<TSSHOptions> SSHOptions;
  // The SSH connections the run's outside tools share (nullptr: none).
  std::shared_ptr<TSshShare> SshShare;
  // A step of the run's preparation (NotifyPreparatoryStep), such as a new
  // server's key being accepted.
  std::function<void(const UnicodeString& Text)> PreparatoryStep;
  // The run's abort flag (GetAbortFlagPointer): it cancels an open question.
  std::atomic<bool>* RunAbortFlag = nullptr;
  // ---- progress and status ----
  // A line for the run's log and display (NotifyWriteLn).
  std::function<void(const UnicodeString& Line)> WriteLn;
  // The run's status line (NotifyVariousStatus).
  std::function<void(const UnicodeString& Text)> VariousStatus;
  // InitProgressForFile of the run: byte progress shown, size, resumed at.
  std::function<void(bool ShowBytes, int64_t Size, int64_t ResumedAt, bool CanProcessMessages)>
      InitProgressForFile;
  // The run resumes transfers and its time window has closed
  // (AutoResume and AbortDueToTimeWindow).
  std::function<bool()> TimeWindowClosed;
  // The copier that uses the traverser verifies a copy (acVerifying).
  std::function<bool()> CopierVerifying;
  // ---- web folders ----
  // The profile's settings of folders read from a web server's pages.
  struct THtmlPages {
    // HTMLHEAD: every file's size and time from HEAD, not from the page.
    bool HeadEveryItem = true;
    // HTMLDownloadIndexPages: a folder known only from deeper links has its
    // own page read too.
    bool IndexPagesOfLinkedFolders = true;
    // HTMLParseLimit: pages read per job at most; 0 or less: no limit.
    int32_t ParseLimit = 1000;
    // HTMLPreciseData: a size a page rounded ("1.2K") is asked for exactly;
    // otherwise it stands, marked approximate.
    bool ExactSizes = true;
    // HTMLPreferLocalCopy: pages are kept on the profile's other side and
    // read from there once they are (a folder's page as its "$index.html").
    bool LocalCopyOfPages = false;
  };
  std::optional<THtmlPages> HtmlPages;
  // The other side's copy of a page of the side (the URL of its raw bytes;
  // a folder's ends in "/"): its time (UTC), size and content type; its
  // bytes, appended to Into; storing it with the page's time. Each answers
  // false where the other side has no such copy or place. Side is the
  // asking traverser: the run tells its sides apart by it.
  std::function<bool(tQVFolderTraverse& Side, const UnicodeString& URL, TDateTime& Time,
                     int64_t& Size, UnicodeString& ContentType)>
      LocalCopyProperties;
  std::function<bool(tQVFolderTraverse& Side, const UnicodeString& URL, TStream& Into)>
      ReadLocalCopy;
  std::function<bool(tQVFolderTraverse& Side, const UnicodeString& URL, TStream& From,
                     TDateTime Time)>
      KeepLocalCopy;
  // An item a page linked in a folder the scan has passed already
  // (LateAddEntry of the run): its URL, time (UTC; 0 unknown), size (-1
  // unknown), whether it is a page whose links are read in turn, whether it
  // is a folder.
  std::function<void(tQVFolderTraverse& Side, const UnicodeString& URL, TDateTime Time,
                     int64_t Size, bool IsPage, bool IsFolder)>
      LateAddEntry;
  // ---- the run's cache databases and questions ----
  // Opens (or finds) the run's cache database of that name, which the run
  // owns (a new one compares names as bytes); nullptr or a throw when it
  // cannot be opened.
  std::function<tSyncDatabase*(const UnicodeString& Name)> OpenStorageDB;
  // Whether a cache database of that name exists.
  std::function<bool(const UnicodeString& Name)> StorageDBExists;
  // A yes-or-no question to the user present; Default when nobody answers
  // within TimeOutSeconds (0: no time-out). Unset: nobody can be asked.
  std::function<bool(const UnicodeString& Question, bool Default, int32_t TimeOutSeconds)> AskYesNo;
  // ---- job data of protocol 16 ----
  // The run's job data slot of the right or left side, shared by every
  // connection of the job to that side. Unset: no run holds the side.
  std::function<TSideJobData*(bool RightSide)> SideJobData;
  // The folders the right or left side refused to make in this run. Unset:
  // each walk asks anew.
  std::function<TRefusedFolders*(bool RightSide)> RefusedFolders;
};

// What CreateTraverser hands an Internet traverser's Connect.
struct TInternetTraverserRequest {
  UnicodeString URL;
  bool Unattended = false;
  TFTPSettings* FTPSettings = nullptr;
  // Receive a login typed while connecting (or, with ReturnPasswordAlways,
  // the login used); may be nullptr.
  UnicodeString* NewUserName = nullptr;
  UnicodeString* NewPassword = nullptr;
  bool LocalFileExclusiveAccess = false;
  bool CanTryAgain = true;
  bool Subfolders = false;
  bool ReturnPasswordAlways = false, NoSubsMeansNoChDirAllowed = false;
  bool CanAskForPassword = false, isMainJobThread = false, CanDetectTimezone = false;
  UnicodeString CommonSelectionSubpath;
};

// The side of an Internet traverser (remote protocol and cloud sides): every
// such traverser derives from tQVFolderTraverse and from this.
class TInternetTraverserMark {
public:
  virtual ~TInternetTraverserMark() = default;
  // Connects and goes to the URL's base folder; false (or an exception)
  // when that fails.
  virtual bool Connect(const TInternetTraverserRequest& Request) = 0;
  // The last protocol error text, empty when none.
  virtual UnicodeString GetLastFTPError() { return UnicodeString(); }
  // The last Connect failed in a way no retry mends.
  virtual bool LastConnectFailureIsFinal() { return false; }
  // The kind of the last Connect's failure (Retry when none is known).
  virtual TSideErrorKind LastConnectFailureKind() { return TSideErrorKind::Retry; }
  // The traverser can give memory back during a long scan.
  virtual bool CanSaveMemory() { return false; }
  bool IncludeSubfolders = false;
  bool AssumeArchiveAttr = false;
};
