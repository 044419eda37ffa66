/*
 * Runs profiles on threads of their own and lets the rest of the process find, question, pause and
 * abort them by name. RunProfileInThread puts an entry in the shared list and starts it; Execute
 * then loads the profile, publishes it in theProfile, runs it, reports the end and frees it.
 * Callers hold the list lock while they use a run's profile, and Execute takes that lock to
 * withdraw the pointer before freeing, so a profile in use cannot vanish. Finished entries stay
 * listed until PurgeFinishedRunThreads or AbortRunThreadsAndWait joins their threads.
 */
#include "SyncThread.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "Basics.h"
#include "DateUtils.h"
#include "ExitCodes.h"
#include "IEDproc.h"
#include "ProfileForSyncApp.h"
#include "QVApplication.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "RunOutcome.h"
#include "SyncAppBase.h"
#include "SyncMultiCom.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSettingsDefaults.h"
#include "Threads.h"
#include "UserIO.h"

std::atomic<TDateTime> LastRunThreadEndTime{0};

namespace {

// Re-entrant: list walks call PurgeFinishedRunThreads while holding it.
std::recursive_mutex& ListLock() {
  // Guards the list and the publishing and withdrawing of each theProfile. Only the run's own
  // thread writes that pointer, so Execute may read it without the lock, while other threads need
  // it.
  static std::recursive_mutex M;
  return M;
}
// Hands out the bare list without locking; whoever calls it must hold ListLock for as long as an
// entry is used.
std::vector<std::unique_ptr<TRunThread>>& List() {
  static std::vector<std::unique_ptr<TRunThread>> L;
  return L;
}

// The program's own Exception carries wide text, which is taken as it is; for another exception,
// such as std::bad_alloc, the bytes of what() are decoded.
UnicodeString MessageOf(const std::exception& E) {
  const auto* Ex = dynamic_cast<const Exception*>(&E);
  return Ex ? Ex->Message() : UTF8DecodeLenient(E.what());
}

// Writes when the log level is at least Level: at a log level of 5, lines of level 1 and 5 appear
// and those of level 10 do not. Text begins with a space because it is joined straight to the time
// stamp.
void TraceAt(int Level, const UnicodeString& Text) {
  if (TimerLogLevel.load() >= Level) TimerLogLine(DateTimeToStr(Now()) + Text);
}

// Running for the lookups: started, or running with its completion unsent.
bool IsRunning(const TRunThread& T) {
  // Set from construction on, so a name counts as taken while its profile is still loading and a
  // second start of it is refused.
  if (T.JustStarted) return true;
  return T.CompletedAt.load() == 0 && T.theProfile && !T.theProfile->ProfileCompletedMsgSent;
}

// The first entry of that name that still holds its profile.
TRunThread* FindWithProfile(const UnicodeString& Name) {
  // Entries that are still loading or have already given up their profile are passed over. The
  // result may be used only while the caller keeps holding the list lock.
  for (auto& T : List())
    if (T->ProfileName == Name && T->theProfile) return T.get();
  return nullptr;
}

// The last checkpoint tag of the run's main thread.
AnsiString LastTagOf(const TRunThread& T) {
  // RunThreadId is stored by the run thread itself, and the checkpoint text is looked up by that
  // ID, so the caller's own tags do not get mixed in.
  if (!T.theProfile) return AnsiString();
  return UTF8Encode(CheckpointTextOfThread(TThreadID(T.RunThreadId.load())));
}

// Work on a running profile in the calling thread, under the list lock, which
// keeps the profile alive; false when no thread runs it or its run ended.
bool WithRunningProfile(const UnicodeString& Name, const std::function<void(tProfile&)>& Work) {
  // The lock is held through all of Work, so a slow Work delays other users of the list and the
  // release of any finished profile. An exception from Work passes to the caller after the lock is
  // released.
  std::lock_guard<std::recursive_mutex> L(ListLock());
  TRunThread* T = FindWithProfile(Name);
  if (!T || T->theProfile->RunRequests.IsClosed()) return false;
  Work(*T->theProfile);
  return true;
}

// Goes over the input once and appends to a new string, so the ampersand of a replacement is not
// replaced again. Both kinds of quote are covered, which lets the result stand inside an attribute
// value too.
UnicodeString HtmlOf(const UnicodeString& S) {
  UnicodeString R;
  for (char16_t c : S) {
    const char16_t* E = c == u'&'    ? u"&amp;"
                        : c == u'<'  ? u"&lt;"
                        : c == u'>'  ? u"&gt;"
                        : c == u'"'  ? u"&quot;"
                        : c == u'\'' ? u"&#39;"
                                     : nullptr;
    if (E)
      R += E;
    else
      R += c;
  }
  return R;
}

void AbortProfile(tProfile& P) {
  // This run's own flag: the other runs and their locks go on.
  P.FullAbort = true;
  // Comes after the flag is set, so whoever is notified already finds the abort in place.
  P.NotifyTraversersAborting();
}

} // namespace

// Starts no thread: the caller can list the entry and set FromBrowser before Start. The creation
// time is kept so that Execute can tell how long the thread took to get going.
TRunThread::TRunThread(const UnicodeString& Name, bool AManualStart, int32_t ARunID,
                       TRunEndedHook OnEnded, TRunLoadedHook OnLoaded)
    : ProfileName(Name), ManualStart(AManualStart), RunID(ARunID), FOnEnded(std::move(OnEnded)),
      FOnLoaded(std::move(OnLoaded)) {
  ThreadCreatedAt = Now();
}

// Blocks until Execute has returned, so an entry must not be freed under the list lock while its
// thread may still want that lock. A thread that was never started is not joinable and is skipped.
TRunThread::~TRunThread() {
  if (FThread.joinable()) FThread.join();
}

// The thread works on this object directly; the join in the destructor keeps the object in being
// until the thread is done.
void TRunThread::Start() {
  FThread = std::thread([this] { Execute(); });
}

// Builds and reads the profile in private and publishes it as the last step. On a failure the
// local owner frees it, theProfile stays null, and the outcome is noted here, where it is still
// known how far the loading came.
bool TRunThread::PrepareProfile() {
  CheckpointAnsi("ThradsPrep " + UTF8Encode(ProfileName));
  bool Read = false;
  try {
    auto P = tSyncProfilePrep::Create<tProfile>(ProfileName);
    tProfile* Raw = P.get();
    // From here this thread answers what others ask of the run, and its
    // activity report is made from what it publishes; others find the
    // profile only once it is read and its first state published.
    Raw->RunRequests.Open();
    TraceAt(10, u" ReadFromRegistry: " + ProfileName);
    if (!Raw->ReadFromRegistry(false, true)) throw Exception(u"Cannot read profile " + ProfileName);
    // Separates the two outcomes below: an error before this point counts as profile not found,
    // one after it, such as an exception from the OnLoaded hook, as a failed run.
    Read = true;
    Raw->StartedInThread = true;
    if (FOnLoaded) FOnLoaded(*Raw);
    const TDateTime Started = Now();
    Raw->StartedAt = Started;
    RunStartedAt = Started;
    Raw->PublishReportState();
    // Needed just for the hand-over; reading the settings above happens without the lock, so a
    // slow load does not hold up lookups of other runs.
    std::lock_guard<std::recursive_mutex> L(ListLock());
    theProfile = P.release();
    return true;
  } catch (const std::exception& E) {
    TraceAt(1, u" Exception: " + MessageOf(E));
    NoteRunThreadOutcome(Read ? ecRunFailed : ecProfileNotFound);
    SendCompletion(MessageOf(E), 0);
    return false;
  }
}

// The hook takes precedence; without one the message goes to the clients of dmMultiCom, and with
// neither the report is dropped. Runs in the run thread, so the hook must cope with being called
// there.
void TRunThread::SendCompletion(const UnicodeString& Text, TDateTime LastRun) {
  if (FOnEnded) {
    FOnEnded(ProfileName, RunID, LastRun, Text);
  } else if (dmMultiCom) {
    // A run of a thread-runner process: its scheduler is elsewhere.
    dmMultiCom->SendCommandW(mcProgress, ProfileName, Text, false, RunID, true, LastRun, false,
                             mcAllClients);
  }
}

// The order at the end matters: requests are closed, the completion is sent, the profile is
// withdrawn under the lock and freed, and only then is CompletedAt set, which allows others to
// remove the entry.
void TRunThread::Execute() {
  // Turns true when the failure path has sent its completion, so the regular one further down is
  // not sent as well.
  bool Reported = false;
  RunThreadId = uint64_t(GetCurrentThreadId());
  // The setting's priority for the whole run: the commands it starts
  // inherit it.
  const int32_t Pri = ProgramSettings.ThreadPriority;
  // A setting outside the range from tpIdle to tpTimeCritical falls back to tpNormal.
  SetCallingThreadPriority(Pri >= tpIdle && Pri <= tpTimeCritical ? TThreadPriority(Pri)
                                                                  : tpNormal);
  try {
    TraceAt(1, u" Thread started for  " + ProfileName + u", Manual=" + (ManualStart ? u"1" : u"0"));
    if (ConsoleShowsRunDetails()) ConsoleMessage(u"*** Thread started for  " + ProfileName);
    // Times are counted in days, so the factor 86400 gives seconds. A start 12.7 seconds after
    // creation exceeds 10 and is logged as 12, as the fraction is cut off.
    const double Delay = (Now() - ThreadCreatedAt) * 86400.0;
    if (Delay > 10)
      TimerLogLine(u"RunThread starting delay: " + IntToStr(int64_t(Delay)) + u" sec");
    try {
      if (!PrepareProfile()) {
        ConsoleMessage(u"*** Unable to prepare profile  " + ProfileName);
        throw Exception(u"Can't prepare profile " + ProfileName);
      }
      theProfile->ProfileManualStart = ManualStart;
      // Cleared only once theProfile is set; the other way round there would be a moment in which
      // IsRunning says no for a run about to begin.
      JustStarted = false;
      TraceAt(10, u" Calling Run for Profile " + ProfileName);
      Checkpoint("RTXA1");
      const uint64_t StartTick = GetTickCount64();
      // Only with someone at the page to answer: the web GUI's own
      // question hook takes the run's questions to the browser.
      const bool Unattended = !(FromBrowser && WebActivity());
      if (!Unattended) TraceAt(1, u" Attended from the web GUI: " + ProfileName);
      const bool Result = theProfile->Run(itNormal, Unattended, !ManualStart, false, true, RunID);
      theProfile->PrintSummary(int64_t(GetTickCount64() - StartTick),
                               SummaryErrorCount(*theProfile));
      NoteRunThreadOutcome(RunOutcomeExitCode(*theProfile, Result));
    } catch (const std::exception& E) {
      Checkpoint("RTXAX");
      // Kept below a profile that could not be read, which is worse.
      NoteRunThreadOutcome(ecRunFailed);
      // Without this a run that failed to load would go on counting as running and block its name.
      JustStarted = false;
      if (theProfile) {
        theProfile->WellRun = wrNo;
        theProfile->LastRunReport = u"FEHLER (RunThread.Execute): " + MessageOf(E);
      }
      SendCompletion(MessageOf(E), theProfile ? theProfile->LastRun : 0);
      Reported = true;
    }
    // From here on WithRunningProfile refuses the run, although theProfile is still set until the
    // end has been reported.
    if (theProfile) theProfile->RunRequests.Close();
    try {
      // The run marks its completion as sent itself; the report to the
      // scheduler is this thread's.
      if (theProfile && !Reported) {
        Checkpoint("RTXAS1");
        if (theProfile->LastRunReport.empty())
          theProfile->LastRunReport = u"Profilausführung abgeschlossen.";
        SendCompletion(theProfile->LastRunReport, theProfile->LastRun);
        // Set after sending, so the name stays taken for FindRunThreadByName until the completion
        // has been handed over.
        theProfile->ProfileCompletedMsgSent = true;
      }
    } catch (const std::exception& E) {
      Checkpoint("RTXAXX");
      NoteRunThreadOutcome(ecRunFailed);
      SendCompletion(u"FEHLER (RunThread.Execute 2): " + MessageOf(E), 0);
    }
    tProfile* P = nullptr;
    {
      // Waits for anyone still working on the profile under the lock. Once the pointer is null no
      // lookup can reach it, so the delete below runs outside the lock and does not hold up the
      // list.
      std::lock_guard<std::recursive_mutex> L(ListLock());
      P = theProfile;
      theProfile = nullptr;
    }
    try {
      delete P;
    } catch (const std::exception& E) {
      CheckpointAnsi("RTXAFX:" + UTF8Encode(MessageOf(E)));
    }
    // Only the end of the run may still go to the scheduler.
    RunThreadProfileReleased = true;
    CompletedAt = Now();
  } catch (const std::exception& E) {
    CheckpointAnsi("RTXAF8X:" + UTF8Encode(MessageOf(E)));
    WriteExceptionLogEntry(E, u"TRunThread", nullptr);
  }
  // Covers the way through the outer handler. With CompletedAt left at 0 the entry would never be
  // purged, and AbortRunThreadsAndWait would use up its whole time on it.
  if (CompletedAt.load() == 0) CompletedAt = Now();
  JustStarted = false;
  LastRunThreadEndTime = Now();
  tSyncAppBase::CleanUpThreadVars();
}

// True means that the thread was started, not that the profile could be loaded; that and the
// result of the run arrive through OnEnded. A finished entry of the same name does not stand in
// the way.
bool RunProfileInThread(const UnicodeString& Name, bool ManualStart, int32_t RunID,
                        TRunEndedHook OnEnded, TRunLoadedHook OnLoaded, bool FromBrowser) {
  if (FindRunThreadByName(Name)) {
    ConsoleMessage(u"*** Already running: " + Name);
    return false;
  }
  PurgeFinishedRunThreads();
  TraceAt(10, u" Creating dmSyncThread for " + Name);
  auto T = std::make_unique<TRunThread>(Name, ManualStart, RunID, std::move(OnEnded),
                                        std::move(OnLoaded));
  // Stays valid after the move into the list: entries are removed only once CompletedAt is set,
  // which happens in the thread started below.
  TRunThread* Raw = T.get();
  Raw->FromBrowser = FromBrowser;
  {
    std::lock_guard<std::recursive_mutex> L(ListLock());
    List().push_back(std::move(T));
  }
  Raw->Start();
  TraceAt(5, u" RunProfile done for " + Name);
  return true;
}

// LastCheckpoint is left untouched when no running entry is found.
bool FindRunThreadByName(const UnicodeString& Name, AnsiString* LastCheckpoint) {
  std::lock_guard<std::recursive_mutex> L(ListLock());
  // Every entry of the name counts: a finished one may stand before a new run.
  for (auto& T : List())
    if (T->ProfileName == Name && IsRunning(*T)) {
      if (LastCheckpoint) *LastCheckpoint = LastTagOf(*T);
      return true;
    }
  return false;
}

// Counts a run until its profile is withdrawn, thus a little longer than FindRunThreadByName,
// which stops at the sent completion. Without Log the first hit ends the search; with it the whole
// list is printed.
bool AnyProfileRunningInThreads(bool Log) {
  std::lock_guard<std::recursive_mutex> L(ListLock());
  PurgeFinishedRunThreads();
  bool Any = false;
  for (auto& T : List())
    if (T->theProfile || T->JustStarted) {
      if (!Log) return true;
      if (!Any) ConsoleMessage(u"Active Profiles in Threads:");
      ConsoleMessage(T->ProfileName);
      Any = true;
    }
  return Any;
}

// Includes finished entries that have not been purged yet.
int32_t RunThreadCount() {
  std::lock_guard<std::recursive_mutex> L(ListLock());
  return int32_t(List().size());
}

// Entries are appended at the end, so the first one with a profile is the one started earliest;
// runs still loading are passed over.
void AbortFirstRunThread() {
  std::lock_guard<std::recursive_mutex> L(ListLock());
  for (auto& T : List())
    if (T->theProfile) {
      AbortProfile(*T->theProfile);
      return;
    }
}

// True says that the abort was requested, not that the run has ended. A run still loading gives
// false.
bool AbortRunThreadByName(const UnicodeString& Name) {
  std::lock_guard<std::recursive_mutex> L(ListLock());
  TRunThread* T = FindWithProfile(Name);
  if (!T) return false;
  AbortProfile(*T->theProfile);
  return true;
}

bool PauseResumeRunThreadByName(const UnicodeString& Name, bool Resume) {
  std::lock_guard<std::recursive_mutex> L(ListLock());
  TRunThread* T = FindWithProfile(Name);
  if (!T) return false;
  T->theProfile->PauseResume(Resume);
  return true;
}

UnicodeString GetRunThreadStatusText(const UnicodeString& Name) {
  UnicodeString Text;
  try {
    if (!WithRunningProfile(Name, [&Text](tProfile& P) {
          // The report is handed over as an owned object, which the smart pointer frees.
          std::unique_ptr<TStringList> Rep{P.RunThreadReport()};
          Text = Rep ? Rep->Text() : UnicodeString(u"Profile not running");
        }))
      return u"Profile not running";
  } catch (const std::exception& E) {
    return u"Activity report failed: " + MessageOf(E);
  }
  return Text;
}

// Failure is written only when the result is false; the same reason goes to the trace in either
// case.
bool RunThreadReportByName(const UnicodeString& Name, const UnicodeString& TimeText,
                           UnicodeString* Failure) {
  UnicodeString Why;
  try {
    if (WithRunningProfile(Name, [&TimeText](tProfile& P) { P.SaveThreadReport(TimeText); }))
      return true;
    Why = u"Profile not running: " + Name;
  } catch (const std::exception& E) {
    Why = u"Activity report of " + Name + u" failed: " + MessageOf(E);
  }
  TraceAt(1, u" RunThreadReportByName: " + Why);
  if (Failure) *Failure = Why;
  return false;
}

UnicodeString RunThreadsStatusHtml() {
  std::lock_guard<std::recursive_mutex> L(ListLock());
  PurgeFinishedRunThreads();
  UnicodeString R;
  for (auto& T : List()) {
    if (!T->theProfile) continue;
    // Caught per run, so one that fails adds an error line and the others are still listed.
    try {
      tProfile& P = *T->theProfile;
      // Names and texts are the users' own: as text, never as markup.
      R += u"<b>Run ID#" + IntToStr(T->RunID) + u": " + HtmlOf(T->ProfileName) + u"</b><br>";
      // Zero means that no start was published; the creation time of the thread then stands in.
      const TDateTime Started = T->RunStartedAt.load();
      R += u"Started At " + DateTimeToStr(Started > 0 ? Started : T->ThreadCreatedAt) + u"<br>";
      R += u"Running " + HtmlOf(UTF8DecodeLenient(LastTagOf(*T))) + u"<br>";
      const UnicodeString N = UTF8Decode(URLEncodeAnsi(UTF8Encode(T->ProfileName), 0, true));
      UnicodeString Status;
      {
        // Taken inside the list lock and held just for copying the text, so the run is not kept
        // waiting while the block is built.
        TCriticalSectionLock SL(*P.PrepStatusCritSec);
        Status = P.CurrentStatus;
      }
      R += HtmlOf(Status) + u"<br><a HREF=\"report_" + N +
           u"\">Diagnose Activity</a>  or  <a HREF=\"cancel_" + N + u"\">Cancel Job</a><br><br>";
    } catch (const std::exception& E) {
      R += u"Exception C: " + HtmlOf(MessageOf(E)) + u"<br>";
    }
  }
  return R.empty() ? UnicodeString(u"No more running profiles in this process.") : R;
}

// Frees entries whose profile is gone and whose end lies back more than one second, or three while
// several are listed. With two entries finished 2 seconds ago neither goes yet; a single one
// would.
void PurgeFinishedRunThreads() {
  std::unique_lock<std::recursive_mutex> L(ListLock());
  const TDateTime N = Now();
  auto& Li = List();
  for (size_t i = 0; i < Li.size();) {
    TRunThread& T = *Li[i];
    const TDateTime Done = T.CompletedAt.load();
    const double Wait = Li.size() <= 1 ? 1.0 : 3.0;
    if (Done > 0 && !T.theProfile && (N - Done) * 86400.0 > Wait) {
      // Taken out of the list before the join, so nobody can find it meanwhile. The next entry
      // moves up to the same index, hence no increment. If the caller holds the lock too, unlock
      // gives up just this function's hold.
      std::unique_ptr<TRunThread> Gone = std::move(Li[i]);
      Li.erase(Li.begin() + ptrdiff_t(i));
      // Freeing joins the thread, which is past every use of the lock.
      L.unlock();
      Gone.reset();
      L.lock();
      continue;
    }
    ++i;
  }
}

// Repeats the abort about every 100 ms, because a run still loading has no profile to abort in an
// earlier round. With MaxWaitMs 0 no abort is sent and only finished entries are freed.
bool AbortRunThreadsAndWait(int MaxWaitMs) {
  Checkpoint("SyncThreads.finalization begin");
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(MaxWaitMs);
  // Bounded: a run that ignores its abort is left after MaxWaitMs.
  while (std::chrono::steady_clock::now() < End) {
    bool Left = false;
    {
      std::lock_guard<std::recursive_mutex> L(ListLock());
      for (auto& T : List())
        if (T->theProfile) {
          AbortProfile(*T->theProfile);
          Left = true;
        } else if (T->JustStarted || T->CompletedAt.load() == 0) {
          Left = true;
        }
    }
    if (!Left) break;
    // The runs may wait for the main thread meanwhile.
    if (IsMainThread) Application()->ProcessMessages();
    // Slept without the list lock, which the runs need to publish or withdraw their profiles.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Collects the finished entries so that their threads are joined by the clear below, after the
  // lock has been released.
  std::vector<std::unique_ptr<TRunThread>> Done;
  bool AllEnded = true;
  {
    std::lock_guard<std::recursive_mutex> L(ListLock());
    auto& Li = List();
    for (size_t i = 0; i < Li.size();)
      if (Li[i]->CompletedAt.load() > 0 && !Li[i]->theProfile) {
        Done.push_back(std::move(Li[i]));
        Li.erase(Li.begin() + ptrdiff_t(i));
      } else {
        AllEnded = false;
        ++i;
      }
  }
  Done.clear();
  Checkpoint("SyncThreads.finalization done");
  return AllEnded;
}
