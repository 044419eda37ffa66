#include "SyncProfileRunClass.h"
#include "SyncDatabaseForget.h"

#include <unistd.h>

#include <cstdlib>

#include "Basics.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "Hex.h"
#include "NamedMutex.h"
#include "QVCheckpoints.h"
#include "QVFileCopy.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "SyncCheckNetworkThread.h"
#include "SyncFileCopy.h"
#include "SyncProfileEvents.h"
#include "UserIO.h"

namespace {

// The page offered after a network failure unless the setting names another.
const char16_t* const DefaultNetworkErrorHelpPage =
    u"https://learn.microsoft.com/troubleshoot/windows-server/networking/";

} // namespace

bool TextLooksDamaged(const UnicodeString& S) {
  if (S.find(u'\uFFFD') != UnicodeString::npos) return true;
  return !S.empty() && S.find_first_not_of(u'@') == UnicodeString::npos;
}

bool ResultTextMeansFailure(const UnicodeString& Text) {
  const UnicodeString U = UpperCase(Text);
  auto Has = [&](const char16_t* W) { return U.find(W) != UnicodeString::npos; };
  if (Has(u"UNVOLL") || Has(u"FEHL") || Has(u"ABGEBR") || Has(u"PROBL") || Has(u"ZUGR"))
    return true;
  // "NICHTS" (nothing to do) is no failure; any other "NICHT" is.
  for (size_t P = U.find(u"NICHT"); P != UnicodeString::npos; P = U.find(u"NICHT", P + 1))
    if (U.compare(P, 6, u"NICHTS") != 0) return true;
  return false;
}

tSyncProfileRun::tSyncProfileRun() : tSyncProfilePrepTwo() {
  InitVarsFromCreate();
}

tSyncProfileRun::tSyncProfileRun(const UnicodeString& n) : tSyncProfilePrepTwo(n) {
  InitVarsFromCreate();
}

void tSyncProfileRun::InitVarsFromCreate() {
  Checkpoint("SyPRCr1a");
  GlobalFileCopier = std::make_unique<TFileCopyClass>(BuildCopySettings(), this);
  FolderChModCritSect = std::make_unique<TQVCriticalSection>("FolderChModCritSect");
  TreeCritSect = std::make_unique<TQVCriticalSection>("TreeCritSect");
  CopiersCritSect = std::make_unique<TQVCriticalSection>("CopiersCritSect");
  // Copier threads add to these while the run's thread reads them: they
  // exist for the whole life of the object.
  FolderChModList = std::make_unique<TStringList>();
  FolderChModBlackList = std::make_unique<TStringList>();
  RemoveFoldersListL = std::make_unique<TThreadsafeStringList>();
  RemoveFoldersListR = std::make_unique<TThreadsafeStringList>();
  Checkpoint("SyPRCr1b");
}

tSyncProfileRun::~tSyncProfileRun() {
  RunPhase = rpFreeing;
  try {
    DoSomeFinishingThings(true);
    Checkpoint("DES1");
    CheckLogFileClosed();
    Checkpoint("DES2");
    CheckIfNotificationsNeedToBeSent(true, false);
  } catch (...) {
    // A destructor reports nothing further.
  }
  FreeMutex();
  Checkpoint("DES3");
  errorlist.reset();
  permerrorlist.reset();
  // The copier's thread may still refer to the run: it ends first.
  GlobalFileCopier.reset();
  FolderChModList.reset();
  FolderChModBlackList.reset();
  RemoveFoldersListL.reset();
  RemoveFoldersListR.reset();
  Meter.reset();
  {
    std::lock_guard<std::mutex> L(CopyIgnoresLock);
    CopyIgnores.clear();
  }
  if (FreeMonitorThread) {
    // The monitor made from a change list belongs to this run.
    delete TheMonitorThread;
    TheMonitorThread = nullptr;
    FreeMonitorThread = false;
  }
  dmPackageTransfer.reset();
  Checkpoint("DES7");
  FreeCopiers();
  Copiers.clear();
  Checkpoint("DES7a");
  SummaryInfo.reset();
  ThisRunsInfo = nullptr;
  Checkpoint("DES8");
  FolderChModCritSect.reset();
  CopiersCritSect.reset();
  TreeCritSect.reset();
  Checkpoint("DESI");
}

void tSyncProfileRun::Reset(bool KeepPrelogBuffer, bool KeepTravIfContinuous,
                            bool CanLeaveItemsForNextPart) {
  Checkpoint("RunRsetA");
  tSyncProfilePrepTwo::Reset(KeepPrelogBuffer, KeepTravIfContinuous, CanLeaveItemsForNextPart);
  ActionWasInvoked = false;
  FTPDisconnected = false;
  UnmountDetected = false;
  ResultsShownOrUnattendedFinishedOK = false;
  FinishingThingsDone = false;
  EndOfProfileCommunicated = false;
  ProfileWasStarted = false;
  IncompleteDiskFull = false;
  RunningWithoutDeletions = false;
  AbortedTooManyErrors = false;
  InsufficientFreeSpaceLeft = false;
  InsufficientFreeSpaceRight = false;
  if (SR) SR->ErrorsCreatingPackage = SR->ErrorsCopyingPackage = false;
  PackageTransferRunning = false;
  CheckExistingFilesRight = false;
  DestVolumeChanged = false;
  PackagesCopied = 0;
  PackageBytesCopied = 0;
  CopyToRightPath.clear();
  CopyToRightPathAW.clear();
  NothingDoneActually = false;
  ShareItemsReported = false;
  CompletedPreviousPackageTransfer = false;
  SendActionsLog = false;
  errorlist.reset();
  permerrorlist.reset();
  Meter.reset();
  if (GlobalFileCopier) GlobalFileCopier->Init(BuildCopySettings(), this);
  ProcessingFileMessage.clear();
  Checkpoint("RunRsetX");
}

void tSyncProfileRun::ResetVariables() {
  tSyncProfilePrepTwo::ResetVariables();
  // The record belongs to SummaryInfo.
  ThisRunsInfo = nullptr;
}

void tSyncProfileRun::PauseResume(bool AResume) {
  if (AResume != Paused.load()) return;
  if (!AResume) PausedSinceUTC = NowUTC();
  Paused = !AResume;
}

void tSyncProfileRun::NotifyTraversersAborting() {
  LeftTraverser.NotifyAborting();
  RightTraverser.NotifyAborting();
  // A side still connecting gives up its waits too.
  LeftTraverserBeingCreated.NotifyAborting();
  RightTraverserBeingCreated.NotifyAborting();
  NotifyDecisionTraversersAborting();
  // Called from other threads (a stop): the run may be freeing its pool.
  TCriticalSectionLock Lock(CopiersCritSect.get());
  for (auto& C : Copiers) {
    if (!C) continue;
    C->PrivateLeftTraverser.NotifyAborting();
    C->PrivateRightTraverser.NotifyAborting();
  }
}

void tSyncProfileRun::DisconnectFTP() {
  // The Internet traversers of this platform close their connection when
  // they are freed; the run only records that it is done with them.
  FTPDisconnected = true;
}

void tSyncProfileRun::SetProcessingFileMessage() {
  NotifyProcessingFile(ProcessingFileMessage, nullptr, false, false, true, true, true);
}

void tSyncProfileRun::SetRightManglingFlagsFromProfileOptions(TFileListEntry* Rec) {
  if (!Rec) return;
  if (IsFolderEitherSide(Rec) || ((Rec->LeftAttributes | Rec->RightAttributes) & faDirectoryBit))
    return;
  uint32_t Flags = Rec->Flags;
  if (CompressIndividuallyR) Flags |= 0x10;
  if (EncryptionLevel == 1 || EncryptionLevel == 2) {
    Flags += static_cast<uint32_t>(EncryptionLevel) * 256;
    if (!CompressIndividuallyR) Flags |= 0x80;
  }
  if (StoreTimestampInFileNameR) Flags |= 0x8;
  SetEntryFlags(Rec, Flags);
}

bool tSyncProfileRun::DeleteAllUnattendedIsOK() {
  if (UnattendedDeleteMaxPercent < 100 || !UA_DeleteFiles) return false;
  if (UnattendedDeleteMaxPercent >= DeleteAllPercent) return true;
  // The deleted files stay in their folder only on a local side: the side
  // says so, not its path (a local name may hold "://").
  if (DoMoveDeletedFilesIntoFolder && LeftFolderForDeletedFilesOK && RightFolderForDeletedFilesOK &&
      (!LeftToRight || !LeftisFTP) && (!RightToLeft || !RightIsFTP))
    return true;
  return ReadSettingString(u"UnattendedDeleteAllIsOK_IfDelPercIs100", u"Main") == u"YES";
}

bool tSyncProfileRun::ErrorHasOccurred() {
  if (WellRun == wrNo || Failed || AbortedTooManyErrors) return true;
  if (SR && (SR->ErrorsCreatingPackage || SR->ErrorsCopyingPackage)) return true;
  if (DoEnquireAborting(false, false)) return true;
  // Deletions withheld for safety: the sides were not made to agree.
  if (RunningWithoutDeletions) return true;
  // Records the database could not store: the next run decides without them.
  if (DatabaseIncomplete()) return true;
  return ResultTextMeansFailure(LastRunReport);
}

bool tSyncProfileRun::ErrorShouldBeShown() {
  if (ResultsShownOrUnattendedFinishedOK || EnoughErrorsShown || !ErrorHasOccurred()) return false;
  if (RunningUnattended && TotallySilent()) return false;
  return (!ActionWasInvoked && !NotStartedMsg.empty()) || !LastErrorMsg.empty();
}

namespace {
thread_local int32_t LastPosResult = 0;
}

int32_t tSyncProfileRun::PosKeepResult(const UnicodeString& SubStr, const UnicodeString& S) {
  if (SubStr.empty()) return LastPosResult = 1;
  const size_t P = S.find(SubStr);
  return LastPosResult = P == UnicodeString::npos ? 0 : static_cast<int32_t>(P) + 1;
}

int32_t tSyncProfileRun::PosKeepResult(char16_t C, const UnicodeString& S) {
  const size_t P = S.find(C);
  return LastPosResult = P == UnicodeString::npos ? 0 : static_cast<int32_t>(P) + 1;
}

tQVFolderTraverse* tSyncProfileRun::GetUnderlyingFTPTraverser(tQVFolderTraverse* Trav) {
  return GetUnderlyingInternetTraverser(Trav);
}

// ---------------------------------------------------------------------------
// Job mutex

// Two configurations may each hold a profile of one name, and each have
// a scheduler: the lock is the configuration's own.
UnicodeString ConfigurationMutexTag() {
  const UnicodeString Tag = OpenConfigurationTag();
  return Tag.empty() ? Tag : u"$cfg" + Tag;
}

UnicodeString tSyncProfileRun::JobMutexName(const UnicodeString& ProfileName) {
  UnicodeString N = u"Global\\quorvanta$zirb$profilerunningmutex$" +
                    MakeMutexNameSafe(ProfileName) + ConfigurationMutexTag();
  if (ReadSettingString(u"UserSpecificMutexes", u"Main") == u"1") {
    const UnicodeString User = GetUserNameSam();
    UnicodeString Escaped;
    for (char16_t C : User)
      if (C == u'\\')
        Escaped += u"___";
      else
        Escaped += C;
    N += u"$" + Escaped;
  }
  return N;
}

bool tSyncProfileRun::CreateJobMutex(const UnicodeString& ProfileName, int64_t& Handle,
                                     tSyncProfileRun* Run, std::unique_ptr<TNamedMutex>* Lock) {
  const UnicodeString Name = JobMutexName(ProfileName);
  int32_t Error = 0;
  std::unique_ptr<TNamedMutex> M = TNamedMutex::TryCreate(Name, Error);
  Handle = 0;
  if (!M && Error == NamedMutexAlreadyHeld && Run) {
    Sleep(100);
    M = TNamedMutex::TryCreate(Name, Error);
    // Still held: the caller says that the profile runs elsewhere.
    if (!M && Error != NamedMutexAlreadyHeld)
      ConsoleWarning(u"Failed to create mutex: " + Name + u", error code " + IntToStr(Error));
  } else if (!M && Error != NamedMutexAlreadyHeld) {
    ConsoleWarning(u"Failed to create mutex: " + Name + u", error code " + IntToStr(Error));
  }
  if (!M) return false;
  Handle = M->Handle();
  if (Run) {
    Run->FMutexName = Name;
    Run->FJobMutexLock = std::move(M);
  } else if (Lock) {
    *Lock = std::move(M);
  }
  return true;
}

bool tSyncProfileRun::ReserveMutex() {
  return CreateJobMutex(Name, JobMutex, this);
}

bool tSyncProfileRun::CheckIfMutexOK() {
  if (JobMutex != 0) return true;
  return ReserveMutex();
}

void tSyncProfileRun::FreeMutex() {
  if (JobMutex == 0 || JobMutex == SecondaryJobMutexMarker) return;
  if (TimerLogLevel >= 5)
    TimerLogLine(DateTimeToStr(Now()) + u" Closing Job Mutex for Profile " + Name);
  FJobMutexLock.reset();
  JobMutex = 0;
  FMutexName.clear();
}

bool tSyncProfileRun::ProfileJobMutexIsHeld(const UnicodeString& ProfileName) {
  int64_t Handle = 0;
  std::unique_ptr<TNamedMutex> Lock;
  if (!CreateJobMutex(ProfileName, Handle, nullptr, &Lock)) return true;
  return false; // Lock goes here, and with it the mutex.
}

// ---------------------------------------------------------------------------
// Hooks with a base behaviour

TStringList* tSyncProfileRun::NotifyStartPass() {
  // A host without a user interface shows no pass list.
  static thread_local TStringList Empty;
  Empty.Clear();
  return &Empty;
}

bool tSyncProfileRun::NotifyWaitBeforeNextPass(TDateTime& WaitingStartTime, tSyncResults* ASR) {
  (void)ASR;
  const bool Trace = (ProgramLoggingOptions() & 8192) && (ProgramLoggingOptions() & 32);
  auto TraceLine = [&](const char16_t* What) {
    if (Trace) LogLine(FormatDateTime(u"hh:nn:ss.zzz", Now()) + What);
  };
  TraceLine(u": Waiting Before Next Pass");
  const double AllowedSeconds = static_cast<double>(WaitMinutes) * 60.0;
  Status(u"Warte auf Dateizugriff");
  if (WaitingStartTime == 0) {
    WaitingStartTime = Now();
  } else if ((Now() - WaitingStartTime) * 86400.0 > AllowedSeconds) {
    TraceLine(u": Waiting Complete");
    return false;
  }
  for (int Round = 0; Round < 30; ++Round) {
    NotifyVariousStatus(u"Warte auf Dateizugriff (" +
                            FormatDateTime(u"hh:nn:ss", Now() - WaitingStartTime) + u")",
                        false);
    RunSleep(100);
    if (DoEnquireAborting(true, true)) return false;
  }
  TraceLine(u": Waiting Complete");
  return true;
}

void tSyncProfileRun::NotifyFunctionToBeCalledByProgressTimer(std::function<void()> Fc) {
  // No application object queues calls for the main thread here.
  if (Fc) Fc();
}

std::unique_ptr<tSyncProfileRun> tSyncProfileRun::CreateNewProfile() {
  // Complete, with its reset done, as every profile object is made.
  return Create<tSyncProfileRun>();
}

bool tSyncProfileRun::EnquireSpeedLimitActive() {
  return ObeySpeedLimit || AdvSpeedLimit.Active;
}

void tSyncProfileRun::ExplainNetworkError(int64_t Code) {
  if (NetworkErrorExplained) return;
  if (Code != 55 && Code != 64 && Code != 121 && Code != 1231) return;
  NetworkErrorExplained = true;
  UnicodeString Page = ReadSettingString(u"NetworkErrorHelpPage", u"Main");
  if (Page.empty()) Page = DefaultNetworkErrorHelpPage;
  // The console program has no browser to show the page in: the answer is
  // asked for the host's record only.
  if (!RunningUnattended)
    GlobalGetDecision(u"Es ist ein Netzwerkfehler aufgetreten.\nVon Microsoft gibt es weitere "
                      u"Informationen dazu.\nMöchten Sie die Informationsseite im Internet "
                      u"einsehen?",
                      u"Bitte bestätigen", true, false, 0);
  if (ThreadRunLogOpen()) {
    const UnicodeString Stars(72, u'*');
    LogLine(u"");
    LogLine(Stars);
    LogLine(u"Es ist ein Netzwerkfehler aufgetreten.\nBitte besuchen Sie folgende Seite von "
            u"Microsoft zu diesem Thema:");
    LogLine(Page);
    LogLine(Stars);
  }
}

// ---------------------------------------------------------------------------
// Services

bool tSyncProfileRun::IsErrorForVSS(int64_t Code) const {
  return SuppressReadErrors && (Code == 5 || Code == 32 || Code == 33);
}

bool tSyncProfileRun::FileTypeNeedsExclusiveAccess(const UnicodeString& Path) const {
  return PathNeedsExclusiveAccess(Path);
}
