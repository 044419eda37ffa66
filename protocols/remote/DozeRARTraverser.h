// The traverser of every remote side reached through a protocol adapter.
// The scan, the run and the copier use it like a local traverser; every
// operation is carried out by the one adapter it owns, made by the factory
// from the side's protocol number.
//
// Paths are "scheme://host[:port]/folder/name" or relative to ChDir's
// folder; the part after the host is taken as the server's bytes. The
// log-in is kept apart from the path so that no password shows where paths
// are shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Basics.h"
#include "DozeRAR_BaseDM.h"
#include "QVGlobal.h"
#include "QVFolderTraverse.h"
#include "SideErrors.h"

class tSyncProfilePrep;
class TFileCopyClass;

// Raised by an interactive connection that lacks credentials.
QV_DECLARE_QVEXCEPTION(QVFTPPasswordMissingException, QVException)

// What the profile run offers a remote traverser; the run above the
// protocols fills it, a traverser outside a run has none.
struct TRemoteRunHooks {
  // DoEnquireAborting(true, true) of the run.
  std::function<bool()> EnquireAborting;
  // Clears the run's list of known remote folders.
  std::function<void()> ClearKnownFolders;
  bool RunningUnattended = false;
};

// Makes the adapter of one protocol number.
using TAdapterMaker = std::function<TdmDozeRAR_Base*(tQVFTPFolderTraverse& Owner)>;
// Registers the adapter of a protocol number (replacing an earlier one);
// an empty maker removes it. Method 0 also serves every number nobody
// registered.
void RegisterAdapter(int32_t Method, TAdapterMaker Maker);

class tQVFTPFolderTraverse : public tQVFolderTraverse {
public:
  tQVFTPFolderTraverse(const TFTPSettings& _FTPSettings, tSyncProfilePrep* _Profile,
                       bool _isRightSide);
  ~tQVFTPFolderTraverse() override;

  // ---- adapter and owners ----
  int32_t UseFTPLibrary = 0;
  std::unique_ptr<TdmDozeRAR_Base> dmDozeRAR;
  tSyncProfilePrep* Profile = nullptr;
  TRemoteRunHooks RunHooks;
  TFileCopyClass* Copier = nullptr;
  bool isRightSideInJob = false;
  TFTPSettings FTPSettings;

  // ---- paths and navigation ----
  UnicodeString OurBaseFolder;
  UnicodeString ServerBaseFolder;
  UnicodeString TopFindFirstFolder;
  bool ChDirAllowed = true;
  bool OrigChDirAllowed = true;
  int32_t ForceChDirAllowedLevel = 0;
  UnicodeString OrigPathBeforeForceChDirAllowed;
  bool avoidLISTwithfilespec = false;
  bool IncludeSubfolders = false;
  bool RequireExclusiveAccess = false;

  // ---- listing ----
  bool ShowListingProgress = false;
  bool InListDirectory = false;
  bool FindFirstFromInside = false;
  bool AutoSwitchedToNonRecursive = false;
  bool AtLeastOneRecursiveListingReturnedItems = false;
  std::unique_ptr<TThreadsafeStringList> FolderIndex;
  std::atomic<int32_t> FolderIndexUsageCounter{0};
  bool FTPTimestampOnlyAvailableWithAllFilesListing = false;

  // ---- names ----
  std::unique_ptr<TThreadsafeStringList> ReplacementList;

  // ---- time zone ----
  bool InTimezoneCheck = false;
  bool ForceUTCAlways = false;
  TDateTime UploadTimeDeviation = 0;
  bool AutoCalcUploadTime = false;

  // ---- sizes and checks ----
  int64_t LastFileSize = 0;
  int32_t DirectSIZEFailCount = 0;
  int32_t ListSizeFailCount = 0;
  bool SkipSizeCheck = false;
  bool RetryAfterNoSuchFile = true;
  int32_t TriedToDisconnect = 0;

  // ---- progress and status ----
  // Read from other threads: kept under its own lock.
  AnsiString FTPStatusTextUTF8() const;
  void SetFTPStatusTextUTF8(const AnsiString& V);
  bool FTPStatusChanged = false;
  int64_t ProgressAddtoWorkCount = 0;
  int64_t ProgressAddtoWorkCountPreviousParts = 0;
  int64_t ProgressWorkCount = 0;
  int64_t TheFileSize = 0;
  int64_t ResumedFrom = 0;
  bool MaintainWorkCount = false;
  bool FirstHalf = false, SecondHalf = false;
  UnicodeString FTPProgressTextStartsWith;
  int64_t ProgressPercentage = 0;
  bool ProgressCanProcessMessages = true;
  int64_t LastFTPWorkTickCount = 0, LastFTPWorkByteCount = 0;
  bool WriteIndyLogPath = false;

  // ---- transfers ----
  int64_t FSendBytesPerSec = 0, FRecvBytesPerSec = 0;
  bool FSendingData = false;
  bool AssumeArchiveAttr = false;
  bool AutoResumeHasBeenUsed = false;
  bool ActuallyResumed = false;
  // The driver of one transfer works on the traverser's own state.
  friend class TRemoteTransfer;
  // The remote file FromName as the local file ToName, replaced whole; no
  // part of it stays when the download fails.
  void DownloadFile(const UnicodeString& FromName, const UnicodeString& ToName) override;

  // ---- construction ----
  // The adapter factory; the caller frees an earlier adapter first.
  void CreateDMDozeRAR(int32_t Method);
  // Refuses work that needs the adapter while scanning threads share it.
  void RaiseIfMultiThreaded(const UnicodeString& what);
  // Before the first operation: the log-in, the host and port from the base
  // path unless given.
  void SetLogin(const std::string& User, const std::string& Password);
  // The adapter; connects it first when it is not.
  TdmDozeRAR_Base& Adapter();

  // ---- notifications from the adapter ----
  void NotifyFTPStatus(const UnicodeString& AStatusText, bool CanProcessMessages);
  void NotifyFTPWork(int64_t AWorkCount, int64_t AResumedFrom, bool CanProcessMessages);
  void NotifyFTPWorkBegin(int64_t ResumedAt, bool CanProcessMessages);
  // True when the run aborts (its hook, or the traverser's abort flag).
  bool EnquireAborting();

  // ---- connecting ----
  void Connect();
  void Disconnect();
  // Reconnects when the connection is gone.
  void CheckConnection();
  // Size of Name relative to the current remote folder, -1 when absent;
  // the time goes to LastFileTime.
  int64_t TravGetFileSize(const UnicodeString& Name, bool NeedTimestamp, bool NeedDirAttr,
                          bool ServerBaseHasBeenHandled, int32_t MaxRetries, int32_t RetryNumber);

  // ---- the traverser contract ----
  bool ReadSomeSpecificFiles(const AnsiString& theItems, bool ClearBuffers,
                             bool AllFilesAreLate) override;
  bool ReadSomeSpecificFiles(TStringList* theItems, bool ClearBuffers,
                             bool AllFilesAreLate) override;
  char16_t GetDelim() override { return u'/'; }
  bool CanResume() override;
  uint32_t CanRename() override;
  bool CanGetMD5() override;
  bool CanHasDotDirs() override;
  bool IncompatibleWithCaseSensitivityMode(const UnicodeString&) override;
  bool CanSetTimeStampForFiles(bool ForExistingFiles, bool ShouldBeProbable) override;
  bool CanAdjustFolderTimes() override;
  std::set<char> GetDisallowedChars() override;
  TSideCapabilities Capabilities() override;

  int32_t ChDir(const UnicodeString& Path) override;
  bool DirectoryExists(const UnicodeString& Path, bool NoCache) override;
  bool FileExists(const UnicodeString& Path, bool NeedToKnowIfIsDirectoryViaLastFileAttributes,
                  int32_t Retries) override;
  int64_t FileSize(const UnicodeString& Path, bool NeedFileTime, int32_t Retries) override;
  int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F, bool ForceFreshRead,
                    bool ServerBaseHasBeenHandled, bool PrepareRecursive, bool WantMD5IfEasy,
                    int32_t MaxAttempts, int32_t Attempt) override;
  int64_t FindNext(PDirType& F) override;
  void FindClose(PDirType& F) override;
  bool HandleFindClose(THandle) override { return true; }
  bool MakeSurePathExists(const UnicodeString& Path, int32_t& Counter, bool IncludesFileName,
                          bool RaiseException) override;
  tRenameResult RenameFolder(const UnicodeString& OldName, const UnicodeString& NewName) override;
  tRenameResult RenameFile(const UnicodeString& OldName, const UnicodeString& NewName) override;
  bool DeleteFile(const UnicodeString& urlpath, bool& ReallyExistedAndHasBeenDeleted) override;
  int64_t DeleteFolder(const UnicodeString& urlpath) override;
  bool SetTimestampFromUTC(const UnicodeString& filename, TFileTime timestamp,
                           TFileTime creationtimestamp) override;
  TMD5 GetMD5(const UnicodeString& Path) override;
  bool GetLastUploadedEffectiveFileTimeAndSize(TFileTime& theStamp, int64_t& theSize) override;
  void QVGet(const UnicodeString& Source, TStream& Dest, const TQVTransferOptions& O) override;
  void QVPut(TStream& Source, const UnicodeString& Dest, const TQVTransferOptions& O) override;

  // ---- paths ----
  // The server path of a side path: a URL, or relative to ChDir's folder.
  std::string ServerPath(const UnicodeString& Path) const;
  // Host, port and base folder of the base path.
  UnicodeString ServerHost() const { return FHost; }
  int32_t ServerPort() const { return FPort; }
  const std::string& LoginUser() const { return FUser; }

private:
  // While a transfer runs: the caller's progress, and its stop.
  struct TransferScope {
    TransferScope(tQVFTPFolderTraverse& T, std::function<bool(int64_t)> P) : FT(T) {
      FT.FProgress = std::move(P);
      FT.FStopTransfer = false;
      FT.ProgressWorkCount = 0;
    }
    ~TransferScope() {
      FT.FProgress = nullptr;
      FT.FStopTransfer = false;
    }
    tQVFTPFolderTraverse& FT;
  };
  std::function<bool(int64_t)> FProgress;
  std::atomic<bool> FStopTransfer{false};
  // One entry of the folder Path as the adapter lists it, or nil.
  const TQVFTPListItem* Stat(const std::string& Path, TQVFTPListItems& Keep);
  // The folder's listing, "." and ".." left out.
  void ListFolder(const std::string& Folder, TQVFTPListItems& Into);
  // Code of a side failure for the listing codes.
  int64_t CodeOf(const std::exception& E) const;
  void TakeHostFromBasePath();

  mutable std::mutex FStatusLock;
  AnsiString FStatusText;
  std::string FUser, FPassword;
  UnicodeString FHost;
  int32_t FPort = 0;
  bool FConnected = false;
  std::string FCurrent = "/";
  TQVFTPListItems FListing;
  int32_t FNext = 0;
  bool FLastPutKnown = false;
  TFileTime FLastPutTime = 0;
  int64_t FLastPutSize = 0;
};

// Listing times are dates in days since 1899-12-30; side times count
// 100 ns since 1601.
TDateTime RemoteFileTimeToDateTime(TFileTime T);
TFileTime RemoteDateTimeToFileTime(TDateTime D);
