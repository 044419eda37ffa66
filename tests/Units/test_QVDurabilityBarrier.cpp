/*
 * Checks that a barrier holds at most one pending entry per file system, whichever folder or
 * thread notes it, and that a flush brings the pending count back to zero. The device numbers of
 * the accepted notes come from stat on the same temporary tree, so number and path belong
 * together.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "QVDurabilityBarrier.h"
#include "TestSupport.h"

TEST(DurabilityBarrier, OneEntryPerFileSystemAndAFlushEmptiesIt) {
  const TempDir Tmp{"qvbarrier"};
  const std::string A = Tmp.File("a"), B = Tmp.File("b");
  ASSERT_EQ(mkdir(A.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(B.c_str(), 0755), 0);
  struct stat St {};
  ASSERT_EQ(stat(A.c_str(), &St), 0);
  TDurabilityBarrier Barrier;
  EXPECT_TRUE(Barrier.Flush()); // nothing noted: nothing to do
  EXPECT_TRUE(Barrier.Note(St.st_dev, FromNative(A)));
  // The same file system through another folder is not noted again.
  EXPECT_TRUE(Barrier.Note(St.st_dev, FromNative(B)));
  EXPECT_EQ(Barrier.Pending(), 1u);
  UnicodeString Problem;
  EXPECT_TRUE(Barrier.Flush(&Problem));
  EXPECT_TRUE(Problem.empty());
  EXPECT_EQ(Barrier.Pending(), 0u);
}

TEST(DurabilityBarrier, AFolderThatCannotBeOpenedIsRefusedSoTheCallerSyncsItself) {
  const TempDir Tmp{"qvbarrier"};
  TDurabilityBarrier Barrier;
  EXPECT_FALSE(Barrier.Note(dev_t(12345), FromNative(Tmp.File("missing"))));
  EXPECT_EQ(Barrier.Pending(), 0u);
}

TEST(DurabilityBarrier, CopiersNotingAtOnceLeaveOneEntryPerFileSystem) {
  const TempDir Tmp{"qvbarrier"};
  struct stat St {};
  ASSERT_EQ(stat(Tmp.path().c_str(), &St), 0);
  TDurabilityBarrier Barrier;
  std::vector<std::thread> Copiers;
  std::atomic<int> Refused{0};
  // Four threads with 200 notes each make 800 calls for one device, so first notes can collide.
  // One entry at the end means that looking for an entry and adding it act as one step.
  for (int i = 0; i < 4; ++i)
    Copiers.emplace_back([&] {
      for (int k = 0; k < 200; ++k)
        if (!Barrier.Note(St.st_dev, FromNative(Tmp.path()))) ++Refused;
    });
  for (std::thread& T : Copiers)
    T.join();
  EXPECT_EQ(Refused, 0);
  EXPECT_EQ(Barrier.Pending(), 1u);
  EXPECT_TRUE(Barrier.Flush());
}
