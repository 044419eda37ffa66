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
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Basics.h"
#include "DozeRAR_BaseDM.h"
#include "QVGlobal.h"
#include "RemoteCharsets.h"
#include "RemoteErrorClass.h"
#include "InternetSide.h"
#include "QVFolderTraverse.h"
#include "SideErrors.h"

class TWideMask;
class TFileCopyClass;

// ---- connecting ----
struct TReplacementServer;
// Set while the calling thread must not retry remote operations (the
// time-zone probe); Connect clears it.
extern thread_local bool NoRetryFlag;

// Makes the adapter of one protocol number.
using TAdapterMaker = std::function<TdmDozeRAR_Base*(tQVFTPFolderTraverse& Owner)>;
// Registers the adapter of a protocol number (replacing an earlier one);
// an empty maker removes it. Method 0 also serves every number nobody
// registered.
void RegisterAdapter(int32_t Method, TAdapterMaker Maker);

class TUploadRecord;

class tQVFTPFolderTraverse : public tQVFolderTraverse, public TInternetTraverserMark {
public:
  tQVFTPFolderTraverse(const TFTPSettings& _FTPSettings, const TRemoteRunHooks& Hooks,
                       bool _isRightSide);
  ~tQVFTPFolderTraverse() override;

  // ---- adapter and owners ----
  int32_t UseFTPLibrary = 0;
  std::unique_ptr<TdmDozeRAR_Base> dmDozeRAR;
  // Held while the adapter is replaced and while a stop from another thread
  // tells it: a stop never reaches an adapter being freed.
  std::mutex AdapterSwapLock;
  TRemoteRunHooks RunHooks;
  TFileCopyClass* Copier = nullptr;
  bool isRightSideInJob = false;
  TFTPSettings FTPSettings;

  // ---- error classification ----
  // Decides what is retried and the listing codes; follows the adapter.
  TRemoteErrorClass ErrorClass;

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
  // Changes the server's folder (bytes, absolute), retrying passing
  // failures; a missing folder raises ESideError of kind NotFound at once.
  void DoFTPChangeDir(const AnsiString& AFolder, int32_t MaxRetries);
  // Enters the folder of a file path; with RemovePath, Path keeps the name.
  void ChangeDirIfPathContainsOne(AnsiString& Path, bool RemovePath);
  // "DISK:[A.B]/c/d" in the bracket form of VMS servers (in VaxMode only).
  AnsiString MakeVAXPath(const AnsiString& p, bool IsFile) const;
  // Nestable permission to change folders where Connect allowed none.
  void EnterForceChDirAllowed();
  void LeaveForceChDirAllowed();

  // ---- listing ----
  bool ShowListingProgress = false;
  bool InListDirectory = false;
  bool FindFirstFromInside = false;
  bool AutoSwitchedToNonRecursive = false;
  bool AtLeastOneRecursiveListingReturnedItems = false;
  // The folders of a recursive listing, sorted by key, each with the
  // position of its first item and the ranges of positions of its own
  // items. Built once per listing, never changed.
  struct TRemoteFolderIndex;
  // Positions From (first) to To (last + 1) of the listing.
  using TItemRange = std::pair<int32_t, int32_t>;
  // Per thread and traverser: where the thread reads in the listing.
  class TFTPThreadData : public TObject {
  public:
    int32_t FileIndex = 0;
    int32_t FolderNum = 0;
    bool GotExactFolder = false;
    bool NowListingFolders = false;
    bool WantMD5IfEasy = false;
    bool WithFolders = false;
    bool NeedToListFoldersForServURecursive = false;
    uint32_t Attr = 0;
    std::set<AnsiString> SubfoldersReturned;
    AnsiString NowListingFolderWide;
    AnsiString LastFolderReturned;
    UnicodeString FLastFTPError;
    // The caller's mask: the server is never given one.
    AnsiString Mask;
    std::shared_ptr<TWideMask> Matcher;
    // Recursive listings: the ranges of the folder's own items (none when
    // it holds only subfolders), kept alive by the index they belong to.
    std::shared_ptr<const TRemoteFolderIndex> Index;
    const std::vector<TItemRange>* Ranges = nullptr;
    size_t RangeNum = 0;
  };
  TFTPThreadData& ThreadData();
  // The work files this computer's uploads put on the server under names
  // of their own are noted in a record in WorkRecordFolder (none when
  // empty) before their first byte, and struck off once renamed or
  // removed. The listings pass over the names the record holds, and only
  // those; what a killed run left is removed by a run that writes to the
  // side. A user's file of a like name is the user's.
  std::string WorkRecordFolder;
  // One for the traverser's life: its file stays open between the notes.
  std::shared_ptr<TUploadRecord> WorkRecord();
  std::shared_ptr<TUploadRecord> FWorkRecord;
  std::mutex WorkRecordLock;
  void NoteWorkBegun(const std::string& Work);
  void NoteWorkEnded(const std::string& Work);
  // Several at once, in one write of the record.
  void NoteWorkBegun(const std::vector<std::string>& Works);
  void NoteWorkEnded(const std::vector<std::string>& Works);
  bool IsOwnWorkName(const AnsiString& Leaf);
  std::mutex OwnWorkLock;
  std::set<AnsiString> OwnWorkNames;
  bool OwnWorkNamesRead = false;
  std::vector<TBrokenOffWrite> TakeBrokenOffWrites() override;
  bool OpenSpareConnections(int32_t Count) override;
  bool SpareConnectionOpening() override;
  std::vector<std::pair<UnicodeString, UnicodeString>> TakeNamesPassedOver() override;
  std::shared_ptr<const TRemoteFolderIndex> FolderIndex;
  std::mutex FolderIndexLock;
  std::atomic<int32_t> FolderIndexUsageCounter{0};
  void CreateFolderIndex();
  int32_t FindCurrentFolderInIndex();
  // The recursive listing in memory names Folder (a server path) as an
  // empty folder: its base, or a folder item of it.
  bool RecursiveListingShowsEmpty(const AnsiString& Folder);
  // Whether Item lies directly in FolderWide; AFolder (when given) gets the
  // subfolder of FolderWide holding it; AfterEnd when a sorted listing has
  // gone past FolderWide.
  bool ListingFolderMatch(const AnsiString& FolderWide, const TQVFTPListItem& Item,
                          AnsiString* AFolder, bool& AfterEnd, const AnsiString& useFolder);
  void FreeDirectoryListing() override;
  // The steps of FindNext: the next entry of the thread's folder; the next
  // subfolder of a recursive listing; one listing item into E (false: the
  // item is skipped).
  int64_t NextEntry(TFTPThreadData& TD, DirType& E);
  int64_t NextSubfolder(TFTPThreadData& TD, DirType& E);
  bool ConvertItem(TFTPThreadData& TD, const TQVFTPListItem& Item, DirType& E, bool Recursive);
  // Drops the index before a fresh read; raises while another thread uses it.
  void DropFolderIndex();
  // Whether the index (if any) was built for the adapter's present listing.
  bool FolderIndexIsCurrent();
  bool FTPTimestampOnlyAvailableWithAllFilesListing = false;

  // ---- names ----
  std::unique_ptr<TThreadsafeStringList> ReplacementList;
  // Names between the engine and the server's bytes. A server without UTF-8
  // names gets the system's code page, UTF-8 here: names stay bytes, the
  // escapes of bytes that are no UTF-8 go out as those bytes.
  std::unique_ptr<TRemoteCharsets> Charsets;
  // A name or path as the server's bytes; raises EFTPEncodingError when the
  // server cannot hold it.
  AnsiString ToServerBytes(const UnicodeString& Name) const;
  UnicodeString FromServerBytes(const AnsiString& Bytes) const;

  // ---- time zone ----
  bool InTimezoneCheck = false;
  bool ForceUTCAlways = false;
  TDateTime UploadTimeDeviation = 0;
  bool AutoCalcUploadTime = false;
  // Measures the listing and the setting offsets of the server into
  // FTPSettings with probe files in Folder ("/"-rooted; empty: the log-in
  // folder); false when the measurement failed (both offsets then 0).
  bool DetectTimezone(const UnicodeString& _folder);
  // Changes into the side's folder, made when missing; false when neither works.
  bool EnterSideFolder(const UnicodeString& Folder);
  // Sets a time on a probe so that a server that lists UTC only after that
  // does so; measures again when it does not behave as measured before.
  void InitPeculiarServer(const UnicodeString& _folder);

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
  // The server's refusal of an upload for want of space, and the smallest
  // size it refused so (none: unknown): later uploads of this traverser as
  // large fail at once with it; a smaller one may still fit and is sent.
  UnicodeString NoSpaceLeft;
  int64_t NoSpaceLeftSize = -1;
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
  void SetFTPProgressText(const UnicodeString& txt);
  void UpdateFTPProgressLabel() {}
  void UpdateFTPProgressBar() {}
  // The calling thread's last error text of this traverser.
  void SetLastFTPError(const UnicodeString& value);
  UnicodeString GetLastFTPError() const { return ErrorMsg(); }
  UnicodeString GetLastFTPError() override { return ErrorMsg(); }
  // Speed limits in bytes per second, 0 for none.
  void SetBandwidths(int64_t LSendBytesPerSec, int64_t LRecvBytesPerSec);
  void NotifyAborting() override;
  void SaveMemory(bool LogMemReport);
  void AdjustFreeSpace(int64_t By);

  // ---- connecting ----
  // Logs the adapter in at the server of url, or at one of its replacement
  // servers; false when that failed, the reason in GetLastFTPError. The
  // replacement server used and the rotation go back into _FTPSettings.
  bool Connect(const UnicodeString& url, bool Unattended, TFTPSettings& _FTPSettings,
               UnicodeString* NewUserName, UnicodeString* NewPassword,
               bool LocalFileExclusiveAccess, bool CanTryAgain, bool Subfolders,
               bool ReturnPasswordAlways, bool NoSubsMeansNoChDirAllowed, bool CanAskForPassword,
               bool isMainJobThread, bool CanDetectTimezone,
               const UnicodeString& CommonSelectionSubpath);
  // The run's connect: the log-in from the request's URL, the rest from
  // its settings (or the traverser's). BasePath keeps the URL without its
  // log-in, so no path shown or logged carries the password.
  bool Connect(const TInternetTraverserRequest& Request) override;
  // Connects to the base path with the log-in of SetLogin (or the one in
  // the path); raises what the connection failed with.
  void Connect();
  // Never raises.
  void Disconnect();
  // The same server again; raises EQVFTPCanceled while the run aborts.
  void Reconnect();
  // Reconnect with growing waits, at least five times.
  void ReconnectWithRetries();
  // Returns when the connection works, after reconnecting when needed.
  void CheckConnection();
  // CheckConnection until it works or the retry budget, the run's abort or
  // an error not worth repeating ends it; raises the last check's failure.
  void CheckConnectionWithRetries();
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
  bool CanUpdateSlices() override;
  bool CanReadRanges() override;
  uint32_t CanRename() override;
  bool ExactFileTime(const UnicodeString& Path, TFileTime& Time) override;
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
  int32_t CheckOneFileDirectly(const UnicodeString& Path, bool IsFolder, int64_t& Size,
                               TFileTime& Time) override;
  int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                    const TFindOptions& Options) override;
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
  int32_t ListedHashMatches(const UnicodeString& Path, TStream& Local) override;
  int32_t ListedHashSinceKept(const UnicodeString& Path) override;
  bool GetLastUploadedEffectiveFileTimeAndSize(TFileTime& theStamp, int64_t& theSize) override;
  bool LastUploadedEffectiveTimeIsExact() override { return FLastPutKnown && FLastPutExact; }
  bool LastUploadedEffectiveTimeConfirmed() override { return FLastPutKnown && FLastPutConfirmed; }
  void QVGet(const UnicodeString& Source, TStream& Dest, const TQVTransferOptions& O) override;
  void QVPut(TStream& Source, const UnicodeString& Dest, const TQVTransferOptions& O) override;
  size_t PutWindowSize() override;
  int64_t PutWindowLargest() override;
  std::unique_ptr<TQueuedPut> QVPutQueued(std::string Data, const UnicodeString& Dest,
                                          const TQVTransferOptions& O) override;
  void QVPutWindow(const std::vector<TQueuedPut*>& Files) override;
  int64_t QVGetRange(const UnicodeString& Source, int64_t Offset, int64_t Length, TStream& Dest,
                     TFileTime* SourceTime = nullptr) override;

  // ---- single-entry queries, operations, renaming, times, capabilities ----
  // The remote path in Path's folder whose name matches Path's pattern, ""
  // when the folder holds none; a folder that cannot be listed raises.
  UnicodeString FindFileByMask(const UnicodeString& Path, int64_t& ASize, bool FilenameEncryption,
                               const DecryptionFunc& PossiblyDecryptFilename) override;
  // Renames or moves one file or folder; toName is a bare name (same
  // folder) or a path. An existing name is never replaced. False with the
  // reason in ErrorMsg.
  bool RenameFileEx(const UnicodeString& fromName, const UnicodeString& toName,
                    const TFileTime* settimestamp, const TFileTime* creationtimestamp);
  // RenameFileEx, once more after a connection check; raises on failure.
  void QVRename(const UnicodeString& FromF, const UnicodeString& ToF, const TFileTime* settimestamp,
                const TFileTime* creationtimestamp);
  // The absolute server path of Path (a URL, or relative to ChDir's
  // folder); a path whose ".." leaves the side raises "Path leaves the
  // side: ".
  std::string CompleteFTPPath(const UnicodeString& Path) const;
  // The path a transfer or a server-side copy hands to the adapter: the
  // server path, or, for a web address the adapter cannot take apart, the
  // address without its log-in.
  std::string ProcessPathForFTP(const UnicodeString& APath, bool CanProcess,
                                bool* CanProcessOutP = nullptr) const;
  // Deletes a leftover time-zone probe file met in a listing; a failure to
  // do so stops further probes.
  void DeleteTZCheckFile(const UnicodeString& fpath);
  // Server-side copy (or move) to the storage of AT, where both adapters
  // can.
  void CopyDirectlyTo(const UnicodeString& ASource, tQVFolderTraverse& AT,
                      const UnicodeString& ADest, bool MoveOnly) override;
  bool CanDoMultiThreadedFolderScanning() override;
  bool NeedSeparateTraversersForEachThread() override;
  bool CanDeleteFolders() override;
  bool ShouldAssumeAllFoldersExistWhileScanning() override;
  bool ShouldCheckEvenApparentlyAbsentFolders() override;
  bool SwitchPassiveMode() override;
  bool CompatibleWithAutoResumeMode() override;
  bool CachingAllowed() override;
  uint32_t AdditionalFeatures() override;
  bool CanCopyDirectlyTo(tQVFolderTraverse& AT, bool MoveOnly) override;
  // The adapter's figure, -1 when unknown.
  int64_t GetFreeSpace();

private:
  tRenameResult RenameCore(const UnicodeString& fromName, const UnicodeString& toName,
                           const TFileTime* settimestamp, const TFileTime* creationtimestamp);
  // One delete attempt of the server path P.
  bool DeleteOnce(const std::string& P, bool& ReallyExistedAndHasBeenDeleted);
  // Size (or -1) of the entry P from its folder's listing; InOutRes says
  // whether -1 means "not there" or a failure.
  int64_t SizeFromListing(const std::string& P, int32_t MaxRetries);
  // A time the server gave (listed or asked for alone), in UTC; TimeIsUtc:
  // the form it came in is UTC (MLSD, MLST, MDTM), not LIST's wall clock.
  // TimeOfDay: the time is known to carry one (an exact query, a listing
  // that gave one), never a bare date, even at midnight.
  TFileTime ServerTimeToUTC(TFileTime T, bool TimeIsUtc, bool TimeOfDay = false) const;
  // The UTC time a listing of this side shows for Item (0: none); Seconds:
  // the adapter's FTPReportsSeconds.
  TFileTime ListedTimeOf(const TQVFTPListItem& Item, bool Seconds) const;
  // A UTC time as the server must be told it to store that time (0 stays
  // 0: no time).
  TFileTime UTCToServerSetTime(TFileTime T) const;
  // In a handler: a stop or a memory failure goes on; any other leaves its
  // code in InOutRes and its text in ErrorMsg.
  void NoteFailure(const std::exception& E);

public:
  // ---- paths ----
  // The server path of a side path: a URL, or relative to ChDir's folder.
  // Raises ESideError (refused) for one whose ".." leaves the side.
  std::string ServerPath(const UnicodeString& Path) const;
  // The path as written, its "." and ".." steps left for ServerPath.
  std::string WrittenServerPath(const UnicodeString& Path) const;
  // Host, port and base folder of the base path.
  UnicodeString ServerHost() const { return FHost; }
  int32_t ServerPort() const { return FPort; }
  const std::string& LoginUser() const { return FUser; }
  // The last Connect failed in a way no later attempt mends: the log-in,
  // key or secret refused, or a host name that does not resolve.
  // What the side's protocol asks of connecting:
  // the protocol number a replacement server of that protocol (as the
  // list of replacement servers names it) is reached with, or -1 when the
  // adapter in use serves it as it is;
  int32_t ReplacementMethod(const UnicodeString& Protocol) const;
  // a replacement server's base folder is looked for, as its log-in proves
  // nothing about it;
  bool ReplacementNeedsFolderCheck() const;
  // a refused log-in is logged with the hint at the computer's clock and
  // the service's own sign-up.
  bool RefusedLoginMayBeClock() const;
  bool LastConnectFailureIsFinal() const;
  bool LastConnectFailureIsFinal() override {
    return std::as_const(*this).LastConnectFailureIsFinal();
  }
  // The kind of the last Connect's failure (Retry when none).
  TSideErrorKind LastConnectFailureKind() const;
  TSideErrorKind LastConnectFailureKind() override {
    return std::as_const(*this).LastConnectFailureKind();
  }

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
  // The modification time the adapter's own query gives for the file P
  // (UTC; 0 when it has none).
  TFileTime QueriedFileTime(const std::string& P);
  std::atomic<bool> FStopTransfer{false};
  // One entry of the folder Path as the adapter lists it, or nil.
  const TQVFTPListItem* Stat(const std::string& Path, TQVFTPListItems& Keep);
  // The folder's listing, "." and ".." left out.
  void ListFolder(const std::string& Folder, TQVFTPListItems& Into);
  void TakeHostFromBasePath();
  // ---- connecting ----
  // Switches the adapter for a replacement server's protocol and port.
  void UseReplacement(const TReplacementServer& R);
  // Waits Steps times 250 ms, raising EQVFTPCanceled when the run aborts.
  void PauseUnlessAborting(int32_t Steps);
  // Raises EQVFTPCanceled when the run aborts.
  void RaiseIfAborting();
  // The failure of the last Connect, for the form that raises.
  std::exception_ptr FLastConnectFailure;
  // The side's settings record of the form that raises, taken at its first
  // connection: what one connection changes for its server (a replacement
  // server's port) stays out of the next one.
  std::unique_ptr<TFTPSettings> FSideRecord;

  mutable std::mutex FStatusLock;
  AnsiString FStatusText;
  std::string FUser, FPassword;
  UnicodeString FHost;
  int32_t FPort = 0;
  bool FConnected = false;
  std::string FCurrent = "/";
  bool FLastPutKnown = false;
  bool FLastPutExact = false;
  bool FLastPutConfirmed = false;
  TFileTime FLastPutTime = 0;
  int64_t FLastPutSize = 0;
};

// Minutes rounded to the quarter hour, halves away from zero: the offsets of
// real time zones (+5:45 among them) are all quarter hours.
int32_t RoundToQuarterHour(double Minutes);
// False for a listed time of day below half a second after midnight or of
// exactly 999 ms after it: such listings gave the day only.
bool HasTimeOfDay(TDateTime T);
// A time-zone offset in minutes rounded to the nearest half hour, halves
// away from zero.
int32_t RoundToHalfHour(double Minutes);

// Listing times are dates in days since 1899-12-30; side times count
// 100 ns since 1601.
TDateTime RemoteFileTimeToDateTime(TFileTime T);
TFileTime RemoteDateTimeToFileTime(TDateTime D);
