// Read errors during a copy (retried, reopened, reported), the verification
// of copied files, and the write-error limit with copiers working at once:
// real files behind a file layer that fails or corrupts on purpose.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CopierAloneTestSupport.h"
#include "QVFileCopy.h"
#include "TestWords.h"

namespace {

// What the file layer does wrong: reads of the source fail from its
// FailFromRead-th read on (FailingReads of them, -1 all); writes into the
// destination folder flip a bit (CorruptWrites of them, -1 all), and the
// FailWriteAt-th of them fails as on a share that went away.
struct TFileFaults {
  std::string Source;
  int FailFromRead = 0;
  int FailingReads = -1;
  int Errno = EIO;
  std::string CorruptFolder;
  int CorruptWrites = 0;
  int FailWriteAt = 0;
  std::atomic<int> Reads{0}, FailedReads{0}, SourceOpens{0}, Corrupted{0}, Writes{0};
};

class TFaultFile : public tWinFile64 {
public:
  explicit TFaultFile(TFileFaults& F) : Faults(F) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    if (IsSource() && Faults.FailFromRead > 0 && ++Faults.Reads >= Faults.FailFromRead &&
        (Faults.FailingReads < 0 || Faults.FailedReads < Faults.FailingReads)) {
      ++Faults.FailedReads;
      ErrorCode = WinErrorFromErrno(Faults.Errno);
      SetLastError(uint32_t(ErrorCode));
      return -1;
    }
    return tWinFile64::Read(Buffer, Count);
  }
  bool OpenForReading(bool Exclusive) override {
    if (IsSource()) ++Faults.SourceOpens;
    return tWinFile64::OpenForReading(Exclusive);
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    const std::string N = Native(Name);
    const bool InFolder =
        !Faults.CorruptFolder.empty() && Count > 0 &&
        N.compare(0, Faults.CorruptFolder.size() + 1, Faults.CorruptFolder + "/") == 0;
    if (InFolder && ++Faults.Writes == Faults.FailWriteAt) {
      ErrorCode = ERROR_IO_DEVICE;
      SetLastError(ERROR_IO_DEVICE);
      return -1;
    }
    if (InFolder && (Faults.CorruptWrites < 0 || Faults.Corrupted < Faults.CorruptWrites)) {
      ++Faults.Corrupted;
      std::string Bad(static_cast<const char*>(Buffer), size_t(Count));
      Bad[Bad.size() / 2] ^= 0x10;
      return tWinFile64::Write(Bad.data(), Count);
    }
    return tWinFile64::Write(Buffer, Count);
  }

private:
  bool IsSource() const { return !Faults.Source.empty() && Native(Name) == Faults.Source; }
  TFileFaults& Faults;
};

bool AnyInterim(const std::string& Folder) {
  bool Found = false;
  if (DIR* D = opendir(Folder.c_str())) {
    while (dirent* E = readdir(D))
      Found = Found || IsInterimCopyName(E->d_name, strlen(E->d_name));
    closedir(D);
  }
  return Found;
}

class CopierFaults : public CopierAlone {
protected:
  void UseFaults(TFileCopyClass& C) {
    C.NewFileObject = [this] { return std::unique_ptr<tWinFile64>(new TFaultFile(Faults)); };
  }
  std::string Text() { return Log.Text(); }
  TFileFaults Faults;
  ThreadLogCapture Log{Tmp.File("run.log")};
};

// ---------------------------------------------------------------------------
// Read errors

TEST_F(CopierFaults, AReadErrorThatStaysIsReportedWithTheFileNameAndTheOldFileStays) {
  struct Case {
    const char* Name;
    bool Attended;
    int FailFromRead;
    int Errno;
    int Questions; // asked before giving up
    const char* LogLine;
  };
  const Case Cases[] = {
      // Unattended: no waiting allowed, so no round at all.
      {"unattended.bin", false, 3, EIO, 0, "Lesefehler bei Position"},
      // Attended: one question, answered "no".
      {"attended.bin", true, 3, EIO, 1, "Lesefehler bei Position"},
      // Access refused is not cured by waiting: no question.
      {"refused.bin", true, 3, EACCES, 0, "Lesefehler bei Position"},
      // The very first read: nothing of the destination is touched.
      {"first.bin", false, 1, EIO, 0, "Lesefehler : "},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string S = L + "/" + K.Name, D = R + "/" + K.Name;
    ASSERT_TRUE(WriteFileText(S, RandomBytes(300000, 1)));
    ASSERT_TRUE(WriteFileText(D, "old"));
    Faults.Source = S;
    Faults.FailFromRead = K.FailFromRead;
    Faults.Errno = K.Errno;
    Faults.Reads = Faults.FailedReads = 0;
    Settings.RunningUnattended = Settings.TotallySilent = !K.Attended;
    TRecordingSink Asked;
    Asked.Answer = [](const UnicodeString&, bool) { return false; };
    TFileCopyClass C(Settings, &Asked);
    UseFaults(C);
    const int64_t Code = WinErrorFromErrno(K.Errno);
    EXPECT_EQ(Copy(C, K.Name), Code);
    EXPECT_EQ(C.ErrorWas, ewSource);
    EXPECT_EQ(C.OurLastErrorMsg, u"Lesefehler - " + ErrorMessageText(uint64_t(Code)));
    EXPECT_EQ(int(Asked.Questions.size()), K.Questions);
    if (K.Questions > 0) {
      EXPECT_EQ(Asked.Questions[0].rfind(u"Lesefehler: ", 0), 0u);
    }
    const std::string T = Text();
    EXPECT_TRUE(Has(T, K.LogLine)) << T;
    EXPECT_TRUE(Has(T, S)) << T;
    EXPECT_EQ(ReadFileText(D), "old");
    EXPECT_FALSE(AnyInterim(R));
  }
}

TEST_F(CopierFaults, AReadErrorThatPassesIsRetriedWithTheSourceOpenedAgain) {
  struct Case {
    const char* Name;
    bool Attended, Inline, Tolerate;
    int Questions;
  };
  const Case Cases[] = {
      {"asked.bin", true, true, false, 1},
      // The question of a copy thread is answered by the waiting thread.
      {"thread.bin", true, false, false, 1},
      // Waiting for a lost connection needs no question within WaitMinutes.
      {"tolerant.bin", false, true, true, 0},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string S = L + "/" + K.Name, D = R + "/" + K.Name;
    const std::string Data = RandomBytes(400000, 2);
    ASSERT_TRUE(WriteFileText(S, Data));
    ASSERT_TRUE(WriteFileText(D, "old"));
    Faults.Source = S;
    Faults.FailFromRead = 3;
    Faults.FailingReads = 1;
    Faults.Reads = Faults.FailedReads = Faults.SourceOpens = 0;
    Settings.RunningUnattended = Settings.TotallySilent = !K.Attended;
    Settings.TolerateDisconnections = K.Tolerate;
    Settings.WaitMinutes = K.Tolerate ? 1 : 0;
    TRecordingSink Asked;
    Asked.Answer = [](const UnicodeString&, bool) { return true; };
    TFileCopyClass C(Settings, &Asked);
    C.RunSeparateThread = !K.Inline;
    UseFaults(C);
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Copy(C, K.Name, K.Inline), 0) << Text();
    // One waiting round of five seconds before the source is opened again.
    EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(4900));
    EXPECT_EQ(ReadFileText(D), Data);
    EXPECT_EQ(Faults.FailedReads.load(), 1);
    EXPECT_GE(Faults.SourceOpens.load(), 2);
    EXPECT_EQ(int(Asked.Questions.size()), K.Questions);
    if (K.Inline) {
      EXPECT_GE(Asked.Retries.load(), 1);
    }
    EXPECT_FALSE(AnyInterim(R));
  }
}

TEST_F(CopierFaults, OnlyErrorsThatWaitingMayCureAreWaitedFor) {
  TFileCopyClass C(Settings, &Sink);
  tWinFile64 InLiveFolder, InGoneFolder;
  InLiveFolder.Name = FromNative(L + "/x");
  InGoneFolder.Name = FromNative(L + "/gone/deeper/x");
  // A file gone from a folder that answers is gone for good; one whose
  // folder does not answer (a share away) may come back.
  EXPECT_TRUE(C.IsNonNetworkError(ERROR_FILE_NOT_FOUND, &InLiveFolder));
  EXPECT_FALSE(C.IsNonNetworkError(ERROR_FILE_NOT_FOUND, &InGoneFolder));
  EXPECT_TRUE(C.IsNonNetworkError(ERROR_PATH_NOT_FOUND, &InGoneFolder)); // L answers
  for (int64_t Code : {5, 32, 33, 112})
    EXPECT_TRUE(C.IsNonNetworkError(Code)) << Code;
  for (int64_t Code : {int64_t(ERROR_IO_DEVICE), int64_t(ERROR_BAD_NETPATH), int64_t(64)})
    EXPECT_FALSE(C.IsNonNetworkError(Code)) << Code;
}

// ---------------------------------------------------------------------------
// Verification

TEST_F(CopierFaults, AVerifiedCopyThatReadsBackWrongIsCopiedOnceMoreThenFails) {
  struct Case {
    const char* Name;
    bool Retry, Inline;
    int CorruptWrites;
    bool Good;
  };
  const Case Cases[] = {
      {"clean.bin", true, true, 0, true},        {"once.bin", true, true, 1, true},
      {"once-thread.bin", true, false, 1, true}, {"always.bin", true, true, -1, false},
      {"no-retry.bin", false, true, 1, false},
  };
  Settings.VerifyAfterCopy = true;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string S = L + "/" + K.Name, D = R + "/" + K.Name;
    const std::string Data = RandomBytes(1000000, 3);
    ASSERT_TRUE(WriteFileText(S, Data));
    ASSERT_TRUE(WriteFileText(D, "old"));
    Faults.CorruptFolder = R;
    Faults.CorruptWrites = K.CorruptWrites;
    Faults.Corrupted = 0;
    Settings.RetryOnFailedVerification = K.Retry;
    TFileCopyClass C(Settings, &Sink);
    C.RunSeparateThread = !K.Inline;
    UseFaults(C);
    const int64_t Result = Copy(C, K.Name, K.Inline);
    // A copy thread's lines reach the run's log after its row.
    if (!K.Inline) C.FlushLogBufferTo(&ThreadRunLog());
    const std::string T = Text();
    const std::string Failed = "Binary verification failed for file " + D;
    if (K.Good) {
      EXPECT_EQ(Result, 0) << T;
      EXPECT_EQ(ReadFileText(D), Data);
    } else {
      EXPECT_NE(Result, 0);
      EXPECT_EQ(ReadFileText(D), "old");
      EXPECT_TRUE(Has(T, Failed)) << T;
    }
    // One new copy after a mismatch, and only with the setting.
    EXPECT_EQ(Has(T, Failed + " - retrying the copy."), K.Retry && K.CorruptWrites != 0) << T;
    EXPECT_EQ(C.ReCopyCounter, K.Retry && K.CorruptWrites != 0 ? 1 : 0);
    EXPECT_FALSE(AnyInterim(R));
  }
}

// A plain copy moves its data inside the kernel; its checksum still covers
// every byte, holes included, so a good copy verifies without a new one.
TEST_F(CopierFaults, AVerifiedCopyInsideTheKernelPassesAtOnce) {
  Settings.VerifyAfterCopy = Settings.RetryOnFailedVerification = true;
  struct Case {
    const char* Name;
    bool Sparse;
  };
  for (const Case& K : {Case{"dense.bin", false}, Case{"sparse.bin", true}}) {
    SCOPED_TRACE(K.Name);
    const std::string S = L + "/" + K.Name;
    const std::string Data = RandomBytes(3 * 1024 * 1024 + 123, 5);
    ASSERT_TRUE(WriteFileText(S, Data));
    if (K.Sparse) {
      // A hole of 2 MiB in the middle.
      const int Fd = open(S.c_str(), O_WRONLY);
      ASSERT_GE(Fd, 0);
      ASSERT_EQ(fallocate(Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 512 * 1024, 2 << 20), 0);
      close(Fd);
    }
    const std::string Expected = ReadFileText(S);
    TFileCopyClass C(Settings, &Sink);
    EXPECT_EQ(Copy(C, K.Name), 0) << Text();
    EXPECT_TRUE(C.WholeFileMD5Complete);
    EXPECT_EQ(C.ReCopyCounter, 0);
    EXPECT_FALSE(Has(Text(), "Binary verification")) << Text();
    EXPECT_TRUE(ReadFileText(R + "/" + K.Name) == Expected);
  }
}

// A step written again after a write error is read again: the copy's own
// checksum would count it twice, so the verification reads the source
// instead and the copy passes at once.
TEST_F(CopierFaults, AVerifiedCopyResumedAfterAWriteErrorPassesWithoutANewCopy) {
  Settings.VerifyAfterCopy = Settings.RetryOnFailedVerification = true;
  Settings.TolerateDisconnections = true;
  Settings.WaitMinutes = 1;
  const std::string Data = RandomBytes(400000, 4);
  ASSERT_TRUE(WriteFileText(L + "/v.bin", Data));
  Faults.CorruptFolder = R; // no corruption, only the failing write
  Faults.FailWriteAt = 3;
  TFileCopyClass C(Settings, &Sink);
  UseFaults(C);
  EXPECT_EQ(Copy(C, "v.bin"), 0) << Text();
  EXPECT_TRUE(Has(Text(), "Neuanfang bei")) << Text();
  EXPECT_EQ(C.ReCopyCounter, 0);
  EXPECT_FALSE(Has(Text(), "Binary verification")) << Text();
  EXPECT_EQ(ReadFileText(R + "/v.bin"), Data);
}

// ---------------------------------------------------------------------------
// Write errors of copiers at work at the same time

TEST_F(CopierFaults, TheWriteErrorLimitTripsWithCopiersWorkingAtOnce) {
  Settings.MaxUnattendedErrors = 3;
  constexpr int FilesEach = 3;
  for (int i = 0; i < FilesEach; ++i) {
    for (const char* Kind : {"bad-a", "bad-b", "good"})
      ASSERT_TRUE(
          WriteFileText(L + "/" + Kind + std::to_string(i), RandomBytes(100000, uint64_t(i))));
  }
  std::atomic<int> Good{0};
  auto Work = [&](const std::string& Kind, bool Failing) {
    TFileCopyClass C(Settings, &Sink);
    if (Failing) C.NewFileObject = [] { return std::unique_ptr<tWinFile64>(new TFullDiskFile); };
    for (int i = 0; i < FilesEach; ++i) {
      const std::string Name = Kind + std::to_string(i);
      const std::string S = L + "/" + Name, D = R + "/" + Name;
      const int64_t Result =
          C.FileCopy(u"L->R", u"->", true, UTF8Decode(Name), u"", u"", FromNative(S), FromNative(D),
                     FromNative(R), FromNative(L), FromNative(R), false, &Folders, &Renames,
                     &Deletes, SizeOf(S), -1, -1, MtimeOf(S), 0, 0, 0, false, nullptr, nullptr,
                     nullptr, false, false, false, cmLeftToRight, true);
      if (Result == 0) ++Good;
    }
  };
  // The good copier writes all the while the others fail.
  std::thread A(Work, "bad-a", true), B(Work, "bad-b", true), G(Work, "good", false);
  A.join();
  B.join();
  G.join();
  EXPECT_EQ(Good.load(), FilesEach);
  EXPECT_EQ(Sink.Errors.load(), 2 * FilesEach);
  EXPECT_TRUE(Sink.Failed);
}

} // namespace
