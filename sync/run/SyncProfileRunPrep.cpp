// The preparation step of a run: settings that contradict each other are
// refused or corrected, the volumes of both sides are read, and the decided
// file list is built and processed by the comparison driver.
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "DriveKind.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVFolderTraverse.h"
#include "QVSecurityUtils.h"
#include "QVUtilsSystem.h"
#include "SyncDatabaseFast.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileEvents.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileSharedClass.h"
#include "SyncProfileStorage.h"
#include "SyncShellHooks.h"
#include "TextFiles.h"
#include "UserIO.h"

namespace {

// Compares the text after one shared case folding and does nothing more: two spellings of one
// folder, such as with and without a closing separator, count as different. Two empty paths count
// as the same.
bool SamePath(const UnicodeString& A, const UnicodeString& B) {
  return UpperCaseUnlessCaseSensitive(A) == UpperCaseUnlessCaseSensitive(B);
}

// The longest caption used in this run step has 50 characters, so at width 51 at least one blank
// stays before the value. "Datenträgerbezeichnung rechte Seite:" has 36 and gets 15 blanks. The
// size test also keeps 51 - size from wrapping round for longer text, which comes back unchanged.
UnicodeString Padded51(const UnicodeString& S) {
  UnicodeString R = S;
  if (R.size() < 51) R.append(51 - R.size(), u' ');
  return R;
}

UnicodeString TrimLeadingBlanksAndControls(const UnicodeString& S) {
  size_t i = 0;
  // Tabs and line breaks go as well as blanks, since they all sort at or below the blank. Text
  // made only of these ends with i at the size, where substr still works and gives an empty
  // string.
  while (i < S.size() && S[i] <= u' ')
    ++i;
  return S.substr(i);
}

} // namespace

// Corrects the settings in place and in a fixed order, as later tests read what earlier ones
// changed. A refusal does not end the pass: the remaining steps still run, except those that ask
// for OK, and false is returned at the end. When several refusals occur, NotStartedMsg holds the
// last one.
bool tSyncProfileRun::CheckSettingsBeforePreparation() {
  bool OK = true;
  const bool Attended = !RunningUnattended;
  auto Refuse = [&](const UnicodeString& Msg, bool Show) {
    OK = false;
    NotStartedMsg = Msg;
    if (Show && Attended) GlobalWarning(Msg);
  };
  // Leaves OK alone, so the run goes on with the corrected setting. Unattended, the correction is
  // made without a word.
  auto Warn = [&](const UnicodeString& Msg) {
    if (Attended) GlobalWarning(Msg);
  };
  // Taken once at the start. It stays true to the fields until the question at the end, the one
  // place in this method that changes a direction.
  const bool OneWayL2R = LeftToRight && !RightToLeft;

  // Share copying needs sides the share layer can resolve: local folders.
  if (CopyShares() && (RealLeftPath.empty() || LeftisFTP || RealRightPath.empty() || RightIsFTP))
    Refuse(u"Netzwerkfreigaben können nicht verarbeitet werden, wenn Sie zugewiesene\n"
           u"Laufwerksbuchstaben angeben. Bitte verwenden Sie stattdessen einen UNC-\n"
           u"Pfad wie z. B. \\\\backupserver\\c\\ordner!",
           true);
  if (!IntermediateRightPath.empty() && !OneWayL2R)
    Refuse(u"Wenn Sie unter \"Weitere Pfade\" einen Zwischenordner angeben, muss die "
           u"Kopierrichtung links nach rechts sein.",
           true);
  if (SamePath(RealLeftPath, RealRightPath))
    Refuse(u"Die Pfadangaben für die linke und die rechte Seite müssen unterschiedlich sein!",
           true);
  if (SamePath(StoredVersionsFolder, RealRightPath) || SamePath(StoredVersionsFolder, RealLeftPath))
    StoredVersionsFolder = u"Older";
  // Sets a floor of exactly five minutes, which is why the seconds are cleared too: 2 min 30 s
  // becomes 5 min 0 s, while 5 min 20 s stays as it is.
  if (MonitorChanges && ScheduledNormally && Days == 0 && Hours == 0 && Mins < 5) {
    Mins = 5;
    Secs = 0;
  }
  if (MaxParallelCopiers > 100) MaxParallelCopiers = 100;
  if (CheckNetwork && !MonitorChanges) ScheduledNormally = false;
  // Reflects only the refusals made so far; those further down return false without setting this
  // flag.
  if (!OK) UserHasClickedSkipOrAbort = true;
  // Has to come before the tests on CompressIndividuallyR below. A profile at level 5 without
  // packages is treated from here on as one with zip files, so its binary comparison is later
  // switched off with the zip message and not the encryption one.
  if (OK && (EncryptionLevel >= 4 && EncryptionLevel <= 6) && !CompressIndividuallyR &&
      !UseZIPPackages)
    CompressIndividuallyR = true;
  // Both limits are inclusive: a target date equal to MinDate or MaxDate is accepted.
  if (OK && UseTargetDate && FilterTimestamps && (MinDate > TargetDate || TargetDate > MaxDate))
    Refuse(u"Fehler: die Filter bzgl. des Änderungsdatums und das Zieldatum für die "
           u"Wiederherstellung widersprechen sich.",
           true);
  // Equal direction flags mean both ways or no way, so there is no single source side to cache.
  // The same test drops CacheDestination below.
  if (CacheSource && (CacheDestination || LeftToRight == RightToLeft || UseTargetDate))
    CacheSource = false;
  // The flags are negative: false means that names are demangled. Resuming needs this on each side
  // that is written to. If both sides forbid it, resuming gives way and the flags stay; if one
  // does, the flag of the written side gives way.
  if (DoNotDemangleLeft && DoNotDemangleRight) AutoResume = false;
  if (AutoResume) {
    if (LeftToRight) DoNotDemangleRight = false;
    if (RightToLeft) DoNotDemangleLeft = false;
  }
  if (CompressIndividuallyR || StoreTimestampInFileNameR || EncryptionLevel > 0)
    DoNotDemangleRight = false;
  if (LeftToRight == RightToLeft) CacheDestination = false;
  if (StoreTimestampInFileNameR)
    VersionTimestampNaming = true;
  else if (VersionKeepOneUnrenamed && MultipleVersions && !UseVersionsFolder)
    VersionKeepOneUnrenamed = false;
  // Leaving such conflicts as they are instead would go unsaid.
  if (OK && UseReferenceList && (LeftisFTP || RightIsFTP || !ExternalCopyingTool.empty()) &&
      DCAction == dcaRenameOneSource)
    Refuse(u"Unsupported Ravelmark setting: Renaming conflicting files not supported for "
           u"Internet Protocols or external copying tools.",
           true);
  if (OK && SplitResourceForks && ((LeftToRight && LeftisFTP) || (RightToLeft && RightIsFTP))) {
    Warn(u"Beim Download via Internet-Protokoll können AppleDouble-Dateien in dieser Version "
         u"noch nicht wieder zusammengefügt werden");
    SplitResourceForks = false;
  }
  // Slice-wise updating inside zip files brings its own fixed set of options. The warning must
  // precede the clearing of DetectRenamedFiles, or it would never appear. This applies for any
  // direction, unlike the similar change of level 1 or 2 to 6 further down.
  if (CompressIndividuallyR && PartialFileUpdating) {
    if (DetectRenamedFiles)
      Warn(u"Synthetic Backup does not support the detection of renamed files");
    StoreTimestampInFileNameR = true;
    UseRemoteMD5Service = false;
    if (EncryptionLevel == 1 || EncryptionLevel == 2) EncryptionLevel = 6;
    DetectRenamedFiles = false;
  }
  // Packages win over both multiple versions and time stamps in file names. Standing after the
  // slice-wise block, the second test also takes back a time stamp option that was set there.
  if (OK && MultipleVersions && UseZIPPackages) {
    Warn(u"ZIP-Packages können nicht mit der Option \"Mehrere Versionen erhalten\" kombiniert "
         u"werden.\n\nBei ZIP-Packages werden automatisch alle älteren Sicherungen erhalten.");
    MultipleVersions = false;
  }
  if (OK && StoreTimestampInFileNameR && UseZIPPackages) {
    Warn(u"ZIP-Packages können nicht mit der Option \"Dateinamenkodierung\" kombiniert "
         u"werden.\n\nBei ZIP-Packages bleibt automatisch das Dateidatum erhalten.");
    StoreTimestampInFileNameR = false;
  }
  if (OK && BinaryCompMode != bcmNone && CompressIndividuallyR) {
    Warn(u"Binärvergleich ist noch nicht mit ZIP-Dateien möglich.");
    BinaryCompMode = bcmNone;
  } else if (OK && BinaryCompMode != bcmNone && EncryptionLevel > 0) {
    Warn(u"Binärvergleich ist noch nicht mit verschlüsselten Dateien möglich.");
    BinaryCompMode = bcmNone;
  }
  // A right-hand folder of blanks or control characters counts as not given, and the left-hand one
  // is used for both sides.
  if (TrimLeadingBlanksAndControls(MoveDeletedFilesIntoFolderR).empty())
    MoveDeletedFilesIntoFolderR = MoveDeletedFilesIntoFolderL;
  if (OK)
    if (const auto R = RefusedSettings(LeftFolderForDeletedFilesOK && RightFolderForDeletedFilesOK))
      Refuse(R->RunText, true);
  // A run without a direction would copy nothing, yet store both sides'
  // files as synchronised: a later run would take them for deletions.
  if (OK && !LeftToRight && !RightToLeft)
    Refuse(u"Das Profil hat keine Kopierrichtung: weder \"Links nach Rechts\" noch \"Rechts nach "
           u"Links\" ist gewählt.",
           true);
  // Clearing the option here also spares the user the direction question at the end: with the
  // remote unzip service on, neither half of that condition holds any more.
  if (OK && CreateNewFolderEachDay && UseZIPPackages && UseRemoteUnzipService) {
    // Shown attended and unattended.
    GlobalWarning(u"Die Optionen \"Rechts pro Lauf neuen Ordner erstellen\" und \"ZIP-Pakete\"\n"
                  u"können nicht zusammen verwendet werden.\n\nDie Option \"Rechts pro Lauf "
                  u"neuen Ordner erstellen\" wird ignoriert.");
    CreateNewFolderEachDay = false;
  }
  // Packages take precedence over encryption here and keep the level as it is. Without them, each
  // encryption level implies one zip file per source file: level 2 becomes 6 with zipping on,
  // level 3 stays 3 with zipping on.
  if ((CompressIndividuallyR || UseZIPPackages || EncryptionLevel > 0) && LeftToRight) {
    if (UseZIPPackages) {
      PartialFileUpdating = false;
    } else if (EncryptionLevel > 0) {
      CompressIndividuallyR = true;
      if (EncryptionLevel == 1 || EncryptionLevel == 2) EncryptionLevel = 6;
    }
    AlwaysAppend = false;
    UnzipAll = false;
  }
  // Package sizes are in bytes. Where both bounds are tested, only values above 1024 and below
  // this one count as a real limit: 700000000 does, 1024 and 2^40 do not.
  constexpr int64_t TwoTo40 = int64_t(1) << 40;
  if (CompressIndividuallyR && MaxPackageSize > 1024 && MaxPackageSize < TwoTo40)
    ZipDirectlyToDest = false;
  // Files that are split for the server anyway need no package limit of the same size or larger.
  // With a split size of 100000000, a limit of 500000000 is dropped and one of 50000000 stays. A
  // limit dropped here no longer triggers the refusal below.
  if (CompressIndividuallyR && MaxPackageSize < TwoTo40 && RightIsFTP && SplitLargeFiles > 0 &&
      MaxPackageSize >= SplitLargeFiles)
    MaxPackageSize = 0;
  if (PartialFileUpdating) AlwaysAppend = false;
  // A slice-wise zip backup is one archive per version, never split into
  // volumes: a size limit for the archives cannot hold for it.
  if (OK && CompressIndividuallyR && PartialFileUpdating && LeftToRight && !UseZIPPackages &&
      MaxPackageSize > 1024 && MaxPackageSize < TwoTo40)
    Refuse(u"Profil \"" + Name +
               u"\": Die blockweise Aktualisierung in ZIP-Dateien kann nicht "
               u"mit einer Größenbegrenzung der ZIP-Dateien (" +
               IntToStr(MaxPackageSize) +
               u" Bytes) verwendet werden. Bitte entfernen Sie die Größenbegrenzung oder die "
               u"blockweise Aktualisierung.",
           true);
  if (UseZIPPackages) MaxParallelCopiers = 1;
  // Only an attended run is asked. Unattended, the profile runs on with its directions as they
  // are.
  if (OK && Attended && (CreateNewFolderEachDay || (UseZIPPackages && !UseRemoteUnzipService)) &&
      !OneWayL2R) {
    const UnicodeString Option = CreateNewFolderEachDay
                                     ? u"Die Option \"Rechts pro Lauf neuen Ordner erstellen\""
                                     : u"Die Option \"ZIP-Pakete\"";
    // The decision returns just yes or no, so this flag tells a plain no from a cancel and must be
    // reset first. A no keeps the directions and starts the run; a cancel refuses it, without a
    // further message since the user has just answered.
    UserCancelled = false;
    const bool Yes = GlobalGetDecision(
        Option + u" sollte nur mit der \nKopierrichtung links nach rechts verwendet werden."
                 u"\n\nSoll die Kopierrichtung jetzt wie vorgeschlagen korrigiert werden?",
        u"Bitte bestätigen", true, true, 0);
    if (Yes) {
      LeftToRight = true;
      RightToLeft = false;
    } else if (UserCancelled) {
      Refuse(u"Conflicting Settings / Copying Direction", false);
    }
  }
  return OK;
}

// Fills the label and abilities of one side for the checks that follow. Failure to read them is
// logged and does not stop the run by itself.
void tSyncProfileRun::ReadSideVolume(bool Right) {
  bool& HasSecurity = Right ? RightHasSecurity : LeftHasSecurity;
  bool& HasReparse = Right ? RightHasReparsePoints : LeftHasReparsePoints;
  // Reset before anything can return or throw, so that an internet side or a failed query shows no
  // values left from an earlier run.
  HasSecurity = HasReparse = false;
  (Right ? RightVolRefNum : LeftVolRefNum) = 0;
  (Right ? RightVolumeLabel : LeftVolumeLabel).clear();
  const UnicodeString& Path = Right ? RealRightPath : RealLeftPath;
  if (Right ? RightIsFTP : LeftisFTP) return;
  try {
    const UnicodeString Label =
        GetVolumeNameSerial(Path, Right ? OneLeftDrive : RealRightPath, u"", u"", 0);
    (Right ? RightVolumeLabel : LeftVolumeLabel) = Label;
    // These flags are shared state describing the volume queried last, so they must be read before
    // another volume is asked for.
    HasSecurity = (LastVolumeFileSystemFlags & 8) != 0;
    HasReparse = (LastVolumeFileSystemFlags & 0x80) != 0;
    LogLine(Padded51(Right ? u"Datenträgerbezeichnung rechte Seite:"
                           : u"Datenträgerbezeichnung linke Seite:") +
            Label);
    if (ProcessSecurity())
      LogLine(Padded51(Right ? u"Rechte Seite unterstützt Sicherheitseinstellungen:"
                             : u"Linke Seite unterstützt Sicherheitseinstellungen:") +
              (HasSecurity ? u"Ja" : u"Nein"));
  } catch (const std::exception& E) {
    // The label is still empty if the query threw. A profile that demands a volume label on the
    // right is then refused later as having the wrong volume.
    LogLine(UnicodeString(Right ? u"Die Datenträgereigenschaften für die rechte Seite konnten "
                                  u"nicht festgestellt werden"
                                : u"Die Datenträgereigenschaften für die linke Seite konnten "
                                  u"nicht festgestellt werden") +
            u": " + ExceptionMessage(E) + u" " + LastErrorText());
  }
}

// The report is saved between reload and write: a reload after it could discard it, and a write
// before it would leave it out. Callers set WellRun, Failed and LastRunReport first.
void tSyncProfileRun::StoreRunReport() {
  ReloadMemIniIfNeeded();
  SaveLastRunReport();
  WriteMemIniFile(false);
}

void tSyncProfileRun::ReportNamesPassedOver() {
  NoteNamesPassedOver(LeftTraverser.get(), false);
  NoteNamesPassedOver(RightTraverser.get(), true);
  std::vector<std::pair<UnicodeString, UnicodeString>> Names;
  {
    // The lock covers only the copy, so slow log and console output never holds up a thread that
    // wants to add a name.
    const std::lock_guard<std::mutex> Lock(UncomparedMutex);
    Names = NamesPassedOver;
  }
  // Every one in the log; the console shows the first ones.
  for (const auto& [Name, Why] : Names) {
    LogLine(u"Passed over, no folder here can hold the name (" + Why + u"): " + Name);
    ConsoleFileError(Name, u"passed over, no folder here can hold the name (" + Why + u")");
  }
}

// Asks afresh on each call; an answer from before a long step says nothing about the time after
// it.
bool tSyncProfileRun::NotAborting() {
  return !DoEnquireAborting(false, true);
}

// Works on the finished list: first moves, deletions and renames are found, then the options that
// limit or change actions are applied, and last the preview is built from the result.
// NotStartedMsg is moved along as a marker, so an exception in FindMovedFiles is reported as
// "Stopped Finding Moved Files - Error ...".
void tSyncProfileRun::RunComparisonSteps(bool FullOp) {
  NotifyCreateSyncPreviewWindow();
  RunPhase = rpProcessing;
  LogWorkFilesPassedOver();
  ReportNamesPassedOver();
  CheckFoldersForDeletedFiles(false);
  NotStartedMsg = u"Stopped Auswählen der Dateien";
  // A run that is not a full one ends here with just the list and the checks above, and the caller
  // still counts it as successful.
  if (!FullOp || !NotAborting() || Failed) return;
  if (NotAborting() && DetectMovedFiles && MVAction != mvaSyncInPlacesUnused &&
      !UsingRealTimeIndividualEvents && !FlatRightSide) {
    NotifyPreparatoryStep(3, TotalSteps, 0, u"Verschobene Dateien", true, false, true);
    NotStartedMsg = u"Stopped Finding Moved Files";
    RunPhase = rpLookingForMovedFiles;
    FindMovedFiles();
    // A side without a traverser counts as unable to rename folders. Moved folders are looked for
    // only if each side that gets written to can rename them: from left to right only, the right
    // side alone decides.
    auto Renames = [](tQVFolderTraverse* T) {
      return T && TRenameAbilities::FromBits(T->CanRename()).Folders();
    };
    if ((Renames(LeftTraverser) || !RightToLeft) && (Renames(RightTraverser) || !LeftToRight))
      FindMovedFolders();
  }
  NotStartedMsg = u"Completed Finding Moved Files";
  if (ExactMirrorDeletes && !UsingRealTimeIndividualEvents) {
    RunPhase = rpVerifyingDeletions;
    SetExactMirrorDeletions();
  }
  if (DetectRenamedFiles && !UsingRealTimeIndividualEvents) {
    RunPhase = rpFindingRenamedFiles;
    FindRenamedFiles();
  }
  RunPhase = rpAdditionalProcessing;
  SettleTwoWayKindChanges();
  if (DontAddFiles) PreventAddingAnyFiles();
  if (DontDeleteFiles) PreventDeletingAnyFiles();
  if (DontReplaceFiles) PreventReplacingFiles();
  if ((RestrictLeftToRight || RestrictRightToLeft) && !Restrictions.empty()) HandleRestrictions();
  if (CheckForR_LockingFiles) HandleR_LockingFiles();
  if (FlatRightSide) ProcessFlatRightSide();
  if (!ExactMirrorOverwritesNewerFiles) RemoveDeselectedCopyingDirections();
  // The pass is left out only if all three hold: the masks ignore totally, bit 16 of the packed
  // global settings is set, and no entry raised GotADontCopyFlag.
  if (!ExcludeMasksIgnoreTotally || !(PackGlobalSettings(ProgramSettings) & 16) || GotADontCopyFlag)
    ProcessDontCopyFlags();
  if (TestIntegrityMode > 0) PrepareTestIntegrityMode();
  // An abort is asked for before each of the last stages, since each may take long. It skips the
  // remaining ones but still reaches the closing marker, which the caller then replaces with its
  // abort message.
  if (NotAborting()) {
    RunPhase = rpPreparingSyncPreview;
    PrepareSyncPreview(true, false);
    DumpFileList(u"After PrepareSyncPreview(true,false)", false);
  }
  if (NotAborting()) BuildTreeData();
  if (NotAborting()) PopulateVisualFileList(false, true);
  NotStartedMsg = u"Preview Prepared";
  DumpFileList(u"After All Processing", true);
}

namespace {

// What NotStartedMsg holds once the build of the file list begins.
UnicodeString BuildingStartedMark(bool OK) {
  // The failure report recognises this text by comparing it whole, so writer and reader must both
  // get it from here.
  return UnicodeString(u"Building started: ") + (OK ? u"TRUE" : u"FALSE");
}

} // namespace

// Closes a preparation that ended with OK false. With CheckPassword set, that end is recorded as a
// success; otherwise as a failure with the best reason known.
void tSyncProfileRun::ReportPreparationFailure() {
  if (ShellParameters().CheckPassword) {
    WellRun = wrYes;
    Failed = false;
    LastRunReport = u"Password verified.";
    LastRunReportSet = true;
    LogLine(LastRunReport);
    StoreRunReport();
    return;
  }
  WellRun = wrNo;
  Failed = true;
  LogLine(u"Job preparation and/or building the filelist failed.");
  // A specific report set earlier, such as the wrong volume or the empty source, is kept. Only a
  // missing one or the "läuft" of a run in progress is replaced.
  if (LastRunReport.empty() || !LastRunReportSet || LastRunReport == u"läuft") {
    // Still the mark that the build began: no reason was given since. A
    // reason may name a folder of any name, so the mark is compared whole.
    if (NotStartedMsg.empty() || NotStartedMsg == BuildingStartedMark(true) ||
        NotStartedMsg == BuildingStartedMark(false))
      LastRunReport =
          ProgressPrefix + (RunningUnattended ? FailureReport() : u"Fehler, siehe Logdatei!");
    else
      LastRunReport = ProgressPrefix + NotStartedMsg;
    LastRunReportSet = true;
  }
  StoreRunReport();
}

// Needs the counts and entries of a built list, so it must run after BuildFileList. On true it has
// set the failure state and the report, but storing them is left to ReportPreparationFailure.
bool tSyncProfileRun::SourceEmptyWhileDestinationHolds() {
  // A move empties its source on purpose; a run on single real-time events
  // lists only those.
  if (LeftToRight == RightToLeft || MoveFilesMode != mmCopy || UsingRealTimeIndividualEvents ||
      !FileList || !ExactMirrorSourceMissing())
    return false;
  // The directions differ at this point, so this one flag is enough to name the source.
  const bool SourceRight = RightToLeft;
  // Folders count too: 0 files and 3 folders on the destination give 3, enough to refuse. The
  // first operand is widened so that the sum is made in 64 bits.
  int64_t Held = SourceRight ? int64_t(LeftTotalFileCount) + LeftFolderCount
                             : int64_t(RightTotalFileCount) + RightFolderCount;
  // Totals of zero are not taken as proof of an empty destination; the entries of the list are
  // asked before giving up.
  if (Held == 0)
    for (const TFileListEntry* E : *FileList)
      if (E && (SourceRight ? E->GetExistsLeft() : E->GetExistsRight())) ++Held;
  if (Held == 0) return false;
  // An unmounted disk leaves an empty folder: acting on it would empty or
  // mislead the copy, and "nothing to do" would hide it.
  const UnicodeString Side = SourceRight ? u"right" : u"left";
  const UnicodeString Other = SourceRight ? u"left" : u"right";
  // The text goes to the log and the console, so login data in the path is removed first.
  const UnicodeString Source = StripLoginFromPath(SourceRight ? RealRightPath : RealLeftPath, true);
  const UnicodeString Why = u"The " + Side + u" side " + Source + u" is empty while the " + Other +
                            u" side holds files: nothing done (is its disk mounted?).";
  LogLine(Why);
  ConsoleError(u"[" + Name + u"]: " + Why);
  EmptySourceRefused = true;
  WellRun = wrNo;
  Failed = true;
  LastRunReport = NotStartedMsg =
      SourceRight ? u"Die rechte Seite ist leer" : u"Die linke Seite ist leer";
  LastRunReportSet = true;
  return true;
}

// Takes a run from its settings to the prepared preview. True means that all steps asked for were
// done and nobody aborted. Steps that fail clear OK and lead to one common failure report, while
// exceptions are turned into a failed run in the handler below.
bool tSyncProfileRun::PrepareSyncAndFileLists(bool FullOp) {
  if (TimerLogLevel > 9)
    TimerLogLine(DateTimeToStr(Now()) + u" Profile " + Name +
                 u", before in PrepareSyncAndFileLists");
  Checkpoint("R.PSAFL");
  bool OK = CheckSettingsBeforePreparation();
  if (!OK) {
    // The refused start.
    WellRun = wrNo;
    Failed = true;
    LogLine(u"Das Profil konnte wegen seiner Einstellungen nicht gestartet werden: " +
            NotStartedMsg);
    NotifyBusy(false);
    if (!NotStartedMsg.empty())
      LastRunReport = ProgressPrefix + NotStartedMsg;
    else if (AbortDueToTimeWindow(false))
      LastRunReport = ProgressPrefix + u"Ende des Zeitfensters";
    else
      LastRunReport = ProgressPrefix + u"Nicht gestartet";
    // One string carries two values, the time of the last run and the report, parted by the
    // character 1. The step numbers are -1 as no step was begun.
    NotifyPreparatoryStep(-1, -1, -1, DateTimeToStr(LastRun) + u"\x01" + LastRunReport, false,
                          false, false);
    LastRunReportSet = true;
    StoreRunReport();
    return false;
  }

  bool Result = false;
  try {
    Checkpoint("R.PSAFLA");
    WellRun = wrUnknown;
    NotifyBusy(true);
    Status(UnicodeString(u"Preparing"));
    if (!Selection) Selection = new tSyncSelection();
    // Both volumes must be read before the check below, which compares the label found on the
    // right.
    ReadSideVolume(false);
    ReadSideVolume(true);
    LogLine(UnicodeString());
    // An internet side has no label. If the profile demands one, say "BACKUP1", it never matches
    // and the run is refused.
    const UnicodeString RightLabel = RightIsFTP ? UnicodeString() : RightVolumeLabel;
    // On Linux a volume is also named by its mount point: the right side must
    // lie on the file system mounted there, not on the empty folder a disk
    // not mounted leaves.
    const bool WrongVolume =
        !MustBeVol.empty() &&
        (MustBeVol[0] == u'/'
             ? RightIsFTP || !IsOnMountPoint(Native(RealRightPath), Native(MustBeVol))
             : MustBeVol != RightLabel);
    // Does not return: OK false skips the build and leads to the failure report, which leaves the
    // text set here in place.
    if (WrongVolume) {
      NotifyErrorSound();
      const UnicodeString Msg =
          u"Die Volumenbezeichnung für den rechten Dateipfad sollte sein: " + MustBeVol;
      if (!RunningUnattended) GlobalWarning(Msg);
      LogLine(Msg);
      ConsoleError(u"[" + Name + u"]: " + Msg);
      SideUnavailable = true;
      LastRunReportSet = true;
      LastRunReport = NotStartedMsg = u"Falsche Volumenbezeichnung rechts";
      ReloadMemIniIfNeeded();
      WellRun = wrNo;
      Failed = true;
      SaveLastRunReport();
      WriteMemIniFile(false);
      OK = false;
    }
    if (ProcessSecurity()) EnableBackupPrivileges(true);
    // Also overwrites the message of a wrong volume; its reason lives on in LastRunReport.
    NotStartedMsg = BuildingStartedMark(OK);
    if (Trim(SubfolderSelections).empty()) UseSubfolderSelection = false;
    if (TimerLogLevel > 9)
      TimerLogLine(DateTimeToStr(Now()) + u" Profile " + Name + u", before BuildFileList");
    Checkpoint("R.PSAFLB");
    if (OK) {
      // A profile that keeps a database of file states gets its database
      // object here; the preparation finds, opens or creates the file.
      if (GetUsingDatabase() && !Database) Database = std::make_unique<tFastSyncDatabase>(this);
      // The database object has to exist before this call, as the preparation of the file does its
      // work through it.
      OK = BuildFileList(true, true, 0, RunningUnattended, FullOp);
      DumpFileList(u"After BuildFileList", false);
      if (OK && FullOp && SourceEmptyWhileDestinationHolds()) OK = false;
      if (OK && NeedToEncryptExistingFileNames > 0) {
        // Once names on the disk were changed, the list just built is out of date, so the run must
        // start over. NeedToReRunCompletely tells this false from a failure: Failed is not set
        // here. A result of zero or less clears the request and goes on with the current list.
        if (DoEncryptExistingFilenames() > 0) {
          NeedToReRunCompletely = true;
          return false;
        }
        NeedToEncryptExistingFileNames = 0;
      }
    }
    Checkpoint("R.PSAFLC");
    if (OK) {
      RunComparisonSteps(FullOp);
      // An abort gives false while OK stays true, so it is not reported as a failed preparation.
      Result = NotAborting();
      if (!Result) NotStartedMsg = u"Aborting on user request (CP001)";
    }
    if (!OK) ReportPreparationFailure();
  } catch (const std::exception& E) {
    const UnicodeString Msg = ExceptionMessage(E);
    // Read before the next checkpoint is set, so that the text still shows how far the run had
    // come.
    const UnicodeString CPs = CurrentCheckpointText();
    CheckpointW(u"R.EX: " + Msg);
    NotStartedMsg = (NotStartedMsg.empty() ? UnicodeString() : NotStartedMsg + u" - ") + u"Error " +
                    Msg + u" " + CPs;
    LogLine(NotStartedMsg);
    // A SoftException gets only its line in the log. Any other type also gets a full report and,
    // if someone is present, a dialog.
    if (!dynamic_cast<const SoftException*>(&E)) {
      ExceptionReport = ExceptionReportText(E, CPs);
      LogLine(ExceptionReport);
      if (!RunningUnattended) HandleException(E, true, u"PrepareSyncAndFileLists");
    }
    Result = false;
    // A run that broke off here failed: it must not read as success.
    WellRun = wrNo;
    Failed = true;
    if (!LastRunReportSet || LastRunReport.empty()) {
      LastRunReport = ProgressPrefix + NotStartedMsg;
      LastRunReportSet = true;
    }
  }
  Checkpoint("R.PSAFL X");
  NotifyBusy(false);
  // A step number one above the total, such as 6 of 5, marks the end. It is sent after failures
  // and aborts too, so it does not mean success.
  NotifyPreparatoryStep(TotalSteps + 1, TotalSteps, 0, u"Vorbereitungen abgeschlossen", false,
                        false, true);
  return Result;
}
