/*
 * Drives a profile run from start to finish and checks what it returns, reports, saves and leaves
 * behind. One test double scripts the preparation and the action phase and counts calls and waits;
 * a second one leaves both phases real. The fixture puts a registry store, a settings file and two
 * folders into a temporary folder, builds a scripted run on them and starts it with fixed
 * arguments. A test sets options and script first, then starts the run, then reads the counters,
 * the report and the flags on the same object. The tests without the fixture call single functions
 * or methods, with no settings file prepared.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NamedMutex.h"
#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "QVFolderTraverse.h"
#include "Registry.h"
#include "../SyncProfilePrepTestSupport.h"
#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"
#include "SyncRemoteListing.h"
#include "TestWords.h"
#include "UserIO.h"
#include "TestSupport.h"

namespace {

// What the fake preparation does on its n-th call (the last entry repeats).
enum TStep { Refuse, RaiseSoft, Succeed };

// A run whose preparation and action phase follow a script, whose waits
// take no time (they add to SleptMs instead), and whose host logs nothing.
class TFakeRun : public TQuietRunLayer<tSyncProfileRun> {
public:
  using TQuietRunLayer<tSyncProfileRun>::TQuietRunLayer;
  // Keep at least one entry here: the lookup clamps to the last index, and an empty vector has
  // none, so the first call would read out of range.
  std::vector<TStep> Script{Succeed};
  // Doubles as the index into Script, so it counts refused and raising calls as well as good ones.
  int PrepCalls = 0;
  // The sum over the whole life of the object. Two waits of 10 s read as 20000.
  int64_t SleptMs = 0;
  // Filled once per preparation call, so entry n belongs to call n, even when that call then
  // raises.
  std::vector<UnicodeString> MasksSeen, PrefixesSeen;
  // Runs in the middle of a run, which lets a test look at the state held at that moment (the
  // mutex) or set a flag the run reads afterwards.
  std::function<void()> DuringPreparation;
  bool FinishingRaises = false;

  // Records first, then calls the hook, then acts out the step. The hook therefore takes effect on
  // calls that refuse or raise too.
  bool PrepareSyncAndFileLists(bool) override {
    // With Script {Refuse, Succeed}, call 0 takes entry 0, call 1 takes entry 1, and call 5 takes
    // min(5, 1) = 1 again. The explicit size_t is needed because the two arguments differ in type.
    const TStep Step = Script[std::min<size_t>(PrepCalls, Script.size() - 1)];
    // Counted before anything below can throw, or a raising step would be repeated for ever and
    // the call count would be wrong.
    ++PrepCalls;
    MasksSeen.push_back(FolderMasks);
    PrefixesSeen.push_back(ProgressPrefix);
    if (DuringPreparation) DuringPreparation();
    if (Step == RaiseSoft) throw EPrepException(u"listing broke");
    // The run puts this text behind "Nicht gestartet: " in its report, where
    // ReportsOfRefusedAndRaisingPreparations looks for it.
    if (Step == Refuse) NotStartedMsg = u"Kann nicht auf linken Dateipfad zugreifen";
    return Step == Succeed;
  }
  // What each action phase saw, and the reports they end with (the last
  // one repeats).
  struct TSeen {
    // Taken at the moment the action phase starts, because the run puts paths and modes back
    // afterwards and the profile itself no longer shows them.
    UnicodeString Left, CopyTo;
    tMoveModes Move;
    bool ToInterim, FromInterim, ExactDeletes;
  };
  // Its size is also the number of action phases so far, which picks the report below.
  std::vector<TSeen> Actions;
  std::vector<UnicodeString> ActionReports{u"Es gab nichts zu tun."};
  // The pass found nothing to do when its report says so; false: the
  // report is a service's message that reads the same.
  bool ReportsNothingToDo = true;
  // Plays a phase that went well as far as flags and return value go. The run still judges the
  // report text: with "UNVOLLSTÄNDIG: ..." here, LockedFilesRuleAvoidsARerun expects the run to
  // return false.
  bool Action(bool, bool&) override {
    // Must come before the report is chosen, since the index is taken from the size after this
    // push.
    Actions.push_back({StoredLeftPath, CopyToRightPath, MoveFilesMode, NowCopyingToInterim,
                       NowCopyingFromInterim, ExactMirrorDeletes});
    ActionWasInvoked = true;
    WellRun = wrYes;
    // With two reports, the first phase has size 1 and takes index 0; a third has min(3, 2) - 1 =
    // 1 and repeats the last one.
    const UnicodeString& Report = ActionReports[std::min(Actions.size(), ActionReports.size()) - 1];
    LastRunReport = ProgressPrefix + Report;
    LastRunReportSet = true;
    // Compares the bare report, not LastRunReport, so a prefix such as "[bx] " does not hide that
    // there was nothing to do.
    NothingToDoReported = ReportsNothingToDo && Report == u"Es gab nichts zu tun.";
    return true;
  }
  // 0: the base behaviour; 1: the resumed upload leaves nothing to do;
  // 2: the resumption raises.
  int ResumeMode = 0;
  // Mode 2 throws before ContinueNormally is written; mode 1 sets it to false, which ends the run
  // before any preparation.
  void TryResumingLastPackageUpload(bool& ContinueNormally) override {
    if (ResumeMode == 2) throw Exception(u"resume broke");
    ContinueNormally = ResumeMode == 0;
  }
  // A continuous profile is stopped while it pauses between repetitions.
  bool StopInPause = false, StopNow = false;
  int Pauses = 0;
  // Raises the stop only once the run has reached a pause, so the first pass goes through
  // undisturbed and the abort is seen right after it.
  void WaitMinimumPause() override {
    ++Pauses;
    if (StopInPause) StopNow = true;
  }
  bool EnquireAborting() override { return StopNow; }
  // Never throws when called from destruction, where an escaping exception would end the process.
  // The ActionWasInvoked test limits the failure to runs that got past the action phase.
  void DoSomeFinishingThings(bool FromDestroy) override {
    if (FinishingRaises && !FromDestroy && ActionWasInvoked) throw Exception(u"finishing broke");
  }
  // Returns at once, so retry tests finish without waiting and can still check how long the run
  // meant to wait.
  void RunSleep(uint32_t Ms) override { SleptMs += Ms; }
  void NotifyVariousStatus(const UnicodeString&, bool) override {}
  bool EnquireCanSaveProfiles() override { return true; }
  bool EnquireLogging() override { return false; }
  UnicodeString EnquireLogPath() override { return UnicodeString(); }
  int32_t EnquireLogPathNameFormula() override { return 0; }
};

// The real preparation and action phase, with a host that logs nothing.
class TQuietHostRun : public TQuietRunLayer<tSyncProfileRun> {
public:
  using TQuietRunLayer<tSyncProfileRun>::TQuietRunLayer;
  // Preparation, action phase and waiting are not scripted in this class, so a test that uses it
  // has to put real files into both folders.
  void NotifyVariousStatus(const UnicodeString&, bool) override {}
  bool EnquireCanSaveProfiles() override { return true; }
  bool EnquireLogging() override { return false; }
  UnicodeString EnquireLogPath() override { return UnicodeString(); }
  int32_t EnquireLogPathNameFormula() override { return 0; }
};

// Every test has its own configuration file, and profiles named so that
// tests running in parallel never share a job mutex.
class SyncProfileRunTest : public ::testing::Test {
protected:
  // The registry folders are redirected before the cache is dropped, so that values cached by an
  // earlier test in the same process are not read in this one.
  void SetUp() override {
    RegStoreSetFolders(UTF8Decode(Tmp.File("reguser")), UTF8Decode(Tmp.File("regmachine")));
    RegStoreDropCache();
    SettingsRegistryKey = u"Software\\QVRunTest";
    // Config() reads this same path back, which is how a test sees what a run has really written
    // to disk.
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    std::filesystem::create_directories(Tmp.File("left"));
    std::filesystem::create_directories(Tmp.File("right"));
  }
  // Runs before the member Tmp is destroyed, so the folders still exist while the settings are
  // being closed.
  void TearDown() override {
    DoneQVUtilsSettings();
    RegStoreSetFolders(u"", u"");
    RegStoreDropCache();
  }
  // Two runs made with the same text inside one test get the same name and therefore the same job
  // mutex. They may follow each other, as in LockedFilesRuleAvoidsARerun, but must not overlap.
  std::unique_ptr<TFakeRun> MakeRun(const std::string& What) {
    auto P = tSyncProfilePrep::Create<TFakeRun>();
    // The process id separates test processes and the fixture's address separates fixtures alive
    // at the same time within one process.
    P->Name = UTF8Decode("RunTest " + What + " " + std::to_string(getpid()) + " " +
                         std::to_string(reinterpret_cast<uintptr_t>(this)));
    P->StoredLeftPath = UTF8Decode(Tmp.File("left"));
    P->StoredRightPath = UTF8Decode(Tmp.File("right"));
    P->LeftToRight = true;
    return P;
  }
  // Starts the run as one not coming from the scheduler. Tests of scheduled runs call Run
  // directly, with true as the third argument.
  bool RunIt(TFakeRun& P, bool CanRunDisabled = false) {
    return P.Run(itNormal, true, false, false, CanRunDisabled, 1);
  }
  // Opens the file anew on each call, so it shows what is on disk at that moment and not what the
  // settings object holds in memory.
  std::string Config() { return ReadFileText(Tmp.File("cfg.ini")); }
  // As a member it exists before SetUp and goes away after TearDown, which is what both rely on.
  TempDir Tmp{"qv_run"};
};

// A failing run makes at most 1 + MaxReruns preparation calls, with one wait between two calls.
// "always refused" with 2 reruns gives 3 calls and 2 waits, so 20000 ms.
TEST_F(SyncProfileRunTest, RetryRulesRepeatFailedRunsAsConfigured) {
  struct {
    const char* What;
    std::vector<TStep> Script;
    bool Retry;
    int32_t MaxReruns;
    int Calls;
    bool Result;
    int64_t Slept; // the wait before each repetition: at least 10 s
  } Cases[] = {
      {"succeeds", {Succeed}, true, 2, 1, true, 0},
      {"always refused", {Refuse}, true, 2, 3, false, 20000},
      {"refused then succeeds", {Refuse, Succeed}, true, 2, 2, true, 10000},
      {"raises then succeeds", {RaiseSoft, Succeed}, true, 2, 2, true, 10000},
      {"refused, no retry", {Refuse}, false, 2, 1, false, 0},
      {"refused, no reruns", {Refuse}, true, 0, 1, false, 0},
  };
  for (const auto& C : Cases) {
    // A new object for each case, because counters, waits and the last report would otherwise
    // carry over.
    auto P = MakeRun(C.What);
    P->Script = C.Script;
    P->RetryProfile = C.Retry;
    P->MaximumReruns = C.MaxReruns;
    // Zero on purpose: it lies below the lower limit, so the 10000 ms per repetition in the table
    // can come only from that limit.
    P->RetryAfterSeconds = 0;
    EXPECT_EQ(RunIt(*P), C.Result) << C.What;
    EXPECT_EQ(P->PrepCalls, C.Calls) << C.What;
    EXPECT_EQ(P->SleptMs, C.Slept) << C.What;
    // The last report is in the configuration on disk.
    EXPECT_NE(Config().find(S(P->LastRunReport)), std::string::npos) << C.What;
    if (C.Result) {
      EXPECT_EQ(S(P->LastRunReport), "Es gab nichts zu tun.") << C.What;
    } else {
      // rfind with position 0 can match at the start only, so a result of 0 means "begins with".
      // The same test for a prefix is used throughout these tests.
      EXPECT_EQ(S(P->LastRunReport).rfind("Nicht gestartet: ", 0), 0u) << S(P->LastRunReport);
      EXPECT_TRUE(P->ErrorHasOccurred()) << C.What;
    }
    // Nothing holds the profile's mutex after the run.
    EXPECT_FALSE(tSyncProfileRun::ProfileJobMutexIsHeld(P->Name)) << C.What;
  }
}

// Two folders that agree: the whole chain runs, through the real
// preparation and action phase, and ends well.
TEST_F(SyncProfileRunTest, RealCycleWithNothingToDo) {
  WriteFileText(Tmp.File("left/a.txt"), "same");
  WriteFileText(Tmp.File("right/a.txt"), "same");
  const auto T = std::filesystem::last_write_time(Tmp.File("left/a.txt"));
  // The right file was written later and could carry another time. Copying the left file's time
  // makes the pair agree in both content and time.
  std::filesystem::last_write_time(Tmp.File("right/a.txt"), T);
  auto P = tSyncProfilePrep::Create<TQuietHostRun>();
  P->Name = UTF8Decode("RunTest real " + std::to_string(getpid()));
  P->StoredLeftPath = UTF8Decode(Tmp.File("left"));
  P->StoredRightPath = UTF8Decode(Tmp.File("right"));
  P->LeftToRight = true;
  P->StoredFileMasks = u"*";
  // Nothing is scripted here, so the report is printed on failure as the first hint at which phase
  // went wrong.
  EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << S(P->LastRunReport);
  EXPECT_EQ(P->WellRun, wrYes);
  EXPECT_TRUE(P->ActionWasInvoked);
  EXPECT_FALSE(P->ErrorHasOccurred()) << S(P->LastRunReport);
  EXPECT_FALSE(tSyncProfileRun::ProfileJobMutexIsHeld(P->Name));
}

TEST_F(SyncProfileRunTest, ReportsOfRefusedAndRaisingPreparations) {
  auto P = MakeRun("soft");
  P->Script = {RaiseSoft};
  EXPECT_FALSE(RunIt(*P));
  const std::string R = S(P->LastRunReport);
  // The text right after "@ " is left unchecked, so the start of the report and its ending are
  // matched separately.
  EXPECT_EQ(R.rfind("Nicht gestartet: Error listing broke @ ", 0), 0u) << R;
  EXPECT_NE(R.find(", preparation not OK"), std::string::npos) << R;
  EXPECT_TRUE(P->ExceptionReport.empty()); // a soft exception makes no report

  auto Q = MakeRun("refused");
  // A refusal carries no exception text, so this report has no varying part and can be compared
  // whole.
  Q->Script = {Refuse};
  EXPECT_FALSE(RunIt(*Q));
  EXPECT_EQ(S(Q->LastRunReport),
            "Nicht gestartet: Kann nicht auf linken Dateipfad zugreifen, preparation not OK");
}

// A run that copied everything but locked files is not repeated when the
// profile avoids reruns for locked files.
TEST_F(SyncProfileRunTest, LockedFilesRuleAvoidsARerun) {
  // Both passes use the same counts, 3 copied and 1 with access problems out of 4 to copy, so the
  // option alone decides between 1 call and 1 + 2 = 3 calls.
  for (bool Avoid : {true, false}) {
    auto P = MakeRun("locked");
    P->RetryProfile = true;
    P->MaximumReruns = 2;
    P->AvoidLockedFilesRerun = Avoid;
    // The run only borrows this object through CurrentSR; the unique_ptr here stays the owner.
    auto Results = std::make_unique<tSyncResults>(P->IgnoreDeletionErrors);
    P->CurrentSR = Results.get();
    P->CurrentSR->FilesCopiedL2R = 3;
    P->CurrentSR->FilesWithAccessProblems = 1;
    P->LeftFileCountToCopy = 4;
    P->ActionReports = {u"UNVOLLSTÄNDIG: 3 kopiert, 1 Zugriffsproblem"};
    // Avoiding the rerun does not turn the run into a success: an incomplete copy returns false
    // either way.
    EXPECT_FALSE(RunIt(*P));
    EXPECT_EQ(P->PrepCalls, Avoid ? 1 : 3) << Avoid;
    // Results is declared after P and so is destroyed first. Without this line P would be left
    // with a pointer to a freed object during its own destruction.
    P->CurrentSR = nullptr;
  }
}

// A preparation that asks for a complete repetition every time does not
// keep the run going for ever.
TEST_F(SyncProfileRunTest, CompleteRepetitionsAreBounded) {
  auto P = MakeRun("complete rerun");
  // Set again on each call, so clearing the flag between passes does not end the repetitions; only
  // the limit can.
  P->DuringPreparation = [&] { P->NeedToReRunCompletely = true; };
  // The result is ignored on purpose: the number of passes is the point here.
  RunIt(*P);
  // The first pass plus the allowed repetitions. They are not retries after a failure, so no wait
  // is added to SleptMs.
  EXPECT_EQ(P->PrepCalls, 1 + MaxCompleteReruns);
  EXPECT_EQ(P->SleptMs, 0);
}

// With infinite reruns the scheduler plans the retry of a scheduled run.
TEST_F(SyncProfileRunTest, InfiniteRerunsOfAScheduledRunGoToTheScheduler) {
  auto P = MakeRun("infinite");
  P->Script = {Refuse};
  P->RetryProfile = P->InfiniteReruns = true;
  // The third argument marks the run as scheduled. Instead of sleeping and trying again, the run
  // returns after the first refusal and leaves ScheduleARetry set for its caller.
  EXPECT_FALSE(P->Run(itNormal, true, true, false, false, 1));
  EXPECT_EQ(P->PrepCalls, 1);
  EXPECT_TRUE(P->ScheduleARetry);
  EXPECT_EQ(P->SleptMs, 0);
}

TEST_F(SyncProfileRunTest, UnknownServerIsNeverRetried) {
  auto P = MakeRun("server");
  P->Script = {Refuse};
  P->RetryProfile = true;
  P->MaximumReruns = 5;
  // Set inside the preparation, before the refusal is returned, so the run already sees it when it
  // decides about a retry. One call is expected although 5 reruns are allowed.
  P->DuringPreparation = [&] { P->ServerNotKnown = true; };
  EXPECT_FALSE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 1);
}

// A run becomes unattended when that is proposed or when the profile asks for it. The profile's
// wish gives way for a dangerous profile, unless the scheduler started it.
TEST_F(SyncProfileRunTest, UnattendedModeDecision) {
  struct {
    const char* What;
    bool Always, Dangerous, Proposed, FromScheduler, Unattended;
  } Cases[] = {
      {"proposed", false, false, true, false, true},
      {"attended", false, false, false, false, false},
      {"always", true, false, false, false, true},
      // The question's default answer (no) keeps a dangerous profile started
      // by hand attended.
      {"always, dangerous", true, true, false, false, false},
      {"always, dangerous, scheduled", true, true, false, true, true},
  };
  for (const auto& C : Cases) {
    auto P = MakeRun(C.What);
    P->AlwaysUnattended = C.Always;
    // The two options are switched together, and this pair is what counts as dangerous in the
    // table.
    P->ExactMirrorDeletes = P->UA_DeleteFiles = C.Dangerous;
    P->DecideUnattendedMode(C.Proposed, C.FromScheduler);
    EXPECT_EQ(P->RunningUnattended, C.Unattended) << C.What;
  }
}

TEST_F(SyncProfileRunTest, DisabledProfileIsSkippedUnlessAllowed) {
  auto P = MakeRun("disabled");
  P->Disabled = true;
  // A recognisable old report shows that a skipped run leaves it alone.
  P->LastRunReport = u"old";
  EXPECT_FALSE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 0);
  EXPECT_EQ(S(P->LastRunReport), "old");
  // Tells a caller that false here means "skipped" and not "tried and failed".
  EXPECT_FALSE(P->RunWasIntended);
  EXPECT_EQ(CurrentThreadAbortFlag, nullptr);
  // The thread's protocol log carries the run's name, valid as a file name.
  const std::string LogName = S(ThreadProtocolLogName());
  EXPECT_EQ(LogName.rfind("-RUNNING-" + S(P->Name) + " (started ", 0), 0u) << LogName;
  EXPECT_EQ(LogName.find(':'), std::string::npos) << LogName;
  // The same object runs again with the permission given, so an earlier skip must not leave
  // anything that blocks a later run.
  EXPECT_TRUE(RunIt(*P, true));
  EXPECT_EQ(P->PrepCalls, 1);
  // Neither way out leaves the thread pointing at the object's abort flag.
  EXPECT_EQ(CurrentThreadAbortFlag, nullptr);
}

// A second process that holds the profile's job mutex keeps the run from
// starting; when that process dies, the run goes ahead.
TEST_F(SyncProfileRunTest, ProfileHeldByAnotherProcessIsNotRun) {
  auto P = MakeRun("mutex");
  // Takes the mutex in the other process. Lock.release() gives up ownership without unlocking;
  // otherwise the unique_ptr would free the mutex as soon as this function returned. The non-null
  // pointer also serves as the "true" of the result.
  THoldingChild Child([&] {
    int64_t H = 0;
    std::unique_ptr<TNamedMutex> Lock;
    return tSyncProfileRun::CreateJobMutex(P->Name, H, nullptr, &Lock) && Lock.release();
  });
  // An assertion that stops the test: without a held mutex the refusal below would prove nothing.
  ASSERT_TRUE(Child.Held());
  EXPECT_TRUE(tSyncProfileRun::ProfileJobMutexIsHeld(P->Name));
  EXPECT_FALSE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 0);
  // A run that could not get the mutex keeps 0, so it has nothing to free later.
  EXPECT_EQ(P->JobMutex, 0);
  Child.Release();
  EXPECT_TRUE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 1);
}

TEST_F(SyncProfileRunTest, RunHoldsItsMutexWhileItRuns) {
  auto P = MakeRun("holds");
  bool HeldDuring = false;
  // Asked from inside the preparation, because before and after the run the answer must be false.
  P->DuringPreparation = [&] { HeldDuring = tSyncProfileRun::ProfileJobMutexIsHeld(P->Name); };
  EXPECT_TRUE(RunIt(*P));
  EXPECT_TRUE(HeldDuring);
  EXPECT_FALSE(tSyncProfileRun::ProfileJobMutexIsHeld(P->Name));
  // Marked secondary objects neither take nor free the mutex.
  P->JobMutex = SecondaryJobMutexMarker;
  // Succeeds on the marker alone, and FreeMutex then leaves the marker in place. A secondary
  // object can therefore go through the same calls without touching the lock of the main one.
  EXPECT_TRUE(P->CheckIfMutexOK());
  P->FreeMutex();
  EXPECT_EQ(P->JobMutex, SecondaryJobMutexMarker);
  // Back to the value of a run without a mutex, so that the object is destroyed in its ordinary
  // state.
  P->JobMutex = 0;
}

// Each case damages one valid profile in one respect. All are expected to fail before the first
// preparation call, so no file list is built from a damaged path, mask or password.
TEST_F(SyncProfileRunTest, DamagedSettingsAreRefusedBeforeThePreparation) {
  struct {
    const char* What;
    std::function<void(TFakeRun&)> Damage;
    // Only the beginning of the report: the run adds ", Checkpoints: " and more after it, which is
    // checked separately.
    const char* Report;
  } Cases[] = {
      {"no password", [](TFakeRun& P) { P.EncryptionLevel = 1; },
       "Nicht gestartet: Missing Encryption Password - Please Re-Enter in Profile (ERunException)"},
      {"left path", [](TFakeRun& P) { P.StoredRightPath += u"/\uFFFD"; },
       "Nicht gestartet: Invalid Base Path(s) (ERunException)"},
      {"masks", [](TFakeRun& P) { P.StoredFileMasks = u"*.t\uFFFDt"; },
       "Nicht gestartet: Invalid File Mask(s) (ERunException)"},
      {"bad password",
       [](TFakeRun& P) {
         P.EncryptionLevel = 2;
         P.EncryptionPassword = u"@@";
       },
       "Nicht gestartet: Invalid Encryption Password - Please Re-Enter in Profile (ERunException)"},
      // Never a plain copy reported as success.
      {"compress slice by slice up to a size limit",
       [](TFakeRun& P) {
         P.CompressIndividuallyR = true;
         P.PartialFileUpdating = true;
         P.MaxPackageSize = 1 << 20;
       },
       "Nicht gestartet: Zipped or encrypted copies are not available in this version"},
      {"legacy encryption",
       [](TFakeRun& P) {
         P.EncryptionLevel = 2;
         P.EncryptionPassword = u"a good password";
       },
       "Nicht gestartet: Zipped or encrypted copies are not available in this version"},
      {"zip packages to an interim folder on the Internet",
       [](TFakeRun& P) {
         P.UseZIPPackages = true;
         P.IntermediateRightPath = u"ftp://user@example.invalid/interim/";
       },
       "Nicht gestartet: Zipped or encrypted copies are not available in this version"},
      {"encrypted slice archives up to a size limit",
       [](TFakeRun& P) {
         P.EncryptionLevel = 3;
         P.EncryptionPassword = u"a good password";
         P.PartialFileUpdating = true;
         P.MaxPackageSize = 1 << 20;
       },
       "Nicht gestartet: Zipped or encrypted copies are not available in this version"},
  };
  for (const auto& C : Cases) {
    auto P = MakeRun(C.What);
    // Applied after MakeRun, since MakeRun would overwrite the paths with valid ones.
    C.Damage(*P);
    EXPECT_FALSE(RunIt(*P)) << C.What;
    EXPECT_EQ(P->PrepCalls, 0) << C.What;
    EXPECT_EQ(S(P->LastRunReport).rfind(C.Report, 0), 0u) << S(P->LastRunReport);
    EXPECT_NE(S(P->LastRunReport).find(", Checkpoints: "), std::string::npos);
    EXPECT_TRUE(P->Failed) << C.What;
  }
}

// A failure after the action phase went well (here in the finishing steps)
// is a failed run, not a success.
TEST_F(SyncProfileRunTest, FailureAfterAGoodActionPhaseIsNoSuccess) {
  auto P = MakeRun("late failure");
  // The scripted action phase has already set WellRun to wrYes by then, so the run has to take
  // that back to wrNo.
  P->FinishingRaises = true;
  EXPECT_FALSE(RunIt(*P));
  EXPECT_EQ(P->WellRun, wrNo);
  EXPECT_TRUE(P->Failed);
}

// Stage one copies from the left folder to the interim folder, stage two from the interim folder
// onwards. The run borrows the profile's own fields for this, so each has to be put back, also
// when stage one ends incomplete and stage two never starts.
TEST_F(SyncProfileRunTest, InterimCopyRunsTwoStagesAndRestoresTheProfile) {
  struct {
    const char* What;
    const char16_t* FirstReport;
    bool ContinueIncomplete;
    size_t Stages;
  } Cases[] = {
      {"complete", u"12 Dateien kopiert", false, 2},
      {"incomplete", u"UNVOLLSTÄNDIG: 3 kopiert", false, 1},
      {"incomplete, go on", u"UNVOLLSTÄNDIG: 3 kopiert", true, 2},
  };
  const UnicodeString Interim = UTF8Decode(Tmp.File("interim"));
  std::filesystem::create_directories(Tmp.File("interim"));
  for (const auto& C : Cases) {
    auto P = MakeRun(C.What);
    const UnicodeString Left = P->StoredLeftPath;
    // The leading blanks are part of the test: the action phase must see the path without them.
    P->IntermediateRightPath = u"  " + Interim;
    P->ContinueAfterInterimIncomplete = C.ContinueIncomplete;
    P->MoveFilesMode = mmCopy;
    P->ExactMirrorDeletes = P->WarnMoving = true;
    // Stage one takes the first report and stage two the second. The first alone decides whether
    // there is a stage two.
    P->ActionReports = {C.FirstReport, u"5 Dateien kopiert"};
    RunIt(*P);
    // Stops the test on a wrong count, because the lines below index into Actions.
    ASSERT_EQ(P->Actions.size(), C.Stages) << C.What;
    EXPECT_TRUE(P->Actions[0].ToInterim);
    EXPECT_EQ(S(P->Actions[0].CopyTo), S(Interim));
    EXPECT_EQ(S(P->Actions[0].Left), S(Left));
    if (C.Stages == 2) {
      EXPECT_TRUE(P->Actions[1].FromInterim);
      // The interim folder has become the source, and the target override from stage one has to be
      // empty again.
      EXPECT_EQ(S(P->Actions[1].Left), S(Interim));
      EXPECT_EQ(P->Actions[1].Move, mmDeleteIdenticalSource);
      EXPECT_FALSE(P->Actions[1].ExactDeletes);
      EXPECT_TRUE(P->Actions[1].CopyTo.empty());
    }
    // The profile is as it was before the run.
    EXPECT_EQ(S(P->StoredLeftPath), S(Left)) << C.What;
    EXPECT_EQ(P->MoveFilesMode, mmCopy);
    EXPECT_TRUE(P->ExactMirrorDeletes && P->WarnMoving);
    EXPECT_FALSE(P->NowCopyingToInterim || P->NowCopyingFromInterim);
    EXPECT_TRUE(P->CopyToRightPath.empty());
  }
}

TEST_F(SyncProfileRunTest, ResumedPackageUploadComesFirst) {
  auto P = MakeRun("resume done");
  P->LastRunReport = u"Fehler beim Kopieren, Neuversuch nötig: x";
  // The resumption reports that nothing is left to do, so the run returns false without a
  // preparation call. ResultsShownOrUnattendedFinishedOK is what tells this ending from a failure.
  P->ResumeMode = 1;
  EXPECT_FALSE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 0);
  EXPECT_TRUE(P->ResultsShownOrUnattendedFinishedOK);

  auto Q = MakeRun("resume then run");
  Q->LastRunReport = u"Fehler beim Kopieren, Neuversuch nötig: x";
  EXPECT_TRUE(RunIt(*Q));
  EXPECT_EQ(Q->PrepCalls, 1);

  // An exception that escapes the cycle is reported by the run itself.
  auto R = MakeRun("resume raises");
  R->LastRunReport = u"Fehler beim Kopieren, Neuversuch nötig: x";
  // This exception comes from outside the preparation, so the report starts with "FEHLER (Run): "
  // and not with "Nicht gestartet: ".
  R->ResumeMode = 2;
  EXPECT_FALSE(RunIt(*R));
  EXPECT_EQ(S(R->LastRunReport), "FEHLER (Run): resume broke @ 00000000");
  EXPECT_TRUE(R->Failed);
  EXPECT_EQ(R->WellRun, wrNo);
  // The mutex must be given back on the exception path too, or the profile could not be started
  // again.
  EXPECT_FALSE(tSyncProfileRun::ProfileJobMutexIsHeld(R->Name));
}

TEST_F(SyncProfileRunTest, ContinuousProfileStopsWhenAbortedInItsPause) {
  auto P = MakeRun("continuous");
  P->ContinuousSync = true;
  // The first pause sets StopNow, the next EnquireAborting call then answers true, and the run
  // ends after one pass.
  P->StopInPause = true;
  P->RetryProfile = true;
  // Reruns are allowed so that the single preparation call also shows that an abort is not
  // followed by a retry.
  P->MaximumReruns = 3;
  RunIt(*P);
  EXPECT_EQ(P->PrepCalls, 1);
  EXPECT_EQ(P->Pauses, 1);
  // A continuous profile keeps its mutex when the run returns.
  EXPECT_NE(P->JobMutex, 0);
  EXPECT_TRUE(tSyncProfileRun::ProfileJobMutexIsHeld(P->Name));
  // The run leaves the mutex held, so the test has to free it itself.
  P->FreeMutex();
  EXPECT_FALSE(tSyncProfileRun::ProfileJobMutexIsHeld(P->Name));
}

TEST_F(SyncProfileRunTest, ScheduledRunOutsideItsTimeWindowLeavesTheReport) {
  auto P = MakeRun("window");
  P->ScheduledNormally = true;
  P->TimeWindow.UseTimeWindow = true;
  // A window of an hour that starts in six hours.
  const double Frac = Now() - std::floor(Now());
  // Times are fractions of a day. At 20:24 Frac is 0.85, so MinTime is 1.10 wrapped to 0.10
  // (02:24) and MaxTime is about 0.142 (03:24). Between 17:00 and 18:00 the window spans midnight
  // and MinTime is the larger one; the present time is outside it in that case too.
  P->TimeWindow.MinTime = std::fmod(Frac + 0.25, 1.0);
  P->TimeWindow.MaxTime = std::fmod(Frac + 0.25 + 1.0 / 24, 1.0);
  P->LastRunReport = u"12 Dateien kopiert";
  // Returns false without a preparation call. The old report has to survive, since a run that
  // never started has nothing to say about the last one.
  EXPECT_FALSE(P->Run(itNormal, true, true, false, false, 1));
  EXPECT_EQ(P->PrepCalls, 0);
  EXPECT_EQ(S(P->LastRunReport), "12 Dateien kopiert");
}

TEST_F(SyncProfileRunTest, RealTimeRunWithNothingToDoKeepsTheLastReport) {
  auto P = MakeRun("realtime");
  P->UsingRealTimeData = true;
  // This is the text the run puts back: the action phase overwrites LastRunReport with "Es gab
  // nichts zu tun." in between.
  P->PrevRunReport = u"12 Dateien kopiert";
  // A fixed value that differs from the present time, so an updated LastRun would show.
  P->LastRun = 45000;
  EXPECT_TRUE(RunIt(*P));
  EXPECT_EQ(S(P->LastRunReport), "12 Dateien kopiert");
  EXPECT_EQ(P->LastRun, 45000);
  EXPECT_TRUE(P->NothingDoneActually);
}

// A report that only reads like "nothing to do" (a service's message of
// those words) is no run without work: its report is kept.
TEST_F(SyncProfileRunTest, RealTimeRunKeepsAReportThatOnlyReadsLikeNothingToDo) {
  auto P = MakeRun("realtime words");
  P->UsingRealTimeData = true;
  // The text stays the same and only NothingToDoReported turns false, so the run must go by that
  // flag and not by the words.
  P->ReportsNothingToDo = false;
  P->PrevRunReport = u"12 Dateien kopiert";
  P->LastRun = 45000;
  RunIt(*P);
  EXPECT_EQ(S(P->LastRunReport), "Es gab nichts zu tun.");
  EXPECT_FALSE(P->NothingDoneActually);
}

TEST_F(SyncProfileRunTest, SplitJobRunsOnePartPerPoolCharacter) {
  auto P = MakeRun("split");
  P->UseFolderMasks = true;
  // The "?" is replaced by one pool character per part: "?x" with the pool "ab" gives "ax", then
  // "bx", each with its own preparation.
  P->StoredFolderMasks = u"?x";
  P->SplitJobWithFolderMask = true;
  P->CharacterPoolForFolderMask = u"ab";
  EXPECT_TRUE(RunIt(*P));
  ASSERT_EQ(P->PrepCalls, 2);
  EXPECT_EQ(S(P->MasksSeen[0]), "ax");
  EXPECT_EQ(S(P->MasksSeen[1]), "bx");
  EXPECT_EQ(S(P->PrefixesSeen[0]), "[ax] ");
  EXPECT_EQ(S(P->PrefixesSeen[1]), "[bx] ");
  // The parts share one LastRunReport, so the last part's text is what remains.
  EXPECT_EQ(S(P->LastRunReport), "[bx] Es gab nichts zu tun.");

  auto Q = MakeRun("split encrypted");
  Q->StoredFolderMasks = u"?x";
  Q->SplitJobWithFolderMask = true;
  Q->CharacterPoolForFolderMask = u"ab";
  // Splitting needs readable folder names, so this combination is refused before any part starts.
  Q->FilenameEncryption = Q->FoldernameEncryption = true;
  EXPECT_FALSE(RunIt(*Q));
  EXPECT_EQ(Q->PrepCalls, 0);
  EXPECT_EQ(S(Q->NotStartedMsg)
                .rfind("Job splitting with folder masks cannot be combined with "
                       "folder name encryption. (",
                       0),
            0u)
      << S(Q->NotStartedMsg);
}

// The run-before command gets the profile name and the paths as single
// arguments, whatever they hold.
TEST_F(SyncProfileRunTest, RunBeforeCommandGetsAwkwardNamesAsSingleArguments) {
  const std::string Script = WriteArgvScript(Tmp);
  // A double quote that would close a quoted argument, a command substitution, and an apostrophe
  // with backticks: each would break apart or be carried out if the name were pasted into a shell
  // line as it is.
  const char16_t* Names[] = {u"x\"; rm -rf ~; \"", u"$(touch pwned)", u"it's `id`"};
  for (const char16_t* N : Names) {
    // The command can be written with or without a leading "!", and both forms must pass on the
    // same arguments.
    for (const char16_t* Prefix : {u"", u"! "}) {
      auto P = MakeRun("before");
      P->Name += UnicodeString(u" ") + N;
      // Blanks before and after the command must not produce additional arguments.
      P->ExecuteBefore = u"  " + UnicodeString(Prefix) + UTF8Decode(Script) + u" $PROFILE $LEFT ";
      EXPECT_TRUE(RunIt(*P)) << S(P->LastRunReport);
      const std::vector<std::string> Want = {S(P->Name), Tmp.File("left")};
      EXPECT_EQ(ArgvWritten(Tmp), Want) << S(N);
      // A shell that carried out the substitution would create this file in its working folder, so
      // both likely places are looked at.
      EXPECT_FALSE(std::filesystem::exists("pwned"));
      EXPECT_FALSE(std::filesystem::exists(Tmp.File("pwned")));
    }
  }
}

// The run-after placeholders: a report that holds a server's text is one
// argument too.
TEST_F(SyncProfileRunTest, RunAfterPlaceholdersAreSingleArguments) {
  const std::string Script = WriteArgvScript(Tmp);
  auto P = MakeRun("after");
  // For a network path the drive placeholder yields server and share: "\\nas\share\dir" becomes
  // "\\nas\share".
  P->RealLeftPath = u"\\\\nas\\share\\dir";
  P->LastRunReport = u"UNVOLLSTÄNDIG: 550 \"; rm -rf ~; \"";
  for (const char16_t* Prefix : {u"", u"!"}) {
    // Called directly, without a run, so the placeholders come from the report and path set just
    // above.
    ASSERT_TRUE(P->ExecProfileCommand(Prefix + UTF8Decode(Script) + u" $RESULT $MSG $LEFTDRIVE",
                                      P->CommandPlaceholders(true)));
    // Three placeholders must give exactly three arguments, although the report holds blanks,
    // quotes and semicolons. $RESULT is BAD because of the report text.
    const std::vector<std::string> Want = {"BAD", S(P->LastRunReport), "\\\\nas\\share"};
    EXPECT_EQ(ArgvWritten(Tmp), Want);
  }
  P->LastRunReport = u"Es gab nichts zu tun.";
  ASSERT_TRUE(
      P->ExecProfileCommand(UTF8Decode(Script) + u" $RESULT", P->CommandPlaceholders(true)));
  EXPECT_EQ(ArgvWritten(Tmp), std::vector<std::string>{"GOOD"});
}

TEST_F(SyncProfileRunTest, FailingRunBeforeCommandStopsAnUnattendedRun) {
  auto P = MakeRun("before fails");
  // A command that starts and ends with a code other than 0; the code must reach the actions log.
  P->ExecuteBefore = u"/bin/sh -c \"exit 4\"";
  EXPECT_FALSE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 0);
  EXPECT_TRUE(P->Failed);
  EXPECT_EQ(S(P->LastRunReport), "Error running \"before\" script");
  EXPECT_NE(Config().find("Error running"), std::string::npos);
  // Stops the test when there is no log, because the next line uses the pointer.
  ASSERT_TRUE(P->ActionsLog);
  EXPECT_NE(S(P->ActionsLog->Text()).find("Exit Code=4"), std::string::npos);

  auto Q = MakeRun("before missing");
  // A command that cannot be started at all. The failure is logged with the command line, so the
  // value behind /PASS= has to be masked there as well.
  Q->ExecuteBefore = u"/nonexistent/tool /PASS=secret";
  EXPECT_FALSE(RunIt(*Q));
  EXPECT_EQ(Q->PrepCalls, 0);
  ASSERT_TRUE(Q->ActionsLog);
  const std::string Lines = S(Q->ActionsLog->Text());
  EXPECT_NE(Lines.find("Fehler beim Ausführen von /nonexistent/tool /PASS=*****"),
            std::string::npos)
      << Lines;
  EXPECT_EQ(Lines.find("secret"), std::string::npos) << Lines;
}

TEST_F(SyncProfileRunTest, CommandLinesShownWithoutSecrets) {
  auto P = MakeRun("mask");
  // The third case depends on this: "--key" is masked because its value equals the profile's
  // password, while the first two are masked because of the switch in front.
  P->EncryptionPassword = u"hunter22";
  struct {
    const char16_t* In;
    const char* Out;
  } Cases[] = {
      {u"tool /PASS=secret x", "tool /PASS=***** x"},
      {u"tool -ftppwd=abc", "tool -ftppwd=*****"},
      {u"tool --key hunter22 y", "tool --key ***** y"},
      {u"tool plain", "tool plain"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(S(P->CommandForLog(C.In)), C.Out) << S(C.In);
}

TEST_F(SyncProfileRunTest, UnattendedDeleteAllRule) {
  struct {
    // At 110 the rule passes whatever the other columns say. At 100 it needs deletions allowed,
    // usable deletions folders, and either a local left side or the setting as exactly "YES";
    // "yes" in small letters is not enough. At 99 even "YES" does not help.
    int32_t Percent;
    bool Allowed, IntoFolder, FoldersOK;
    const char16_t* Left;
    const char16_t* Setting;
    bool Ok;
  } Cases[] = {
      {99, true, true, true, u"/a", u"YES", false},       // below the limit
      {100, false, true, true, u"/a", u"YES", false},     // deletions not allowed
      {110, true, false, false, u"ftp://h/a", u"", true}, // 110: always
      {100, true, true, true, u"/a", u"", true},          // deletions folder on a local side
      {100, true, true, true, u"ftp://h/a", u"", false},  // the folder is on a URL side
      {100, true, true, true, u"ftp://h/a", u"yes", false},
      {100, true, true, true, u"ftp://h/a", u"YES", true},
      {100, true, true, false, u"/a", u"", false}, // a deletions folder not usable
      // A local folder whose name holds "://" is still on a local side.
      {100, true, true, true, u"/data/x://y", u"", true},
  };
  for (const auto& C : Cases) {
    auto P = MakeRun("delete all");
    // Written for each case, also when empty, because the settings last for the whole test and an
    // earlier "YES" would still apply.
    WriteSettingValue(u"UnattendedDeleteAllIsOK_IfDelPercIs100", C.Setting, u"Main");
    P->UnattendedDeleteMaxPercent = C.Percent;
    P->UA_DeleteFiles = C.Allowed;
    P->DoMoveDeletedFilesIntoFolder = C.IntoFolder;
    P->LeftFolderForDeletedFilesOK = P->RightFolderForDeletedFilesOK = C.FoldersOK;
    P->LeftToRight = true;
    P->ThisLeftPath = C.Left;
    // The side as the run finds it from its path.
    P->SetSideCapabilities(false, CapabilitiesOfSide(C.Left, P->LeftFTPSettings));
    EXPECT_EQ(P->DeleteAllUnattendedIsOK(), C.Ok)
        << C.Percent << " " << S(C.Left) << " " << S(C.Setting);
  }
}

TEST_F(SyncProfileRunTest, UserSpecificMutexNames) {
  // Taken before the setting is written, so it is the name without the user's part.
  const UnicodeString Plain = tSyncProfileRun::JobMutexName(u"p");
  WriteSettingValue(u"UserSpecificMutexes", u"1", u"Main");
  const std::string Own = S(tSyncProfileRun::JobMutexName(u"p"));
  EXPECT_EQ(Own.rfind(S(Plain) + "$", 0), 0u) << Own;
  // The search starts behind the plain part, which holds the backslash of "Global\" itself. The
  // user's part must not add another.
  EXPECT_EQ(Own.find('\\', S(Plain).size()), std::string::npos) << Own;
}

TEST(SyncProfileRunObject, RightManglingFlags) {
  auto P = tSyncProfilePrep::Create<TFakeRun>();
  // A new entry for each check, so that flags set by an earlier call cannot mix with the ones
  // expected.
  TFileListEntry E;
  P->CompressIndividuallyR = true;
  P->EncryptionLevel = 2;
  P->StoreTimestampInFileNameR = true;
  P->SetRightManglingFlagsFromProfileOptions(&E);
  // Separate bits added up: 0x10 + 0x200 + 0x8 = 0x218.
  EXPECT_EQ(E.Flags, 0x10u + 0x200u + 0x8u);
  TFileListEntry F;
  P->CompressIndividuallyR = false;
  P->StoreTimestampInFileNameR = false;
  P->EncryptionLevel = 1;
  P->SetRightManglingFlagsFromProfileOptions(&F);
  // With both other options off, encryption level 1 alone accounts for two bits: 0x100 + 0x80 =
  // 0x180.
  EXPECT_EQ(F.Flags, 0x100u + 0x80u);
  TFileListEntry Folder;
  // Encryption is still on at this point, yet a folder entry must get no flags.
  Folder.SetIsFolderLeft(true);
  P->SetRightManglingFlagsFromProfileOptions(&Folder);
  EXPECT_EQ(Folder.Flags, 0u);
}

TEST(SyncProfileRunObject, ReportTextsThatMeanFailure) {
  // Pairs that fix the rule from both sides: "nichts" alone is harmless but "nichts nicht" is a
  // failure, "unvollständig" counts in small letters too, and the end of a time window is a
  // failure only if the text also speaks of an error.
  struct {
    const char16_t* Text;
    bool Failure;
  } Cases[] = {
      {u"UNVOLLSTÄNDIG: 3 kopiert", true},
      {u"Es gab nichts zu tun.", false},
      {u"Nicht gestartet: x", true},
      {u"abgebrochen", true},
      {u"Zugriff verweigert", true},
      {u"Fehler", true},
      {u"12 Dateien kopiert", false},
      {u"nichts nicht", true},
      {u"", false},
      {u"PFADE NICHT VERFÜGBAR, 0 kopiert", true},
      {u"Ende des Zeitfensters: 3 kopiert (1.5MB) von 5", false},
      {u"Ende des Zeitfensters: 3 kopiert von 5, Fehler bei 1 Dateien", true},
      {u"Nur 3 kopiert (2.0kB) von 5", false},
      {u"3 kopiert (1.5MB), 1 Konflikt, 2 gelöscht", false},
      {u"Vorgang unvollständig", true},
      {u"Probleme beim Lesen", true},
      {u"Konnte Netzwerkverbindung nicht herstellen", true},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ResultTextMeansFailure(C.Text), C.Failure) << UTF8Encode(C.Text);
}

TEST(SyncProfileRunObject, DamagedTexts) {
  // A text of nothing but "@" counts as damaged, while one "@" inside "user@host" does not. One
  // replacement character U+FFFD anywhere is enough.
  EXPECT_TRUE(TextLooksDamaged(u"@@@"));
  EXPECT_TRUE(TextLooksDamaged(u"/a\uFFFDb"));
  EXPECT_FALSE(TextLooksDamaged(u""));
  EXPECT_FALSE(TextLooksDamaged(u"user@host"));
}

TEST(SyncProfileRunObject, JobMutexNamesAreSafe) {
  // Both characters move up by 0x600: ":" (0x3A) becomes U+063A and "\" (0x5C) becomes U+065C. The
  // backslash after "Global" belongs to the fixed part and stays.
  EXPECT_EQ(
      UTF8Encode(tSyncProfileRun::JobMutexName(u"a:b\\c")),
      UTF8Encode(UnicodeString(u"Global\\quorvanta$zirb$profilerunningmutex$a\u063Ab\u065Cc")));
}

TEST(SyncProfileRunObject, PauseResumeKeepsTheFirstPauseTime) {
  auto P = tSyncProfilePrep::Create<TFakeRun>();
  P->PauseResume(true); // not paused: nothing
  EXPECT_FALSE(P->Paused);
  EXPECT_EQ(P->PausedSinceUTC, 0);
  P->PauseResume(false);
  EXPECT_TRUE(P->Paused);
  const TDateTime First = P->PausedSinceUTC;
  EXPECT_NE(First, 0);
  // A second pause request while already paused must not restart the clock, so the time stays
  // exactly equal.
  P->PauseResume(false);
  EXPECT_EQ(P->PausedSinceUTC, First);
  P->PauseResume(true);
  EXPECT_FALSE(P->Paused);
  EXPECT_EQ(P->EnquireBufSize(), 1048576);
}

TEST(SyncProfileRunObject, WaitBeforeNextPassEndsAfterTheAllowedTime) {
  auto P = tSyncProfilePrep::Create<TFakeRun>();
  P->WaitMinutes = 0;
  // Zero means "not waiting yet": the first call fills in the present time, and the caller hands
  // the same variable in again on later calls.
  TDateTime Start = 0;
  EXPECT_TRUE(P->NotifyWaitBeforeNextPass(Start, nullptr));
  // One call waits 3000 ms and returns true, even with WaitMinutes at 0, because no time has
  // passed yet.
  EXPECT_EQ(P->SleptMs, 3000);
  EXPECT_NE(Start, 0);
  // A day is 1.0, so 1/86400 is one second. Moving the start back replaces a real wait.
  Start -= 1.0 / 86400; // a second has passed
  EXPECT_FALSE(P->NotifyWaitBeforeNextPass(Start, nullptr));
  // Unchanged: the call that ends the waiting does not sleep once more.
  EXPECT_EQ(P->SleptMs, 3000);
}

// A stop from another thread tells the sides' traversers while the run puts
// wrappers in and takes them out, and frees and re-makes the sides. Under
// ThreadSanitizer a side read unguarded, or freed while the stop uses it,
// shows as a report.
TEST(SyncProfileRunObject, StopFromAnotherThreadWhileTheSidesAreSwapped) {
  struct TCase {
    const char* Name;
    // Has to leave the run with both traversers in place again, since it is applied thousands of
    // times to the same object.
    std::function<void(TFakeRun&)> Swap;
  };
  const TCase Cases[] = {
      {"cache traversers in and out",
       [](TFakeRun& P) {
         P.MakeCacheTraverser(false, true, true, false);
         P.FinishUsingCacheTraverser();
       }},
      {"remote listing put back",
       [](TFakeRun& P) {
         // The listing is wrapped around the traverser already there, and
         // FinishUsingRemoteListings has to bring that one back for the next round.
         P.LeftTraverser = new tQVRemoteListingTraverse(nullptr, P.LeftTraverser, u"/l");
         P.RightTraverser = new tQVRemoteListingTraverse(nullptr, P.RightTraverser, u"/r");
         P.FinishUsingRemoteListings();
       }},
      {"sides freed and made again",
       [](TFakeRun& P) {
         // The sides are gone after this call, so new ones must follow at once or the next round
         // would start without them.
         P.FreeStuff(false, false, false);
         P.LeftTraverser = new tQVWindowsFolderTraverse();
         P.RightTraverser = new tQVWindowsFolderTraverse();
       }},
      {"a copier's own traversers made and freed",
       [](TFakeRun& P) {
         // Relies on the copier added before the loop starts.
         TFileCopyClass& C = *P.Copiers[0];
         EXPECT_NE(C.GetPrivateLeftTraverser(0), nullptr);
         EXPECT_NE(C.GetPrivateRightTraverser(0), nullptr);
         C.FreePrivateTraversers();
       }},
  };
  TempDir Dir("qvstopswap");
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto P = tSyncProfilePrep::Create<TFakeRun>();
    P->LeftTraverser = new tQVWindowsFolderTraverse();
    P->RightTraverser = new tQVWindowsFolderTraverse();
    P->LeftToRight = true;
    P->RealLeftPath = UTF8Decode(Dir.path());
    P->RealRightPath = UTF8Decode(Dir.path());
    // Added last, because its settings are built from the direction and paths the run holds at
    // this point.
    P->Copiers.push_back(std::make_unique<TFileCopyClass>(P->BuildCopySettings(), P.get()));
    std::atomic<bool> Done{false};
    std::atomic<int> Stops{0};
    // Uses P, Done and Stops by reference, so the thread must be joined before they go out of
    // scope.
    std::thread Stopper([&] {
      while (!Done) {
        // The run's own, not the quiet layer's that tells nothing.
        P->tSyncProfileRun::NotifyTraversersAborting();
        ++Stops;
      }
    });
    // Enough rounds that the stop meets every step of a swap.
    for (int Round = 0; Round < 2000 || (Stops < 100 && Round < 200000); ++Round)
      C.Swap(*P);
    // Must come before the join, or the thread would never leave its loop and the join would wait
    // for ever.
    Done = true;
    Stopper.join();
    // The loop goes on past 2000 rounds until 100 stops are counted, with 200000 rounds as the
    // limit. Fewer stops mean the limit was reached and the two threads hardly met.
    EXPECT_GE(Stops, 100);
  }
}

} // namespace
