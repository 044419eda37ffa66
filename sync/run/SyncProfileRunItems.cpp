// The per-item copy steps of the action pass: the paths, sizes and times of
// an entry, the protections before a copy in either direction (zero-byte,
// larger and newer destination), the free-space test, the copy limit, the
// choice of copier and the start of the copy; the end of a repeated pass.
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "WinErrors.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"

namespace {

// A newer destination with the source's bytes (a copy seeded with "cp -r")
// loses nothing to the copy, which only gives it the source's time: no
// replacement for UAReplNwr to guard. Compared where both sides are read
// here; a remote side would be read whole for it.
bool NewerHoldsTheSame(tSyncProfileRun& R, const UnicodeString& Left, const UnicodeString& Right,
                       int64_t LSize, int64_t RSize, bool DestIsRight) {
  // Differing sizes already prove differing contents, so the files are read only when the sizes
  // agree and both sides are local. The caller places this test last in its condition, since it
  // may read two whole files.
  if (LSize != RSize || R.LeftisFTP || R.RightIsFTP) return false;
  // A compare result other than 0 covers differing contents and leaves the newer-file protection
  // in force.
  if (R.DoBinaryFileCompare(Left, Right, nullptr, LSize, RSize) != 0) return false;
  R.LogLine(u"Same contents as the newer file, copied for its time: " +
            PathForDisplay(DestIsRight ? Right : Left));
  return true;
}

// CentralProcessing uses this after both copy directions have had their turn, to pick the modes
// that go to PerformVariousFileActions. A mode not named here falls to the default and gets no
// such action.
bool IsNonCopyAction(TCopyMode M) {
  switch (M) {
  case cmMove:
  case cmUnsuccessful:
  case cmDelete:
  case cmAdjustCase:
  case cmOwner:
  case cmGroup:
  case cmPermissions:
  case cmOwnPerm:
  case cmGrpPerm:
  case cmAttributes:
  case cmRename:
    return true;
  default:
    return false;
  }
}

// As FromNative, into Out's room: ASCII, the most names, decodes to itself.
void DecodeInto(UnicodeString& Out, std::string_view Raw) {
  // One byte of 0x80 or above sends the whole text through FromNative, not just the rest, so a
  // multi-byte character is never split. Nothing has been written to Out by then.
  for (const char Ch : Raw)
    if (static_cast<unsigned char>(Ch) >= 0x80) {
      Out = FromNative(Raw.data(), Raw.size());
      return;
    }
  // For pure ASCII each byte becomes one UTF-16 unit of the same value, and assign can reuse the
  // room Out already has.
  Out.assign(Raw.begin(), Raw.end());
}

// Both logging bits and an open run log are needed. Callers ask this first, so that no time text
// is built when nobody would read it.
bool TimingLines(const tSyncProfileRun& P) {
  return ThreadRunLogOpen() && (P.ProgramLogging & 32) && (P.ProgramLogging & 8192);
}

} // namespace

// ---------------------------------------------------------------------------
// One entry

const UnicodeString& tSyncProfileRun::DecodedBasePath(bool Right, std::string_view Raw) {
  // One decoded base path is kept per side, slot 0 for the left and slot 1 for the right, because
  // neighbouring entries often share it. The returned reference points into that slot: a later
  // call for the same side with another path changes the text behind it.
  const int S = Right ? 1 : 0;
  if (BaseRaw[S] != Raw) {
    BaseRaw[S].assign(Raw);
    DecodeInto(BaseText[S], Raw);
  }
  return BaseText[S];
}

// Fills the shared ItemTexts buffers from the entry's raw names. The texts are true only as long
// as the entry is not renamed, which the Fresh flag keeps track of.
void tSyncProfileRun::DecodeItemTexts(const TFileListEntry& E) {
  if (E.Flags & efNameMarker)
    ItemTexts.Name = E.GetName(false);
  else
    DecodeInto(ItemTexts.Name, E.Name());
  // Either side's sub-path stands for the other where that one is empty.
  const std::string_view L = E.LeftSubPath(), R = E.RightSubPath();
  DecodeInto(ItemTexts.LeftSub, L.empty() ? R : L);
  DecodeInto(ItemTexts.RightSub, R.empty() ? L : R);
  ItemTexts.Fresh = true;
}

// Handles one entry: gathers its paths, sizes and times into the run's members, offers it to both
// copy directions, then runs a non-copy action if the mode is one. The outcome is left in
// TheResultCode, where ResultStillRunning means that the entry is not finished yet. DoL2R and
// DoR2L rely on the members set here and must not be called before that.
void tSyncProfileRun::CentralProcessing(TFileListEntry* Entry) {
  // The destructor writes the closing checkpoint on every way out, also when an exception passes
  // through. As End lives outside the try block, the checkpoint of the catch handler comes first.
  struct TEnd {
    tSyncProfileRun& P;
    ~TEnd() {
      // Written in place: no text is made for it on every row.
      ShortString Tag;
      Tag.Len = uint8_t(std::snprintf(Tag.Data, sizeof Tag.Data, "CentralE:%lld",
                                      static_cast<long long>(P.TheResultCode)));
      Checkpoint(Tag);
    }
  } End{*this};
  try {
    if (TimingLines(*this)) LogLine(UTF8Decode(TimeWithMsText()) + u": Central Processing Start");
    if (GlobalFileCopier) GlobalFileCopier->ErrorWas = ewUndefined;
    TFileListEntry& E = *Entry;
    CurrentEntry = Entry;
    NowCopyMode = E.CopyMode;
    // Both are cleared before any work, so that a copier found here afterwards belongs to this
    // entry and not to the one before.
    TheL2RCopier = TheR2LCopier = nullptr;
    Checkpoint("Central1");
    DecodeItemTexts(E);
    UnicodeString& Path = ItemTexts.Path;
    Path = DecodedBasePath(false, E.LeftBasePath());
    Path += u'\\';
    Path += ItemTexts.LeftSub;
    Path += u'\\';
    Path += ItemTexts.Name;
    theLeft = CleanPathDelims(Path);
    Path = ThisRightPathAndSubPath;
    Path += u'\\';
    Path += ItemTexts.Name;
    theRight = CleanPathDelims(Path);
    theLSize = E.LeftSize;
    theRSize = E.RightSize;
    theLTime = E.LeftTime;
    theRTime = E.RightTime;
    // The values of the list are out of date once the destination volume has changed or one of
    // these item flags is set, so local sides are read again from the disk.
    if (DestVolumeChanged || (E.ItemFlags & 0x10000040ULL)) {
      // A remote side keeps the list's values: it is not read again here.
      if (!RightIsFTP) theRSize = GetFileSizeTimeName(theRight, &theRTime);
      if (!LeftisFTP) theLSize = GetFileSizeTimeName(theLeft, &theLTime);
      LeftOrigSize = theLSize;
      RightOrigSize = theRSize;
    } else {
      // The original sizes are those of the list, and on the right the listed size can differ from
      // theRSize. DoL2R hands LeftOrigSize to FileCopy and DoR2L hands RightOrigSize, each as a
      // value of the source.
      LeftOrigSize = E.LeftSize;
      RightOrigSize = E.GetRightListedSize();
    }
    // With the flag set, -2 replaces the listed size if that is unknown (-1) or equal to the
    // current one. Listed 5000 and current 5000 give -2; listed 5000 and current 4800 keep 5000.
    if ((E.Flags & 0x10) && (RightOrigSize == -1 || RightOrigSize == theRSize)) RightOrigSize = -2;
    if (E.Flags & 0x1000000) RightOrigSize = -2;
    bool Skipped = false;
    // Both copies of a conflict kept on both sides work on this one entry:
    // the second never runs in a copier thread, where it would read the
    // entry's names while the first copy's after-copy step rewrites them.
    const bool CopyBoth =
        NowCopyMode == cmRenameRightCopyBoth || NowCopyMode == cmRenameLeftCopyBoth;
    // This mode copies to the left first; all others try the right first. Only the first copy of a
    // pair checks the limits: with CopyOnly at 10 and 9 files done, the first may bring the count
    // to 10, and a check before the second would leave the conflict half settled. Skipped from the
    // first call holds back the second.
    if (NowCopyMode == cmRenameRightCopyBoth) {
      DoR2L(true, false, Skipped);
      if (!Skipped) DoL2R(false, false, Skipped);
    } else {
      DoL2R(true, !CopyBoth, Skipped);
      if (!Skipped) DoR2L(!CopyBoth, !CopyBoth, Skipped);
    }
    Checkpoint("Central4");
    // Only passed on to the action below. A delete qualifies by its mode alone, a move or rename
    // only when the entry has no left file any more.
    const bool SuppressRight =
        CacheDestination && (E.Flags & 0x798) == 0 &&
        (CompressIndividuallyR || EncryptionLevel > 0 || StoreTimestampInFileNameR) &&
        (NowCopyMode == cmDelete ||
         ((NowCopyMode == cmMove || NowCopyMode == cmRename) && !E.GetExistsLeft()));
    if (IsNonCopyAction(NowCopyMode)) {
      // With threads the action is given to a copier from GetFileCopier, except cmUnsuccessful,
      // which is always handled directly in the calling thread.
      if (UsingThreads && NowCopyMode != cmUnsuccessful) {
        tQVFolderTraverse* L = nullptr;
        tQVFolderTraverse* R = nullptr;
        TFileCopyClass* C = GetFileCopier(L, R, false, true, 0);
        if (C) {
          const TDateTime T = NowUTC();
          // TDateTime counts in days, so times 86400 gives seconds. A difference of 0.00002 days
          // is 1.728 seconds and sends a notice, 0.00001 days is 0.864 seconds and does not; a run
          // of quick deletions thus does not flood the host.
          if ((T - LastAdditionalActionProgressSentUTC) * 86400.0 > 1.0) {
            LastAdditionalActionProgressSentUTC = T;
            const int32_t Deleted = SR->FilesDeletedL + SR->FilesDeletedR;
            const int32_t ToDelete = SR->LeftFileCountToDelete + SR->RightFileCountToDelete;
            // If more files have been deleted than were planned, the count would read like "12 of
            // 10"; the general text with the action's name is shown instead.
            if (NowCopyMode == cmDelete && Deleted <= ToDelete)
              NotifyProcessingFile(u"Löschen " + IntToStr(int64_t(Deleted)) + u" von " +
                                       IntToStr(int64_t(ToDelete)),
                                   nullptr);
            else
              NotifyProcessingFile(CopyModeNames[NowCopyMode % CopyModeCount] +
                                       UnicodeString(u" ") +
                                       E.GetRelativeNameForSide(E.GetExistsRight(), true),
                                   nullptr);
          }
          Checkpoint("Central10");
          // The copier is kept in TheL2RCopier for these actions whichever side they touch;
          // TheR2LCopier stays null.
          TheL2RCopier = C;
          TheResultCode = C->PerformVariousFileActions(
              Entry, NowCopyMode, theLeft, theRight, E.GetLeftSubPath(), ThisRightPathAndSubPath,
              theLSize, theRSize, theLTime, theRTime, PassKind, SuppressRight, false);
        } else {
          // No copier was available. The entry is reported as still running, the same answer the
          // copy directions give in that case, rather than as failed.
          TheResultCode = ResultStillRunning;
        }
      } else {
        int64_t Code = 0;
        PerformVariousFileActions(Entry, NowCopyMode, theLeft, theRight, ThisRightPathAndSubPath,
                                  &Code, theLSize, theRSize, theLTime, theRTime, PassKind,
                                  SuppressRight, LeftTraverser, RightTraverser, nullptr);
        TheResultCode = Code;
      }
    }
  } catch (const Exception& X) {
    CheckpointW(u"CentralExc: " + X.Message() + u" of type " + X.ClassName());
    throw;
  }
}

// Copies the current entry to the right if its mode asks for it. The steps run from cheap to
// costly: protections, free space, hard link, and only then a copier is sought. CheckLimits tests
// the copy limit and a changed mode, AllowCopierThread permits a threaded copier instead of the
// global one, and Skipped is set only when the copy was not begun and should be tried later.
void tSyncProfileRun::DoL2R(bool CheckLimits, bool AllowCopierThread, bool& Skipped) {
  Checkpoint("DoL2R(CopNil)");
  TheL2RCopier = nullptr;
  // Leaves before TheResultCode is reset, and DoR2L does the same. CentralProcessing calls both
  // for an ordinary entry, so a reset here would wipe out the result of the other direction.
  if (!CopyModeTowardsRight(NowCopyMode)) {
    Checkpoint("DoL2Rx");
    return;
  }
  TFileListEntry& E = *CurrentEntry;
  TheResultCode = 0;
  // The protections apply to the plain copy mode only; the modes that rename or keep both files
  // skip them. Each test runs only while TheResultCode is still 0, so the first refusal stands and
  // is logged once.
  if (NowCopyMode == cmLeftToRight) {
    if (E.GetHasRightData() && theLSize == 0 && theRSize != 0 && PreventZeroByteReplacements) {
      TheResultCode = 218;
      LastProblemKind = pkZeroBytesFile;
      LogLine(u"Wird nicht durch eine 0-Byte-Datei ersetzt: " + PathForDisplay(theRight));
    }
    // A source size of 0 passes this test too, so with zero-byte prevention switched off an empty
    // source still counts as a smaller one. A source of 4000 bytes against a destination of 9000
    // is put to HowToHandleProblem, whose answer 0 lets the copy go on. Kept versions or a
    // timestamp in the name make the question needless.
    if (TheResultCode == 0 && E.GetHasRightData() && theRSize > 0 && theLSize < theRSize &&
        theLSize >= 0 && !MultipleVersions && !StoreTimestampInFileNameR &&
        MoveFilesMode != mmRenameSource) {
      TheResultCode = HowToHandleProblem(pkLarger, theLeft, theRight, true, theLSize, theRSize,
                                         theLTime, theRTime);
      if (TheResultCode != 0)
        LogLine(u"Größere Datei wird nicht überschrieben: " + PathForDisplay(theRight));
    }
    // The time of an unfinished copy's interim file is when the copy stopped.
    if (TheResultCode == 0 && theRSize != 0 && E.GetHasRightData() &&
        !(E.ItemFlags & ifIncompleteRight) && !(E.ActionFlags & afContentsDecided) &&
        CompareFileTimes(theLTime, theRTime, !(IgnoreSeconds || (E.Flags & 0x8000)),
                         E.Flags & efNoTimeOfDay) < 0 &&
        !TimestampsMatch(theLTime, theRTime, IgnoreSmallTimeDifferences, IgnoreExactHourDifferences,
                         E.Flags, MaxExactHourDiff, MaxSecondsDiff) &&
        !StoreTimestampInFileNameR && MoveFilesMode != mmRenameSource &&
        !NewerHoldsTheSame(*this, theLeft, theRight, theLSize, theRSize, true)) {
      // Reached only when the right file is later by more than the permitted time differences and
      // its contents are not known to be the same.
      TheResultCode = HowToHandleProblem(pkNewer, theLeft, theRight, true, theLSize, theRSize,
                                         theLTime, theRTime);
      if (TheResultCode != 0)
        LogLine(u"Neuere Datei wird nicht überschrieben: " + PathForDisplay(theRight));
    }
  }
  Checkpoint("DoL2Ra");
  if (TheResultCode == 0 && !UseZIPPackages && !CompressIndividuallyR) {
    // The file to be replaced counts as room gained: 9000 bytes over 4000 need 5000. A smaller
    // source gives a negative need, for example -5000, which FreeBytesFor claims as 0.
    const int64_t Need = E.GetHasRightData() ? E.LeftSize - E.RightSize : E.LeftSize;
    if (!CheckFreeSpaceRight(theRight, Need)) {
      TheResultCode = 29;
      IncompleteDiskFull = true;
      SetLastError(0);
      if (!UnmountDetected)
        LogLine(u"Wird nicht kopiert wegen Platzmangels: " + PathForDisplay(E.GetName(false)));
    }
  }
  Checkpoint("DoL2Rb");
  if (TheResultCode != 0) return;
  // When ProcessHardLink returns true the entry is dealt with, and no copier is taken for it.
  if (ProcessHardLink(theLeft, theRight, CurrentEntry, false, E.GetHasRightData())) return;
  tQVFolderTraverse* SrcTrav = LeftTraverser;
  tQVFolderTraverse* DstTrav = RightTraverser;
  TFileCopyClass* C = AllowCopierThread ? GetFileCopier(SrcTrav, DstTrav, true, false, theLSize)
                                        : GlobalFileCopier.get();
  TheL2RCopier = C;
  Checkpoint(C ? "DoL2Rc(GotCop)" : "DoL2Rc(NoCop)");
  // The mode is compared again because the entry may have been given another one while the
  // protections ran. In all three cases nothing has been copied, so the entry stays open and
  // Skipped keeps CentralProcessing from trying the other direction.
  if (!C || (CheckLimits && (E.CopyMode != NowCopyMode || CopyLimitReached()))) {
    TheResultCode = ResultStillRunning;
    Skipped = true;
    return;
  }
  ShowFileNum(0);
  // The host hears of a folder when it changes, not for every file in it.
  if (E.Text(etLeftBasePath) != FromToNotifiedBase ||
      E.Text(etLeftSubPath) != FromToNotifiedFolder ||
      ThisRightPathAndSubPath != FromToNotifiedRight) {
    FromToNotifiedBase = E.Text(etLeftBasePath);
    FromToNotifiedFolder = E.Text(etLeftSubPath);
    FromToNotifiedRight = ThisRightPathAndSubPath;
    NotifyFromToDirectories(CleanPathDelims(E.GetLeftBasePath() + u"\\" + E.GetLeftSubPath()),
                            ThisRightPathAndSubPath);
  }
  AnnounceFolderOfItem(E);
  Checkpoint("DoL2Rd");
  if (AbortDueToTimeWindow(true)) {
    TheResultCode = 217;
  } else {
    AnnounceCopyToMonitor(C, theRight, true);
    static const UnicodeString Action(u"KOPIERE L->R"), Direction(u"L->R");
    // The texts decoded by CentralProcessing serve one copy only. When both files of a conflict
    // are kept, the copy to the left comes first and clears Fresh, so the names are read again
    // from the entry as it stands now.
    if (!ItemTexts.Fresh) DecodeItemTexts(E);
    ItemTexts.Fresh = false; // the copy's after-copy steps may rename the entry
    TheResultCode = C->FileCopy(
        Action, Direction, true, ItemTexts.Name, ItemTexts.LeftSub, ItemTexts.RightSub, theLeft,
        theRight, ThisRightPathAndSubPath, DecodedBasePath(false, E.LeftBasePath()),
        DecodedBasePath(true, E.RightBasePath()), false, &SR->FoldersCreatedR, &SR->FilesRenamedR,
        &SR->FilesDeletedL, theLSize, theRSize, LeftOrigSize, theLTime, theRTime, E.Flags,
        E.ItemFlags, NowCopyMode == cmLeftToRightAfterRename || NowCopyMode == cmRenameLeftCopyBoth,
        CurrentEntry, SrcTrav, DstTrav, E.GetHasRightData(), LeftDriveType == 5, false, NowCopyMode,
        !AllowCopierThread ||
            (NowCopyMode == cmLeftToRight && C->JoinsUploadWindowOnly(DstTrav, theLSize, true)));
  }
  // An action that ended here reports its end as a copy thread does, so
  // that the after-copy steps collect it alike.
  if (TheResultCode != ResultStillRunning && C->CopierState.load() == csBusy)
    C->CopierState = csDone;
  Checkpoint("DoL2Re");
  // A copy running on in its thread has ResultStillRunning here and must not get its after-copy
  // steps yet; only a copy that ended with 0 gets them at once.
  if (TheResultCode == 0) PerformStuffImmediatelyAfterCopyingL2R(CurrentEntry, C);
  Checkpoint("DoL2Rx");
}

// The counterpart of DoL2R with source and destination exchanged, with the same order of steps and
// the same meaning of its parameters. It differs in reporting the folders before the tests, on
// every call that copies to the left, and in taking its names directly from the entry.
void tSyncProfileRun::DoR2L(bool CheckLimits, bool AllowCopierThread, bool& Skipped) {
  Checkpoint("DoR2L(CopNil)");
  ItemTexts.Fresh = false; // its action may rename the entry before a copy to the right
  TheR2LCopier = nullptr;
  if (!CopyModeTowardsLeft(NowCopyMode)) {
    Checkpoint("DoR2Lx");
    return;
  }
  TFileListEntry& E = *CurrentEntry;
  TheResultCode = 0;
  const UnicodeString LeftFolder =
      CleanPathDelims(E.GetLeftBasePath() + u"\\" + E.GetLeftSubPath());
  ShowFileNum(0);
  // An integrity test does not write into the left folder, so the host is told TEMP as the
  // destination.
  NotifyFromToDirectories(ThisRightPathAndSubPath, TestIntegrityMode >= 1 ? u"TEMP" : LeftFolder);
  FromToNotifiedRight.clear(); // the next copy to the right tells its folders again
  if (NowCopyMode == cmRightToLeft) {
    if (E.GetHasLeftData() && theRSize == 0 && theLSize != 0 && PreventZeroByteReplacements) {
      TheResultCode = 218;
      LastProblemKind = pkZeroBytesFile;
      LogLine(u"Wird nicht durch eine 0-Byte-Datei ersetzt: " + PathForDisplay(theLeft));
    }
    // Versions kept only on the right do not preserve a left file, so the question is still asked
    // when VersioningOnlyRight is set.
    if (TheResultCode == 0 && E.GetHasLeftData() && theLSize > 0 && theRSize < theLSize &&
        theRSize >= 0 && (!MultipleVersions || VersioningOnlyRight) && !StoreTimestampInFileNameR &&
        MoveFilesMode != mmRenameSource) {
      TheResultCode = HowToHandleProblem(pkLarger, theRight, theLeft, true, theRSize, theLSize,
                                         theRTime, theLTime);
      if (TheResultCode != 0)
        LogLine(u"Größere Datei wird nicht überschrieben: " + PathForDisplay(theLeft));
    }
    // CompareFileTimes still gets the left time first, so a newer destination shows here as a
    // result above 0, not below. HowToHandleProblem, in contrast, gets source before destination,
    // so its paths, sizes and times are exchanged.
    if (TheResultCode == 0 && theLSize != 0 && E.GetHasLeftData() &&
        !(E.ItemFlags & ifIncompleteLeft) && !(E.ActionFlags & afContentsDecided) &&
        CompareFileTimes(theLTime, theRTime, !(IgnoreSeconds || (E.Flags & 0x8000)),
                         E.Flags & efNoTimeOfDay) > 0 &&
        !TimestampsMatch(theLTime, theRTime, IgnoreSmallTimeDifferences, IgnoreExactHourDifferences,
                         E.Flags, MaxExactHourDiff, MaxSecondsDiff) &&
        MoveFilesMode != mmRenameSource &&
        !NewerHoldsTheSame(*this, theLeft, theRight, theLSize, theRSize, false)) {
      TheResultCode = HowToHandleProblem(pkNewer, theRight, theLeft, true, theRSize, theLSize,
                                         theRTime, theLTime);
      if (TheResultCode != 0)
        LogLine(u"Neuere Datei wird nicht überschrieben: " + PathForDisplay(theLeft));
    }
  }
  Checkpoint("DoR2La");
  if (TheResultCode == 0) {
    // An integrity test leaves the left file in place and needs room for the whole source: 9000
    // bytes over 4000 need 5000 in a normal copy, but 9000 in a test.
    const int64_t Need =
        E.GetHasLeftData() && TestIntegrityMode == 0 ? E.RightSize - E.LeftSize : E.RightSize;
    if (!CheckFreeSpaceLeft(theLeft, Need)) {
      TheResultCode = 29;
      IncompleteDiskFull = true;
      SetLastError(0);
      if (!UnmountDetected)
        LogLine(u"Wird nicht kopiert wegen Platzmangels: " + PathForDisplay(E.GetName(false)));
    }
  }
  Checkpoint("DoR2Lb");
  if (TheResultCode != 0) return;
  if (ProcessHardLink(theRight, theLeft, CurrentEntry, true, E.GetHasLeftData())) return;
  tQVFolderTraverse* SrcTrav = RightTraverser;
  tQVFolderTraverse* DstTrav = LeftTraverser;
  TFileCopyClass* C = nullptr;
  if (AllowCopierThread) {
    tQVFolderTraverse* L = LeftTraverser;
    tQVFolderTraverse* R = RightTraverser;
    C = GetFileCopier(L, R, false, false, theRSize);
    // Taken from L and R after the call, since GetFileCopier may have put other traversers there
    // for the copier it chose.
    SrcTrav = R;
    DstTrav = L;
  } else {
    C = GlobalFileCopier.get();
  }
  TheR2LCopier = C;
  Checkpoint("DoR2Lc");
  if (!C || (CheckLimits && (E.CopyMode != NowCopyMode || CopyLimitReached()))) {
    TheResultCode = ResultStillRunning;
    Skipped = true;
    return;
  }
  AnnounceFolderOfItem(E);
  Checkpoint("DoR2Ld");
  if (AbortDueToTimeWindow(true)) {
    TheResultCode = 217;
  } else {
    AnnounceCopyToMonitor(C, theLeft, false);
    TheResultCode = C->FileCopy(
        u"KOPIERE L<-R", u"L<-R", false, E.GetName(false), E.GetLeftSubPath(), E.GetRightSubPath(),
        theRight, theLeft, LeftFolder, E.GetRightBasePath(), E.GetLeftBasePath(), false,
        &SR->FoldersCreatedL, &SR->FilesRenamedL, &SR->FilesDeletedR, theRSize, theLSize,
        RightOrigSize, theRTime, theLTime, E.Flags, E.ItemFlags,
        NowCopyMode == cmRightToLeftAfterRename || NowCopyMode == cmRenameRightCopyBoth,
        CurrentEntry, SrcTrav, DstTrav, E.GetHasLeftData(), RightDriveType == 5, false, NowCopyMode,
        !AllowCopierThread ||
            (NowCopyMode == cmRightToLeft && C->JoinsUploadWindowOnly(DstTrav, theRSize, false)));
  }
  // An action that ended here reports its end as a copy thread does, so
  // that the after-copy steps collect it alike.
  if (TheResultCode != ResultStillRunning && C->CopierState.load() == csBusy)
    C->CopierState = csDone;
  Checkpoint("DoR2Le");
  if (TheResultCode == 0) PerformStuffImmediatelyAfterCopyingR2L(CurrentEntry, C);
  Checkpoint("DoR2Lx");
}

// Turns backslashes into slashes and drops the leading ones: "\Docs\Old" becomes "Docs/Old". A
// text of separators alone gives an empty string.
UnicodeString SubPathForDisplay(const UnicodeString& Sub) {
  UnicodeString R = Sub;
  std::replace(R.begin(), R.end(), u'\\', u'/');
  const size_t First = R.find_first_not_of(u'/');
  return First == UnicodeString::npos ? UnicodeString() : R.substr(First);
}

// Copies in both directions count towards one limit. A CopyOnly of 0 or less means no limit.
bool tSyncProfileRun::CopyLimitReached() const {
  return CopyOnly > 0 && SR->FilesCopiedL2R.load() + SR->FilesCopiedR2L.load() >= CopyOnly;
}

// Needed only when several copiers work at once. The last folder sent is remembered, so the files
// of one folder do not repeat the notice.
void tSyncProfileRun::AnnounceFolderOfItem(const TFileListEntry& E) {
  if (!UsingThreads || MaxParallelCopiers <= 1) return;
  const UnicodeString Folder = E.GetLeftSubPath();
  if (Folder.empty()) {
    NotifyProcessingFile(txtCopying, nullptr);
  } else if (Folder != LastProcessingPathSent) {
    NotifyProcessingFile(u"Verarbeite " + SubPathForDisplay(Folder), nullptr);
    LastProcessingPathSent = Folder;
  }
}

// ---------------------------------------------------------------------------
// Free space

bool tSyncProfileRun::CheckFreeSpaceRight(const UnicodeString& Path, int64_t Need) {
  return CheckFreeSpaceFor(Path, Need, LeaveSpaceOnRight, RightTraverser, RightVolRefNum);
}

bool tSyncProfileRun::CheckFreeSpaceLeft(const UnicodeString& Path, int64_t Need) {
  return CheckFreeSpaceFor(Path, Need, LeaveSpaceOnLeft, LeftTraverser, LeftVolRefNum);
}

// Counts the blocks available to ordinary users, not those reserved for root: 1000 blocks of 4096
// bytes are 4096000 bytes. A failed query gives -1, which CheckFreeSpaceFor treats as unknown
// rather than as full.
int64_t tSyncProfileRun::FreeBytesOfVolume(const UnicodeString& Root) {
  struct statvfs S {};
  if (statvfs(Native(Root).c_str(), &S) != 0) return -1;
  return int64_t(S.f_bavail) * int64_t(S.f_frsize);
}

// Answers from the last query where it can, less what files have claimed since. With 500 MiB
// asked, 100 claimed and 50 to leave free, a file of 200 MiB needs 200 + 50 + 64 = 314 of the
// remaining 400: it is told 400 and the claims rise to 300. A next file of 100 MiB needs 214 of
// 200, so the volume is asked again.
int64_t tSyncProfileRun::FreeBytesFor(const UnicodeString& DestPath, int64_t Size, int64_t Leave) {
  // Room beyond what the next file needs before the last answer is trusted
  // again, and how long it stays fresh: other programs write meanwhile. A
  // file is only ever refused on a fresh answer.
  constexpr int64_t Margin = int64_t(64) << 20;
  constexpr auto Fresh = std::chrono::seconds(1);
  const int64_t Claim = std::max<int64_t>(Size, 0);
  const auto Now = std::chrono::steady_clock::now();
  // Held through the volume query as well, so that the folder, the answer, its time and the claims
  // always belong together.
  const std::lock_guard<std::mutex> G(FreeSpaceLock);
  // A file right in the folder asked for last, told without making its
  // folder's text.
  const size_t N = FreeSpaceFolder.size();
  // The kept folder ends in a separator and the rest of the path may hold none: "/a/b/" matches
  // "/a/b/c.txt" but not "/a/b/d/c.txt", as a subfolder could be another volume's mount point.
  const bool SameFolder = N > 0 &&
                          (FreeSpaceFolder[N - 1] == u'/' || FreeSpaceFolder[N - 1] == u'\\') &&
                          DestPath.size() > N && DestPath.compare(0, N, FreeSpaceFolder) == 0 &&
                          DestPath.find_first_of(u"/\\", N) == UnicodeString::npos;
  // A failed answer (-1) or a full volume (0) is never reused, so these are asked for anew each
  // time.
  if (FreeSpaceAsked > 0 && SameFolder && Now - FreeSpaceAskedAt < Fresh &&
      FreeSpaceAsked - FreeSpaceClaimed >= Claim + std::max<int64_t>(Leave, 0) + Margin) {
    // Returned without this file's own claim, because CheckFreeSpaceFor compares it with the
    // file's size itself; subtracting it here would count the file twice.
    const int64_t F = FreeSpaceAsked - FreeSpaceClaimed;
    FreeSpaceClaimed += Claim;
    return F;
  }
  if (!SameFolder) FreeSpaceFolder = ExtractFilePathAny(DestPath);
  const int64_t F = FreeBytesOfVolume(RootPathPChar(FreeSpaceFolder));
  FreeSpaceAsked = F;
  // A new answer starts the claims again with this file alone.
  FreeSpaceClaimed = Claim;
  FreeSpaceAskedAt = Now;
  return F;
}

bool tSyncProfileRun::CheckFreeSpaceFor(const UnicodeString& Path, int64_t Size, int64_t LeaveSpace,
                                        tQVFolderTraverse* DestTraverser, int32_t& VolRefNum) {
  if (!CheckFreeSpace || DontCheckForFreeSpace) return true;
  Checkpoint("FSPC");
  bool Local = !DestTraverser || DestTraverser->Capabilities().Local;
  UnicodeString Temp;
  // An integrity test of a copy to the left writes to a temporary file, so the room is checked
  // where that file goes, and as local even if the left side is remote. VolRefNum refers to the
  // run's own member, which is reset with it.
  if (TestIntegrityMode > 0 && DestTraverser && DestTraverser == LeftTraverser) {
    Temp = MakeTempFileName(false, u".$$$");
    VolRefNum = 0;
    Local = true;
  }
  const UnicodeString& DestPath = Temp.empty() ? Path : Temp;
  // Remote sides answer through their protocol adapters, which report their
  // free space once they exist; until then a URL goes to the local query,
  // which cannot tell, so the copy goes ahead.
  if (TimingLines(*this)) LogLine(UTF8Decode(TimeWithMsText()) + u": Checking Free Space");
  const int64_t F = Local ? FreeBytesFor(DestPath, Size, LeaveSpace) : -1;
  // A network share reporting 0 does not tell.
  const bool Usable =
      F > 0 || (F == 0 && !(DestPath.size() >= 2 && DestPath[0] == u'\\' && DestPath[1] == u'\\'));
  // An unknown amount lets the copy go ahead. With 1000 bytes free, a file of 800 and 300 to be
  // left over, 1100 are needed and the answer is false.
  const bool Result = !Usable || F >= Size + LeaveSpace;
  if (TimingLines(*this)) LogLine(UTF8Decode(TimeWithMsText()) + u": Free Space Checked");
  Checkpoint("FSPCX");
  return Result;
}

// ---------------------------------------------------------------------------
// End of a repeated pass

bool tSyncProfileRun::CalcEndOfRepeat(bool AdvancePassKind) {
  if (TimingLines(*this)) LogLine(UTF8Decode(TimeWithMsText()) + u": CalcEndOfRepeat");
  // A closed time window or a reached copy limit ends the repetition at once, even if files failed
  // or further pass kinds are still to come.
  if (AbortDueToTimeWindow(true)) return true;
  if (CopyLimitReached()) return true;
  // True when nothing calls for another round. Files with access problems count only if the run is
  // set to wait and is not driven by single real-time events.
  bool R = !((Wait && !UsingRealTimeIndividualEvents && SR->FilesWithAccessProblems.load() != 0) ||
             Failed || NeedToRepeatThisPass || ShadowCopiesMadeForAnotherPass);
  // The next kind is taken only after a pass that needs no repetition, and never beyond tDone.
  if (R && AdvancePassKind && WorkingInPassKinds && PassKind < tDone)
    PassKind = TPassKinds(PassKind + 1);
  // Tested after the step above, so the pass that moves PassKind on to tDone ends the repetition
  // in the same call, while a step to any earlier kind asks for another pass.
  if (WorkingInPassKinds && PassKind != tDone) R = false;
  return R;
}
