// The copier object, its thread and the start of a row.
#include "SyncFileCopy.h"
#include "Beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <filesystem>

#include "QVFileCopy.h"

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVFolderTraverse.h"
#include "QVAnsiStringUtils.h"
#include "QVFileSecurity.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QVWideStrings.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncTravLogBuffer.h"
#include "TextFiles.h"
#include "UserIO.h"
#include "WinErrors.h"

namespace {

// A handshake question waits in rounds of this length, so that an abort or
// the end of the thread is noticed.
constexpr uint32_t HandshakeRoundMs = 100;
// An idle copy thread looks for the end this often.
constexpr uint32_t IdleRoundMs = 500;
// A thread waiting for its turn looks for an abort or the end this often.
constexpr uint32_t TurnRoundMs = 25;
// How much of a source is read ahead: the start of a large file; the rest
// comes with the file's own sequential reads.
constexpr off_t ReadAheadBytes = off_t(1) << 20;

tCopyingActivities ActivityOf(TCopyMode M) {
  switch (M) {
  case cmMove:
    return acMoving;
  case cmDelete:
    return acDeleting;
  case cmAdjustCase:
  case cmRename:
    return acRenaming;
  case cmOwner:
  case cmGroup:
  case cmPermissions:
  case cmOwnPerm:
  case cmGrpPerm:
    return acPermissions;
  case cmAttributes:
    return acAttributes;
  default:
    return acProcessing;
  }
}

} // namespace

bool PathNeedsExclusiveAccess(const UnicodeString& Path) {
  return UpperCase(ExtractFileExtAny(Path)) == u".PST";
}

// ---------------------------------------------------------------------------
// Construction

TFileCopyClass::TFileCopyClass() {
  throw Exception("call TFileCopyClass.Create with parameter");
}

TFileCopyClass::TFileCopyClass(const TCopySettings& Settings, TCopySink* ASink) {
  if (!ASink) throw Exception("call TFileCopyClass.Create with parameter");
  NewFileObject = [] { return NewWinFile64(); };
  Init(Settings, ASink);
  dmZIPPackages = new TdmZIPPackages();
  ConnectZipWrapper();
}

void TFileCopyClass::Init(const TCopySettings& Settings, TCopySink* ASink) {
  Cfg = &Settings;
  Sink = ASink;
  PUD.Init(Sink, this);
  CopierState = csNotStarted;
  SaveStat.reset();
  dbrec = tDatabaseRec();
}

TFileCopyClass::~TFileCopyClass() {
  Checkpoint("FCCD1");
  PUD.Finalize();
  FreePrivateTraversers();
  Checkpoint("FCCD2");
  if (TCopyThread* T = TheThread.load()) {
    if (!T->Finished()) {
      T->AvoidFreeOnTerminate = true;
      T->Terminate();
      if (ContinueEvent) ContinueEvent->SetEvent();
    }
    try {
      if (!T->Suspended()) T->WaitFor();
    } catch (...) {
    }
    delete T;
    TheThread = nullptr;
  }
  Checkpoint("FCCD3");
  ContinueEvent.reset();
  FreeBuffer();
  LogBuffer.reset();
  delete dmZIPPackages;
  dmZIPPackages = nullptr;
  Checkpoint("FCCD4");
}

std::unique_ptr<tWinFile64> TFileCopyClass::MakeFileObject() {
  auto F = NewFileObject ? NewFileObject() : NewWinFile64();
  if (Cfg->BypassOSFileBuffering) F->ExtraOpeningFlags |= FILE_FLAG_NO_BUFFERING;
  return F;
}

void TFileCopyClass::FreeBuffer() {
  std::free(Buffer);
  Buffer = nullptr;
  BufSize = 0;
  BufferIsPageAligned = false;
}

// ---------------------------------------------------------------------------
// Private traversers

tQVFolderTraverse* TFileCopyClass::GetPrivateLeftTraverser(int32_t Row) {
  if (PrivateLeftTraverser) return PrivateLeftTraverser;
  Sink->CopierStatus(Row, 2, u"Verbinden...");
  CurrentActivity = acConnecting;
  try {
    PrivateLeftTraverser = Sink->NewSideTraverser(true);
  } catch (const std::exception& E) {
    // The pool copies on without this row; the log says why.
    Sink->ActionLogLine(u"No connection of its own for copier " + IntToStr(int64_t(Row)) + u": " +
                        ExceptionMessage(E));
    PrivateLeftTraverser = nullptr;
  } catch (...) {
    PrivateLeftTraverser = nullptr;
  }
  return PrivateLeftTraverser;
}

tQVFolderTraverse* TFileCopyClass::GetPrivateRightTraverser(int32_t Row) {
  if (PrivateRightTraverser) return PrivateRightTraverser;
  Sink->CopierStatus(Row, 2, u"Verbinden...");
  CurrentActivity = acConnecting;
  try {
    PrivateRightTraverser = Sink->NewSideTraverser(false);
  } catch (const std::exception& E) {
    CheckpointW(u"GPRT6:" + ExceptionMessage(E));
    Sink->ActionLogLine(u"No connection of its own for copier " + IntToStr(int64_t(Row)) + u": " +
                        ExceptionMessage(E));
    PrivateRightTraverser = nullptr;
  } catch (...) {
    PrivateRightTraverser = nullptr;
  }
  return PrivateRightTraverser;
}

void TFileCopyClass::DisconnectPrivateTraversers() {
  // Local traversers hold no connection; remote ones disconnect with their
  // adapters once those exist.
}

void TFileCopyClass::FreePrivateTraversers() {
  PrivateLeftTraverser.Free();
  PrivateRightTraverser.Free();
}

// ---------------------------------------------------------------------------
// Handshake with the main thread

bool TFileCopyClass::InCopyThread() const {
  TCopyThread* T = TheThread.load();
  return T && T->ThreadID() == GetCurrentThreadId();
}

void TFileCopyClass::WaitForAnswer(tCopierStates Waiting) {
  // A question nobody answers must not hold the copier for good: an abort of
  // the run, the end of the thread, or the question's own time-out (when it
  // has one) takes the default answer.
  const TDateTime Start = Now();
  const bool Timed = Waiting == csDecision && CurrentTimeout > 0;
  while (CopierState.load() == Waiting) {
    if (ContinueEvent) ContinueEvent->WaitFor(HandshakeRoundMs);
    if (CopierState.load() != Waiting) break;
    TCopyThread* T = TheThread.load();
    const bool Ended = (T && T->Terminated()) || Sink->RunAborted();
    const bool TimedOut = Timed && (Now() - Start) * 86400.0 > CurrentTimeout + 1;
    if (Ended || TimedOut) {
      CurrentDecision = CurrentDefault;
      CurrentProblemHandlingCode = ResultSkipped;
      break;
    }
  }
  CopierState = csBusy;
  if (ContinueEvent) ContinueEvent->ResetEvent();
}

bool TFileCopyClass::GetDecision(const UnicodeString& Question, bool Default, bool CanCancel,
                                 int32_t Timeout) {
  if (Cfg->StartedInThread) return Default;
  if (!InCopyThread()) return Sink->Decide(Question, Default, CanCancel, Timeout);
  CurrentWarning = Question;
  CurrentDefault = Default;
  CurrentCanCancel = CanCancel;
  CurrentTimeout = Timeout;
  CurrentDecision = Default;
  CopierState = csDecision;
  WaitForAnswer(csDecision);
  return CurrentDecision;
}

void TFileCopyClass::ShowWarning(const UnicodeString& Text) {
  if (Cfg->StartedInThread) return;
  if (!InCopyThread()) {
    Sink->WarnUser(Text);
    return;
  }
  CurrentWarning = Text;
  CopierState = csWarning;
  WaitForAnswer(csWarning);
}

int32_t TFileCopyClass::DoHowToHandleProblem(TProblemKinds ProblemKind,
                                             const UnicodeString& ASource,
                                             const UnicodeString& ADest, bool Flag,
                                             int64_t ASrcSize, int64_t ADstSize, TFileTime ASrcDate,
                                             TFileTime ADestDate) {
  LastProblemKind = ProblemKind;
  if (bool Decision = false; Sink->ProblemDecided(ProblemKind, Decision)) return Decision ? 0 : 218;
  if (Cfg->StartedInThread) return 218;
  if (!InCopyThread())
    return Sink->HandleProblem(ProblemKind, ASource, ADest, Flag, ASrcSize, ADstSize, ASrcDate,
                               ADestDate);
  CurrentProblemKind = ProblemKind;
  CurrentProblemHandlingCode = 218;
  CopierState = csProblem;
  WaitForAnswer(csProblem);
  return CurrentProblemHandlingCode;
}

int32_t TFileCopyClass::Choose(const UnicodeString& Question, int32_t DefaultChoice) {
  (void)Question;
  CurrentDefaultChoice = DefaultChoice;
  return DefaultChoice;
}

bool TFileCopyClass::AnswerPendingQuestion() {
  switch (CopierState.load()) {
  case csProblem:
    try {
      CurrentProblemHandlingCode = Sink->HandleProblem(CurrentProblemKind, Source, Dest, true,
                                                       SrcSize, DstSize, SrcDate, DestDate);
    } catch (...) {
      CurrentProblemHandlingCode = 218;
    }
    break;
  case csWarning:
    try {
      if (IsMainThread) Sink->WarnUser(CurrentWarning);
    } catch (...) {
    }
    break;
  case csDecision:
    try {
      CurrentDecision = IsMainThread ? Sink->Decide(CurrentWarning, CurrentDefault,
                                                    CurrentCanCancel, CurrentTimeout)
                                     : CurrentDefault;
    } catch (...) {
      CurrentDecision = CurrentDefault;
    }
    break;
  case csChoice:
    CurrentProblemHandlingCode = CurrentDefaultChoice;
    break;
  default:
    return false;
  }
  CopierState = csBusy;
  if (ContinueEvent) ContinueEvent->SetEvent();
  return true;
}

bool TFileCopyClass::WaitUntilRowDone(uint32_t TimeoutMs) {
  const uint64_t Start = GetTickCount64();
  for (;;) {
    const tCopierStates S = CopierState.load();
    if (S == csDone || S == csStopped || S == csReady || S == csNotStarted) return true;
    // A thread that ended without reporting its row cannot report it any
    // more.
    TCopyThread* T = TheThread.load();
    if (!T || T->Finished()) return false;
    AnswerPendingQuestion();
    if (GetTickCount64() - Start >= TimeoutMs) return false;
    Sink->WaitForCopier(25);
  }
}

bool TFileCopyClass::StopThread(uint32_t TimeoutMs) {
  TCopyThread* T = TheThread.load();
  if (!T) return true;
  if (!WaitUntilRowDone(TimeoutMs)) return false;
  CopierState = csDoStop;
  if (ContinueEvent) ContinueEvent->SetEvent();
  const uint64_t Start = GetTickCount64();
  while (!T->Finished()) {
    if (GetTickCount64() - Start >= TimeoutMs) return false;
    Sleep(5);
  }
  return true;
}

void TFileCopyClass::ResetProgressData() {
  Stage = 0;
  NumStages = 1;
  Total = 0;
  PositionRelatesToTotal = 0;
  UnzipPart = 0;
  PositionBase = 0;
  AddToMultiStageProgress1 = 0;
  AddToMultiStageProgress2 = 0;
  SetPosition(0);
}

// ---------------------------------------------------------------------------
// Small operations

void TFileCopyClass::MakeDestNameUnique() {
  if (!Sink->SideFileExists(Dest, WeAreCopyingL2R ? false : true)) return;
  const bool DestIsLeft = !WeAreCopyingL2R;
  auto Exists = [&](const UnicodeString& N) { return Sink->SideFileExists(N, DestIsLeft); };
  auto Take = [&](const UnicodeString& N) {
    Dest = N;
    if (Dst && Dst->isOpen()) Dst->Name = Dest;
  };
  if (!NameHasEncodedTimestamp(Dest)) {
    UnicodeString Stamped = Dest;
    EncodeTimestampIntoName(Stamped, SrcDate, u'/', ManglingUsesUTC);
    if (!Exists(Stamped)) {
      Take(Stamped);
      return;
    }
  }
  const UnicodeString Folder = ExtractFilePathAny(Dest);
  const UnicodeString Name = ExtractFileNameAny(Dest);
  const UnicodeString Ext = ExtractFileExtAny(Name);
  const UnicodeString Base = Name.substr(0, Name.size() - Ext.size());
  for (int N = 1; N <= 1000; ++N) {
    const UnicodeString Candidate = Folder + Base + u".$" + IntToStr(N) + u"$" + Ext;
    if (!Exists(Candidate)) {
      Take(Candidate);
      return;
    }
  }
}

TFileTime* TFileCopyClass::SourceCreationTimeToSet() {
  if (Cfg->DontMirrorTimestamps || !OrigStat) return nullptr;
  return &OrigStat->CreationTime;
}

UnicodeString TFileCopyClass::CurrentDestName() const {
  // A working file without a name yet is reached through its descriptor:
  // users know it by the destination it becomes.
  static const UnicodeString Unnamed = u"/proc/self/fd/";
  if (TempDestFile.empty() || TempDestFile.compare(0, Unnamed.size(), Unnamed) == 0) return Dest;
  return TempDestFile;
}

void TFileCopyClass::DoHandleDestinationFile() {
  (void)HandleDestinationFile(Dst, true, false, false);
}

// ---------------------------------------------------------------------------
// Start of a row

int64_t TFileCopyClass::FileCopy(
    const UnicodeString& ADirectionStr, const UnicodeString& AJustTheDirectionStr,
    bool CopyingLeftToRight, const UnicodeString& Name, const UnicodeString& ALeftSubPath,
    const UnicodeString& ARightSubPath, const UnicodeString& ASource, const UnicodeString& ADest,
    const UnicodeString& ADestPath, const UnicodeString& ASourceBasePath,
    const UnicodeString& ADestBasePath, bool ACaution, int32_t* AFolderCounter,
    int32_t* ARenameCounter, int32_t* ASourceDeleteCounter, int64_t ASrcSize, int64_t ADstSize,
    int64_t AOriginalPossiblyCompressedSrcSize, TFileTime ASrcDate, TFileTime ADestDate,
    uint32_t AQVFlags, uint64_t ATheMoreFlags, bool AAsCopy, TFileListEntry* Rec,
    tQVFolderTraverse* ASourceTraverser, tQVFolderTraverse* ADestTraverser, bool ADestExists,
    bool ASrcIsCDROM, bool AisADS, TCopyMode ATheCopyMode, bool ForceUseThisThread) {
  Checkpoint("FileCopy");
  BeginRow(Rec, false);
  // The external copying tool comes with its own module; without it every
  // file takes the copier's own route.
  DirectionStr = ADirectionStr;
  WeAreCopyingL2R = CopyingLeftToRight;
  JustTheDirectionStr = AJustTheDirectionStr;
  TheName = Name;
  LeftSubPath = ALeftSubPath;
  RightSubPath = ARightSubPath;
  Source = ASource;
  OrigSource = ASource;
  if (Cfg->TestIntegrityMode > 0 && ATheCopyMode == cmRightToLeft) {
    // An integrity test restores into a temporary file, never over the
    // real destination.
    Dest = MakeTempFileName(true, u".$$$");
    DestBasePath = ExtractFilePathAny(Dest);
    DestPath = DestBasePath;
    DstIsFTP = false;
  } else {
    DestBasePath = ADestBasePath;
    Dest = ADest;
    DestPath = ADestPath;
  }
  OriginalDest = Dest;
  SourceBasePath = ASourceBasePath;
  Caution = ACaution;
  FolderCounter = AFolderCounter;
  RenameCounter = ARenameCounter;
  SourceDeleteCounter = ASourceDeleteCounter;
  SrcSize = ASrcSize;
  DstSize = ADstSize;
  OriginalPossiblyCompressedSrcSize = AOriginalPossiblyCompressedSrcSize;
  CurrentSrcSize = -1;
  SrcDate = ASrcDate;
  DestDate = ADestDate;
  QVFlags = AQVFlags;
  TheMoreFlags = ATheMoreFlags;
  AsCopy = AAsCopy;
  PFileRec = Rec;
  SourceTraverser = ASourceTraverser;
  DestTraverser = ADestTraverser;
  DestExists = ADestExists;
  OrigDestExists = ADestExists;
  // An integrity test writes into a temporary file of its own.
  ListedDestKnown =
      !(Cfg->TestIntegrityMode > 0 && ATheCopyMode == cmRightToLeft) && !Cfg->DestinationsUnlisted;
  ListedDestExists = ADestExists;
  ListedDestSize = ADstSize;
  ListedDestDate = ADestDate;
  NeedToCompareAgainDueToMoveFilesMode =
      ADestExists && Cfg->MoveFilesMode == mmDeleteIdenticalSource;
  NeedToCheckDestDueToTempFile = false;
  SrcIsCDROM = ASrcIsCDROM;
  isADS = AisADS;
  TheCopyMode = ATheCopyMode;
  ResultCode = ResultNotSetYet;
  return StartAction(ForceUseThisThread);
}

int64_t TFileCopyClass::PerformVariousFileActions(
    TFileListEntry* Rec, TCopyMode ATheCopyMode, const UnicodeString& theLeft,
    const UnicodeString& theRight, const UnicodeString& SubPathForStatusDisplay,
    const UnicodeString& ThisRightSubPath, int64_t theLSize, int64_t theRSize, TFileTime theLTime,
    TFileTime theRTime, TPassKinds APassKind, bool ASuppressRightSideLoggingIfError,
    bool ForceUseThisThread) {
  BeginRow(Rec, true);
  TheName = ExtractFileNameAny(StripLoginFromPath(theLeft, false));
  PFileRec = Rec;
  TheCopyMode = ATheCopyMode;
  Source = theLeft;
  Dest = theRight;
  RightSubPath = ThisRightSubPath;
  LeftSubPath = SubPathForStatusDisplay;
  SrcSize = theLSize;
  DstSize = theRSize;
  SrcDate = theLTime;
  DestDate = theRTime;
  PassKind = APassKind;
  SuppressRightSideLoggingIfError = ASuppressRightSideLoggingIfError;
  return StartAction(ForceUseThisThread);
}

void TFileCopyClass::BeginRow(TFileListEntry* Rec, bool VariousActionsOnly) {
  if (Rec) Rec->SetCopyInProgress(true);
  CallVariousActionsOnly = VariousActionsOnly;
  CopierState = csBusy;
  ErrorWas = ewUndefined;
  SourceChanged = false;
  ThisFilesCompressedSize = 0;
  LoggedSpeedLimit = 0;
  OurLastErrorMsg.clear();
  OurLastErrorNumber = 0;
  OurSpecialErrorReport.clear();
  DestinationAffected = false;
  PlacedUnderFinalName = false;
  ListedDestKnown = false;
}

int64_t TFileCopyClass::StartAction(bool ForceUseThisThread) {
  if (!RunSeparateThread || ForceUseThisThread) {
    const int64_t R = CallFileCopyMain();
    if (ErrorWas == ewDestination) DstError = true;
    Checkpoint("CopyDone");
    return R;
  }
  LaunchOrContinueThread();
  return ResultStillRunning;
}

void TFileCopyClass::LaunchOrContinueThread() {
  CopyTurn = Sink->TakeCopyTurn();
  TCopyThread* T = TheThread.load();
  if (T) {
    if (T->Terminated() || T->Finished()) {
      // The copier owns its thread object: an ended thread is freed here.
      try {
        if (!T->Suspended()) T->WaitFor();
      } catch (...) {
      }
      TheThread = nullptr;
      delete T;
    } else {
      ContinueEvent->SetEvent();
      return;
    }
  }
  try {
    // The copier owns the event and frees it only after its thread.
    ContinueEvent = std::make_unique<TWakeEvent>(true, false);
    T = new TCopyThread(true);
    T->theCopier = this;
    T->SetFreeOnTerminate(false);
    const int32_t Pri = Cfg->ThreadPriority;
    T->SetPriority(Pri >= tpIdle && Pri <= tpTimeCritical ? TThreadPriority(Pri) : tpNormal);
    TheThread = T;
    T->Start();
  } catch (...) {
    // No thread takes the row: nobody is to wait for its turn.
    if (CopyTurn) Sink->EndCopyTurn(std::exchange(CopyTurn, 0));
    throw;
  }
}

namespace {
// Source is a link (followed, as the profile says) whose target lies outside
// the source's base.
bool FollowedLinkLeavesTheBase(const UnicodeString& Source, const UnicodeString& SourceBasePath) {
  if (Source.empty() || SourceBasePath.empty()) return false;
  const std::string Path = Native(Source);
  struct stat St {};
  if (BeneathStat(Path, St) != 0 || !S_ISLNK(St.st_mode)) return false;
  std::error_code Ec;
  const std::filesystem::path Target = std::filesystem::canonical(Path, Ec);
  if (Ec) return false; // dangling: the copy reports the missing source
  const std::filesystem::path Base = std::filesystem::canonical(Native(SourceBasePath), Ec);
  if (Ec) return true;
  const std::string T = Target.native(), B = Base.native();
  return !(T.size() > B.size() && T.compare(0, B.size(), B) == 0 &&
           (B == "/" || T[B.size()] == '/'));
}
} // namespace

int64_t TFileCopyClass::CallFileCopyMain() {
  PackageSrcStatKnown = false;
  DestIsFolder =
      PFileRec && (WeAreCopyingL2R ? PFileRec->GetIsFolderRight() : PFileRec->GetIsFolderLeft());
  // Files that match the masks of files never zipped go plain, unless the
  // profile encrypts (an encrypted copy is always an archive).
  CompressIndividuallyThisFile =
      Cfg->CompressIndividuallyR && WeAreCopyingL2R && !OnlyStraightCopying &&
      (Cfg->EncryptionLevel > 0 || !MatchesMaskText(ExtractFileNameAny(Source), UnicodeString(),
                                                    Cfg->NotToZipMasks, UnicodeString()));
  IgnoreRec1 = IgnoreRec2 = IgnoreRec3 = IgnoreRec4 = 0;
  FinalNeverMarked = false;
  SourceLinksAtStart = 0;
  // The steps of one copy look up the same two folders many times.
  const TBeneathFolderScope Folders;
  int64_t R;
  // A source the scan listed as no link is opened below its base, where a
  // link put there since is followed only as far as the base reaches.
  const bool ListedAsLink =
      !PFileRec ||
      (WeAreCopyingL2R ? PFileRec->GetIsSymLinkLeft() ||
                             (PFileRec->LeftAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                       : PFileRec->GetIsSymLinkRight() ||
                             (PFileRec->RightAttributes & FILE_ATTRIBUTE_REPARSE_POINT));
  if (ListedAsLink && SourceSideLocal() && FollowedLinkLeavesTheBase(Source, SourceBasePath)) {
    // Followed, it would copy what lies outside the side's base.
    const UnicodeString Text = u"Link not followed: " + PathForDisplay(Source) +
                               u" leads outside " + PathForDisplay(SourceBasePath);
    ThreadLogLine(Text);
    OurLastErrorMsg = Text;
    ErrorWas = ewSource;
    ResetAfterFileCopyMain();
    ResultCode = ERROR_INVALID_PARAMETER;
    return ERROR_INVALID_PARAMETER;
  }
  try {
    R = FileCopyMain();
  } catch (...) {
    Checkpoint("OCU");
    ResetAfterFileCopyMain();
    Checkpoint("CFMA");
    throw;
  }
  Checkpoint("OCU");
  ResetAfterFileCopyMain();
  Checkpoint("CFMA");
  Checkpoint("CFMB");
  // The copy has its final name: the interim marker goes. A file that went
  // into a package has no copy of its own.
  if (R == 0 && !FinalNeverMarked && !DstIsFTP && !PackageSrcStatKnown) UnmarkInterimFile(Dest);
  ResultCode = R;
  if (R == 0 && PFileRec && !OnlyStraightCopying) {
    if (WeAreCopyingL2R) {
      if (CurrentSrcSize >= 0) PFileRec->LeftSize = CurrentSrcSize;
      PFileRec->LeftTime = SrcDate;
    } else {
      if (CurrentSrcSize >= 0) PFileRec->RightSize = CurrentSrcSize;
      PFileRec->RightTime = SrcDate;
    }
  }
  Checkpoint("CFMX");
  return R;
}

void TFileCopyClass::RecordCopyStatistics() {
  if (UsesZIPPackage()) return;
  const double Seconds = (Now() - StartTime) * 86400.0;
  if (!(Seconds > 0)) return;
  // The results' counters are kept by the results module; the copier keeps
  // nothing of its own here.
}

void TFileCopyClass::FlushLogBufferTo(TTextFile* Log) {
  if (LogBuffer) LogBuffer->FlushTo(Log);
}

void TFileCopyClass::ReadAheadSource() const {
  if (SrcSize <= 0 || Source.empty() || !SourceSideLocal()) return;
  // Only below a side's base, reached as the copy reaches it (which opens
  // it the same way): a link is not followed, a pipe not waited for; the
  // advice means nothing to what is not a file.
  const std::string Path = Native(Source);
  if (!BeneathCovered(Path)) return;
  const int Fd = BeneathOpen(Path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) return;
  (void)posix_fadvise(Fd, 0, std::min<off_t>(SrcSize, ReadAheadBytes), POSIX_FADV_WILLNEED);
  // The copy reads it through this descriptor: it is not opened twice.
  OfferOpenedFile(Path, Fd, SrcSize <= ReadAheadBytes);
}

// ---------------------------------------------------------------------------
// The copy thread

TCopyThread::TCopyThread(bool CreateSuspended) : TSyncableThread(CreateSuspended) {
  _Logging = ThreadRunLogOpen();
  _ManglingUsesUTC = ManglingUsesUTC;
  _CustomManglingTag = CustomManglingTag;
  _CustomManglingTagAfterExt = CustomManglingTagAfterExt;
}

TCopyThread::~TCopyThread() {
  Terminate();
  if (!Suspended() && !Finished()) {
    if (theCopier && theCopier->ContinueEvent) theCopier->ContinueEvent->SetEvent();
    try {
      WaitFor();
    } catch (...) {
    }
  }
}

void TCopyThread::FlushLogBuffer() {
  TFileCopyClass* C = theCopier;
  if (!C || C->Cfg->StartedInThread) return;
  ThreadRunLog().Flush();
  Synchronize([this] { DoFlushLogBuffer(); });
}

void TCopyThread::DoFlushLogBuffer() {
  TFileCopyClass* C = theCopier;
  if (IsMainThread && C && !C->Cfg->StartedInThread)
    C->FlushLogBufferTo(ThreadRunLogOpen() ? &ThreadRunLog() : nullptr);
}

void TCopyThread::Execute() {
  TFileCopyClass& C = *theCopier;
  TCopySink& P = *C.Sink;
  try {
    QVThreadID = GetCurrentThreadId();
    ManglingUsesUTC = _ManglingUsesUTC;
    CustomManglingTag = _CustomManglingTag;
    CustomManglingTagAfterExt = _CustomManglingTagAfterExt;
    P.EnterCopyThread();
    if (!C.LogBuffer) C.LogBuffer = std::make_unique<TTravLogBuffer>();
    ThreadRunLogOpen() = C.LogBuffer->Attach(ThreadRunLog());
    // A copier's files lie in few folders: each is looked up once per run.
    const TBeneathFolderScope Folders;
    for (;;) {
      // A source opened ahead and not taken is closed with its row.
      struct TOffer {
        ~TOffer() { DropOfferedFile(); }
      } const Offer;
      // Turns end however the row ends, also when the thread ends with it.
      struct TTurn {
        TCopySink& P;
        uint64_t Turn;
        ~TTurn() {
          if (Turn) P.EndCopyTurn(Turn);
        }
      } Turn{P, C.CopyTurn};
      if (Turn.Turn && !P.CopyTurnReached(Turn.Turn, 0)) {
        // The previous row is still being copied: its wait is this row's
        // time to have its source read.
        C.WaitingForTurn = true;
        if (!C.CallVariousActionsOnly) C.ReadAheadSource();
        while (!P.CopyTurnReached(Turn.Turn, TurnRoundMs) && !Terminated() && !P.RunAborted()) {
        }
        C.WaitingForTurn = false;
      }
      try {
        if (C.CallVariousActionsOnly) {
          C.CurrentActivity = ActivityOf(C.TheCopyMode);
          C.Stage = 1;
          C.NumStages = 1;
          int64_t R = ResultNotSetYet;
          P.RowActions(C, R);
          C.ResultCode = R;
        } else {
          C.CallFileCopyMain();
        }
      } catch (const Exception& E) {
        try {
          int64_t R;
          if (P.AskAborting(true, true) || dynamic_cast<const EQVFTPCanceled*>(&E)) {
            R = ResultCancelled;
          } else {
            R = GetLastError();
            const UnicodeString Text =
                u"Konnte nicht verarbeiten: " + C.TheName + u"\nin Ordner " + C.LeftSubPath +
                u".\nFehlermeldung: " + E.Message() + u"\nVorgesehene Aktion war: " +
                CopyModeNames[C.TheCopyMode] +
                LastErrorTextWithPrefix(u"\nLetzte Fehlermeldung: ", uint64_t(R));
            if (!C.Cfg->RunningUnattended) C.ShowWarning(Text);
            if (ThreadRunLogOpen()) {
              ThreadLogLine(UTF8Decode(TimeWithMsText()) + u" - " + Text);
              WriteExceptionLogEntry(E, u"FileCopy-7", &ThreadRunLog());
            }
            if (R == 0) R = 5;
          }
          C.ResultCode = R;
        } catch (...) {
          if (C.ResultCode == ResultNotSetYet || C.ResultCode == 0) C.ResultCode = 5;
        }
      }
      // The row's log lines go out before the next row may start: the log
      // keeps the order of the rows.
      ThreadRunLog().Flush();
      if (Turn.Turn) P.EndCopyTurn(std::exchange(Turn.Turn, 0));
      Checkpoint("CSDone");
      C.CopierState = csDone;
      P.CopierAvailable();
      // Idle until the next row, an answer or the end.
      while (!Terminated() && C.ContinueEvent->WaitFor(IdleRoundMs) != wrSignaled) {
      }
      C.ContinueEvent->ResetEvent();
      Checkpoint("CSGotEvent");
      if (C.CopierState == csDoStop) {
        C.DisconnectPrivateTraversers();
        break;
      }
      if (Terminated()) break;
    }
  } catch (const std::exception& E) {
    if (ThreadRunLogOpen()) WriteExceptionLogEntry(E, u"TRunThread", &ThreadRunLog());
  } catch (...) {
  }
  EndRunThreadLogs(true);
  // The run may be freed as soon as it sees the copier stopped: that is the
  // thread's last touch of it (the run's wait for it is bounded).
  P.CopierAvailable();
  C.CopierState = csStopped;
}
