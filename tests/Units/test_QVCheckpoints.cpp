#include "QVCheckpoints.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "Basics.h"
#include "Classes.h"
#include "QVGlobal.h"
#include "TestSupport.h"
#include "TextFiles.h"

namespace {

std::vector<std::string> FilesIn(const std::string& Dir, const std::string& Prefix) {
  std::vector<std::string> R;
  if (DIR* D = opendir(Dir.c_str())) {
    while (dirent* E = readdir(D))
      if (std::strncmp(E->d_name, Prefix.c_str(), Prefix.size()) == 0)
        R.push_back(Dir + "/" + E->d_name);
    closedir(D);
  }
  return R;
}

std::string Tag5(int N) {
  char B[16];
  std::snprintf(B, sizeof B, "C%05d", N);
  return B;
}

} // namespace

using namespace std::chrono_literals;

TEST(Checkpoint, EightThreadsShowTheirTagsAndLeaveAtExit) {
  constexpr int N = 8;
  std::latch Ready(N + 1), Release(1);
  std::vector<TThreadID> Ids(N);
  std::vector<std::thread> Threads;
  for (int i = 0; i < N; ++i)
    Threads.emplace_back([&, i] {
      Ids[i] = GetCurrentThreadId();
      Checkpoint("first");
      CheckpointW(u"worker-tag-" + IntToStr(i));
      EXPECT_EQ(CurrentCheckpointText(), u"worker-tag-" + IntToStr(i));
      Ready.count_down();
      Release.wait();
      if (i % 2 == 0) RemoveThreadFromCPList(false); // the others are taken out at exit
    });
  Ready.arrive_and_wait();
  Checkpoint("main-reporting");
  const std::string Report = UTF8Encode(ThreadReportText(true));
  EXPECT_EQ(Report.rfind("Thread Report\n-----------------\nMain thread ID: " +
                             std::to_string(GetCurrentThreadId()) + ", CP: main-reporting\n",
                         0),
            0u)
      << Report;
  EXPECT_NE(Report.find("Performance Counter Resolution: 10000000 ticks per second.\n\n"),
            std::string::npos);
  std::vector<std::string> M;
  ASSERT_TRUE(RegexSearch(Report, "Number of threads: ([0-9]+)\n", &M));
  EXPECT_GE(std::stoi(M[1]), N + 1);
  for (int i = 0; i < N; ++i) {
    EXPECT_NE(Report.find("Thread " + std::to_string(Ids[i]) + ", CP: worker-tag-" +
                          std::to_string(i) + "\n"),
              std::string::npos)
        << Report;
    EXPECT_EQ(CheckpointTextOfThread(Ids[i]), u"worker-tag-" + IntToStr(i));
    EXPECT_GT(LastCheckpointTimeOfThread(Ids[i]), 0);
  }
  Release.count_down();
  for (auto& T : Threads)
    T.join();
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(CheckpointTextOfThread(Ids[i]), u"N/A") << i;
    EXPECT_EQ(LastCheckpointTimeOfThread(Ids[i]), 0);
  }
  EXPECT_EQ(CheckpointTextOfThread(0x7FFFFFF0u), u"N/A");
  // The main thread stays listed unless forced.
  RemoveThreadFromCPList(false);
  EXPECT_EQ(CheckpointTextOfThread(GetCurrentThreadId()), u"main-reporting");
}

TEST(Checkpoint, HistoryRingWrapsAndCutsTags) {
  CPHistoryRingOn.store(true);
  std::latch Filled(2), Done(1);
  const TCheckpointRecord* Rec = nullptr;
  TThreadID Id = 0;
  const std::string Long60(60, 'L');
  std::thread Worker([&] {
    Id = GetCurrentThreadId();
    Rec = &CurrentCheckpointRecord();
    for (int n = 1; n <= CPRingSize + 1; ++n)
      Checkpoint(ShortString(Tag5(n)));
    Filled.arrive_and_wait();
    Done.wait();
    Checkpoint(ShortString(Long60));
  });
  Filled.arrive_and_wait();
  ASSERT_NE(Rec->Ring.load(), nullptr);
  EXPECT_EQ(Rec->RingIndex.load(), 1);
  EXPECT_EQ(std::string(Rec->Ring.load()[0].Tag, Rec->Ring.load()[0].TagLen), "C10001");
  EXPECT_EQ(std::string(Rec->Ring.load()[1].Tag, Rec->Ring.load()[1].TagLen), "C00002");
  const std::string Report = UTF8Encode(ThreadReportText(false));
  const size_t Second = Report.find("-----------------\n\n");
  ASSERT_NE(Second, std::string::npos) << "no history section";
  const size_t Own = Report.find("Thread " + std::to_string(Id) + ", CP: C10001\n", Second);
  ASSERT_NE(Own, std::string::npos);
  const size_t P1 = Report.find("C10001", Own + 20), P2 = Report.find("C10000", Own),
               P3 = Report.find("C09999", Own), P4 = Report.find("C00002", Own);
  EXPECT_LT(P1, P2);
  EXPECT_LT(P2, P3);
  EXPECT_LT(P3, P4);
  EXPECT_NE(P4, std::string::npos);
  EXPECT_EQ(Report.find("C00001", Own), std::string::npos) << "overwritten entry shown";
  // Every history line starts with the clock time and the 10 us units.
  const std::string FirstLine = Report.substr(Own + Report.substr(Own).find("\n") + 1, 40);
  EXPECT_TRUE(RegexSearch(FirstLine, "^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]+ ")) << FirstLine;
  Done.count_down();
  Worker.join();
  CPHistoryRingOn.store(false);
}

TEST(Checkpoint, LongTagKeptWholeButCutInRing) {
  CPHistoryRingOn.store(true);
  const std::string Long60(60, 'x');
  std::thread([&] {
    Checkpoint(ShortString(Long60));
    const TCheckpointRecord& R = CurrentCheckpointRecord();
    EXPECT_EQ(R.LastTag.Len, 60);
    EXPECT_EQ(UTF8Encode(CurrentCheckpointText()), Long60);
    const TCPRingEntry& E = R.Ring.load()[R.RingIndex.load() - 1];
    EXPECT_EQ(E.TagLen, 50);
    EXPECT_EQ(std::string(E.Tag, E.TagLen), Long60.substr(0, 50));
    CheckpointAnsi("gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(CurrentCheckpointText(), u"gr\u00FC\u00DF");
    CheckpointW(UnicodeString(300, u'w'));
    EXPECT_EQ(R.LastTag.Len, 255);
  }).join();
  CPHistoryRingOn.store(false);
}

TEST(Checkpoint, RunLogLinesSkipScanningTags) {
  const TempDir Dir("qvcp");
  const std::string Path = Dir.File("run.log");
  CPRunLogOn.store(true);
  std::thread([&] {
    ThreadRunLog().AssignFile(UTF8Decode(Path));
    ThreadRunLogOpen() = ThreadRunLog().Rewrite();
    ThreadRunLog().Writeln(u"start");
    for (const char* T : {"FindFirst1", "Traverse2", "Fin", "Copy1"})
      Checkpoint(T);
    // Each CP line is on disk at once, and the log stays open for the engine.
    EXPECT_EQ(ReadFileText(Path), "start\nCP Fin\nCP Copy1\n");
    EXPECT_TRUE(ThreadRunLog().IsOpenForOutput());
    CPLogTimeWithDate.store(true);
    Checkpoint("Dated");
    CPLogTimeWithDate.store(false);
    ThreadRunLog().CloseFile();
  }).join();
  CPRunLogOn.store(false);
  EXPECT_TRUE(RegexSearch(ReadFileText(Path),
                          "\n[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} CP Dated\n$"))
      << ReadFileText(Path);
}

// Runs in a child process started with secrets on its command line.
TEST(CheckpointFile, ChildWritesHeader) {
  const char* Dir = std::getenv("QV_CP_CHILD_DIR");
  if (!Dir) GTEST_SKIP() << "runs only as the child of CheckpointFile.RecreatedWithMaskedHeader";
  SetCheckpointFolder(UTF8Decode(Dir));
  CPFileLogOn.store(true);
  std::thread([&] {
    // A file left by an earlier run of the same thread id is replaced.
    UnicodeString Exe = QVProgramPath();
    Exe = Exe.substr(Exe.find_last_of(u'/') + 1);
    const std::string Name = std::string(Dir) + "/QVCP-" + UTF8Encode(Exe) + "-" +
                             std::to_string(GetCurrentThreadId()) + ".log";
    WriteFileText(Name, "OLD RUN\n");
    errno = 1234;
    Checkpoint("ChildTag1");
    EXPECT_EQ(errno, 1234); // tracing leaves the last error alone
    Checkpoint("ChildTag2");
    RemoveThreadFromCPList(false);
  }).join();
  CPFileLogOn.store(false);
}

TEST(CheckpointFile, RecreatedWithMaskedHeader) {
  const TempDir Tmp("qvcp");
  const std::string& Dir = Tmp.path();
  char Exe[4096];
  const ssize_t N = readlink("/proc/self/exe", Exe, sizeof Exe - 1);
  ASSERT_GT(N, 0);
  Exe[N] = 0;
  const pid_t Pid = fork();
  if (Pid == 0) {
    setenv("QV_CP_CHILD_DIR", Dir.c_str(), 1);
    const int Null = ::open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    execl(Exe, Exe, "--gtest_filter=CheckpointFile.ChildWritesHeader", "/PASS=geheim1",
          "/ALLFTPPASS=geheim2", "/setencrpass=geheim3", "/MyPwd=geheim4", "/PROFILE=Daily",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  const auto Files = FilesIn(Dir, "QVCP-");
  ASSERT_EQ(Files.size(), 1u);
  const std::string Text = ReadFileText(Files[0]);
  EXPECT_EQ(Text.find("geheim"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("OLD RUN"), std::string::npos) << Text;
  const std::string Header = std::string("NEW QVCP FILE\n-------------\nexe: ") + Exe +
                             " --gtest_filter=CheckpointFile.ChildWritesHeader /PASS=***** "
                             "/ALLFTPPASS=***** /setencrpass=***** /MyPwd=***** "
                             "/PROFILE=Daily\n-------------\n";
  EXPECT_EQ(Text.rfind(Header, 0), 0u) << Text;
  EXPECT_TRUE(RegexSearch(Text, "\n[0-9]{2}:[0-9]{2}:[0-9]{2} ChildTag1\n"
                                "[0-9]{2}:[0-9]{2}:[0-9]{2} ChildTag2\n"
                                "[0-9]{2}:[0-9]{2}:[0-9]{2} REMOVING THREAD FROM CP LIST\n$"))
      << Text;
}

TEST(Durations, Texts) {
  EXPECT_EQ(DurationTextEn(0), u"00:00:00");
  EXPECT_EQ(DurationTextEn(1.5 / 24), u"01:30:00");
  EXPECT_EQ(DurationTextEn(2 + 3661.0 / 86400), u"2 Day(s) plus 01:01:01");
  EXPECT_EQ(DurationTextEn(-1), u"");
  const int64_t A = PerfCounter();
  EXPECT_GE(PerfSecondsSince(A), 0.0);
  EXPECT_DOUBLE_EQ(PerfSecondsBetween(0, 5000000), 0.5);
}

TEST(MutexGuardian, WritesRunReportForAnInactiveProfile) {
  const TempDir Dir("qvcp");
  SetCheckpointFolder(UTF8Decode(Dir.path()));
  SetMutexGuardianTiming(10, 1, 3600000, 200);
  StartMutexGuardian();
  ASSERT_TRUE(MutexGuardianRunning());
  std::atomic<bool> Stop{false};
  std::thread Runner([&] {
    Checkpoint("Run0");
    RegisterMutex(u"QV-Mutex-Daily", u"Daily", 42, [] {
      auto L = std::make_unique<TStringList>();
      L->Add(u"Activity Report for Profile \"Daily\"");
      return L;
    });
    RegisterMutex(u"QV-Mutex-Broken", u"Broken", 43,
                  []() -> std::unique_ptr<TStringList> { throw SoftException(u"no report"); });
    Checkpoint("RunStuck"); // and then no checkpoint for longer than the threshold
    while (!Stop)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    UnregisterMutex(u"QV-Mutex-Daily");
    UnregisterMutex(u"QV-Mutex-Broken");
  });
  EXPECT_TRUE(
      WaitUntil([&] { return !FilesIn(Dir.path(), "Quorvanta Run Report ").empty(); }, 30s));
  Stop = true;
  Runner.join();
  std::string Text;
  EXPECT_TRUE(WaitUntil(
      [&] {
        Text = ReadFileText(LastRunReportFileName().empty() ? Dir.File("none")
                                                            : UTF8Encode(LastRunReportFileName()));
        return Text.find("no report") != std::string::npos;
      },
      30s));
  StopMutexGuardian();
  SetMutexGuardianTiming(250, 240, 0, 0);
  EXPECT_FALSE(MutexGuardianRunning());
  EXPECT_GT(LastRunReportUTC(), 0);
  EXPECT_TRUE(RegexSearch(Text, "^Quorvanta Run Report From [^\n]+\n\n"
                                "Reason for this Report: Profile Daily Main "
                                "Thread Inactive For 00:00:0[0-9]\n\n"
                                "Active Pofiles With Mutex Names\n"
                                "Daily / QV-Mutex-Daily / active for 00:00:0[0-9]\n"
                                "Broken / QV-Mutex-Broken / active for"))
      << Text;
  EXPECT_NE(Text.find("\nThread Report\n-----------------\nMain thread ID: "), std::string::npos);
  EXPECT_NE(Text.find(", CP: RunStuck\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Detailed Report for Daily\nActivity Report for Profile \"Daily\"\n"
                      "Detailed Report for Broken\nException: no report\n\n"),
            std::string::npos)
      << Text;
}

TEST(MutexGuardian, MutexesStillHeldAtStopAreReportedAndClosed) {
  const TempDir Dir("qvcp");
  SetCheckpointFolder(UTF8Decode(Dir.path()));
  static std::vector<int64_t> Closed;
  Closed.clear();
  CloseMutexHandleProc.store([](int64_t H) { Closed.push_back(H); });
  StartMutexGuardian();
  RegisterMutex(u"Left-1", u"P1", 7, nullptr);
  RegisterMutex(u"Left-2", u"P2", 8, nullptr);
  StopMutexGuardian();
  CloseMutexHandleProc.store(nullptr);
  EXPECT_EQ(Closed, (std::vector<int64_t>{7, 8}));
  const std::string Text = ReadFileText(UTF8Encode(LastRunReportFileName()));
  EXPECT_NE(Text.find("Reason for this Report: Mutex Still Help Upon Program Termination\n"),
            std::string::npos)
      << Text;
  // Without a registry nothing is registered.
  RegisterMutex(u"After", u"P3", 9, nullptr);
  UnregisterMutex(u"After");
}

TEST(CheckpointList, ReportsNAWithoutAListAndRegistersAgainAfterRestart) {
  Checkpoint("before-restart");
  FinalizeQVCheckpoints();
  EXPECT_EQ(CheckpointTextOfThread(GetCurrentThreadId()), u"NA");
  EXPECT_EQ(CPThreadListCount(), -1);
  Checkpoint("without-list"); // still recorded for the thread itself
  EXPECT_EQ(CurrentCheckpointText(), u"without-list");
  InitQVCheckpoints();
  EXPECT_EQ(CheckpointTextOfThread(GetCurrentThreadId()), u"N/A");
  Checkpoint("after-restart");
  EXPECT_EQ(CheckpointTextOfThread(GetCurrentThreadId()), u"after-restart");
}
