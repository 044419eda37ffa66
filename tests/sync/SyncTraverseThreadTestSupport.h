// The scan as the preparation driver starts it, for the tests of the
// scanning threads.
#pragma once

#include <gtest/gtest.h>

#include "QVThreads.h"
#include "SyncProfilePrepClass.h"
#include "SyncTraverseThread.h"

// The main scanning thread with the base job, attended in 250 ms steps.
inline void StartAndAttend(tSyncProfilePrep& P) {
  threadvarScanThreadKind = 1;
  P.ExtraThreadCountDetermined = false;
  auto* T = TQVThread::Create<TTraverseThread>(&P, P.LeftTraverser, P.RightTraverser, false);
  TTraverseJob J;
  J.ThreadThisLeftPath = P.ThisLeftPath;
  J.ThreadThisRightPath = P.ThisRightPath;
  J.ThreadLeftAW = P.LeftAW;
  J.ThreadRightAW = P.RightAW;
  J.CanRetry = true;
  J.Recursive = true;
  J.TheFileTree = &P.FileTree;
  J.ThisScanLeft = J.ThisScanRight = true;
  J.FLeftParentExists = J.FRightParentExists = true;
  T->StartTraversing(J);
  P.AttendThread(T, 250);
  EXPECT_EQ(T, nullptr);
}
