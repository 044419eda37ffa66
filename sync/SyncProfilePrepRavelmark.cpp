// Two-way decisions from the database of file states: each entry's sides are
// compared with the state stored at the end of the last run, so that a
// deletion is told from an addition and a change on one side from changes on
// both, and the standard action is corrected accordingly.
#include <sys/stat.h>

#include <mutex>

#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "SyncDatabase.h"
#include "SyncDatabaseForget.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffTexts.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SysUtils.h"

namespace {

// Reads the stored record of an entry, works out which side appeared, vanished or changed since
// then, and corrects the copy mode that the standard comparison left. ProcessDatabaseConflicts
// does this per entry and hands over to ResolveDatabaseConflict for rival changes or to
// ApplyDeletionRule for a vanished item. Deletions it notices are not written at once but queued
// under a lock, until WriteDeletionMarks stores them or DiscardDeletionMarks drops them.
// KeepFoldersWithPendingContents has to follow once the entries are decided, since it corrects
// folders by the modes of their contents.
constexpr uint32_t ArchiveAttribute = 0x20;
// Day 18000 of the date-time scale: a stored time before it is unusable.
constexpr TDateTime EarliestUsableDBTime = 18000.0;

const char16_t* TF(bool B) {
  return B ? u"TRUE" : u"FALSE";
}

// A value beyond the name table is shown as its number, so the table is not read past its end.
UnicodeString ModeName(TCopyMode M) {
  return M < CopyModeCount ? UnicodeString(CopyModeNames[M]) : IntToStr(int64_t(M));
}

UnicodeString LocalText(TFileTime T) {
  return FormatDateTimeText(T, true, false);
}

UnicodeString IsoText(TFileTime T) {
  return FormatDateTimeText(T, true, true);
}

// Detail lines go to the run's log only when asked for.
bool DetailLog() {
  return ProgramSettings.FLogRavelmark && ThreadRunLogOpen();
}

// The text is built by the caller before this test, so costly lines are better wrapped in
// DetailLog() as a whole.
void Detail(const UnicodeString& Line) {
  if (DetailLog()) tSyncProfilePrep::LogLine(Line);
}

// The local last-write time of a folder, read afresh; false when it cannot
// be read.
bool FolderLastWrite(const UnicodeString& Path, TDateTime& Local) {
  struct stat St {};
  // lstat gives the time of the link itself if the path is a symbolic link, not that of its
  // target.
  if (::lstat(Native(Path).c_str(), &St) != 0) return false;
  // File times count units of 100 ns, so seconds are multiplied by 10,000,000 and nanoseconds
  // divided by 100: 5 s and 300 ns add 50,000,003 to the base value.
  const TFileTime FT = EarliestValidFileTime + TFileTime(St.st_mtim.tv_sec) * 10000000 +
                       TFileTime(St.st_mtim.tv_nsec / 100);
  Local = FileTimeToLocalDateTime(FT);
  return true;
}

} // namespace

// The key under which an entry is looked up, and under which its deletion mark is queued; both
// must use this same form. The right subfolder serves when the left one is empty, as for an item
// known only on the right.
UnicodeString tSyncProfilePrep::DatabasePathOfEntry(const TFileListEntry* Entry) {
  UnicodeString Sub = Entry->GetLeftSubPath();
  if (Sub.empty()) Sub = Entry->GetRightSubPath();
  return NormalizeDBPath(Sub + u"\\" + Entry->GetName(false));
}

// The entry exists on both sides, so both counters go up by one. The text ends by asking the user
// to choose the direction by hand.
void tSyncProfilePrep::CountRavelmarkConflict(TFileListEntry* Entry, const UnicodeString& Path,
                                              const UnicodeString& Text) {
  Entry->CopyMode = cmConflict;
  ++LeftConflictingFileCount;
  ++RightConflictingFileCount;
  LogLine(u"KONFLIKT (Ravelmark): " + Path);
  LogLine(u"");
  Entry->SetExtraTextW(Text + u"\r\nBitte bestimmen Sie die Kopierrichtung manuell mit F8 oder F9");
}

// Two-way, the side to be renamed is the one the standard action would copy from, unless just one
// side is remote: then the rename falls to the other. With left to right and no remote side the
// left is renamed; with only the left remote it is the right. With both remote it is the right in
// either case.
TCopyMode tSyncProfilePrep::DetermineRenameCopyMode(TCopyMode Current) const {
  if (LeftToRight && RightToLeft) {
    if (Current == cmLeftToRight)
      return LeftIsRemote ? cmRenameRightCopyBoth : cmRenameLeftCopyBoth;
    return RightIsRemote && !LeftIsRemote ? cmRenameLeftCopyBoth : cmRenameRightCopyBoth;
  }
  if (LeftToRight) return cmLeftToRightAfterRename;
  if (RightToLeft) return cmRightToLeftAfterRename;
  return cmNot;
}

// Applies the profile's conflict rule, but first checks that the two copies still differ. Equal
// sizes with times inside the tolerance leave the standard action untouched, even if both sides
// changed since the last run.
void tSyncProfilePrep::ResolveDatabaseConflict(TFileListEntry* Entry, const UnicodeString& Path,
                                               const UnicodeString& Explanation,
                                               const UnicodeString& Heading) {
  const bool S = !IgnoreSeconds && !(Entry->Flags & efNoSeconds);
  int32_t d = CompareFileTimes(Entry->LeftTime, Entry->RightTime, S);
  // With timestamps ignored, equal sizes are enough to call the copies the same.
  if (IgnoreTimestamp && SizeIdentical(Entry->LeftSize, Entry->RightSize)) d = 0;
  const bool Conflict =
      (d != 0 && !TimestampsMatch(Entry->LeftTime, Entry->RightTime, IgnoreSmallTimeDifferences,
                                  IgnoreExactHourDifferences, Entry->Flags, MaxExactHourDiff,
                                  MaxSecondsDiff)) ||
      Entry->LeftSize != Entry->RightSize;
  if (!Conflict) return;
  switch (DCAction) {
  case dcaCopySource2Dest:
    Entry->CopyMode = cmLeftToRight;
    break;
  case dcaCopyDest2Source:
    Entry->CopyMode = cmRightToLeft;
    break;
  case dcaRenameOneSource:
    Entry->CopyMode = DetermineRenameCopyMode(Entry->CopyMode);
    break;
  case dcaTakeNewest:
    // The profile's rule: the action of the standard comparison (the newer
    // copy wins) stays.
    break;
  default:
    // dcaNothing, dcaPrompt and the unused value: no rule decides, so
    // neither copy may replace the other; the entry stays a visible
    // conflict, in unattended runs as well.
    CountRavelmarkConflict(Entry, Path, Heading + Explanation);
    break;
  }
}

// Corrects the mode set by the standard comparison, so it must run after that. Without a database,
// without a stored record or with both volume slots not bound, there is no history to use.
// DoDBDeletions is passed on and decides whether a deletion may be planned at all.
void tSyncProfilePrep::ProcessDatabaseConflicts(TFileListEntry* Entry, bool DoDBDeletions) {
  if (!Entry || !Database) return;
  TFileListEntry& E = *Entry;
  Checkpoint("PDCo");
  if (IsMangledRightName(&E) || (E.ItemFlags & ifSizeFromLeftEncoded) || E.CopyMode == cmNot)
    return;
  const bool Folder = IsFolderEitherSide(&E);
  // A folder with data on both sides, or on neither, has nothing to copy or delete, so history
  // cannot change its action.
  if (Folder && E.GetHasLeftData() == E.GetHasRightData()) return;
  // The slots index VolData below, so both have to lie within 1 to DBVolSlots before a record is
  // touched.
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
    // Held by reference because the guard is created while ID is still 0; ReadRecord fills it in
    // afterwards, and the destructor then sees the final value.
    const int64_t& ID;
    ~TRelease() {
      try {
        // An exception leaving a destructor would end the program, so a failed unlock is swallowed
        // here.
        DB->UnlockListUsage(ID, u"ProcessDBConfl");
      } catch (...) {
      }
    }
  } Release{Database.get(), ID};
  Checkpoint("PDCo1");
  ID = Database->ReadRecord(Path, Rec, false, false);

  const bool ExL = E.GetExistsLeft(), ExR = E.GetExistsRight();
  const bool S = !IgnoreSeconds && !(E.Flags & efNoSeconds);
  if (ID <= 0) {
    ID = 0;
    Detail(u"File " + Path + u" NOT FOUND IN RAVELMARK DATABASE.");
    Detail(u"  Lexists=" + UnicodeString(TF(ExL)) + u" Rexists=" + TF(ExR) + u", CopyMode now:" +
           ModeName(E.CopyMode));
    Detail(u"  LTime=" + LocalText(E.LeftTime) + u", RTime=" + LocalText(E.RightTime));
    // Without a record, a file present on both sides cannot be told from two independent
    // additions. The optional check drops the suspicion if an archive bit is missing on either
    // side and one of the files is older than the last run.
    if (BothNewConflict && E.GetHasLeftData() && E.GetHasRightData()) {
      bool Candidate = true;
      // The last run's start: an unattended run has set LastRun to its own
      // start already, which every new file predates.
      if (BothNewConflictCheckArchiveFlagAndTimestamp &&
          !((E.LeftAttributes & ArchiveAttribute) && (E.RightAttributes & ArchiveAttribute)) &&
          (FileTimeToLocalDateTime(E.LeftTime) < OriginalLastRun ||
           FileTimeToLocalDateTime(E.RightTime) < OriginalLastRun))
        Candidate = false;
      if (Candidate)
        ResolveDatabaseConflict(
            &E, Path, u"The file is new on both sides but has a different size and/or timestamp.");
    }
    Detail(u"");
    Checkpoint("PDCoX");
    return;
  }

  Checkpoint("PDCo2");
  // Copies, so whatever CheckFileRecord does to them leaves Rec as it was read; the flags given to
  // ApplyDeletionRule come from Rec.
  tDBFileRec L = Rec.VolData[LIdx], R = Rec.VolData[RIdx];
  tSyncDatabase::CheckFileRecord(L);
  tSyncDatabase::CheckFileRecord(R);
  // Existence now against existence at the last run. Stored as existing and missing now is a
  // deletion; not stored and present now is an addition. Both give true.
  bool ChangedL = ExL != ((L.Flags & dbfExists) != 0);
  bool ChangedR = ExR != ((R.Flags & dbfExists) != 0);
  // When deletions are not carried over, an item marked as deleted earlier keeps counting as
  // changed. Otherwise later runs would see no change and let the standard action copy it back.
  if (SCAction == scaNothing) {
    if (!ChangedL && !ExL && (L.Flags & dbfDeleted)) ChangedL = true;
    if (!ChangedR && !ExR && (R.Flags & dbfDeleted)) ChangedR = true;
  }
  E.SetStateBit(stExistenceChangedLeft, ChangedL);
  E.SetStateBit(stExistenceChangedRight, ChangedR);

  bool ModL = false, ModR = false;
  bool LeftHoldsRightsOld = false, RightHoldsLeftsOld = false;
  if (Folder) {
    auto FolderModified = [&](bool Right) {
      // A missing folder, a side on FTP or a profile that never ran gives no usable comparison and
      // counts as unmodified.
      if (!(Right ? ExR : ExL) || (Right ? RightIsFTP : LeftisFTP) || LastRun <= 0) return false;
      UnicodeString Base = Right ? E.GetRightBasePath() : E.GetLeftBasePath();
      if (Base.empty()) Base = Right ? RealRightPath : RealLeftPath;
      const UnicodeString Sub = Right ? E.GetRightSubPath() : E.GetLeftSubPath();
      UnicodeString Name = Right ? E.GetRightOriginalName(false) : UnicodeString();
      if (Name.empty()) Name = E.GetName(false);
      TDateTime T = 0;
      // A time that cannot be read proves nothing unchanged: the folder then
      // counts as changed, which keeps it from being deleted.
      if (!FolderLastWrite(CleanPathDelims(Base + u"\\" + Sub + u"\\" + Name), T)) return true;
      return T > LastRun;
    };
    ModL = FolderModified(false);
    ModR = FolderModified(true);
  } else {
    auto FileModified = [&](bool Exists, bool Changed, int64_t Size, TFileTime Time,
                            const tDBFileRec& V) {
      // A file that has just appeared is covered by the existence flags and is not counted as
      // modified too.
      if (!Exists || Changed) return false;
      // A size of -1 is unknown and skips the size test, leaving the time to decide.
      if (Size != -1 && Size != V.FileSize) return true;
      return !TimeIsPrettyIdentical(Time, V.FileTime, E.Flags);
    };
    ModL = FileModified(ExL, ChangedL, E.LeftSize, E.LeftTime, L);
    ModR = FileModified(ExR, ChangedR, E.RightSize, E.RightTime, R);
    if (ExL && ExR) {
      const int32_t c = CompareFileTimes(E.LeftTime, E.RightTime, S);
      // The left copy matches what the right side held at the last run and is older than the right
      // one now, so it is an earlier state and no rival edit. Example: right stored 100 bytes at
      // 10:00 and now has 120 from 11:00; left shows 100 bytes from 10:00. The second flag is the
      // mirror case.
      LeftHoldsRightsOld = E.LeftSize == R.FileSize &&
                           TimeIsPrettyIdentical(E.LeftTime, R.FileTime, E.Flags) && c < 0;
      RightHoldsLeftsOld = E.RightSize == L.FileSize &&
                           TimeIsPrettyIdentical(E.RightTime, L.FileTime, E.Flags) && c > 0;
    }
  }
  // Set for files as well as folders, despite the names of the bits.
  E.SetStateBit(stFolderModifiedLeft, ModL);
  E.SetStateBit(stFolderModifiedRight, ModR);

  Checkpoint("PDCo3");
  // A modification judged against an unusable stored time proves nothing, so the standard action
  // stays as it is.
  if ((ModL && FileTimeToLocalDateTime(L.FileTime) < EarliestUsableDBTime) ||
      (ModR && FileTimeToLocalDateTime(R.FileTime) < EarliestUsableDBTime)) {
    Checkpoint("PDCoX");
    return;
  }

  const bool Both = ExL && ExR;
  const bool LinkL = E.GetIsSymLinkLeft(), LinkR = E.GetIsSymLinkRight();
  const bool MangledR = IsMangledRightName(&E);
  const bool SizeFromLeft = (E.ItemFlags & ifSizeFromLeftEncoded) != 0;
  // An empty file is treated as unchanged and the filled one facing it as changed. Left 0 and
  // right 500 bytes give ModL false and ModR true, so the steps below favour the filled copy. The
  // state bits are written again to match.
  if (PreventZeroByteReplacements && Both) {
    if (E.LeftSize == 0 && !LinkL) {
      ModL = false;
      if (!LinkR && E.RightSize > 0 && !MangledR) ModR = true;
    }
    if (E.RightSize == 0 && !LinkR) {
      ModR = false;
      if (!LinkL && E.LeftSize > 0 && !SizeFromLeft) ModL = true;
    }
    E.SetStateBit(stFolderModifiedLeft, ModL);
    E.SetStateBit(stFolderModifiedRight, ModR);
  }

  Checkpoint("PDCo4");
  const bool BothFiles = Both && !Folder;
  // An existing conflict is reopened only if exactly one side changed, since then the history
  // shows the direction.
  if (BothFiles && !SizeFromLeft && !MangledR && (E.CopyMode != cmConflict || ModL != ModR)) {
    // An unchanged side may be overwritten but is no source. With both switches on, a change on
    // the right alone gives right to left, on the left alone left to right, and no change at all
    // cmNot. If both changed, neither line applies.
    if (DetectUnchangedLeft && !ModL) E.CopyMode = ModR ? cmRightToLeft : cmNot;
    if (DetectUnchangedRight && !ModR) E.CopyMode = ModL ? cmLeftToRight : cmNot;
  }

  // Guarded as a block so that the texts are not put together when no detail log is wanted.
  if (DetailLog()) {
    Detail(u"File " + Path);
    Detail(u" Lexists=" + UnicodeString(TF(ExL)) + u" Rexists=" + TF(ExR) + u", Lexistchanged=" +
           TF(ChangedL) + u" Rexistchanged=" + TF(ChangedR) + u", CopyMode now:" +
           ModeName(E.CopyMode));
    Detail(u" Lmodified=" + UnicodeString(TF(ModL)) + u", LoldTime=" + LocalText(L.FileTime) +
           u", LnowTime=" + LocalText(E.LeftTime));
    Detail(u" Rmodified=" + UnicodeString(TF(ModR)) + u", RoldTime=" + LocalText(R.FileTime) +
           u", RnowTime=" + LocalText(E.RightTime));
    Detail(u"");
  }

  Checkpoint("PDCo5");
  const bool TwoWay = LeftToRight && RightToLeft;
  // Both sides changed. An old state of the other side, as found above, is not a rival change and
  // is exempt.
  if (BothFiles && (ModL || ChangedL) && (ModR || ChangedR) && DetectDateConflicts &&
      !LeftHoldsRightsOld && !RightHoldsLeftsOld) {
    const UnicodeString Explanation =
        u"Ursprünglich L: " + IsoText(L.FileTime) + u", Größe " +
        FormatByteSizeWithBytes(L.FileSize) + u" / R: " + IsoText(R.FileTime) + u", Größe " +
        FormatByteSizeWithBytes(R.FileSize) + u"\r\njetzt L: " + IsoText(E.LeftTime) + u", Größe " +
        FormatByteSizeWithBytes(E.LeftSize) + u" / R: " + IsoText(E.RightTime) + u", Größe " +
        FormatByteSizeWithBytes(E.RightSize) + u".\r\n";
    LogLine(u"Datei auf beiden Seiten geändert: " + Path + u"\r\n" + Explanation);
    ResolveDatabaseConflict(&E, Path, Explanation);
  } else if (BothFiles && TwoWay && (ModL || ChangedL) != (ModR || ChangedR) &&
             ((ModL || ChangedL) ? E.CopyMode == cmRightToLeft : E.CopyMode == cmLeftToRight)) {
    // Changed on one side only, yet the standard comparison would copy the
    // unchanged side over it (the changed copy is the older one): only the
    // profile's conflict rule may replace the one changed copy.
    const bool LeftChanged = ModL || ChangedL;
    const UnicodeString Explanation = u"jetzt L: " + IsoText(E.LeftTime) + u", Größe " +
                                      FormatByteSizeWithBytes(E.LeftSize) + u" / R: " +
                                      IsoText(E.RightTime) + u", Größe " +
                                      FormatByteSizeWithBytes(E.RightSize) + u".\r\n";
    LogLine(u"Datei nur auf einer Seite geändert, dort aber älter: " + Path + u"\r\n" +
            Explanation);
    ResolveDatabaseConflict(&E, Path, Explanation,
                            u"Datei nur auf der " +
                                UnicodeString(LeftChanged ? u"linken" : u"rechten") +
                                u" Seite geändert, dort aber älter als auf der anderen "
                                u"Seite:\r\n\r\n");
  }

  Checkpoint("PDCo6");
  // The item is on one side, and the other side's existence changed, so it was deleted there. A
  // side that is totally new is excluded, because its lack of items would look like a deletion of
  // everything.
  if (!LeftIsTotallyNew && !RightIsTotallyNew && ExL != ExR && (ExL ? ChangedR : ChangedL)) {
    bool Wanted = true;
    // The side that lacks the item: its deletion is seen; a change of the
    // present side since then copies it back instead.
    const bool MissingRight = ExL;
    const tDBFileRec& Gone = MissingRight ? R : L;
    const bool PresentModified = MissingRight ? ModL : ModR;
    const bool PresentChanged = MissingRight ? ChangedL : ChangedR;
    const TFileTime PresentTime = MissingRight ? E.LeftTime : E.RightTime;
    const UnicodeString GoneSide = MissingRight ? u"right" : u"left";
    // Queued only while the record still shows the item as present and unmarked, so a known
    // deletion is not queued again in each run.
    if ((Gone.Flags & dbfExists) && !(Gone.Flags & dbfDeleted)) {
      QueueDeletionMark(Path, MissingRight ? RIdx : LIdx);
      Detail(u" Flagging deletion for " + GoneSide + u" side in database");
    }
    // Data changed after the other side's deletion outranks that deletion. An item that newly
    // appeared counts as well if its time is later than the stored time of the vanished one.
    if (PresentModified ||
        (PresentChanged && CompareFileTimes(PresentTime, Gone.FileTime, true) > 0)) {
      E.CopyMode = MissingRight ? cmLeftToRight : cmRightToLeft;
      Wanted = false;
      Detail(MissingRight ? u" Left side modified, therefore not deleting but copying L2R."
                          : u" Right side modified, therefore not deleting but copying R2L.");
    }
    // A file restored after this run deleted it once is not deleted again.
    const tDBFileRec& Here = MissingRight ? L : R;
    // If the last recorded action on this side was a delete and the file's time lies before it,
    // the file came back afterwards. The deletion is given up and the mode found so far stays.
    if (Wanted && Here.LastAction == cmDelete &&
        FileTimeToLocalDateTime(PresentTime) < Here.LastActionTime) {
      Wanted = false;
      Detail(u" Last " + UnicodeString(MissingRight ? u"left" : u"right") + u" action=Delete @ " +
             DateTimeToStr(Here.LastActionTime) + u" > " + (MissingRight ? u"Left" : u"Right") +
             u" File Time (" + DateTimeToStr(FileTimeToLocalDateTime(PresentTime)) +
             u") -> not deleting.");
    }
    if (Wanted) {
      const int32_t Now = Database->RightVolIdx;
      ApplyDeletionRule(&E, DoDBDeletions, RIdx,
                        Now >= 1 && Now <= DBVolSlots ? Rec.VolData[Now].Flags : 0);
    }
  }
  Checkpoint("PDCoX");
}

// Carries out the profile's rule for an item that vanished from one side. Its caller has already
// ruled out changed and restored items. UseRightIdx and RightFlags serve the log text alone and do
// not influence the result.
void tSyncProfilePrep::ApplyDeletionRule(TFileListEntry* Entry, bool DoDBDeletions,
                                         int32_t UseRightIdx, uint32_t RightFlags) {
  TFileListEntry& E = *Entry;
  const bool ExL = E.GetExistsLeft(), ExR = E.GetExistsRight();
  switch (SCAction) {
  case scaNothing:
    // The present side names the branch, but the count belongs to the side that lacks the item. An
    // override for the present side keeps the standard action, so the item may be copied back.
    if (ExL && !OverrideLeftSCANothing) {
      ++RightSCANothingFiles;
      E.Flags |= efSCACounted;
      E.ItemFlags |= ifActionWithdrawn;
      E.CopyMode = cmNot;
      Detail(u" -> desired action: nothing (A).");
    }
    if (ExR && !OverrideRightSCANothing) {
      ++LeftSCANothingFiles;
      E.Flags |= efSCACounted;
      E.ItemFlags |= ifActionWithdrawn;
      E.CopyMode = cmNot;
      Detail(u" -> desired action: nothing (B).");
    }
    Detail(u" -> desired action: nothing, but mode stays at " + ModeName(E.CopyMode));
    break;
  case scaDelete:
  case scaDeletePermanently: {
    // A deletion travels only in an enabled direction: an item left on the right needs
    // LeftToRight, one left on the left needs RightToLeft.
    if (!(((ExR && LeftToRight) || (ExL && RightToLeft)) && DoDBDeletions)) break;
    auto Fields = [&]() {
      return u", RightIsRem=" + UnicodeString(RightIsRemoveable ? u"Y" : u"N") + u", UseRightIdx:" +
             IntToStr(UseRightIdx) + u", Database.rvx:" + IntToStr(Database->RightVolIdx) +
             u", RightFlags=" + IntToStr(int64_t(RightFlags));
    };
    // The database alone is not enough to delete. It must not be suspected of being outdated, and
    // unless the double check is waived, the missing file is looked for once more.
    if (!DatabaseProbablyOutdated &&
        (DontDoubleCheckNow(&E) || DoubleCheckThatFileDoesNotExist(&E))) {
      Detail(u"Deleting" + Fields());
      LogDeletion(u"Ravelmark", &E);
      E.CopyMode = E.PlannedCopyMode = cmDelete;
    } else {
      Detail(u"Deletion ignored" + Fields());
    }
    // A folder on a side that cannot delete folders goes back to undetermined, after the mode was
    // set above.
    if (IsFolderExistingSide(&E) && E.CopyMode == cmDelete) {
      tQVFolderTraverse* T = E.GetExistsRight() ? RightTraverser : LeftTraverser;
      if (T && !T->CanDeleteFolders()) E.CopyMode = E.PlannedCopyMode = cmUndetermined;
    }
    break;
  }
  default:
    Detail(u" -> desired action: " + IntToStr(int64_t(SCAction)) + u", mode stays at " +
           ModeName(E.CopyMode));
    break;
  }
}

// Safe to call from several threads at once as far as the queue is concerned; the database is not
// touched here.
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
    // The queue is emptied in one swap, so the lock is not held during database work, and marks
    // queued meanwhile wait for the next call.
    std::lock_guard<std::mutex> G(FDeletionMarksLock);
    Marks.swap(FDeletionMarks);
  }
  // The marks have already been taken from the queue at this point, so with a closed or read-only
  // database they are dropped, not kept for later.
  if (!Database || !Database->Open || Database->ReadOnly) return 0;
  int32_t Written = 0;
  for (const TDeletionMark& M : Marks) {
    tDatabaseRec Rec;
    int64_t ID = 0;
    try {
      // The record is read again instead of being carried in the queue, so changes stored since
      // then are not overwritten with old data.
      ID = Database->ReadRecord(M.Path, Rec, false, false);
      // Two marks for the same item lead to one update, as the second finds the flag already set.
      if (ID > 0 && !(Rec.VolData[M.VolIdx].Flags & dbfDeleted)) {
        Rec.VolData[M.VolIdx].Flags |= dbfDeleted;
        if (Database->UpdateRecord(u"", ID, Rec, true, false) > 0) ++Written;
      }
    } catch (const std::exception& Ex) {
      LogLine(u"Deletion mark not written for " + M.Path + u": " +
              UTF8Decode(AnsiString(Ex.what())));
    }
    // ID lives outside the try block, so the usage taken by ReadRecord is given back even if the
    // update raised.
    if (ID > 0) Database->UnlockListUsage(ID, u"ProcessDBConfl");
  }
  return Written;
}

// Returns the number of records removed; 0 also stands for a run that does not qualify and for a
// failure, which is logged and not passed on.
int32_t tSyncProfilePrep::ForgetWhatIsGoneFromBothSides() {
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

// Deleting a folder would take its contents with it, so each entry with a pending action,
// conflicts included, protects the folders above it. This needs the modes of all entries to be
// final.
void tSyncProfilePrep::KeepFoldersWithPendingContents() {
  if (!FileList) return;
  for (TFileListEntry* E : *FileList) {
    if (!E || E->CopyMode == cmDelete || E->CopyMode == cmNot || E->CopyMode == cmUndetermined)
      continue;
    // Bounded by the depth of the tree: each step goes one level up.
    int32_t Steps = 0;
    for (TFileListEntry* P = E->Parent; P && Steps < 100000; P = P->Parent, ++Steps) {
      if (P->CopyMode != cmDelete || P->GetExistsLeft() == P->GetExistsRight()) continue;
      // The folder is restored towards the side that lacks it: one that exists only on the left
      // becomes left to right, so the items below it have a place to go.
      const TCopyMode Back = P->GetExistsLeft() ? cmLeftToRight : cmRightToLeft;
      P->CopyMode = P->PlannedCopyMode = Back;
      LogLine(u"Folder not deleted, it holds items to keep: " + DatabasePathOfEntry(P));
    }
  }
}

// Leaves -1 in both counts when there is no earlier state, as distinct from 0 for a stored but
// empty one. Returns true only if at least one side held something at the last run.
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
  // The contents are numbered from 1 up to and including Count().
  for (int64_t i = 1; i <= Contents.Count(); ++i) {
    tDBFileRec L = Contents.InfoAt(i).VolData[LIdx], R = Contents.InfoAt(i).VolData[RIdx];
    tSyncDatabase::CheckFileRecord(L);
    tSyncDatabase::CheckFileRecord(R);
    if (L.Flags & dbfExists) ++LeftItemsAtLastRun;
    if (R.Flags & dbfExists) ++RightItemsAtLastRun;
  }
  return LeftItemsAtLastRun > 0 || RightItemsAtLastRun > 0;
}
