// The action phase of a run: the job mutex, the remote connections, the
// free-space check, the copier set-up and the copying pass, with the
// nothing-to-do and failure endings.
#include <unistd.h>

#include "BasicsPaths.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "ProtocolRecords.h"
#include "QVFolderTraverse.h"
#include "QVUtilsConfig.h"
#include "SideQuirks.h"
#include "SyncFileStuffTexts.h"
#include "SyncProfileEvents.h"
#include "SyncExternalTool.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "TextFiles.h"
#include "UserIO.h"

namespace {

int64_t CheckedAdd(int64_t A, int64_t B) {
  int64_t R;
  if (__builtin_add_overflow(A, B, &R)) throw ERunException(u"Integer overflow in CheckFreeSpace");
  return R;
}

int64_t CheckedSub(int64_t A, int64_t B) {
  int64_t R;
  if (__builtin_sub_overflow(A, B, &R)) throw ERunException(u"Integer overflow in CheckFreeSpace");
  return R;
}

UnicodeString PadLeft(const UnicodeString& S, size_t Width) {
  return S.size() >= Width ? S : UnicodeString(Width - S.size(), u' ') + S;
}

} // namespace

uint16_t tSyncProfileRun::ScheduledPasses() {
  uint16_t Set = 0;
  auto Add = [&Set](TPassKinds K) { Set = uint16_t(Set | (1u << K)); };
  if (RenameFoldersL > 0 || RenameFoldersR > 0) Add(tRenameFolders);
  const bool DeletionsDue = !UsingRealTimeIndividualEvents || RightFileCountToDelete > 0 ||
                            LeftFileCountToDelete > 0 || RightFileCountToCleanOV > 0;
  const bool DeleteFirst = DeleteBeforeCopying || NeedToDeleteBeforeCopying;
  if (DeletionsDue && DeleteFirst) Add(tDeleteFilesFirst);
  Add(tCopyAll);
  if (DeletionsDue && !DeleteFirst) Add(tDeleteFilesLast);
  // tSetFolderProps runs only on macOS.
  Add(tDone);
  return Set;
}

bool tSyncProfileRun::CheckSideFreeSpace(bool Right, int64_t Needed) {
  const bool Remote = Right ? RightIsFTP : LeftisFTP;
  const bool Detected = Right ? RightSpaceDetectedOK : LeftSpaceDetectedOK;
  const int64_t Free = Right ? RightFree : LeftFree;
  const UnicodeString FreeText =
      (Remote || !Detected) ? UnicodeString(u"unbekannt") : FormatByteSizeWithBytes(Free);
  LogLine((Right ? UnicodeString(u"Freier Platz auf der rechten Seite")
                 : UnicodeString(u"Freier Platz auf der linken Seite ")) +
          u": " + PadLeft(FreeText, 10) + u", benötigt: " +
          PadLeft(FormatByteSizeWithBytes(Needed), 10));
  bool& Insufficient = Right ? InsufficientFreeSpaceRight : InsufficientFreeSpaceLeft;
  Insufficient = CheckFreeSpace && Detected && Free < Needed;
  if (!Insufficient) return true;
  NotifyErrorSound();
  if (RunningUnattended) {
    LogLine(u"Freier Platz scheint UNZUREICHEND zu sein - es wird aufgrund des unbeaufsichtigten "
            u"Modus fortgefahren!");
    return true;
  }
  const UnicodeString Question =
      (Right ? u"Der freie Speicherplatz auf dem rechten Pfad " + RealRightPath
             : u"Der freie Speicherplatz auf dem linken Pfad " + OneLeftDrive) +
      u" scheint nicht auszureichen.\n\nDas Betriebssystem meldet " + FreeText +
      u" freien Platz, aber wir brauchen " + FormatByteSizeWithBytes(Needed) +
      u".\n\nTrotzdem fortfahren?";
  if (!GlobalGetDecision(Question, u"Bitte bestätigen", false, false, 0)) {
    LogLine(u"\nBenutzerabbruch wegen unzureichenden Speicherplatzes\n");
    return false;
  }
  LogLine(u"\nBenutzer fährt fort trotz unzureichenden Speicherplatzes");
  return true;
}

bool tSyncProfileRun::CheckFreeSpaceBeforeCopying() {
  DetermineFreeSpaceAndDriveCharacteristics();
  int64_t NeedLeft, NeedRight;
  auto LeftWithDeletions = [this] {
    return CheckedAdd(CheckedSub(RightAddBytes, LeftDeleteBytes), LeaveSpaceOnLeft);
  };
  if (!MultipleVersions) {
    NeedLeft = LeftWithDeletions();
    NeedRight = CheckedAdd(CheckedSub(LeftAddBytes, RightDeleteBytes), LeaveSpaceOnRight);
  } else {
    NeedRight = LeftAddBytes;
    NeedLeft = VersioningOnlyRight ? LeftWithDeletions() : RightAddBytes;
  }
  NeedLeft = std::max<int64_t>(NeedLeft, 0);
  NeedRight = std::max<int64_t>(NeedRight, 0);
  LeaveSpaceOnLeft = LeaveSpaceOnRight = 0;
  if (!CheckSideFreeSpace(false, NeedLeft)) return false;
  if (!CheckSideFreeSpace(true, NeedRight)) return false;
  LogLine(UnicodeString());
  return true;
}

void tSyncProfileRun::SetUpCopiers() {
  // A side whose files only a built-in tool moves (rsync) names that tool.
  for (bool Right : {false, true}) {
    if (!(Right ? RightIsFTP : LeftisFTP)) continue;
    const TProtocolRecord* R = FindProtocol((Right ? RightFTPSettings : LeftFTPSettings).FTPMethod);
    if (R && *R->CopyingTool) ExternalCopyingTool = R->CopyingTool;
  }
  if (!ExternalCopyingTool.empty() && ExternalCopyingTool != "rsync_ssh_internal" &&
      ExternalCopyingTool != "rsync_direct_internal" &&
      !TExternalToolManager(ExternalCopyingTool).Found())
    // A tool without a definition: copying without it would not be what
    // the profile asks for.
    throw ERunException(u"Das externe Kopierprogramm " + UTF8DecodeLenient(ExternalCopyingTool) +
                        u" ist nicht verfügbar.");
  UsingThreads = !UseZIPPackages && MaxParallelCopiers >= 1;
  if (RSyncPort != 0) MaxParallelCopiers = 1;
  for (bool Right : {false, true}) {
    if (!(Right ? RightIsFTP : LeftisFTP)) continue;
    const AnsiString& Name = (Right ? RightFTPSettings : LeftFTPSettings).sExternalProtocolName;
    if (const TProviderQuirk* Q = FindProviderQuirk(skExternal, Name)) {
      if (Q->OneCopier) MaxParallelCopiers = 1;
      if (Q->NoCopierThread) UsingThreads = false;
    }
  }
  if (UsingThreads && MaxParallelCopiers == 1 && !IsMainThread) UsingThreads = false;
  if (UsingThreads && GlobalTM && MaxParallelCopiers > 1)
    ThreadsReservedForExternalTool =
        ExternalToolMaxParallel < MaxParallelCopiers ? ExternalToolMaxParallel : 0;
  CopiersNeedSeparateFTPTravs = UsingThreads;
  if (MaxParallelCopiers == 1 &&
      ((LeftisFTP && CapabilitiesOfSide(RealLeftPath, LeftFTPSettings).CopierSharesConnection) ||
       (RightIsFTP && CapabilitiesOfSide(RealRightPath, RightFTPSettings).CopierSharesConnection)))
    CopiersNeedSeparateFTPTravs = false;
  NotifySetupCopyingStatusWindow();
  if (UsingThreads && MaxParallelCopiers > 1)
    NotifyCreateParallelCopyingGrid(MaxParallelCopiers, 4);
}

void tSyncProfileRun::RunCopyingPass() {
  struct TFreeCopiers {
    tSyncProfileRun* P;
    ~TFreeCopiers() {
      P->GlobalTM = nullptr;
      P->FreeCopiers();
    }
  } Guard{this};
  Checkpoint("Action-A");
  InitProblemHandling();
  if (!CopyToRightPath.empty()) {
    ThisRightPath = CopyToRightPath;
    for (TFileListEntry* E : FileList ? *FileList : TFileListEntryList())
      if (E->CopyMode != cmMove && E->CopyMode != cmDelete && E->CopyMode != cmDeleteFromSource &&
          E->CopyMode != cmRename)
        E->SetRightBasePathW(CopyToRightPath);
  }
  if (CheckDestWriteable || CheckExistingFilesRight) CheckDestinationFiles();
  if (PartialFileUpdating && UseRemoteMD5Service && !PartialRemoteOneByOne)
    SendRemoteMD5Request(UnicodeString(), RealRightPath, false, RightTraverser, RightIsFTP);
  if (VolumeShadowMode == vsAll && MoveFilesMode == mmCopy)
    CreateVolumeShadows(LeftFileCountToCopy > 0, RightFileCountToCopy > 0, EnquireAbortFlag(),
                        TotalSteps + 1);
  Checkpoint("Action-B");
  RecountFilesToDelete();
  CopyFiles();
  Checkpoint("Action-C");
  NotifyProcessingFile(u"Profilausführung abgeschlossen.", nullptr, false, false, false, false,
                       false);
  (void)ThreadRunLog().IOResult();
  FreeVolumeShadows();
  (void)ThreadRunLog().IOResult();
  if (!DoEnquireAborting(true, true) && !UserHasClickedSkipOrAbort) DatabaseMustBeOutdated = false;
}

bool tSyncProfileRun::Action(bool CanShowPreviewAgain, bool& ShowPreviewAgain) {
  Checkpoint("Action-0");
  bool Result = false;
  if (!CheckIfMutexOK()) {
    ShowPreviewAgain = true;
    ConsoleError(u"Not running " + Name + u" because it is still running in another process.");
    return false;
  }
  try {
    Checkpoint("Action-1");
    RunPhase = rpMainAction;
    ActionWasInvoked = true;
    TooManyReplacements = false;
    NotStartedMsg.clear();
    NotifyDisableStartButtons();
    ShowPreviewAgain = false;
    NotifyPreparatoryStep(TotalSteps + 1, TotalSteps, 0, u"läuft", false, false, false);
    if (ShowAllInPreview) DontAddFiles = DontReplaceFiles = false;

    Checkpoint("Action-2");
    try {
      for (tQVFolderTraverse* T : {LeftTraverser.get(), RightTraverser.get()})
        if (tQVFolderTraverse* Net = GetUnderlyingFTPTraverser(T)) CheckConnectionWithRetries(Net);
    } catch (const std::exception& E) {
      LogLine(u"Exception: " + ExceptionMessage(E));
    }

    Checkpoint("Action-3");
    if (LabelTargetVolume && !TargetVolumeLabel.empty() && LeftToRight != RightToLeft)
      // Linux has no settable label on a folder's volume from here.
      LogLine(u"Error setting the target volume label to " + TargetVolumeLabel +
              u": not supported on this system");
    if (!RunningUnattended && !UsingRealTimeData) LastRun = StartedAt;
    if (ThisContinuesPartialRun || !ThisPartIsComplete) {
      LogLine(UnicodeString());
      LogLine(u"TEIL " + IntToStr(PartCounter) +
              (ThisPartIsComplete ? UnicodeString(u" (last part)\n") : UnicodeString(u"\n")));
    }

    Checkpoint("Action-4");
    InsufficientFreeSpaceLeft = InsufficientFreeSpaceRight = false;
    if (!CheckFreeSpaceBeforeCopying()) {
      // The user stopped the run for lack of space: a run with nothing done.
      Checkpoint("Action-N");
      Result = true;
      WellRun = wrYes;
      if (!RunningUnattended && IsMainThread) {
        NotifyErrorSound();
        GlobalWarning(u"Es wurden keine Dateien kopiert oder Ordner angelegt.");
      }
      LastRunReportSet = true;
      LastRunReport = ProgressPrefix + NothingToDoText;
      NothingToDoReported = true;
      LogLine(LastRunReport);
      NotStartedMsg = LastRunReport;
      CloseTheDatabase();
      LastRunNoError = LastRun;
      DoSomeFinishingThings(false);
      return true;
    }

    Checkpoint("Action-5");
    try {
      SpecialSafetyChecks(CanShowPreviewAgain, ShowPreviewAgain);
    } catch (const ESpecialSafety&) {
      throw;
    } catch (const std::exception& E) {
      LogLine(u"Exception: " + ExceptionMessage(E));
    }
    NotifyBusy(true);
    Checkpoint("Action-6");
    UploadRunningJobDetails();
    SetUpCopiers();
    RunCopyingPass();
    if (chdir(Native(ProgramFolder()).c_str()) != 0) {
      // The program's folder is only where relative paths resolve; the run
      // itself uses absolute paths.
    }
    NotifyBusy(false);
    Result = true;
    Checkpoint("Action-D");
    DoSomeFinishingThings(false);
  } catch (const ESpecialSafety& E) {
    Checkpoint("ActionX");
    const UnicodeString Msg = E.Message();
    if (!TooManyReplacements) {
      const UnicodeString Hint =
          u"Um Dateilöschungen im unbeaufsichtigten Modus zu erlauben, bearbeiten Sie das "
          u"Profil\nbitte im Fortgeschrittenen Modus und gehen Sie zu den Optionen "
          u"Sicherheit->Unbeaufsichtigt.\nDort müssen die obersten vier Haken gesetzt sein "
          u"und der letzte Haken entfernt werden.";
      if (RunningUnattended && IsMainThread && !TotallySilent())
        GlobalWarning(Msg + u"\n\n" + Hint);
      LogLine(u"\n" + Hint + u"\n" + UnattendedSettingsHint() + u"\n");
      NotifyWarningLn(UnattendedSettingsHint());
    }
    Result = false;
    LastRunReportSet = true;
    // A refusal of the profile's own limits, not a fault: the user's words
    // only, the place in the code stays in the log.
    LogLine(u"Refused at " + CurrentCheckpointText());
    LastRunReport = ProgressPrefix + u"FEHLER: " + Msg;
    NotStartedMsg = Msg;
  } catch (const std::exception& E) {
    Checkpoint("ActionX");
    const UnicodeString Msg = ExceptionMessage(E);
    const UnicodeString CPs = CurrentCheckpointText();
    LogLine(u"Exception in Action: " + Msg);
    Result = false;
    LastRunReportSet = true;
    LastRunReport = ProgressPrefix + u"FEHLER: " + Msg + u" - " + CPs;
    NotStartedMsg = u"Exception in Action: " + Msg;
    ExceptionReport = ExceptionReportText(E, CPs);
    LogLine(ExceptionReport);
    NotifyBusy(false);
  }
  WellRun = Result ? wrYes : wrNo;
  return Result;
}
