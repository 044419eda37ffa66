// The copier on its own: real files, a settings value and a sink of the
// test's, no profile and no run (this program links neither).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CopierAloneTestSupport.h"

namespace {

TEST_F(CopierAlone, CopiesAFileWholeWithItsTimeAndTellsTheSink) {
  const std::string Data(300000, 'x');
  ASSERT_TRUE(WriteFileText(L + "/a.bin", Data));
  TFileCopyClass C(Settings, &Sink);
  EXPECT_EQ(Copy(C, "a.bin"), 0);
  EXPECT_EQ(ReadFileText(R + "/a.bin"), Data);
  EXPECT_EQ(MtimeOf(R + "/a.bin"), MtimeOf(L + "/a.bin"));
  EXPECT_EQ(Sink.FilesStarted.load(), 1);
  // A new file waits for the run's one flush instead of its own.
  EXPECT_EQ(Sink.NewFiles.load(), 1);
  EXPECT_EQ(Sink.Errors.load(), 0);
  EXPECT_FALSE(Sink.Failed);
}

TEST_F(CopierAlone, AFailedCopyIsReportedThroughTheSinkAndKeepsTheOldFile) {
  // Unattended, the first write error is one too many: the run fails.
  Settings.MaxUnattendedErrors = 0;
  ASSERT_TRUE(WriteFileText(L + "/b.txt", "new content"));
  ASSERT_TRUE(WriteFileText(R + "/b.txt", "old"));
  TFileCopyClass C(Settings, &Sink);
  C.NewFileObject = [] { return std::unique_ptr<tWinFile64>(new TFullDiskFile); };
  EXPECT_NE(Copy(C, "b.txt"), 0);
  EXPECT_EQ(ReadFileText(R + "/b.txt"), "old");
  EXPECT_GE(Sink.Errors.load(), 1);
  EXPECT_TRUE(Sink.AbortNotified);
  EXPECT_TRUE(Sink.Failed);
  EXPECT_FALSE(Sink.Aborted);
}

TEST_F(CopierAlone, TheSinkAnswersTheQuestionOfAReadOnlyDestination) {
  struct Case {
    const char* Name;
    bool Inline;
    int32_t Answer;
    int64_t Result;
    const char* Left;
  };
  const Case Cases[] = {
      {"skip.txt", true, ResultSkipped, ResultSkipped, "old"},
      {"replace.txt", true, 0, 0, "new"},
      {"thread-skip.txt", false, ResultSkipped, ResultSkipped, "old"},
      {"thread-replace.txt", false, 0, 0, "new"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string D = R + "/" + K.Name;
    ASSERT_TRUE(WriteFileText(L + "/" + K.Name, "new"));
    ASSERT_TRUE(WriteFileText(D, "old"));
    ASSERT_EQ(chmod(D.c_str(), 0444), 0);
    TRecordingSink Asked;
    Asked.ProblemAnswer = K.Answer;
    TFileCopyClass C(Settings, &Asked);
    C.RunSeparateThread = !K.Inline;
    EXPECT_EQ(Copy(C, K.Name, K.Inline), K.Result);
    EXPECT_EQ(ReadFileText(D), K.Left);
    EXPECT_EQ(Asked.ProblemsAsked.load(), 1);
    // A copy thread's question is answered on the thread that waits for it.
    EXPECT_FALSE(Asked.ProblemAskedInCopyThread);
  }
}

// A new file holds only the source's data runs and takes the source's
// length, also where the source ends or begins in a hole or has no data.
TEST_F(CopierAlone, ANewCopyKeepsTheSourcesLengthAndHoles) {
  constexpr off_t MiB = 1 << 20;
  struct TRun {
    off_t At;
    size_t Size;
  };
  struct Case {
    const char* Name;
    off_t Length;
    std::vector<TRun> Data;
  } Cases[] = {
      {"hole-at-end", 3 * MiB, {{0, 4096}}},
      {"hole-at-start", 2 * MiB + 100, {{2 * MiB, 100}}},
      {"holes-around", 5 * MiB + 7, {{MiB, 8192}, {3 * MiB, 4096}}},
      {"only-a-hole", 4 * MiB, {}},
      {"empty", 0, {}},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string S = L + "/" + K.Name;
    const int Fd = open(S.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(Fd, 0);
    for (const TRun& Run : K.Data) {
      const std::string Bytes(Run.Size, char('a' + Run.At % 23));
      ASSERT_EQ(pwrite(Fd, Bytes.data(), Bytes.size(), Run.At), ssize_t(Bytes.size()));
    }
    ASSERT_EQ(ftruncate(Fd, K.Length), 0);
    close(Fd);
    TFileCopyClass C(Settings, &Sink);
    ASSERT_EQ(Copy(C, K.Name), 0);
    const std::string D = R + "/" + K.Name;
    EXPECT_EQ(SizeOf(D), K.Length);
    EXPECT_TRUE(ReadFileText(D) == ReadFileText(S));
    struct stat SrcSt {
    }, DstSt{};
    ASSERT_EQ(stat(S.c_str(), &SrcSt), 0);
    ASSERT_EQ(stat(D.c_str(), &DstSt), 0);
    // Room for a file system that rounds up the last block of a run.
    EXPECT_LE(DstSt.st_blocks, SrcSt.st_blocks + 64);
  }
}

// A row that fails in the copier's thread is a stop only when the run
// stops or the failure is one, whatever words its message holds: a file
// may be named as the stop's message reads.
TEST_F(CopierAlone, AFailedRowInTheCopyThreadIsAStopOnlyByTheRunOrItsClass) {
  struct TFailingSink : TRecordingSink {
    std::function<void()> Fail;
    void RowActions(TFileCopyClass&, int64_t&) override { Fail(); }
  };
  struct Case {
    const char* Name;
    std::function<void()> Fail;
    bool Stopping, Cancelled;
  };
  const Case Cases[] = {
      {"a file named as a stop",
       [] { throw Exception(u"Cannot remove \"Operation abgebrochen.txt\": refused"); }, false,
       false},
      {"a stop", [] { throw EQVFTPCanceled(u"Operation abgebrochen"); }, false, true},
      {"a failure while the run stops", [] { throw Exception(u"Cannot remove x.txt"); }, true,
       true},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    TFailingSink Failing;
    Failing.Fail = K.Fail;
    Failing.Aborted = K.Stopping;
    TFileCopyClass C(Settings, &Failing);
    C.RunSeparateThread = true;
    const std::string S = L + "/x.txt", D = R + "/x.txt";
    EXPECT_EQ(C.PerformVariousFileActions(nullptr, cmLeftToRight, FromNative(S), FromNative(D), u"",
                                          u"", 1, 1, 0, 0, tCopyAll, false, false),
              ResultStillRunning);
    EXPECT_TRUE(C.WaitUntilRowDone(30000));
    const int64_t Done = C.ResultCode.load();
    EXPECT_TRUE(C.StopThread(30000));
    if (K.Cancelled)
      EXPECT_EQ(Done, ResultCancelled);
    else
      EXPECT_NE(Done, ResultCancelled);
    EXPECT_NE(Done, 0);
  }
}

} // namespace
