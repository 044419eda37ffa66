// The file list of a real-time run: made from the changes the profile's
// monitor queued instead of a scan of both sides (one entry per changed
// item, renames as renames, temporary-name saves as one change, changed
// folders scanned as subtrees), or, in folder mode, by scanning only the
// folders that changed.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "DateUtils.h"
#include "LogWords.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "Beneath.h"
#include "BasicsPaths.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "SyncFileStuffCompare.h"
#include "QVUtilsMask.h"
#include "SyncCheckNetworkThread.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"
#include "SyncSelection.h"
#include "SyncTraverseThread.h"
#include "SysUtilsW.h"
#include "WideMasks.h"

namespace {

// Semicolon-separated masks, matched through MatchesTempMasks against the bare name without its
// folder. Both places that ask, the IsTemp lambda and the check of a rename's new name, do so only
// while RealTimeIgnoreTempFiles is on, so with that setting off a name such as "report.partial" is
// handled like any other.
constexpr const char16_t* TempFileMasks =
    u"*.xlk;*.wbk;~*;*.~*;*.LCK;*.$$$;*.incomplete;*.$zirbpartial$;atmp????;$Recycle.bi*;"
    u"*.$?$.*;*.$??$.*;*.partial;*.$quorvanta";

// Cuts at the last backslash: "docs\sub\a.txt" gives "docs\sub". An item directly in the base
// folder has no backslash and gives an empty text, which the callers take as the base itself.
UnicodeString FolderPart(const UnicodeString& Rel) {
  const size_t p = Rel.find_last_of(u'\\');
  return p == UnicodeString::npos ? UnicodeString() : Rel.substr(0, p);
}
// The counterpart of FolderPart: without a backslash the whole text is the name, so a bare name
// passes through unchanged and the function may be applied twice.
UnicodeString NamePart(const UnicodeString& Rel) {
  const size_t p = Rel.find_last_of(u'\\');
  return p == UnicodeString::npos ? Rel : Rel.substr(p + 1);
}
// A local path from a base and a relative path in the queue's form.
UnicodeString SidePath(const UnicodeString& Base, const UnicodeString& Rel) {
  // Brings both forms of a relative path to one result: "\docs\a.txt" and "docs\a.txt" on the base
  // "/data/" both give "/data/docs/a.txt". Callers compare such paths as text to recognise the
  // same item, so the separators have to come out alike.
  UnicodeString R = Rel;
  for (char16_t& c : R)
    if (c == u'\\') c = u'/';
  while (!R.empty() && R[0] == u'/')
    R.erase(0, 1);
  UnicodeString B = Base;
  while (B.size() > 1 && B.back() == u'/')
    B.pop_back();
  // An empty relative path stands for the base folder and must not leave a trailing slash behind.
  return R.empty() ? B : B + u"/" + R;
}
bool MatchesTempMasks(const UnicodeString& Name) {
  return MatchesMaskText(Name, Name, TempFileMasks, UnicodeString());
}

} // namespace

// The source lookup of one full path. A remote side is not queried.
tSyncProfilePrep::TRealTimeSource tSyncProfilePrep::GetSourceDetails(const UnicodeString& FullPath,
                                                                     bool Remote) {
  TRealTimeSource S;
  if (Remote) {
    // Without a query the current time stands in for the item's own; the other fields keep the
    // defaults of a fresh record, so callers must not read a remote item's size or kind from here.
    S.Time = DateTimeToFileTimeUTC(Now());
    return S;
  }
  struct stat St {};
  // Whatever makes the lookup fail, the record goes back with its defaults, and callers treat the
  // item as not existing.
  if (BeneathStat(Native(FullPath), St) != 0) return S;
  S.Exists = true;
  S.IsFolder = S_ISDIR(St.st_mode);
  // Folders carry size 0 here; Lookup in CompleteIndividualItem turns that into -2, the size by
  // which entries mark a folder.
  S.Size = S.IsFolder ? 0 : int64_t(St.st_size);
  // Unix time becomes a Windows file time: the seconds are moved from the 1970 epoch to the 1601
  // epoch and counted in units of 100 ns, and the nanoseconds are divided by 100 to fit. Half a
  // second thus adds 5000000 units.
  S.Time = TFileTime((int64_t(St.st_mtim.tv_sec) + 11644473600LL) * 10000000LL +
                     St.st_mtim.tv_nsec / 100);
  // Linux's facts: read-only is no write bit, hidden a leading dot.
  const UnicodeString N = NamePart(FullPath.substr(FullPath.find_last_of(u'/') + 1));
  S.Attributes = S.IsFolder ? 0x10u : 0x20u;
  // The mask covers owner, group and others together: mode 0444 counts as read-only, while 0464
  // does not, because one write bit is enough.
  if (!(St.st_mode & 0222)) S.Attributes |= 0x1u;
  // This bit has an effect in CreateFileListFromMonitorData: while RealTimeIgnoreTempFiles is on,
  // an item that carries it is filtered out unless it was selected explicitly.
  if (!N.empty() && N[0] == u'.') S.Attributes |= 0x2u;
  return S;
}

// Runs one prepared scan in a thread of its own and attends it for the caller. Both callers go on
// to use the scanned tree as soon as this returns, so the scan has to be over by then; WaitMs is
// handed to AttendThread.
void tSyncProfilePrep::ScanRealTimeSubtree(TTraverseJob& J, int32_t WaitMs) {
  auto* T = TQVThread::Create<TTraverseThread>(this, LeftTraverser, RightTraverser, Verifying);
  T->StartTraversing(J);
  AttendThread(T, WaitMs);
}

// ---------------------------------------------------------------------------
// CompleteIndividualItem

bool tSyncProfilePrep::CompleteIndividualItem(
    TFileListEntry* NewF, bool PrefillLeft, bool PrefillRight, bool SrcExists, bool OrigSrcExists,
    bool& isFolder, const TFileTime* Timestamp, int64_t Size, uint32_t Attributes,
    const UnicodeString& TheFileName, const UnicodeString& TheSubpath,
    const UnicodeString& TheOriginalName, const UnicodeString& TheOriginalSubpathPlusName) {
  (void)TheFileName;
  (void)TheSubpath;
  (void)TheOriginalName;
  // Fills both sides of an entry made for one event: Supply writes what the caller already knows
  // about the event's side, Lookup reads the other side afresh. The two flags record which side
  // was really examined, which the deletion step further down depends on.
  bool LeftHandled = false, RightHandled = false;
  auto Supply = [&](bool Right) {
    if (Right) {
      NewF->SetExistsRight(SrcExists);
      NewF->SetHasRightData(SrcExists);
      NewF->SetStateBit(stExistenceChangedRight, true);
      // A null Timestamp leaves the entry's time as it was.
      if (Timestamp) NewF->RightTime = *Timestamp;
      NewF->RightSize = Size;
      NewF->RightAttributes = Attributes;
      NewF->SetIsFolderRight(isFolder);
      // A side that lacks the item takes over its kind, so that the entry does not look like a
      // folder on one side and a file on the other.
      if (!NewF->GetExistsLeft()) NewF->SetIsFolderLeft(isFolder);
      RightHandled = true;
    } else {
      NewF->SetExistsLeft(SrcExists);
      NewF->SetHasLeftData(SrcExists);
      NewF->SetStateBit(stExistenceChangedLeft, true);
      if (Timestamp) NewF->LeftTime = *Timestamp;
      NewF->LeftSize = Size;
      NewF->LeftAttributes = Attributes;
      NewF->SetIsFolderLeft(isFolder);
      if (!NewF->GetExistsRight()) NewF->SetIsFolderRight(isFolder);
      LeftHandled = true;
    }
  };
  // One side looked up on disk, or through its traverser when remote.
  auto Lookup = [&](bool Right) {
    const bool Remote = Right ? RightIsFTP : LeftisFTP;
    const UnicodeString Base = Right ? ThisRightPath : ThisLeftPath;
    const UnicodeString Full = SidePath(Base, TheOriginalSubpathPlusName);
    bool Exists = false, Folder = false;
    // Sizes double as marks: -1 means that nothing is known, -2 a folder. A remote file keeps the
    // time 0, as the traverser is asked for its existence and size but not for its time.
    int64_t Sz = -1;
    TFileTime Tm = 0;
    uint32_t Attr = 0;
    if (!Remote) {
      const TRealTimeSource S = GetSourceDetails(Full, false);
      Exists = S.Exists;
      Folder = S.IsFolder;
      Sz = S.IsFolder ? -2 : S.Size;
      Tm = S.Time;
      Attr = S.Attributes;
    } else if (tQVFolderTraverse* T = Right ? RightTraverser : LeftTraverser) {
      try {
        // The folder test comes first because it settles two questions at once: a folder exists,
        // and its size need not be asked for.
        Folder = T->DirectoryExists(Full, false);
        Exists = Folder || T->FileExists(Full, true, 1);
        if (Exists && !Folder) Sz = T->FileSize(Full, true, 1);
      } catch (const std::exception& E) {
        LogLine(u"Checking " + Full + u"  -> error " + UTF8Decode(AnsiString(E.what())));
        // A query that raises is logged and counts as not existing, so one unreachable item does
        // not end the whole list.
        Exists = false;
      }
      if (!Exists) LogLine(u"Does not seem to exist: " + Full);
    }
    if (Right) {
      // Where the item is known on the left, the right is of its kind.
      if (!Exists && (NewF->GetExistsLeft() || (PrefillLeft && OrigSrcExists)))
        NewF->SetIsFolderRight(NewF->GetIsFolderLeft());
      NewF->SetExistsRight(Exists);
      NewF->SetHasRightData(Exists);
      NewF->RightSize = Sz;
      NewF->RightTime = Tm;
      NewF->RightAttributes = Attr;
      if (Exists) NewF->SetIsFolderRight(Folder);
      RightHandled = true;
    } else {
      NewF->SetExistsLeft(Exists);
      NewF->SetHasLeftData(Exists);
      NewF->LeftSize = Sz;
      NewF->LeftTime = Tm;
      NewF->LeftAttributes = Attr;
      if (Exists) NewF->SetIsFolderLeft(Folder);
      LeftHandled = true;
    }
    // isFolder is the caller's variable: the kind found here reaches the counters below and, after
    // the return, the caller's checks on subfolders and selection. After a deletion this is how
    // the kind becomes known at all, since the event's side has nothing left to look at.
    if (Exists && Folder) isFolder = true;
    // With the item on both sides, the event alone no longer gives the direction: the action is
    // reset and TagFile is called on the entry. A rename keeps its action, because the old name on
    // the other side is exactly what it expects.
    if (Exists && SrcExists && NewF->CopyMode != cmRename) {
      NewF->CopyMode = cmUndetermined;
      TagFile(NewF, false);
    }
  };
  // For either direction the event's side is supplied before the other is looked up: Lookup may
  // call TagFile, which must find both sides filled. A right-hand event runs Supply(true) and then
  // Lookup(false), a left-hand one Supply(false) and then Lookup(true).
  if (PrefillRight) Supply(true);
  if (!PrefillLeft && !NewF->GetExistsLeft()) Lookup(false);
  if (PrefillLeft) Supply(false);
  if (!PrefillRight && !NewF->GetExistsRight()) Lookup(true);
  // A deletion seen on one side goes to the other only where that side was
  // looked at: a side never checked is not assumed to hold the item.
  if (NewF->CopyMode == cmDelete) {
    // Reached when a reused entry already said that the other side exists, so that the lookup
    // above was passed over. Before a deletion that side is read again instead of relying on the
    // earlier answer.
    if (PrefillRight && !PrefillLeft && !LeftHandled) Lookup(false);
    if (PrefillLeft && !PrefillRight && !RightHandled) Lookup(true);
  }
  if (NewF->GetExistsRight() && !NewF->GetExistsLeft())
    NewF->SetIsFolderLeft(NewF->GetIsFolderRight());
  if (NewF->GetExistsLeft() && !NewF->GetExistsRight())
    NewF->SetIsFolderRight(NewF->GetIsFolderLeft());
  // An item present on both sides counts once for each side; the orphan counters below take it
  // only when the other side lacks it.
  if (NewF->GetExistsRight()) {
    ++(isFolder ? RightFolderCount : RightTotalFileCount);
    ++RightEntryCount;
  }
  if (NewF->GetExistsLeft()) {
    ++(isFolder ? LeftFolderCount : LeftTotalFileCount);
    ++LeftEntryCount;
  }
  if (NewF->GetExistsRight() && !NewF->GetExistsLeft()) ++RightOrphans;
  if (NewF->GetExistsLeft() && !NewF->GetExistsRight()) ++LeftOrphans;
  return true;
}

// ---------------------------------------------------------------------------
// Base folders the monitor made again

void tSyncProfilePrep::TakeBasesMadeByMonitor() {
  TCheckNetworkThread* M = TheMonitorThread;
  if (!M) return;
  // The marks are copied and stay set in the monitor until ForgetBasesMadeByMonitor clears them.
  // Until then DeletionSideMissing finds them in both places.
  MonitorMadeLeftBase = M->LeftBaseMadeAnew;
  MonitorMadeRightBase = M->RightBaseMadeAnew;
  for (const bool Right : {false, true}) {
    if (!(Right ? MonitorMadeRightBase : MonitorMadeLeftBase)) continue;
    (Right ? RightIsTotallyNew : LeftIsTotallyNew) = true;
    LogLine(UnicodeString(Right ? u"The right" : u"The left") +
            u" base folder was missing and has been made again by the real-time monitor; "
            u"nothing missing there is taken for a deletion: " +
            StripLoginFromPath(Right ? ThisRightPath : ThisLeftPath, false));
  }
}

void tSyncProfilePrep::ForgetBasesMadeByMonitor() {
  // Clears just the marks this run took over in TakeBasesMadeByMonitor. A mark for the other base,
  // set in the meantime, stays for a later run.
  TCheckNetworkThread* M = TheMonitorThread;
  if (!M || !(MonitorMadeLeftBase || MonitorMadeRightBase)) return;
  const TMonitorValidFunc Valid = MonitorValidHook.load();
  // The monitor is asked for by pointer, so its validity is checked before its fields are written.
  // Without a hook installed the check is skipped.
  if (Valid && !Valid(M, u"FBM")) return;
  if (MonitorMadeLeftBase) M->LeftBaseMadeAnew = false;
  if (MonitorMadeRightBase) M->RightBaseMadeAnew = false;
  MonitorMadeLeftBase = MonitorMadeRightBase = false;
}

void tSyncProfilePrep::KeepCompleteRunRequest() {
  // Hands the request for a complete run back to the monitor, so that it is not lost when the run
  // that took it over did not fulfil it. Does nothing unless MonitorAskedCompleteRun is set.
  TCheckNetworkThread* M = TheMonitorThread;
  if (!M || !MonitorAskedCompleteRun) return;
  const TMonitorValidFunc Valid = MonitorValidHook.load();
  if (Valid && !Valid(M, u"KCR")) return;
  M->NeedCompleteRunFlagForProfile = true;
}

// Tells whether the base folder of the event's side is gone or new. In that case its missing items
// say nothing about the user's deletions, and passing them on would empty the other side.
bool tSyncProfilePrep::DeletionSideMissing(bool isRight, const UnicodeString& Base) const {
  // Made again by the monitor or by this run's base-folder check.
  if (isRight ? RightIsTotallyNew : LeftIsTotallyNew) return true;
  const TCheckNetworkThread* M = TheMonitorThread;
  if (M && (isRight ? M->RightBaseMadeAnew : M->LeftBaseMadeAnew)) return true;
  // A remote base is not queried here and counts as present.
  if (isRight ? RightIsFTP : LeftisFTP) return false;
  struct stat St {};
  // Something other than a folder at the base's path counts as missing too.
  return stat(Native(Base).c_str(), &St) != 0 || !S_ISDIR(St.st_mode);
}

// ---------------------------------------------------------------------------
// SetLRExistChangedForChildren

void tSyncProfilePrep::SetLRExistChangedForChildren(int32_t ParentNum, bool _Lexistchanged,
                                                    bool _Rexistchanged) {
  // Sets both existence marks on everything below one entry of the flat list. The descendants must
  // stand directly behind their parent: the loop ends at the first entry that is not below it. An
  // index outside the list is ignored.
  if (!FileList || ParentNum < 0 || size_t(ParentNum) >= FileList->size()) return;
  const TFileListEntry* P = (*FileList)[size_t(ParentNum)];
  const AnsiString Path = AnsiString(P->LeftSubPath()) + "\\" + AnsiString(P->Name());
  for (size_t i = size_t(ParentNum) + 1; i < FileList->size(); ++i) {
    TFileListEntry* E = (*FileList)[i];
    if (!E) continue;
    const std::string_view S = E->LeftSubPath();
    // The character after the prefix decides: below "\docs", the sub path "\docs\a" belongs to the
    // folder, while "\docs2" merely begins with the same letters.
    const bool Below = S.size() >= Path.size() && S.compare(0, Path.size(), Path) == 0 &&
                       (S.size() == Path.size() || S[Path.size()] == '\\');
    if (!Below) break;
    E->SetStateBit(stExistenceChangedLeft, _Lexistchanged);
    E->SetStateBit(stExistenceChangedRight, _Rexistchanged);
  }
}

// ---------------------------------------------------------------------------
// CreateFileListFromMonitorData

bool tSyncProfilePrep::CreateFileListFromMonitorData(const UnicodeString& LeftPath,
                                                     const UnicodeString& RightPath,
                                                     const AnsiString& LeftPathAW,
                                                     const AnsiString& RightPathAW) {
  // Turns the queued events into entries of the flat list. True means that the events were dealt
  // with or are still waiting for the configured delay, in which case the list gets nothing from
  // them; false tells the caller to scan both sides instead. TheMonitorThread must be set, as it
  // is used without a test.
  Checkpoint("RTList");
  // The entries take the wide base paths: the UTF-8 forms cannot hold a
  // name's bytes that are no UTF-8.
  (void)LeftPathAW;
  (void)RightPathAW;
  TCheckNetworkThread* M = TheMonitorThread;
  PrevRunReport = LastRunReport;
  // Deletions and renames are passed on only in plain copy mode. In the other move modes an item
  // vanishing from its source is no reason to remove it elsewhere.
  const bool Deletions = RealTimeDeletions && MoveFilesMode == mmCopy;
  const bool Renames = RealTimeRenames && MoveFilesMode == mmCopy;
  CheckMonitorValid();
  // The count is fixed here and the batch is taken from these first n events; whatever the monitor
  // adds later waits for another run.
  const int32_t n = M->GetNumberOfChanges();
  const double Day = 86400.0;
  // Limits of 5 and below switch this test off. With a limit of 100, the 101st event leads to a
  // full run, and the n events are dropped because the scan of both sides covers what they report.
  if (FullRunBasedOnItemCount > 5 && n > FullRunBasedOnItemCount) {
    CheckMonitorValid();
    M->DeleteChangesUpTo(n, false);
    LogLine(u"There are " + IntToStr(n) + u" real-time events (over " +
            IntToStr(FullRunBasedOnItemCount) +
            u"), so we are performing a full sync instead of processing these individually.");
    return false;
  }
  CheckMonitorValid();
  if (n > 0 && RealtimeDelaySeconds > 0) {
    const TNotifyRec* Oldest = M->GetChangedItem(0);
    const TDateTime CutOff = Now() - RealtimeDelaySeconds / Day;
    // With a delay of 30 s, an oldest event younger than 20 s returns at once and stays queued.
    // One that is 25 s old is waited for below until it is 31 s old, so the wait lasts about 6 s.
    if (Oldest && Oldest->when > CutOff + 10 / Day) {
      LogLine(u"Not processing yet due to the configured real-time delay of " +
              IntToStr(RealtimeDelaySeconds) + u" seconds.");
      return true;
    }
    // Bounded: the oldest event is at most 10 s short of the delay. Its
    // time is taken first: the monitor may drop its events meanwhile, and a
    // stop ends the wait.
    const TDateTime OldestWhen = Oldest ? Oldest->when : TDateTime(0);
    while (Now() - OldestWhen < (RealtimeDelaySeconds + 1) / Day && !DoEnquireAborting(true, true))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CheckMonitorValid();
  }
  // The batch: events before the cut-off, up to a quiet gap before a burst
  // that reaches into the delay window.
  const TDateTime CutOff = Now() - RealtimeDelaySeconds / Day;
  // Walks from the newest event back. With a delay of 10 s and events 15, 10.4, 10.2 and 9.9 s
  // old, the last is too young; the two before it follow each other within half a second and
  // belong to its burst; the gap of 4.6 s before them ends the search, so the batch is the first
  // event alone.
  int32_t Batch = 0;
  {
    TDateTime Last = Now();
    int32_t FirstOlder = 0, StopAt = -1;
    for (int32_t k = n - 1; k >= 0; --k) {
      const TNotifyRec* E = M->GetChangedItem(k);
      if (!E) continue;
      if (E->when >= CutOff) {
        Last = E->when;
        continue;
      }
      // Holds a count, not an index, which is why 0 can stand for "none found yet".
      if (FirstOlder == 0) FirstOlder = k + 1;
      // The second condition limits how long a burst can hold events back: one older than twice
      // the delay ends the search even without a gap.
      if (E->when < Last - 0.5 / Day || E->when < CutOff - RealtimeDelaySeconds / Day) {
        StopAt = k;
        break;
      }
      Last = E->when;
    }
    // If no gap turned up, every event older than the cut-off is taken, even in the middle of a
    // burst; if none is older, the batch is empty.
    Batch = StopAt >= 0 ? StopAt + 1 : FirstOlder;
  }
  LogRealTimeData(Batch);
  M->TakeFirst(Batch);
  FlatListCreated = true;
  NotUsingFileTree = true;
  if (!FileList) FileList = new TFileListEntryList();
  auto Started = std::chrono::steady_clock::now();
  auto LastProgress = Started;

  // Looks past the end of the batch on purpose: the new name of a rename may be the first event
  // after it.
  auto Next = [&](int32_t i) -> TNotifyRec* {
    return i + 1 < M->GetNumberOfChanges() ? M->GetChangedItem(i + 1) : nullptr;
  };
  // Takes back an entry made for the current event. Positions behind it shift, so the index has to
  // be rebuilt, and Idx is set to -1 so that a second call does nothing. Call it only for new
  // entries: a reused one belongs to an earlier event.
  auto RemoveNew = [&](int32_t& Idx) {
    if (Idx < 0) return;
    TFileListEntry* E = (*FileList)[size_t(Idx)];
    FileList->erase(FileList->begin() + Idx);
    delete DisposeFileListEntry(E);
    --EntryCount;
    InvalidateFileListIndex();
    Idx = -1;
  };

  // Declared outside the loop because its final value tells how many events have been dealt with;
  // after a stop, the rest stay queued.
  int32_t i = 0;
  for (; i < Batch && !DoEnquireAborting(true, true); ++i) {
    const auto NowT = std::chrono::steady_clock::now();
    if (NowT - LastProgress > std::chrono::seconds(10)) {
      LastProgress = NowT;
      NotifyPreparatoryStep(1, TotalSteps, EntryCount, u"Erstellen der Dateiliste", EntryCount > 0,
                            false, true);
      // Looked at in the ten-second progress step, between two events, so the limit can be overrun
      // by that much or by one long subtree scan.
      if (FullRunBasedOnTimeSeconds > 5 &&
          NowT - Started > std::chrono::seconds(FullRunBasedOnTimeSeconds)) {
        CheckMonitorValid();
        M->DeleteChangesUpTo(Batch, false);
        LogLine(u"Processing real-time events is taking over " +
                IntToStr(FullRunBasedOnTimeSeconds) +
                u" seconds, so we are going to perform a full sync instead.");
        // The half-made list is thrown away and replaced by empty ones, so that the full scan does
        // not start from entries of the abandoned attempt.
        DisposeOfFileList(false);
        FileList = new TFileListEntryList();
        FileTree = new TFileListEntryList();
        return false;
      }
    }
    CheckMonitorValid();
    TNotifyRec* E = M->GetChangedItem(i);
    // An empty name marks an event that the rename handling further down has used up.
    if (!E || E->FileName.empty()) continue;
    UnicodeString Line = IntToStr(i);
    while (Line.size() < 3)
      Line.insert(0, 1, u' ');
    Line += u". ";
    const bool isRight = E->isRight;
    const UnicodeString Base = isRight ? RightPath : LeftPath;
    const bool Remote = isRight ? RightIsFTP : LeftisFTP;
    // No short names here: the long form of a path is the path.
    UnicodeString FullPath = SidePath(Base, E->FileName);
    const UnicodeString Sub = FolderPart(E->FileName);
    const UnicodeString Name = NamePart(E->FileName);
    UnicodeString OrigRel = E->FileName;
    // An item selected explicitly passes the deselection, attribute and temporary-name checks that
    // follow.
    const bool Explicit =
        Selection && Selection->AdditionalItemsUC &&
        Selection->AdditionalItemsUC->IndexOf(UpperCaseUnlessCaseSensitive(E->FileName)) >= 0;
    auto Log = [&](const UnicodeString& T) { LogLine(Line + T); };
    // Deselected folders.
    if (!(isRight && FlatRightSide) && Selection &&
        ((UseSubfolderSelection && !Trim(SubfolderSelections).empty()) ||
         (Selection->ExcludedItems && Selection->ExcludedItems->Count() > 0)) &&
        !Explicit &&
        Selection->SelectedLevel(u"\\" + Sub, Name, ThisLeftPath, ThisRightPath, false,
                                 isRight && !EnquireStoreSelectionsForRightSide(), isRight,
                                 false) <= 0) {
      Log(u"Skipping (deselected):" + FullPath);
      continue;
    }
    // An entry already made for the same item.
    bool NewEntry = true;
    int32_t Idx = FindAFileIdx(u"\\" + Sub, Name, true, false);
    if (Idx >= 0) {
      TFileListEntry* X = (*FileList)[size_t(Idx)];
      // Lookups read the disk as it is now, not as it was at the event's time. An entry made for
      // an earlier event therefore already reflects later ones, and further changes to the item
      // add nothing.
      if (X->CopyMode != cmDelete) {
        if (E->Action == 2) {
          Log(u"Ignoring deletion:" + FullPath);
          continue;
        }
        if (X->CopyMode != cmNot && X->CopyMode != cmRename) {
          Log(u"Ignoring duplicate action:" + FullPath);
          continue;
        }
        // An entry without an action, or one for a rename, does not cover a new change, so a
        // second entry is made beside it.
        Idx = -1;
      } else {
        // A planned deletion followed by another event, such as the item being created again,
        // reuses its entry and gets a new action below.
        NewEntry = false;
      }
    }
    // Later events on a renamed item: where the other side still holds it.
    if (Renames) {
      // Walked from the newest entry back so that chains resolve: after a became b and b became c,
      // an event on c is mapped to b and then to a, the name the other side still has.
      for (size_t k = FileList->size(); k-- > 0;) {
        const TFileListEntry* R = (*FileList)[k];
        if (!R || R->CopyMode != cmRename) continue;
        const UnicodeString X = GetEntryExtraText(R);
        // A rename entry keeps its new name in the extra text: with a backslash it is a path from
        // the base, without one a name in the same folder.
        const UnicodeString Partner =
            X.find(u'\\') == UnicodeString::npos
                ? SidePath(Base, R->GetSubPathForSide(isRight) + u"\\" + X)
                : SidePath(Base, X);
        if (Partner != FullPath) continue;
        FullPath = SidePath(Base, R->GetRelativeNameForSide(isRight, false));
        UnicodeString Rel = R->GetSubPathForSide(isRight) + u"\\" + R->GetName(false);
        while (!Rel.empty() && Rel[0] == u'\\')
          Rel.erase(0, 1);
        OrigRel = Rel;
      }
    }
    if (E->GotFileDetails) throw EPrepException(u"not impl");
    TRealTimeSource Src = GetSourceDetails(FullPath, Remote);
    const bool OrigSrcExists = Src.Exists;
    // The old name of a rename counts as gone even if something exists under it again.
    // OrigSrcExists keeps the real answer for the temporary-save test below.
    if (Renames && E->Action == 4) Src.Exists = false;
    // Writes its log line itself, so callers just move on when it returns true. Folders are never
    // taken for temporary.
    auto IsTemp = [&](bool Folder) {
      if (!RealTimeIgnoreTempFiles || Explicit || Folder || !MatchesTempMasks(Name)) return false;
      Log(u"Ignoring temp file: " + Name);
      return true;
    };
    TNotifyRec* N1 = Next(i);
    if (!Src.Exists) {
      // Action 4 carries the old name of a rename and the event after it, with action 5, the new
      // one; 2 is a deletion. A rename that cannot be treated as such has its second event changed
      // to action 1, so the next round handles it as an ordinary change.
      if (E->Action == 4) {
        if (!Renames || (N1 && N1->FileName == E->FileName)) {
          Log(Renames ? u"Rename with identical from/to means the file has been modified"
                      : u"Renames are disabled for real-time");
          if (N1) N1->Action = 1;
          continue;
        }
      } else if (E->Action == 2 && Deletions) {
        if (IsTemp(false)) continue;
        if (DeletionSideMissing(isRight, Base)) {
          Log(u"The base folder of this side is missing or was made again, the deletion is not "
              u"passed on: " +
              FullPath);
          continue;
        }
        // The safety delay is in minutes: with 2, a deletion seen at 10:00 is due at 10:02. The
        // event goes back into the queue with its original time, so that being queued again does
        // not prolong the wait.
        const TDateTime Until = E->when + RealTimeDeletionsSafetyDelay / 1440.0;
        if (Until > Now()) {
          CheckMonitorValid();
          M->AddToQueue(E->FileName, E->Action, isRight, E->when, Until);
          Log(u"Delaying deletion until " + DateTimeToStr(Until) + u" for file " + FullPath);
          continue;
        }
      } else {
        Log(E->Action == 2
                ? u"Source file no longer exists but real-time deletions are disabled: " + FullPath
                : u"Source file no longer exists, so it is ignored: " + FullPath);
        continue;
      }
    }
    if (Src.Exists && !Src.IsFolder && Src.Size < 0) {
      Log(u"Ignoring (size=" + IntToStr(Src.Size) + u"): " + FullPath);
      continue;
    }
    // For a remote item neither attributes nor size were read, so the leading dot of its name is
    // the one filter that can be applied here.
    if (Remote) {
      if (!HiddenFiles && !Explicit && !Name.empty() && Name[0] == u'.') {
        Log(u"Ignoring (filtered): " + FullPath);
        continue;
      }
    } else if (Src.Exists && !Explicit) {
      TDateTime PassesAt = 0;
      const bool Passes =
          PassesAttributeFilter(Src.Attributes) &&
          MonitorItemPassesFilters(Src.Attributes, Src.Size, Src.Time, 0, 0, &PassesAt) &&
          !((Src.Attributes & 0x2) && RealTimeIgnoreTempFiles);
      if (!Passes) {
        // Asked first so that the log gives the more precise reason; the item is skipped in either
        // case.
        if (IsTemp(Src.IsFolder)) continue;
        // A time from the filter means that the item is refused for now but will pass then, so the
        // event is queued for that moment instead of being dropped.
        if (PassesAt > 0) {
          CheckMonitorValid();
          M->AddToQueue(E->FileName, E->Action, isRight, E->when, PassesAt);
          Log(u"Delaying until " + DateTimeToStr(PassesAt) + u": " + FullPath);
        } else {
          Log(u"Ignoring (filtered): " + FullPath);
        }
        continue;
      }
    }
    if (IsTemp(Src.IsFolder)) continue;
    // Deletions and renames are left out here and checked further down, after the entry has its
    // action or its kind: the name test needs to know whether the item is a folder.
    if (!Explicit && E->Action != 4 && E->Action != 2 && Selection &&
        !Selection->NameMatchesSelection(Name, u"\\" + E->FileName, Src.IsFolder, true)) {
      Log(u"Ignoring (deselected): " + FullPath);
      continue;
    }
    TFileListEntry* F = nullptr;
    if (NewEntry) {
      F = NewFileListEntry();
      F->SetLeftBasePathW(LeftPath);
      F->SetRightBasePathW(RightPath);
      F->SetSubpath(Sub.empty() ? UnicodeString() : u"\\" + Sub,
                    Sub.empty() ? UnicodeString() : u"\\" + Sub);
      F->NormalizeSubPaths();
      MaxDepth = std::max(MaxDepth, F->Depth);
      F->SetNameW(Name);
      FileList->push_back(F);
      ++EntryCount;
      ++TotalEntriesSeen;
      Idx = int32_t(FileList->size()) - 1;
    } else {
      F = (*FileList)[size_t(Idx)];
    }
    // The action.
    bool RenameEntry = false;
    // A source that exists is copied away from the event's side. This is provisional:
    // CompleteIndividualItem resets it when the item exists on the other side too.
    if (Src.Exists && (OrigRel == E->FileName || FileExistsLong(FullPath))) {
      F->CopyMode = isRight ? cmRightToLeft : cmLeftToRight;
    } else if (E->Action == 2) {
      F->CopyMode = cmDelete;
      Src.Exists = false;
    } else if (E->Action == 4 && N1 && N1->Action == 5) {
      RenameEntry = true;
      F->CopyMode = cmRename;
      F->SetMoveRole(1);
      // The new name is cut to its last part for the entry. Where the event is used again later,
      // its folder has to be put back in front.
      N1->FileName = NamePart(N1->FileName);
      F->SetExtraTextW(N1->FileName);
      // Kind, size and time now come from the new name, as the old one is normally gone from this
      // side.
      Src = GetSourceDetails(
          SidePath(Base, (Sub.empty() ? UnicodeString() : Sub + u"\\") + N1->FileName), Remote);
      bool Temporary = false;
      // The old name is back and the new one has vanished: typical of a program that moves the
      // file aside while saving. The rename is kept only if a chain of later renames leads from
      // the new name to one that exists now; a deletion on the way ends the search.
      if (OrigSrcExists && !Src.Exists) {
        // Was the new name only a step on the way (saved under a temporary
        // name, then renamed on)?
        Temporary = true;
        UnicodeString Cur = (Sub.empty() ? UnicodeString() : Sub + u"\\") + N1->FileName;
        for (int32_t k = i + 2; k < M->GetNumberOfChanges(); ++k) {
          TNotifyRec* K = M->GetChangedItem(k);
          if (!K || K->FileName != Cur) continue;
          if (K->Action == 2) break;
          TNotifyRec* K1 = k + 1 < M->GetNumberOfChanges() ? M->GetChangedItem(k + 1) : nullptr;
          if (K->Action == 4 && K1 && K1->Action == 5) {
            Cur = K1->FileName;
            if (GetSourceDetails(SidePath(Base, Cur), Remote).Exists) {
              Temporary = false;
              break;
            }
          }
        }
      }
      if (Temporary) {
        Log(u"Ignoring temp file*: " + N1->FileName + u" (as rename from " + Name + u")");
        // The old name's event becomes a plain change and the new name's event is emptied.
        // Stepping back makes the loop's increment land on the same event again, which is then
        // handled as an ordinary save.
        E->Action = 1;
        N1->Action = 0;
        N1->FileName.clear();
        if (NewEntry) RemoveNew(Idx);
        --i;
        continue;
      }
      // The old name is gone from this side, so the entry must show it as missing here; the other
      // side is then looked up under the old name.
      Src.Exists = false;
      ++i; // the new name is taken
    } else {
      F->CopyMode = cmUndetermined;
    }
    // Deselected renames and removals.
    if (!Explicit && (E->Action == 4 || (E->Action == 2 && OrigSrcExists)) && Selection &&
        !Selection->NameMatchesSelection(Name, u"\\" + E->FileName, Src.IsFolder, true)) {
      Log(u"Ignoring (deselected 2): " + FullPath);
      if (RenameEntry) {
        --i;
        if (TNotifyRec* N = Next(i); N && N->Action == 5) N->Action = 1;
      }
      if (NewEntry) RemoveNew(Idx);
      continue;
    }
    // A rename to a temporary name.
    if (RealTimeIgnoreTempFiles && !Explicit && !Src.IsFolder && RenameEntry) {
      const UnicodeString NewName = NamePart(GetEntryExtraText(F));
      // Besides the masks, an eight-character name without a dot counts as temporary when the old
      // name had one: "report.docx" renamed to "A1B2C3D4".
      const bool TempName = MatchesTempMasks(NewName) ||
                            (Name.find(u'.') != UnicodeString::npos &&
                             NewName.find(u'.') == UnicodeString::npos && NewName.size() == 8);
      if (TempName) {
        Log(u"Ignoring temp file: " + NewName + u" (as rename from " + Name + u")");
        E->Action = 1;
        if (TNotifyRec* Cur = M->GetChangedItem(i)) {
          Cur->Action = 0;
          Cur->FileName.clear();
        }
        // i stands on the new name, for instance 5. Going back by two gives 3, and the loop's
        // increment leads to 4, the old name, which is now handled as a change.
        i -= 2;
        if (NewEntry) RemoveNew(Idx);
        continue;
      }
    }
    bool Folder = Src.IsFolder;
    // The event's side is prefilled and the other looked up. OrigRel and not the event's own name
    // is used there, since after an earlier rename the other side still has the old one.
    CompleteIndividualItem(F, !isRight, isRight, Src.Exists, OrigSrcExists, Folder, &Src.Time,
                           Src.Size, Src.Attributes, Name, Sub, NamePart(OrigRel), OrigRel);
    // For a deleted item the kind is known only now, from the side that still has it, so the
    // selection is tested here with the right value.
    if (!Explicit && E->Action == 2 && !OrigSrcExists && Selection &&
        !Selection->NameMatchesSelection(Name, u"\\" + E->FileName, Folder, true)) {
      Log(u"Ignoring (deselected 3): " + FullPath);
      if (NewEntry) RemoveNew(Idx);
      continue;
    }
    if (Folder && !Subfolders) {
      Log(u"Ignoring subfolders");
      F->CopyMode = cmNot;
    } else if (!F->GetExistsLeft() && !F->GetExistsRight()) {
      Log(u"Neither source nor destination file seems to exist:");
      // The other side has nothing to rename, so the new name is handled as a new item. Its folder
      // is put back: after "docs\a.txt" was renamed, "b.txt" becomes "docs\b.txt". The step back
      // makes the loop reach this event again.
      if (RenameEntry) {
        if (TNotifyRec* Cur = M->GetChangedItem(i)) {
          const TNotifyRec* Old = M->GetChangedItem(i - 1);
          Cur->FileName =
              (Old && !FolderPart(Old->FileName).empty() ? FolderPart(Old->FileName) + u"\\"
                                                         : UnicodeString()) +
              Cur->FileName;
          Cur->Action = 1;
          --i;
        }
      }
      F->CopyMode = cmNot;
    } else if (F->CopyMode == cmDelete) {
      const TFileTime EventTime = DateTimeToFileTimeUTC(E->when);
      Log(u"Examining delete action, timestamps L/R: " +
          FormatDateTimeText(F->LeftTime, true, false) + u"/" +
          FormatDateTimeText(F->RightTime, true, false) + u", action time: " +
          FormatDateTimeText(EventTime, true, false));
      // A deletion at 10:00 does not remove a file changed on the other side at 10:05. That file
      // is copied back if the profile copies in this direction, and otherwise left alone.
      if (isRight && F->GetExistsLeft() && CompareFileTimes(F->LeftTime, EventTime, true) > 0) {
        Log(u"Left file is newer, not deleting");
        F->CopyMode = LeftToRight ? cmLeftToRight : cmNot;
      } else if (!isRight && F->GetExistsRight() &&
                 CompareFileTimes(F->RightTime, EventTime, true) > 0) {
        Log(u"Right file is newer, not deleting");
        F->CopyMode = RightToLeft ? cmRightToLeft : cmNot;
      }
    }
    // Deletions and renames have their action from the event and are not weighed against the
    // stored state. The false argument also makes ProcessDatabaseConflicts leave a folder facing a
    // file to the ordinary rules.
    if (Database && UseReferenceList && E->Action != 2 && F->CopyMode != cmRename &&
        !GenericExactMirror())
      ProcessDatabaseConflicts(F, false);
    // A folder that arrives, goes or is renamed: its subtree.
    const bool FolderEither = F->GetIsFolderLeft() || F->GetIsFolderRight();
    bool ScanIt = false;
    if (FolderEither && (F->CopyMode == cmLeftToRight || F->CopyMode == cmRightToLeft))
      ScanIt = Subfolders;
    // The contents of a deleted folder are listed only if the deletion can be carried out: by the
    // two-way rules with a deleting action, or by a one-way mirror whose target side still has the
    // folder.
    if (FolderEither && F->CopyMode == cmDelete)
      ScanIt = Subfolders &&
               ((UseReferenceList && (SCAction == scaDelete || SCAction == scaDeletePermanently)) ||
                (ExactMirrorDeletes && LeftToRight != RightToLeft &&
                 (LeftToRight ? F->GetExistsRight() : F->GetExistsLeft())));
    if (FolderEither && F->CopyMode == cmRename) {
      ++(F->GetExistsLeft() ? RenameFoldersL : RenameFoldersR);
      tQVFolderTraverse* T = F->GetExistsLeft() ? RightTraverser : LeftTraverser;
      ScanIt = T && TRenameAbilities::FromBits(T->CanRename()).Folders();
    }
    if (ScanIt) {
      // Kept and put back after the scan, so that the outcome of scanning the subtree does not
      // alter the mark on the event's own entry.
      const bool Aborted = F->GetScanAborted();
      const UnicodeString LeftPos =
          CleanPathDelims(u"\\" + F->GetLeftSubPath() + u"\\" + F->GetName(false) + u"\\");
      const UnicodeString RightPos =
          CleanPathDelims(u"\\" + F->GetRightSubPath() + u"\\" + F->GetName(false) + u"\\");
      LogLine(u"Scanning folder " + LeftPos + u", ScanLeft: " + TF(ScanLeft) + u", ScanRight: " +
              TF(ScanRight) + u", LeftExists: " + TF(F->GetExistsLeft()) + u", RightExists: " +
              TF(F->GetExistsRight()));
      for (bool R : {false, true}) {
        tQVFolderTraverse* T = R ? RightTraverser : LeftTraverser;
        const bool Exists = R ? F->GetExistsRight() : F->GetExistsLeft();
        // A side the entry calls missing is asked once more through its traverser; if the folder
        // is there after all, its contents take part in the scan below.
        if (!(R ? ScanRight : ScanLeft) || Exists || !T) continue;
        const UnicodeString Path =
            SidePath(R ? ThisRightPath : ThisLeftPath, R ? RightPos : LeftPos);
        if (T->DirectoryExists(Path, false)) {
          (R ? F->SetExistsRight(true) : F->SetExistsLeft(true));
          LogLine(UnicodeString(
                      R ? u"Double-checking detected that the folder exists on the right side: "
                        : u"Double-checking detected that the folder exists on the left side: ") +
                  Path);
        }
      }
      TTraverseJob J = TTraverseJob::OverBases(ThisLeftPath, ThisRightPath, LeftAW, RightAW);
      J.Recursive = true;
      J.TheFileTree = &F->ContainedFilesRef();
      J.FLeftWhere = J.FNormalWhere = LeftPos;
      J.FRightWhere = RightPos;
      J.BaseDepth = F->Depth + 1;
      // A side without the folder is not scanned, so its absence shows as items missing there and
      // not as a scan error.
      J.ThisScanLeft = ScanLeft && F->GetExistsLeft();
      J.ThisScanRight = ScanRight && F->GetExistsRight();
      J.FLeftParentExists = J.FRightParentExists = true;
      J.CanUseRavelmark = F->CopyMode == cmDelete;
      J.ParentFileRec = F;
      ScanRealTimeSubtree(J, 25);
      HandleMemorySaving(true, true);
      if (F->GetContainedFiles()) {
        // The entries found are linked to their folder before they are copied into the flat list,
        // where later steps climb from an item to its parents.
        for (TFileListEntry* C : *F->GetContainedFiles())
          if (C) C->Parent = F;
        CopyFileTreeToFlatList(F->GetContainedFiles(), false, false);
      }
      F->SetStateBit(stScanAborted, Aborted);
      // The position is looked up anew, because the subtree has just been added to the list.
      const int32_t p = FindAFilePtr(F);
      if (p >= 0 && F->CopyMode == cmDelete)
        SetLRExistChangedForChildren(p, !isRight, isRight);
      else if (p >= 0 && (F->CopyMode == cmLeftToRight || F->CopyMode == cmRightToLeft))
        SetLRExistChangedForChildren(p, F->CopyMode == cmLeftToRight, F->CopyMode == cmRightToLeft);
      else if (p >= 0 && F->CopyMode == cmRename) {
        // The folder's rename is broken up into moves of its contents, so the folder's own entry
        // must not act as well.
        AdjustChildrenToMoveIndividuallyForParent(p, true);
        F->CopyMode = F->PlannedCopyMode = cmNot;
      }
    }
    Log(FolderEither && (F->CopyMode == cmLeftToRight || F->CopyMode == cmRightToLeft)
            ? u"To perform: create " + F->GetLeftRelativeName(false)
            : u"To perform: " + UnicodeString(CopyModeNames[F->CopyMode]) + u" " +
                  F->GetLeftRelativeName(false));
  }
  CheckMonitorValid();
  // Counts the events consumed, including a new name beyond the batch: if the old name was event 4
  // of a batch of 5, i ends at 6 and both halves of the rename go.
  M->DeleteChangesUpTo(i, false);
  // Events left over, whether delayed or newly arrived, bring the monitor back in ten seconds
  // instead of waiting for another change.
  if (M->GetNumberOfChanges() > 0) M->TriggerWhen = Now() + 10 / Day;
  ClearActionsConflictingWithRenames();
  CheckMonitorValid();
  M->ClearIgnores();
  return true;
}

// ---------------------------------------------------------------------------
// PerformRealtimeFolderScans

void tSyncProfilePrep::PerformRealtimeFolderScans(bool& NeedFullRun, bool CanRetry, bool FullOp) {
  // Builds the run's list in one of two ways: from single events, or, in folder mode, by scanning
  // changed folders. NeedFullRun comes back true just when the single-event way gave up.
  TCheckNetworkThread* M = TheMonitorThread;
  M->EnterUsedBy();
  // The destructor releases the monitor on every way out, including the exceptions raised below.
  struct TLeave {
    TCheckNetworkThread* M;
    ~TLeave() { M->LeaveUsedBy(); }
  } Leave{M};
  Checkpoint("BuildFL1e");
  NeedFullRun = false;
  if (M->GetNumberOfChanges() == 0) return;
  UsingRealTimeData = true;
  if (!RealtimeFolderMode) {
    if (!M->DetailedChangesAvailable())
      throw Exception(
          u"No detailed real-time changes are available - please stop and restart scheduler.");
    UsingRealTimeIndividualEvents = true;
    if (CreateFileListFromMonitorData(ThisLeftPath, ThisRightPath, LeftAW, RightAW)) {
      LogLine(u"Successfully processed real-time data.");
    } else {
      // The marks have to be taken back before a full scan: MayDropCurrentEntries and
      // ForgetWhatIsGoneFromBothSides refuse their work while UsingRealTimeData is set.
      UsingRealTimeIndividualEvents = UsingRealTimeData = false;
      NeedFullRun = true;
      LogLine(u"Real-time data not processed, performing a full sync instead.");
    }
    return;
  }

  UsingRealTimeIndividualEvents = false;
  UsingRealTimeFolderList = true;
  LogLine(FormatDateTime(u"hh:nn:ss.zzz", Now()) + u": Processing real-time data (folder-based)");
  int32_t N = M->GetNumberOfChanges();
  LogRealTimeData(N);
  // Replaces an event on an item by one on its folder: "docs\a.txt" becomes "docs", and an item
  // directly in the base becomes the empty name, which means the base itself.
  auto ToFolder = [](TNotifyRec* C) {
    C->Action = 3;
    C->FileName = FolderPart(C->FileName);
  };
  // The renames seen on one side become rename entries of the file list:
  // they are carried out with the run's other actions, after its checks,
  // and the folder scans below leave both names to them.
  std::vector<TFileListEntry*> RenameEntries;
  if (!LeftisFTP && !RightIsFTP) {
    for (int32_t i = 0; i < N; ++i) {
      TNotifyRec* C = M->GetChangedItem(i);
      if (!C) continue;
      // A new name met here has no old name before it, since complete pairs are stepped over
      // below.
      if (C->Action == 5) {
        ToFolder(C);
        continue;
      }
      if (C->Action != 4) continue;
      // The new name has not arrived yet. Shortening N leaves this event in the queue, so that the
      // next run sees both halves together.
      if (i == N - 1) {
        --N;
        break;
      }
      TNotifyRec* D = M->GetChangedItem(i + 1);
      if (!D || D->Action != 5) {
        ToFolder(C);
        continue;
      }
      if (DoEnquireAborting(true, true)) {
        LogLine(u"Operation abgebrochen");
        break;
      }
      const UnicodeString From = C->FileName;
      UnicodeString To = D->FileName;
      const bool OnRight = C->isRight;
      LogLine(u"Processing Rename from \"" + From + u"\" to \"" + To + u"\"");
      LogLine(UnicodeString(u"The Rename originally happened on the ") +
              (OnRight ? u"right" : u"left") + u" side.");
      // Follows later renames of the same item within the N events: a to b and b to c make one
      // rename from a to c. The later pairs are turned into folder events so that the outer loop
      // does not process them again.
      for (int32_t j = i + 2; j < M->GetNumberOfChanges(); ++j) {
        TNotifyRec* Cj = M->GetChangedItem(j);
        if (!Cj || Cj->FileName != To || Cj->Action != 4 || j + 1 >= N) continue;
        TNotifyRec* Cj1 = M->GetChangedItem(j + 1);
        if (!Cj1 || Cj1->Action != 5) continue;
        To = Cj1->FileName;
        LogLine(u"Chained Rename found, to \"" + To + u"\"");
        ToFolder(Cj);
        ToFolder(Cj1);
      }
      const TRealTimeSource LF = GetSourceDetails(SidePath(ThisLeftPath, From), false);
      const TRealTimeSource LT = GetSourceDetails(SidePath(ThisLeftPath, To), false);
      const TRealTimeSource RF = GetSourceDetails(SidePath(ThisRightPath, From), false);
      const TRealTimeSource RT = GetSourceDetails(SidePath(ThisRightPath, To), false);
      bool Can = false;
      if (OnRight) {
        // The rename can be repeated only if the event's side has just the new name and the other
        // side just the old one. In all other cases the folder scans compare what is there.
        Can = RT.Exists && !RF.Exists && LF.Exists && !LT.Exists;
        if (Can && LF.IsFolder != RT.IsFolder) {
          LogLine(u"LeftFromIsFolder:" + UnicodeString(TF(LF.IsFolder)) + u", RightToIsFolder:" +
                  TF(RT.IsFolder));
          Can = false;
        }
      } else {
        Can = RF.Exists && !RT.Exists && LT.Exists && !LF.Exists;
        if (Can && RF.IsFolder != LT.IsFolder) {
          LogLine(u"RightFromIsFolder:" + UnicodeString(TF(RF.IsFolder)) + u", LeftToIsFolder:" +
                  TF(LT.IsFolder));
          Can = false;
        }
      }
      const bool IsFolder = OnRight ? RT.IsFolder : LT.IsFolder;
      LogLine(u"Can Process=" + UnicodeString(TF(Can)) + u", LeftFromExists: " + TF(LF.Exists) +
              u" LeftToExists: " + TF(LT.Exists) + u", RightFromExits: " + TF(RF.Exists) +
              u", RightToExists: " + TF(RT.Exists) +
              (Can ? u", itsaFolder: " + UnicodeString(TF(IsFolder)) : UnicodeString()));
      if (Can) {
        TFileListEntry* F = NewFileListEntry();
        const UnicodeString Sub = FolderPart(From);
        F->SetLeftBasePathW(ThisLeftPath);
        F->SetRightBasePathW(ThisRightPath);
        F->SetSubpath(Sub.empty() ? UnicodeString() : u"\\" + Sub,
                      Sub.empty() ? UnicodeString() : u"\\" + Sub);
        F->NormalizeSubPaths();
        F->SetNameW(NamePart(From));
        // The old name is gone on the side of the event, still there on the
        // other one, which is renamed.
        const TRealTimeSource& Other = OnRight ? LF : RF;
        (OnRight ? F->SetExistsLeft(true) : F->SetExistsRight(true));
        (OnRight ? F->SetHasLeftData(true) : F->SetHasRightData(true));
        (OnRight ? F->SetIsFolderLeft(IsFolder) : F->SetIsFolderRight(IsFolder));
        (OnRight ? F->SetIsFolderRight(IsFolder) : F->SetIsFolderLeft(IsFolder));
        (OnRight ? F->LeftTime : F->RightTime) = Other.Time;
        (OnRight ? F->LeftSize : F->RightSize) = Other.Size;
        F->CopyMode = F->PlannedCopyMode = cmRename;
        F->SetMoveRole(1);
        // A bare name for a rename within the folder, otherwise the path from the base.
        F->SetExtraTextW(FolderPart(To) == Sub ? NamePart(To) : To);
        RenameEntries.push_back(F);
        // Counted for the side that will be renamed, which is the one opposite the event.
        ++(IsFolder ? (OnRight ? FoldersMovedByPrepClassL : FoldersMovedByPrepClassR)
                    : (OnRight ? FilesMovedByPrepClassL : FilesMovedByPrepClassR));
      }
      ToFolder(C);
      // The new name stays as a folder to scan with everything below it. If it turns out to be a
      // file, the loop below goes over to the folder that holds it.
      D->Action = 3;
      D->needRecursive = true;
      LogLine(UnicodeString());
      ++i;
    }
  }
  // The folders that changed.
  int32_t i = 0;
  for (; i < N; ++i) {
    TNotifyRec* C = M->GetChangedItem(i);
    if (!C) continue;
    if (DoEnquireAborting(true, true)) {
      LogLine(u"Operation abgebrochen");
      break;
    }
    UnicodeString P = C->FileName;
    bool Usable = true;
    // Compares with earlier events only, so the first of several equal names does the work; it
    // also collects their wish for a recursive scan further down.
    for (int32_t k = 0; k < i && Usable; ++k) {
      const TNotifyRec* Ck = M->GetChangedItem(k);
      if (Ck && Ck->FileName == P) Usable = false;
    }
    if (!Usable) {
      LogLine(TimeToStr(Now()) + u" Duplicate skipped: " + P);
      continue;
    }
    LogLine(TimeToStr(Now()) + u" Verarbeite " + P);
    // Under the queue's lock: the monitor clears the mark when the folder
    // changes again.
    M->EnterCrit();
    // Set before the folder is read: a change during the scan then clears it again, whereas a mark
    // set afterwards would cover a change the scan had missed.
    C->CanBeDeleted = true;
    M->LeaveCrit();
    const TRealTimeSource L = GetSourceDetails(SidePath(ThisLeftPath, P), LeftisFTP);
    const TRealTimeSource R = GetSourceDetails(SidePath(ThisRightPath, P), RightIsFTP);
    const bool LeftFileOrGone =
        !LeftisFTP && ((L.Exists && !L.IsFolder) || (!L.Exists && LeftToRight));
    const bool RightFileOrGone =
        !RightIsFTP && ((R.Exists && !R.IsFolder) || (!R.Exists && RightToLeft));
    // A file cannot be scanned, and an item that is gone shows up only in the listing of its
    // parent, so both move the scan one level up: "docs\sub\a.txt" becomes "docs\sub".
    if (C->Action == 2 || LeftFileOrGone || RightFileOrGone) {
      const UnicodeString Old = P;
      P = FolderPart(P);
      LogLine(TimeToStr(Now()) + u" Path to be changed from " + Old);
      LogLine(u"Path changed to \"" + P + u"\"");
    }
    Checkpoint("BuildFL1f0");
    if (UseFolderMasks && !SpeedUpFolderMask && !FolderMasks.empty() && !P.empty() && Selection &&
        !Selection->NameMatchesSelection(NamePart(P), u"\\" + P, true, true)) {
      LogLine(TimeToStr(Now()) + u" Folder does not match folder masks: " + P);
      continue;
    }
    Checkpoint("BuildFL1f1");
    if (!P.empty() && Selection &&
        Selection->SelectedLevel(u"\\" + FolderPart(P), NamePart(P), ThisLeftPath, ThisRightPath,
                                 true, false, false, false) < 1) {
      LogLine(TimeToStr(Now()) + u" Folder deselected: " + P);
      continue;
    }
    Checkpoint("BuildFL1f2");
    bool Recursive = C->needRecursive;
    // Later events with the same name are skipped as duplicates, so their recursive mark has to be
    // honoured here.
    for (int32_t k = i + 1; k < N && !Recursive; ++k) {
      const TNotifyRec* Ck = M->GetChangedItem(k);
      if (Ck && Ck->FileName == C->FileName && Ck->needRecursive) Recursive = true;
    }
    const UnicodeString Where = P.empty() ? UnicodeString() : u"\\" + P;
    const bool ScanL = ScanLeft && LeftTraverser &&
                       LeftTraverser->DirectoryExists(SidePath(ThisLeftPath, P), false);
    if (ScanLeft && !ScanL)
      LogLine(u"Not scanning left folder: " + SidePath(ThisLeftPath, P) + u" (" +
              tQVFolderTraverse::ErrorMsgOf(LeftTraverser) + u")");
    const UnicodeString RightWhere =
        Where.empty()
            ? UnicodeString()
            : u"\\" + PossiblyEncryptPath(UnicodeString(), P, true, true, u"\\", nullptr, true);
    const bool ScanR = ScanRight && RightTraverser &&
                       RightTraverser->DirectoryExists(SidePath(ThisRightPath, RightWhere), false);
    // The right side has the folder under its plain name while names are to be encrypted. Scanning
    // on would show everything as missing there, so the run ends with a message.
    if (!ScanR && FilenameEncryption && FoldernameEncryption && RightWhere != Where &&
        GetSourceDetails(SidePath(ThisRightPath, Where), RightIsFTP).Exists)
      throw Exception(
          u"Right-hand folder not encrypted yet, please perform a complete run of the job: " +
          Where);
    if (ScanRight && !ScanR)
      LogLine(u"Not scanning right folder: " + SidePath(ThisRightPath, RightWhere) + u" (" +
              tQVFolderTraverse::ErrorMsgOf(RightTraverser) + u")");
    if (ScanL || ScanR) {
      LogLine(u"\n\n" + TimeToStr(Now()) + u" Processing folder \"" + P + u"\", recursive=" +
              (Recursive ? u"Y" : u"N") + u", scanleft=" + TF(ScanL) + u", scanright=" + TF(ScanR));
      RecursiveForOneSideFolders = Subfolders && AllowRealtimeCatchUpSubfolders;
      if (!ProcessedFolders)
        ProcessedFolders = std::make_unique<TThreadsafeStringList>(u"ProcessedFolders");
      NotStartedMsg.clear();
      TTraverseJob J = TTraverseJob::OverBases(ThisLeftPath, ThisRightPath, LeftAW, RightAW);
      J.OnlySelected = OnlySelected;
      J.CanRetry = CanRetry;
      J.FullOp = FullOp;
      J.Recursive = Recursive;
      J.TheFileTree = &FileTree;
      if (!P.empty()) {
        // The folder's entry, and those of the folders above it, stand in
        // the tree; each is compared for what it is on both sides.
        if (!FileTree) FileTree = new TFileListEntryList();
        TFileListEntry* Fe = FindAFile(
            u"\\" + FolderPart(P), NamePart(P), false, !CaseSensitiveMode, ffCanCreateAsFolder,
            nullptr, nullptr, FileTree, UnicodeString(), UnicodeString(), LeftAW, RightAW, cmNot);
        // Goes from the scanned folder up to the base, so that each folder on the way has the
        // facts of both sides.
        for (TFileListEntry* A = Fe; A; A = A->Parent) {
          const UnicodeString Rel = A->GetLeftRelativeName(false);
          const TRealTimeSource AL = GetSourceDetails(SidePath(ThisLeftPath, Rel), LeftisFTP);
          const TRealTimeSource AR = GetSourceDetails(SidePath(ThisRightPath, Rel), RightIsFTP);
          // GetSourceDetails does not query a remote side, so the traverser's answer counts there:
          // where the scanned folder was found, the folders above it exist too.
          A->SetExistsLeft(AL.Exists || (LeftisFTP && ScanL));
          A->SetExistsRight(AR.Exists || (RightIsFTP && ScanR));
          A->SetHasLeftData(A->GetExistsLeft());
          A->SetHasRightData(A->GetExistsRight());
          A->SetIsFolderLeft(true);
          A->SetIsFolderRight(true);
          A->LeftSize = A->GetExistsLeft() ? -2 : -1;
          A->RightSize = A->GetExistsRight() ? -2 : -1;
          A->LeftTime = AL.Time;
          A->RightTime = AR.Time;
          // The folders on the way are there to hold the scan's results and get no action of their
          // own.
          if (A->CopyMode == cmUndetermined) A->CopyMode = cmNot;
        }
        // The scan adds its finds below this folder's entry; for the base folder they go to the
        // root of the tree.
        J.TheFileTree = &Fe->ContainedFilesRef();
        J.ParentFileRec = Fe;
      }
      J.FLeftWhere = J.FNormalWhere = Where;
      J.FRightWhere = RightWhere;
      J.BaseDepth =
          int32_t(std::count(P.begin(), P.end(), u'\\') + std::count(P.begin(), P.end(), u'/')) + 1;
      J.ThisScanLeft = ScanL;
      J.ThisScanRight = ScanR;
      J.FLeftParentExists = J.FRightParentExists = true;
      J.CanUseRavelmark = true;
      Checkpoint("BuildFL1f3");
      ScanRealTimeSubtree(J, 10);
      Checkpoint("BuildFL1f4");
      LogLine(TimeToStr(Now()) + u" Completed " + P);
    } else if (N == 1) {
      throw Exception(tQVFolderTraverse::ErrorMsgOf(LeftTraverser) + u" / " +
                      tQVFolderTraverse::ErrorMsgOf(RightTraverser));
    } else {
      if (!FailedPaths) FailedPaths = std::make_unique<TThreadsafeStringList>(u"FailedPaths");
      // A folder gone from both sides is no failure and is not noted.
      if (L.Exists || R.Exists)
        FailedPaths->Add(SidePath(ThisLeftPath, P) + u" (" +
                         tQVFolderTraverse::ErrorMsgOf(LeftTraverser) + u")  /  " +
                         SidePath(ThisRightPath, P) + u" (" +
                         tQVFolderTraverse::ErrorMsgOf(RightTraverser) + u")");
    }
  }
  for (tQVFolderTraverse* T : {LeftTraverser.get(), RightTraverser.get()})
    if (T) T->SetMultiThreadedMode(false);
  // The rename entries stand beside what the scans found; the scans'
  // copies and deletions of the same names give way to them.
  if (!RenameEntries.empty()) {
    // The tree has to be flattened first, because rename entries are added to the flat list only.
    CopyFileTreeToFlatList(FileTree, true, false);
    NotUsingFileTree = true;
    for (TFileListEntry* F : RenameEntries) {
      FileList->push_back(F);
      ++EntryCount;
    }
    InvalidateFileListIndex();
    for (TFileListEntry* F : RenameEntries) {
      const UnicodeString Old = F->GetLeftRelativeName(false);
      const UnicodeString New = F->GetSubPathForSide(false) + u"\\" + GetEntryExtraText(F);
      for (TFileListEntry* E : *FileList) {
        if (!E || E == F) continue;
        const UnicodeString R = E->GetLeftRelativeName(false);
        // After a became b on the left, the scans see b only on the left and a only on the right.
        // Without this the run would copy b and delete a besides renaming.
        if (R == Old || R == New) E->CopyMode = cmNot;
      }
    }
  }
  Checkpoint("BuildFL1f6");
  // Runs up to i, so folders not reached after a stop stay queued.
  if (!FreeMonitorThread) M->DeleteChangesUpTo(i, true);
  Checkpoint("BuildFL1f7");
}
