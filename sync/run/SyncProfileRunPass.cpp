// The action stage of a run: the passes over the decided list, one pass, and
// the clean-up after copying.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>

#include "QVFolderTraverse.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncDatabase.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffUrls.h"
#include "SyncDatabaseForget.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "QVUtilsFiles.h"
#include "UserIO.h"

namespace {

// Marks a row whose result is still to come from a copier. DoOneActionPass leaves such a row alone
// after ProcessOneItem instead of evaluating it inline.
constexpr int64_t StillRunning = -10000123;
// Put into TheResultCode before a file is processed, to tell "nothing reported" from 0. The value
// does not fit into 32 signed bits, hence int64_t.
constexpr int64_t NoResultYet = 4294967295LL;

bool IsCopyPass(TPassKinds K) {
  return K == tCopyFromMedia || K == tCopyToMedia || K == tCopyAll;
}

// cmUnsuccessful and cmDelete count as actions here. The callers that must pass over unsuccessful
// rows test for them on their own.
bool IsActionMode(TCopyMode M) {
  return M != cmNot && M != cmUndetermined && M != cmConflict && M != cmSkipped && M != cmDefault;
}

bool IsMoveMode(TCopyMode M) {
  return M == cmMove || M == cmRename;
}

// Falls back to "/" for a side without a traverser, so the result has exactly one character and
// callers may read index 0.
UnicodeString DelimOf(tQVFolderTraverse* T) {
  return UnicodeString(1, T ? T->GetDelim() : char16_t(u'/'));
}

// Both base folders on one file system root (for the database's volume
// slots): the same first path level.
bool SameRoots(const UnicodeString& A, const UnicodeString& B) {
  auto Root = [](const UnicodeString& P) {
    // The search starts at 1 to step over the leading slash: "/mnt/a/b" gives "/mnt". With no
    // second slash, find returns npos and the whole path is the root. This compares text and does
    // not ask the file system.
    const size_t N = P.find(u'/', 1);
    return P.substr(0, N);
  };
  return Root(A) == Root(B);
}

} // namespace

std::atomic<bool> VerifyCopiedFilesWithMD5{false};

bool tSyncProfileRun::PassDebugOn() {
  return QuorvantaDebugMode;
}

void tSyncProfileRun::PassDebugLine(const char16_t* Text) {
  if (PassDebugOn()) LogLine(Text);
}

// ---------------------------------------------------------------------------
// The stage and its passes

void tSyncProfileRun::CopyFiles() {
  // The order of this method matters: settings before the copier, results cleared before anything
  // is added to them, deletion marks before gone records are forgotten, and the database work
  // before CleanupAfterCopying, which closes the database.
  Checkpoint("CopyF-1");
  FTPWarnedDuplicates = true;
  CopyFilesStarted = true;
  LastTotalSpaceL = LastTotalSpaceR = 0;
  Checkpoint("CopyF-2");
  // The copiers read the profile through this copy, made once the paths,
  // sides and mode of the run are known.
  BuildCopySettings();
  // The copier is kept between calls, so its counters are reset below by hand; a new one starts
  // from the settings just built.
  if (!GlobalFileCopier) GlobalFileCopier = std::make_unique<TFileCopyClass>(CopySettings, this);
  GlobalFileCopier->PUD.SlicesWritten = 0;
  GlobalFileCopier->MaxSizeToTry = 0;
  Checkpoint("CopyF-3");
  CreateNewByOpeningExisting = IsYesText(ReadSettingString(u"CreateNewByOpeningExisting", u"Main"));
  VerifyCopiedFilesWithMD5 = IsYesText(ReadSettingString(u"VerifyCopiedFilesWithMD5", u"Main"));
  Checkpoint("CopyF-4");
  if (!SR) SR = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
  SR->Clear(LeftFileCountToCopy, RightFileCountToCopy, CopyOnly, LeftFileCountToDelete,
            RightFileCountToDelete);
  // Folders and files already moved during preparation are added after Clear, so that they survive
  // it. The sources are then zeroed, or a second call would count them again.
  SR->FoldersRenamedL += FoldersMovedByPrepClassL;
  SR->FoldersRenamedR += FoldersMovedByPrepClassR;
  SR->FilesRenamedL += FilesMovedByPrepClassL;
  SR->FilesRenamedR += FilesMovedByPrepClassR;
  FoldersMovedByPrepClassL = FoldersMovedByPrepClassR = 0;
  FilesMovedByPrepClassL = FilesMovedByPrepClassR = 0;
  // A plain pointer to the object that SR owns; it must not outlive SR.
  CurrentSR = SR.get();
  // The deletions the decisions saw are recorded now that the run carries
  // them out (a preview never gets here).
  WriteDeletionMarks();
  // Drops what an earlier stage may have left, so the pass does not work with records of another
  // run.
  GoneRecords.reset();
  // Where no record moves, each folder's gone records are forgotten while
  // the pass has that folder's records loaded, which reads them once.
  if (PassKeepsRecordNames())
    ForgetWhatIsGoneFromBothSides(&GoneRecords);
  else
    ForgetWhatIsGoneFromBothSides();
  Checkpoint("CopyF-5");
  if (!errorlist) errorlist = std::make_unique<TThreadsafeStringList>(u"errorlist");
  if (!permerrorlist) permerrorlist = std::make_unique<TThreadsafeStringList>(u"permerrorlist");
  errorlist->Clear();
  permerrorlist->Clear();
  // New lists for each stage. Rows add folders to them during the passes, and CleanupAfterCopying
  // releases them after the folder work.
  RemoveFoldersListL = std::make_unique<TThreadsafeStringList>(u"RemoveFoldersListL");
  RemoveFoldersListR = std::make_unique<TThreadsafeStringList>(u"RemoveFoldersListR");
  RemoveFoldersListL->SetSorted(true);
  RemoveFoldersListR->SetSorted(true);
  // Resets the whole pass state, including the error counts per pass kind and the failed moves and
  // deletions, which InitActionPasses does not touch.
  Pass = TActionPassState();
  Checkpoint("CopyF-6");
  try {
    DoActionPasses();
  } catch (...) {
    // The same two steps as on the normal way out, so an exception still gets the database closed
    // and the results filled in before it travels on.
    ForgetTheRestOfTheGoneRecords();
    RunPhase = rpCleaningUp;
    CleanupAfterCopying();
    throw;
  }
  ForgetTheRestOfTheGoneRecords();
  RunPhase = rpCleaningUp;
  CleanupAfterCopying();
}

// True only if no row's present or planned mode moves, copies or renames anything. A single copy
// among a thousand unchanged rows makes it false, and CopyFiles then forgets the gone records
// before the passes instead of during them.
bool tSyncProfileRun::PassKeepsRecordNames() const {
  if (!FileList || RenameFoldersL > 0 || RenameFoldersR > 0) return false;
  // Nothing is copied, moved or renamed: no copier works beside the pass
  // while it forgets, and no record gets a new folder or name before its
  // folder is compared with the listing.
  auto Keeps = [](TCopyMode M) {
    switch (M) {
    case cmNot:
    case cmUndetermined:
    case cmConflict:
    case cmUnsuccessful:
    case cmDelete:
    case cmSkipped:
    case cmDefault:
      return true;
    // A mode not listed above counts as one that moves records, so a new mode falls back to
    // forgetting everything up front.
    default:
      return false;
    }
  };
  for (const TFileListEntry* E : *FileList)
    if (E && (!Keeps(E->CopyMode) || !Keeps(E->PlannedCopyMode) || E->GetHasMovePartner()))
      return false;
  return true;
}

void tSyncProfileRun::ForgetTheRestOfTheGoneRecords() {
  if (!GoneRecords) return;
  // Taken out of the member first, so GoneRecords is empty even if the work below fails, and a
  // second call returns at once.
  std::unique_ptr<TGoneRecords> Gone = std::move(GoneRecords);
  try {
    // Not in a database closed or replaced since the pass began.
    const bool Same = Database && Database.get() == Gone->Database() && Database->Open;
    // If the database is no longer the same open one, nothing more is removed and the count covers
    // what the pass had forgotten by then.
    const int32_t N = Same ? Gone->ForgetRest() : Gone->Forgotten();
    if (N > 0) LogLine(u"Database records of items gone from both sides removed: " + IntToStr(N));
  } catch (const std::exception& Ex) {
    LogLine(u"Database records of items gone from both sides not removed: " +
            UTF8Decode(AnsiString(Ex.what())));
  }
}

void tSyncProfileRun::InitActionPasses() {
  NotifCounterCheck = NotifCounterAdd = 0;
  // A negative size on either side means the amount is unknown, and -1 carries that into the
  // results. Otherwise both sides are added to the total already there.
  if (LeftFileBytes < 0 || RightFileBytes < 0)
    SR->TotalBytesToCopy = -1;
  else
    SR->TotalBytesToCopy += LeftFileBytes + RightFileBytes;
  FileWritingErrors = 0;
  SpecialErrorReport.clear();
  StartedCopyingTime = PrevTime = Now();
  PrevEstimate = PPrevEstimate = u"(berechnen...)";
  Pass.WaitingSince = 0;
  SR->TotalSkippedViaResume = 0;
  FileNumCompleted = 0;
  FilesWithErrorsDisplayed = 0;
  {
    std::lock_guard<std::mutex> L(ConsoleFileErrorsLock);
    ConsoleFileErrorsShown.clear();
    ConsoleFileErrorsCut = false;
  }
  // A set of bits, one per pass kind. The copy pass is always in it; renames and deletions join
  // only if there is something for them to do.
  Pass.PassesToDo = PassBit(tCopyAll);
  if (RenameFoldersL > 0 || RenameFoldersR > 0) Pass.PassesToDo |= PassBit(tRenameFolders);
  // With individual real-time events no deletion pass is planned; RowBelongsToPass lets the copy
  // pass take the deletions then. Otherwise one of the two deletion kinds is chosen, before or
  // after copying, but not both.
  if (!UsingRealTimeIndividualEvents &&
      (SR->LeftFileCountToDelete > 0 || SR->RightFileCountToDelete > 0 ||
       RightFileCountToCleanOV > 0))
    Pass.PassesToDo |= PassBit(DeleteBeforeCopying || NeedToDeleteBeforeCopying ? tDeleteFilesFirst
                                                                                : tDeleteFilesLast);
  SetFolderPropsLater = false;
  // True when there is more than the copy pass. EndOfActionPass moves on to the next kind only in
  // that case.
  WorkingInPassKinds = Pass.PassesToDo != PassBit(tCopyAll);
  // The lowest bit set gives the first pass, so the order of the TPassKinds values is the order in
  // which passes run. A new kind must be placed accordingly.
  for (int K = 0; K <= tDone; ++K)
    if (Pass.PassesToDo & PassBit(K)) {
      PassKind = TPassKinds(K);
      break;
    }
  Pass.PassNumber = Pass.CopyPassNumber = 0;
  MayNeedToSkipAny = ThreadsReservedForExternalTool > 0;
  Pass.RepeatedAfterFinalWait = false;
  NeedToRepeatThisPassWithoutExternalCopying = false;
}

// The inner loop runs passes until nothing is left to do; the outer one allows a single extra
// round if a copier asks for a repeat while its end is awaited.
void tSyncProfileRun::DoActionPasses() {
  InitActionPasses();
  // Repeats for locked files end with WaitMinutes, others when their cause
  // is gone; the cap stops a cause that never goes (a repeat for skipped
  // rows waits for nothing) from holding the run for ever.
  constexpr int32_t MaxActionPasses = 10000;
  for (;;) {
    for (;;) {
      bool Repeat = false;
      // Checked before the pass starts, so 10000 passes may run and the next one is refused.
      // Failed then marks the run as not completed.
      if (Pass.PassNumber >= MaxActionPasses) {
        LogLine(u"Too many action passes (" + IntToStr(Pass.PassNumber) + u"), the run stops.");
        Failed = true;
        break;
      }
      DoOneActionPass();
      if (PassKind == tCopyAll) MayNeedToSkipAny = SkippedAnyExternal && SkippedAnyDirect;
      if (MustRepeatDueToSkippedFiles) {
        PassDebugLine(u": Repeating due to skipped files");
        Repeat = true;
      }
      // Goes straight into the next pass, without EndOfActionPass: no wait for copiers, no step to
      // the next kind, so the skipped rows are met again under the same PassKind.
      if (Repeat) continue;
      if (!EndOfActionPass()) break;
      if (CalcEndOfRepeat(false)) break;
    }
    // Cleared first, so that a true value after the wait comes from copiers that ended during it
    // and not from the last pass.
    NeedToRepeatThisPass = false;
    AttendAllCopiersDone(true, u"Das Ende der Kopiervorgänge wird abgewartet");
    if (NeedToRepeatThisPass && !Pass.RepeatedAfterFinalWait) {
      Pass.RepeatedAfterFinalWait = true;
      continue;
    }
    break;
  }
  if (errorlist) {
    // Joining very many entries can run out of memory. The run has done its work by then, so a
    // short line replaces the list.
    try {
      const int N = errorlist->GetCount() + (permerrorlist ? permerrorlist->GetCount() : 0);
      if (N > 0) {
        UnicodeString T = u"\n(Zugriffs-)Fehler bei " + IntToStr(N) + u" Datei(en):\n";
        for (int i = 0; i < errorlist->GetCount(); ++i)
          T += errorlist->Get(i) + u"\n";
        T += u"\n";
        if (permerrorlist)
          for (int i = 0; i < permerrorlist->GetCount(); ++i)
            T += permerrorlist->Get(i) + u"\n";
        LogLine(T);
      }
    } catch (const std::exception&) {
      LogLine(u"\nToo many errors.");
    }
  }
}

// Returns false when the passes must stop: on abort, on failure, or when the wait before the next
// pass is ended. On true, PassKind is already that of the next pass, or unchanged if this one has
// to be repeated.
bool tSyncProfileRun::EndOfActionPass() {
  PassDebugLine(u": Waiting for copying threads to finish");
  AttendAllCopiersDone(false, u"Das Ende der Kopiervorgänge wird abgewartet");
  // Renames can wait for one another, as when a target name is still taken. A repeat is asked for
  // only if at least one succeeded in this pass; without that, the next pass would meet the same
  // state again.
  if (NeedAnotherPassForRenames && RenamedAnyWithSuccessThisPass) NeedToRepeatThisPass = true;
  PassDebugLine(NeedToRepeatThisPass ? u": NeedToRepeatThisPass: 1" : u": NeedToRepeatThisPass: 0");
  const bool NotACopyPass =
      PassKind == tRenameFolders || PassKind == tDeleteFilesFirst || PassKind == tDeleteFilesLast;
  if (NotACopyPass || SR->FilesWithAccessProblems < 1) {
    NotifyCopyingErrorMsg(u" ");
    errorlist->Clear();
    if (WorkingInPassKinds && !DoEnquireAborting(true, true) && !Failed) {
      NotifyProgressBarFileNumber(int32_t(std::trunc(FileNumCompleted)));
      NotifyProgressTextFileNumber(int32_t(std::trunc(FileNumCompleted)));
      if (!NeedToRepeatThisPass) {
        // Steps to the next kind whose bit is set. After the copy pass this is tDeleteFilesLast if
        // it was planned, and tDone if nothing is left.
        int K = PassKind + 1;
        while (K < tDone && !(Pass.PassesToDo & PassBit(K)))
          ++K;
        PassKind = TPassKinds(K);
      }
    }
  } else {
    NotifyProgressBarFileNumber(int32_t(std::trunc(FileNumCompleted)));
    NotifyProgressTextFileNumber(int32_t(std::trunc(FileNumCompleted)));
    MightProcessMessages();
    // No shadow copies on this system: the pending errors are shown at once.
    ShadowCopiesMadeForAnotherPass = false;
    NotifyShowPendingErrors();
    if (GotExclusiveAccessProblems) NotifyShowDatabaseModeOffButton(DatabaseSafe);
    MightProcessMessages();
    // The files waited for go into the next package.
    CompleteGlobalZipPackage(true);
    NotifyUpdatePendingErrorsMemo(MemoLines.get());
    // The time from here to the end of the branch is spent on showing errors and waiting. It is
    // added to StartedCopyingTime below, so a start at 10:00 with 5 minutes of waiting counts as
    // 10:05 and the wait does not lower the copying speed.
    const TDateTime T0 = NowUTC();
    if (!GotExclusiveAccessProblems) NotifyShowDatabaseModeOffButton(false);
    for (int i = 0; i < errorlist->GetCount(); ++i)
      DoLogFatalError(errorlist->Get(i) + u" (Zugriffsproblem)", false, 0, false);
    // No wait if the repeats are over, or if a repeat is due for a reason other than locked files.
    if (!CalcEndOfRepeat(Pass.CopyPassNumber > 1) && !NeedToRepeatThisPass)
      if (!NotifyWaitBeforeNextPass(Pass.WaitingSince, SR.get())) return false;
    if (DoEnquireAborting(true, true) || Failed) return false;
    StartedCopyingTime += NowUTC() - T0;
  }
  if (DoEnquireAborting(true, true) || Failed) return false;
  PassDebugLine(u": Calling CalcEndOfRepeat");
  return true;
}

// ---------------------------------------------------------------------------
// One pass

bool tSyncProfileRun::RowBelongsToPass(TFileListEntry* Row, bool IsFolder) const {
  switch (PassKind) {
  case tRenameFolders:
    return IsFolder && IsMoveMode(Row->CopyMode);
  case tDeleteFilesFirst:
  case tDeleteFilesLast:
    // Files only. A folder row marked for deletion is taken by the copy pass.
    return !IsFolder && Row->CopyMode == cmDelete;
  case tCopyAll:
    // Folder moves were done in tRenameFolders; taking them here would move them again.
    if (IsFolder && IsMoveMode(Row->CopyMode)) return false;
    // Deletions of files come in here only for real-time events, for which no deletion pass
    // exists.
    return IsFolder || Row->CopyMode != cmDelete || UsingRealTimeIndividualEvents;
  default:
    return true;
  }
}

// Fills the path fields of Pass for one row. They are shared by all rows, so this must run after
// any change to the row's names and before the row's action.
void tSyncProfileRun::SetRowPaths(TFileListEntry* Row) {
  const UnicodeString LD = DelimOf(LeftTraverser), RD = DelimOf(RightTraverser);
  ThisRightPathAndSubPath = GetRightPathAndSubpathForEntry(Row, FlatRightSide, RD);
  Pass.LeftRelativePath = JoinPathParts(Row->GetLeftSubPath(), Row->GetLeftOriginalName(), u"\\");
  // The right name is made once (it may be a mangled one).
  const UnicodeString RightName = Row->GetRightOriginalName(false);
  Pass.RightRelativePath = JoinPathParts(Row->GetRightSubPath(), RightName, u"\\");
  // The relative paths join their levels with "\"; on a side its own
  // delimiter stands between them.
  Pass.FullLeftPath = CleanPathDelimsEx(
      JoinPathPartsSafe(DecodedBasePath(false, Row->LeftBasePath()), Pass.LeftRelativePath, LD),
      LD[0]);
  Pass.FullRightPath = CleanPathDelimsEx(ThisRightPathAndSubPath + RD + RightName, RD[0]);
  // Emptied for each row, or a row that moves nothing would keep the targets of the row before.
  Pass.LeftTargetPath.clear();
  Pass.RightTargetPath.clear();
  Pass.LeftTargetRelativePath.clear();
  Pass.RightTargetRelativePath.clear();
  if (!IsMoveMode(Row->CopyMode)) return;
  const UnicodeString X = GetEntryExtraText(Row);
  // Without a "\" the text is a new name within the row's own folder: sub path "a\b" and "new"
  // give "a\b\new". With one it is a path from the base folder, so "c\d" replaces the sub path.
  if (X.find(u'\\') == UnicodeString::npos) {
    Pass.RightTargetRelativePath = JoinPathParts(Row->GetRightSubPath(), X, u"\\");
    Pass.RightTargetPath = JoinPathParts(ThisRightPathAndSubPath, X, RD);
    Pass.LeftTargetRelativePath = JoinPathParts(Row->GetLeftSubPath(), X, u"\\");
    Pass.LeftTargetPath =
        JoinPathPartsSafe(Row->GetLeftBasePath(), Pass.LeftTargetRelativePath, LD);
  } else {
    Pass.LeftTargetPath = JoinPathPartsSafe(Row->GetLeftBasePath(), X, LD);
    Pass.RightTargetPath = JoinPathPartsSafe(Row->GetRightBasePath(), X, RD);
    Pass.LeftTargetRelativePath = Pass.RightTargetRelativePath = X;
  }
  // For a moved file the text names the target folder, so the file's name is added: "c\d" and
  // "f.txt" give "c\d\f.txt". For folders and for renames the text is the complete target already.
  if (Row->CopyMode == cmMove && !RowIsFolderForAction(Row)) {
    const UnicodeString N = Row->GetName(false);
    Pass.RightTargetRelativePath = JoinPathParts(Pass.RightTargetRelativePath, N, u"\\");
    Pass.LeftTargetRelativePath = JoinPathParts(Pass.LeftTargetRelativePath, N, u"\\");
    Pass.RightTargetPath = JoinPathParts(Pass.RightTargetPath, N, RD);
    Pass.LeftTargetPath = JoinPathParts(Pass.LeftTargetPath, N, LD);
  }
}

bool tSyncProfileRun::RowIsFolderForAction(TFileListEntry* Row) const {
  return Row->IsRealFolderForAction(LeftToRight);
}

// Called after a row, so that a stop takes effect between rows. Failed gets its own log text;
// Where tells which call in the loop saw the stop.
bool tSyncProfileRun::StopPassAfterRow(const char16_t* Where) {
  if (!DoEnquireAborting(true, true) && !Failed) return false;
  if (Failed)
    LogLine(u": canceling copying loop because of \"Failed\"");
  else
    LogLine(UnicodeString(u": canceling copying loop (") + Where + u")");
  return true;
}

// Gives the rows a failed pass did not reach an error result, so they do not vanish from the
// report. The filters follow those of DoOneActionPass, and folders and share items are left out.
void tSyncProfileRun::ReportRowsLeft(int From, int Count) {
  const int64_t Code = BrokenOffCode != 0 ? BrokenOffCode : 55;
  for (int j = From; j < Count; ++j) {
    TFileListEntry* Row = (*FileList)[j];
    // A row a copier still works on gets its result from that copier, and an unsuccessful one has
    // had its own.
    if (Row->GetCopyInProgress() || Row->CopyMode == cmUnsuccessful) continue;
    bool HasAction = IsActionMode(Row->CopyMode);
    if (HasAction && !RunningUnattended) HasAction = Row->GetActionFlagBit2(true);
    if (!HasAction || (IsMoveMode(Row->CopyMode) && !Row->GetHasMovePartner())) continue;
    if (Row->GetIsShareItem() || RowIsFolderForAction(Row) || !RowBelongsToPass(Row, false))
      continue;
    HandleResultCode(Row, nullptr, Code);
    ++SR->FilesWithErrors;
  }
}

// Asked for rows that need no action in this pass. False where the database must not or cannot be
// written, and for rows whose state on disk is not settled by this run.
bool tSyncProfileRun::RowNeedsDatabaseUpdate(TFileListEntry* Row) const {
  if (!Database || DBFastMode || DBReadOnly || Database->NoMoreMemory || NowCopyingFromInterim)
    return false;
  if (Row->GetIsShareItem()) return false;
  if (Row->ItemFlags & ifActionWithdrawn) return false;
  if (Row->LastAction == cmDelete) return false;
  // A planned deletion that was taken back and not carried out: refreshing the record would hide
  // that the question is still open.
  if (Row->PlannedCopyMode == cmDelete && Row->CopyMode == cmUndetermined &&
      Row->LastAction == cmNot)
    return false;
  return Row->CopyMode != cmDelete && Row->CopyMode != cmConflict;
}

// Walks the whole list once for the current PassKind. Returning early ends the pass, and the flags
// it leaves tell DoActionPasses and EndOfActionPass whether to repeat, go on or stop.
void tSyncProfileRun::DoOneActionPass() {
  LastErrorMsg.clear();
  ServerNotKnown = false;
  MustRepeatDueToSkippedFiles = SkippedAnyExternal = SkippedAnyDirect = false;
  ++Pass.PassNumber;
  PassDebugLineOf([&] { return u": Action Pass Number " + IntToStr(Pass.PassNumber); });
  if (IsCopyPass(PassKind)) {
    ++Pass.CopyPassNumber;
    if (Pass.CopyPassNumber == 1) {
      StartedCopyingTime = Now();
      Pass.WaitingSince = 0;
    }
  }
  // The request holds for one pass start, but NoMoreExternalCopying is not cleared here, so later
  // passes go without the external tool too.
  if (NeedToRepeatThisPassWithoutExternalCopying) {
    NeedToRepeatThisPassWithoutExternalCopying = false;
    NoMoreExternalCopying = true;
    LogLine(u"Repeating this copying pass without external copying tool.");
  }
  NeedToRepeatThisPass = RenamedAnyWithSuccessThisPass = NeedAnotherPassForRenames = false;
  // Shadow copies do not exist here, so read errors are never held back.
  SuppressReadErrors = false;
  ShadowCopiesMadeForAnotherPass = false;
  GotExclusiveAccessProblems = false;
  // Must come before LastKind changes and before the counts are zeroed; otherwise the last pass's
  // errors would be lost or filed under the wrong kind.
  KeepErrorsOfLastPass();
  Pass.LastKind = PassKind;
  SR->FilesWithAccessProblems = SR->FilesForVolumeShadowing = SR->FilesWithErrors = 0;
  // The host's own list is not ours to keep: pending lines stay in ours.
  (void)NotifyStartPass();
  if (!MemoLines) MemoLines = std::make_unique<TStringList>();
  GlacierJobsLoadedForThisPass = false;
  // Rows finished in earlier passes stay counted, so the progress goes on from there instead of
  // starting at 0.
  FileNumSelected = int32_t(std::trunc(FileNumCompleted));
  if (Pass.PassNumber == 1) SR->Conflicts = 0;
  PassDebugLine(u": About to start copying");
  const int Count = FileList ? FileList->size() : 0;
  NotifyVariousStatus(u"Starting Action. Entry Count: " + IntToStr(Count), true);

  UnicodeString PrevLeftBase, PrevRightBase;
  std::string PrevLeftRaw, PrevRightRaw;
  bool HavePrevRaw = false;
  std::chrono::steady_clock::time_point nextMemoryCheck{};
  for (int i = 0; i < Count; ++i) {
    Checkpoint("CopMain1");
    PassDebugLineOf([&] { return u": Main Copy Loop Start, File Num " + IntToStr(i); });
    MightProcessMessages();
    if (Paused) HandlePaused(true);
    TFileListEntry* Row = (*FileList)[i];
    Pass.Row = Row;
    Pass.RowIndex = i;
    // A copier from an earlier pass still has this row; starting it again would put two at work on
    // the same file.
    if (Row->GetCopyInProgress()) continue;
    // The allocator's figures are read at most every 100 ms, and at most for
    // 1% of the pass's time: the reading walks the allocator's free lists,
    // which after a scan hold a chunk per freed item, and costs more than
    // many rows on a run with nothing to do.
    if (i % 256 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextMemoryCheck) {
        CheckMemoryUsage();
        const auto took = std::chrono::steady_clock::now() - now;
        // A reading that took 5 ms puts the next one off by 500 ms; one of 0.2 ms would give 20
        // ms, so the lower bound of 100 ms applies.
        nextMemoryCheck = now + std::max<std::chrono::steady_clock::duration>(
                                    std::chrono::milliseconds(100), took * 100);
      }
    }
    if (DoEnquireAborting(true, true)) {
      LogLine(u": canceling copying loop (A)");
      return;
    }
    if (Pass.PassNumber == 1) {
      if (Row->GetActionFlagBit2(false) && Row->CopyMode != cmUndetermined &&
          Row->CopyMode != cmNot)
        NotifyProcessingEntryNumber(i);
      if (Database) {
        if (i == 0) Database->DetermineThirdVolIdx();
        // The same stored bytes decode to the same bases as the row before:
        // nothing to compare or decode.
        const std::string_view LRaw = Row->LeftBasePath(), RRaw = Row->RightBasePath();
        // Compares the raw bytes first, as most lists keep one base over long runs of rows and
        // decoding each would be wasted work.
        if (!HavePrevRaw || LRaw != PrevLeftRaw || RRaw != PrevRightRaw) {
          const UnicodeString LB = Row->GetLeftBasePath(), RB = Row->GetRightBasePath();
          const bool Same = SameRoots(LB, RB);
          // The login is stripped before the path reaches the database. The left volume is
          // determined before the right one, which uses LeftVolIdx.
          if (i >= 2 && LB != PrevLeftBase)
            Database->DetermineLeftVolIdx(StripLoginFromPath(LB, false), UnicodeString(),
                                          DBLeftBasePath, false, Same);
          if (i >= 2 && RB != PrevRightBase)
            Database->DetermineRightVolIdx(StripLoginFromPath(RB, false), Database->LeftVolIdx,
                                           DBRightBasePath, false, Same);
          PrevLeftBase = LB;
          PrevRightBase = RB;
          // The bytes are copied, because the views belong to the row and need not stay valid.
          PrevLeftRaw.assign(LRaw);
          PrevRightRaw.assign(RRaw);
          HavePrevRaw = true;
        }
      }
      if (Row->GetActionFlagBit2(false) && Row->CopyMode == cmConflict)
        if (tSyncResults* R = SR.get()) {
          {
            // Held in a block of its own, so it is released before the conflict is written to the
            // console.
            TResultsChanging Hold(R);
            ++R->Conflicts;
          }
          ConsoleConflict(*Row, R->Conflicts.load());
        }
    }
    GlobalFileCopier->ThisFilesCompressedSize = 0;
    bool HasAction = IsActionMode(Row->CopyMode);
    // In an attended run the row's own flag must be set as well; unattended, the copy mode alone
    // decides.
    if (HasAction && !RunningUnattended) HasAction = Row->GetActionFlagBit2(true);
    // A move whose partner is gone cannot be carried out, so the row is treated as one without an
    // action.
    if (!HasAction || (IsMoveMode(Row->CopyMode) && !Row->GetHasMovePartner())) {
      // Done once per run, in the first copy pass. CopyPassNumber is still 1 during a deletion
      // pass that follows it, so the test of PassKind keeps the same work from being done again
      // there.
      if (Pass.CopyPassNumber == 1 && PassKind < tDeleteFilesLast) {
        if (CleanUpVersions && LeftToRight && Row->GetExistsRight()) {
          try {
            MakeSureFTPConnectionIsAvailableToThisThread();
            CleanupOlderVersionsFor(Row, Row->GetRightOriginalName(false));
          } catch (const std::exception&) {
          }
        }
        if (RowNeedsDatabaseUpdate(Row)) {
          UpdateTheDatabaseForThisItem(Row, i);
          if (StopPassAfterRow(u"B")) return;
        }
      }
    } else {
      TheL2RCopier = TheR2LCopier = nullptr;
      if (AbortDueToTimeWindow(true)) {
        LogLine(u"\n\n*****\n\nABORT BECAUSE TIME WINDOW EXCEEDED");
        return;
      }
      const bool IsFolder = RowIsFolderForAction(Row);
      if (!RowBelongsToPass(Row, IsFolder)) continue;
      if (Row->CopyMode == cmUnsuccessful) continue;
      PassDebugLine(u": Main Copy Loop A");
      // A folder new on the right gets its encrypted name here. This has to come before
      // SetRowPaths, which builds the right paths from the name and sub path set here.
      if (IsFolder && FilenameEncryption && FoldernameEncryption && !Row->GetExistsRight()) {
        const UnicodeString D = DelimOf(RightTraverser);
        Row->SetRightOriginalName(
            PossiblyEncryptPath(UnicodeString(), Row->GetName(false), true, true, D, Row, true));
        Row->SetSubpath(Row->GetLeftSubPath(),
                        PossiblyEncryptPath(UnicodeString(), Row->GetRightSubPath(), true, true,
                                            u"\\", Row->Parent, true));
      }
      SetRowPaths(Row);
      MakeSureFTPConnectionIsAvailableToThisThread();
      TheResultCode = 0;
      if (Row->GetIsShareItem()) {
        HandleFileShare(i, Row);
      } else if (IsFolder) {
        // An integrity test leaves folder rows without an action.
        if (TestIntegrityMode == 0) {
          DirItemAction(Row, i);
          if (!HandleResultCode(Row, nullptr, TheResultCode)) {
            LogLine(u": canceling copying loop because of HandleResultCode " +
                    IntToStr(TheResultCode));
            return;
          }
        }
      } else {
        if (MoveFilesMode != mmCopy && OnMovingRemoveBaseSourceFolder && LeftToRight)
          RemoveFoldersListAdd(RemoveFoldersListL.get(), Row->GetLeftBasePath(), false);
        if (Pass.CopyPassNumber > 2 || VolumeShadowMode != vsLocked || MoveFilesMode != mmCopy) {
          const int32_t ToDo = FileCountSelected - int32_t(std::trunc(FileNumCompleted));
          // The number shown cannot exceed the files still to do: with 5 shown and 3 left it drops
          // to 3.
          if (FilesWithErrorsDisplayed > 0 && ToDo < FilesWithErrorsDisplayed) {
            FilesWithErrorsDisplayed = ToDo;
            if (FilesWithErrorsDisplayed < 0) {
              FilesWithErrorsDisplayed = 0;
              NotifyErrorsText(u"Fehler bei Dateien");
            } else {
              NotifyErrorsText(u"Fehler bei " + IntToStr(FilesWithErrorsDisplayed) + u" Dateien");
            }
          }
        }
        MightProcessMessages();
        if (FolderInTheWayStillHolds(Row)) continue;
        TheResultCode = NoResultYet;
        ++FileNumSelected;
        GlobalFileCopier->CopierState = csNotStarted;
        // Kept because processing can change the row's mode, and the test below needs to know what
        // was attempted.
        const TCopyMode ModeBefore = Row->CopyMode;
        ProcessOneItem(Row, i);
        // Counts failed moves, renames and deletions, for which no copier reports.
        // CleanupAfterCopying uses the number as a lower limit for the errors of the run.
        if (!CopiesToRight(ModeBefore) && !CopiesToLeft(ModeBefore) &&
            TheResultCode != StillRunning && TheResultCode != NoResultYet && TheResultCode != 0 &&
            TheResultCode != 217 && TheResultCode != 218)
          ++Pass.FailedNonCopyActions;
        if (TheResultCode != StillRunning && TheResultCode != NoResultYet) {
          // Finished inline: each copier is taken to csReady; a row without
          // a copier gets one call that evaluates its result.
          if (TheL2RCopier || !TheR2LCopier) {
            int Guard = 0;
            do {
              // One call may advance the copier by a single state, hence the loop. Guard ends it
              // after 100 calls if csReady is not reached.
              PerformStuffAfterCopying(TheL2RCopier, false, Row, TheResultCode);
            } while (TheL2RCopier && TheL2RCopier->CopierState != csReady && ++Guard < 100);
          }
          if (TheR2LCopier) {
            int Guard = 0;
            do {
              PerformStuffAfterCopying(TheR2LCopier, false, Row, TheResultCode);
            } while (TheR2LCopier->CopierState != csReady && ++Guard < 100);
          }
        }
        // Limits the progress display to about once a second, however fast the rows go by.
        if (TickCount64Offset() - LastProgressTick > 1000) {
          LastProgressTick = TickCount64Offset();
          NotifyProgressBarFileNumber(FileNumSelected);
          if (TheResultCode != StillRunning)
            GlobalFileCopier->UpdateTotalBytes(0, 0, 0, false, false);
        }
        MightProcessMessages();
        if (StopPassAfterRow(u"C")) {
          // Only for a failure that nobody asked for. After a requested stop the remaining rows
          // are not errors.
          if (Failed && !StopWasAsked) ReportRowsLeft(i + 1, Count);
          return;
        }
      }
    }
    // A CopyOnly of 0 or less sets no limit. Files copied in both directions count together, and
    // the check comes after each row that reaches the end of the loop body.
    if (CopyOnly > 0 && SR->FilesCopiedL2R + SR->FilesCopiedR2L >= CopyOnly) {
      const UnicodeString T = u"Die festgelegte Höchstzahl zu kopierender Dateien wurde erreicht.";
      if (!RunningUnattended) GlobalWarning(T);
      LogLine(u"\n" + T + u"\n");
      return;
    }
  }
}

void tSyncProfileRun::ProcessOneItem(TFileListEntry* Row, int32_t Index) {
  const bool SpecialLeft = Row->GetIsSymLinkLeft() || Row->GetIsSpecialLeft();
  const bool SpecialRight = Row->GetIsSymLinkRight() || Row->GetIsSpecialRight();
  // Any mode that does not copy to the right, deletions and moves included, is judged by the right
  // side's flags.
  const bool SpecialSource = CopiesToRight(Row->CopyMode) ? SpecialLeft : SpecialRight;
  try {
    if (SpecialSource)
      DoSymbolicLinkAction(Row, Index);
    else
      CentralProcessing(Row);
  } catch (const std::exception& E) {
    // The exception is turned into a report for this row, so that it does not end the loop over
    // the others.
    ReportFileActionException(E, Row, u"ProcessOneItem");
  }
}

// ---------------------------------------------------------------------------
// Clean-up after copying

void tSyncProfileRun::KeepErrorsOfLastPass() {
  // Assigned, not added: when a kind of pass is repeated, the last count replaces the earlier one,
  // and a file that succeeded on the second try is no longer an error. The range test guards the
  // array and the state before the first pass.
  if (Pass.LastKind >= 0 && Pass.LastKind < 16 && SR)
    Pass.ErrorsOfKind[Pass.LastKind] = SR->FilesWithErrors;
}

// Runs once after the passes, also after an exception. Folders are cleaned up first, then times
// are set, copies are flushed, the report is made and at last the database is closed; later steps
// use what earlier ones leave behind.
void tSyncProfileRun::CleanupAfterCopying() {
  Checkpoint("ClUM1");
  // Each pass counted its own files with errors; the run's result holds
  // those of every pass kind, and failed moves and deletions that no count
  // took up (a run whose every move failed must not end as one with
  // nothing to do).
  KeepErrorsOfLastPass();
  if (SR) {
    int32_t Errors = 0;
    for (int32_t E : Pass.ErrorsOfKind)
      Errors += E;
    // The larger number, not the sum, since a failed deletion may be in both. With 2 and 1 errors
    // by kind and 4 failed actions the result is 4.
    SR->FilesWithErrors = std::max(Errors, Pass.FailedNonCopyActions);
    // The result line counts what the error lists hold too.
    SR->FilesWithErrors = FailedFileCount();
  }
  // The last package of the run, and the end of its transfer.
  CompleteGlobalZipPackage(false);
  if (GlobalFileCopier && dmPackageTransfer) {
    GlobalFileCopier->AttendPackageTransferEnd();
    if (!GlobalFileCopier->OurSpecialErrorReport.empty())
      SpecialErrorReport = GlobalFileCopier->OurSpecialErrorReport;
  }
  Checkpoint("ClUM3");
  NotifyDisableCancelButton();
  OverrideAndFixNotAborting = false;
  NotifyReleaseCopyingStatusWindow();
  FoldersRemoveSharingProblems = 0;
  Checkpoint("ClUM4");
  if (!LeftisFTP) {
    // The first of these that exists is used: the single left drive, the first base folder, the
    // real left path.
    const UnicodeString P = !OneLeftDrive.empty()                    ? OneLeftDrive
                            : BaseFolders && BaseFolders->GetCount() ? BaseFolders->Get(0)
                                                                     : RealLeftPath;
    SetCurrentFolder(P);
  }
  if (!RightIsFTP) SetCurrentFolder(RealRightPath);
  TotalRemCounter = 0;
  RunPhase = rpRemovingFolders;
  Checkpoint("ClUM5");
  // After an abort empty folders stay, except in debug mode; a full abort prevents the removal in
  // any case.
  if (!FullAbort && (!DoEnquireAborting(true, true) || QuorvantaDebugMode)) {
    Aborted = false;
    try {
      DoRemoveEmptyFolders();
    } catch (const std::exception& E) {
      LogLine(u"\nException deleting folders: " + UnicodeString(FromNative(E.what())));
      LogLine(ExceptionReportText(E, u"CleanupAfterCopying"));
    }
  }
  RunPhase = rpAdjustingFolderTimes;
  Checkpoint("ClUM6");
  try {
    // Propagating the times takes precedence. Adjusting needs one clear direction, so it is left
    // out when copying both ways and for a flat right side, whose folders do not match those on
    // the left.
    if (PropagateFolderTimestampsUp)
      DoPropagateFolderTimes();
    else if (AdjustFolderTimes && LeftToRight != RightToLeft && !FlatRightSide) {
      tQVFolderTraverse* Dest = LeftToRight ? RightTraverser : LeftTraverser;
      if (Dest && Dest->CanAdjustFolderTimes()) DoCheckFolderTimesAgain();
    }
  } catch (const std::exception& E) {
    LogLine((PropagateFolderTimestampsUp ? u"Exception propagating folder timestamps: "
                                         : u"Exception adjusting folder timestamps: ") +
            UnicodeString(FromNative(E.what())));
    LogLine(ExceptionReportText(E, u"CleanupAfterCopying"));
  }
  Checkpoint("ClUM7");
  // Finds paths whose stored form holds one of these placeholders; the stored path is tested
  // because the resolved one no longer shows them.
  auto Dated = [](const UnicodeString& P) {
    return P.find(u"$2WEEKSDAYS") != UnicodeString::npos ||
           P.find(u"$WEEKDAY") != UnicodeString::npos || P.find(u"$DWMQ") != UnicodeString::npos;
  };
  if (RightToLeft && !LeftisFTP &&
      int64_t(SR->FilesCopiedR2L) + SR->FilesMovedL + SR->FilesDeletedL > 0 &&
      Dated(StoredLeftPath))
    SetTimeStampToAtLeast(ThisLeftPath, DateTimeToFileTimeUTC(Now()), true);
  if (LeftToRight && !RightIsFTP &&
      int64_t(SR->FilesCopiedL2R) + SR->FilesMovedR + SR->FilesDeletedR > 0 &&
      Dated(StoredRightPath))
    SetTimeStampToAtLeast(ThisRightPath, DateTimeToFileTimeUTC(Now()), true);
  Checkpoint("ClUM8");
  if (Database) DoRememberCreatedFolders();
  RunPhase = rpCleaningUp;
  RemoveFoldersListL.reset();
  RemoveFoldersListR.reset();
  UndoFolderChMods();
  // New copies took their names without an fsync each: their file systems
  // are flushed once now, before the database records them as done.
  UnicodeString FlushProblem;
  // If the flush fails, the copies may not be on disk, so the database is marked as outdated
  // before CloseTheDatabase below. An earlier special report is kept, as it is the first cause.
  if (!DurabilityBarrier.Flush(&FlushProblem)) {
    LogLine(u"FEHLER beim Schreiben auf den Datenträger: " + FlushProblem);
    SaveDatabaseAsOutdated = true;
    if (SpecialErrorReport.empty())
      SpecialErrorReport = u"FEHLER beim Schreiben auf den Datenträger";
  }
  Checkpoint("ClUM10");
  // Both result fields are set before GetResultReportString is called, so that the report can take
  // them into account.
  SR->AbortedDueToTimeWindow = AbortDueToTimeWindow(true);
  SR->FailedPaths = FailedPaths && FailedPaths->GetCount() > 0;
  // A package resume has already set its own report, which must not be overwritten; special errors
  // are still appended to it below.
  if (!PackageResumeReported) {
    LastRunReportSet = true;
    const UnicodeString Report = SR->GetResultReportString(TestIntegrityMode > 0);
    LastRunReport = ProgressPrefix + Report;
    NothingToDoReported = Report == tSyncProfileRun::NothingToDoText;
  }
  // Shown only if no error has taken the place, since SpecialErrorReport holds one text.
  if (SpecialErrorReport.empty() && RunningWithoutDeletions)
    SpecialErrorReport = u"Löschen deaktiviert, siehe Logdatei";
  if (!SpecialErrorReport.empty()) LastRunReport += u", " + SpecialErrorReport;
  Checkpoint("ClUM13");
  // Skipped FIFOs, sockets and devices are a warning, not an error: each
  // was named in the log as it was found.
  if (const int64_t Special = SpecialFilesNotCopied.load() - SpecialFilesAtStart; Special > 0)
    LogLine(IntToStr(Special) + (Special == 1 ? u" special file" : u" special files") +
            u" not copied (FIFOs, sockets, devices)\n");
  ReportHardLinksCopiedSeparately();
  if (InvalidFiles) {
    LogLine(u"INVALID FILES:");
    for (int i = 0; i < InvalidFiles->GetCount(); ++i)
      LogLine(InvalidFiles->Get(i));
    LogLine(u"");
  }
  if (CorrectedFiles) {
    LogLine(u"CORRECTED FILES:");
    for (int i = 0; i < CorrectedFiles->GetCount(); ++i)
      LogLine(CorrectedFiles->Get(i));
    LogLine(u"");
  }
  Checkpoint("ClUM14");
  // Comes after the created folders are remembered and after the flush, whose failure changes how
  // the database is to be saved.
  CloseTheDatabase();
  NotifyFinishedSound();
  // Messages and results on screen are for attended runs; an unattended one ends with the log and
  // the report.
  if (!RunningUnattended) {
    if (FoldersRemoveSharingProblems > 0)
      DoLogFatalError(
          u"Einige Ordner konnten nicht entfernt werden, da Windows eine \"Sharing Violation\" "
          u"gemeldet hat, was vermutlich eine irreführende Fehlermeldung ist. Es genügt in der "
          u"Regel, das Programm zu beenden und danach dieses Profil neu zu starten, um die noch "
          u"zu entfernenden Ordner zu löschen.",
          false, 0, false);
    if (AbortedTooManyErrors && !IncompleteDiskFull)
      DoLogFatalError(u"Abbruch - zu viele Fehler", false, 0, false);
    WellRun = wrYes;
    // With a run in several parts the results wait until the part is complete and the counter
    // stands at 1.
    if (ThisPartIsComplete && PartCounter == 1) ReleaseShadowsAndShowResults();
  }
}
