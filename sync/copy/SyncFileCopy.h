// The copier: one object carries out the action of one row at a time
// (copying a file either way, or another file action), inline in the
// caller's thread or in its own copy thread, and is reused from row to row.
//
// A copy never damages the old destination: the data go to an interim file
// in the destination's folder, which takes the final name only after the
// data, times and attributes are complete and on disk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "QVMD5Utils.h"
#include "QVNiftyClasses.h"
#include "QVThreads.h"
#include "SideTraverser.h"
#include "SyncDatabase.h"
#include "SyncExternalTool.h"
#include "SyncFileCopySettings.h"
#include "SyncFileStuff.h"
#include "SyncObjs.h"
#include "SyncPartialUpdateLogic.h"
#include "SyncZIPPackages.h"
#include "SyncFileCopySink.h"
#include "SyncFileCopyVerify.h"
#include "UniqueFd.h"
#include "WinFile64.h"

class tQVFolderTraverse;
struct TQVTransferOptions;
struct TQVSliceUpdate;
class TTravLogBuffer;
class TCopyThread;
class TdmZIPPackages;
class TExternalToolManager;

// One byte, written whole: the handshake between a copy thread and the
// run's main thread reads and writes it without a lock.
enum tCopierStates : uint8_t {
  csNotStarted,
  csReady,
  csBusy,
  csDone,
  csProblem,
  csDoStop,
  csStopped,
  csWarning,
  csDecision,
  csChoice
};
static_assert(sizeof(tCopierStates) == 1);

enum tCopyingActivities : uint8_t {
  acNone,
  acCopying,
  acMoving,
  acFindingResumePoint,
  acCopyingZIPFile,
  acZipping,
  acEncrypting,
  acChecksumming,
  acRetrying,
  acCreatingTempFile,
  acWaitingForMD5,
  acConnecting,
  acUnzipping,
  acVerifying,
  acDeleting,
  acRenaming,
  acPermissions,
  acAttributes,
  acProcessing
};

// Display names of the activities, indexed by tCopyingActivities.
extern const UnicodeString ActivityNames[acProcessing + 1];

// What a status display shows of one copier: taken in the copier's own
// thread (PublishStatus) and read by another one (StatusView) under the
// copier's status lock, never from the fields the copy works on.
struct TCopierStatusView {
  tCopyingActivities Activity = acNone;
  int32_t Stage = 0, NumStages = 1;
  double CompletionFactor = 0;
  int64_t PositionForProgress = 0, TotalForProgress = 0;
  int64_t OriginalFileSize = 0;
  bool ContinuingZipSequence = false;
  UnicodeString Folder, Name;
  // GetCurrentActivityDescription(false) and its percentage.
  UnicodeString Description, Percentage;
};

// What the description of a copier's activity is made of.
struct TActivityText {
  tCopyingActivities Activity = acNone;
  UnicodeString Name;
  int64_t Position = 0, Total = 0, ErrorCode = 0;
  int32_t UnzipPart = 0;
  const UnicodeString* TxtCopying = nullptr; // the profile's word for copying
};
// The description (ForGrid: the short form) and in Percentage the share done
// where the description leaves it out.
UnicodeString ActivityDescription(const TActivityText& T, bool ForGrid, UnicodeString& Percentage);

enum tErrorwas : uint8_t { ewUndefined, ewSource, ewDestination };

// Result codes of a row besides 0 and the Windows error codes.
constexpr int64_t ResultStillRunning = -10000123; // handed to the copy thread
constexpr int64_t ResultNotSetYet = 4294967295LL;
constexpr int64_t ResultSourceGone = 2;
constexpr int64_t ResultSourceChanging = 5;
constexpr int64_t ResultWriteGivenUp = 29;
constexpr int64_t ResultToolCheckFailed = 32;
constexpr int64_t ResultZipNotCreated = 98;
constexpr int64_t ResultTransferError = 99;
constexpr int64_t ResultUnreadable = 11; // a remote file that cannot be read
constexpr int64_t ResultNotCompleted = 101;
constexpr int64_t ResultBadHandle = 107;
constexpr int64_t ResultConflictRenameFailed = 108;
constexpr int64_t ResultCancelled = 217;
constexpr int64_t ResultSkipped = 218;

// Answers to a write-error question (FullChoice).
constexpr int32_t ChoiceAbortRun = 0, ChoiceRetry = 1, ChoiceNewMedium = 2, ChoiceSkip = 3;

// "Fehler beim Zippen[: archive] (Zugriffsproblem | Fehler code)".
UnicodeString ZipErrorText(int32_t Code, const UnicodeString& ArchiveName);
// Volumes 1..Count of a split archive (Count INT32_MAX: up to the first
// missing one); the ".zip" file itself stays.
void DeleteZipVolumes(const UnicodeString& Archive, int32_t Count);
// 1-based position of Sub in S, 0 when absent, 1 when Sub is empty.
int32_t PosInText(const UnicodeString& Sub, const UnicodeString& S);

// What names a zip package.
struct TZipPackageNaming {
  bool RemoteUnzip = false, UseProfileName = false, TopLevelSeparately = false;
  UnicodeString ProfileName, LeftSubPath;
  uint64_t MainThreadId = 0, ThreadId = 0;
  int32_t RunID = 0;
};
// The package's base name: "Quorvanta ZIP Package <tid>.<run>", the profile's
// name, the file's top-level folder ("Top Level" for the base folder), or
// "Backup <tid>.<run>.<thread>".
UnicodeString ZipPackageBaseName(const TZipPackageNaming& N);
// Base + "-YYYY-MM-DD HH.MM.SS.zip" for the local time When.
UnicodeString ZipPackageStampedName(const UnicodeString& Base, TDateTime When);

// Logs streams of Source that could not be copied to Dest (Code an errno,
// Failed the stream); a destination that keeps none is reported once per run.
void ReportStreamsNotCopiedOf(TCopySink& Sink, int Code, const std::string& Failed,
                              const UnicodeString& Source, const UnicodeString& Dest);
// The streams of the folder Source onto the folder Dest, as a file's: both
// on local sides (the caller asks them).
void CopyStreamsOfFolder(TCopySink& Sink, const UnicodeString& Source, const UnicodeString& Dest);

// Where the attempt loop of the central routine goes after a stage.
enum class TAttemptEnd : uint8_t {
  Proceed,          // on to the next stage
  Leave,            // the attempt loop ends with the result set
  NewAttempt,       // start over from the buffers (new medium, copy again)
  ContinueTransfer, // back into the transfer loop at FPosition
  ToCompletion      // nothing to transfer: straight to the completion
};

class TFileCopyClass : public TObject {
public:
  // There is no copier without a sink. Settings and Sink must outlive the
  // copier.
  TFileCopyClass();
  TFileCopyClass(const TCopySettings& Settings, TCopySink* ASink);
  ~TFileCopyClass() override;
  TFileCopyClass(const TFileCopyClass&) = delete;
  TFileCopyClass& operator=(const TFileCopyClass&) = delete;

  // Makes the file objects of a copy; tests put in a file layer that fails
  // on purpose.
  std::function<std::unique_ptr<tWinFile64>()> NewFileObject;

  // ---- fields, in declared order ----
  int64_t CurrentSize = 0;
  int64_t prevfilesbytes = 0;
  TFileCopyClass* ParentCopier = nullptr;
  int64_t ParentFromPos = 0, ParentToPos = 0;
  bool AppendThisFile = false;
  bool LockSourceDate = false;
  // The permission bits a remote source's side gave for the file fetched
  // last (-1: none).
  int32_t RemoteSourceMode = -1;
  bool CanUseZipBeginUpdate = false;
  bool SrcStillExists = false;
  bool EncryptionDone = false;
  std::unique_ptr<tWinFile64Stat> DestStat;
  UnicodeString TempFileName;
  tDatabaseRec dbrec{};
  UnicodeString PathName;
  bool PartialSafetyMode = false;
  UnicodeString SourcePathToUse;
  UnicodeString ProjectedDestFileName;
  bool NeedToProtectDestination = false;
  bool UseWindowsAPIForFile = false;
  bool ADSChecked = false, ADSPresent = false;
  // The source descriptor ADSPresent was found on.
  uintptr_t ADSCheckedHandle = 0;
  bool FolderCreatedOK = false;
  bool SrcIsOriginal = false;
  int32_t UnzipPart = 0;
  int32_t ZipSplitCount = 0;
  int32_t ReCopyCounter = 0;
  int32_t FullChoice = 0;
  bool AutoDetectParts = false;
  TDateTime StartTime = 0;
  bool MultipleVersionsHandled = false;
  bool ReallyCopied = false;
  double LoggedSpeedLimit = 0;
  bool MoveFileModeCompleted = false;
  bool AdjustingTimestampOnly = false;
  std::unique_ptr<tWinFile64> Dst;
  bool CompressIndividuallyThisFile = false;
  bool StoreTimestampInFileNameRThisFile = false;
  bool WontMoveAcrossVolumes = false;
  int64_t errcode = 0;
  int64_t PrevFC = 0;
  int32_t dummy = 0;
  std::unique_ptr<tWinFile64Stat> SaveStat;
  int64_t PrevWinAPIProgress = 0;
  TDateTime FileSpecificWaitBegin = 0;
  int64_t RetryLoopErrorCode = 0;
  bool TookOwnership = false;
  bool CreateWholeFileMD5 = false, WholeFileMD5Complete = false;
  bool DoNotAskToRetry = false;
  bool AutoResumeUsed = false;
  TMD5 WholeMD5{};
  TMD5Digest WholeMD5Digest{};
  TMD5Context WholeMD5Context{};
  int32_t IgnoreRec1 = 0, IgnoreRec2 = 0, IgnoreRec3 = 0, IgnoreRec4 = 0;
  UnicodeString ZIPPackageResumeMask;
  std::unique_ptr<TWriteCombiner> WriteCombiner;
  bool NeedToCheckDestDueToTempFile = false;
  bool NeedToCompareAgainDueToMoveFilesMode = false;
  double PrevSpeedLimit = 0;
  UnicodeString FZipPackageForFirstFolderName;
  std::atomic<tCopierStates> CopierState{csNotStarted};
  TCopySink* Sink = nullptr;
  const TCopySettings* Cfg = nullptr;
  TdmZIPPackages* dmZIPPackages = nullptr;
  void* Buffer = nullptr;
  int64_t BufSize = 0, IdealBufSize = 0;
  bool BufferContainsDestinationData = false;
  int32_t BinaryComparePerc = 0;
  int32_t PackageFileCounter = 0;
  bool LogRenameWorkCopy = false;
  bool DstError = false;
  UnicodeString TheActualFileNameAtDest;
  tErrorwas ErrorWas = ewUndefined;
  // The source changed while it was read (the result is then
  // ResultSourceChanging, whose number is also that of a denied access).
  bool SourceChanged = false;
  bool IncompleteZip = false;
  bool DontCopy = false;
  bool ContinuingZipSequence = false;
  // The block-level update goes on in the interim file an interrupted one
  // left (ListedSliceInterim).
  bool ContinuingSliceInterim = false;
  bool OnlyStraightCopying = false;
  bool RavelmarkCausesRename = false;
  bool DestinationAffected = false;
  // This row's copy took its final name.
  bool PlacedUnderFinalName = false;
  // What the listing saw under the destination's name (Known: the row is a
  // copy that was given it).
  bool ListedDestKnown = false, ListedDestExists = false;
  int64_t ListedDestSize = -1;
  TFileTime ListedDestDate = 0;
  int64_t PrevPosition = 0;
  int64_t PositionRelatesToTotal = 0;
  int64_t ContinuingZipSequenceFromPos = 0;
  int32_t ContinuingasKind = 0;
  UnicodeString LastSourceRenamedTo;
  TPartialUpdateLogic PUD;
  int64_t MaxSizeToTry = 0;
  int64_t ThisFilesCompressedSize = 0;
  int64_t TheOriginalCurrentFileSize = 0;
  TFileTime LastEffectiveUploadedFileTimeR = 0, LastEffectiveUploadedFileTimeL = 0;
  int64_t LastEffectiveUploadedFileSizeR = 0, LastEffectiveUploadedFileSizeL = 0;
  // The destination gave that time to the second, not as a coarse listing.
  bool LastEffectiveUploadedFileTimeExactR = false, LastEffectiveUploadedFileTimeExactL = false;
  // The destination confirmed that time for the bytes sent.
  bool LastEffectiveUploadedFileTimeConfirmedR = false,
       LastEffectiveUploadedFileTimeConfirmedL = false;
  bool LastEffectiveFileRedownloaded = false;
  UnicodeString DirectionStr, JustTheDirectionStr;
  UnicodeString TheName;
  UnicodeString LeftSubPath, RightSubPath;
  UnicodeString Source, OrigSource;
  UnicodeString Dest, OriginalDest;
  UnicodeString DestPath;
  UnicodeString SourceBasePath, DestBasePath;
  bool ShouldUseExternalCopyingTool = false;
  bool Caution = false;
  int32_t* FolderCounter = nullptr;
  int32_t* RenameCounter = nullptr;
  int32_t* SourceDeleteCounter = nullptr;
  int64_t SrcSize = 0, DstSize = 0;
  int64_t UsedDestSize = 0;
  int64_t OriginalPossiblyCompressedSrcSize = -1;
  int64_t CurrentSrcSize = -1;
  TFileTime SrcDate = 0, DestDate = 0;
  uint32_t QVFlags = 0;
  uint64_t TheMoreFlags = 0;
  bool AsCopy = false;
  TFileListEntry* PFileRec = nullptr;
  tQVFolderTraverse* SourceTraverser = nullptr;
  tQVFolderTraverse* DestTraverser = nullptr;
  bool OrigDestExists = false, DestExists = false;
  bool DestIsFolder = false;
  bool SrcIsCDROM = false;
  bool isADS = false;
  bool WeAreCopyingL2R = false;
  bool WeMustUnzip = false, NotOurOwnZipFile = false;
  int32_t ThisFileEncryptionlevel = 0;
  bool DatabaseSafeForThisFile = false;
  bool CompletelyCheckExistingFiles = false;
  bool DestExistenceChecked = false;
  UnicodeString DestExistenceCheckedFor;
  int64_t Total = 0, ParentTotal = 0;
  double CompletionFactor = 0;
  int64_t PositionForProgress = 0, TotalForProgress = 0;
  bool SrcIsFTP = false, DstIsFTP = false;
  UnicodeString OrigUnmangledSourceName;
  UnicodeString ActualTruePhysicalSourceFileName;
  bool OK2ProcessSourcePath = false;
  int64_t OriginalSrcSize = 0;
  UnicodeString strFileSizes;
  // The row's log line, made in the room of the last one's.
  UnicodeString LogRowText;
  std::unique_ptr<tWinFile64> Src;
  // The room of the last row's file names, for the next row's objects.
  UnicodeString SrcNameRoom, DstNameRoom;
  std::unique_ptr<tWinFile64Stat> OrigStat;
  // A file going into the run's zip package: its one look before it is
  // queued (the package reads it at its commit).
  struct stat PackageSrcStat {};
  bool PackageSrcStatKnown = false;
  std::unique_ptr<tWinFile64Stat> PackageSourceStat();
  // The package route gave up: the full look a plain copy needs.
  void RestatForPlainCopy();
  int64_t AppendedFrom = 0;
  int64_t Read = 0, Written = 0;
  int64_t FPosition = 0;
  int64_t PositionBase = 0;
  UnicodeString TempFileToDelete, TempDownloadFile, TempDestFile;
  int64_t InitialRead = 0;
  int64_t BytesSentToMeter = 0, LastTickSentToMeter = 0, AStartTick = 0;
  UnicodeString TempName;
  int64_t IncompleteDstSize = 0;
  int64_t UseBufSize = 0;
  bool Success = false;
  TFileTime LastTimeStampOnServer = 0;
  TCopyMode TheCopyMode = cmNot;
  int64_t AddToMultiStageProgress1 = 0, AddToMultiStageProgress2 = 0;
  std::atomic<int64_t> ResultCode{0};
  bool RunSeparateThread = false;
  // When the pool handed this copier its row: results are handled in the
  // order the rows went out.
  uint64_t PoolTurn = 0;
  // The turn of the row handed to the copy thread (0: no turns are taken);
  // set on the run's thread before the thread is woken.
  uint64_t CopyTurn = 0;
  // The thread holds its row but waits for the turn before it.
  std::atomic<bool> WaitingForTurn{false};
  // Asks the system to read the start of the row's source into the page
  // cache while an earlier row is still being copied.
  void ReadAheadSource() const;
  std::atomic<TCopyThread*> TheThread{nullptr};
  UnicodeString OurLastErrorMsg, OurSpecialErrorReport;
  // The system's or the side's error number behind a failure the copier
  // reports with a code of its own (98, 99): 2 or 3 a file or folder gone,
  // 32 or 33 one another program holds, 112 a full destination; 0 when the
  // failure has none. The run counts by it: the message may name the file.
  int64_t OurLastErrorNumber = 0;
  std::unique_ptr<TTravLogBuffer> LogBuffer;
  std::unique_ptr<TWakeEvent> ContinueEvent;
  int64_t CurrentErrorCode = 0;
  std::atomic<tCopyingActivities> CurrentActivity{acNone};
  TProblemKinds CurrentProblemKind = pkReadOnly;
  int32_t CurrentTimeout = 0;
  int32_t CurrentDefaultChoice = 0;
  int32_t CurrentProblemHandlingCode = 0;
  bool CurrentDefault = false, CurrentCanCancel = false, CurrentDecision = false;
  UnicodeString CurrentWarning;
  int32_t ZippedFilesSinceZipForgeBeginUpdate = 0, ZipForgeFilesToZip = 0;
  int32_t Stage = 0, NumStages = 1;
  // The copier's own connections; a stop from another thread tells them.
  TSideTraverser PrivateLeftTraverser;
  TSideTraverser PrivateRightTraverser;
  bool CallVariousActionsOnly = false;
  // The hard links of the last copied source when its copy began (0:
  // unknown), handed over once.
  uint32_t TakeSourceLinks() { return std::exchange(SourceLinksAtStart, 0u); }
  bool InStartPackageTransfer = false;
  TProblemKinds LastProblemKind = pkReadOnly;
  // The profile's external copying tool, made for the first file.
  std::unique_ptr<TExternalToolManager> ExternalToolManager;
  // The current file went into the tool's queue: its 0 holds only once its
  // batch verified it, so the run keeps its state out of the database until
  // then.
  bool ExternalCopyQueued = false;
  // Small new uploads queued for the destination's upload window, in their
  // order; each is counted as copied when queued and recorded, or taken
  // back, once its window ran. The copier runs a full window itself
  // (RunUploadWindow); the run's thread finishes the rows that ran while
  // the copier is idle (before its next row), and at the pass's end runs
  // and finishes what is left (FlushUploadWindow).
  struct TWindowRow {
    std::unique_ptr<tQVFolderTraverse::TQueuedPut> Put;
    tQVFolderTraverse* Trav = nullptr;
    TFileListEntry* Rec = nullptr;
    bool L2R = true;
    UnicodeString Source;
  };
  std::vector<TWindowRow> UploadWindowRows, UploadWindowRan;
  // Whether a row of Size bytes copied towards Dest (left to right: L2R)
  // would likely only join the upload window without making it run: too
  // little work to hand to the copier's thread and wait for, so the run's
  // thread queues it itself.
  bool JoinsUploadWindowOnly(tQVFolderTraverse* Dest, int64_t Size, bool L2R);
  void RunUploadWindow();
  void FinishUploadWindow();
  void FlushUploadWindow() {
    RunUploadWindow();
    FinishUploadWindow();
  }
  UnicodeString ActionString;
  TPassKinds PassKind = tCopyAll;
  bool SuppressRightSideLoggingIfError = false;
  UnicodeString CurrentActivityPercentage;
  TDateTime LastZipStatusSentAt = 0;
  // This copier's write errors still counted in the run's FileWritingErrors:
  // a good write of this copier takes back only these.
  int32_t OwnWritingErrors = 0;
  // The whole-file checksum of a verified copy (WholeMD5 holds its value
  // once WholeFileMD5Complete).
  std::unique_ptr<TWholeFileDigest> WholeDigest;
  mutable std::mutex StatusLock;
  // The description is made when the view is read: a copy of many small
  // files publishes far more often than anyone looks.
  TCopierStatusView PublishedStatus;
  TActivityText PublishedText;
  uint64_t StatusPublishedTick = 0;
  int32_t PublishedStage = -1;
  tCopyingActivities PublishedActivity = acNone;

  // The row's source or destination side is a folder of this computer.
  bool SourceSideLocal() const { return (WeAreCopyingL2R ? Cfg->LeftSide : Cfg->RightSide).Local; }
  bool DestSideLocal() const { return (WeAreCopyingL2R ? Cfg->RightSide : Cfg->LeftSide).Local; }

  // ---- the copier object ----
  void Init(const TCopySettings& Settings, TCopySink* ASink);
  tQVFolderTraverse* GetPrivateLeftTraverser(int32_t Row);
  tQVFolderTraverse* GetPrivateRightTraverser(int32_t Row);
  void DisconnectPrivateTraversers();
  void FreePrivateTraversers();
  bool GetDecision(const UnicodeString& Question, bool Default, bool CanCancel, int32_t Timeout);
  void ShowWarning(const UnicodeString& Text);
  int32_t DoHowToHandleProblem(TProblemKinds ProblemKind, const UnicodeString& ASource,
                               const UnicodeString& ADest, bool Flag, int64_t ASrcSize,
                               int64_t ADstSize, TFileTime ASrcDate, TFileTime ADestDate);
  int32_t Choose(const UnicodeString& Question, int32_t DefaultChoice);
  void ResetProgressData();
  void MakeDestNameUnique();
  // Null when the profile does not mirror time stamps or no status is known.
  TFileTime* SourceCreationTimeToSet();
  UnicodeString CurrentDestName() const;
  void DoHandleDestinationFile();
  // The main thread's side of the handshake: answers a copier waiting in
  // csProblem, csWarning, csDecision or csChoice; false when it waits for
  // nothing.
  bool AnswerPendingQuestion();

  // ---- copy thread and action start ----
  int64_t FileCopy(const UnicodeString& ADirectionStr, const UnicodeString& AJustTheDirectionStr,
                   bool CopyingLeftToRight, const UnicodeString& Name,
                   const UnicodeString& ALeftSubPath, const UnicodeString& ARightSubPath,
                   const UnicodeString& ASource, const UnicodeString& ADest,
                   const UnicodeString& ADestPath, const UnicodeString& ASourceBasePath,
                   const UnicodeString& ADestBasePath, bool ACaution, int32_t* AFolderCounter,
                   int32_t* ARenameCounter, int32_t* ASourceDeleteCounter, int64_t ASrcSize,
                   int64_t ADstSize, int64_t AOriginalPossiblyCompressedSrcSize, TFileTime ASrcDate,
                   TFileTime ADestDate, uint32_t AQVFlags, uint64_t ATheMoreFlags, bool AAsCopy,
                   TFileListEntry* Rec, tQVFolderTraverse* ASourceTraverser,
                   tQVFolderTraverse* ADestTraverser, bool ADestExists, bool ASrcIsCDROM,
                   bool AisADS, TCopyMode ATheCopyMode, bool ForceUseThisThread);
  int64_t PerformVariousFileActions(TFileListEntry* Rec, TCopyMode ATheCopyMode,
                                    const UnicodeString& theLeft, const UnicodeString& theRight,
                                    const UnicodeString& SubPathForStatusDisplay,
                                    const UnicodeString& ThisRightSubPath, int64_t theLSize,
                                    int64_t theRSize, TFileTime theLTime, TFileTime theRTime,
                                    TPassKinds APassKind, bool ASuppressRightSideLoggingIfError,
                                    bool ForceUseThisThread);
  // The copier's state at the start of a row: busy, without the error and
  // the messages of the row before.
  void BeginRow(TFileListEntry* Rec, bool VariousActionsOnly);
  int64_t StartAction(bool ForceUseThisThread);
  void LaunchOrContinueThread();
  int64_t CallFileCopyMain();
  void RecordCopyStatistics();
  // Writes the copy thread's buffered log lines into the calling thread's
  // log (the main thread after a row).
  void FlushLogBufferTo(TTextFile* Log);
  // Waits until the copy thread has finished its row (csDone or csStopped),
  // answering its questions meanwhile; false when TimeoutMs passed first or
  // the thread ended without reporting the row.
  bool WaitUntilRowDone(uint32_t TimeoutMs);
  // Ends the copy thread (csDoStop) and waits for it, at most TimeoutMs.
  bool StopThread(uint32_t TimeoutMs);

  // ---- dispatch of a row ----
  // The row's route: a move by renaming where the profile moves files, else
  // the copy; then the source of a move is deleted and the row logged. The
  // unzip, restore and legacy-decryption routes raise ERunException ("... is
  // not available in this version") before anything is written.
  int64_t FileCopyMain();
  // Names, stages and flags of the row.
  void PrepareDispatch();
  // True when the row ended here (Result set), false to copy instead.
  bool MoveByRenaming(int64_t& Result);
  // The row's line in the run log (ToRunLog) and in the actions log.
  // After a copy: the file's Macintosh streams as its AppleDouble
  // companion on the right, or back from it into the file on the left. A
  // failure leaves the main copy as it is.
  void CopyAppleDoubleCompanion();
  void LogTheDispatch(int64_t Result, bool Move, bool ToRunLog);
  // The central routine and what follows it (meter, clean-up).
  int64_t CopyFileAndFinish();
  // After an upload: the outdated versions of a chain go.
  void KeepIncrementalChain();
  // The source of a move goes (errcode); a failure is logged and counted.
  void DeleteSourceForMoveFilesMode();

  // ---- central copying routine ----
  void CentralCopyingRoutine(int64_t& Result);

  // ---- buffers, transfer loop, completion ----
  void PrepareBuffer();
  // The attempt start: buffers, initial read, destination opening.
  TAttemptEnd StartAttempt(int64_t& Result);
  TAttemptEnd TransferLoop(int64_t& Result);
  // False (Result set, the copy cleaned up) when the source's size or time
  // changed since the copy began or not all of it was copied.
  bool SourceUnchangedSinceStart(int64_t& Result);
  // A write that failed (Requested bytes asked for).
  TAttemptEnd HandleWriteError(int64_t& Result, int64_t Requested);
  TAttemptEnd CompleteCopy(int64_t& Result);
  // Times, attributes and security of the finished interim file (false,
  // logged, when any could not be set).
  bool FinishDestProperties();
  // The complete interim file takes the destination's name; false with
  // Result set when it cannot.
  bool InterimTakesTheName(int64_t& Result);
  // The source's streams ("user." extended attributes) onto the open
  // destination; a destination that keeps none is reported once per run.
  void CopyStreamsOfFile();
  // One write of Count bytes from Data at Position.
  int64_t WriteAt(const void* Data, int64_t Count, int64_t Position);
  // Counts a write error of this copier in the run; a good write takes
  // back this copier's own errors only.
  void CountWritingError();
  void WriteSucceeded();
  // Unattended runs give up once the count exceeds the run's limit.
  bool TooManyWritingErrors() const;
  // Counts a write error; true when the run ends on it (it stops after an
  // error, or an unattended run has too many), the sink told. Place names
  // the caller in the log line.
  bool StopRunAfterWritingError(const char16_t* Place);

  // ---- retries, progress and speed limit on their off paths ----
  // After a failed attempt: true when the caller must stop retrying.
  bool EndOfRetryLoop(tQVFile* F, bool OK, int64_t ErrorCode, bool DatabaseSafe,
                      const UnicodeString& Msg);
  int64_t ReadWithRetries(tQVFile* F, void* ABuffer, int64_t Position, int64_t Count,
                          bool FromDestination, bool DatabaseSafe);
  void HandleInitialReadError(int64_t& Result);
  void HandleReadError(int64_t& Result);
  // Errors that waiting cannot cure; a missing file or path counts only when
  // its folder (or an ancestor) still answers.
  bool IsNonNetworkError(int64_t Code, const tQVFile* F = nullptr) const;
  // Never backwards within an entry; 0 starts over.
  void SetPosition(int64_t Value);
  // CompletionFactor, PositionForProgress and TotalForProgress of the entry
  // over all its stages.
  void CalcCompletionFactor(int64_t ThePosition);
  // The same figures for ThePosition, leaving the copier's own unchanged.
  void CompletionAt(int64_t ThePosition, double& Factor, int64_t& Position, int64_t& ATotal) const;
  // The status view is brought up to date (Force: at once, else at most
  // every StatusPublishMs); only the thread that copies calls it.
  void PublishStatus(bool Force);
  TCopierStatusView StatusView() const;
  // The inputs of the activity's description, assigned in place.
  void FillActivityText(TActivityText& T) const;
  // After each transferred block and at the end of a file: the meter, the
  // run's overall progress, and the pacing under the speed limit.
  void UpdateTotalBytes(int64_t Position, int64_t ATotal, int64_t ResumedFrom,
                        bool HandleSpeedLimit, bool AtEndOfFile);
  // MB/s this copier may move now (1e8: no limit).
  double GetMySpeedLimit();
  // What the copier is doing, for status lines (ForGrid: the short forms).
  UnicodeString GetCurrentActivityDescription(bool ForGrid);

  // ---- block-level updating and the working copy ----
  // (sync/SyncFileCopyPartial.cpp, sync/SyncFileCopyWorking.cpp)
  // Sets PUD.CreateMD5Data, or PUD.NotPartialReason when the file is not
  // updated slice by slice.
  void DetermineBlockLevelCopying();
  // Once per copy: whether the destination is updated slice by slice
  // against stored digests, and the version being written. 0 goes on;
  // ResultCancelled refuses the copy; anything else is the working copy's
  // failure.
  int64_t DecideResume();
  // The base version's digests from the database of file states.
  int64_t ChooseBaseFromDatabase();
  // ---- the remote service's checksums (sync/SyncFileCopyRemoteChecksums.cpp) ----
  // Asks the run to request the block checksums of Line (below the right base).
  bool RequestRemoteMD5(const UnicodeString& Line);
  // Waits for the service's block checksums of the right side's copy and
  // loads them as the remote side's digests; false when none usable came.
  bool LoadRemoteMD5();
  // Whether the right side's file Name (in Dest's folder) has the whole-file
  // checksum of the source, by the service's answer.
  bool RemoteFileMatchesSource(const UnicodeString& Name);
  // Whether the service's whole-file checksum of the right side's file Path
  // (Line below the right base, Size bytes), asked through Trav, is Mine.
  // Whether this copy runs in the copier's own copy thread (not the run's).
  bool RunsInCopyThread() const { return InCopyThread(); }
  bool RemoteWholeChecksumIs(const UnicodeString& Path, const UnicodeString& Line, int64_t Size,
                             tQVFolderTraverse* Trav, const TMD5Digest& Mine);
  // A download that updates the local destination with the slices that
  // differ from the service's digests of the source, read from the side
  // piece by piece, in a working copy that takes the name only when its
  // whole checksum is the source's by the service. True when the row is
  // done (Result set); false: the file is downloaded whole.
  bool DownloadChangedSlices(int64_t& Result);
  // For a block-level update of a local destination (unless in fast mode):
  // a copy of the destination in a new interim file (TempDestFile), which
  // the update writes and which takes the name when complete. 0 (also when
  // none is needed), a Windows error code, or ResultCancelled when the run
  // was aborted.
  int32_t CreateWorkingCopy(bool EvenInFastMode = false);
  // A safe block-level update from and to this computer: a plain file, no
  // archive, named version or checksum service, not in place.
  bool SafeLocalUpdate() const;
  // The row forgets the incomplete name after the file took its final one.
  void RemoveIncompleteTag(const UnicodeString& TheTempDestFile);
  // The transfer one slice at a time while digests are made; unchanged
  // slices of an updated destination are skipped.
  TAttemptEnd SliceTransferLoop(int64_t& Result);
  // Every slice of the updated destination holds the source's bytes.
  bool PartialResultMatchesSource();
  // The stored digests do not describe the destination: a whole copy.
  TAttemptEnd GiveUpPartialUpdate(int64_t& Result);
  // The last slice boundary at or before Position where both files agree
  // (checked up to 5 MiB further back); both are positioned there. False on
  // a failed seek or read or an abort.
  bool FindResumePoint(tQVFile* ASrc, tQVFile* ADst, int64_t& Position, int64_t SliceSize);
  // An upload through a traverser whose side updates slices: the decision
  // and the source's digests (read from the open source), and the offer of
  // the changed slices in U when the side's file is a known base. False:
  // no offer (Result not 0: the copy is refused).
  bool PrepareRemoteSlices(TQVSliceUpdate& U, int64_t& Result);
  // After that upload: the digests describe the source sent; what the side
  // did with the offer goes to the log and the run's totals.
  void FinishRemoteSlices(const TQVSliceUpdate& U, bool Offered);
  // The digests made by the last copy of Row go to the database under the
  // record of DBPath; false when there are none or they cannot be stored.
  bool StoreSliceDigests(tSyncDatabase& Db, const UnicodeString& DBPath, TFileListEntry* Row);

  // ---- restore of slice archives (sync/SyncFileCopyRestore.cpp) ----
  // Rebuilds the file at TheActualFileNameAtDest from the chain of slice
  // archives beside Source, starting from the archive open in dmZIPPackages:
  // the first method takes each slice from the newest archive that holds it,
  // the second (SecondTry) applies the chain from its base on. The result is
  // checked against the MD5 the backup recorded and takes the final name
  // only then; a failed restore leaves at most a ".uncertainrestore" file.
  // 0 or a Windows error code; raises for a broken chain or a mismatch.
  int64_t HandlePartialExtraction(bool SecondTry);
  // The first method, and once the second when the first one's result did
  // not match its MD5.
  int64_t RestorePartialBackup();

  // ---- verification (sync/SyncFileCopyVerify.cpp) ----
  // 0 verified, 1 different (interim file removed), 2 cancelled (kept,
  // unverified), 3 different, copy once more, 4 the comparison failed three
  // times (interim file removed). CompareResult: the comparison's last answer.
  uint8_t VerifyCopiedFile(int64_t& CompareResult);
  // Progress of the comparison; false when the run is aborting.
  bool CopierCompareProgress(int64_t Position, int64_t ATotal);
  void StartWholeFileDigest();
  void AddToWholeFileDigest(const void* Data, int64_t Count);
  void AddZerosToWholeFileDigest(int64_t Count);
  void FinishWholeFileDigest();

  // ---- working copy and interim file ----
  // Renames TempDestFile over Dest (flushed to disk first); true on success
  // and also when no interim file is in use.
  bool HandleTempDestFileName(int64_t& AErrorCode);
  // Whether the name Final holds the file the listing saw there (its size
  // and time), nothing, or this row's own copy.
  bool DestinationAsListed(const std::string& Final) const;
  // Closes the destination after a failed or cancelled attempt and removes
  // an interim file; a resumable copy's (KeepResumable) stays for the next
  // run to continue.
  void CleanUpAfterAbort(bool KeepResumable = true);
  // The old file under the destination's name becomes a version or goes to
  // the recycle bin, as the profile says; false with the message's start in
  // Failure when that failed (the old file stays).
  bool KeepOrRecycleReplaced(UnicodeString& KeptAs, UnicodeString& Failure);

  // ---- system copy function and interim names (sync/SyncFileCopySystem.cpp) ----
  // With automatic resuming the copy writes under an interim name that
  // carries the old destination's size and time, and continues a longer
  // one that an interrupted copy left. True when the call ended here (a
  // complete interim file took the final name), Result set.
  bool UseResumeInterimName(int64_t& Result);
  // The interim file was last written after the source's last change: an
  // interim of the source's full size is then the source's copy.
  bool InterimNewerThanSource() const;
  // (sync/SyncFileCopyListedInterim.cpp) A row named after the interim file
  // of an interrupted copy: the final name's own size and time replace the
  // interim's. False when the final name cannot be read (no resume).
  bool TakeFinalFactsForListedInterim();
  // Where an appended interim file goes on: End moved back to where it
  // agrees with the source. False when a seek or read failed.
  bool TrustedAppendPoint(int64_t& End);
  // A row of a remote destination named after the interim file of an
  // interrupted block-level update (the old file's size in its name, no
  // time): DstSize becomes that size, and the update may go on in the
  // interim where the source has not changed since the interim's last
  // write. False when the row is no such interim.
  bool ListedSliceInterim();
  // (sync/SyncFileCopyAppend.cpp) Before an append: both files positioned
  // where the destination ends, cut to a whole MiB, when the 5 MiB before
  // agree; else AppendThisFile is cleared and the copy starts over. False
  // when a seek or the first read failed (Error set, both files closed).
  bool PrepareAppend(int64_t& Error);
  // An upload of a source that grew past the remote file: when the remote
  // file's end agrees with the source, it is renamed to the upload's work
  // name and O set to go on from its end; false for a whole copy.
  bool AppendToRemote(TStream& In, TQVTransferOptions& O);
  // The destination's length before an append: a failed append goes back
  // to it.
  int64_t AppendOldEnd = 0;
  // An append grows the old file under the interim name of a resumable copy
  // with no file under the final name: a run stopped midway leaves no longer
  // file there that the next run could take for a newer copy, and finds the
  // interim file again to go on from it. False: the append goes on in place
  // (no interim name fits; the name was not free).
  bool MoveAppendTargetAside();
  // After a failed append: the old file back under its name, at its old
  // length and times. False when it stays under the interim name.
  bool PutAppendTargetBack();
  // The old file is under the interim name (TempDestFile) while it grows.
  bool AppendAside = false;
  int64_t AppendAsideLength = 0;
  int64_t AppendAsideTimes[4] = {}; // access and modification: s, ns each
  // Whether the system's copy function copies this file.
  bool SystemCopyChosen() const;
  // The system copy's working file (TempDestFile), open in Dst; false when
  // none can be made (Dst's name then stays).
  bool OpenSystemCopyWorkingFile();
  // The copy by the system's copy function; true when the call ended here
  // (Result set), false when the own copy goes on.
  bool CopyWithSystemFunction(int64_t& Result);
  // The progress routine of the system's copy (Data: the copier).
  static uint32_t WindowsCopyProgress(int64_t TotalFileSize, int64_t TotalTransferred,
                                      int64_t StreamSize, int64_t StreamTransferred,
                                      uint32_t StreamNumber, uint32_t Reason, int SrcFd, int DstFd,
                                      void* Data);
  // Logs streams that could not be copied (Code an errno, Failed the
  // stream); a destination that keeps none is reported once per run.
  void ReportStreamsNotCopied(int Code, const std::string& Failed);

  // ---- clean-up after a copy ----
  // After every run of the central routine; Succeeded when it returned 0.
  void CopyingRoutineCleanUp(bool Succeeded);
  void ResetAfterFileCopyMain();

  // ---- Destination preparation, times, attributes and security ----
  // (sync/SyncFileCopyDest.cpp, sync/SyncFileCopyTimes.cpp)
  //
  // Contract with the routines above: for a new whole copy CreateOrAppendDest
  // opens an interim file in the destination's folder (a name
  // IsInterimCopyName accepts), sets Dst->Name and TempDestFile to it and
  // leaves the old destination untouched; HandleTempDestFileName renames it
  // over Dest once the copy is complete. HandleDestinationFile deletes or
  // truncates nothing that the copy has not replaced yet.
  int32_t HandleDestinationFile(std::unique_ptr<tWinFile64>& ADst, bool MakeSureDoesntExist,
                                bool SettingDontCopyIsOK, bool ZIPStripped);
  void CheckDestExistence(bool SettingDontCopyIsOK);
  bool CreateOrAppendDest(bool AllowPermissionFix);
  bool MakeDestConflictName();
  // A copy where a side is not a local folder, moved by the traversers: the
  // time only, a download, an upload or a copy between two such sides.
  void TransferThroughTraversers(int64_t& AResultCode);
  // Into an interim file of the local destination, which takes the name
  // only when the whole file is there.
  void DownloadToLocal(int64_t& Result);
  // Takes the resumable interim name for a download; true when the
  // download goes on after what it holds.
  bool ResumeDownloadInterim();
  // The interim's bytes that a continued download fetches again from From.
  std::vector<char> DownloadOverlap(int64_t& From);
  // After a download: removes the interim of another version of the file
  // that the scan found under the entry.
  void DropStaleLocalInterim();
  void UploadThroughTraverser(int64_t& Result);
  // The file of the open source into the upload window, its copy counted
  // now (true), or false where it goes as every upload does.
  bool QueueForUploadWindow(const TQVTransferOptions& O, int64_t& Result);
  bool ProfileAllowsUploadWindow() const;
  // Through memory (small files) or a temporary file of our own.
  void CopyRemoteToRemote(int64_t& Result);
  // The copy of a remote file to the other remote side by their server,
  // where both sides can and the bytes arrive unchanged; false when the
  // file must pass through here.
  bool CopyOnTheServer(int64_t& Result);
  // The last file was copied by the server (no byte passed here).
  bool CopiedOnTheServer = false;
  // The row's code for what a transfer raised: 217 when the run is stopping,
  // the side's own error number, else by its kind or message (5 denied, 11
  // unreadable, 99 any other).
  int64_t TransferErrorCode(const std::exception& E);
  // The system's or the side's error number of a failed transfer, whatever
  // code the copy fails with; 0 when it has none.
  static int64_t TransferErrorNumber(const std::exception& E);
  void TransferFailed(const std::exception& E, const UnicodeString& Path, int64_t& Result);
  TQVTransferOptions TransferOptions(bool ForUpload);
  void TargetTimesOf(TQVTransferOptions& O);
  // An upload's word on the file the listing saw under its name, where the
  // row's size and time are that file's as listed.
  void ListedDestinationOf(TQVTransferOptions& O) const;
  // After an upload: removes the destination's work file of an earlier
  // broken-off upload that this one did not continue.
  void DropStaleRemoteWorkFile();
  void MakeDestFolderThroughTraverser();
  // The run's scan answered that no item has the destination's name: a
  // plain copy of an entry not on that side, to the entry's own name.
  bool DestKnownMissing();
  int32_t GetTransferFlags(bool ForUpload);
  bool UsesZIPPackage();
  bool OpenSourceForReading();

  // ---- zip compression (sync/SyncFileCopyZip.cpp) ----
  // Chooses, names and opens the archive for the current file.
  void OpenNewZIPPackage(int32_t CompressionLevel);
  // The current file into the open archive: 0, or the row's result code
  // with OurLastErrorMsg and ErrorWas set.
  int64_t AddZIP(bool PackageMode, bool StoreFullPath, const UnicodeString& SourcePath);
  // A failed test deletes the archive and notes the run's package error.
  void TestZIPPackage();
  UnicodeString MakeZIPPackageDestFolder();
  // The file handed to the external copying tool: true when the row ended
  // there (Result set), false when the copier goes on by itself.
  bool ExternalToolRoute(int64_t& Result);
  // A remote source that is zipped is fetched into TempDownloadFile first
  // and becomes the local source; false when that failed (Result set).
  bool DownloadSourceFirst(bool ForPackage, int64_t& Result);
  // The file compressed into an archive of its own: true when the row ended
  // here (Result set), false when the archive is copied in the file's place.
  bool ZipSingleFile(int64_t& Result);
  // Unpacks the archive a right-to-left copy left at Dest: 0 or the row's
  // result code.
  int64_t UnzipCopiedFile();
  // After a zipped copy: the archive under the file's former name goes.
  void RemoveReplacedArchive();
  // Volume SplitNum of the split archive (Source, Dest name one of its
  // volumes) copied by a child copier in this thread; VolumeFileName gets
  // the volume's destination. A volume copied left to right is deleted
  // here.
  int64_t CopyOneOtherPart(int32_t SplitNum, UnicodeString& VolumeFileName, bool CanShowError);
  // Volumes ZipSplitCount - 1 down to 0, the ".zip" file (Descending: the
  // highest went first), or 1 up to the first that fails (ZipSplitCount
  // then counts those copied).
  int64_t CopyOtherParts(bool Descending);
  void DeleteZipVolumesAtDest(const UnicodeString& Archive, const UnicodeString& Local);
  void DeleteRemoteZipVolumes(const UnicodeString& Archive, int32_t From, int32_t Count);
  // A child copier's progress goes into its slice of the parent's, up the
  // chain; the top copier reports to the run.
  void ReportProgress(int64_t Position, int64_t ATotal);
  void NotifyZipProgress(const UnicodeString& FileName, double Progress,
                         TZFProcessOperation Operation, TZFProgressPhase Phase, bool& Cancel);
  TZFCryptoAlgorithm ZipCryptoOfProfile() const;

  // ---- zip packages (sync/copy/SyncFileCopyZipPackage.cpp) ----
  // The file into the run's package: true when the row ended here (Result
  // set), false when it is copied the normal way.
  bool ZipPackageRoute(int64_t& Result);
  // Commits the batch, closes the package and starts its transfer: 0, 5
  // (this file failed in it) or 98 (no transfer).
  int64_t CompleteZIPPackage();
  bool StartPackageTransfer();
  void AttendPackageTransferEnd();
  // The next package's name in Folder (with ZIPPackageResumeMask); false
  // when a file of that name is there and the name must be made again.
  bool NextPackageName(const UnicodeString& Folder, UnicodeString& Name);
  bool DontTimestampZIPs() const { return Cfg->DontTimestampZIPs && !TimestampZIPsFromNowOn; }
  // OpenNewZIPPackage opens a package, not a single file's archive.
  bool PackageOpening = false;
  // A time-stamped package name was made: no package of this run goes
  // without one.
  bool TimestampZIPsFromNowOn = false;
  bool GetSourceTimes(tQVFile* File);
  void EnsureOrigStat(const UnicodeString& Path);
  bool ApplySrcDateToOrigStat();
  // Times, attributes and security of the destination, then it is closed;
  // false (with Dst->ErrorCode or ResultCode set) when any of them could not
  // be set.
  bool SetDstTimesAttrsSecurity(uint8_t Mode);
  bool SetDownloadedFileDate();
  void SetOtherPartsNamesAndTimes();
  void VerifyDestTimestamp(bool Recheck);
  int64_t CheckEffectiveDestTimestamp();
  // Whether the time the destination gives a copy is the one to record:
  // where unchanged files are told by it, and where the side takes a time
  // with an upload only (its service may keep the time it holds).
  bool RecordsEffectiveDestTime() const;
  void RestoreLastAccess(const UnicodeString& Path);
  // The hidden name a folder in the way was moved to (empty: none); the
  // copy's end removes it (FinishDestSetAside true) or puts it back.
  UnicodeString DestSetAside;
  // After HandleTempDestFileName succeeded (true) or after a failed or
  // cancelled copy (false); false when the folder could be neither removed
  // nor put back (it stays under its hidden name, logged). DestSetAside is
  // empty afterwards.
  bool FinishDestSetAside(bool CopySucceeded);

private:
  bool DestFolderExists(const UnicodeString& Path);
  bool DestFileExists(const UnicodeString& Path);
  void CompareDestAgain();
  int32_t SetDestFolderAside();
  int32_t PrepareExistingDestFile(std::unique_ptr<tWinFile64>& ADst, bool DestIsRight);
  bool CreateInterimForDest();
  // The interim file gets the owner, group and permissions of the file at
  // Final that it replaces, and stays writable for its owner.
  void GiveInterimTheOldSecurity(const UnicodeString& Final);
  bool GainWriteAccess();
  // TempDestFile, TempFileToDelete, TempName, TempFileName or TempDownloadFile.
  bool IsOneOfOurTempFiles(const UnicodeString& Path) const;

public:
  // ---- end of the destination section ----

private:
  void ConnectZipWrapper();
  void FreeBuffer();
  // Waits on ContinueEvent until the main thread has answered (the state is
  // no longer Waiting), then csBusy.
  void WaitForAnswer(tCopierStates Waiting);
  bool InCopyThread() const;
  std::unique_ptr<tWinFile64> MakeFileObject();
  bool BufferIsPageAligned = false;
  TDateTime CallStart = 0;
  TDateTime FirstWriteErrorAt = 0;
  TDateTime FirstCloseErrorAt = 0;
  bool PrevStepWrote = false;
  // The source's size and modification time (ns) when its copy began.
  int64_t SourceSizeAtStart = -1;
  // Its 512-byte blocks then (-1: unknown): fewer than its bytes need is
  // where holes may be.
  int64_t SourceBlocksAtStart = -1;
  int64_t SourceMTimeAtStart = -1;
  // Its hard links then (0: unknown), for the run's note on links copied
  // as files of their own.
  uint32_t SourceLinksAtStart = 0;
  // The open source's status read when its bytes were all copied, for the
  // steps after (valid until the copy ends).
  struct stat SourceStatAtEnd {};
  bool SourceStatAtEndKnown = false;
  // How far the destination holds bytes in this transfer (-1: not known):
  // where it already reaches the copied length it needs no cut.
  int64_t DstWrittenEnd = -1;
  // The unnamed interim was just created and no transfer has written to it.
  bool DstUntouched = false;
  // The device of the interim file (known once it is created): a new
  // destination on it is flushed by the run's durability barrier.
  dev_t InterimDev = 0;
  bool InterimDevKnown = false;
  // The copy's data went to the disk as they were written: the file is
  // flushed on its own before it takes its name, not by the barrier.
  bool FlushesOnItsOwn = false;
  // The unnamed interim file's status when it was made.
  struct stat AnonymousCreated {};
  bool InterimFresh = false; // created writable by this copy, no stored attributes
  // The interim file without a name (held open here), when the copy has one.
  TUniqueFd AnonymousInterim;
  bool AnonymousNamed = false; // it got a named interim name (TempDestFile)
  // A second descriptor of the working copy of a block-level update: the
  // file stays locked, so that no cleaner takes it, while the copy reopens it.
  TUniqueFd WorkingLock;
  // The block-level update writes the working copy, not the destination.
  bool UpdatingWorkingCopy = false;
  // The final name came straight from the file without a name, which never
  // carried the interim marker: nothing to remove by name afterwards.
  bool FinalNeverMarked = false;
  // OrigStat was just read through the open source (its times included).
  bool OrigStatTimesFresh = false;
  bool AnonymousInterimFits() const;
  // The copier's own last pacing point under the speed limit.
  TDateTime PacePrevTime = 0;
  bool SpeedLimitLogging() const;
  void ThrottleToSpeedLimit(int64_t Bytes, double Limit);
  // UseBufSize down to a quarter of a second at the speed limit.
  void LimitBufferToSpeed();
  // ---- retry helpers (sync/SyncFileCopyRetry.cpp) ----
  void AnnounceRetry(const UnicodeString& Text, int64_t Code);
  // One waiting round; false when the run is aborting.
  bool WaitOneRound();
  void AbortWhenQuestionCancelled();
  int64_t ReadOnce(tQVFile* F, void* ABuffer, int64_t Position, int64_t Count);
  void ShadowCopyUnavailable(int64_t Code, int32_t Where);
  int64_t CompareCopyWithSource(const UnicodeString& SourcePath);
  friend class TCopyThread;
};

// The thread of a pool copier: created for its first row, it waits on the
// copier's ContinueEvent between rows until the pass stops it.
class TCopyThread : public TSyncableThread {
public:
  explicit TCopyThread(bool CreateSuspended);
  ~TCopyThread() override;

  TFileCopyClass* theCopier = nullptr;
  std::atomic<bool> AvoidFreeOnTerminate{false};
  bool _ManglingUsesUTC = false;
  bool _Logging = false;
  int64_t QVThreadID = 0;
  UnicodeString _CustomManglingTag;
  bool _CustomManglingTagAfterExt = false;

  // Has the copier's buffered log lines written into the run's log now.
  void FlushLogBuffer();
  void DoFlushLogBuffer();

protected:
  void Execute() override;
};
