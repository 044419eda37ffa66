// The speed limiter's shares (profile, weekday, group and global limits
// divided among jobs and threads) and whole runs under a limit, with one
// copier and with four, measured as bytes over time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "DateUtils.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "../SyncProfileRunTestSupport.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncSpeedLimiter.h"

namespace {

// The program settings and the process's limiter as a test leaves them.
class SpeedLimiterTest : public ::testing::Test {
protected:
  void SetUp() override {
    Saved = ProgramSettings;
    SpeedLimiter().Reset();
  }
  void TearDown() override {
    ProgramSettings = Saved;
    SpeedLimiter().Reset();
  }
  tProgramSettings Saved;
};

TEST_F(SpeedLimiterTest, SharesOfProfileGroupAndGlobalLimits) {
  struct Row {
    const char* Name;
    bool Global;         // UseGlobalSpeedLimiter
    double GlobalLimit;  // 0: none
    double GroupLimit;   // 0: no group
    bool Ignore;         // IgnoreGlobalLimits
    double Own;          // the profile's own limit, 0: not obeyed
    int Jobs, GroupJobs; // other jobs of the process copying now
    int Threads;         // copying threads of the run
    double Expected;
  } Rows[] = {
      {"own limit over three threads", false, 0, 0, false, 6, 0, 0, 3, 2.0},
      {"no limit anywhere, not divided", false, 0, 0, false, 0, 0, 0, 3, 1e8},
      {"global over three jobs and two threads", true, 10, 0, false, 0, 2, 0, 2, 10.0 / 3 / 2},
      {"group share below the global share", true, 10, 4, false, 0, 2, 1, 2, 1.0},
      {"group -1 ignores the global limit", true, 10, -1, false, 6, 2, 0, 1, 6.0},
      {"IgnoreGlobalLimits ignores group and global", true, 10, 4, true, 0, 2, 1, 1, 1e8},
      {"tiny shares are raised to the minimum", false, 0, 0, false, 0.002, 0, 0, 4, 0.001},
      {"global limiter off leaves the group alone", false, 10, 4, false, 0, 2, 1, 1, 1e8},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    SpeedLimiter().Reset();
    ProgramSettings.UseGlobalSpeedLimiter = R.Global;
    ProgramSettings.UseGlobalSpeedLimit = R.GlobalLimit > 0;
    ProgramSettings.GlobalSpeedLimit = R.GlobalLimit;
    if (R.GroupLimit != 0) SpeedLimiter().SetGroupLimit(u"Backup", R.GroupLimit);
    const int32_t Group = SpeedLimiter().GetGroupID(u"Backup (daily)");
    EXPECT_EQ(Group, R.Global && R.GroupLimit != 0 ? 0 : -1);

    std::vector<std::unique_ptr<TSpeedLimitJob>> Others;
    for (int i = 0; i < R.Jobs; ++i) {
      Others.push_back(std::make_unique<TSpeedLimitJob>());
      Others.back()->SpeedLimiterGroupID = i < R.GroupJobs ? Group : -1;
      SpeedLimiter().EnterCopying(*Others.back(), u"");
    }
    TSpeedLimitJob Job;
    Job.ObeySpeedLimit = R.Own > 0;
    Job.SpeedLimit = R.Own;
    Job.IgnoreGlobalLimits = R.Ignore;
    Job.SpeedLimiterGroupID = Group;
    for (int i = 0; i < R.Threads; ++i)
      SpeedLimiter().EnterCopying(Job, u"");
    EXPECT_NEAR(SpeedLimiter().GetMySpeedLimit(Job, Job.LimitActive()), R.Expected, 1e-9);
    // Only the first thread of a run makes it a job.
    EXPECT_EQ(SpeedLimiter().TotalJobCount(), R.Global ? R.Jobs + 1 : 0);
    for (int i = 0; i < R.Threads; ++i)
      SpeedLimiter().LeaveCopying(Job, u"");
    for (auto& O : Others)
      SpeedLimiter().LeaveCopying(*O, u"");
    EXPECT_EQ(SpeedLimiter().TotalJobCount(), 0);
    EXPECT_EQ(Job.ActiveCopyingThreadCount, 0);
  }
}

TEST_F(SpeedLimiterTest, GroupLimitsComeFromTheConfigurationAndGoBack) {
  TempDir Tmp{"qvlimit"};
  QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
  QVUseIniRead = nullptr;
  ProgramSettings.UseGlobalSpeedLimiter = true;
  QVUseIniWrite->WriteString("GroupSpeedLimits", "Backup", "4");
  QVUseIniWrite->WriteString("GroupSpeedLimits", "Fast", "-1");
  QVUseIniWrite->WriteString("GroupSpeedLimits", "Zero", "0");
  QVUseIniWrite->WriteString("GroupSpeedLimits", "Word", "many");
  SpeedLimiter().LoadGroupSpeedLimits();
  EXPECT_EQ(SpeedLimiter().GroupCount(), 2);
  EXPECT_GE(SpeedLimiter().GetGroupID(u"  backup server A"), 0);
  EXPECT_GE(SpeedLimiter().GetGroupID(u"Fast;nightly"), 0);
  EXPECT_EQ(SpeedLimiter().GetGroupID(u"Zero"), -1);
  EXPECT_EQ(SpeedLimiter().GetGroupID(u"Other"), -1);

  SpeedLimiter().SaveGroupSpeedLimits();
  EXPECT_EQ(QVUseIniWrite->ReadString("GroupSpeedLimits", "Backup", ""), "4");
  EXPECT_EQ(QVUseIniWrite->ReadString("GroupSpeedLimits", "Fast", ""), "-1");
  EXPECT_EQ(QVUseIniWrite->ReadString("GroupSpeedLimits", "Zero", "gone"), "gone");
  DoneQVUtilsSettings();
}

TEST_F(SpeedLimiterTest, AfterDoneOnlyTheProfilesOwnLimitApplies) {
  TSpeedLimitJob Job;
  Job.ObeySpeedLimit = true;
  Job.SpeedLimit = 6;
  SpeedLimiter().EnterCopying(Job, u"");
  SpeedLimiter().EnterCopying(Job, u"");
  EXPECT_DOUBLE_EQ(SpeedLimiter().GetMySpeedLimit(Job, true), 3.0);
  SpeedLimiter().Done();
  EXPECT_DOUBLE_EQ(SpeedLimiter().GetMySpeedLimit(Job, true), 6.0);
  SpeedLimiter().LeaveCopying(Job, u""); // nothing counted any more
  EXPECT_EQ(Job.ActiveCopyingThreadCount, 2);
}

TEST_F(SpeedLimiterTest, WeekdayLimitInsideItsWindowOnly) {
  TAdvancedSpeedLimit A;
  A.Active = true;
  // 2026-12-16 is a Wednesday: index 2.
  const TDateTime Wed = EncodeDate(2026, 12, 16);
  A.FromTimes[2] = 8.0f / 24;
  A.ToTimes[2] = 18.0f / 24;
  A.MBPerSec[2] = 2.5f;
  EXPECT_NEAR(AdvancedCurrentLimit(A, 7, Wed + 12.0 / 24), 2.5, 1e-6);
  EXPECT_NEAR(AdvancedCurrentLimit(A, 7, Wed + 20.0 / 24), 7, 1e-6);
  EXPECT_NEAR(AdvancedCurrentLimit(A, 7, Wed + 1 + 12.0 / 24), 7, 1e-6);
  A.MBPerSec[2] = 0;
  EXPECT_EQ(AdvancedCurrentLimit(A, 7, Wed + 12.0 / 24), 1e8);
}

// A whole run that notes when its copiers' bytes pass the meter.
class TMeteredRun : public TWholeRun {
public:
  using TWholeRun::TWholeRun;
  struct Sample {
    std::chrono::steady_clock::time_point At;
    int64_t Bytes;
  };
  std::mutex Lock;
  std::vector<Sample> Samples;
  bool MeterBytes(int64_t Count, int64_t FromTick, int64_t ToTick, int64_t Total) override {
    TWholeRun::MeterBytes(Count, FromTick, ToTick, Total);
    std::lock_guard<std::mutex> L(Lock);
    Samples.push_back({std::chrono::steady_clock::now(), Count});
    return true;
  }
  // MB/s over the samples after the first second up to the last one.
  double Rate() {
    std::lock_guard<std::mutex> L(Lock);
    if (Samples.size() < 3) return 0;
    const auto From = Samples.front().At + std::chrono::seconds(1);
    size_t i = 0;
    while (i < Samples.size() && Samples[i].At < From)
      ++i;
    if (i + 1 >= Samples.size()) return 0;
    int64_t Bytes = 0;
    for (size_t j = i + 1; j < Samples.size(); ++j)
      Bytes += Samples[j].Bytes;
    const double Secs = std::chrono::duration<double>(Samples.back().At - Samples[i].At).count();
    return Secs > 0 ? double(Bytes) / 1048576.0 / Secs : 0;
  }
};

class SpeedLimitRun : public TWholeRunTest {
protected:
  // Files of Size bytes each under left/Sub, copied to right/Sub by Copiers
  // copiers at Limit MB/s; the rate they keep after the first second, or
  // with Average the bytes over the whole run's time.
  double CopyRate(const std::string& Sub, int Files, int64_t Size, int Copiers, double Limit,
                  bool Average = false) {
    std::string Block(1 << 20, '\0');
    for (size_t i = 0; i < Block.size(); ++i)
      Block[i] = char((i * 131 + i / 7) & 0xff);
    const std::string Left = F.Left + "/" + Sub, Right = F.Right + "/" + Sub;
    mkdir(Left.c_str(), 0755);
    for (int f = 0; f < Files; ++f) {
      const std::string Path = Left + "/big" + std::to_string(f) + ".bin";
      FILE* Out = fopen(Path.c_str(), "wb");
      EXPECT_TRUE(Out) << Path;
      if (!Out) return 0;
      for (int64_t Done = 0; Done < Size; Done += int64_t(Block.size()))
        fwrite(Block.data(), 1, size_t(std::min<int64_t>(Size - Done, int64_t(Block.size()))), Out);
      fclose(Out);
    }
    auto P = tSyncProfilePrep::Create<TMeteredRun>();
    P->Name = UTF8Decode("SpeedLimit " + Sub + " " + std::to_string(Copiers) + " " +
                         std::to_string(getpid()));
    F.Setup(*P);
    P->StoredLeftPath = P->RealLeftPath = UTF8Decode(Left);
    P->StoredRightPath = P->RealRightPath = UTF8Decode(Right);
    P->Formula = 2;
    P->MaximumReruns = 0;
    P->ObeySpeedLimit = true;
    P->SpeedLimit = Limit;
    P->MaxParallelCopiers = Copiers;
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << F.AllLogs();
    const double Secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    for (int f = 0; f < Files; ++f) {
      struct stat St {};
      EXPECT_EQ(stat((Right + "/big" + std::to_string(f) + ".bin").c_str(), &St), 0);
      EXPECT_EQ(St.st_size, Size);
    }
    const double MB = double(Files) * double(Size) / 1048576.0;
    // Never faster than the limit over the whole run either.
    EXPECT_GE(Secs, MB / (Limit * 1.1));
    return Average ? MB / Secs : P->Rate();
  }
  // The rate under a limit of 50 MB/s must keep the limit. From below it
  // is bounded by what the copiers reach now with a limit far above them
  // (this build, this machine's load), measured before and after: 90% of
  // the limit where they are far faster than it, 70% of their own rate
  // where they are slower, and a smooth minimum of the two between, where
  // the limiter's waits cost more of each second.
  void ExpectFiftyMBPerSecond(int Files, int64_t Size, int Copiers) {
    const int64_t ProbeSize = std::max<int64_t>(Size / 4, 1 << 20);
    const double Before = CopyRate("free1", Files, ProbeSize, Copiers, 1e5, true);
    const double Rate = CopyRate("limited", Files, Size, Copiers, 50);
    const double After = CopyRate("free2", Files, ProbeSize, Copiers, 1e5, true);
    const double Free = (Before + After) / 2;
    RecordProperty("rate_mb_per_s", std::to_string(Rate));
    RecordProperty("free_mb_per_s", std::to_string(Free));
    EXPECT_LE(Rate, 55.0) << "without the limit " << Before << " and " << After << " MB/s";
    const double Reach = 1 / std::cbrt(1 / (50.0 * 50 * 50) + 1 / (Free * Free * Free));
    EXPECT_GE(Rate, std::min(0.9 * Reach, 0.7 * Free))
        << "without the limit " << Before << " and " << After << " MB/s";
  }
};

TEST_F(SpeedLimitRun, FiftyMBPerSecondWithOneCopier_Slow) {
  ExpectFiftyMBPerSecond(1, 600ll << 20, 1);
}

TEST_F(SpeedLimitRun, FiftyMBPerSecondSharedByFourCopiers_Slow) {
  ExpectFiftyMBPerSecond(8, 80ll << 20, 4);
}

} // namespace
