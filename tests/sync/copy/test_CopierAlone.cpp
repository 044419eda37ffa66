// The copier on its own: real files, a settings value and a sink of the
// test's, no profile and no run (this program links neither).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

} // namespace
