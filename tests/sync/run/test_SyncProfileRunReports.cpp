// The time estimate a running profile hands to its host and the activity
// report it writes on request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SyncFileCopy.h"
#include "../SyncProfileRunTestSupport.h"

namespace {

class TETAProfile : public TRunTestProfile {
public:
  using TRunTestProfile::TRunTestProfile;
  std::vector<std::string> Shown;
  void NotifyUpdateETA(const UnicodeString& sETA) override { Shown.push_back(UTF8Encode(sETA)); }
};

struct RunActivityReports : ::testing::Test {
  RunActivityReports() {
    Folders.Setup(P);
    P.SR = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
    P.LeftFileCountToCopy = 10;
    P.SR->TotalBytesToCopy = 1000;
  }
  // Copying started Seconds ago.
  void StartedAgo(double Seconds) { P.StartedCopyingTime = Now() - Seconds / 86400.0; }
  bool IgnoreDeletionErrors = false;
  TRunTestFolders Folders;
  TETAProfile P;
};

TEST_F(RunActivityReports, TheFirstCallStartsTheClockAndTheNextShowsTheTime) {
  P.StartedCopyingTime = 0;
  P.UpdateETA(0);
  EXPECT_TRUE(P.Shown.empty());
  EXPECT_GT(P.StartedCopyingTime, 40000.0);
  P.UpdateETA(0);
  ASSERT_EQ(P.Shown.size(), 1u);
  EXPECT_EQ(P.Shown[0].rfind("Zeit: ", 0), 0u) << P.Shown[0];
  EXPECT_EQ(P.Shown[0].find("Rest"), std::string::npos) << P.Shown[0];
}

// The shown estimate lags: the first is empty, and an estimate met twice
// in a row stays one call longer.
TEST_F(RunActivityReports, EstimatesAreShownOneCallLate) {
  // Halfway between steps of the rounding, so that the test's own time
  // does not count.
  StartedAgo(104.5);
  // Byte fractions giving 1:50, 5:20, 5:20 and 15:50 remaining.
  const struct {
    int64_t Position;
    const char* Want;
  } Calls[] = {{500, ""}, {250, "00:05:20"}, {250, "00:05:20"}, {100, "00:05:20"}};
  for (const auto& C : Calls) {
    P.Shown.clear();
    P.UpdateETA(C.Position);
    ASSERT_EQ(P.Shown.size(), 1u);
    const std::string& S = P.Shown[0];
    const size_t At = S.find(" Rest: ");
    ASSERT_NE(At, std::string::npos) << S;
    EXPECT_EQ(S.substr(At + 7), C.Want) << S;
  }
}

TEST_F(RunActivityReports, FileAndByteFractionsMakeTheProgress) {
  StartedAgo(32.5);
  const struct {
    int64_t BytesTotal, Position;
    int32_t FilesCopied;
    const char* Want; // remaining time shown after two equal calls
  } Cases[] = {
      // No byte total: 3 of 10 files, 76 s left.
      {0, 0, 3, "00:01:20"},
      // All files counted as copied: the byte fraction alone (half).
      {1000, 500, 10, "00:00:35"},
      // Both strictly between 0 and 1: their mean (0.5 and 0.3 give 0.4).
      {1000, 500, 3, "00:00:50"},
  };
  for (const auto& C : Cases) {
    P.SR->TotalBytesToCopy = C.BytesTotal;
    P.SR->FilesCopiedL2R = C.FilesCopied;
    P.PrevEstimate = P.PPrevEstimate = UnicodeString();
    P.Shown.clear();
    for (int k = 0; k < 3; ++k)
      P.UpdateETA(C.Position);
    const std::string& S = P.Shown.back();
    EXPECT_EQ(S.substr(S.find(" Rest: ") + 7), C.Want) << S;
  }
}

TEST_F(RunActivityReports, AnAbortEmptiesTheDisplayAndOverrideReplacesTheTime) {
  StartedAgo(5);
  P.OverrideETA = u"Warte auf Netzwerk";
  P.UpdateETA(10);
  ASSERT_EQ(P.Shown.size(), 1u);
  EXPECT_EQ(P.Shown[0], "Warte auf Netzwerk");
  P.Aborted = true;
  P.UpdateETA(10);
  ASSERT_EQ(P.Shown.size(), 2u);
  EXPECT_EQ(P.Shown[1], "");
}

TEST_F(RunActivityReports, TheActivityReportListsCountsCopiersAndSettingsWithoutPasswords) {
  P.Name = u"Report: a/b*c?";
  P.EncryptionPassword = u"ReportSecret5";
  P.MultipleVersions = true;
  P.MaxVersions = 7;
  P.RunPhase = rpMainAction;
  P.RightFileCountToDelete = 2;
  P.RightDeleteBytes = 2048;
  P.CurrentSR = P.SR.get();
  P.Copiers.resize(2);
  P.Copiers[1] = std::make_unique<TFileCopyClass>(P.BuildCopySettings(), &P);
  std::unique_ptr<TStringList> R(P.RunThreadReport());
  std::string Text;
  for (int32_t i = 0; i < R->Count(); ++i)
    Text += UTF8Encode(R->Strings(i)) + "\n";
  for (const char* Want :
       {"Files to Move within Left : 0\n", "Files to Delete on Right  : 2 (",
        "Current Copying Statistics\n", "Copier #1 unassigned\n",
        "Copier #2: state=, thread not assigned\n", "Profile Settings\n", "MaxVersions=7\n"})
    EXPECT_NE(Text.find(Want), std::string::npos) << Want << "\n" << Text;
  EXPECT_EQ(Text.find("ReportSecret5"), std::string::npos) << Text;

  P.SaveThreadReport(u"2026-01-02 03.04.05");
  const std::string File = UTF8Encode(P.ThreadReportFileName(u"2026-01-02 03.04.05"));
  EXPECT_EQ(File.substr(0, Folders.Logs.size()), Folders.Logs);
  const std::string Base = File.substr(File.rfind('/') + 1);
  EXPECT_EQ(Base.find_first_of("/:*?"), std::string::npos) << Base;
  EXPECT_NE(Base.find(".activityreport-2026-01-02 03.04.05.txt"), std::string::npos) << Base;
  // The saved report is made anew: its clock lines may have moved on.
  const auto Timeless = [](const std::string& Text) {
    std::string Out;
    size_t From = 0;
    while (From < Text.size()) {
      const size_t End = Text.find('\n', From);
      const std::string Line = Text.substr(From, End == std::string::npos ? End : End + 1 - From);
      if (Line.rfind("Report Time : ", 0) != 0 && Line.rfind("Elapsed Time: ", 0) != 0) Out += Line;
      From = End == std::string::npos ? Text.size() : End + 1;
    }
    return Out;
  };
  EXPECT_EQ(Timeless(ReadFileText(File)), Timeless([&] {
              std::string Lines;
              for (int32_t i = 0; i < R->Count(); ++i)
                Lines += UTF8Encode(R->Strings(i)) + "\n";
              return Lines;
            }()));
}

// Another thread asks while the run's thread is busy and polls nothing: the
// report comes at once from what the run published, and a setting the run
// changed since shows once it publishes at its next phase.
TEST_F(RunActivityReports, ABusyRunIsReportedFromWhatItPublished) {
  P.MultipleVersions = true;
  P.MaxVersions = 7;
  P.CurrentSR = P.SR.get();
  P.SR->FilesCopiedL2R = 3;
  std::atomic<int> Step{0};
  std::string Statistics;
  std::thread Run([&] {
    P.RunRequests.Open();
    P.RunPhase = rpMainAction;
    P.PublishReportState();
    Statistics = UTF8Encode(P.SR->AsText());
    // Changed by the run and not yet published.
    P.MaxVersions = 9;
    Step = 1;
    // Busy: no poll until the asker is done (bounded).
    for (int i = 0; i < 3000 && Step.load() == 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Settings are published anew at the next phase.
    P.RunPhase = rpRemovingFolders;
    P.PublishReportState();
    Step = 3;
    for (int i = 0; i < 3000 && Step.load() == 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    P.RunRequests.Close();
  });
  for (int i = 0; i < 3000 && Step.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Step.load(), 1);
  const auto Text = [&] {
    std::unique_ptr<TStringList> R(P.RunThreadReport());
    std::string T;
    for (int32_t i = 0; i < R->Count(); ++i)
      T += UTF8Encode(R->Strings(i)) + "\n";
    return T;
  };
  const auto Asked = std::chrono::steady_clock::now();
  const std::string First = Text();
  EXPECT_LT(std::chrono::steady_clock::now() - Asked, std::chrono::seconds(5));
  EXPECT_NE(First.find("Current Copying Statistics\n" + std::string(26, '-') + "\n" + Statistics),
            std::string::npos)
      << First;
  EXPECT_NE(First.find("MaxVersions=7\n"), std::string::npos) << First;
  // The saved report goes into the folder the run published.
  P.SaveThreadReport(u"busy");
  EXPECT_TRUE(std::filesystem::exists(UTF8Encode(P.ThreadReportFileName(u"busy"))));
  Step = 2;
  for (int i = 0; i < 3000 && Step.load() == 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Step.load(), 3);
  const std::string Later = Text();
  EXPECT_NE(Later.find("MaxVersions=9\n"), std::string::npos) << Later;
  Step = 4;
  Run.join();
}

// Asked before the run's thread published anything: a clear failure, never
// a report written into whatever folder the process is in.
TEST_F(RunActivityReports, NoReportFileBeforeTheRunPublishedItsLogFolder) {
  std::atomic<bool> Opened{false}, Done{false};
  std::thread Run([&] {
    P.RunRequests.Open();
    Opened = true;
    for (int i = 0; i < 3000 && !Done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    P.RunRequests.Close();
  });
  for (int i = 0; i < 3000 && !Opened; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THROW(P.SaveThreadReport(u"early"), Exception);
  Done = true;
  Run.join();
}

} // namespace
