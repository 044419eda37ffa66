// Two-way decisions from the database of file states: each entry's sides are
// compared with the state stored at the end of the last run, so that a
// deletion is told from an addition and a change on one side from changes on
// both, and the standard action is corrected accordingly.
#include <sys/stat.h>

#include <limits>
#include <mutex>

#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "SyncDatabase.h"
#include "SyncDatabaseForget.h"
#include "SyncDecideTwoWay.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffTexts.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfilePrepDecisionSink.h"
#include "SyncProfileSettingsDefaults.h"
#include "SysUtils.h"

namespace {

// The local last-write time of a folder, read afresh; false when it cannot
// be read.
bool FolderLastWrite(const UnicodeString& Path, TDateTime& Local) {
  struct stat St {};
  if (::lstat(Native(Path).c_str(), &St) != 0) return false;
  const TFileTime FT = EarliestValidFileTime + TFileTime(St.st_mtim.tv_sec) * 10000000 +
                       TFileTime(St.st_mtim.tv_nsec / 100);
  Local = FileTimeToLocalDateTime(FT);
  return true;
}

TStoredSide StoredSide(tDBFileRec V) {
  tSyncDatabase::CheckFileRecord(V);
  TStoredSide S;
  S.Exists = (V.Flags & dbfExists) != 0;
  S.Deleted = (V.Flags & dbfDeleted) != 0;
  S.Folder = (V.Flags & dbfFolder) != 0;
  S.Size = V.FileSize;
  S.Time = V.FileTime;
  S.TimeExact = !StoredTimeCoarse(V.Flags, V.FileTime);
  S.TimeUnproven = S.Exists && !S.Folder && (V.Flags & dbfUnprovenTime);
  S.LastAction = TCopyMode(V.LastAction);
  S.LastActionTime = V.LastActionTime;
  return S;
}

// The profile's run behind the two-way rules: its log, the folders and
// traversers of its sides, its double check and its counters.
class TPrepTwoWaySink final : public TTwoWaySink {
public:
  explicit TPrepTwoWaySink(tSyncProfilePrep& AProfile) : P(AProfile) {}
  void Log(const UnicodeString& Line) override { tSyncProfilePrep::LogLine(Line); }
  bool FolderWrittenSince(const TFileListEntry& E, bool Right, TDateTime Since) override {
    TDateTime T = 0;
    // A time that cannot be read proves nothing unchanged: the folder then
    // counts as changed, which keeps it from being deleted.
    if (!FolderLastWrite(ItemPath(E, Right), T)) return true;
    return T > Since;
  }
  void Conflict(TFileListEntry& E, const UnicodeString& Path, const UnicodeString& Text) override {
    P.CountRavelmarkConflict(&E, Path, Text);
  }
  bool ConfirmGone(TFileListEntry& E) override {
    return P.DontDoubleCheckNow(&E) || P.DoubleCheckThatFileDoesNotExist(&E);
  }
  // The entry decision's comparison: the run's status shows it, its stop
  // ends it.
  int32_t CompareContents(TFileListEntry& E) override {
    return TPrepDecisionSink(P).CompareContents(E);
  }
  int32_t MatchesListedHash(TFileListEntry& E, bool Right) override {
    return TPrepDecisionSink(P).SourceMatchesListedHash(E, !Right);
  }
  int32_t ListedHashSinceKept(TFileListEntry& E, bool Right) override {
    return TPrepDecisionSink(P).ListedHashSinceKept(E, Right);
  }
  void CountKeptFromDeletion(bool KeptOnRight) override {
    ++(KeptOnRight ? P.LeftSCANothingFiles : P.RightSCANothingFiles);
  }
  void LogDeletion(const TFileListEntry& E) override { P.LogDeletion(u"Ravelmark", &E); }
  bool SideRefusesFolderDeletion(bool Right) override {
    tQVFolderTraverse* T = Right ? P.RightTraverser : P.LeftTraverser;
    return T && !T->CanDeleteFolders();
  }
  bool SideSetsTimesOfExistingFiles(bool Right) override {
    tQVFolderTraverse* T = Right ? P.RightTraverser : P.LeftTraverser;
    return !T || T->CanSetTimeStampForFiles(true, false);
  }
  bool ExactTime(const TFileListEntry& E, bool Right, TFileTime& Time) override {
    return TPrepDecisionSink(P).ExactTime(E, Right, Time);
  }

private:
  UnicodeString ItemPath(const TFileListEntry& E, bool Right) const {
    return TPrepDecisionSink(P).ItemPath(E, Right);
  }
  tSyncProfilePrep& P;
};

} // namespace

UnicodeString tSyncProfilePrep::DatabasePathOfEntry(const TFileListEntry* Entry) {
  UnicodeString Sub = Entry->GetLeftSubPath();
  if (Sub.empty()) Sub = Entry->GetRightSubPath();
  return NormalizeDBPath(Sub + u"\\" + Entry->GetName(false));
}

TTwoWaySettings tSyncProfilePrep::TwoWaySettings() const {
  TTwoWaySettings S;
  S.Base = DecisionSettings();
  S.DetectUnchangedLeft = DetectsUnchanged(false);
  S.DetectUnchangedRight = DetectsUnchanged(true);
  S.DetectDateConflicts = DetectDateConflicts;
  S.BothNewConflict = BothNewConflict;
  S.BothNewConflictCheckArchiveFlagAndTimestamp = BothNewConflictCheckArchiveFlagAndTimestamp;
  S.LeftIsRemote = LeftIsRemote;
  S.RightIsRemote = RightIsRemote;
  S.LeftTimesKeptOnReplace = LeftSideCaps.TimesKeptOnReplace;
  S.RightTimesKeptOnReplace = RightSideCaps.TimesKeptOnReplace;
  S.LeftIsTotallyNew = LeftIsTotallyNew;
  S.RightIsTotallyNew = RightIsTotallyNew;
  S.SCAction = SCAction;
  S.OverrideLeftSCANothing = OverrideLeftSCANothing;
  S.OverrideRightSCANothing = OverrideRightSCANothing;
  S.DatabaseProbablyOutdated = DatabaseProbablyOutdated;
  S.RightIsRemoveable = RightIsRemoveable;
  S.LastRun = LastRun;
  S.OriginalLastRun = OriginalLastRun;
  S.Detail = ProgramSettings.FLogRavelmark && ThreadRunLogOpen();
  return S;
}

void tSyncProfilePrep::CountRavelmarkConflict(TFileListEntry* Entry, const UnicodeString& Path,
                                              const UnicodeString& Text) {
  Entry->CopyMode = cmConflict;
  ++LeftConflictingFileCount;
  ++RightConflictingFileCount;
  LogLine(u"KONFLIKT (Ravelmark): " + Path);
  LogLine(u"");
  Entry->SetExtraTextW(Text + u"\nBitte bestimmen Sie die Kopierrichtung manuell mit F8 oder F9");
}

TCopyMode tSyncProfilePrep::DetermineRenameCopyMode(TCopyMode Current) const {
  return RenameCopyMode(Current, TwoWaySettings());
}

void tSyncProfilePrep::ResolveDatabaseConflict(TFileListEntry* Entry, const UnicodeString& Path,
                                               const UnicodeString& Explanation,
                                               const UnicodeString& Heading) {
  TPrepTwoWaySink Sink(*this);
  ResolveTwoWayConflict(*Entry, Path, Heading + Explanation, TwoWaySettings(), Sink);
}

void tSyncProfilePrep::ProcessDatabaseConflicts(TFileListEntry* Entry, bool DoDBDeletions) {
  if (!Entry || !Database) return;
  TFileListEntry& E = *Entry;
  Checkpoint("PDCo");
  // A folder on one side and a file on the other is a conflict of the
  // pairing, unless the record shows which side changed its kind.
  const bool KindDiffers = DoDBDeletions && E.CopyMode == cmConflict && E.GetExistsLeft() &&
                           E.GetExistsRight() && E.GetIsFolderLeft() != E.GetIsFolderRight();
  // Copies of the very same time pass by, unless that time reached the
  // last run's reading: then their record is read, and decides where it
  // says the time proves nothing. Beside a side that keeps times when
  // another program replaces a file, the hash its listing gave decides.
  const bool AtOneTime = !KindDiffers && !TwoWayRulesApply(E);
  const bool ByHash = TimesKeptOnReplace();
  if (AtOneTime && !(TwoWayRulesApply(E, true) && (ByHash || SameTimeReachedLastRun(E)))) return;
  const int32_t LIdx = Database->LeftVolIdx, RIdx = Database->RightVolIdx;
  // Without both slots bound there is no earlier state to compare with.
  if (LIdx < 1 || LIdx > DBVolSlots || RIdx < 1 || RIdx > DBVolSlots) return;

  const UnicodeString Path = DatabasePathOfEntry(&E);
  tDatabaseRec Rec;
  int64_t ID = 0;
  // The record keeps the folder list in use until the decision is made,
  // also when a step raises.
  struct TRelease {
    tSyncDatabase* DB;
    const int64_t& ID;
    ~TRelease() {
      try {
        DB->UnlockListUsage(ID, u"ProcessDBConfl");
      } catch (...) {
      }
    }
  } Release{Database.get(), ID};
  Checkpoint("PDCo1");
  ID = Database->ReadRecord(Path, Rec, false, false);
  TStoredSides Stored;
  if (ID > 0) {
    Stored.Found = true;
    Stored.L = StoredSide(Rec.VolData[LIdx]);
    Stored.R = StoredSide(Rec.VolData[RIdx]);
  } else {
    ID = 0;
  }
  if (AtOneTime && !(ID > 0 && (ByHash || Database->RecordTimeUnproven(Rec)))) return;
  const TTwoWaySettings S = TwoWaySettings();
  TPrepTwoWaySink Sink(*this);
  if (KindDiffers) {
    if (DecideTwoWayKindChange(E, Path, Stored, S, Sink)) {
      --LeftConflictingFileCount;
      --RightConflictingFileCount;
      E.SetExtraTextW(UnicodeString());
    }
    return;
  }
  const TTwoWayOutcome Out = DecideTwoWay(E, Path, Stored, S, Sink);
  if (Out.MarkDeletedSide) QueueDeletionMark(Path, Out.MarkDeletedSide == 2 ? RIdx : LIdx);
  if (Out.ApplyDeletion) {
    const int32_t Now = Database->RightVolIdx;
    ApplyTwoWayDeletionRule(E, DoDBDeletions, S, Sink, RIdx, Now,
                            Now >= 1 && Now <= DBVolSlots ? Rec.VolData[Now].Flags : 0);
  }
  Checkpoint("PDCoX");
}

bool tSyncProfilePrep::TimesKeptOnReplace() const {
  return LeftToRight && RightToLeft &&
         (LeftSideCaps.TimesKeptOnReplace || RightSideCaps.TimesKeptOnReplace);
}

bool tSyncProfilePrep::SameTimeReachedLastRun(const TFileListEntry& E) const {
  // The widest precision a record's time is unproven within (a server's).
  constexpr TFileTime Reach = 3 * 10000000;
  if (OriginalLastRun <= 0) return false;
  // Asked of nearly every file of a run with nothing to do, and the local
  // time takes the C library's lock all scanning threads share: a time
  // before the last run under any offset from UTC is answered without it.
  constexpr TFileTime MostOffset = TFileTime(26) * 3600 * 10000000;
  const TFileTime At = E.LeftTime + Reach;
  if (At >= 0 && At <= std::numeric_limits<TFileTime>::max() - MostOffset &&
      FileTimeToDateTimeUTC(At + MostOffset) <= OriginalLastRun)
    return false;
  return FileTimeToLocalDateTime(At) > OriginalLastRun;
}

void tSyncProfilePrep::QueueDeletionMark(const UnicodeString& Path, int32_t VolIdx) {
  std::lock_guard<std::mutex> G(FDeletionMarksLock);
  FDeletionMarks.push_back({Path, VolIdx});
}

int32_t tSyncProfilePrep::PendingDeletionMarkCount() const {
  std::lock_guard<std::mutex> G(FDeletionMarksLock);
  return int32_t(FDeletionMarks.size());
}

void tSyncProfilePrep::DiscardDeletionMarks() {
  std::lock_guard<std::mutex> G(FDeletionMarksLock);
  FDeletionMarks.clear();
}

int32_t tSyncProfilePrep::WriteDeletionMarks() {
  std::vector<TDeletionMark> Marks;
  {
    std::lock_guard<std::mutex> G(FDeletionMarksLock);
    Marks.swap(FDeletionMarks);
  }
  if (!Database || !Database->Open || Database->ReadOnly) return 0;
  int32_t Written = 0;
  for (const TDeletionMark& M : Marks) {
    tDatabaseRec Rec;
    int64_t ID = 0;
    try {
      ID = Database->ReadRecord(M.Path, Rec, false, false);
      if (ID > 0 && !(Rec.VolData[M.VolIdx].Flags & dbfDeleted)) {
        Rec.VolData[M.VolIdx].Flags |= dbfDeleted;
        if (Database->UpdateRecord(u"", ID, Rec, true, false) > 0) ++Written;
      }
    } catch (const std::exception& Ex) {
      LogLine(u"Deletion mark not written for " + M.Path + u": " +
              UTF8Decode(AnsiString(Ex.what())));
    }
    if (ID > 0) Database->UnlockListUsage(ID, u"ProcessDBConfl");
  }
  return Written;
}

int32_t tSyncProfilePrep::ForgetWhatIsGoneFromBothSides(std::unique_ptr<TGoneRecords>* Deferred) {
  // Only a complete picture of both sides tells an item gone from both:
  // not after scan errors, in a part of a split job, for real-time changes,
  // selected subfolders or folder masks (the base's listing holds only
  // some of it), or where a side's listing comes from the database itself.
  if (!Database || !Database->Open || Database->ReadOnly || !UseReferenceList || !FileList ||
      GotReliabilityError || (FailedPaths && FailedPaths->Count() > 0) || EndThisPartCode != 0 ||
      ThisContinuesPartialRun || CacheSource || CacheDestination || DontScanDest ||
      UsingRealTimeData || UseSubfolderSelection || UseFolderMasks || StoredLeftPath == u"*" ||
      RealLeftPath == u"*" || (SplitJobWithFolderMask && !FolderMasks.empty()))
    return 0;
  try {
    if (Deferred) {
      *Deferred = std::make_unique<TGoneRecords>(*Database, *FileList);
      return 0;
    }
    const int32_t N = ForgetItemsGoneFromBothSides(*Database, *FileList);
    if (N > 0) LogLine(u"Database records of items gone from both sides removed: " + IntToStr(N));
    return N;
  } catch (const std::exception& Ex) {
    // The records stay as they were: the next run decides as before.
    LogLine(u"Database records of items gone from both sides not removed: " +
            UTF8Decode(AnsiString(Ex.what())));
    return 0;
  }
}

void tSyncProfilePrep::CompareStoredRecordsOfLevel(TScanLevel& L) {
  // A record that matches the listing proves nothing on a side that keeps
  // times when another program replaces a file: the pass reads the hash.
  if (!CompareRecordsWhileListing || !Database || !Database->Open || !L.CanUseRavelmark ||
      L.LevelAlreadyFilled || !L.LevelFileList || !*L.LevelFileList ||
      (*L.LevelFileList)->empty() || GenericExactMirror() || TimesKeptOnReplace())
    return;
  const int32_t LIdx = Database->LeftVolIdx, RIdx = Database->RightVolIdx;
  if (LIdx < 1 || LIdx > DBVolSlots || RIdx < 1 || RIdx > DBVolSlots) return;
  try {
    if (CompareFolderRecords(*Database, **L.LevelFileList) && L.ParentFileRec) {
      L.ParentFileRec->ItemFlags |= ifNoGoneRecords;
      DropCurrentEntriesOfLevel(L);
    }
  } catch (const std::exception&) {
    // Nothing is marked: the pass reads and updates these records itself
    // and reports what fails there.
  }
}

bool tSyncProfilePrep::MayDropCurrentEntries() {
  // As an unattended one-way run drops its unchanged files: nothing shows
  // them, and no later step of the run looks at them. The folder counts
  // them (FilesWithoutEntry) for the checks that weigh its contents.
  return RunningUnattended && !Verifying && !FilenameEncryption && !CacheSource &&
         !CacheDestination && !UsingRealTimeData && !(Selection && Selection->AdditionalItems) &&
         !EnquireShowingUnaffectedFiles() &&
         !(UseTargetDate && MultipleVersions && UseVersionsFolder) && !CleanUpVersions;
}

void tSyncProfilePrep::DropCurrentEntriesOfLevel(TScanLevel& L) {
  if (!L.ParentFileRec || !MayDropCurrentEntries()) return;
  TFileListEntryList& List = **L.LevelFileList;
  int32_t Dropped = 0;
  auto Keep = List.begin();
  for (TFileListEntry* E : List) {
    // What the pass would pass over (UpdateTheDatabaseForThisItem) and the
    // two-way rules leave alone (TwoWayRulesApply).
    const bool Drop = E && (E->ItemFlags & ifRecordCurrent) && E->CopyMode == cmNot &&
                      E->PlannedCopyMode == cmNot && E->LastAction == cmNot && E->GetExistsLeft() &&
                      E->GetExistsRight() && !IsFolderEitherSide(E) && !E->GetIsSymLinkLeft() &&
                      !E->GetIsSymLinkRight() && !E->GetIsShareItem() && !E->GetIsInternalFile() &&
                      !(E->Flags & (efHardLinkLeft | efHardLinkRight | efAskConflict)) &&
                      !E->GetAlternateFileNames() && !(E->ItemFlags & ifDeleteFiltered);
    if (Drop) {
      delete DisposeFileListEntry(E);
      ++Dropped;
    } else {
      *Keep++ = E;
    }
  }
  if (Dropped == 0) return;
  List.erase(Keep, List.end());
  L.ParentFileRec->AddFilesWithoutEntry(Dropped);
  EntryCount -= Dropped;
}

void tSyncProfilePrep::KeepFoldersWithPendingContents() {
  if (!FileList) return;
  for (TFileListEntry* E : *FileList) {
    if (!E || E->CopyMode == cmDelete || E->CopyMode == cmNot || E->CopyMode == cmUndetermined)
      continue;
    // Bounded by the depth of the tree: each step goes one level up.
    int32_t Steps = 0;
    for (TFileListEntry* P = E->Parent; P && Steps < 100000; P = P->Parent, ++Steps) {
      if (P->CopyMode != cmDelete || P->GetExistsLeft() == P->GetExistsRight()) continue;
      const TCopyMode Back = P->GetExistsLeft() ? cmLeftToRight : cmRightToLeft;
      P->CopyMode = P->PlannedCopyMode = Back;
      LogLine(u"Folder not deleted, it holds items to keep: " + DatabasePathOfEntry(P));
    }
  }
}

bool tSyncProfilePrep::CountItemsAtLastRun() {
  LeftItemsAtLastRun = RightItemsAtLastRun = -1;
  if (!Database || !Database->Open) return false;
  const int32_t LIdx = Database->LeftVolIdx, RIdx = Database->RightVolIdx;
  if (LIdx < 1 || LIdx > DBVolSlots || RIdx < 1 || RIdx > DBVolSlots) return false;
  UnicodeString Root = NormalizeDBPath(Database->HandleOffset(u"\\"));
  TFolderContents Contents(Database.get());
  int32_t ID = 0;
  // A base folder never stored: no earlier state to compare with.
  if (!Database->ReadFolderContents(Root, &Contents, ID)) return false;
  LeftItemsAtLastRun = RightItemsAtLastRun = 0;
  for (int64_t i = 1; i <= Contents.Count(); ++i) {
    tDBFileRec L = Contents.InfoAt(i).VolData[LIdx], R = Contents.InfoAt(i).VolData[RIdx];
    tSyncDatabase::CheckFileRecord(L);
    tSyncDatabase::CheckFileRecord(R);
    if (L.Flags & dbfExists) ++LeftItemsAtLastRun;
    if (R.Flags & dbfExists) ++RightItemsAtLastRun;
  }
  return LeftItemsAtLastRun > 0 || RightItemsAtLastRun > 0;
}
