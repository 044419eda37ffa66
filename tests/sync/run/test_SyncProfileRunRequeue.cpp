// The rows a run of single real-time changes did not carry out go back into
// its monitor's queue, with the side they came from; finished rows,
// folders and a run without such changes leave the queue alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SyncCheckNetworkThread.h"
#include "../SyncProfileRunFileActionsTestSupport.h"

namespace {

struct TQueued {
  std::string Name;
  uint32_t Action;
  bool Right;
};

std::vector<TQueued> Queue(TCheckNetworkThread& M) {
  std::vector<TQueued> Q;
  M.EnterCrit();
  for (int32_t i = 0; i < M.GetNumberOfChanges(); ++i) {
    const TNotifyRec* R = M.GetChangedItem(i);
    Q.push_back({UTF8Encode(R->FileName), R->Action, R->isRight});
  }
  M.LeaveCrit();
  return Q;
}

struct TRequeueCase {
  TFileActionsRun Run;
  TCheckNetworkThread Monitor;
  TRequeueCase() {
    Run.TheMonitorThread = &Monitor;
    Run.UsingRealTimeIndividualEvents = true;
  }
  ~TRequeueCase() { Run.TheMonitorThread = nullptr; }
  TFileListEntry* Row(const std::string& Name, const std::string& Sub, TCopyMode M, bool Left,
                      bool Right) {
    TFileListEntry* E = Run.AddEntry(Name, "/l", "/r", Sub, Left, Right);
    E->CopyMode = E->PlannedCopyMode = M;
    return E;
  }
};

TEST(SyncProfileRunRequeue, RowsNotCarriedOutGoBackWithTheirSide) {
  struct Case {
    const char* Name;
    bool L2R, R2L;
    std::vector<std::string> Names;
    std::vector<bool> Right;
  };
  const Case Cases[] = {
      // Two-way: a row copied to the left, or missing on the left, came
      // from the right.
      {"two-way", true, true, {"a.txt", "sub\\b.txt", "c.txt"}, {false, true, true}},
      {"left to right", true, false, {"a.txt", "sub\\b.txt", "c.txt"}, {false, false, false}},
      {"right to left", false, true, {"a.txt", "sub\\b.txt", "c.txt"}, {true, true, true}},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    TRequeueCase C;
    C.Run.LeftToRight = K.L2R;
    C.Run.RightToLeft = K.R2L;
    C.Row("a.txt", "", cmLeftToRight, true, true);
    C.Row("b.txt", "\\sub", cmRightToLeft, true, true);
    C.Row("c.txt", "", cmDelete, false, true);
    // Done or nothing to do.
    C.Row("d.txt", "", cmNot, true, true);
    C.Row("e.txt", "", cmSkipped, true, true);
    C.Row("f.txt", "", cmConflict, true, true);
    C.Row("g.txt", "", cmUndetermined, true, true);
    TFileListEntry* Folder = C.Row("dir", "", cmLeftToRight, true, false);
    Folder->SetIsFolderLeft(true);
    C.Run.PutUncopiedFilesBackInQueue();
    const std::vector<TQueued> Q = Queue(C.Monitor);
    ASSERT_EQ(Q.size(), K.Names.size());
    for (size_t i = 0; i < Q.size(); ++i) {
      EXPECT_EQ(Q[i].Name, K.Names[i]);
      EXPECT_EQ(Q[i].Action, 99u);
      EXPECT_EQ(Q[i].Right, K.Right[i]) << Q[i].Name;
    }
    // They wait for the next change: no run is due for them.
    EXPECT_EQ(C.Monitor.TriggerWhen.load(), TCheckNetworkThread::NoTrigger);
  }
}

TEST(SyncProfileRunRequeue, WithoutSingleChangesOrAValidMonitorTheQueueStays) {
  for (int Variant = 0; Variant < 2; ++Variant) {
    SCOPED_TRACE(Variant);
    TRequeueCase C;
    C.Row("a.txt", "", cmLeftToRight, true, true);
    if (Variant == 0) C.Run.UsingRealTimeIndividualEvents = false;
    if (Variant == 1)
      tSyncProfilePrep::MonitorValidHook = [](TCheckNetworkThread*, const UnicodeString& Where) {
        return Where != u"R11";
      };
    C.Run.PutUncopiedFilesBackInQueue();
    tSyncProfilePrep::MonitorValidHook = nullptr;
    EXPECT_TRUE(Queue(C.Monitor).empty());
  }
}

} // namespace
