// The preparation object's life cycle: construction, Reset between runs and
// job parts, FreeStuff, destruction.
#include <gtest/gtest.h>

#include "SyncProfilePrepClass.h"

// The constructor alone, with no call to Reset, must leave empty lists, phase rpFreeing and an
// event that is not signaled. ASSERT guards the list pointers, since the following lines
// dereference them and a null would crash the test program.
TEST(SyncProfilePrepClass, FreshObjectIsResetForARun) {
  tSyncProfilePrep P(u"Job");
  EXPECT_EQ(P.Name, u"Job");
  ASSERT_NE(P.FileList, nullptr);
  ASSERT_NE(P.FileTree, nullptr);
  EXPECT_TRUE(P.FileList->empty());
  EXPECT_TRUE(P.FileTree->empty());
  ASSERT_TRUE(P.CreatedFolders && P.FailedPaths && P.FailedWheres && P.ChDirMkDirLockList);
  EXPECT_EQ(P.CreatedFolders->Count(), 0);
  EXPECT_TRUE(P.CreatedFolders->Sorted());
  EXPECT_TRUE(P.ThisPartIsComplete);
  EXPECT_EQ(P.RunPhase.load(), rpFreeing);
  EXPECT_NE(P.SR, nullptr);
  EXPECT_NE(P.PrepStatusCritSec, nullptr);
  EXPECT_NE(P.WakeupEvent, nullptr);
  EXPECT_FALSE(P.WakeupEvent->IsSignaled());
}
