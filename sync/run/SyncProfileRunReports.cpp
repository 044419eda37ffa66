// What people outside a run may see of it while it goes on: the activity
// report (threads, counts, copiers, settings) and the time estimate shown
// while copying.
#include <cmath>
#include <cstdio>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVFileCopy.h"
#include "QVIniFiles.h"
#include "QVUtilsDates.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffTexts.h"
#include "SyncProfileRunClass.h"

namespace {

// The state's number is the index, so the names must stay in the order of the enum. A number past
// the end, or a negative one made huge by the cast, gives an empty text.
UnicodeString CopierStateName(tCopierStates S) {
  static const char16_t* const Names[] = {u"",        u"Bereit",   u"Beschäftigt", u"Fertig",
                                          u"Problem", u"Anhalten", u"Beendet",     u"Warnung",
                                          u"Frage",   u"Wahl"};
  return size_t(S) < std::size(Names) ? UnicodeString(Names[S]) : UnicodeString();
}

// Indexed like the states above: a new activity needs its name at the same position, or the names
// after it shift.
UnicodeString ActivityDescription(tCopyingActivities A) {
  static const char16_t* const Names[] = {u"",
                                          u"Copying",
                                          u"Moving",
                                          u"Finding resume point",
                                          u"Copying ZIP",
                                          u"Zipping",
                                          u"Encrypting",
                                          u"Checksumming",
                                          u"Retrying",
                                          u"Creating temporary file",
                                          u"Waiting for checksums",
                                          u"Connecting",
                                          u"Unzipping",
                                          u"Verifying",
                                          u"Deleting",
                                          u"Renaming",
                                          u"Permissions",
                                          u"Attributes",
                                          u"Processing"};
  return size_t(A) < std::size(Names) ? UnicodeString(Names[A]) : UnicodeString();
}

UnicodeString CountLine(const char16_t* Title, int32_t Count, int64_t Bytes) {
  UnicodeString L = UnicodeString(Title) + IntToStr(int64_t(Count));
  if (Bytes > 0) L += u" (" + FormatByteSize(Bytes) + u")";
  return L;
}

} // namespace

// Reads the run's data without a lock. RunThreadReport therefore calls it only on the thread that
// serves the run's requests or while no requests are opened; other threads get the published copy.
void tSyncProfileRun::RunOwnedReportParts(std::vector<UnicodeString>& Counts,
                                          UnicodeString& Statistics,
                                          std::vector<UnicodeString>* Settings,
                                          UnicodeString& LogFolder) {
  Counts.clear();
  // Up to and including the building of the file list Counts stays empty. Later the closing blank
  // line belongs to it, so the report adds no gap of its own.
  if (RunPhase > rpBuildingFileList) {
    Counts.push_back(
        CountLine(u"Files to Move within Left : ", LeftFileCountToMove, LeftMoveFileBytes));
    Counts.push_back(
        CountLine(u"Files to Move within Right: ", RightFileCountToMove, RightMoveFileBytes));
    Counts.push_back(
        CountLine(u"Files to Delete on Left   : ", LeftFileCountToDelete, LeftDeleteBytes));
    Counts.push_back(
        CountLine(u"Files to Delete on Right  : ", RightFileCountToDelete, RightDeleteBytes));
    Counts.push_back(UnicodeString());
  }
  Statistics = CurrentSR ? CurrentSR->AsText() : UnicodeString();
  LogFolder = ReplaceEnvironmentVariables(EnquireLogPath(), StartedAt, false);
  // A null Settings skips the profile export, the part PublishReportState leaves out when the
  // phase has not changed.
  if (!Settings) return;
  Settings->clear();
  const std::unique_ptr<TStringList> All = ExportProfile(qvefINIStyle);
  for (int32_t i = 0; i < All->Count(); ++i) {
    UnicodeString L = All->Strings(i);
    // SaveThreadReport ends each line itself, so line ends that came with the export would give
    // blank lines.
    while (!L.empty() && (L.back() == u'\r' || L.back() == u'\n'))
      L.pop_back();
    Settings->push_back(std::move(L));
  }
}

// Leaves a copy of the report parts for other threads. The parts are put together between two
// short locks, so a reader does not wait for the profile export.
void tSyncProfileRun::PublishReportState() {
  std::vector<UnicodeString> Counts, Settings;
  UnicodeString Statistics, LogFolder;
  // Loaded once, so the phase stored with the settings is the one the decision was made for. A
  // change in between is picked up by the next call.
  const TRunPhases Phase = RunPhase.load();
  bool NeedSettings = false;
  {
    std::lock_guard<std::mutex> L(PublishedReport.M);
    // A setting the run switches off changes at a phase, not per file.
    NeedSettings = !PublishedReport.Valid || PublishedReport.SettingsPhase != Phase;
  }
  RunOwnedReportParts(Counts, Statistics, NeedSettings ? &Settings : nullptr, LogFolder);
  PublishedStartedAt = StartedAt;
  PublishedProfileMainThreadId = ProfileMainThreadId;
  std::lock_guard<std::mutex> L(PublishedReport.M);
  PublishedReport.Counts = std::move(Counts);
  PublishedReport.Statistics = std::move(Statistics);
  PublishedReport.LogFolder = std::move(LogFolder);
  // Without a new export the local Settings is empty, and moving it over would wipe the settings
  // published earlier.
  if (NeedSettings) {
    PublishedReport.Settings = std::move(Settings);
    PublishedReport.SettingsPhase = Phase;
  }
  // From here on ThreadReportFileName can answer other threads; before, it throws for them.
  PublishedReport.Valid = true;
}

// The caller owns the list returned. Another thread that asks before the first publication gets
// empty counts, statistics and settings, not an exception.
TStringList* tSyncProfileRun::RunThreadReport() {
  std::vector<UnicodeString> Counts, Settings;
  UnicodeString Statistics, LogFolder;
  // Another thread than the run's own reads only what the run published.
  const bool Own = !RunRequests.Opened() || RunRequests.ServedByThisThread();
  if (Own) {
    RunOwnedReportParts(Counts, Statistics, &Settings, LogFolder);
  } else {
    std::lock_guard<std::mutex> L(PublishedReport.M);
    Counts = PublishedReport.Counts;
    Statistics = PublishedReport.Statistics;
    Settings = PublishedReport.Settings;
  }
  // The preparation's report, then what the run adds.
  auto* R = ThreadReport();
  for (const UnicodeString& C : Counts)
    R->Add(C);
  if (RunPhase >= rpMainAction) {
    R->Add(u"Current Copying Statistics");
    R->Add(UnicodeString(26, u'-'));
    R->Add(Statistics);
    R->Add(UnicodeString(26, u'-'));
    R->Add(UnicodeString());
    // The pool changes only under its lock; each copier's state and
    // percentage are what it published.
    TCriticalSectionLock Lock(CopiersCritSect.get());
    if (!Copiers.empty()) {
      R->Add(u"Copying Threads");
      R->Add(UnicodeString(15, u'-'));
      for (size_t i = 0; i < Copiers.size(); ++i) {
        const UnicodeString No = u"Copier #" + IntToStr(int64_t(i + 1));
        // A slot of the pool may be empty; it still gets a line, so the numbers, counted from 1,
        // keep matching the slots.
        const TFileCopyClass* C = Copiers[i].get();
        if (!C) {
          R->Add(No + u" unassigned");
          continue;
        }
        const UnicodeString State = u": state=" + CopierStateName(C->CopierState.load());
        // Loaded once, so the test for null and the use below see the same pointer.
        TCopyThread* T = C->TheThread.load();
        if (!T)
          R->Add(No + State + u", thread not assigned");
        else
          R->Add(No + State + u", " + ActivityDescription(C->CurrentActivity.load()) + u" " +
                 C->StatusView().Percentage + u", CP=" + CheckpointTextOfThread(T->ThreadID()));
      }
    }
  }
  R->Add(UnicodeString());
  R->Add(UnicodeString(32, u'-'));
  R->Add(u"Profile Settings");
  R->Add(UnicodeString(32, u'-'));
  R->Add(UnicodeString());
  for (const UnicodeString& L : Settings)
    R->Add(L);
  return R;
}

// With the folder /logs, the name Docs and the time text 10-15 the result is
// /logs/Docs.activityreport-10-15.txt, provided MakeValidFileName leaves both texts as they are.
UnicodeString tSyncProfileRun::ThreadReportFileName(const UnicodeString& TimeStringForFile) {
  UnicodeString Folder;
  if (!RunRequests.Opened() || RunRequests.ServedByThisThread()) {
    Folder = ReplaceEnvironmentVariables(EnquireLogPath(), StartedAt, false);
  } else {
    std::lock_guard<std::mutex> L(PublishedReport.M);
    // Never a report in whatever folder the process happens to be in.
    if (!PublishedReport.Valid)
      throw Exception(u"The run of " + Name + u" has not published its log folder yet");
    Folder = PublishedReport.LogFolder;
  }
  if (!Folder.empty() && Folder.back() != u'/') Folder += u'/';
  return Folder + MakeValidFileName(Name) + u".activityreport-" +
         MakeValidFileName(TimeStringForFile) + u".txt";
}

void tSyncProfileRun::SaveThreadReport(const UnicodeString& TimeStringForFile) {
  std::unique_ptr<TStringList> Report(RunThreadReport());
  AnsiString Data;
  for (int32_t i = 0; i < Report->Count(); ++i)
    Data += UTF8Encode(Report->Strings(i)) + "\n";
  // The name is worked out after the report is built. If it throws because no folder is published
  // yet, no file is written and the report is freed.
  QVIniWriteFileAtomic(ThreadReportFileName(TimeStringForFile), Data);
}

// The lock covers the start time, the remembered estimates and the notification. It is not
// recursive, so what NotifyUpdateETA sets off must not come back here on the same thread.
void tSyncProfileRun::UpdateETA(int64_t TotalPosition) {
  std::lock_guard<std::mutex> L(ETALock);
  if (Aborted) {
    NotifyUpdateETA(UnicodeString());
    return;
  }
  try {
    const TDateTime T = Now();
    // TDateTime counts days, and 40000 falls in 2009, so a smaller value such as zero means the
    // clock has not started. The first call only starts it and shows nothing.
    if (StartedCopyingTime < 40000) {
      StartedCopyingTime = T;
      return;
    }
    if (TotalPosition > 0 && (T - LastCPTime) * 86400.0 > 10)
      Status(u"File Progress: " + IntToStr(TotalPosition) + u" Bytes");
    const double Elapsed = T - StartedCopyingTime;
    double FileFraction = 0, ByteFraction = 0;
    if (SR) {
      const int64_t Copied = int64_t(SR->FilesCopiedL2R) + SR->FilesCopiedR2L;
      const int64_t ToCopy = int64_t(LeftFileCountToCopy) + RightFileCountToCopy;
      if (Copied > 0 && ToCopy > 0) FileFraction = double(Copied) / double(ToCopy);
      // Bytes skipped by resuming took no copying time, so they leave both sides of the fraction.
      // With 1000 bytes to copy, 400 skipped and position 700 it is 300 / 600 = 0.5, not 0.7. The
      // test before it also rules out a division by zero.
      const int64_t Skipped = SR->TotalSkippedViaResume;
      if (TotalPosition - Skipped > 0 && SR->TotalBytesToCopy - Skipped > 0)
        ByteFraction = double(TotalPosition - Skipped) / double(SR->TotalBytesToCopy - Skipped);
    }
    auto Inside = [](double F) { return F > 0 && F < 1; };
    double D;
    // A file fraction of 0 or from 1 up says nothing useful, so the byte fraction stands alone,
    // and the other way round. If both lie inside, their mean is used: 0.4 and 0.6 give 0.5.
    if (!Inside(FileFraction))
      D = ByteFraction;
    else if (!Inside(ByteFraction))
      D = FileFraction;
    else
      D = (FileFraction + ByteFraction) / 2;
    // Elapsed / D is the expected total: after 60 s with D = 0.25 it is 240 s, so 180 s remain,
    // plus 0.99 s. With D at zero there is no estimate, which also avoids the division.
    const UnicodeString Estimate =
        D > 0 ? RoundedDurationText(Elapsed / D - Elapsed + 0.99 / 86400.0) : UnicodeString();
    UnicodeString TimeText = u"Zeit: " + DurationText(Elapsed);
    if (!Estimate.empty()) {
      // When the last two estimates agreed, that one is shown once more, so a single stray value
      // does not make the display jump. For the estimates A, A, B, B the third call still shows A
      // and the fourth B.
      TimeText += u" Rest: " + (PrevEstimate == PPrevEstimate ? PrevEstimate : Estimate);
      // The older value must be saved before PrevEstimate is overwritten, or the two would be
      // equal at every call.
      PPrevEstimate = PrevEstimate;
      PrevEstimate = Estimate;
    }
    UnicodeString Rate;
    // With less than ten seconds measured no rate is shown.
    if (Meter && Meter->NumSeconds() >= 10) {
      char Buf[32];
      std::snprintf(Buf, sizeof Buf, "%.2f", Meter->GetAverageTransferRate(60));
      UnicodeString Num = UTF8Decode(Buf);
      for (char16_t& c : Num)
        if (c == u'.') c = FormatSettings.DecimalSeparator;
      Rate = u"Rate: " + Num + u" MB/sec  ";
    }
    // A set OverrideETA replaces elapsed time and estimate together; the rate is still put before
    // it.
    NotifyUpdateETA(Rate + (!OverrideETA.empty() ? OverrideETA : TimeText));
  } catch (...) {
    // A failure in the display ends here with a checkpoint and does not reach the copying that
    // called it.
    Checkpoint("UpdateETA failed");
  }
}
