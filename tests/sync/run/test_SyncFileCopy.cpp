#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QVFileCopy.h"
#include "QVMD5Utils.h"
#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"
#include "SysUtilsW.h"
#include "../SyncProfileTestSupport.h"
#include "TestSupport.h"
#include "WinErrors.h"
#include "../../Units/UnitsTestSupport.h"

namespace {

// A run whose buffer size, error limit and file actions the tests choose.
class TestRun : public tSyncProfileRun {
public:
  using tSyncProfileRun::tSyncProfileRun;
  int64_t BufSizeToUse = 65536;
  int32_t MaxErrors = 2147483647;
  int32_t ProblemAnswer = 0;
  std::atomic<int32_t> ProblemsAnswered{0};
  int64_t EnquireBufSize() override { return BufSizeToUse; }
  int32_t EnquireMaxUnattendedErrors() override { return MaxErrors; }
  int32_t HowToHandleProblem(TProblemKinds, const UnicodeString&, const UnicodeString&, bool,
                             int64_t, int64_t, TFileTime, TFileTime) override {
    ++ProblemsAnswered;
    return ProblemAnswer;
  }
  // A non-copy action that asks the main thread a question from the copy
  // thread; its answer is the row's result.
  void PerformVariousFileActions(TFileListEntry*, TCopyMode, const UnicodeString& S,
                                 const UnicodeString& D, const UnicodeString&, int64_t* Result,
                                 int64_t, int64_t, TFileTime, TFileTime, TPassKinds, bool,
                                 tQVFolderTraverse*, tQVFolderTraverse*,
                                 TFileCopyClass* Copier) override {
    *Result = Copier->DoHowToHandleProblem(pkReadOnly, S, D, false, 0, 0, 0, 0);
  }
};

// A file layer that misbehaves on purpose: a write that fails with a full
// disk from the FailWriteAt-th call on, times that cannot be set, or a
// source that something changes while it is read.
struct TFaults {
  int FailWriteAt = 0; // 1-based; 0 never
  bool FailAllWritesFromThere = true;
  bool FailSetTimes = false;
  std::string SourcePath;
  int ChangeSourceAtRead = 0; // 1-based read of the source
  std::function<void()> ChangeSource;
  std::atomic<int> Writes{0}, SourceReads{0};
};

class TFaultyFile : public tWinFile64 {
public:
  explicit TFaultyFile(TFaults& F) : FFaults(F) {}
  int32_t Write(const void* Buffer, int32_t Count) override {
    const int N = ++FFaults.Writes;
    if (FFaults.FailWriteAt > 0 &&
        (N == FFaults.FailWriteAt || (FFaults.FailAllWritesFromThere && N > FFaults.FailWriteAt))) {
      ErrorCode = ERROR_DISK_FULL;
      SetLastError(ERROR_DISK_FULL);
      return -1;
    }
    return tWinFile64::Write(Buffer, Count);
  }
  int32_t Read(void* Buffer, int32_t Count) override {
    if (!FFaults.SourcePath.empty() && Native(Name) == FFaults.SourcePath &&
        ++FFaults.SourceReads == FFaults.ChangeSourceAtRead && FFaults.ChangeSource)
      FFaults.ChangeSource();
    return tWinFile64::Read(Buffer, Count);
  }
  bool SetTimes(const tQVFileStat& Stat) override {
    if (FFaults.FailSetTimes) {
      ErrorCode = ERROR_ACCESS_DENIED;
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    return tWinFile64::SetTimes(Stat);
  }

private:
  TFaults& FFaults;
};

std::string Md5Of(const std::string& Bytes) {
  return MD5HexOfBuffer(Bytes.data(), uint32_t(Bytes.size()));
}

// Names in Folder other than "." and "..".
std::vector<std::string> Names(const std::string& Folder) {
  std::vector<std::string> R;
  if (DIR* D = opendir(Folder.c_str())) {
    while (dirent* E = readdir(D))
      if (std::string(E->d_name) != "." && std::string(E->d_name) != "..") R.push_back(E->d_name);
    closedir(D);
  }
  return R;
}

bool AnyInterim(const std::string& Folder) {
  for (const std::string& N : Names(Folder))
    if (IsInterimCopyName(N.data(), N.size())) return true;
  return false;
}

int64_t SizeOf(const std::string& P) {
  struct stat St {};
  return stat(P.c_str(), &St) == 0 ? int64_t(St.st_size) : -1;
}

class Copier : public TCopierFoldersTest<TestRun> {
protected:
  std::string Src(const std::string& Name) const { return L + "/" + Name; }
  std::string Dst(const std::string& Name) const { return R + "/" + Name; }

  // Copies Name from left to right through C as the action pass would.
  int64_t Copy(TFileCopyClass& C, const std::string& Name, bool Inline = true) {
    const std::string S = Src(Name), D = Dst(Name);
    const bool DestExists = SizeOf(D) >= 0;
    return C.FileCopy(u"L->R", u"->", true, W(Name), u"", u"", W(S), W(D), W(R), W(L), W(R), false,
                      &Folders, &Renames, &Deletes, SizeOf(S), DestExists ? SizeOf(D) : -1, -1,
                      MtimeOf(S), DestExists ? MtimeOf(D) : 0, 0, 0, false, nullptr, nullptr,
                      nullptr, DestExists, false, false, cmLeftToRight, Inline);
  }

  // Copies Name in a child process that is killed after up to MaxUs
  // microseconds; true when the kill came before the child ended.
  // A child process that copies Name with a copier of its own.
  pid_t StartChildCopy(const std::string& Name) {
    fflush(nullptr);
    const pid_t Pid = fork();
    if (Pid == 0) {
      TestRun Child(u"Child");
      Child.RunningUnattended = true;
      TFileCopyClass C(Child.BuildCopySettings(), &Child);
      _exit(Copy(C, Name) == 0 ? 0 : 1);
    }
    return Pid;
  }
  // Kills such a child after a random time below MaxUs.
  bool CopyInAChildAndKillIt(const std::string& Name, std::mt19937& Rng, unsigned MaxUs) {
    const pid_t Pid = StartChildCopy(Name);
    if (Pid < 0) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(Rng() % MaxUs));
    const bool Killed = kill(Pid, SIGKILL) == 0;
    int Status = 0;
    waitpid(Pid, &Status, 0);
    return Killed && WIFSIGNALED(Status);
  }
  // How long a whole child copy takes here and now, in microseconds.
  unsigned ChildCopyMicros(const std::string& Name) {
    const auto T0 = std::chrono::steady_clock::now();
    const pid_t Pid = StartChildCopy(Name);
    int Status = 0;
    if (Pid > 0) waitpid(Pid, &Status, 0);
    return unsigned(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - T0)
            .count());
  }

  // A copier whose file objects go through the faulty layer.
  void UseFaults(TFileCopyClass& C, TFaults& F) {
    C.NewFileObject = [&F] { return std::unique_ptr<tWinFile64>(new TFaultyFile(F)); };
  }
};

// ---------------------------------------------------------------------------
// One file from end to end

TEST_F(Copier, NewOverwrittenAndAppendedFilesArriveWholeWithTheirTimes) {
  struct Case {
    const char* Name;
    std::string Old; // empty: no destination yet
    std::string New;
    bool Append;
  };
  const std::string Big = RandomBytes(300000, 1);
  const Case Cases[] = {
      {"new.bin", "", Big, false},
      {"empty.bin", "", "", false},
      {"over.bin", "old content that is longer than the new one", "new", false},
      {"grow.log", Big.substr(0, 100000), Big, true},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    P.AlwaysAppend = K.Append;
    ASSERT_TRUE(WriteFileText(Src(K.Name), K.New));
    if (!K.Old.empty()) {
      ASSERT_TRUE(WriteFileText(Dst(K.Name), K.Old));
    }
    TFileCopyClass C(P.BuildCopySettings(), &P);
    EXPECT_EQ(Copy(C, K.Name), 0) << Log.Text();
    EXPECT_EQ(ReadFileText(Dst(K.Name)), K.New);
    EXPECT_EQ(MtimeOf(Dst(K.Name)), MtimeOf(Src(K.Name)));
    EXPECT_FALSE(AnyInterim(R));
  }
}

// A new destination is left to the run's one flush per file system; a
// replaced one (the old file is the user's other copy) and a moved one (the
// source goes next) are on disk before the copy reports success.
TEST_F(Copier, OnlyNewCopiesWaitForTheRunsFlush) {
  struct Case {
    const char* Name;
    bool Exists;
    tMoveModes Mode;
    size_t Pending;
  };
  const Case Cases[] = {
      {"new.bin", false, mmCopy, 1},
      {"old.bin", true, mmCopy, 0},
      {"moved.bin", false, mmMoveNormal, 0},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    P.MoveFilesMode = K.Mode;
    ASSERT_TRUE(WriteFileText(Src(K.Name), "content"));
    if (K.Exists) {
      ASSERT_TRUE(WriteFileText(Dst(K.Name), "old"));
    }
    TFileCopyClass C(P.BuildCopySettings(), &P);
    EXPECT_EQ(Copy(C, K.Name), 0) << Log.Text();
    EXPECT_EQ(ReadFileText(Dst(K.Name)), "content");
    EXPECT_EQ(P.DurabilityBarrier.Pending(), K.Pending);
    EXPECT_TRUE(P.DurabilityBarrier.Flush());
    EXPECT_EQ(P.DurabilityBarrier.Pending(), 0u);
  }
}

// A new destination is written without a name and takes the final one only
// when complete; a file another program puts under that name meanwhile is
// its own: it is kept, the copy fails by the name, and nothing is left
// beside it.
TEST_F(Copier, AFileThatTurnsUpUnderTheNewNameDuringTheCopyIsKept) {
  class RacingRun : public TestRun {
  public:
    using TestRun::TestRun;
    std::string MakeAtStart;
    void NotifyCopyingFile(const UnicodeString&, const UnicodeString&) override {
      if (!MakeAtStart.empty()) (void)WriteFileText(MakeAtStart, "somebody else's");
    }
  };
  RacingRun Racing{u"Racing"};
  Racing.RunningUnattended = true;
  const std::string Data = RandomBytes(200000, 3);
  ASSERT_TRUE(WriteFileText(Src("race.bin"), Data));
  Racing.MakeAtStart = Dst("race.bin");
  TFileCopyClass C(Racing.BuildCopySettings(), &Racing);
  EXPECT_NE(Copy(C, "race.bin"), 0) << Log.Text();
  EXPECT_EQ(ReadFileText(Dst("race.bin")), "somebody else's");
  EXPECT_EQ(Names(R).size(), 1u);
  EXPECT_NE(Log.Text().find("another file stands under the name"), std::string::npos)
      << Log.Text();
  EXPECT_EQ(Racing.DurabilityBarrier.Pending(), 0u);
}

TEST_F(Copier, KilledCopiesOfANewFileLeaveNothingUnderAnyName) {
  const std::string Data = RandomBytes(8 * 1024 * 1024, 5);
  ASSERT_TRUE(WriteFileText(Src("n.bin"), Data));
  std::mt19937 Rng(7);
  int Killed = 0;
  for (int Round = 0; Round < 20; ++Round) {
    if (CopyInAChildAndKillIt("n.bin", Rng, 30000)) ++Killed;
    const std::vector<std::string> Left = Names(R);
    if (Left.empty()) continue;
    ASSERT_EQ(Left.size(), 1u) << "round " << Round << ": " << Left[0];
    ASSERT_EQ(ReadFileText(Dst("n.bin")), Data) << "round " << Round;
    ASSERT_EQ(unlink(Dst("n.bin").c_str()), 0);
  }
  EXPECT_GT(Killed, 0);
}

TEST_F(Copier, AVanishedSourceGivesItsResultCodeAndTouchesNothing) {
  ASSERT_TRUE(WriteFileText(Dst("gone.txt"), "old"));
  TFileCopyClass C(P.BuildCopySettings(), &P);
  const int64_t Result = C.FileCopy(u"L->R", u"->", true, u"gone.txt", u"", u"", W(Src("gone.txt")),
                                    W(Dst("gone.txt")), W(R), W(L), W(R), false, &Folders, &Renames,
                                    &Deletes, 10, 3, -1, 0, 0, 0, 0, false, nullptr, nullptr,
                                    nullptr, true, false, false, cmLeftToRight, true);
  EXPECT_EQ(Result, ResultSourceGone);
  EXPECT_EQ(C.ErrorWas, ewSource);
  EXPECT_EQ(ReadFileText(Dst("gone.txt")), "old");
  EXPECT_FALSE(AnyInterim(R));
}

TEST_F(Copier, MissingDestinationFolderIsCreatedFirst) {
  ASSERT_TRUE(WriteFileText(Src("n.txt"), "nested"));
  const std::string Folder = R + "/a/b";
  TFileCopyClass C(P.BuildCopySettings(), &P);
  int32_t Made = 0;
  EXPECT_EQ(C.FileCopy(u"L->R", u"->", true, u"n.txt", u"", u"a/b", W(Src("n.txt")),
                       W(Folder + "/n.txt"), W(Folder), W(L), W(R), false, &Made, &Renames,
                       &Deletes, 6, -1, -1, MtimeOf(Src("n.txt")), 0, 0, 0, false, nullptr, nullptr,
                       nullptr, false, false, false, cmLeftToRight, true),
            0)
      << Log.Text();
  EXPECT_EQ(ReadFileText(Folder + "/n.txt"), "nested");
}

TEST_F(Copier, IntegrityTestRestoresIntoATemporaryFileOnly) {
  P.TestIntegrityMode = 1;
  ASSERT_TRUE(WriteFileText(Dst("i.txt"), "backup copy"));
  ASSERT_TRUE(WriteFileText(Src("i.txt"), "the user's file"));
  TFileCopyClass C(P.BuildCopySettings(), &P);
  EXPECT_EQ(C.FileCopy(u"R->L", u"<-", false, u"i.txt", u"", u"", W(Dst("i.txt")), W(Src("i.txt")),
                       W(L), W(R), W(L), false, &Folders, &Renames, &Deletes, 11, 15, -1,
                       MtimeOf(Dst("i.txt")), MtimeOf(Src("i.txt")), 0, 0, false, nullptr, nullptr,
                       nullptr, true, false, false, cmRightToLeft, true),
            0)
      << Log.Text();
  const std::string Temp = Native(C.Dest);
  EXPECT_EQ(Temp.substr(Temp.size() - 4), ".$$$");
  // The restored test copy goes as soon as the row is done.
  EXPECT_LT(SizeOf(Temp), 0);
  EXPECT_EQ(ReadFileText(Src("i.txt")), "the user's file");
  EXPECT_EQ(ReadFileText(Dst("i.txt")), "backup copy");
}

TEST_F(Copier, CopierIsReusedFromRowToRow) {
  TFileCopyClass C(P.BuildCopySettings(), &P);
  for (int i = 0; i < 5; ++i) {
    const std::string Name = "f" + std::to_string(i);
    ASSERT_TRUE(WriteFileText(Src(Name), RandomBytes(1000 * (i + 1) * 37, i)));
    EXPECT_EQ(Copy(C, Name), 0);
    EXPECT_EQ(C.ResultCode.load(), 0);
    EXPECT_EQ(ReadFileText(Dst(Name)), ReadFileText(Src(Name)));
  }
  // One buffer for every row.
  EXPECT_EQ(C.BufSize, 65536);
}

TEST_F(Copier, LargeFileCopiesAlikeWithAndWithoutUnbufferedAccess_Slow) {
  // Many buffers and a tail that fills no whole block; under a sanitizer,
  // whose checks make each byte slow, fewer buffers do.
  const size_t Size = (kSanitizerAllocator ? 24 : 200) * 1000 * 1000 + 12345;
  const std::string Data = RandomBytes(Size, 7);
  ASSERT_TRUE(WriteFileText(Src("big.bin"), Data));
  const std::string Want = Md5Of(Data);
  for (bool Direct : {false, true}) {
    SCOPED_TRACE(Direct ? "unbuffered" : "buffered");
    unlink(Dst("big.bin").c_str());
    P.BypassOSFileBuffering = Direct;
    P.BufSizeToUse = 1048576;
    TFileCopyClass C(P.BuildCopySettings(), &P);
    EXPECT_EQ(Copy(C, "big.bin"), 0) << Log.Text();
    EXPECT_EQ(Md5Of(ReadFileText(Dst("big.bin"))), Want);
    EXPECT_EQ(MtimeOf(Dst("big.bin")), MtimeOf(Src("big.bin")));
    EXPECT_FALSE(AnyInterim(R));
  }
}

// ---------------------------------------------------------------------------
// Failures leave the old destination whole

TEST_F(Copier, FullDiskOnTheThirdWriteFailsTheFileAndKeepsTheOldDestination) {
  ASSERT_TRUE(WriteFileText(Src("f.bin"), RandomBytes(5 * 65536, 3)));
  ASSERT_TRUE(WriteFileText(Dst("f.bin"), "the old destination"));
  TFaults F;
  F.FailWriteAt = 3;
  TFileCopyClass C(P.BuildCopySettings(), &P);
  UseFaults(C, F);
  EXPECT_EQ(Copy(C, "f.bin"), ERROR_DISK_FULL);
  EXPECT_EQ(C.OurSpecialErrorReport, u"Schreibprobleme (voll?)");
  EXPECT_EQ(C.ErrorWas, ewDestination);
  EXPECT_NE(Log.Text().find("Schreibfehler bei " + Dst("f.bin")), std::string::npos) << Log.Text();
  EXPECT_EQ(ReadFileText(Dst("f.bin")), "the old destination");
  EXPECT_FALSE(AnyInterim(R));
  EXPECT_EQ(P.FileWritingErrors.load(), 1);
}

TEST_F(Copier, ReadOnlyDestinationFolderInAnUnattendedRunFailsNamingTheFile) {
  ASSERT_TRUE(WriteFileText(Src("r.txt"), "new"));
  ASSERT_TRUE(WriteFileText(Dst("r.txt"), "old"));
  ASSERT_EQ(chmod(Src("r.txt").c_str(), 0644), 0);
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(R.c_str(), 0555), 0);
  // The run log is private; the child reads the capture of it.
  ASSERT_EQ(chmod(Tmp.File("run.log").c_str(), 0644), 0);
  const std::string Failure = RunAsNobody([&]() -> std::string {
    TFileCopyClass C(P.BuildCopySettings(), &P);
    const int64_t Result = Copy(C, "r.txt");
    if (Result == 0) return "copied into a read-only folder";
    if (C.ErrorWas != ewDestination) return "error not on the destination side";
    if (ReadFileText(Dst("r.txt")) != "old") return "old destination changed";
    if (Log.Text().find("Fehler beim Erstellen: " + Dst("r.txt")) == std::string::npos)
      return "no log line naming the file: " + Log.Text();
    return std::string();
  });
  EXPECT_EQ(Failure, "");
  chmod(R.c_str(), 0755);
}

TEST_F(Copier, UnsettableTimesFailTheCopyInsteadOfReportingSuccess) {
  ASSERT_TRUE(WriteFileText(Src("t.txt"), "new data"));
  ASSERT_TRUE(WriteFileText(Dst("t.txt"), "old"));
  TFaults F;
  F.FailSetTimes = true;
  TFileCopyClass C(P.BuildCopySettings(), &P);
  UseFaults(C, F);
  EXPECT_NE(Copy(C, "t.txt"), 0);
  EXPECT_NE(Log.Text().find("SetDstTimesAttrsSecurity failed."), std::string::npos);
  EXPECT_EQ(ReadFileText(Dst("t.txt")), "old");
  EXPECT_FALSE(AnyInterim(R));
}

TEST_F(Copier, SourceThatChangesDuringTheCopyIsAFailureNeverASuccess) {
  struct Case {
    const char* What;
    std::function<void(const std::string&)> Change;
  };
  const Case Cases[] = {
      {"grows",
       [](const std::string& S) {
         const int Fd = open(S.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(Fd, "more data", 9), 9);
         close(Fd);
       }},
      {"shrinks", [](const std::string& S) { ASSERT_EQ(truncate(S.c_str(), 70000), 0); }},
      {"changes in place",
       [](const std::string& S) {
         const int Fd = open(S.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(Fd, "XXXX", 4, 10), 4);
         close(Fd);
         // The same size, a later modification time.
         struct timespec T[2] = {{0, UTIME_OMIT}, {0, 0}};
         clock_gettime(CLOCK_REALTIME, &T[1]);
         T[1].tv_sec += 5;
         const int Fd2 = open(S.c_str(), O_RDONLY);
         ASSERT_EQ(futimens(Fd2, T), 0);
         close(Fd2);
       }},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    const std::string S = Src("live.log");
    ASSERT_TRUE(WriteFileText(S, RandomBytes(6 * 16384, 11)));
    ASSERT_TRUE(WriteFileText(Dst("live.log"), "old"));
    P.BufSizeToUse = 16384;
    TFaults F;
    F.SourcePath = S;
    F.ChangeSourceAtRead = 3;
    F.ChangeSource = [&] { K.Change(S); };
    TFileCopyClass C(P.BuildCopySettings(), &P);
    UseFaults(C, F);
    EXPECT_EQ(Copy(C, "live.log"), ResultSourceChanging);
    EXPECT_EQ(C.ErrorWas, ewSource);
    EXPECT_EQ(ReadFileText(Dst("live.log")), "old");
    EXPECT_FALSE(AnyInterim(R));
  }
}

TEST_F(Copier, SourceAppendedByAnotherThreadDuringTheCopyIsAFailure) {
  const std::string S = Src("app.log");
  ASSERT_TRUE(WriteFileText(S, RandomBytes(64 * 1024 * 1024, 5)));
  P.BufSizeToUse = 4096;
  std::atomic<bool> Stop{false};
  std::thread Writer([&] {
    const int Fd = open(S.c_str(), O_WRONLY | O_APPEND);
    while (!Stop) {
      (void)!write(Fd, "line\n", 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(Fd);
  });
  TFileCopyClass C(P.BuildCopySettings(), &P);
  const int64_t Result = Copy(C, "app.log");
  Stop = true;
  Writer.join();
  EXPECT_EQ(Result, ResultSourceChanging);
  EXPECT_EQ(SizeOf(Dst("app.log")), -1);
  EXPECT_FALSE(AnyInterim(R));
}

TEST_F(Copier, OneCopiersGoodWritesDoNotHideTheWriteErrorsOfAnother) {
  P.MaxErrors = 2;
  TFaults F;
  F.FailWriteAt = 1;
  TFileCopyClass Failing(P.BuildCopySettings(), &P), Good(P.CopySettings, &P);
  UseFaults(Failing, F);
  for (int i = 0; i < 3; ++i) {
    const std::string Bad = "bad" + std::to_string(i), Fine = "good" + std::to_string(i);
    ASSERT_TRUE(WriteFileText(Src(Bad), "x"));
    ASSERT_TRUE(WriteFileText(Src(Fine), "y"));
    EXPECT_EQ(Copy(Failing, Bad), ERROR_DISK_FULL);
    EXPECT_EQ(Copy(Good, Fine), 0);
  }
  EXPECT_EQ(P.FileWritingErrors.load(), 3);
  EXPECT_TRUE(P.Failed.load());
  EXPECT_NE(Log.Text().find("too many file writing errors (B)"), std::string::npos);
  // The failing copier's own good write takes back its own errors.
  F.FailWriteAt = 0;
  ASSERT_TRUE(WriteFileText(Src("later"), "z"));
  EXPECT_EQ(Copy(Failing, "later"), 0);
  EXPECT_EQ(P.FileWritingErrors.load(), 0);
}

// ---------------------------------------------------------------------------
// A kill at any moment leaves no partial file under the final name

TEST_F(Copier, KilledCopiesNeverLeaveAPartialFileAndTheNextCopyCleansUp) {
  const std::string Old = "the old destination";
  const std::string Data = RandomBytes(8 * 1024 * 1024, 9);
  ASSERT_TRUE(WriteFileText(Src("k.bin"), Data));
  ASSERT_TRUE(WriteFileText(Dst("k.bin"), Old));
  std::mt19937 Rng(42);
  int Killed = 0, CaughtMidCopy = 0;
  // The kills spread over the time a whole copy takes on this machine now
  // (a sanitizer or a busy machine slows the child's start), so that some
  // fall inside the copy.
  const unsigned Whole = std::max(ChildCopyMicros("k.bin"), 20000u);
  ASSERT_TRUE(WriteFileText(Dst("k.bin"), Old));
  for (int Round = 0; Round < 50; ++Round) {
    if (CopyInAChildAndKillIt("k.bin", Rng, Whole + Whole / 4)) ++Killed;
    if (AnyInterim(R)) ++CaughtMidCopy;
    const std::string Now = ReadFileText(Dst("k.bin"));
    ASSERT_TRUE(Now == Old || Now == Data) << "round " << Round << ": " << Now.size() << " bytes";
    if (Now == Data) {
      ASSERT_TRUE(WriteFileText(Dst("k.bin"), Old));
    }
  }
  EXPECT_GT(Killed, 0);
  EXPECT_GT(CaughtMidCopy, 0);
  // The next copy takes the leftover interim file away.
  TFileCopyClass C(P.BuildCopySettings(), &P);
  EXPECT_EQ(Copy(C, "k.bin"), 0);
  EXPECT_EQ(ReadFileText(Dst("k.bin")), Data);
  std::string Left;
  for (const std::string& N : Names(R))
    Left += " " + N;
  EXPECT_FALSE(AnyInterim(R)) << Left;
}

// ---------------------------------------------------------------------------
// The copy thread (a suite of its own for the ThreadSanitizer pass)

class CopierThread : public Copier {};

TEST_F(CopierThread, PoolCopierRunsRowsInItsThreadAndReportsThemLater) {
  TFileCopyClass C(P.BuildCopySettings(), &P);
  C.RunSeparateThread = true;
  for (int i = 0; i < 3; ++i) {
    const std::string Name = "p" + std::to_string(i);
    ASSERT_TRUE(WriteFileText(Src(Name), RandomBytes(100000, i)));
    EXPECT_EQ(Copy(C, Name, false), ResultStillRunning);
    ASSERT_TRUE(C.WaitUntilRowDone(30000));
    EXPECT_EQ(C.CopierState.load(), csDone);
    EXPECT_EQ(C.ResultCode.load(), 0);
    EXPECT_EQ(ReadFileText(Dst(Name)), ReadFileText(Src(Name)));
    // What the pool does once it has handled the row.
    C.CopierState = csReady;
    if (i == 1) {
      // After a stop the next row gets a new thread.
      ASSERT_TRUE(C.StopThread(30000));
      EXPECT_EQ(C.CopierState.load(), csStopped);
    }
  }
  // The thread's log lines wait in the copier's buffer for the main thread.
  EXPECT_EQ(Copy(C, "missing", false), ResultStillRunning);
  ASSERT_TRUE(C.WaitUntilRowDone(30000));
  EXPECT_EQ(C.ResultCode.load(), ResultSourceGone);
  EXPECT_EQ(Log.Text().find("Fehler beim Lesen der Dateiinfos"), std::string::npos);
  C.FlushLogBufferTo(&ThreadRunLog());
  EXPECT_NE(Log.Text().find("Fehler beim Lesen der Dateiinfos"), std::string::npos) << Log.Text();
  C.CopierState = csReady;
  // Forced inline on a pool copier: the real result at once.
  ASSERT_TRUE(WriteFileText(Src("inline"), "i"));
  EXPECT_EQ(Copy(C, "inline", true), 0);
}

TEST_F(CopierThread, QuestionsFromTheCopyThreadAreAnsweredByTheMainThread) {
  TFileCopyClass C(P.BuildCopySettings(), &P);
  C.RunSeparateThread = true;
  P.ProblemAnswer = 0;
  EXPECT_EQ(C.PerformVariousFileActions(nullptr, cmAttributes, W(Src("a")), W(Dst("a")), u"", u"",
                                        0, 0, 0, 0, tCopyAll, false, false),
            ResultStillRunning);
  ASSERT_TRUE(C.WaitUntilRowDone(30000));
  EXPECT_EQ(C.ResultCode.load(), 0);
  EXPECT_EQ(P.ProblemsAnswered.load(), 1);
}

TEST_F(CopierThread, UnansweredQuestionEndsWithTheRunAndTheHandshakeIsBounded) {
  auto C = std::make_unique<TFileCopyClass>(P.BuildCopySettings(), &P);
  C->RunSeparateThread = true;
  EXPECT_EQ(C->PerformVariousFileActions(nullptr, cmAttributes, W(Src("a")), W(Dst("a")), u"", u"",
                                         0, 0, 0, 0, tCopyAll, false, false),
            ResultStillRunning);
  // Nobody answers; the wait for the row is bounded.
  for (int i = 0; i < 200 && C->CopierState.load() != csProblem; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(C->CopierState.load(), csProblem);
  P.Aborted = true;
  const auto Start = std::chrono::steady_clock::now();
  for (int i = 0; i < 400 && C->CopierState.load() != csDone; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(C->CopierState.load(), csDone);
  EXPECT_EQ(C->ResultCode.load(), ResultSkipped);
  EXPECT_EQ(P.ProblemsAnswered.load(), 0);
  // Destroying the copier ends its idle thread promptly.
  C.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
}

TEST_F(CopierThread, WaitingForAThreadThatEndedReturnsAtOnce) {
  TFileCopyClass C(P.BuildCopySettings(), &P);
  C.RunSeparateThread = true;
  ASSERT_TRUE(WriteFileText(Src("e"), "e"));
  EXPECT_EQ(Copy(C, "e", false), ResultStillRunning);
  ASSERT_TRUE(C.WaitUntilRowDone(30000));
  ASSERT_TRUE(C.StopThread(30000));
  // The thread is gone: a row it never reports must not hold the caller.
  C.CopierState = csBusy;
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(C.WaitUntilRowDone(60000));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
}

TEST_F(Copier, CopierWithoutARunIsRefused) {
  const TCopySettings Settings;
  EXPECT_THROW({ TFileCopyClass C(Settings, nullptr); }, Exception);
}

} // namespace
