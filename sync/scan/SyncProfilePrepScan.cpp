// The walk of both folder trees, level by level, into the run's file tree,
// and the descent into each level's subfolders.
#include "LogWords.h"
#include "SyncProfilePrepClass.h"

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVFileShares.h"
#include "QVGlobal.h"
#include "DateUtils.h"
#include "QVUtils.h"
#include "QVUtilsPaths.h"
#include "SyncFileStuffUrls.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "QVWideStrings.h"
#include "SyncTraverseThread.h"

namespace {

// Deeper than real trees, and within a scanning thread's stack also
// where frames are large (the sanitizer builds).
constexpr int32_t MaxScanDepth = 256;

// A null thread counts as not extra, so a scan run without a traverse thread keeps the rights of
// the main scan, such as preparing a recursive listing in ReadLevelSide.
bool IsExtraThread(const TTraverseThread* T) {
  return T && T->IsExtraThread;
}

// A where ("\\" before every element) in a side's own delimiter.
UnicodeString WhereForSide(const UnicodeString& Where, const UnicodeString& Delim) {
  // With "/" as Delim, "\\docs\\a" becomes "/docs/a". A "\\" that belongs to a name would be
  // changed too, so this suits only a where whose names hold none.
  UnicodeString w = Where;
  if (Delim != u"\\")
    for (char16_t& c : w)
      if (c == u'\\') c = Delim[0];
  return w;
}

} // namespace

// Packs the arguments into the record that the level methods pass along. LevelFileList is a
// reference, so a list created in ListLevel reaches the caller. The traverser pointers are
// by-value parameters: a pointer replaced through L is seen by levels sharing that address, but
// not by the caller. The complete subpaths are not set here, which makes ListLevel build them from
// path and where.
void tSyncProfilePrep::TraverseTree(const UnicodeString& LeftPath, const UnicodeString& RightPath,
                                    TFileListEntryList*& LevelFileList,
                                    TTraverseThread* ATravThread, tQVFolderTraverse* LeftTraverser,
                                    tQVFolderTraverse* RightTraverser, const AnsiString& LeftPathAW,
                                    const AnsiString& RightPathAW, bool LeftPathExists,
                                    bool RightPathExists, bool LeftParentExists,
                                    bool RightParentExists, const UnicodeString& LeftWhere,
                                    const UnicodeString& RightWhere,
                                    const UnicodeString& NormalWhere, int32_t ThisDepth,
                                    bool Recursive, bool OnlySelected, bool OnlyMatchingFolders,
                                    bool OnlyForMoving, PFileListEntry ParentFileRec, bool CanRetry,
                                    bool FullOp, bool SkipCompletely, bool CanUseRavelmark) {
  Checkpoint("Traverse");
  TScanLevel L;
  L.LeftPath = LeftPath;
  L.RightPath = RightPath;
  L.LevelFileList = &LevelFileList;
  L.ATravThread = ATravThread;
  L.LeftTraverser = &LeftTraverser;
  L.RightTraverser = &RightTraverser;
  L.LeftPathAW = LeftPathAW;
  L.RightPathAW = RightPathAW;
  L.LeftPathExists = LeftPathExists;
  L.RightPathExists = RightPathExists;
  L.LeftParentExists = LeftParentExists;
  L.RightParentExists = RightParentExists;
  L.LeftWhere = LeftWhere;
  L.RightWhere = RightWhere;
  L.NormalWhere = NormalWhere;
  L.ThisDepth = ThisDepth;
  L.Recursive = Recursive;
  L.OnlySelected = OnlySelected;
  L.OnlyMatchingFolders = OnlyMatchingFolders;
  L.OnlyForMoving = OnlyForMoving;
  L.ParentFileRec = ParentFileRec;
  L.CanRetry = CanRetry;
  L.FullOp = FullOp;
  L.SkipCompletely = SkipCompletely;
  L.CanUseRavelmark = CanUseRavelmark;
  TraverseLevel(L);
}

// One level from listing to descent: ListLevel reads both sides, PairLevelItems turns them into
// entries, and RecurseIntoFolders comes back here through DescendInto for each subfolder walked on
// this thread. When ListLevel returns false, nothing is paired and no subfolder is entered.
void tSyncProfilePrep::TraverseLevel(TScanLevel& L) {
  if (!ListLevel(L)) return;
  // The object slot carries the Recursive flag itself as 0 or 1. It is not a pointer and must not
  // be dereferenced or freed.
  if (ProcessedFolders)
    ProcessedFolders->AddObject(L.LeftWhere, reinterpret_cast<TObject*>(uintptr_t(L.Recursive)));
  L.KeptFolderCount = 0;
  L.LastKeptFolder = nullptr;
  L.LeftSkip.clear();
  L.RightSkip.clear();
  // The list held entries before this call, so neither side was read. The entries still count
  // towards the scan's totals, while the zeroed side counts leave LeftEntryCount and
  // RightEntryCount unchanged. The descent below runs as usual.
  if (L.LevelAlreadyFilled) {
    const int32_t n = int32_t((*L.LevelFileList)->size());
    EntryCount += n;
    TotalEntriesSeen += n;
    L.LeftCount = L.RightCount = 0;
  } else {
    PairLevelItems(L);
    CompareStoredRecordsOfLevel(L);
  }
  LeftEntryCount += L.LeftCount;
  RightEntryCount += L.RightCount;
  if (ScanDetailLog()) {
    ThreadLogLine(ScanLogTime() + u" Left Total:" + IntToStr(L.LeftCount) +
                  u", filtered on left: " + IntToStr(int32_t(LeftFilteredFolderCount)) +
                  u" folders, " + IntToStr(int32_t(LeftFilteredFileCount)) + u" files.");
    ThreadLogLine(u"Right Total:" + IntToStr(L.RightCount) + u", filtered on right: " +
                  IntToStr(int32_t(RightFilteredFolderCount)) + u" folders, " +
                  IntToStr(int32_t(RightFilteredFileCount)) + u" files.");
  }
  // A stop during pairing can leave the level partly filled. The parent is marked as incomplete
  // and the subfolders are not entered.
  if (DoEnquireAborting(true, true)) {
    if (L.ParentFileRec) L.ParentFileRec->SetStateBit(stScanAborted, true);
    FreeLevelLists(L);
    return;
  }
  // Set only when the level got past listing, pairing and the abort check. The early returns above
  // leave the bit as it was.
  if (L.ParentFileRec) L.ParentFileRec->ItemFlags |= ifListedBothSides;
  // Freed before the descent, which needs only the entries in LevelFileList. Otherwise the raw
  // listings of every level on the current path would stay in memory at once.
  FreeLevelLists(L);
  RecurseIntoFolders(L);
  if (MultipleVersions && UseVersionsFolder && !Failed) ScanLevelVersionsFolder(L);
  // Runs after the subfolders, so their entries are already counted. The DescendInto that called
  // this level reads the resulting EndThisPartCode as soon as this method returns.
  CheckJobPartEnd(L);
  if (ScanDetailLog()) {
    ThreadLogLine(u"end of Traverse(" + L.LeftWhere + u")");
    FlushThreadLog();
  }
}

// Drops the listings in both forms, items and packed. In ListLevel, each early return after the
// first side has been read has to call this.
void tSyncProfilePrep::FreeLevelLists(TScanLevel& L) {
  CleanFiles(L.LeftFiles);
  CleanFiles(L.RightFiles);
  L.LeftPacked.Clear();
  L.RightPacked.Clear();
}

void tSyncProfilePrep::PackLevelSide(TScanLevel& L, bool Right) {
  (Right ? L.RightPacked : L.LeftPacked).TakeFrom(Right ? L.RightFiles : L.LeftFiles);
}

// True means the level can go on, either with both sides read or with a list that was already
// filled. False ends the level, and listings read so far have been freed. The cheap refusals (time
// window, real-time repeat, abort, depth, nested roots) come before any folder is read.
bool tSyncProfilePrep::ListLevel(TScanLevel& L) {
  Checkpoint("ListLevel");
  const bool top = L.LeftWhere.empty();
  L.RightFoundVersionsFolder = false;
  // Tested before the list is created further down. A list that exists but is empty counts as not
  // filled and is read.
  L.LevelAlreadyFilled = *L.LevelFileList && !(*L.LevelFileList)->empty();
  if (L.ATravThread) L.ATravThread->FlushTraverserLogIfNeeded();
  L.SkipThisLevel = false;
  // Failed is what carries the stop further: the loop in RecurseIntoFolders tests it, so levels
  // already in progress end as well.
  if (AbortDueToTimeWindow(true)) {
    LastErrorMsg = u"Ende des Zeitfensters";
    ThreadLogLine(u"\nEnde des Zeitfensters\n");
    EnoughErrorsShown = true;
    Failed = true;
    return false;
  }
  const UnicodeString ldelim(1, (*L.LeftTraverser)->GetDelim());
  const UnicodeString rdelim(1, (*L.RightTraverser)->GetDelim());
  CheckAndFixWhere(L.LeftWhere);
  CheckAndFixWhere(L.RightWhere);
  // Clears what an earlier pass left on the parent. DescendInto does the same for its children,
  // but a level started through TraverseTree has only this reset.
  if (L.ParentFileRec) {
    L.ParentFileRec->SetHasNonFolderChild(false);
    L.ParentFileRec->SetStateBit(stScanAborted, false);
  }
  if (ScanDetailLog()) {
    UnicodeString s = u"\n\n" + ScanLogTime() + u" Now in \"Traverse\" level " +
                      IntToStr(L.ThisDepth) + u": " + L.LeftWhere + u"\n. OnlySelected=" +
                      (L.OnlySelected ? u"Y" : u"N");
    if (top)
      s += u" SubfolderSelections=" + SubfolderSelections + u" UseFolderMasks=" +
           TF(UseFolderMasks) + u", FolderMasks=" + FolderMasks;
    ThreadLogLine(s);
  }
  // A real-time pass lists each folder once.
  if (UsingRealTimeData && UsingRealTimeFolderList && !L.LevelAlreadyFilled) {
    // The top level has no parent entry to carry efScanned, so a member flag stands in for it.
    // Both marks are set before the folder is read, so a listing that fails is not repeated in the
    // same pass either.
    if (top) {
      if (TopLevelScanned) {
        ThreadLogLine(u"Not scanning top level again");
        return false;
      }
      TopLevelScanned = true;
    } else if (L.ParentFileRec) {
      if (L.ParentFileRec->Flags & efScanned) {
        ThreadLogLine(u"Not scanning again: " + L.LeftWhere);
        return false;
      }
      L.ParentFileRec->Flags |= efScanned;
    }
  }
  // From here on an early return leaves the caller an empty list instead of a null pointer.
  if (!*L.LevelFileList) *L.LevelFileList = new TFileListEntryList();
  if (AvoidSeparateTraverseThread)
    NotifyPreparatoryStep(1, TotalSteps, TotalEntriesSeen,
                          Verifying ? u"Erstellen der Statistik" : u"Erstellen der Dateiliste",
                          TotalEntriesSeen > 0, false, true);
  Status(top ? u"Gefunden: " + IntToStr(int32_t(EntryCount))
             : L.LeftWhere + u", Gefunden: " + IntToStr(int32_t(EntryCount)));
  // Failed is not cleared here: a stop that another level or thread
  // recorded (the end of the time window) must reach every loop.
  {
    // The folder shown as current is shared between scanning threads, and a string must not be
    // read while another thread assigns it.
    TCriticalSectionLock G(*PrepStatusCritSec);
    CurrentTraverseFolder = top ? UnicodeString(u"\\") : L.LeftWhere;
  }
  if (auto* T = dynamic_cast<TTraverseThread*>(CurrentThreadObject))
    T->SetCurrentThreadFolder(L.LeftWhere);
  if (!top) NeedTraverseProgressUpdate = true;
  if (DoEnquireAborting(true, true)) {
    if (L.ParentFileRec) L.ParentFileRec->SetStateBit(stScanAborted, true);
    ThreadLogLine(u"Aborting at Trav-AX");
    return false;
  }
  // No real tree is this deep: a path that names one of its own parents
  // again would recurse until the stack ends. The list stays incomplete.
  if (L.ThisDepth > MaxScanDepth) {
    // Depth 256 is still listed and 257 is the first one refused, as DescendInto adds one for each
    // level. Failed then ends the loops of the levels above.
    LastErrorMsg = u"Ordner zu tief verschachtelt, nicht eingelesen: " + L.LeftWhere;
    ThreadLogLine(LastErrorMsg);
    GotReliabilityError = true;
    Failed = true;
    return false;
  }
  // The descent hands each level its folders' full paths, joined name by
  // name: a "\\" inside a Linux name never becomes a delimiter. Only a
  // level started on its own is placed from its where.
  if (L.ThisLeftCompleteSubpath.empty())
    L.ThisLeftCompleteSubpath =
        JoinPathParts(L.LeftPath, WhereForSide(L.LeftWhere, ldelim), ldelim);
  // Stops the walk where one tree contains the other's root. With the left path C:\\data and the
  // right path C:\\data\\copy, the left walk reaches "copy" and ends there, so the right tree is
  // not taken in as left content. The top level is exempt, and the matching test below covers a
  // left root inside the right tree.
  if (!top && NameEqualsCaseSensitiveOrNot(L.ThisLeftCompleteSubpath, L.RightPath)) {
    ThreadLogLine(u"Exiting because ThisLeftCompleteSubpath=RightPath");
    return false;
  }
  // With a flat right side each level compares against the same right root. This also overrides
  // the right path that DescendInto handed down.
  if (FlatRightSide)
    L.ThisRightCompleteSubpath = L.RightPath;
  else if (L.ThisRightCompleteSubpath.empty())
    L.ThisRightCompleteSubpath =
        JoinPathParts(L.RightPath, WhereForSide(L.RightWhere, rdelim), rdelim);
  if (!top && NameEqualsCaseSensitiveOrNot(L.ThisRightCompleteSubpath, L.LeftPath)) {
    ThreadLogLine(u"Exiting because ThisRightCompleteSubpath=LeftPath");
    return false;
  }
  if (L.LevelAlreadyFilled) {
    if (ScanDetailLog()) ThreadLogLine(u"not rescanning: " + L.LeftWhere);
  } else {
    const bool prepRec = !IsExtraThread(L.ATravThread);
    // The second argument of ReadLevelSide is Right. With RightIsHTTP, LeftFirst is false, so the
    // first call gets Right = true and the second call gets false.
    L.LeftFirst = !RightIsHTTP;
    // The top level of a share copy adds the shares to both lists below.
    const bool packNow = !(top && CopyShares());
    ReadLevelSide(L, !L.LeftFirst, true, true, true, prepRec);
    // Packed before the other side is listed: a folder of many entries
    // holds one side's listing as items at a time.
    if (packNow) PackLevelSide(L, !L.LeftFirst);
    // A top level that can't be read has no parent entry to mark, so it is reported as an
    // inaccessible path. The report names the side just read.
    if (top && L.SkipThisLevel) {
      if (ScanDetailLog()) ThreadLogLine(u"1 SkipThisLevel=1");
      if (L.LeftFirst)
        ReportLeftPathInaccessible(true, L.CanRetry, L.LeftPath);
      else
        ReportRightPathInaccessible(true, L.CanRetry, L.RightPath);
      FreeLevelLists(L);
      return false;
    }
    // Below the top level an unreadable side only marks the parent entry as not fully scanned, and
    // the walk goes on with its siblings unless the run is stopping.
    if (L.SkipThisLevel || DoEnquireAborting(true, true)) {
      if (ScanDetailLog())
        ThreadLogLine(u"2 SkipThisLevel=" + IntToStr(int32_t(L.SkipThisLevel)) + u" size=1");
      if (L.ParentFileRec) L.ParentFileRec->SetStateBit(stScanAborted, true);
      FreeLevelLists(L);
      return false;
    }
    ReadLevelSide(L, L.LeftFirst, true, true, true, prepRec);
    if (packNow) PackLevelSide(L, L.LeftFirst);
    // The same check for the side read second, so the two reports are swapped compared with the
    // block above.
    if (top && L.SkipThisLevel) {
      if (ScanDetailLog()) ThreadLogLine(u"3 SkipThisLevel=1");
      if (L.LeftFirst)
        ReportRightPathInaccessible(true, L.CanRetry, L.RightPath);
      else
        ReportLeftPathInaccessible(true, L.CanRetry, L.LeftPath);
      FreeLevelLists(L);
      return false;
    }
    if (top) NotStartedMsg = u"Root Dirs Read";
    if (L.SkipThisLevel || DoEnquireAborting(true, true)) {
      if (ScanDetailLog())
        ThreadLogLine(u"3b SkipThisLevel=" + IntToStr(int32_t(L.SkipThisLevel)) + u" size=1");
      if (L.ParentFileRec) L.ParentFileRec->SetStateBit(stScanAborted, true);
      FreeLevelLists(L);
      return false;
    }
    // Needs both sides as plain item lists, because the shares are added to them and the lists are
    // sorted again.
    if (top && CopyShares()) ListSharesOfBothSides(L);
    if (Failed || L.SkipThisLevel || DoEnquireAborting(true, true)) {
      if (ScanDetailLog()) ThreadLogLine(u"4 SkipThisLevel=" + IntToStr(int32_t(L.SkipThisLevel)));
      if (L.ParentFileRec) L.ParentFileRec->SetStateBit(stScanAborted, true);
      FreeLevelLists(L);
      return false;
    }
  }
  {
    // Several scanning threads raise it.
    TCriticalSectionLock G(*PrepStatusCritSec);
    if (L.ThisDepth > MaxDepth) MaxDepth = L.ThisDepth;
  }
  if (ScanDetailLog())
    ThreadLogLine(ScanLogTime() + u" Find Files: " +
                  CleanPathDelims(PathForDisplay(L.LeftPath) + u"\\" + L.LeftWhere + u"\\* = ") +
                  IntToStr(L.LeftCount) + u" and " +
                  CleanPathDelims(PathForDisplay(L.RightPath) + u"\\" + L.RightWhere + u"\\* = ") +
                  IntToStr(L.RightCount) + u"\n");
  L.LeftWhereUTF8 = Native(L.LeftWhere);
  L.RightWhereUTF8 = Native(L.RightWhere);
  // Written once, by the first level, before other threads can read them.
  if (LeftToRight && RightToLeft &&
      (DeleteNonMatchingFilters || DeleteNonMatchingMasks || DeleteDeselected)) {
    // With both directions active the three delete options are off for the whole run. Once they
    // are cleared the condition is false, so later levels do not write them.
    DeleteNonMatchingFilters = false;
    DeleteNonMatchingMasks = false;
    DeleteDeselected = false;
  }
  return true;
}

// One body serves both sides: the references below pick the fields of L for the chosen side. It
// leaves the entry count in L, may correct the side's exists flag, and adds the level's file and
// folder counts to the run's totals.
void tSyncProfilePrep::ReadLevelSide(TScanLevel& L, bool Right, bool AllowCache,
                                     bool MayUseCloudCache, bool VerifyExists,
                                     bool PrepareRecursiveAllowed) {
  // CacheDestination and CacheSource apply only to one-way runs. For left to right,
  // CacheDestination lets the right side use the cache if AllowCache is set, and CacheSource lets
  // the left side use it regardless of AllowCache. With both directions on, neither side uses it.
  const bool useDBCache = Right
                              ? ((AllowCache && CacheDestination && LeftToRight && !RightToLeft) ||
                                 (CacheSource && RightToLeft && !LeftToRight))
                              : ((AllowCache && CacheDestination && RightToLeft && !LeftToRight) ||
                                 (CacheSource && LeftToRight && !RightToLeft));
  std::atomic<int32_t>& fileCount = Right ? L.RightLevelFileCount : L.LeftLevelFileCount;
  std::atomic<int32_t>& folderCount = Right ? L.RightLevelFolderCount : L.LeftLevelFolderCount;
  fileCount = folderCount = 0;
  bool& exists = Right ? L.RightPathExists : L.LeftPathExists;
  const bool parentExists = Right ? L.RightParentExists : L.LeftParentExists;
  tQVFolderTraverse*& trav = Right ? *L.RightTraverser : *L.LeftTraverser;
  int32_t& count = Right ? L.RightCount : L.LeftCount;
  TList*& files = Right ? L.RightFiles : L.LeftFiles;
  // A side known to be absent is normally not read and just counts zero entries. It is read all
  // the same if its parent exists and the traverser wants such folders checked, or if the other
  // side is HTTP.
  if (!exists) {
    const bool otherHTTP = Right ? LeftIsHTTP : RightIsHTTP;
    if (!((parentExists && trav->ShouldCheckEvenApparentlyAbsentFolders()) || otherHTTP)) {
      count = 0;
      return;
    }
  }
  const UnicodeString& where = Right ? L.RightWhere : L.LeftWhere;
  // Asked for only at the root of the side in a recursive run, and not by extra threads, which
  // walk just a part of the tree.
  const bool prepareRecursive =
      L.Recursive && PrepareRecursiveAllowed && !IsExtraThread(L.ATravThread) && where.empty();
  // A folder that is expected to exist gets a second attempt when listing fails. One that is
  // presumed absent gets a single attempt.
  const int32_t maxAttempts = exists && VerifyExists ? 2 : 1;
  const bool folderShouldExist = exists && VerifyExists;
  bool hasSkipped = false;
  bool& foundVersions = Right ? L.RightFoundVersionsFolder : L.LeftFoundVersionsFolder;
  bool dotDirs = false;
  count =
      FindThemFiles(files, Right ? L.ThisRightCompleteSubpath : L.ThisLeftCompleteSubpath, Right,
                    where, L.NormalWhere, L.OnlyMatchingFolders, hasSkipped, trav, useDBCache,
                    MayUseCloudCache, fileCount, folderCount, Right ? RightIsFTP : LeftisFTP,
                    L.SkipThisLevel, true, prepareRecursive, maxAttempts, folderShouldExist,
                    foundVersions, dotDirs, u"*", false, Right, nullptr, true);
  if (dotDirs) {
    // Several scanning threads list at once.
    TCriticalSectionLock G(*PrepStatusCritSec);
    (Right ? RightHasDotDirs : LeftHasDotDirs) = true;
  }
  // Below the top level NormalWhere holds at least one "\\" and a name, so an empty subfolder does
  // not throw. The check follows each read, so an empty first side throws before the second one is
  // listed.
  if (count == 0 && L.NormalWhere.empty() && RunOnlyIfNeitherSideEmpty)
    throw EPrepException(Right ? u"Die rechte Seite ist leer" : u"Die linke Seite ist leer");
  // Entries found prove that a side presumed absent is there. DescendInto derives the children's
  // exists flags from this value, so without the correction their contents on this side could be
  // passed over.
  if (count > 0) exists = true;
  if (hasSkipped && L.ParentFileRec) L.ParentFileRec->SetStateBit(stScanAborted, true);
  (Right ? RightTotalFileCount : LeftTotalFileCount) += fileCount;
  (Right ? RightFolderCount : LeftFolderCount) += folderCount;
}

// Visits the entries once, moves folders to the end of the list and enters those that qualify.
// Only this loop may reorder the list meanwhile, since count and i rely on the positions.
void tSyncProfilePrep::RecurseIntoFolders(TScanLevel& L) {
  Checkpoint("Recurse");
  TFileListEntryList& list = **L.LevelFileList;
  int32_t count = int32_t(list.size());
  bool stopRecursion = false;
  int32_t i = 0;
  while (i < count && !Failed) {
    PFileListEntry e = list[size_t(i)];
    const bool folder = IsFolderEitherSide(e);
    if (folder && ScanDetailLog())
      ThreadLogLine(u"Recurse from " + L.LeftWhere + u", i=" + IntToStr(i + 1) + u": " +
                    e->GetName(false) + u": " + CopyModeNames[e->CopyMode] + u", LExists:" +
                    TF(e->GetExistsLeft()) + u", FlatRight:" + TF(FlatRightSide) + u", Sym:" +
                    TF(e->GetIsSymLinkLeft()) + u"/" + TF(e->GetIsSymLinkRight()) + u", CopyMode:" +
                    CopyModeNames[e->CopyMode] + u", RExists:" + TF(e->GetExistsRight()));
    // Folders go behind the level's other entries, in their order.
    bool moved = false;
    if (e->CopyMode != cmConflict && folder) {
      // The erase moves the next entry to position i, so i stays and count shrinks to leave out
      // the moved folder. From [A/, f, B/] with count 3, A/ gives [f, B/, A/] and count 2, f
      // advances i to 1, and B/ gives [f, A/, B/] and count 1, which ends the loop.
      list.erase(list.begin() + i);
      list.push_back(e);
      --count;
      moved = true;
    }
    // A run without recursion can still enter a folder that exists on one side only, if both
    // options allow it. The value becomes the child's Recursive, so everything below such a folder
    // is then eligible too.
    const bool recurseThis =
        L.Recursive || (e->GetExistsLeft() != e->GetExistsRight() && RecursiveForOneSideFolders &&
                        AllowRealtimeCatchUpSubfolders);
    // efForceDescend overrides only the two flags on its own line. Conflicts, files and levels
    // without recursion stay excluded, and so does a folder missing on the left when the right
    // side is flat, since its right listing would be the root again.
    const bool excluded =
        e->CopyMode == cmConflict || !folder || !recurseThis ||
        ((e->Flags & (efDoNotCopy | efReparseNoDescend)) && !(e->Flags & efForceDescend)) ||
        (!e->GetExistsLeft() && FlatRightSide);
    if (!excluded) {
      bool handedOut = false;
      const bool aborting = DoEnquireAborting(true, true);
      if (ScanDetailLog())
        ThreadLogLine(u" Ab:" + UnicodeString(TF(aborting)) + u", StopRec:" + TF(stopRecursion));
      // Once the part is full, the remaining folders of this level are not read. They are barred
      // from copying, because their contents are unknown, and the part is recorded as incomplete.
      if (!aborting && stopRecursion) {
        ThisPartIsComplete = false;
        e->SetRecursionStopped(true);
        e->Flags |= efDoNotCopy;
      } else if (!aborting) {
        handedOut = DescendInto(L, e, recurseThis, stopRecursion);
      }
      // A handed-out entry is marked by the thread that walks it.
      if (!handedOut && (DoEnquireAborting(true, true) || Failed)) {
        // As the recursion unwinds, each level that still finds the stop marks its own parent, so
        // the mark climbs towards the root.
        if (L.ParentFileRec) L.ParentFileRec->SetStateBit(stScanAborted, true);
        e->SetStateBit(stScanAborted, true);
      }
    }
    if (!moved) ++i;
  }
}

// Returns true only if another thread has taken the subtree. The entry then belongs to that thread
// and the caller must not change its state. False covers both a subtree walked here and one not
// entered at all.
bool tSyncProfilePrep::DescendInto(TScanLevel& L, PFileListEntry e, bool RecurseThis,
                                   bool& StopRecursion) {
  e->SetStateBit(stScanAborted, false);
  e->SetHasNonFolderChild(false);
  bool doIt = !(Verifying &&
                (e->ItemFlags == ifSkippedDeselected || e->ItemFlags == ifSkippedFilteredByMask));
  const UnicodeString ldelim(1, (*L.LeftTraverser)->GetDelim());
  const UnicodeString rdelim(1, (*L.RightTraverser)->GetDelim());
  // A link that resolves to the folder containing it would list that folder again and again. The
  // left path is used if the entry exists there, otherwise the right one. Only the direct parent
  // is recognized here; longer loops run into the depth limit in ListLevel.
  if (doIt && ((e->LeftAttributes | e->RightAttributes) & faReparsePointBit)) {
    const UnicodeString link =
        e->GetExistsLeft() ? JoinPathParts(L.ThisLeftCompleteSubpath, e->GetName(false), ldelim)
                           : JoinPathParts(L.ThisRightCompleteSubpath, e->GetName(false), rdelim);
    const UnicodeString own =
        e->GetExistsLeft() ? L.ThisLeftCompleteSubpath : L.ThisRightCompleteSubpath;
    if (IsSameFileOnDisk(link, own)) {
      doIt = false;
      ThreadLogLine(u"Skipped recursive link (it links to its own parent folder): " + link);
    }
  }
  // Without a Selection everything counts as selected. A level of 0 or less keeps the folder
  // closed, unless deselected items are to be deleted and this entry is marked for it: then its
  // contents must be known.
  int32_t selLevel = 1;
  if (doIt && Selection) {
    selLevel = Selection->SelectedLevel(L.LeftWhere, e->GetName(false), ThisLeftPath, ThisRightPath,
                                        true, false, false, false);
    if (ScanDetailLog()) ThreadLogLine(u" SelLev:" + IntToStr(selLevel));
    if (selLevel <= 0 && !(DeleteDeselected && (e->ItemFlags & ifDeleteFiltered))) doIt = false;
  }
  if (ScanDetailLog()) ThreadLogLine(u" DoIt:" + UnicodeString(TF(doIt)));
  if (!doIt) return false;
  // Tells the child level whether its own entries must match the folder masks. If this level is
  // unrestricted and all subfolders of matching folders are included, the child stays unrestricted
  // without a test. Otherwise it is restricted when this folder's name does not match.
  bool childOnlyMatching = false;
  if (UseFolderMasks && !SpeedUpFolderMask && !FolderMasks.empty() && Selection &&
      (L.OnlyMatchingFolders || !IncludeAllSubfoldersOfMatchingFolders))
    childOnlyMatching = !Selection->NameMatchesSelection(
        e->GetName(false), CleanPathDelims(e->GetLeftSubPath() + u"\\" + e->GetName(false)), true,
        false, nullptr, nullptr);
  // In the move modes a folder is entered only if it really exists on the source side; assumed
  // existence is not enough. The entry is marked as not fully scanned, because its contents stay
  // unread.
  if (MoveFilesMode != mmCopy) {
    const bool onSource = LeftToRight ? e->GetExistsLeft() && !e->GetAssumedExistsLeft()
                                      : e->GetExistsRight() && !e->GetAssumedExistsRight();
    if (!onSource) {
      e->SetStateBit(stScanAborted, true);
      return false;
    }
  }
  TScanLevel C;
  C.LeftPath = L.LeftPath;
  C.RightPath = L.RightPath;
  // The child level fills the entry's own list, which is what joins the levels into one tree. If
  // that list already has entries, ListLevel takes the level as filled and does not read it again.
  C.LevelFileList = &e->ContainedFilesRef();
  C.ATravThread = L.ATravThread;
  C.LeftTraverser = L.LeftTraverser;
  C.RightTraverser = L.RightTraverser;
  C.LeftPathAW = L.LeftPathAW;
  C.RightPathAW = L.RightPathAW;
  // The child's side exists only if the entry is a folder there and this level's side exists. The
  // parent's state is passed separately, so ReadLevelSide can still decide to check a folder that
  // seems absent.
  C.LeftPathExists = e->GetExistsLeft() && e->GetIsFolderLeft() ? L.LeftPathExists : false;
  C.RightPathExists = e->GetExistsRight() && e->GetIsFolderRight() ? L.RightPathExists : false;
  C.LeftParentExists = L.LeftPathExists;
  C.RightParentExists = L.RightPathExists;
  // Each side keeps its own spelling of the name, which matters where the sides differ, for
  // instance in case. The where strings are always joined with "\\", the complete subpaths with
  // the side's delimiter: below "\\docs", "a" gives "\\docs\\a" and, on a "/" side, a path ending
  // in "/docs/a".
  const UnicodeString leftName = e->GetLeftOriginalName();
  const UnicodeString rightName = e->GetRightOriginalName(false);
  C.LeftWhere = L.LeftWhere + u"\\" + leftName;
  C.RightWhere = L.RightWhere + u"\\" + rightName;
  C.NormalWhere = L.NormalWhere + u"\\" + e->GetName(false);
  C.ThisLeftCompleteSubpath = JoinPathParts(L.ThisLeftCompleteSubpath, leftName, ldelim);
  C.ThisRightCompleteSubpath = JoinPathParts(L.ThisRightCompleteSubpath, rightName, rdelim);
  C.ThisDepth = L.ThisDepth + 1;
  C.Recursive = RecurseThis;
  C.OnlySelected = L.OnlySelected;
  C.OnlyMatchingFolders = childOnlyMatching;
  // Once set, it is inherited by the whole subtree. It starts at a folder with selection level 2
  // in a run limited to selected items, unless the right side is flat.
  C.OnlyForMoving = L.OnlyForMoving || (!FlatRightSide && L.OnlySelected && selLevel == 2);
  C.ParentFileRec = e;
  C.CanRetry = L.CanRetry;
  C.FullOp = L.FullOp;
  C.SkipCompletely = Verifying && (L.SkipCompletely || e->CopyMode == cmSkipped);
  C.CanUseRavelmark = L.CanUseRavelmark;
  // The subtree is offered to an extra thread first and walked by recursion here only if it was
  // not taken.
  const bool handedOut = HandSubtreeToExtraThread(L, C, e);
  if (!handedOut) TraverseLevel(C);
  if (Verifying && !handedOut && !e->GetHasNonFolderChild() && e->ItemFlags == 0) {
    e->ItemFlags = ifSkippedEmptyOrphaned;
    if (e->GetExistsLeft() != e->GetExistsRight())
      ++(e->GetExistsLeft() ? LeftOrphanedEmptyFolderCount : RightOrphanedEmptyFolderCount);
  }
  // Code 2 stops the descent at every level. Code 1 stops it only at depth 0 or 1, so that deeper
  // subtrees already begun are finished and the part ends near the root.
  if (EndThisPartCode == 2 || (EndThisPartCode == 1 && L.ThisDepth <= 1)) StopRecursion = true;
  if (ScanDetailLog())
    ThreadLogLine(u"EndThisPartCode:" + IntToStr(int32_t(EndThisPartCode)) + u", ThisDepth:" +
                  IntToStr(L.ThisDepth) + u", StopRecursion:" + TF(StopRecursion));
  return handedOut;
}

// Sets code 1 above nine tenths of the limit and code 2 above the limit. A SplitAfterEntries of
// 5000 is raised to 10000, so 9001 entries give 1 and 10001 give 2. NeverSplitJobs selects the
// largest limit, which disables the check, as does verifying, or a remote side scanned without
// extra threads.
void tSyncProfilePrep::CheckJobPartEnd(TScanLevel& L) {
  (void)L;
  const int64_t limit = NeverSplitJobs ? 2147483647 : std::max<int64_t>(10000, SplitAfterEntries);
  if (limit < 2147483647 && int64_t(EntryCount) > limit * 9 / 10 && !Verifying &&
      (!(LeftRemoteListing || RightRemoteListing) || ExtraThreadCount > 0))
    EndThisPartCode = int64_t(EntryCount) > limit ? 2 : 1;
}

// Callers with long messages test this first, so the text is not even built when the detailed log
// is off.
bool tSyncProfilePrep::ScanDetailLog() {
  return ShellParameters().LogList && ThreadRunLogOpen();
}

UnicodeString tSyncProfilePrep::ScanLogTime() {
  return FormatDateTime(u"hh:nn:ss", Now());
}

// Adds the network shares to the top level's listings. It runs after both sides have been read and
// before pairing.
void tSyncProfilePrep::ListSharesOfBothSides(TScanLevel& L) {
  LeftSharesUseRightPath = false;
  RightSharesUseLeftPath = false;
  auto List = [this](TList*& Files, int32_t& Count, const UnicodeString& Path,
                     P502ArrayArray& Infos, DWORDArray& Counts, UnicodeString& LocalFolder,
                     UnicodeString& BaseNetpath, const UnicodeString& OtherPath,
                     bool& UsesOtherPath, UnicodeString& MinimumLocalFolder) {
    if (!Files) Files = new TList();
    const int64_t R = ListNetworkShares(Files, Path, Count, Infos, Counts, LocalFolder, BaseNetpath,
                                        true, OtherPath, UsesOtherPath);
    MinimumLocalFolder = LocalFolder;
    // The shares join items that may already be in the list, so the whole list is sorted again to
    // restore the entry order.
    SortItemsInEntryOrder(Files, CaseSensitiveMode);
    return R;
  };
  const int64_t LR = List(L.LeftFiles, L.LeftCount, L.LeftPath, LeftShareInfos, LeftShareInfoCounts,
                          LeftShareLocalFolder, LeftShareBaseNetpath, L.RightPath,
                          LeftSharesUseRightPath, LeftShareMinimumLocalFolder);
  const int64_t RR = List(L.RightFiles, L.RightCount, L.RightPath, RightShareInfos,
                          RightShareInfoCounts, RightShareLocalFolder, RightShareBaseNetpath,
                          L.LeftPath, RightSharesUseLeftPath, RightShareMinimumLocalFolder);
  // Only the minimum folders are shortened. They were copied from the local folders in List, which
  // keep their full paths.
  if (ShareTranslatePaths())
    StripCommonTrailingPathParts(LeftShareMinimumLocalFolder, RightShareMinimumLocalFolder);
  // The right side is listed even if the left one failed. A negative result from either side
  // clears the flag, while 0 counts as success.
  SharesOK = LR >= 0 && RR >= 0;
}
