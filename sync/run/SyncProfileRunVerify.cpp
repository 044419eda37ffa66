// The verification after a run: both sides scanned and compared again
// without a change, the report in the run log and its summary for the mail.
#include <algorithm>
#include <memory>
#include <vector>

#include "Basics.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "ScopeGuard.h"
#include "SyncFileStuff.h"
#include "SyncFileStuffUrls.h"
#include "SyncNotificationRecords.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileStorage.h"
#include "SyncSideBases.h"
#include "SysUtilsW.h"
#include "TextFiles.h"

namespace {

const UnicodeString SideRule = u"-----------------  |  -----------------";

UnicodeString Counted(const char16_t* Label, int32_t N) {
  return PadOrCutRight(Label, 45) + IntToStr(int64_t(N));
}

// An item on one side only that the comparison would still act on: the
// synchronisation left it undone.
bool StillPending(const TFileListEntry& E) {
  return (E.ItemFlags & ifSkipped) == 0 && E.CopyMode != cmUndetermined && E.CopyMode != cmNot &&
         E.CopyMode != cmSkipped && !(E.Flags & efDoNotCopy) && !(E.ItemFlags & ifDeleteFiltered);
}

} // namespace

void tSyncProfileRun::VerifySync(bool RunUnattended, bool MustShowSomething,
                                 TStringList* EmailBody) {
  (void)MustShowSomething;
  Checkpoint("VerifySync");
  DetermineRealPaths(true);
  Aborted = false;
  RunningUnattended = EnquireRunningUnattended(AlwaysUnattended || RunUnattended);
  Verifying = true;
  VerificationDifferences = 0;

  bool LogAvailable = false, ReopenedHere = false;
  TTextFile& Log = ThreadRunLog();
  if (EnquireLogging()) {
    const UnicodeString N = TrimLeft(Log.FileName());
    LogAvailable = !N.empty() && FileExistsLong(N);
    if (LogAvailable && !Log.IsOpenForOutput()) {
      LogAvailable = Log.Append() && Log.IsOpenForOutput();
      ReopenedHere = LogAvailable;
      if (!LogAvailable) (void)Log.IOResult();
    }
  }
  ThreadRunLogOpen() = LogAvailable;
  TScopeGuard CloseReopened([&] {
    if (ReopenedHere && Log.IsOpen()) Log.CloseFile();
    if (ReopenedHere) ThreadRunLogOpen() = false;
  });
  TScopeGuard CleanUpListings([&] {
    if (RightRemoteListing && RightTraverser)
      CleanUpUnusedRemoteListingParts(RightCurrentRemoteListingFilename,
                                      RightRemoteListingPartNumber);
    if (LeftRemoteListing && LeftTraverser)
      CleanUpUnusedRemoteListingParts(LeftCurrentRemoteListingFilename,
                                      LeftRemoteListingPartNumber);
  });

  const bool OnlySelected = UseSubfolderSelection && !Trim(SubfolderSelections).empty();
  // The scan adds to these counts without clearing them: what a run's
  // preview counted is no part of the verification.
  LeftFolderCountToCopy = RightFolderCountToCopy = 0;
  LeftFileCountToCopy = RightFileCountToCopy = 0;
  LeftOrphanedEmptyFolderCount = RightOrphanedEmptyFolderCount = 0;
  if (InvalidFiles) InvalidFiles->Clear();
  if (FailedPaths) FailedPaths->Clear();
  bool Compared = false;
  {
    const auto SideBases = RegisterSideBases(*this);
    Compared = BuildFileList(OnlySelected, false, 0, RunningUnattended, false);
  }
  Checkpoint("VerifyRep");

  std::vector<UnicodeString> Report;
  auto AddVerificationLine = [&](const UnicodeString& Line) { Report.push_back(Line); };
  auto W8 = [](int32_t N) { return IntToStrWidth(N, 8); };
  auto W9 = [](int32_t N) { return IntToStrWidth(N, 9); };
  AddVerificationLine(u"Verifikations-Ergebnisse für Profil " + Name);
  AddVerificationLine(u"Linker Ausgangspfad : " + StripLoginFromPath(RealLeftPath, true));
  AddVerificationLine(u"Rechter Ausgangspfad: " + StripLoginFromPath(RealRightPath, true));
  AddVerificationLine(u"");
  AddVerificationLine(u"  TOTAL : Links                 Rechts");
  AddVerificationLine(SideRule);
  AddVerificationLine(W9(LeftTotalFileCount) + u" Dateien  |  " + W9(RightTotalFileCount) +
                      u" Dateien");
  AddVerificationLine(u"-" + W8(LeftFilteredFileCount) + u" überspr. |  -" +
                      W8(RightFilteredFileCount) + u" übersprungen");
  AddVerificationLine(u"=" + W8(LeftTotalFileCount - LeftFilteredFileCount) + u" gesynced |  =" +
                      W8(RightTotalFileCount - RightFilteredFileCount) + u" gesynced");
  AddVerificationLine(SideRule);
  AddVerificationLine(W9(LeftFolderCount) + u" Ordner   |  " + W9(RightFolderCount) + u" Ordner");
  AddVerificationLine(u"-" + W8(LeftFilteredFolderCount) + u" überspr. |  -" +
                      W8(RightFilteredFolderCount) + u" übersprungen");
  AddVerificationLine(u"-" + W8(LeftOrphanedEmptyFolderCount) + u" leer     |  -" +
                      W8(RightOrphanedEmptyFolderCount) + u" leer");
  AddVerificationLine(
      u"=" + W8(LeftFolderCount - LeftFilteredFolderCount - LeftOrphanedEmptyFolderCount) +
      u" gesynced |  =" +
      W8(RightFolderCount - RightFilteredFolderCount - RightOrphanedEmptyFolderCount) +
      u" gesynced");
  AddVerificationLine(SideRule);
  AddVerificationLine(u"");
  AddVerificationLine(
      u"leer = Ordner ist leer oder enthält nur übersprungene bzw. gefilterte Dateien");
  AddVerificationLine(u"");
  AddVerificationLine(Counted(u"Ordner, die nur links existieren:", LeftFolderCountToCopy));
  AddVerificationLine(Counted(u"Ordner, die nur rechts existieren:", RightFolderCountToCopy));
  AddVerificationLine(Counted(u"Dateien, die nur links existieren:", LeftFileCountToCopy));
  AddVerificationLine(Counted(u"Dateien, die nur rechts existieren:", RightFileCountToCopy));
  AddVerificationLine(u"");
  AddVerificationLine(Counted(u"Unterschiedliche Dateien:", DifferingFileCountForStatisticsMode));
  if (BinaryCompMode != bcmNone)
    AddVerificationLine(Counted(u"Fehlgeschlagener Binärvergleich:", BinaryCompFailures));
  AddVerificationLine(u"");
  const size_t SummaryLength = Report.size();

  if (DifferingFileCountForStatisticsMode > 0 && InvalidFiles) {
    AddVerificationLine(u"DIFFERING FILES");
    for (int32_t i = 0; i < InvalidFiles->Count(); ++i)
      AddVerificationLine(InvalidFiles->Strings(i));
    AddVerificationLine(u"");
  }

  int32_t Pending = 0;
  struct TOneSideList {
    const char16_t* Heading;
    int32_t Count;
    bool Right, Folder;
  } const Lists[] = {
      {u"Ordner, die nur links existieren (", LeftFolderCountToCopy, false, true},
      {u"Ordner, die nur rechts existieren (", RightFolderCountToCopy, true, true},
      {u"Dateien, die nur links existieren (", LeftFileCountToCopy, false, false},
      {u"Dateien, die nur rechts existieren (", RightFileCountToCopy, true, false},
  };
  const TAbortFlagRef AbortFlag = GetAbortFlagPointer();
  for (const TOneSideList& L : Lists) {
    if (L.Count <= 0 || (&L != Lists && AbortFlag && *AbortFlag)) continue;
    AddVerificationLine(L.Heading + IntToStr(int64_t(L.Count)) + u")");
    int32_t Listed = 0;
    const size_t N = FileList ? FileList->size() : 0;
    for (size_t i = 0; i < N; ++i) {
      if (i % 100 == 0) {
        MightProcessMessages();
        if (!IsMainThread && FullAbort) break;
      }
      const TFileListEntry* E = (*FileList)[i];
      if (!E) continue;
      const bool Here = L.Right ? E->GetHasRightData() : E->GetHasLeftData();
      const bool There = L.Right ? E->GetHasLeftData() : E->GetHasRightData();
      const bool IsFolder = L.Right ? E->GetIsFolderRight() : E->GetIsFolderLeft();
      if (!Here || There || IsFolder != L.Folder) continue;
      // Counted whether or not the list is cut: the verdict covers them all.
      if (StillPending(*E)) ++Pending;
      if (Listed > 1001) continue;
      if (Listed == 1001) {
        ++Listed;
        AddVerificationLine(L.Folder ? u"** zu viele Ordner, der Rest wird übersprungen **"
                                     : u"** zu viele Dateien, der Rest wird übersprungen **");
        continue;
      }
      ++Listed;
      AddVerificationLine(E->GetLeftSubPath() + u"\\" + E->GetName(false) + u" " +
                          SkipReasonText(E->ItemFlags));
    }
    AddVerificationLine(u"");
  }

  // A folder that could not be listed was not compared: its items must not
  // read as in sync.
  int32_t Uncompared = FailedPaths ? FailedPaths->Count() : 0;
  if (!Compared && Uncompared == 0) Uncompared = 1;
  if (Uncompared > 0) {
    AddVerificationLine(u"Zugriff auf diese Pfade war nicht möglich:");
    for (int32_t i = 0; FailedPaths && i < FailedPaths->Count(); ++i)
      AddVerificationLine(FailedPaths->Strings(i));
    if (!Compared && LastRunReportSet) AddVerificationLine(LastRunReport);
    AddVerificationLine(u"");
  }
  VerificationDifferences =
      DifferingFileCountForStatisticsMode + BinaryCompFailures + Pending + Uncompared;

  if (ThreadRunLogOpen() && LogAvailable) {
    Log.Writeln();
    Log.Writeln(UnicodeString(66, u'-'));
    for (const UnicodeString& L : Report)
      Log.Writeln(L);
    Log.Writeln(UnicodeString(66, u'-'));
    Log.Writeln();
  }
  if (EmailBody) {
    EmailBody->Add(u"");
    for (size_t i = 0; i < SummaryLength; ++i)
      EmailBody->Add(Report[i]);
    EmailBody->Add(u"");
  }
  ResultsVerified = true;
  ResultsShownOrUnattendedFinishedOK = true;
}

void tSyncProfileRun::RunStatisticsVerification() {
  Checkpoint("StatVerify");
  WellBeforeVerification = WellRun == wrYes && !ErrorHasOccurred();
  // The reset gives the verification a fresh list; what the run itself came
  // to stays the run's.
  std::unique_ptr<TThreadsafeStringList> KeptErrors = std::move(errorlist),
                                         KeptPermErrors = std::move(permerrorlist),
                                         KeptFailedPaths = std::move(FailedPaths),
                                         KeptActions = std::move(ActionsLog),
                                         KeptFiltered = std::move(FilteredItems);
  const bool KeptFailed = Failed, KeptTooMany = AbortedTooManyErrors,
             KeptWithoutDeletions = RunningWithoutDeletions, KeptAction = ActionWasInvoked;
  const UnicodeString KeptErrorMsg = LastErrorMsg, KeptNotStarted = NotStartedMsg,
                      KeptReport = LastRunReport;
  Reset(true, true, false);
  TStringList* Found = SummaryInfo ? SummaryInfo->VerificationResults.get() : nullptr;
  if (Found) Found->Clear();
  std::exception_ptr Raised;
  try {
    VerifySync(true, false, Found);
  } catch (...) {
    Raised = std::current_exception();
  }
  std::unique_ptr<TThreadsafeStringList> VerifyFailedPaths = std::move(FailedPaths);
  errorlist = std::move(KeptErrors);
  permerrorlist = std::move(KeptPermErrors);
  FailedPaths = KeptFailedPaths ? std::move(KeptFailedPaths)
                                : std::make_unique<TThreadsafeStringList>(u"FailedPaths");
  for (int32_t i = 0; VerifyFailedPaths && i < VerifyFailedPaths->Count(); ++i)
    FailedPaths->Add(VerifyFailedPaths->Strings(i));
  ActionsLog = std::move(KeptActions);
  FilteredItems = std::move(KeptFiltered);
  AbortedTooManyErrors = KeptTooMany;
  RunningWithoutDeletions = KeptWithoutDeletions;
  ActionWasInvoked = KeptAction;
  LastErrorMsg = KeptErrorMsg;
  NotStartedMsg = KeptNotStarted;
  Failed = Failed || KeptFailed;
  // The scan of the verification may have written a report of its own.
  LastRunReport = KeptReport;
  if (Raised) {
    // A verification that could not be made is a failed one.
    VerificationDifferences = std::max(VerificationDifferences, 1);
    Failed = true;
    LastRunReport = ProgressPrefix + u"FEHLER bei der Verifikation: " + RunExceptionMessage(Raised);
  } else if (VerificationDifferences > 0) {
    Failed = true;
    UnicodeString R = ProgressPrefix + u"FEHLER";
    if (DifferingFileCountForStatisticsMode > 0)
      R += u" Unterschiedliche Dateien: " + IntToStr(int64_t(DifferingFileCountForStatisticsMode));
    if (BinaryCompFailures > 0)
      R += u" Fehlgeschlagener Binärvergleich: " + IntToStr(int64_t(BinaryCompFailures));
    const int32_t Rest =
        VerificationDifferences - DifferingFileCountForStatisticsMode - BinaryCompFailures;
    if (Rest > 0) R += u" Nicht synchron: " + IntToStr(int64_t(Rest));
    LastRunReport = R;
  }
  if (Raised || VerificationDifferences > 0) {
    const UnicodeString Verdict = LastRunReport;
    // A run that failed on its own keeps its report: its failure is the news.
    if (!WellBeforeVerification && !KeptReport.empty()) LastRunReport = KeptReport;
    bool WasClosed = false;
    if (ReopenLog(WasClosed)) {
      LogLine(u"Verification results: " + Verdict);
      if (WasClosed) CloseLogFile();
    }
    LastRunReportSet = true;
    SaveReportToProfile();
    // The verdict is news whatever the run itself would have mailed.
    if (SummaryInfo && !SummaryInfo->Runs.empty()) {
      SummaryInfo->ErrorHasOccurred = true;
      tProfileRunInfo& Last = *SummaryInfo->Runs.back();
      Last.EmailNeeded = Last.ErrorHasOccurred = true;
      Last.LastRunReport = LastRunReport;
    }
  }
  ProfileWasStarted = true;
  LastRunReportSet = true;
  ThisPartIsComplete = true;
  Verifying = false;
}
