// A speed-limit group shared by runs in two runner processes of the
// program: the scheduler process serves the communicator, and the two
// runners' copies together keep the group's limit; a runner killed on the
// way leaves its share to the other one.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "AppTestSupport.h"
#include "StartedApp.h"

namespace {

constexpr double SharedMiB = 1048576.0;

// The bytes a process has written so far (its copies write into unnamed
// files that get their names at the end).
int64_t SharedBytesWritten(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/io");
  std::string Key;
  int64_t Value = 0;
  while (In >> Key >> Value)
    if (Key == "wchar:") return Value;
  return 0;
}

// A file of Size bytes that does not compress and has no holes.
void WriteSharedSource(const std::string& Path, int64_t Size) {
  std::string Block(1 << 20, '\0');
  for (size_t i = 0; i < Block.size(); ++i)
    Block[i] = char((i * 131 + i / 7) & 0xff);
  FILE* Out = fopen(Path.c_str(), "wb");
  ASSERT_TRUE(Out) << Path;
  for (int64_t Done = 0; Done < Size; Done += int64_t(Block.size()))
    fwrite(Block.data(), 1, Block.size(), Out);
  fclose(Out);
}

class SharedSpeedLimit : public ProgramOnFoldersTest {
protected:
  // Reads the output of every process for Ms milliseconds.
  void Serve(std::initializer_list<TStartedApp*> Apps, int Ms) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (std::chrono::steady_clock::now() < End)
      for (TStartedApp* A : Apps)
        A->ReadUntil([] { return false; }, std::chrono::milliseconds(20));
  }
  // MB/s the Runners write together over Ms milliseconds.
  double RateOver(std::initializer_list<TStartedApp*> Apps,
                  std::initializer_list<TStartedApp*> Runners, int Ms) {
    auto Bytes = [&] {
      int64_t N = 0;
      for (TStartedApp* R : Runners)
        N += SharedBytesWritten(R->Pid);
      return N;
    };
    const int64_t B0 = Bytes();
    const auto T0 = std::chrono::steady_clock::now();
    Serve(Apps, Ms);
    const int64_t B1 = Bytes();
    const double Secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    return double(B1 - B0) / SharedMiB / Secs;
  }
};

// Two runs of the group "Shared" (20 MB/s) in two runner processes: over
// ten seconds both together move 18 to 22 MB/s. Then one runner is
// killed; within two seconds the other one copies at the whole limit.
TEST_F(SharedSpeedLimit, TwoRunnersShareTheGroupsLimitAndAKilledOneLeavesItsShare_Slow) {
  for (const char* D : {"left-a", "left-b", "right-a", "right-b", "logs", "db"})
    mkdir((Dir + "/" + D).c_str(), 0755);
  WriteSharedSource(Dir + "/left-a/big.bin", 256ll << 20);
  WriteSharedSource(Dir + "/left-b/big.bin", 160ll << 20);
  WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                         "/db\r\nUseGlobalSpeedLimiter=Y\r\n[GroupSpeedLimits]\r\nShared=20\r\n");
  const std::string A = Unique("Shared A"), B = Unique("Shared B");
  StoreProfile(A, "left-a", "right-a");
  StoreProfile(B, "left-b", "right-b");
  TStartedApp Sched({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(Sched.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << Sched.Output;
  TStartedApp RA({"/INI=" + Ini, "/RUN=" + A, "/P", "/M"}, Home, Dir);
  TStartedApp RB({"/INI=" + Ini, "/RUN=" + B, "/P", "/M"}, Home, Dir);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((SharedBytesWritten(RA.Pid) < (1 << 20) || SharedBytesWritten(RB.Pid) < (1 << 20)) &&
         std::chrono::steady_clock::now() < Deadline)
    Serve({&Sched, &RA, &RB}, 50);
  ASSERT_GE(SharedBytesWritten(RA.Pid), 1 << 20) << RA.Output;
  ASSERT_GE(SharedBytesWritten(RB.Pid), 1 << 20) << RB.Output;
  // The counts go round through the server in about a second.
  Serve({&Sched, &RA, &RB}, 2000);
  const double Together = RateOver({&Sched, &RA, &RB}, {&RA, &RB}, 10000);
  RecordProperty("shared_mb_per_s", std::to_string(Together));
  EXPECT_GE(Together, 18.0) << RA.Output << RB.Output;
  EXPECT_LE(Together, 22.0) << RA.Output << RB.Output;
  ASSERT_EQ(RB.Output.find("Summary:"), std::string::npos) << "B ended before it was killed";

  ASSERT_EQ(kill(RB.Pid, SIGKILL), 0);
  RB.Wait(std::chrono::seconds(10));
  Serve({&Sched, &RA}, 2000);
  const double Alone = RateOver({&Sched, &RA}, {&RA}, 3000);
  RecordProperty("alone_mb_per_s", std::to_string(Alone));
  ASSERT_EQ(RA.Output.find("Summary:"), std::string::npos)
      << "A ended before its rate was measured";
  EXPECT_GE(Alone, 16.0) << RA.Output << Sched.Output;
  EXPECT_LE(Alone, 22.0) << RA.Output;
  kill(RA.Pid, SIGKILL);
  RA.Wait(std::chrono::seconds(10));
  kill(Sched.Pid, SIGTERM);
  EXPECT_EQ(Sched.Wait(std::chrono::seconds(60)), 0) << Sched.Output;
}

} // namespace
