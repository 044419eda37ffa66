// Notification decisions of whole runs: which runs deserve a mail, that a
// mail goes out once, and that a run counts as mailed only once a send
// covering it succeeded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SyncNotificationRecords.h"
#include "../SyncProfileRunTestSupport.h"
#include "SyncProfileSharedClass.h"

namespace {

// Runs 1 to 32 that the frequency selector lets send.
std::vector<int32_t> RunsSent(int32_t Selector) {
  std::vector<int32_t> R;
  for (int32_t n = 1; n <= 32; ++n)
    if (NotificationFrequencyAllows(Selector, n)) R.push_back(n);
  return R;
}

TEST(NotificationFrequency, SelectorsChooseTheRuns) {
  struct {
    int32_t Selector;
    std::vector<int32_t> Sent;
  } const Cases[] = {
      {2, {}},
      {5, {1}},
      {8, {5}},
      {10, {1, 4, 8, 16, 32}},
      {11, {2, 5, 10, 20}},
      {12, {3, 8, 16, 32}},
      {13, {5, 10, 20}},
      {14, {10, 25}},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(RunsSent(C.Selector), C.Sent) << C.Selector;
  EXPECT_EQ(RunsSent(3).size(), 16u);
  EXPECT_EQ(RunsSent(4).front(), 2);
  EXPECT_EQ(RunsSent(1).size(), 32u);
  EXPECT_EQ(RunsSent(20).size(), 32u);
  EXPECT_EQ(NotificationFrequencySelector(0), 8);
  EXPECT_EQ(NotificationFrequencySelector(10 * 2048 + 5), 10);
}

class WholeRunNotify : public TWholeRunTest {
protected:
  void SetUp() override {
    TWholeRunTest::SetUp();
    SavedOptions = PackEmailOptions(ProgramSettings);
    SetNotificationMailSender([this](tProfileRunInfo& Run, tProfileSummaryInfo&, tSyncProfileRun&) {
      ++Attempts;
      if (FailNext > 0) {
        --FailNext;
        throw Exception(u"server said 451");
      }
      Reports.push_back(UTF8Encode(Run.LastRunReport));
    });
  }
  void TearDown() override {
    SetNotificationMailSender(nullptr);
    UnpackEmailOptions(ProgramSettings, SavedOptions);
    TWholeRunTest::TearDown();
  }
  // E-mail options: notifications on (1), manual runs may send (4), plus Extra.
  static void Options(int64_t Extra) { UnpackEmailOptions(ProgramSettings, 1 | 4 | Extra); }
  std::unique_ptr<TWholeRun> Make(const char* What) {
    auto P = MakeRun("Notify ", What);
    P->NoReporting = false;
    AllowUnattendedChanges(*P);
    return P;
  }
  static bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }
  int64_t SavedOptions = 0;
  int Attempts = 0, FailNext = 0;
  std::vector<std::string> Reports;
};

TEST_F(WholeRunNotify, ACopyingRunIsMailedOnce) {
  Options(0);
  WriteFileAt(F.Left + "/a.txt", "alpha", time(nullptr) - 3600);
  {
    auto P = Make("once");
    ASSERT_TRUE(RunIt(*P));
    ASSERT_EQ(Reports.size(), 1u);
    EXPECT_EQ(Reports[0], UTF8Encode(P->LastRunReport));
    ASSERT_TRUE(P->SummaryInfo);
    ASSERT_EQ(P->SummaryInfo->Runs.size(), 1u);
    EXPECT_TRUE(P->SummaryInfo->Runs[0]->EmailSent);
    // A second decision about the same run sends nothing more.
    P->CheckIfNotificationsNeedToBeSent(true, false);
  }
  EXPECT_EQ(Attempts, 1);
  // With notifications off nothing goes out.
  UnpackEmailOptions(ProgramSettings, 4);
  WriteFileAt(F.Left + "/b.txt", "beta", time(nullptr) - 3600);
  {
    auto P = Make("off");
    ASSERT_TRUE(RunIt(*P));
  }
  EXPECT_EQ(Attempts, 1);
}

// A send that failed leaves the run unmailed and is not tried again before
// the run ends; the next run sends it, and only then does it count as
// mailed.
TEST_F(WholeRunNotify, AFailedSendIsNotTakenForASentMail) {
  Options(0);
  WriteFileAt(F.Left + "/a.txt", "alpha", time(nullptr) - 3600);
  FailNext = 1;
  {
    auto P = Make("fails");
    testing::internal::CaptureStderr();
    const bool Ran = RunIt(*P);
    const std::string Console = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(Ran);
    EXPECT_NE(Console.find("Notification e-mail not sent: server said 451"), std::string::npos)
        << Console;
    EXPECT_EQ(Attempts, 1);
    EXPECT_TRUE(Reports.empty());
    ASSERT_TRUE(P->SummaryInfo);
    const tProfileRunInfo& R = *P->SummaryInfo->Runs.at(0);
    EXPECT_TRUE(R.EmailNeeded);
    EXPECT_FALSE(R.EmailSent);
    P->CheckIfNotificationsNeedToBeSent(true, false);
    EXPECT_EQ(Attempts, 1);
    EXPECT_FALSE(R.EmailSent);
    WriteFileAt(F.Left + "/b.txt", "beta", time(nullptr) - 3600);
    ASSERT_TRUE(RunIt(*P));
    EXPECT_EQ(Attempts, 2);
    EXPECT_EQ(Reports.size(), 1u);
    EXPECT_TRUE(P->SummaryInfo->Runs.at(0)->EmailSent);
  }
  EXPECT_EQ(Attempts, 2);
}

// Without a mail sender in the program the run is not marked as mailed.
TEST_F(WholeRunNotify, NoSenderNoSentMark) {
  Options(0);
  SetNotificationMailSender(nullptr);
  WriteFileAt(F.Left + "/a.txt", "alpha", time(nullptr) - 3600);
  auto P = Make("nosender");
  ASSERT_TRUE(RunIt(*P));
  ASSERT_TRUE(P->SummaryInfo);
  EXPECT_TRUE(P->SummaryInfo->Runs.at(0)->EmailNeeded);
  EXPECT_FALSE(P->SummaryInfo->Runs.at(0)->EmailSent);
}

// Which runs deserve a mail: nothing to do, replaced files under the
// only-on-errors switch, and the profile's own switches.
TEST_F(WholeRunNotify, WhichRunsDeserveAMail) {
  enum TKind { kNothing, kReplaced, kNew };
  struct {
    const char* What;
    TKind Kind;
    int64_t Extra;
    bool EmailIfNothing, EmailOnlyWhenError, NoEmail;
    bool Mailed;
  } const Cases[] = {
      {"nothing", kNothing, 0, false, false, false, false},
      {"nothing opt16", kNothing, 16, false, false, false, true},
      {"nothing ifnothing", kNothing, 0, true, false, false, true},
      {"replaced", kReplaced, 0, false, false, false, true},
      {"replaced onlyerr", kReplaced, 32, false, false, false, false},
      {"replaced onlyerr 64", kReplaced, 32 | 64, false, false, false, true},
      {"replaced profile onlyerr", kReplaced, 0, false, true, false, false},
      {"replaced onlyerr 128", kReplaced, 32 | 128, false, false, false, false},
      {"new noemail", kNew, 0, false, false, true, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    std::filesystem::remove_all(F.Left);
    std::filesystem::remove_all(F.Right);
    std::filesystem::create_directories(F.Left);
    std::filesystem::create_directories(F.Right);
    const time_t Old = time(nullptr) - 7200;
    WriteFileAt(F.Left + "/a.txt", "alpha", Old + 3600);
    if (C.Kind == kNothing) WriteFileAt(F.Right + "/a.txt", "alpha", Old + 3600);
    if (C.Kind == kReplaced) WriteFileAt(F.Right + "/a.txt", "old", Old);
    Options(C.Extra);
    const int Before = Attempts;
    {
      auto P = Make(C.What);
      P->EmailIfNothing = C.EmailIfNothing;
      P->EmailOnlyWhenError = C.EmailOnlyWhenError;
      P->NoEmail = C.NoEmail;
      ASSERT_TRUE(RunIt(*P));
      if (C.Kind == kNothing) {
        EXPECT_EQ(UTF8Encode(P->LastRunReport), "Es gab nichts zu tun.");
      }
      if (C.Kind == kReplaced) {
        EXPECT_EQ(ReadFileText(F.Right + "/a.txt"), "alpha");
      }
    }
    EXPECT_EQ(Attempts - Before, C.Mailed ? 1 : 0);
  }
}

} // namespace
