#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NamedMutex.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "Registry.h"
#include "SyncProfilePrepTestSupport.h"
#include "SyncProfileRunClass.h"
#include "TestSupport.h"

namespace {

// Converts to UTF-8 so that gtest can compare texts with plain literals and print them readably on
// failure.
std::string S(const UnicodeString& X) {
  return UTF8Encode(X);
}

// What the fake preparation does on its n-th call (the last entry repeats).
enum TStep { Refuse, RaiseSoft, Succeed };

// A run whose preparation and action phase follow a script, whose waits
// take no time (they add to SleptMs instead), and whose host logs nothing.
class TFakeRun : public TQuietRunLayer<tSyncProfileRun> {
public:
  using TQuietRunLayer<tSyncProfileRun>::TQuietRunLayer;
  // Must hold at least one entry, because PrepareSyncAndFileLists indexes it without checking for
  // an empty list.
  std::vector<TStep> Script{Succeed};
  int PrepCalls = 0;
  int64_t SleptMs = 0;
  std::vector<UnicodeString> MasksSeen, PrefixesSeen;
  // Called inside each preparation, before the scripted outcome takes effect, so a test can look
  // at or change the state in the middle of a run.
  std::function<void()> DuringPreparation;
  bool FinishingRaises = false;

  // Records the masks and prefix in force at each call, which is how the split test sees what each
  // part was given. They are stored before the step is carried out, so refused and raising calls
  // are recorded too.
  bool PrepareSyncAndFileLists(bool) override {
    // With the script {Refuse, Succeed}, call 0 refuses, call 1 succeeds and call 2 uses index
    // min(2, 1) = 1, so it succeeds again.
    const TStep Step = Script[std::min<size_t>(PrepCalls, Script.size() - 1)];
    ++PrepCalls;
    MasksSeen.push_back(FolderMasks);
    PrefixesSeen.push_back(ProgressPrefix);
    if (DuringPreparation) DuringPreparation();
    if (Step == RaiseSoft) throw EPrepException(u"listing broke");
    if (Step == Refuse) NotStartedMsg = u"Kann nicht auf linken Dateipfad zugreifen";
    return Step == Succeed;
  }
  // Leaves the state of a good run with nothing to copy. The prefix goes in front of the report so
  // that a split run shows which part wrote it.
  void Action(bool, bool&) override {
    ActionWasInvoked = true;
    WellRun = wrYes;
    LastRunReport = ProgressPrefix + u"Es gab nichts zu tun.";
    LastRunReportSet = true;
  }
  void DoSomeFinishingThings(bool FromDestroy) override {
    // Raises only once the action phase has run, so the failure comes after WellRun was set to
    // wrYes. Calls with FromDestroy set never raise, because an exception must not leave a
    // destructor.
    if (FinishingRaises && !FromDestroy && ActionWasInvoked) throw Exception(u"finishing broke");
  }
  void RunSleep(uint32_t Ms) override { SleptMs += Ms; }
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
  void SetUp() override {
    // The folders are set before the cache is dropped, so that values read under the previous
    // folders are not used in this test.
    RegStoreSetFolders(UTF8Decode(Tmp.File("reguser")), UTF8Decode(Tmp.File("regmachine")));
    RegStoreDropCache();
    SettingsRegistryKey = u"Software\\QVRunTest";
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    std::filesystem::create_directories(Tmp.File("left"));
    std::filesystem::create_directories(Tmp.File("right"));
  }
  void TearDown() override {
    // Tmp is a member and is destroyed only after TearDown, so the configuration path is still
    // valid while the settings are shut down.
    DoneQVUtilsSettings();
    RegStoreSetFolders(u"", u"");
    RegStoreDropCache();
  }
  std::unique_ptr<TFakeRun> MakeRun(const std::string& What) {
    auto P = tSyncProfilePrep::Create<TFakeRun>();
    // The process id separates parallel test processes. What separates the profiles within one
    // test, where the fixture address is the same, so two runs alive together need different
    // values.
    P->Name = UTF8Decode("RunTest " + What + " " + std::to_string(getpid()) + " " +
                         std::to_string(reinterpret_cast<uintptr_t>(this)));
    P->StoredLeftPath = UTF8Decode(Tmp.File("left"));
    P->StoredRightPath = UTF8Decode(Tmp.File("right"));
    P->LeftToRight = true;
    return P;
  }
  bool RunIt(TFakeRun& P, bool CanRunDisabled = false) {
    return P.Run(itNormal, true, false, false, CanRunDisabled, 1);
  }
  // Reads the file itself and not the settings object in memory, so a match proves that the text
  // was written out.
  std::string Config() { return ReadFileText(Tmp.File("cfg.ini")); }
  TempDir Tmp{"qv_run"};
};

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
    auto P = MakeRun(C.What);
    P->Script = C.Script;
    P->RetryProfile = C.Retry;
    P->MaximumReruns = C.MaxReruns;
    // Zero lies below the 10 s minimum wait, so each repetition adds 10000 ms. A profile that is
    // always refused with two reruns allowed gives 1 + 2 = 3 calls and two waits, 20000 ms in all.
    P->RetryAfterSeconds = 0;
    EXPECT_EQ(RunIt(*P), C.Result) << C.What;
    EXPECT_EQ(P->PrepCalls, C.Calls) << C.What;
    EXPECT_EQ(P->SleptMs, C.Slept) << C.What;
    // The last report is in the configuration on disk.
    EXPECT_NE(Config().find(S(P->LastRunReport)), std::string::npos) << C.What;
    if (C.Result) {
      EXPECT_EQ(S(P->LastRunReport), "Es gab nichts zu tun.") << C.What;
    } else {
      // rfind with position 0 can match only at the start of the text, so this is a test for a
      // prefix.
      EXPECT_EQ(S(P->LastRunReport).rfind("Nicht gestartet: ", 0), 0u) << S(P->LastRunReport);
      EXPECT_TRUE(P->ErrorHasOccurred()) << C.What;
    }
    // Nothing holds the profile's mutex after the run.
    EXPECT_FALSE(tSyncProfileRun::ProfileJobMutexIsHeld(P->Name)) << C.What;
  }
}

TEST_F(SyncProfileRunTest, ReportsOfRefusedAndRaisingPreparations) {
  auto P = MakeRun("soft");
  P->Script = {RaiseSoft};
  EXPECT_FALSE(RunIt(*P));
  const std::string R = S(P->LastRunReport);
  // The text after the @ is left open; only the start and the closing remark are fixed.
  EXPECT_EQ(R.rfind("Nicht gestartet: Error listing broke @ ", 0), 0u) << R;
  EXPECT_NE(R.find(", preparation not OK"), std::string::npos) << R;
  EXPECT_TRUE(P->ExceptionReport.empty()); // a soft exception makes no report

  auto Q = MakeRun("refused");
  Q->Script = {Refuse};
  EXPECT_FALSE(RunIt(*Q));
  EXPECT_EQ(S(Q->LastRunReport),
            "Nicht gestartet: Kann nicht auf linken Dateipfad zugreifen, preparation not OK");
}

TEST_F(SyncProfileRunTest, UnknownServerIsNeverRetried) {
  auto P = MakeRun("server");
  P->Script = {Refuse};
  P->RetryProfile = true;
  P->MaximumReruns = 5;
  // Set during the preparation, so the message is there when the run decides whether to repeat.
  // Without the special case, five allowed reruns would give six calls instead of one.
  P->DuringPreparation = [&] { P->LastErrorMsg = u"Server unknown"; };
  EXPECT_FALSE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 1);
}

TEST_F(SyncProfileRunTest, DisabledProfileIsSkippedUnlessAllowed) {
  auto P = MakeRun("disabled");
  P->Disabled = true;
  P->LastRunReport = u"old";
  EXPECT_FALSE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 0);
  // A skipped run must leave the previous report alone, so the user still sees the result of the
  // last real run.
  EXPECT_EQ(S(P->LastRunReport), "old");
  EXPECT_FALSE(P->RunWasIntended);
  EXPECT_TRUE(RunIt(*P, true));
  EXPECT_EQ(P->PrepCalls, 1);
}

// A second process that holds the profile's job mutex keeps the run from
// starting; when that process dies, the run goes ahead.
TEST_F(SyncProfileRunTest, ProfileHeldByAnotherProcessIsNotRun) {
  auto P = MakeRun("mutex");
  THoldingChild Child([&] {
    int64_t H = 0;
    std::unique_ptr<TNamedMutex> Lock;
    // release() keeps the lock from being freed when the lambda returns, and its non-null pointer
    // doubles as the success result. The mutex then stays held for as long as the child process
    // lives.
    return tSyncProfileRun::CreateJobMutex(P->Name, H, nullptr, &Lock) && Lock.release();
  });
  // The checks below mean nothing unless the child really holds the mutex, so the test stops here
  // if it does not.
  ASSERT_TRUE(Child.Held());
  EXPECT_TRUE(tSyncProfileRun::ProfileJobMutexIsHeld(P->Name));
  EXPECT_FALSE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 0);
  // A failed attempt must not leave a handle behind, or the second run on the same object would
  // start from a wrong state.
  EXPECT_EQ(P->JobMutex, 0);
  Child.Release();
  EXPECT_TRUE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 1);
}

TEST_F(SyncProfileRunTest, RunHoldsItsMutexWhileItRuns) {
  auto P = MakeRun("holds");
  bool HeldDuring = false;
  // Asked from within the preparation, the only moment at which the test has control while the run
  // is active.
  P->DuringPreparation = [&] { HeldDuring = tSyncProfileRun::ProfileJobMutexIsHeld(P->Name); };
  EXPECT_TRUE(RunIt(*P));
  EXPECT_TRUE(HeldDuring);
  EXPECT_FALSE(tSyncProfileRun::ProfileJobMutexIsHeld(P->Name));
  // Marked secondary objects neither take nor free the mutex.
  P->JobMutex = SecondaryJobMutexMarker;
  EXPECT_TRUE(P->CheckIfMutexOK());
  P->FreeMutex();
  EXPECT_EQ(P->JobMutex, SecondaryJobMutexMarker);
  // Takes the marker away again, so that the object is destroyed in its ordinary state.
  P->JobMutex = 0;
}

TEST_F(SyncProfileRunTest, DamagedSettingsAreRefusedBeforeThePreparation) {
  struct {
    const char* What;
    // Applied to an otherwise valid profile, so the report can come only from the one field that
    // was changed.
    std::function<void(TFakeRun&)> Damage;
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
         // A password is present here, so the check for a missing one passes and the text itself
         // is what gets refused.
         P.EncryptionLevel = 2;
         P.EncryptionPassword = u"@@";
       },
       "Nicht gestartet: Invalid Encryption Password - Please Re-Enter in Profile (ERunException)"},
  };
  for (const auto& C : Cases) {
    auto P = MakeRun(C.What);
    C.Damage(*P);
    EXPECT_FALSE(RunIt(*P)) << C.What;
    EXPECT_EQ(P->PrepCalls, 0) << C.What;
    // Only the start is compared, because a list of checkpoints follows the message.
    EXPECT_EQ(S(P->LastRunReport).rfind(C.Report, 0), 0u) << S(P->LastRunReport);
    EXPECT_NE(S(P->LastRunReport).find(", Checkpoints: "), std::string::npos);
    EXPECT_TRUE(P->Failed) << C.What;
  }
}

// A failure after the action phase went well (here in the finishing steps)
// is a failed run, not a success.
TEST_F(SyncProfileRunTest, FailureAfterAGoodActionPhaseIsNoSuccess) {
  auto P = MakeRun("late failure");
  P->FinishingRaises = true;
  EXPECT_FALSE(RunIt(*P));
  // The action phase had already set wrYes; the later exception has to turn this into wrNo.
  EXPECT_EQ(P->WellRun, wrNo);
  EXPECT_TRUE(P->Failed);
}

TEST_F(SyncProfileRunTest, SplitJobRunsOnePartPerPoolCharacter) {
  auto P = MakeRun("split");
  P->UseFolderMasks = true;
  // The ? is replaced by each pool character in turn: the pool "ab" gives the masks "ax" and "bx",
  // hence two preparations within a single Run call.
  P->StoredFolderMasks = u"?x";
  P->SplitJobWithFolderMask = true;
  P->CharacterPoolForFolderMask = u"ab";
  EXPECT_TRUE(RunIt(*P));
  // Stops the test on a wrong count, since the lines below index the recorded lists directly.
  ASSERT_EQ(P->PrepCalls, 2);
  EXPECT_EQ(S(P->MasksSeen[0]), "ax");
  EXPECT_EQ(S(P->MasksSeen[1]), "bx");
  EXPECT_EQ(S(P->PrefixesSeen[0]), "[ax] ");
  EXPECT_EQ(S(P->PrefixesSeen[1]), "[bx] ");
  // Each part overwrites the report, so the text of the last part remains.
  EXPECT_EQ(S(P->LastRunReport), "[bx] Es gab nichts zu tun.");

  // Folder name encryption rules out splitting, and the run has to end before the first part is
  // prepared.
  auto Q = MakeRun("split encrypted");
  Q->StoredFolderMasks = u"?x";
  Q->SplitJobWithFolderMask = true;
  Q->CharacterPoolForFolderMask = u"ab";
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
  const std::string Script = Tmp.File("before.sh");
  // The script ends each argument with a NUL byte. An argument can't contain one, so the
  // boundaries stay clear whatever quotes or spaces the names hold.
  WriteFileText(Script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                            Tmp.File("argv.out") + "'\n");
  chmod(Script.c_str(), 0755);
  // If a shell evaluated the second name, it would create a file called pwned; the checks at the
  // end of the loop look for it in the working directory and in the temporary folder.
  const char16_t* Names[] = {u"x\"; rm -rf ~; \"", u"$(touch pwned)", u"it's `id`"};
  for (const char16_t* N : Names) {
    for (const char16_t* Prefix : {u"", u"! "}) {
      auto P = MakeRun("before");
      P->Name += UnicodeString(u" ") + N;
      // The surrounding blanks are part of the test: the command must be found, and the "! "
      // prefix recognised, despite them.
      P->ExecuteBefore = u"  " + UnicodeString(Prefix) + UTF8Decode(Script) + u" $PROFILE $LEFT ";
      EXPECT_TRUE(RunIt(*P)) << S(P->LastRunReport);
      std::vector<std::string> Args;
      std::string Cur;
      // Splits the output at the NUL bytes: "a\0b\0" gives {"a", "b"}. Empty arguments would be
      // kept and would show up as a difference.
      for (char C : ReadFileText(Tmp.File("argv.out")))
        if (C == '\0') {
          Args.push_back(Cur);
          Cur.clear();
        } else {
          Cur += C;
        }
      const std::vector<std::string> Want = {S(P->Name), Tmp.File("left")};
      EXPECT_EQ(Args, Want) << S(N);
      EXPECT_FALSE(std::filesystem::exists("pwned"));
      EXPECT_FALSE(std::filesystem::exists(Tmp.File("pwned")));
    }
  }
}

TEST_F(SyncProfileRunTest, FailingRunBeforeCommandStopsAnUnattendedRun) {
  auto P = MakeRun("before fails");
  P->ExecuteBefore = u"/bin/sh -c \"exit 4\"";
  EXPECT_FALSE(RunIt(*P));
  EXPECT_EQ(P->PrepCalls, 0);
  EXPECT_TRUE(P->Failed);
  EXPECT_EQ(S(P->LastRunReport), "Error running \"before\" script");
  // Searches for the part before the quotation marks, so the check does not depend on how the file
  // stores quotes.
  EXPECT_NE(Config().find("Error running"), std::string::npos);
  // The log is dereferenced on the next line, so a missing one has to end the test here.
  ASSERT_TRUE(P->ActionsLog);
  EXPECT_EQ(S(P->ActionsLog->Text()).find("Exit Code=4") != std::string::npos, true);
}

TEST_F(SyncProfileRunTest, CommandLinesShownWithoutSecrets) {
  auto P = MakeRun("mask");
  // The third case is masked because the word equals this password, not because of the option in
  // front of it. The first two are recognised by their option names. The mask has five stars
  // whatever the length, so it does not give the length away.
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

TEST(SyncProfileRunObject, ReportTextsThatMeanFailure) {
  // The word "nichts" alone is harmless although it contains "nicht". In "nichts nicht" the second
  // word stands by itself, so the text counts as a failure.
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
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ResultTextMeansFailure(C.Text), C.Failure) << UTF8Encode(C.Text);
}

TEST(SyncProfileRunObject, DamagedTexts) {
  // A run of @ signs and the replacement character U+FFFD both count as damage, while a single @
  // inside ordinary text does not.
  EXPECT_TRUE(TextLooksDamaged(u"@@@"));
  EXPECT_TRUE(TextLooksDamaged(u"/a\uFFFDb"));
  EXPECT_FALSE(TextLooksDamaged(u""));
  EXPECT_FALSE(TextLooksDamaged(u"user@host"));
}

TEST(SyncProfileRunObject, JobMutexNamesAreSafe) {
  // The colon and the backslash are each moved up by 0x0600: 0x3A becomes U+063A and 0x5C becomes
  // U+065C. A backslash is not allowed in the name after the Global prefix, so one from a profile
  // name must not get through.
  EXPECT_EQ(
      UTF8Encode(tSyncProfileRun::JobMutexName(u"a:b\\c")),
      UTF8Encode(UnicodeString(u"Global\\quorvanta$zirb$profilerunningmutex$a\u063Ab\u065Cc")));
}

TEST(SyncProfileRunObject, PauseResumeKeepsTheFirstPauseTime) {
  auto P = tSyncProfilePrep::Create<TFakeRun>();
  // The argument true means resume and false means pause.
  P->PauseResume(true); // not paused: nothing
  EXPECT_FALSE(P->Paused);
  EXPECT_EQ(P->PausedSinceUTC, 0);
  P->PauseResume(false);
  EXPECT_TRUE(P->Paused);
  const TDateTime First = P->PausedSinceUTC;
  EXPECT_NE(First, 0);
  // Pausing again must not move the start time, or the length of the pause would be measured from
  // the wrong moment.
  P->PauseResume(false);
  EXPECT_EQ(P->PausedSinceUTC, First);
  P->PauseResume(true);
  EXPECT_FALSE(P->Paused);
  EXPECT_EQ(P->EnquireBufSize(), 1048576);
}

TEST(SyncProfileRunObject, WaitBeforeNextPassEndsAfterTheAllowedTime) {
  auto P = tSyncProfilePrep::Create<TFakeRun>();
  P->WaitMinutes = 0;
  TDateTime Start = 0;
  // A start time of 0 means that no wait has begun: the call stores the current time in Start,
  // sleeps for 3 s and returns true to go on waiting.
  EXPECT_TRUE(P->NotifyWaitBeforeNextPass(Start, nullptr));
  EXPECT_EQ(P->SleptMs, 3000);
  EXPECT_NE(Start, 0);
  // A TDateTime counts days, so 1/86400 is one second. RunSleep does not really wait, so the start
  // is moved back by hand to let the allowed 0 minutes run out.
  Start -= 1.0 / 86400; // a second has passed
  EXPECT_FALSE(P->NotifyWaitBeforeNextPass(Start, nullptr));
  // The total is unchanged, so the call that ends the wait does not sleep once more.
  EXPECT_EQ(P->SleptMs, 3000);
}

} // namespace
