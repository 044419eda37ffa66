// The run's abort and pause poll, the silence test and the double check made
// before an entry found on one side only becomes a deletion.
#include <chrono>

#include "BasicsPaths.h"
#include "QVUtils.h"
#include "SyncFileStuffUrls.h"
#include "QVUtilsMask.h"
#include "QVNTFSUtils.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "SysUtilsW.h"

bool tSyncProfilePrep::DoEnquireAborting(bool CanOverrideAndFix, bool CanNotifyAborting) {
  if (RunRequests.Due()) RunRequests.Serve();
  if (RunRequests.ServedByThisThread()) {
    const auto T = std::chrono::steady_clock::now();
    if (T - LastReportPublish >= std::chrono::milliseconds(ReportPublishMs)) {
      LastReportPublish = T;
      PublishReportState();
    }
  }
  if (CanOverrideAndFix && OverrideAndFixNotAborting) {
    Paused = false;
    return false;
  }
  // A stop of the whole program becomes this run's full abort, which its
  // threads and copiers watch.
  if (ProgramAbortFlag && !FullAbort) FullAbort = true;
  const bool Asked =
      (FullAbort && !StoppedOverMemoryLimit) || EnquireAborting() || ProgramAbortFlag;
  if (Asked) StopWasAsked = true;
  bool Abort = Asked || FullAbort || Aborted;
  if (!Abort && TimeWindow.InterruptMiddleOfFile && AbortDueToTimeWindow(true)) Abort = true;
  if (Abort) {
    Paused = false;
    // The stop flag is this run's own: the locks of other runs keep retrying.
    RunStopFlag = true;
    Aborted = true;
    UserHasClickedSkipOrAbort = true;
    if (CanNotifyAborting) {
      try {
        NotifyTraversersAborting();
      } catch (const EAbstractError&) {
        // Without a run layer only this layer's traversers can be told.
        LeftTraverser.NotifyAborting();
        RightTraverser.NotifyAborting();
        LeftTraverserBeingCreated.NotifyAborting();
        RightTraverserBeingCreated.NotifyAborting();
        NotifyDecisionTraversersAborting();
      }
    }
  }
  return Abort;
}

bool tSyncProfilePrep::TotallySilent() const {
  // A runner process started without "/S" may still ask; the shell does not
  // pass that switch on yet, so a runner counts as silent like any
  // unattended run.
  return RunningUnattended;
}

bool tSyncProfilePrep::DontDoubleCheckNow(TFileListEntry* Entry) {
  if (!DontDoubleCheckDeletions || !Entry || IsFolderEitherSide(Entry)) return false;
  const int32_t n = DoubleCheckCounter.fetch_add(1);
  return !(n % 10 == 0 && n / 10 <= 100);
}

bool tSyncProfilePrep::DoubleCheckThatFileDoesNotExist(TFileListEntry* Entry) {
  if (!Entry) return true;
  const bool ExL = Entry->GetExistsLeft(), ExR = Entry->GetExistsRight();
  if (ExL && ExR) return false;
  if (Entry->GetDoubleChecked() || (Entry->ItemFlags & ifDeleteFiltered) ||
      ChainHasLinkVersusFolder(Entry, ExR))
    return true;

  const UnicodeString Name = Entry->GetName(false);
  const bool Wild =
      Name.find(u'*') != UnicodeString::npos || Name.find(u'?') != UnicodeString::npos;
  bool Missing = true;
  UnicodeString LastTested;
  auto Probe = [&](bool Right) {
    const UnicodeString Base = Right ? Entry->GetRightBasePath() : Entry->GetLeftBasePath();
    const UnicodeString Sub = Right ? Entry->GetRightSubPath() : Entry->GetLeftSubPath();
    const UnicodeString Path = CleanPathDelims(Base + u"\\" + Sub + u"\\" + Name);
    LastTested = Path;
    if (!NameEqualsCaseSensitiveOrNot(GetLongPathNameStr(Path), Path)) return;
    const bool Folder = Right ? Entry->GetIsFolderRight() : Entry->GetIsFolderLeft();
    if (Folder) {
      if (DirectoryExistsLong(Path)) Missing = false;
    } else if (FileExistsLong(Path) || CanOpenForReading(Path)) {
      Missing = false;
    }
  };
  if (!ExL && !LeftisFTP && !Wild) Probe(false);
  if (Missing && !ExR && !RightIsFTP && !Wild) Probe(true);
  if (Missing) {
    Entry->SetDoubleChecked(true);
    return true;
  }

  Entry->CopyMode = cmNot;
  Entry->PlannedCopyMode = cmNot;
  Entry->ItemFlags |= ifActionWithdrawn;
  if (!ExL) {
    Entry->SetExistsLeft(true);
    Entry->LeftSize = -1;
  } else {
    Entry->SetExistsRight(true);
    Entry->RightSize = -1;
  }
  const UnicodeString Rel = Entry->GetLeftRelativeName(true);
  const UnicodeString LB = StripLoginFromPath(Entry->GetLeftBasePath(), false);
  const UnicodeString RB = StripLoginFromPath(Entry->GetRightBasePath(), false);
  if (!DeletionsLogFileName.empty())
    LogDeletionLine(u"NOT deleted due to DoubleCheck," + Rel + u",exists both on," + LB +
                    u",and on," + RB);
  auto B = [](bool V) { return UnicodeString(V ? u"TRUE" : u"FALSE"); };
  LogLine(u"NOT deleted due to DoubleCheck: " + Rel + u" (folder:" + B(Entry->GetIsFolderLeft()) +
          u"/" + B(Entry->GetIsFolderRight()) + u") exists both on " +
          StripLoginFromPath(Entry->GetLeftBasePath(), true) + u" and on " +
          StripLoginFromPath(Entry->GetRightBasePath(), true));
  if (!AvoidDisablingDeletions && !IsReparsePointPath(LastTested)) {
    GotReliabilityError = true;
    CheckReliabilityError();
  }
  return false;
}

void tSyncProfilePrep::UnCountSCAFlag(TFileListEntry* Entry) {
  if (!Entry || !(Entry->Flags & efSCACounted)) return;
  if (Entry->GetExistsRight()) --LeftSCANothingFiles;
  if (Entry->GetExistsLeft()) --RightSCANothingFiles;
  Entry->Flags &= ~efSCACounted;
}
