// The run's side of its copiers: the settings they read and the sink they
// report to.
#include <atomic>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVFileCopy.h"
#include "QVFolderTraverse.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncExternalTool.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileSharedClass.h"
#include "SyncResults.h"
#include "SyncSliceChecksums.h"
#include "UserIO.h"

const TCopySettings& tSyncProfileRun::BuildCopySettings() {
  TCopySettings& S = CopySettings;
  S.StartedInThread = StartedInThread;
  S.RunningUnattended = RunningUnattended;
  S.TotallySilent = TotallySilent();
  S.MaxUnattendedErrors = EnquireMaxUnattendedErrors();
  S.ThreadPriority = ThreadPriority;
  S.TestIntegrityMode = TestIntegrityMode;
  S.SendActionsLog = SendActionsLog;
  SpeedJob.ObeySpeedLimit = ObeySpeedLimit;
  SpeedJob.SpeedLimit = SpeedLimit;
  SpeedJob.AdvSpeedLimit = AdvSpeedLimit;
  SpeedJob.IgnoreGlobalLimits = IgnoreGlobalLimits;
  SpeedJob.SpeedLimiterGroupID = SpeedLimiterGroupID;
  SpeedJob.LogSpeedLimit = ProgramSettings.FLogSpeedLimit;
  S.SpeedJob = &SpeedJob;
  if (!txtCopying.empty()) S.TxtCopying = txtCopying;

  S.LeftToRight = LeftToRight;
  S.RightToLeft = RightToLeft;
  S.DestinationsUnlisted = DontScanDest && !(LeftToRight && RightToLeft);
  // Each side as its traverser answers (never a wrapper of it); a side not
  // connected is taken for what its path says.
  auto SideOf = [](tQVFolderTraverse* T, bool Remote) {
    return T ? T->Capabilities() : Remote ? TSideCapabilities() : LocalSideCapabilities();
  };
  S.LeftSide = SideOf(TrueLeftTraverser, LeftisFTP);
  S.RightSide = SideOf(TrueRightTraverser, RightIsFTP);
  S.LeftHasSecurity = LeftHasSecurity;
  S.RightHasSecurity = RightHasSecurity;
  S.CopyToRightPath = CopyToRightPath;
  S.ThisRightPath = ThisRightPath;

  S.MoveFilesMode = MoveFilesMode;
  S.MoveByCopying = MoveByCopying;
  S.DoMoveDeletedFilesIntoFolder = DoMoveDeletedFilesIntoFolder;
  S.BypassOSFileBuffering = BypassOSFileBuffering;
  S.UseWindowsAPIForProfile = UseWindowsAPIForProfile;
  S.VerifyCopiedFilesWithMD5 = IsYesText(ReadSettingString(u"VerifyCopiedFilesWithMD5", u"Main"));
  S.AlwaysAppend = AlwaysAppend;
  S.DatabaseSafe = DatabaseSafe;
  S.VerifyAfterCopy = VerifyAfterCopy;
  S.RetryOnFailedVerification = RetryOnFailedVerification;
  S.CheckExistenceDuringCopying = CheckExistenceDuringCopying;
  S.CompareAgainDuringCopying = CompareAgainDuringCopying;
  S.DontReplaceFiles = DontReplaceFiles;
  S.ExactMirrorOverwritesNewerFiles = ExactMirrorOverwritesNewerFiles;
  S.SuppressReadErrors = SuppressReadErrors;
  S.Wait = Wait;
  S.TolerateDisconnections = TolerateDisconnections;
  S.WaitMinutes = WaitMinutes;
  S.RecycleOverwrittenFiles = RecycleOverwrittenFiles;
  S.RecycleDeletedFiles = RecycleDeletedFiles;
  S.MultipleVersions = MultipleVersions;
  S.VersioningOnlyRight = VersioningOnlyRight;
  S.DeleteOlderVersionsPermanently = DeleteOlderVersionsPermanently;
  S.ResetArchiveFlags = ResetArchiveFlags;
  S.ConflictsAddDollar = ConflictsAddDollar;
  S.ConflictsAddNumber = ConflictsAddNumber;
  S.ConflictsAddUser = ConflictsAddUser;
  S.ConflictsAddTime = ConflictsAddTime;

  S.EncryptionLevel = EncryptionLevel;
  S.DecryptR2L = DecryptR2L;
  S.UnzipAll = UnzipAll;
  S.ZipDirectlyToDest = ZipDirectlyToDest;
  S.UseZIPPackages = UseZIPPackages;
  S.UseRemoteUnzipService = UseRemoteUnzipService;
  S.UseProfileNameForPackage = UseProfileNameForPackage;
  S.ZipTopLevelFoldersSeparately = ZipTopLevelFoldersSeparately;
  S.DontTimestampZIPs = DontTimestampZIPs;
  S.ReplaceZIPPackages = ReplaceZIPPackages;
  S.FlatRightSide = FlatRightSide;
  S.FilesPerPackage = FilesPerPackage;
  S.MaxSizeForPackage = MaxSizeForPackage;
  S.ProfileName = Name;
  S.IncomingPackagesFolder = IncomingPackagesFolderName;
  S.PartialFileUpdating = PartialFileUpdating;
  S.UseRemoteMD5Service = UseRemoteMD5Service;
  S.PartialRemoteOneByOne = PartialRemoteOneByOne;
  S.StoreTimestampInFileNameR = StoreTimestampInFileNameR;
  S.FilenameEncodingEvenIfNotSynthetic = FilenameEncodingEvenIfNotSynthetic;
  S.MangleUTC = MangleUTC;
  S.PartialFastMode = PartialFastMode;
  S.DontFallBackFromPartial = DontFallBackFromPartial;
  S.AutoResume = AutoResume;
  S.SplitLargeFiles = SplitLargeFiles;
  S.CPStrategy = uint8_t(CPStrategy);
  S.NewCPInterval = uint8_t(NewCPInterval);
  S.RemoveCheckpoints = uint8_t(RemoveCheckpoints);
  S.BuildAllIncrementalsAgainstCheckpoints = BuildAllIncrementalsAgainstCheckpoints;
  S.RemoveOldIncrementals = RemoveOldIncrementals;
  S.KeepOnlyXIfAllBlocksChange = KeepOnlyXIfAllBlocksChange;
  S.RemoveIncrementalsOlderThanDays = RemoveIncrementalsOlderThanDays;
  S.MaxVersions = MaxVersions;
  S.MinPartialSize =
      StrToInt64Def(UTF8Decode(ReadSettingAnsi(u"MinPartialSize", u"Main")), DefaultMinPartialSize);
  const AnsiString Masks8 = ReadSettingAnsi(u"NotForPartialMasksUtf8", u"Main");
  S.NotForPartialMasks = !Masks8.empty()
                             ? UTF8Decode(Masks8)
                             : UTF8Decode(ReadSettingAnsi(u"NotForPartialMasks", u"Main"));

  S.CompressIndividuallyR = CompressIndividuallyR;
  S.ZipCompressionLevel = ZipCompressionLevel;
  S.MaxPackageSize = MaxPackageSize;
  S.ZIPEncryption = ZIPEncryption();
  S.ZIPEncryptionType = ZIPEncryptionType();
  S.EncryptionPassword = EncryptionPassword;
  S.NotToZipMasks = ProgramSettings.NotToZipMasks;
  S.ThisLeftPath = ThisLeftPath;
  S.ExternalCopyingTool = ExternalCopyingTool;
  {
    const UnicodeString* Vars[] = {&ExternalToolVar1, &ExternalToolVar2, &ExternalToolVar3,
                                   &ExternalToolVar4, &ExternalToolVar5, &ExternalToolVar6};
    for (int K = 0; K < 6; ++K)
      S.ExternalToolVars[K] = *Vars[K];
  }
  S.Rsync = TRsyncParameters();
  if (IsBuiltInRsyncTool(ExternalCopyingTool)) {
    // User, host, port, password and key come from the remote side where
    // the profile does not give them.
    TRsyncParameters& P = S.Rsync;
    P.LeftIsRemote = LeftisFTP;
    P.RightIsRemote = RightIsFTP;
    P.RsyncPath = ProgramSettings.RsyncPath;
    const bool Right = RightIsFTP || !LeftisFTP;
    const TFTPSettings& F = Right ? RightFTPSettings : LeftFTPSettings;
    UnicodeString Scheme, Host, Path, User, Password;
    ParseUrlParts(Right ? ThisRightPath : ThisLeftPath, true, false, Scheme, Host, Path, User,
                  Password);
    UnicodeString Port;
    const size_t Colon = Host.rfind(u':');
    if (Colon != UnicodeString::npos && Host.find(u']', Colon) == UnicodeString::npos) {
      Port = Host.substr(Colon + 1);
      Host.erase(Colon);
    }
    if (F.FTPPort > 0) Port = IntToStr(int64_t(F.FTPPort));
    if (RSyncPort != 0) Port = IntToStr(int64_t(RSyncPort));
    if (Port.empty() && ExternalCopyingTool == "rsync_ssh_internal") Port = u"22";
    P.Port = Port;
    P.User = !S.ExternalToolVars[0].empty() ? S.ExternalToolVars[0] : User;
    P.Host = !S.ExternalToolVars[1].empty() ? S.ExternalToolVars[1] : Host;
    S.ExternalToolVars[0] = P.User;
    S.ExternalToolVars[1] = P.Host;
    P.Password = !ExternalToolPassword.empty() ? ExternalToolPassword : Password;
    P.PrivateKeyFile = !RSyncPrivateKeyFile.empty()
                           ? RSyncPrivateKeyFile
                           : RsyncKeyFor(UTF8DecodeLenient(F.sCertificateName));
    const char* Home = getenv("HOME");
    if (Home && *Home) P.KnownHostsFile = FromNative(std::string(Home) + "/.ssh/known_hosts");
    P.Share = SshShare;
  }
  S.FilenameEncryption = FilenameEncryption;
  S.ProfileMainThreadId = ProfileMainThreadId;
  S.RunID = RunID;

  S.DontMirrorTimestamps = DontMirrorTimestamps;
  S.PreserveLastAccess = PreserveLastAccess;
  S.CopyADS = CopyADS;
  S.SplitResourceForks = SplitResourceForks;
  S.AppleDoublePrefix = AppleDoublePrefix;
  StreamsNotKeptReported = false;
  S.StripReadOnlyAttr = StripReadOnlyAttr;
  S.UseReferenceList = UseReferenceList;
  S.DetectUnchangedLeft = DetectsUnchanged(false);
  S.DetectUnchangedRight = DetectsUnchanged(true);
  S.DetectServerSizeMods = DetectServerSizeMods;
  S.RedownloadServerModifiedUploads = RedownloadServerModifiedUploads;
  S.ProcessSecurity = ProcessSecurity();
  S.CopyOwner = CopyOwner();
  S.CopyGroup = CopyGroup();
  S.CopyPermissions = CopyPermissions();
  S.StripUnknownSIDs = StripUnknownSIDs();
  S.CopyInheritedAsExplicitIfNecessary = CopyInheritedAsExplicitIfNecessary();
  S.TranslateSIDs = TranslateSIDs();
  S.TargetDomain = TargetDomain;
  S.TakeOwnershipAllowed = TakeOwnershipAllowed;
  return S;
}

// ---------------------------------------------------------------------------
// Progress and log lines

void tSyncProfileRun::CopierStatus(int32_t Row, int32_t Column, const UnicodeString& Text) {
  NotifyParallelCopyingStatus(Row, Column, Text);
}

void tSyncProfileRun::CopyingFile(const UnicodeString& Name, const UnicodeString& FullName) {
  NotifyCopyingFile(Name, FullName);
}

void tSyncProfileRun::MovingFile(const UnicodeString& Name) {
  NotifyMovingFile(Name);
}

void tSyncProfileRun::FileProgressStart(bool ByBytes, int64_t Total, int64_t Position,
                                        bool CanProcessMessages) {
  NotifyInitProgressForFile(ByBytes, Total, Position, CanProcessMessages);
}

void tSyncProfileRun::RetryingFile(const UnicodeString& Text, TFileCopyClass* Copier) {
  NotifyProcessingFile(Text, Copier);
}

bool tSyncProfileRun::MeterBytes(int64_t Count, int64_t FromTick, int64_t ToTick, int64_t Total) {
  if (!Meter) return false;
  Meter->RegisterBytesCopied(Count, FromTick, ToTick, Total);
  return true;
}

void tSyncProfileRun::TotalCopyProgress(int64_t EffectivePosition, int64_t FileTotal,
                                        bool OwnThread) {
  // The results count finished files; each copier adds its current one.
  if (!SR || OwnThread) return;
  if (FileTotal > 0) NotifyUpdateFileCopyingProgress(EffectivePosition, FileTotal);
  int64_t Overall = SR->BytesCopiedL2R.load() + SR->BytesCopiedR2L.load() + EffectivePosition;
  if (SR->TotalBytesToCopy > 0 && SR->TotalBytesToCopy < Overall) Overall = SR->TotalBytesToCopy;
  NotifyUpdateTotalCopyingProgress(SR.get(), Overall);
  UpdateETA(Overall);
}

void tSyncProfileRun::ActionLogLine(const UnicodeString& Line) {
  LogAction(Line);
}

// ---------------------------------------------------------------------------
// Errors and the run's state

bool tSyncProfileRun::AskAborting(bool CanOverrideAndFix, bool CanNotifyAborting) {
  return DoEnquireAborting(CanOverrideAndFix, CanNotifyAborting);
}

bool tSyncProfileRun::RunAborted() const {
  return Aborted || FullAbort;
}
bool tSyncProfileRun::RunFailed() const {
  return Failed;
}
void tSyncProfileRun::NotifyRunAborting() {
  NotifyAborting();
}
void tSyncProfileRun::MarkRunAborted() {
  Aborted = true;
}
void tSyncProfileRun::MarkRunFailed() {
  Failed = true;
}
bool tSyncProfileRun::AbortAfterError() const {
  return AbortAfterThisError;
}
void tSyncProfileRun::SetAbortAfterError(bool Abort) {
  AbortAfterThisError = Abort;
}
int32_t tSyncProfileRun::WritingErrors() const {
  return FileWritingErrors;
}
void tSyncProfileRun::AddWritingErrors(int32_t Delta) {
  FileWritingErrors += Delta;
}
void tSyncProfileRun::NoteDestVolumeChanged() {
  DestVolumeChanged = true;
}
void tSyncProfileRun::ErrorSound() {
  NotifyErrorSound();
}
void tSyncProfileRun::NetworkErrorHappened(int64_t Code) {
  ExplainNetworkError(Code);
}
void tSyncProfileRun::FileFailed() {
  CountFileWithErrors();
}
void tSyncProfileRun::UseAutoResume() {
  AutoResume = true;
}

// ---------------------------------------------------------------------------
// Questions

bool tSyncProfileRun::ProblemDecided(TProblemKinds Kind, bool& Decision) const {
  if (!ProblemAsked[Kind]) return false;
  Decision = ProblemDecision[Kind];
  return true;
}

int32_t tSyncProfileRun::HandleProblem(TProblemKinds Kind, const UnicodeString& Source,
                                       const UnicodeString& Dest, bool Flag, int64_t SrcSize,
                                       int64_t DstSize, TFileTime SrcDate, TFileTime DestDate) {
  return HowToHandleProblem(Kind, Source, Dest, Flag, SrcSize, DstSize, SrcDate, DestDate);
}

bool tSyncProfileRun::Decide(const UnicodeString& Question, bool Default, bool CanCancel,
                             int32_t Timeout) {
  return GlobalGetDecision(Question, u"Bitte bestätigen", Default, CanCancel, Timeout, true);
}

void tSyncProfileRun::WarnUser(const UnicodeString& Text) {
  GlobalWarning(Text);
}

// ---------------------------------------------------------------------------
// The sides

bool tSyncProfileRun::SideFileExists(const UnicodeString& Path, bool IsLeft) const {
  return SyncFileExists(Path, IsLeft);
}

bool tSyncProfileRun::ListingAnswersExistence(const TFileListEntry* E, const UnicodeString& Dest,
                                              bool DestIsRight) {
  if (!E || (DestIsRight ? E->GetExistsRight() : E->GetExistsLeft())) return false;
  tQVFolderTraverse* T = DestIsRight ? RightTraverser : LeftTraverser;
  // A folder of this computer answers a stat at once.
  if (!T || T->Capabilities().Local) return false;
  if (ExtractFileNameAny(Dest) != E->GetName(false)) return false;
  UnicodeString Folder = ExtractFilePathAny(Dest);
  const TFileListEntry* Up = E->Parent;
  for (int32_t Depth = 0; Depth < 4096; ++Depth) {
    while (!Folder.empty() && (Folder.back() == u'/' || Folder.back() == u'\\'))
      Folder.pop_back();
    const UnicodeString Rel =
        DestIsRight ? RemoveRightBasePath(Folder, false) : RemoveLeftBasePath(Folder, false);
    if (ListingWasWhole(DestIsRight, Rel)) return true;
    // A folder the side did not hold at the scan held nothing: the
    // listing of the folder above it answers.
    if (!Up || (DestIsRight ? Up->GetExistsRight() : Up->GetExistsLeft()) || Rel.empty())
      return false;
    Up = Up->Parent;
    Folder = ExtractFilePathAny(Folder);
  }
  return false;
}

void tSyncProfileRun::NoteFolderMade(const UnicodeString& Path, bool IsRight) {
  NoteWholeListing(IsRight,
                   IsRight ? RemoveRightBasePath(Path, false) : RemoveLeftBasePath(Path, false));
}

bool tSyncProfileRun::MakePathExist(const UnicodeString& Path, int32_t& Counter, bool IsRight,
                                    bool DoIgnore) {
  return SyncMakeSurePathExists(Path, Counter, IsRight, DoIgnore);
}

tQVFolderTraverse* tSyncProfileRun::NewSideTraverser(bool Left) {
  UnicodeString Path = Left ? RealLeftPath : RealRightPath;
  // Each side's own part in the run: the left reads when copying to the
  // right, the right when copying to the left.
  return CreateTraverser(Path, Left ? LeftFTPSettings : RightFTPSettings,
                         {.isSrc = Left ? LeftToRight : RightToLeft,
                          .isDst = Left ? RightToLeft : LeftToRight,
                          .isLeft = Left,
                          .NoSubsMeansNoChDirAllowed = true});
}

bool tSyncProfileRun::KeepOldVersion(const UnicodeString& Path, const UnicodeString& BasePath,
                                     bool IsRight, TFileListEntry* Rec, TFileTime FileDate,
                                     UnicodeString& KeptAs) {
  return KeepVersionBeforeReplace(Path, BasePath, IsRight, Rec, FileDate, KeptAs);
}

bool tSyncProfileRun::RecycleReplaced(const UnicodeString& Path) {
  return RecycleReplacedFile(Path);
}

bool tSyncProfileRun::NoteNewFile(dev_t Dev, const UnicodeString& Folder) {
  return DurabilityBarrier.Note(Dev, Folder);
}

void tSyncProfileRun::RedecideEntry(TFileListEntry* Entry, bool AllowDeleteFromSource) {
  TagFile(Entry, AllowDeleteFromSource);
}

void tSyncProfileRun::OneFileLessToCopy(bool Left) {
  std::atomic<int32_t>& Count = Left ? LeftFileCountToCopy : RightFileCountToCopy;
  int32_t c = Count.load();
  while (c > 0 && !Count.compare_exchange_weak(c, c - 1)) {
  }
}

UnicodeString tSyncProfileRun::EncryptedPath(const UnicodeString& BasePath,
                                             const UnicodeString& SubPath, bool IsRight,
                                             TFileListEntry* Entry) {
  return PossiblyEncryptPath(BasePath, SubPath, IsRight, false, u"\\", Entry, false);
}

bool tSyncProfileRun::TakeOwnershipOf(const UnicodeString& Path, bool ItemExists) {
  return PerformTakeOwnership(Path, ItemExists);
}

int64_t tSyncProfileRun::DeleteSourceFile(const UnicodeString& Path, const UnicodeString& BasePath,
                                          int32_t* FolderCounter, int32_t* RenameCounter,
                                          int32_t* DeleteCounter, bool Recycle, TFileTime FileDate,
                                          bool IsRight, int32_t SplitCount,
                                          tQVFolderTraverse* Traverser, TFileListEntry* Rec) {
  return FileDelete(Path, BasePath, FolderCounter, RenameCounter, DeleteCounter, Recycle, false,
                    FileDate, IsRight, SplitCount, Traverser, Rec);
}

int64_t tSyncProfileRun::FileDelete(const UnicodeString& Path, const UnicodeString& BasePath,
                                    int32_t* FolderCounter, int32_t* RenameCounter,
                                    int32_t* DeleteCounter, bool Recycle,
                                    bool DeleteOlderVersionsPermanently, TFileTime FileDate,
                                    bool isRight, int32_t SplitCount, tQVFolderTraverse* Traverser,
                                    TFileListEntry* Row) {
  int32_t Folders = 0, Renames = 0, Deletes = 0;
  bool Really = false;
  return FileDelete(Path, BasePath, FolderCounter ? *FolderCounter : Folders,
                    RenameCounter ? *RenameCounter : Renames,
                    DeleteCounter ? *DeleteCounter : Deletes, !DeleteOlderVersionsPermanently, true,
                    Recycle, false, FileDate, isRight, false, false, SplitCount, Really, Traverser,
                    false, Row);
}

void tSyncProfileRun::NoteZipPackageError() {
  if (SR) SR->ErrorsCreatingPackage = true;
}

bool tSyncProfileRun::ZipPackageErrorOccurred() const {
  return SR && SR->ErrorsCreatingPackage.load();
}

int64_t tSyncProfileRun::DeleteVersionFile(const UnicodeString& Path, TFileTime FileDate,
                                           tQVFolderTraverse* Traverser, TFileListEntry* Row) {
  return FileDelete(Path, ThisRightPath, nullptr, nullptr, nullptr, RecycleDeletedFiles,
                    DeleteOlderVersionsPermanently, FileDate, true, 0, Traverser, Row);
}

bool tSyncProfileRun::HasStateDatabase() const {
  return Database != nullptr;
}

tSyncDatabase* tSyncProfileRun::StateDatabase() {
  return Database.get();
}

void tSyncProfileRun::AddPartialUpdateBytes(bool Written, bool LeftToRight, int64_t Count) {
  if (!SR) return;
  auto Add = [Count](int64_t& Field) { std::atomic_ref<int64_t>(Field).fetch_add(Count); };
  if (Written) {
    Add(SR->TotalBytesCopiedInPartialUpdating);
    Add(LeftToRight ? SR->TotalBytesCopiedInPartialUpdatingL2R
                    : SR->TotalBytesCopiedInPartialUpdatingR2L);
  } else {
    Add(SR->TotalBytesSkippedInPartialUpdating);
    Add(LeftToRight ? SR->TotalBytesSkippedInPartialUpdatingL2R
                    : SR->TotalBytesSkippedInPartialUpdatingR2L);
  }
}

int64_t tSyncProfileRun::CopyBufSize(const TFileCopyClass* Self) {
  int64_t Wanted = 0;
  if (GlobalFileCopier && GlobalFileCopier.get() != Self) Wanted = GlobalFileCopier->BufSize;
  if (Wanted <= 0) Wanted = EnquireBufSize();
  return Wanted;
}

// ---------------------------------------------------------------------------
// The copy thread

void tSyncProfileRun::EnterCopyThread() {
  CurrentThreadAbortFlag = GetAbortFlagPointer();
  ThreadSIDMappingList = FSIDMappingList.get();
  SetCaseSensitiveMode(CaseSensitiveMode);
  ThreadProtocolLogName() = u"-COPYING-" + MakeValidFileName(Name) + u" (started " +
                            MakeValidFileName(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", StartedAt)) +
                            u")";
}

void tSyncProfileRun::RowActions(TFileCopyClass& C, int64_t& Result) {
  PerformVariousFileActions(C.PFileRec, C.TheCopyMode, C.Source, C.Dest, C.RightSubPath, &Result,
                            C.SrcSize, C.DstSize, C.SrcDate, C.DestDate, C.PassKind,
                            C.SuppressRightSideLoggingIfError,
                            C.PrivateLeftTraverser ? C.PrivateLeftTraverser : LeftTraverser,
                            C.PrivateRightTraverser ? C.PrivateRightTraverser : RightTraverser, &C);
}

void tSyncProfileRun::CopierAvailable() {
  {
    // One copier: the run's thread is woken once the rows out are down to
    // the one being copied, so that it hands out the next rows together and
    // sleeps once per few rows. Its waits are bounded whatever it misses.
    const std::lock_guard<std::mutex> Lock(CopyTurnMutex);
    if (CopyTurnsGiven - CopyTurnsEnded > 1) return;
  }
  ThreadAvailableEvent.SetEvent();
}

void tSyncProfileRun::WaitForCopier(uint32_t Ms) {
  ThreadAvailableEvent.WaitFor(Ms);
}
