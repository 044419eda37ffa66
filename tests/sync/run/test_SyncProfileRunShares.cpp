// Share items of a run: not available on this system, reported once per
// run however many there are, and never taken for done.
#include <gtest/gtest.h>

#include <string>

#include "../SyncProfileRunFileActionsTestSupport.h"

namespace {

// Hits may overlap, since each search resumes one character after the last hit: "aa" occurs twice
// in "aaa".
size_t Occurrences(const std::string& Text, const std::string& Part) {
  size_t N = 0;
  for (size_t P = Text.find(Part); P != std::string::npos; P = Text.find(Part, P + 1))
    ++N;
  return N;
}

TEST(SyncProfileRunShares, ShareItemsAreReportedOnceAndNotDone) {
  TRunLogCapture Log;
  TFileActionsRun P;
  struct {
    const char* Name;
    TCopyMode Mode;
    int64_t Result;
  } const Items[] = {
      {"docs", cmLeftToRight, 50},
      {"media", cmRightToLeft, 50},
      {"quiet", cmNot, 0},
      {"old", cmDelete, 50},
  };
  // Rows are all added before any is handled, so that FileList[i] below is the row of Items[i].
  for (const auto& I : Items) {
    TFileListEntry* E = P.AddEntry(I.Name, "/srv/left", "/srv/right", "", true, true);
    E->Flags |= efShareItem;
    E->CopyMode = I.Mode;
  }
  for (size_t i = 0; i < std::size(Items); ++i) {
    SCOPED_TRACE(Items[i].Name);
    TFileListEntry* E = (*P.FileList)[i];
    // Cleared for each row: "quiet" follows two rows that end with 50 and must show its own 0.
    P.TheResultCode = 0;
    P.HandleFileShare(int32_t(i), E);
    EXPECT_EQ(P.TheResultCode, Items[i].Result);
    // A refused row also ends as cmNot, so only LastAction tells it from one with nothing to do.
    EXPECT_EQ(E->CopyMode, cmNot);
    if (Items[i].Result != 0) {
      EXPECT_EQ(E->LastAction, cmUnsuccessful);
    }
  }
  // Three rows end with 50, yet the log and the permanent error list each hold one entry.
  EXPECT_EQ(Occurrences(Log.Text(), "Netzwerkfreigaben sind auf diesem System nicht verfügbar"),
            1u);
  ASSERT_TRUE(P.permerrorlist);
  EXPECT_EQ(P.permerrorlist->Count(), 1);
  EXPECT_GE(P.ErrorCount(), 1);
}

} // namespace
