// The services of the preparation: destination folders, collected names,
// memory saving, the reports of an unreachable side, and the default
// answers of the host hooks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "DateUtils.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "../SyncProfileTestSupport.h"
#include "../RemoteSideTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Both sides are plain local folders here; tests that need a remote side put their own traverser
// in. Tmp comes before the log, which writes into it, and so is destroyed after it.
class PrepHooks : public ::testing::Test {
protected:
  void SetUp() override {
    P.LeftTraverser = new tQVWindowsFolderTraverse();
    P.RightTraverser = new tQVWindowsFolderTraverse();
  }
  std::string LogText() { return Log.Text(); }
  const TempDir Tmp{"qvhooks"};
  tSyncProfilePrep P{u"Job"};
  ThreadLogCapture Log{Tmp.File("run.log")};
};

TEST_F(PrepHooks, DestinationFoldersAreMadeAndBooked) {
  // The test supplies the list itself, so that the bookings can be counted afterwards.
  P.CreatedFolders = std::make_unique<TThreadsafeStringList>(u"CreatedFolders");
  int32_t Counter = 0;
  const std::string Deep = Tmp.File("a/b/c");
  EXPECT_TRUE(P.SyncMakeSurePathExists(UTF8Decode(Deep), Counter, true, true));
  EXPECT_TRUE(fs::is_directory(Deep));
  // None of a, b and c existed, so each level counts once in the counter and once in the list.
  EXPECT_EQ(Counter, 3);
  EXPECT_EQ(P.CreatedFolders->Count(), 3);
  // Existing folders are not counted again.
  Counter = 0;
  // The counter was set back first, so a 0 here means that this call made nothing.
  EXPECT_TRUE(P.SyncMakeSurePathExists(UTF8Decode(Deep), Counter, false, true));
  EXPECT_EQ(Counter, 0);
}

TEST_F(PrepHooks, FolderThatIsAFileIsReported) {
  ASSERT_TRUE(WriteFileText(Tmp.File("f"), "keep"));
  int32_t Counter = 0;
  EXPECT_FALSE(P.SyncMakeSurePathExists(UTF8Decode(Tmp.File("f")), Counter, true, true));
  // The file in the way is neither replaced nor emptied by the failed attempt.
  EXPECT_EQ(ReadFileText(Tmp.File("f")), "keep");
  // The search stops before the number, because the error code itself is not part of what is
  // tested.
  EXPECT_NE(LogText().find("Unable to create folder " + Tmp.File("f") + ", error code "),
            std::string::npos)
      << LogText();
  EXPECT_NE(LogText().find("The item exists as a file, not as a folder."), std::string::npos);
}

TEST_F(PrepHooks, DetailedTraceOfFolderCreation) {
  // The logging setting is shared by the whole program. It is put back right after the call and
  // before the expectations, so that it does not affect other tests.
  const int32_t Saved = ProgramSettings.Logging;
  ProgramSettings.Logging = 0x2023;
  int32_t Counter = 0;
  P.SyncMakeSurePathExists(UTF8Decode(Tmp.File("t")), Counter, false, true);
  ProgramSettings.Logging = Saved;
  EXPECT_NE(LogText().find(": SyncMakeSurePathExists(" + Tmp.File("t") + ")"), std::string::npos);
  EXPECT_NE(LogText().find(": SyncMakeSurePathExists done. Result=TRUE"), std::string::npos);
}

TEST_F(PrepHooks, FilteredNamesStopAtAHundred) {
  P.FilteredItems = std::make_unique<TThreadsafeStringList>(u"FilteredItems");
  P.FilteredByTraverser = 0;
  for (int i = 0; i < 105; ++i)
    P.AddFilteredFile(u"/f" + IntToStr(int64_t(i)), nullptr, false);
  // The names 0 to 99 are listed, the next one adds "etc." at index 100, and the remaining four
  // add no entry: 101 in all. The counter does not stop there and reaches 105.
  EXPECT_EQ(P.FilteredItems->Count(), 101);
  EXPECT_EQ(UTF8Encode(P.FilteredItems->Strings(99)), "/f99");
  EXPECT_EQ(UTF8Encode(P.FilteredItems->Strings(100)), "etc.");
  EXPECT_EQ(P.FilteredByTraverser.load(), 105);
  // A duplicate that may occur is neither listed nor counted.
  P.AddFilteredFile(u"/f1", nullptr, true);
  EXPECT_EQ(P.FilteredByTraverser.load(), 105);
  // The same name without the permission to occur twice counts again, from 105 to 106, although
  // the list is full.
  P.AddFilteredFile(u"/f1", nullptr, false);
  EXPECT_EQ(P.FilteredByTraverser.load(), 106);
}

TEST_F(PrepHooks, CorrectedAndInvalidNamesFromSeveralThreads) {
  // Both lists start out missing, so the four threads also compete for creating them. Each thread
  // adds 50 names to each list; fewer than 200 would mean that an entry, or a whole list, got
  // lost.
  P.CorrectedFiles.reset();
  P.InvalidFiles.reset();
  std::vector<std::thread> Threads;
  for (int t = 0; t < 4; ++t)
    Threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        P.AddCorrectedFile(u"c");
        P.AddInvalidFile(u"i");
      }
    });
  for (std::thread& T : Threads)
    T.join();
  // Stops the test if a list was not made, since the next lines go through both pointers.
  ASSERT_TRUE(P.CorrectedFiles && P.InvalidFiles);
  EXPECT_EQ(P.CorrectedFiles->Count(), 200);
  EXPECT_EQ(P.InvalidFiles->Count(), 200);
}

TEST_F(PrepHooks, MemorySavingWithoutAnInternetSideDoesNothing) {
  P.LastSaveMemoryTick = 0;
  // The call is forced, so the interval is no reason to skip it. The tick staying 0 shows that the
  // call returns before it starts a new interval.
  P.HandleMemorySaving(true, false);
  EXPECT_FALSE(P.PauseExtraThreads.load());
  EXPECT_EQ(P.LastSaveMemoryTick, 0);
}

TEST_F(PrepHooks, RightSideReportOutsideTheMainThreadComposesNoMessage) {
  P.RunningUnattended = false;
  P.RetryFileList = false;
  // Joined at once, so the two reports run one after the other and the fields can be read here
  // without a lock.
  std::thread([&] { P.ReportRightPathInaccessible(true, false, u"/gone/right"); }).join();
  // Away from the main thread the right side's report leaves the message empty, while the left
  // side's report below does compose one.
  EXPECT_TRUE(P.TraverserErrorMsg.empty());
  std::thread([&] { P.ReportLeftPathInaccessible(true, false, u"/gone/left"); }).join();
  EXPECT_NE(UTF8Encode(P.TraverserErrorMsg).find("Kann nicht auf linken Dateipfad zugreifen:\n"),
            std::string::npos);
  EXPECT_TRUE(P.Failed);
  EXPECT_TRUE(P.HadAccessProblems);
  // The left report came second, yet the text of the right one remains: the first reason is kept.
  EXPECT_EQ(UTF8Encode(P.NotStartedMsg), "kann nicht auf rechten Dateipfad zugreifen");
}

TEST_F(PrepHooks, HostHookDefaults) {
  P.LeftToRight = true;
  P.RightToLeft = false;
  // The answers on moved files and on the two directions follow from these three settings; the
  // lists of answers further down are expected without any hook of the host.
  P.MVAction = mvaAdjustOnLeft;
  EXPECT_FALSE(P.EnquireOnlyAdjustingMovedFiles());
  EXPECT_TRUE(P.EnquireAdjustingMovedFilesOnLeftSide());
  EXPECT_TRUE(P.EnquireShowingLeftToRightFiles());
  EXPECT_FALSE(P.EnquireShowingRightToLeftFiles());
  const bool TrueOnes[] = {P.NotifyShowFailedPaths(),
                           P.EnquireShowingMovedFiles(),
                           P.EnquireShowingFilesToDelete(),
                           P.EnquireStoreSelectionsForRightSide(),
                           P.EnquireDetectMovedLeftToRight(),
                           P.EnquireDetectMovedRightToLeft(),
                           P.EnquirePreviewOK()};
  for (bool B : TrueOnes)
    EXPECT_TRUE(B);
  const bool FalseOnes[] = {P.NotifyFindWriteableLogFolder(),
                            P.EnquireShowingOnlyMovedFiles(),
                            P.EnquireShowingUnaffectedFiles(),
                            P.EnquireShowingOnlyMatchingFilenames(),
                            P.EnquireShowingOnlyOrphans(),
                            P.EnquireShowingOnlyFilesToDelete(),
                            P.EnquireShowingOnlyUnaffectedFiles(),
                            P.EnquireAborting(),
                            P.CanPromptForVolumes()};
  for (bool B : FalseOnes)
    EXPECT_FALSE(B);
  // The largest 32-bit signed value, so in practice there is no limit unless a host sets one.
  EXPECT_EQ(P.EnquireMaxUnattendedErrors(), 2147483647);
  EXPECT_EQ(P.EnquireMaxFileErrors(), 2147483647);
  // The address of the profile's own flag and not a copy, so whoever holds it sees a later abort.
  EXPECT_EQ(P.EnquireAbortFlag(), &P.FullAbort);
}

// An Internet side that wants to give memory back.
class TSavingTraverser : public TRemoteSideFake {
public:
  // This answer is what makes HandleMemorySaving go on to pause the threads, unlike in the test
  // without an Internet side.
  bool CanSaveMemory() override { return true; }
};

TEST_F(PrepHooks, MemorySavingPausesTheExtraThreadsWithinBounds) {
  TSavingTraverser Saving;
  // P only borrows this object, which ends with the test body while P lives on in the fixture; the
  // pointer is therefore cleared in the last line.
  P.TrueLeftTraverser = &Saving;
  // One extra thread that pauses when asked.
  P.AliveExtraThreadCount = 1;
  P.PausedExtraThreadCount = 0;
  std::atomic<bool> Stop{false};
  bool SawPause = false;
  // Plays the extra thread: it reports itself as paused for as long as the request stands.
  // SawPause is a plain bool and is read only after the join.
  std::thread Extra([&] {
    while (!Stop) {
      const bool Pause = P.PauseExtraThreads.load();
      SawPause = SawPause || Pause;
      P.PausedExtraThreadCount = Pause ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  P.HandleMemorySaving(true, false);
  Stop = true;
  Extra.join();
  EXPECT_TRUE(SawPause);
  // The request must be withdrawn when the call returns, or the extra threads would stay paused.
  EXPECT_FALSE(P.PauseExtraThreads.load());
  EXPECT_GT(P.LastSaveMemoryTick, 0);
  EXPECT_EQ(LogText().find("FAILED TO PAUSE"), std::string::npos);

  // A thread that never pauses: the wait ends after about 3 s, the request
  // is withdrawn and the 5-second interval starts anew.
  P.PausedExtraThreadCount = 0;
  // The helper thread has ended but is still counted as alive, so nobody answers the request.
  P.LastSaveMemoryTick = 0;
  const auto Start = std::chrono::steady_clock::now();
  P.HandleMemorySaving(true, false);
  const auto Took = std::chrono::steady_clock::now() - Start;
  // Leaves room above the wait of about 3 s and still catches a wait without an end.
  EXPECT_LT(Took, std::chrono::seconds(5));
  EXPECT_FALSE(P.PauseExtraThreads.load());
  EXPECT_NE(LogText().find("*** FAILED TO PAUSE EXTRA THREADS ***"), std::string::npos);
  const int64_t Tick = P.LastSaveMemoryTick;
  EXPECT_GT(Tick, 0);
  // Within 5 s and not forced: nothing happens.
  P.HandleMemorySaving(false, false);
  EXPECT_EQ(P.LastSaveMemoryTick, Tick);
  P.TrueLeftTraverser = nullptr;
}

// The monitor is told of a folder the run creates, and the entry expires
// about 10 seconds later.
TEST_F(PrepHooks, CreatedFoldersAreAnnouncedToTheMonitor) {
  // The hooks below capture nothing, so what they record goes into static variables. These keep
  // their values when the test is repeated, hence the clearing.
  static std::string Announced;
  static double ValidFor = 0;
  Announced.clear();
  ValidFor = 0;
  tSyncProfilePrep::AddIgnoreActionHook = [](TCheckNetworkThread*, uint32_t Action,
                                             const UnicodeString& Path, bool isRight) {
    Announced = std::to_string(Action) + (isRight ? " R " : " L ") + UTF8Encode(Path);
    // An arbitrary entry number. The second hook reacts only to 7, which shows that the number
    // from the first hook is passed on to it.
    return int32_t(7);
  };
  tSyncProfilePrep::SetIgnoreValidThruHook = [](TCheckNetworkThread*, int32_t Entry,
                                                TDateTime ValidThru) {
    // A TDateTime counts in days, so the difference times 86400 gives seconds.
    if (Entry == 7) ValidFor = (ValidThru - Now()) * 86400.0;
  };
  // Only has to be non-null: the two hooks ignore the pointer, and it does not point to a real
  // monitor thread. It must be cleared again before anything else could use it.
  P.TheMonitorThread = reinterpret_cast<TCheckNetworkThread*>(&P);
  int32_t Counter = 0;
  EXPECT_TRUE(P.SyncMakeSurePathExists(UTF8Decode(Tmp.File("m")), Counter, true, true));
  // Without DoIgnore nothing is announced.
  const std::string First = Announced;
  Announced.clear();
  EXPECT_TRUE(P.SyncMakeSurePathExists(UTF8Decode(Tmp.File("n")), Counter, true, false));
  // Everything shared is put back before the expectations are checked.
  P.TheMonitorThread = nullptr;
  tSyncProfilePrep::AddIgnoreActionHook = nullptr;
  tSyncProfilePrep::SetIgnoreValidThruHook = nullptr;
  // Action 1 on the right side, with the full path of the new folder.
  EXPECT_EQ(First, "1 R " + Tmp.File("m"));
  EXPECT_EQ(Announced, "");
  // A little time passes between setting the expiry and measuring it, so the value is compared
  // with a range around 10 seconds.
  EXPECT_GT(ValidFor, 9.0);
  EXPECT_LT(ValidFor, 11.0);
}

} // namespace
