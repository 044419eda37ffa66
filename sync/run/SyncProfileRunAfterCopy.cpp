// After a copier finished an item: its log and error texts, the result
// handling, the entry and the database of file states brought up to date,
// the steps that follow a copy in one direction, the error count, and the
// follow-ups (an unfinished zip sequence, integrity tests).
//
// A database update that fails never fails the action, but it is counted
// (DatabaseUpdatesFailed) so that the run reports it and the database is
// not saved as complete: the next run must not trust records this run did
// not write.
#include <cstdlib>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "WinErrors.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVUtilsFiles.h"
#include "QVUtils.h"
#include "QVWideStrings.h"
#include "SyncDatabase.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "TextFiles.h"

namespace {

// Builds the key under which the database knows a file. The left subpath is used even for a file
// that exists only on the right. NFC makes a composed and a decomposed spelling of the same name
// give one key, so a lookup with a path built any other way can miss its record.
UnicodeString DBPathOf(const TFileListEntry& E) {
  return NormalizeUnicodeNFC(CleanPathDelims(E.GetLeftSubPath() + u"\\" + E.GetName(false)));
}

// A time counts as known only if its upper 32 bits are not all zero: 0x00000000FFFFFFFF is taken
// as unknown, 0x0000000100000000 as known. Callers fall back to the source's time when this is
// false.
bool HighWordKnown(TFileTime T) {
  return (uint64_t(T) >> 32) != 0;
}

// Modes that write a file to the other side. DeleteDatabaseEntry asks this for the current and for
// the planned mode; plain moves, renames and deletes are not in the set, so their records stay.
bool IsCopyModeForDelete(TCopyMode M) {
  return M == cmLeftToRight || M == cmRightToLeft || M == cmLeftToRightAfterRename ||
         M == cmRightToLeftAfterRename || M == cmRenameLeftCopyBoth || M == cmRenameRightCopyBoth;
}

// Releases a record left in use and the database's lock on every way out.
class TRecordUse {
public:
  // UpdateMovedFileRecord holds two of these at the same time, so Enter must accept a nested call
  // from the thread that already holds the lock, with one Leave for each Enter.
  TRecordUse(tSyncDatabase& DB, const char* Where, const char16_t* Tag) : FDB(DB), FTag(Tag) {
    FDB.Enter(Where);
  }
  ~TRecordUse() {
    // A destructor may run while another exception unwinds the stack, and one leaving it would end
    // the program. Swallowing it here also makes sure that Leave is still reached.
    try {
      if (ID > 0) FDB.UnlockListUsage(ID, FTag);
    } catch (...) {
    }
    // Leave comes after the unlock, so the record is given up while the database is still held.
    FDB.Leave();
  }
  // Set by the caller from the result of ReadRecord or AddRecord. It stays 0, or goes below 1,
  // when no record was obtained, and the destructor then has nothing to unlock.
  int64_t ID = 0;

private:
  tSyncDatabase& FDB;
  const char16_t* FTag;
};

} // namespace

// Where goes directly in front of the class name, so it must bring its own separator: "in
// UpdateEntryAfterCopying: " is passed with the colon and blank, other callers pass an empty
// string. Exceptions not derived from Exception carry no class name of their own, and their text
// is decoded from UTF-8.
void tSyncProfileRun::DatabaseUpdateFailed(const UnicodeString& Where, const std::exception& E) {
  ++DatabaseUpdatesFailed;
  const Exception* X = dynamic_cast<const Exception*>(&E);
  const UnicodeString Msg = X ? X->Message() : UTF8Decode(E.what());
  const UnicodeString Class = X ? X->ClassName() : UnicodeString(u"std::exception");
  LogLine(u"Database Exception " + Where + Class + u": " + Msg);
}

// ---------------------------------------------------------------------------
// The after-copy sequence

void tSyncProfileRun::PerformStuffAfterCopying(TFileCopyClass* TheFileCopier,
                                               bool WithImmediateStuff, TFileListEntry* ThisRec,
                                               int64_t TheResultCode) {
  // The order matters: result handling first, then the entry in memory, then the steps for the
  // direction, and last the database, which stores the entry as the earlier steps left it. Either
  // pointer may be null; each step checks the ones it needs.
  TFileCopyClass* C = TheFileCopier;
  // The modulo on the two mode values keeps a value at or beyond CopyModeCount from reading past
  // the end of the name table.
  if (ThisRec && ThreadRunLogOpen() && (ProgramLogging & 32)) {
    const UnicodeString T = UTF8Decode(TimeWithMsText());
    ThreadLogLine(T + u": PerformStuffAfterCopying for " + ThisRec->GetName(false) +
                  u", CopyMode=" + CopyModeNames[ThisRec->CopyMode % CopyModeCount] +
                  u", CompletedCopyMode=" + CopyModeNames[ThisRec->LastAction % CopyModeCount]);
    ThreadLogLine(T + u": Right Original Name: " +
                  UTF8Decode(AnsiString(ThisRec->RightOriginalName())));
    ThreadLogLine(T + u": Right Original Name (2): " + ThisRec->GetRightOriginalName(false));
  }
  // Cleared ahead of the try block, so that an exception in a later step cannot leave the entry
  // marked as still being copied.
  if (ThisRec) ThisRec->SetCopyInProgress(false);
  try {
    // Read once and kept, because the copier's texts and link count are taken only from a copier
    // that has finished, while the result handling and the database step also run without that.
    const bool Done = C && C->CopierState.load() == csDone;
    if (Done) {
      if (ThreadRunLogOpen()) {
        C->FlushLogBufferTo(&ThreadRunLog());
        // While debugging, the lines reach the disk at once.
        if (std::getenv("QUORVANTADEBUG")) ThreadRunLog().Flush();
      }
      // With IgnoreAccessDeniedFiles set, result codes 5 and 11 leave LastErrorMsg as it was. The
      // special error report is taken over regardless of that option.
      if (!C->OurLastErrorMsg.empty() &&
          !(IgnoreAccessDeniedFiles && (C->ResultCode.load() == 5 || C->ResultCode.load() == 11)))
        LastErrorMsg = C->OurLastErrorMsg;
      if (!C->OurSpecialErrorReport.empty()) SpecialErrorReport = C->OurSpecialErrorReport;
    }
    // A copy the run broke off itself (its side is gone) failed for the
    // reason that broke the run off, and is named with it.
    const int64_t Reported = TheResultCode == ResultCancelled && !StopWasAsked && BrokenOffCode != 0
                                 ? BrokenOffCode
                                 : TheResultCode;
    // HandleResultCode stands first in the condition so that it runs for failures too. The entry
    // is updated only if it returns true, the result is 0 and there is an entry.
    if (HandleResultCode(ThisRec, C, Reported) && TheResultCode == 0 && ThisRec)
      UpdateEntryAfterCopyingSimpleRecOnly(ThisRec, C);
    if (C && ThisRec && Done) {
      // With hard link detection off, names sharing one file are copied as separate files. Each
      // successful copy whose source reports more than one link adds 1: if three names are copied
      // and each reports 3 links, the counter rises by 3.
      const uint32_t Links = C->TakeSourceLinks();
      if (!DetectHardLinks && TheResultCode == 0 && !C->CallVariousActionsOnly && Links > 1)
        ++HardLinksCopiedSeparately;
      if (WithImmediateStuff && !C->CallVariousActionsOnly) {
        if (C->WeAreCopyingL2R)
          PerformStuffImmediatelyAfterCopyingL2R(ThisRec, C);
        else
          PerformStuffImmediatelyAfterCopyingR2L(ThisRec, C);
      }
      // Called for successful and failed copies alike, as long as the copier had finished.
      CheckIfError(ThisRec, C);
    }
    if (ThisRec) {
      // Success writes the new state. A failure that already touched the destination removes the
      // record instead, since it would describe a file that is no longer there in that form. A
      // failure that left the destination alone keeps the record.
      if (TheResultCode == 0)
        UpdateEntryAfterCopyingWithDBHandling(ThisRec, C);
      else if (C && C->DestinationAffected)
        DeleteDatabaseEntry(ThisRec);
    }
  } catch (const std::exception& E) {
    // An exception skips the remaining steps of the block but goes no further, so the copier is
    // still released below. It is logged only if the thread's run log is open.
    if (ThreadRunLogOpen()) {
      const Exception* X = dynamic_cast<const Exception*>(&E);
      ThreadLogLine(u"\nException in PerformStuffAfterCopying: " +
                    (X ? X->ClassName() : UnicodeString(u"std::exception")) + u", " +
                    (X ? X->Message() : UTF8Decode(E.what())));
    }
  }
  // Set after the try block so that the copier becomes available again whatever happened, and
  // before a zip sequence starts it anew. The Done value taken earlier is not affected.
  if (C) C->CopierState = csReady;
  CopyDoneForMonitor(C);
  // The follow-ups need both an entry and a copier, and are dropped when the run is being aborted.
  if (!ThisRec || !C || DoEnquireAborting(true, true)) return;
  // The same copier goes on with the same source, destination and traversers.
  // ContinuingZipSequence has to be set before FileCopy is called, so that the call is known as a
  // continuation. The return leaves out the integrity handling while the zip is unfinished.
  if (C->IncompleteZip) {
    C->ContinuingZipSequence = true;
    C->FileCopy(u"KOPIERE L->R", u"L->R", true, ThisRec->GetName(false), ThisRec->GetLeftSubPath(),
                ThisRec->GetRightSubPath(), C->OrigSource, C->OriginalDest, C->DestPath,
                C->SourceBasePath, C->DestBasePath, false, &SR->FoldersCreatedR, &SR->FilesRenamedR,
                &SR->FilesDeletedL, C->OriginalSrcSize, C->UsedDestSize, -1, C->SrcDate, C->SrcDate,
                ThisRec->Flags, ThisRec->ItemFlags, false, ThisRec, C->SourceTraverser,
                C->DestTraverser, true, LeftDriveType == 5, false, C->TheCopyMode, false);
    return;
  }
  // In this mode a right-to-left copy serves as the test of a backup, and a left-to-right copy as
  // the attempt to replace one. A test that ends with code 0 needs no entry in either list.
  if (TestIntegrityMode > 0) {
    const int64_t Code = C->ResultCode.load();
    if (Code != 0 && C->TheCopyMode == cmRightToLeft) {
      // These three codes are listed with a question mark, since the transfer rather than the
      // backup may be at fault. The early return keeps the stored checksums.
      if (Code == 99 || Code == 112 || Code == 29) {
        AddInvalidFile(ThisRec->GetLeftRelativeName(true) + u" (transfer problem?)");
        return;
      }
      // With action 3, or with no left file to make a new backup from, the file is only listed and
      // its checksum records stay as they are.
      if (TestIntegrityActions == 3 || !ThisRec->GetExistsLeft()) {
        AddInvalidFile(ThisRec->GetLeftRelativeName(true));
        return;
      }
      if (Database) {
        try {
          // The inner block ends the record's use and the lock before the file is put on the list.
          // An exception here is counted as a failed database update, and the file is listed all
          // the same.
          TRecordUse Use(*Database, "PSAC", u"PerformStuffAfterCopying");
          tDatabaseRec Rec;
          Use.ID = Database->ReadRecord(DBPathOf(*ThisRec), Rec, false, false);
          if (Use.ID > 0)
            Database->DeleteBinaryRecords(Rec.FileID, rtMD5, Database->RightVolIdx, 0, 0);
        } catch (const std::exception& E) {
          DatabaseUpdateFailed(UnicodeString(), E);
        }
      }
      // Deleting the damaged backup and making a new one belong to the
      // invalid-backup steps, which come with incremental backups.
      AddInvalidFile(ThisRec->GetLeftRelativeName(true));
    } else if (C->TheCopyMode == cmLeftToRight) {
      // A successful new backup is listed as corrected; a failed one stays invalid, with a note
      // that the attempt was made.
      if (Code == 0)
        AddCorrectedFile(ThisRec->GetRightRelativeName(true));
      else
        AddInvalidFile(ThisRec->GetRightRelativeName(true) + u" (new backup attempt failed)");
    }
  }
}

// When the copier renamed the source, the file now also exists under a second name. This writes a
// record for that name, showing both sides as equal after the copy, and leaves the entry itself
// unchanged. Without a rename, without a database or with a read-only one it does nothing.
void tSyncProfileRun::AddRenamedSourceRecord(TFileListEntry* Rec, TFileCopyClass* C, bool L2R) {
  if (C->LastSourceRenamedTo.empty() || !Database || DBReadOnly) return;
  try {
    std::unique_ptr<TFileListEntry> T(NewFileListEntry());
    // The changes go to a temporary copy, because Rec still stands for the file under its first
    // name. The unique_ptr frees it also when AddRecord throws.
    T->CopyDataFrom(*Rec);
    T->SetNameW(ExtractFileNameAny(C->LastSourceRenamedTo));
    if (L2R) {
      T->LastAction = cmLeftToRight;
      T->RightSize = T->LeftSize;
      // Both bits were copied along from Rec and describe its earlier right side. They are cleared
      // first so that the fallback branch cannot keep a confirmation that belongs to another time.
      T->SetStateBit(stExactTimeRight, false);
      T->SetStateBit(stTimeConfirmedRight, false);
      if (DetectsUnchanged(true) && HighWordKnown(C->LastEffectiveUploadedFileTimeR)) {
        T->RightTime = C->LastEffectiveUploadedFileTimeR;
        T->SetStateBit(stExactTimeRight, C->LastEffectiveUploadedFileTimeExactR);
        T->SetStateBit(stTimeConfirmedRight, C->LastEffectiveUploadedFileTimeConfirmedR);
        // A reported size of 0 is taken as not known, and the source's size set above stays.
        if (DetectServerSizeMods && C->LastEffectiveUploadedFileSizeR > 0)
          T->RightSize = C->LastEffectiveUploadedFileSizeR;
      } else {
        T->RightTime = T->LeftTime;
        T->SetStateBit(stExactTimeRight, T->StateBit(stExactTimeLeft));
      }
    } else {
      T->LastAction = cmRightToLeft;
      T->LeftSize = T->RightSize;
      T->SetStateBit(stExactTimeLeft, false);
      T->SetStateBit(stTimeConfirmedLeft, false);
      // The same choice for the left side, but here UseReferenceList must be set as well.
      if (UseReferenceList && DetectsUnchanged(false) &&
          HighWordKnown(C->LastEffectiveUploadedFileTimeL)) {
        T->LeftTime = C->LastEffectiveUploadedFileTimeL;
        T->SetStateBit(stExactTimeLeft, C->LastEffectiveUploadedFileTimeExactL);
        T->SetStateBit(stTimeConfirmedLeft, C->LastEffectiveUploadedFileTimeConfirmedL);
        if (DetectServerSizeMods && C->LastEffectiveUploadedFileSizeL > 0)
          T->LeftSize = C->LastEffectiveUploadedFileSizeL;
      } else {
        T->LeftTime = T->RightTime;
        T->SetStateBit(stExactTimeLeft, T->StateBit(stExactTimeRight));
      }
    }
    // An ID below 1 means that nothing was stored. The exception is caught a few lines below and
    // ends as a counted failure; the number in its text tells the direction, and the login is
    // stripped from the path before it can reach the log.
    if (Database->AddRecord(*T, false, true, rtAny, false, true) < 1)
      throw ERunException(UnicodeString(L2R ? u"Could not add to database (2): "
                                            : u"Could not add to database (3): ") +
                          PathForDisplay(StripLoginFromPath(T->GetLeftSubPath(), false)));
  } catch (const std::exception& E) {
    DatabaseUpdateFailed(UnicodeString(), E);
  }
}

// Takes a TObject and checks its type at run time; a wrong one throws, which the caller's try
// block turns into a log line. A copy with a nonzero result code changes no counter here.
void tSyncProfileRun::PerformStuffImmediatelyAfterCopyingL2R(TFileListEntry* Rec,
                                                             TObject* TheFileCopier) {
  auto* C = dynamic_cast<TFileCopyClass*>(TheFileCopier);
  if (!C) throw Exception(u"PerformStuffImmediatelyAfterCopyingL2R: not a TFileCopyClass");
  if (C->ResultCode.load() != 0 || !Rec) return;
  // The right file either replaced one, which is counted, or is new, which is marked on the entry
  // instead. Only one of the two happens per copy.
  if (Rec->GetHasRightData())
    ++SR->FilesReplacedR;
  else
    Rec->AddActionFlags(afCreatedDestination);
  // Written before the abort check, so that stopping the run does not lose the record of a source
  // already renamed.
  AddRenamedSourceRecord(Rec, C, true);
  if (DoEnquireAborting(false, false)) return;
  // Older versions are looked up by the name the copier really used at the destination, which may
  // differ from the entry's name.
  if (MultipleVersions) CleanupOlderVersionsFor(Rec, C->TheActualFileNameAtDest);
  // Only a moving run can leave source folders empty. The folder is merely noted here, not
  // removed. An empty subpath is left out, so the base folder itself is not listed: base C:\Data
  // with subpath A\B adds C:\Data\A\B.
  if ((C->TheCopyMode == cmLeftToRight || C->TheCopyMode == cmDeleteFromSource) &&
      !Rec->GetLeftSubPath().empty() && MoveFilesMode != mmCopy && LeftToRight &&
      RemoveEmptyFolders)
    RemoveFoldersListAdd(RemoveFoldersListL.get(),
                         CleanPathDelims(Rec->GetLeftBasePath() + u"\\" + Rec->GetLeftSubPath()),
                         false);
}

// The counterpart for the other direction. It has neither the abort check nor the cleanup of older
// versions, and a moving run notes the right folder.
void tSyncProfileRun::PerformStuffImmediatelyAfterCopyingR2L(TFileListEntry* Rec,
                                                             TObject* TheFileCopier) {
  auto* C = dynamic_cast<TFileCopyClass*>(TheFileCopier);
  if (!C) throw Exception(u"PerformStuffImmediatelyAfterCopyingR2L: not a TFileCopyClass");
  if (C->ResultCode.load() != 0 || !Rec) return;
  if (Rec->GetHasLeftData())
    ++SR->FilesReplacedL;
  else
    Rec->AddActionFlags(afCreatedDestination);
  AddRenamedSourceRecord(Rec, C, false);
  if ((C->TheCopyMode == cmRightToLeft || C->TheCopyMode == cmDeleteFromSource) &&
      !Rec->GetLeftSubPath().empty() && MoveFilesMode != mmCopy && RightToLeft &&
      RemoveEmptyFolders)
    RemoveFoldersListAdd(RemoveFoldersListR.get(),
                         CleanPathDelims(Rec->GetRightBasePath() + u"\\" + Rec->GetRightSubPath()),
                         false);
}

// ---------------------------------------------------------------------------
// The entry after an action

void tSyncProfileRun::UpdateEntryAfterCopyingSimpleRecOnly(TFileListEntry* Rec, TFileCopyClass* C) {
  // Changes only the entry in memory, according to LastAction and not to the planned CopyMode. The
  // later database step stores what is set here, so a field forgotten here is stored wrongly
  // there.
  if (!Rec || Rec->GetIsShareItem()) return;
  TFileListEntry& E = *Rec;
  switch (E.LastAction) {
  case cmLeftToRight: {
    // The entry keeps its former state while copying to the interim place.
    // UpdateEntryAfterCopyingWithDBHandling returns on the same condition, so entry and record
    // stay in step.
    if (NowCopyingToInterim) return;
    // Must be read before the next line overwrites it; the handling of alternate names below needs
    // to know whether there was a right file before this copy.
    const bool ExistedRight = E.GetExistsRight();
    E.SetExistsRight(E.GetExistsLeft());
    E.SetIsFolderRight(E.GetIsFolderLeft());
    E.SetStateBit(stIsSymLinkRight, E.GetIsSymLinkLeft());
    // 0x10 is the directory attribute of Windows; it has to agree with the folder state just set.
    if (E.GetIsFolderRight()) E.RightAttributes |= 0x10;
    // The copy's time is exact where it is the source's exact time; any
    // other the record takes as possibly coarse.
    const bool LeftExact = E.StateBit(stExactTimeLeft);
    E.SetStateBit(stExactTimeRight, false);
    E.SetStateBit(stTimeConfirmedRight, false);
    // The right side holds an unfinished zip, so its size is what the copier has used so far and
    // not the left size. The exact and confirmed bits stay off.
    if (C && C->IncompleteZip) {
      E.RightTime = C->SrcDate;
      E.RightSize = C->UsedDestSize;
    } else {
      E.RightSize = E.LeftSize;
      // The right time has three possible sources: the time the destination really gave the file,
      // if it is recorded and known; the copier's time when timestamps are not mirrored; otherwise
      // the source's time with the source's exactness.
      if (C && UseReferenceList &&
          (C->RecordsEffectiveDestTime() || C->LastEffectiveFileRedownloaded) &&
          HighWordKnown(C->LastEffectiveUploadedFileTimeR)) {
        E.RightTime = C->LastEffectiveUploadedFileTimeR;
        E.SetStateBit(stExactTimeRight, C->LastEffectiveUploadedFileTimeExactR);
        E.SetStateBit(stTimeConfirmedRight, C->LastEffectiveUploadedFileTimeConfirmedR &&
                                                !C->LastEffectiveFileRedownloaded);
        // A source of 1000 bytes stored as 1040 gives RightSize 1040 with DetectServerSizeMods,
        // and 1000 without it. A reported 0 also leaves 1000.
        if (DetectServerSizeMods && C->LastEffectiveUploadedFileSizeR > 0)
          E.RightSize = C->LastEffectiveUploadedFileSizeR;
        // After a download back from the destination the left file is the one that was rewritten.
        // The left side therefore takes time, size and exactness from the right, against the
        // direction of the copy.
        if (C->LastEffectiveFileRedownloaded) {
          E.LeftTime = E.RightTime;
          E.LeftSize = E.RightSize;
          E.SetStateBit(stExactTimeLeft, E.StateBit(stExactTimeRight));
        }
      } else if (C && DontMirrorTimestamps) {
        E.RightTime = C->LastEffectiveUploadedFileTimeR;
        E.SetStateBit(stExactTimeRight, C->LastEffectiveUploadedFileTimeExactR);
      } else {
        E.RightTime = E.LeftTime;
        E.SetStateBit(stExactTimeRight, LeftExact);
      }
    }
    // The copier's name counts if it reported one; otherwise the right name known so far is kept.
    // Only the file name is compared, without its folder.
    const UnicodeString Actual = C && !C->TheActualFileNameAtDest.empty()
                                     ? ExtractFileNameAny(C->TheActualFileNameAtDest)
                                     : E.GetRightOriginalName(false);
    // With this flag set the right name is left alone, and only a split-part mark that no longer
    // fits the name is dropped.
    if (E.Flags & 0x4000000) {
      if (!IsSplitPartName(E.GetRightOriginalName(false))) E.Flags &= ~dfSplitPart;
    } else if (Actual == E.GetName(false)) {
      // A right name is stored only where it differs: for an entry a.txt, a destination a.txt
      // stores an empty name, while a.txt.zip is stored as such.
      E.SetRightOriginalName(UnicodeString());
      E.Flags &= ~dfSplitPart;
    } else {
      // The name the right side had before stays known as an alternate.
      const UnicodeString OldRight = E.GetRightOriginalName(false);
      // OldRight has to be read before SetRightOriginalName replaces it. A first copy, with no
      // right file before, adds no alternate, and IndexOf keeps a name from being added twice.
      if (ExistedRight && Actual != OldRight) {
        E.EnsureAlternateFileNames();
        if (E.GetAlternateFileNames()->IndexOf(OldRight) < 0)
          AddWithFileListEntry(E.GetAlternateFileNames(), OldRight, &E, true);
      }
      E.SetRightOriginalName(Actual);
      if (!IsSplitPartName(Actual)) E.Flags &= ~dfSplitPart;
    }
    if (!IsFolderEitherSide(&E)) SetRightManglingFlagsFromProfileOptions(&E);
    // If a list of alternates exists, it must also contain the current right name. A missing list
    // is not created for this.
    if (TAlternateFileNames* A = E.GetAlternateFileNames()) {
      const UnicodeString Now = E.GetRightOriginalName(false);
      if (A->IndexOf(Now) < 0) AddWithFileListEntry(A, Now, &E, true);
    }
    if (ProgramLogging & 32)
      LogLine(u"Updating DB for " + Actual + u" with LTime=" + IntToStr(E.LeftTime) +
              u" and RTime=" + IntToStr(E.RightTime));
    break;
  }
  case cmRightToLeft:
    // The mirror of the case above for size, time and attributes. Names, split parts and
    // unfinished zips are handled only for left to right.
    if (NowCopyingToInterim) return;
    E.SetExistsLeft(E.GetExistsRight());
    E.SetIsFolderLeft(E.GetIsFolderRight());
    E.SetStateBit(stIsSymLinkLeft, E.GetIsSymLinkRight());
    if (E.GetIsFolderLeft()) E.LeftAttributes |= 0x10;
    E.LeftSize = E.RightSize;
    E.SetStateBit(stExactTimeLeft, false);
    E.SetStateBit(stTimeConfirmedLeft, false);
    if (C && UseReferenceList &&
        (C->RecordsEffectiveDestTime() || C->LastEffectiveFileRedownloaded) &&
        HighWordKnown(C->LastEffectiveUploadedFileTimeL)) {
      E.LeftTime = C->LastEffectiveUploadedFileTimeL;
      E.SetStateBit(stExactTimeLeft, C->LastEffectiveUploadedFileTimeExactL);
      E.SetStateBit(stTimeConfirmedLeft, C->LastEffectiveUploadedFileTimeConfirmedL &&
                                             !C->LastEffectiveFileRedownloaded);
      if (DetectServerSizeMods && C->LastEffectiveUploadedFileSizeL > 0)
        E.LeftSize = C->LastEffectiveUploadedFileSizeL;
      // Here the right file was the one rewritten, so the right side follows the left.
      if (C->LastEffectiveFileRedownloaded) {
        E.RightTime = E.LeftTime;
        E.RightSize = E.LeftSize;
        E.SetStateBit(stExactTimeRight, E.StateBit(stExactTimeLeft));
      }
    } else if (C && DontMirrorTimestamps) {
      E.LeftTime = C->LastEffectiveUploadedFileTimeL;
      E.SetStateBit(stExactTimeLeft, C->LastEffectiveUploadedFileTimeExactL);
    } else {
      E.LeftTime = E.RightTime;
      E.SetStateBit(stExactTimeLeft, E.StateBit(stExactTimeRight));
    }
    break;
  case cmDelete:
    // When only older versions were deleted, the file itself is still there and both sides keep
    // their state.
    if (!(E.ActionFlags & afDeleteOlderVersionsOnly)) {
      E.SetExistsLeft(false);
      E.SetExistsRight(false);
    }
    break;
  default:
    break;
  }
}

// ---------------------------------------------------------------------------
// The database after an action

void tSyncProfileRun::UpdateEntryAfterCopyingWithDBHandling(TFileListEntry* Rec,
                                                            TFileCopyClass* C) {
  // The second stage, called for a result of 0 even if HandleResultCode returned false and the
  // first stage was skipped.
  if (!Database || !Rec || Rec->GetIsShareItem()) return;
  TFileListEntry& E = *Rec;
  try {
    // Stays false for moves and renames, which write their records through UpdateMovedFileRecord;
    // a second write here would store the entry once more.
    bool Write = false;
    switch (E.LastAction) {
    case cmNot:
      return;
    case cmLeftToRight:
    case cmRightToLeft:
      if (NowCopyingToInterim) return;
      // Queued for the external tool: written once its batch verified it.
      if (C && C->ExternalCopyQueued) return;
      Write = true;
      break;
    case cmMove: {
      const UnicodeString Target = GetEntryExtraText(&E);
      // Extra text of a move is the target folder. It is compared with the folder on the side
      // where the file exists, so that a move onto itself does not touch its own record.
      const UnicodeString Own = E.GetExistsLeft() ? E.GetLeftSubPath() : E.GetRightSubPath();
      if (E.GetHasMovePartner() && !E.GetStateBit2() && !Target.empty() && Target != Own)
        UpdateMovedFileRecord(Rec);
      break;
    }
    case cmDelete:
      // Repeated from the first stage, which may not have run. The record is not removed: it is
      // written with both sides marked as not existing.
      if (!(E.ActionFlags & afDeleteOlderVersionsOnly)) {
        E.SetExistsLeft(false);
        E.SetExistsRight(false);
        Write = true;
      }
      break;
    case cmRename:
      if (!E.IsRealFolderForAction(LeftToRight) && GetEntryExtraText(&E) != E.GetName(false))
        UpdateMovedFileRecord(Rec);
      break;
    default:
      break;
    }
    // In the pass from the interim place the mode that counts is OrigMove. After a move the source
    // is gone, and this must be set before AddRecord so that the stored record says so.
    const tMoveModes Mode = NowCopyingFromInterim ? OrigMove : MoveFilesMode;
    if (Mode != mmCopy) {
      if (E.LastAction == cmLeftToRight) E.SetExistsLeft(false);
      if (E.LastAction == cmRightToLeft) E.SetExistsRight(false);
    }
    if (Write && !DBReadOnly) {
      TRecordUse Use(*Database, "UpEAC", u"UpEAC5");
      // The ID goes straight into Use, so the record is released on leaving the block, also when
      // the digests below throw.
      Use.ID = Database->AddRecord(E, true, !PartialFileUpdating, rtMD5, false, false);
      if (Use.ID < 1)
        throw ERunException(u"Could not add to database (6): " +
                            PathForDisplay(StripLoginFromPath(E.GetLeftSubPath(), false)));
      // The slice digests made while the file was copied describe it now:
      // the next copy compares against them instead of reading it again.
      if (C && PartialFileUpdating &&
          (E.LastAction == cmLeftToRight || E.LastAction == cmRightToLeft))
        C->StoreSliceDigests(*Database, DBPathOf(E), &E);
    }
  } catch (const std::exception& X) {
    DatabaseUpdateFailed(UnicodeString(), X);
  }
}

// Carries a file's record over to its new path: the old record is marked, the target record
// updated or created, then alternates and block checksums follow. Returns the ID of the target
// record, or 0 if there is none. An exception after Result was set still returns that ID. The
// caller must have checked Database.
int64_t tSyncProfileRun::UpdateMovedFileRecord(TFileListEntry* Rec) {
  TFileListEntry& E = *Rec;
  int64_t Result = 0;
  try {
    TRecordUse Own(*Database, "UpMvd", u"UpMvd");
    tDatabaseRec OwnRec;
    uint32_t LeftFlags = 0, RightFlags = 0;
    Own.ID = Database->ReadRecord(DBPathOf(E), OwnRec, false, false);
    const int32_t L = Database->LeftVolIdx, R = Database->RightVolIdx;
    // The flags are saved before both are overwritten with 1, because the target record takes them
    // over. Without an old record they stay 0. A saved value of 4 becomes 4 | 3 = 7 at the target,
    // and 0 becomes 3.
    if (Own.ID > 0 && L >= 1 && R >= 1) {
      LeftFlags = OwnRec.VolData[L].Flags;
      RightFlags = OwnRec.VolData[R].Flags;
      OwnRec.VolData[L].Flags = 1;
      OwnRec.VolData[R].Flags = 1;
      Database->UpdateRecord(DBPathOf(E), Own.ID, OwnRec, false, false);
    }
    const UnicodeString Extra = GetEntryExtraText(&E);
    UnicodeString Target;
    // For a move the extra text is a folder: B and x.txt give B\x.txt. For a rename it is a whole
    // path if it contains a backslash, otherwise a new name in the same folder: y.txt in A gives
    // A\y.txt.
    if (E.LastAction == cmMove)
      Target = Extra + u"\\" + E.GetName(false);
    else if (Extra.find(u'\\') != UnicodeString::npos)
      Target = Extra;
    else
      Target = E.GetLeftSubPath() + u"\\" + Extra;
    // The same normalisation as in DBPathOf; without it the lookup could miss an existing record.
    Target = NormalizeUnicodeNFC(CleanPathDelims(Target));
    tDatabaseRec TargetRec;
    TRecordUse Tgt(*Database, "UpMvd2", u"UpMvd2");
    Tgt.ID = Database->ReadRecord(Target, TargetRec, false, false);
    if (Tgt.ID > 0 && L >= 1 && R >= 1) {
      // The side where the file exists supplies time and size for both volumes, since after the
      // move both sides are taken to hold the same file.
      const bool FromLeft = E.GetExistsLeft();
      for (int32_t Vol : {R, L}) {
        tDBFileRec& S = TargetRec.VolData[Vol];
        S.Flags = (Vol == R ? RightFlags : LeftFlags) | 3;
        S.FileTime = FromLeft ? E.LeftTime : E.RightTime;
        S.FileSize = FromLeft ? E.LeftSize : E.RightSize;
        S.LastAction = cmMove;
        S.LastActionTime = Now();
      }
      const UnicodeString TargetName = ExtractFileNameAny(Target);
      const UnicodeString LeftOrig = E.GetLeftOriginalName();
      TargetRec.OrigNamesUTF8[L] =
          LeftOrig != E.GetName(false) || LeftOrig != TargetName ? UTF8Encode(LeftOrig) : "";
      const UnicodeString RightOrig = E.GetRightOriginalName(false);
      TargetRec.OrigNamesUTF8[R] =
          UTF8Encode(RightOrig) != TargetRec.OrigNamesUTF8[R] || RightOrig != TargetName
              ? UTF8Encode(RightOrig)
              : "";
      // A FileID of 0 means none. Block checksums are stored under that ID, so the target needs
      // one as soon as the old record has one.
      if (OwnRec.FileID != 0 && TargetRec.FileID == 0)
        TargetRec.FileID = Database->GenerateNextFileID();
      Database->UpdateRecord(UnicodeString(), Tgt.ID, TargetRec, true, false);
      // The record is already written, so false is passed: only the entry list is brought up to
      // date.
      AddMoveTargetRecord(Rec, false);
      Result = Tgt.ID;
    } else {
      Result = AddMoveTargetRecord(Rec, true);
      // Reads the new record back, because the steps below need its FileID and ParentID.
      if (Result > 0) Database->ReadRecord(Result, TargetRec);
    }
    if (Result > 0 && E.GetAlternateFileNames()) Database->AddAlternates(TargetRec, Result, E);
    // Block checksums move with the file; those the target had go.
    if (Result > 0 && OwnRec.FileID != 0 && R >= 1) {
      // A record just created by AddMoveTargetRecord has not passed the check above and may still
      // lack an ID, which must be stored before checksums are filed under it.
      if (TargetRec.FileID == 0) {
        TargetRec.FileID = Database->GenerateNextFileID();
        Database->UpdateRecord(UnicodeString(), Result, TargetRec, true, false);
      }
      UnicodeString HeadOwn, HeadTarget;
      CommonPathTail(E.GetName(false), ExtractFileNameAny(Target), HeadOwn, HeadTarget);
      // The target's former checksums must go before the moved ones arrive, or both would be mixed
      // under one ID. If the two IDs are equal, deleting would remove the very records to be
      // moved.
      if (TargetRec.FileID != OwnRec.FileID)
        Database->DeleteBinaryRecords(TargetRec.FileID, rtMD5, R, 0, 0);
      // The checksum records are put under this folder, so it has to exist first.
      Database->EnsureFolderExistsInDB(TargetRec.ParentID);
      Database->RenameBinaryRecords(OwnRec.FileID, TargetRec.FileID, TargetRec.ParentID, R, HeadOwn,
                                    HeadTarget);
    }
  } catch (const std::exception& X) {
    DatabaseUpdateFailed(u"in UpdateEntryAfterCopying: ", X);
  }
  return Result;
}

// Brings the entry list to the state after a move or rename and, if Add is set, writes the record.
// Returns its ID, or 0 if nothing was written. It does not catch exceptions; UpdateMovedFileRecord
// does.
int64_t tSyncProfileRun::AddMoveTargetRecord(TFileListEntry* Rec, bool Add) {
  TFileListEntry& E = *Rec;
  const UnicodeString Extra = GetEntryExtraText(&E);
  UnicodeString Folder, Name;
  // The same three cases as for Target in UpdateMovedFileRecord. Both places must be changed
  // together, or entry and record would point to different paths.
  if (E.LastAction == cmMove) {
    Folder = Extra;
    Name = E.GetName(false);
  } else if (Extra.find(u'\\') != UnicodeString::npos) {
    Folder = ExtractFilePathAny(Extra);
    Name = ExtractFileNameAny(Extra);
  } else {
    Folder = E.GetLeftSubPath();
    Name = Extra;
  }
  // A pure lookup: ffDoNotCreate keeps it from adding an entry for the target path.
  TFileListEntry* Found =
      FindAFile(Folder, Name, false, !CaseSensitiveMode, ffDoNotCreate, nullptr, nullptr, nullptr,
                UnicodeString(), UnicodeString(), AnsiString(), AnsiString(), cmUndetermined);
  // An entry found but due for deletion is not used, and the moved entry is not renamed either:
  // the function then returns 0. Only if nothing at all was found does the moved entry itself
  // become the target.
  TFileListEntry* Target = Found && Found->CopyMode != cmDelete ? Found : nullptr;
  if (!Target && !Found) {
    // From here on DBPathOf gives the new path for this entry, so the caller has to deal with the
    // record under the old path first.
    if (E.LastAction == cmMove)
      E.SetSubpath(Extra, Extra);
    else {
      E.SetNameW(Name);
      if (Extra.find(u'\\') != UnicodeString::npos) E.SetSubpath(Folder, Folder);
    }
    Target = &E;
  }
  if (!Target) return 0;
  Target->MirrorExistingSide();
  // The entry is already updated at this point; only the database write is left out.
  if (!Add || DBReadOnly) return 0;
  const int64_t ID = Database->AddRecord(*Target, true, !PartialFileUpdating, rtMD5, false, true);
  if (ID < 1)
    throw ERunException(UnicodeString(Target == &E ? u"Could not add to database (4): "
                                                   : u"Could not add to database (5): ") +
                        PathForDisplay(StripLoginFromPath(Target->GetLeftSubPath(), false)));
  return ID;
}

// Called after a failed copy that had already affected the destination. Without the deletion, a
// later run could compare against a state that is gone.
void tSyncProfileRun::DeleteDatabaseEntry(TFileListEntry* Rec) {
  // The result handling has already marked a failed copy cmUnsuccessful:
  // the planned action tells that it was a copy.
  const TCopyMode M = Rec ? Rec->CopyMode : cmNot;
  // An entry now cmUnsuccessful and planned as cmLeftToRight loses its record; one planned as
  // cmDelete keeps it.
  if (!Database || !Rec ||
      !(IsCopyModeForDelete(M) ||
        (M == cmUnsuccessful && IsCopyModeForDelete(Rec->PlannedCopyMode))))
    return;
  try {
    Database->DeleteRecord(DBPathOf(*Rec));
  } catch (const std::exception& X) {
    DatabaseUpdateFailed(UnicodeString(), X);
  }
}

bool tSyncProfileRun::MatchesExactly(const tDatabaseRec& Rec, int64_t Size2, TFileTime Date2,
                                     int32_t VolIdx) {
  // Accepts volume indexes 1 to 5 only; 0, as an unset index, yields no match instead of reading a
  // slot that stands for no volume.
  if (VolIdx < 1 || VolIdx > 5) return false;
  const tDBFileRec& S = Rec.VolData[VolIdx];
  if (S.FileSize != Size2) return false;
  // Seconds are ignored by the global option or by the 0x8000 flag of this volume's record. The
  // size has no tolerance: 100 against 101 bytes fails before the times are looked at.
  const bool MindSecs = !(IgnoreSeconds || (S.Flags & 0x8000));
  return CompareFileTimes(S.FileTime, Date2, MindSecs) == 0 ||
         TimestampsMatch(S.FileTime, Date2, IgnoreSmallTimeDifferences, IgnoreExactHourDifferences,
                         S.Flags, MaxExactHourDiff, MaxSecondsDiff);
}

// The same test against an entry in memory, with isRight choosing the side. The flags come from
// the entry as a whole, and efNoTimeOfDay is passed on to the time comparison.
bool tSyncProfileRun::MatchesExactly(const TFileListEntry& Rec, int64_t Size2, TFileTime Date2,
                                     bool isRight) {
  const int64_t Size = isRight ? Rec.RightSize : Rec.LeftSize;
  const TFileTime Time = isRight ? Rec.RightTime : Rec.LeftTime;
  if (Size != Size2) return false;
  const bool MindSecs = !(IgnoreSeconds || (Rec.Flags & 0x8000));
  return CompareFileTimes(Time, Date2, MindSecs, Rec.Flags & efNoTimeOfDay) == 0 ||
         TimestampsMatch(Time, Date2, IgnoreSmallTimeDifferences, IgnoreExactHourDifferences,
                         Rec.Flags, MaxExactHourDiff, MaxSecondsDiff);
}

// ---------------------------------------------------------------------------
// Files of the external copying tool's batches

void tSyncProfileRun::ExternalCopyConfirmed(TFileListEntry* Rec) {
  // Makes up for the write that UpdateEntryAfterCopyingWithDBHandling left out for a queued copy.
  // The entry already holds the new state, so only the record is added.
  if (!Database || !Rec || Rec->GetIsShareItem() || DBReadOnly) return;
  try {
    TRecordUse Use(*Database, "UpEAC", u"UpEACX");
    Use.ID = Database->AddRecord(*Rec, true, !PartialFileUpdating, rtMD5, false, false);
    if (Use.ID < 1)
      throw ERunException(u"Could not add to database (6): " +
                          PathForDisplay(StripLoginFromPath(Rec->GetLeftSubPath(), false)));
  } catch (const std::exception& X) {
    DatabaseUpdateFailed(UnicodeString(), X);
  }
}

// Undoes what a copy counted too early has changed. With a 500-byte file copied left to right,
// FilesCopiedL2R goes from 8 to 7 and BytesCopiedL2R drops by 500. Without an entry the size is
// unknown and only the file count is corrected.
void tSyncProfileRun::TakeCopyBack(TFileListEntry* Rec, bool L2R, bool CountError) {
  if (SR) {
    // The totals are changed together under this lock, so that no other holder of it sees the file
    // count corrected but not the bytes.
    SR->EnterChanging();
    if (L2R) {
      --SR->FilesCopiedL2R;
      if (Rec) SR->BytesCopiedL2R -= Rec->LeftSize;
    } else {
      --SR->FilesCopiedR2L;
      if (Rec) SR->BytesCopiedR2L -= Rec->RightSize;
    }
    if (CountError) ++SR->FilesWithErrors;
    SR->LeaveChanging();
  }
  if (Rec) {
    if (L2R)
      Rec->SetExistsRight(false);
    else
      Rec->SetExistsLeft(false);
    // The mode goes back to the plain direction so that a repeated pass copies the file again,
    // while LastAction keeps this attempt from passing as a copy.
    Rec->CopyMode = L2R ? cmLeftToRight : cmRightToLeft;
    Rec->LastAction = cmUnsuccessful;
  }
}

void tSyncProfileRun::ExternalCopyTakenBack(TFileListEntry* Rec, bool L2R,
                                            const UnicodeString& Source, int64_t Code) {
  // Not copied: an error of this pass unless a repeated pass copies it.
  TakeCopyBack(Rec, L2R, true);
  // The source path is logged with the system's text for the code. This works without an entry
  // too, since the path is passed separately.
  DoLogFatalError(PathForDisplay(Source) + u" (" + ErrorMessageText(uint64_t(Code)) + u")", false,
                  Code, false);
}

// CountError is false here because the result handling at the end does the counting; true would
// count the file twice. TakeCopyBack must come first, so that HandleResultCode meets an entry
// already set back. It gets no copier and has to accept null.
void tSyncProfileRun::WindowCopyTakenBack(TFileListEntry* Rec, bool L2R, int64_t Code,
                                          const UnicodeString& Message) {
  TakeCopyBack(Rec, L2R, false);
  // Takes the file out of the progress as well, even if there is no entry for it.
  FileNumCompleted -= 1.0;
  if (!Rec) return;
  // Failed as its copy would have: named, counted and due again.
  if (!Message.empty()) LastErrorMsg = Message;
  (void)HandleResultCode(Rec, nullptr, Code);
}

// The first three calls ask for a repeat. The fourth returns before either flag is set, so it does
// not switch off the external tool any more either.
void tSyncProfileRun::RepeatPassForExternalTool(bool WithoutTool) {
  // A tool that fails the same files again does not repeat the pass for ever.
  if (++ExternalToolPassRepeats > 3) return;
  if (WithoutTool) NeedToRepeatThisPassWithoutExternalCopying = true;
  NeedToRepeatThisPass = true;
}
