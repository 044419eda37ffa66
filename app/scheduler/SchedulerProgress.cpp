// Progress of runs outside the tick applied to the scheduler's tables: the
// row's status, result and running mark, the run's contact, and a run the
// table does not know yet (a runner that outlived an earlier scheduler).
#include "SyncScheduler.h"

#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "CommandLineState.h"
#include "SyncAppBase.h"
#include "SyncMultiCom.h"
#include "SyncProfileEvents.h"
#include "Threads.h"

void TdmScheduler::NotifyParallelProgress(const TMultiComRecord& Rec, uint64_t Pipe) {
  const std::string NameU = Rec.GetProfileNameUTF8();
  if (NameU.empty()) return;
  const UnicodeString Name = UTF8DecodeLenient(NameU);
  const std::string TextU = Rec.GetProgressTextUTF8();
  const UnicodeString Text = UTF8DecodeLenient(TextU);
  const bool Completed = Rec.ProfileCompleted != 0;
  const int32_t RunID = Rec.ProfileRunID;
  // The run's start as the profile keeps it (local).
  const TDateTime SinceLocal = Rec.ProfileRunningSince;
  const TDateTime SinceUTC = SinceLocal > 0 ? LocalToUniversal(SinceLocal) : 0;
  const auto Begins = [&](const char* P) { return TextU.rfind(P, 0) == 0; };
  // The next check of the Internet connection reads its result afresh.
  if (Completed && TextU.find("Internet") != std::string::npos && App)
    App->ForgetInternetCheckRead();
  const bool Ended = Completed || TextU.find('\x01') != std::string::npos;
  const bool Routine = Begins("Kopiere") || Begins("Verarbeite ");
  // The scheduler's own note on a silent run says nothing of the run.
  const bool SilenceNote = Begins("Kein Kontakt seit");
  TimerTrace(9, u" " + Text + u", poundpos:" + (Ended && !Completed ? u"1" : u"0"));
  const TDateTime At = NowUTCs();
  // A runner writes a run's end again until it is confirmed: a copy that
  // comes after the next run was handed on is of the run before, and says
  // nothing of the run the table holds now.
  bool Known = false, OtherRun = false;
  RunningLocker.EnterUse();
  if (const int32_t i = FindRunningProcessW(Name); i >= 0) {
    Known = true;
    std::lock_guard<std::mutex> L(RowCS);
    TRunningProcessEntry& E = RunningProcesses[size_t(i)];
    OtherRun = RunID != 0 && E.RunID != 0 && E.RunID != RunID;
    if (!SilenceNote && !OtherRun) {
      E.LastContact = At;
      E.LastProgressW = Text;
      if (RunID != 0) E.RunID = RunID;
      if (SinceUTC > 0) E.StartedAt = SinceUTC;
      // Replies to the watch's enquiries carry no run ID; the run's own
      // reports come once it holds its job mutex.
      if (RunID != 0) E.Reported = true;
    }
  }
  RunningLocker.LeaveUse();
  SchedLocker.EnterUse();
  const int32_t Row = FindSchedProfileUTF8(NameU);
  if (Row >= 0) {
    std::lock_guard<std::mutex> L(RowCS);
    TScheduledProfile& R = SchedProfiles[size_t(Row)];
    const TDateTime LastImportant = R.schLastImportantProgressReceived;
    R.schLastStatusReceived = At;
    if (!Routine || (At - LastImportant) * 86400.0 > 10) R.schLastImportantProgressReceived = At;
    if (!TextU.empty() && TextU.find("Kein Kontakt seit") == std::string::npos)
      R.schLastRunResultUTF8.Set(TextU);
    // Marked running below only while its run is in the table.
    if (Ended && !SilenceNote && !OtherRun) R.schFlags &= uint8_t(~schRunning);
    R.schPipeNum = uint32_t(Pipe);
    if (Ended && SinceUTC > 0) R.schLastRun = SinceUTC;
  }
  SchedLocker.LeaveUse();
  if (Completed) CheckpointW(u"ProfileCompleted: " + Name);
  if (Known && !Ended && !SilenceNote) {
    SchedLocker.EnterUse();
    if (const int32_t R = FindSchedProfileUTF8(NameU); R >= 0) {
      std::lock_guard<std::mutex> L(RowCS);
      SchedProfiles[size_t(R)].schFlags |= schRunning;
    }
    SchedLocker.LeaveUse();
  }
  if (Completed) {
    TimerTrace(0, u" Profile " + Name + u" has completed, curschedidx=" + IntToStr(Row) + u", " +
                      Text + u".");
    // This process's own run threads report their ends themselves; the
    // table's shape changes in the main thread.
    if (Pipe != 0) ReportRunCompleted({Name, RunID, SinceLocal > 0 ? SinceLocal : Now(), Text});
  } else if (!Known && !SilenceNote && Pipe != 0 && IsCurrentThreadMain()) {
    // A run of another process that this scheduler did not start; one that
    // just ended is not taken up again.
    TimerTrace(4, u" Calling AddRunningProfileW for " + Name + u", Progress=" + Text);
    AddRunningProfileW(Name, SinceUTC > 0 ? SinceUTC : At, At, Row, RunID, true);
  }
}
