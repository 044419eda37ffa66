// The wait for the remote unzip service after a resumed package upload:
// real package files that "the service" removes part-way through the wait,
// with the run's sleeps counted instead of slept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "../SyncProfilePrepTestSupport.h"
#include "SyncPackageTransfer.h"
#include "SyncProfileRunClass.h"
#include "TestSupport.h"
#include "TestWords.h"

namespace {

class TUnzipWaitRun : public TQuietRunLayer<tSyncProfileRun> {
public:
  using TQuietRunLayer<tSyncProfileRun>::TQuietRunLayer;
  int Sleeps = 0;
  uint32_t SleptMs = 0;
  std::function<void(int)> AtSleep; // the number of the sleep just made
  int AbortAtSleep = -1;
  void RunSleep(uint32_t Ms) override {
    ++Sleeps;
    SleptMs += Ms;
    if (AtSleep) AtSleep(Sleeps);
  }
  bool EnquireAborting() override { return AbortAtSleep >= 0 && Sleeps >= AbortAtSleep; }
  bool EnquireCanSaveProfiles() override { return true; }
  bool EnquireLogging() override { return false; }
  UnicodeString EnquireLogPath() override { return UnicodeString(); }
  int32_t EnquireLogPathNameFormula() override { return 0; }
};

TEST(PackageUnzipWait, EndsWhenThePackagesAreGoneAndGivesUpAfterThirtyMinutesOrAnAbort) {
  struct Case {
    const char* Name;
    int Packages;
    int GoneAtSleep; // the service removes them all; -1: never
    int AbortAtSleep;
    int Sleeps;
    bool ContinueAfter; // the variable afterwards (it starts true)
  };
  const Case Cases[] = {
      {"none left", 0, -1, -1, 0, true},
      {"unpacked after 25 s", 2, 100, -1, 120, true},
      {"never unpacked", 2, -1, -1, 180 * 40, false},
      {"aborted", 1, -1, 5, 5, false},
      {"aborted once unpacked", 1, 3, 5, 5, true},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    TempDir Tmp;
    auto R = tSyncProfilePrep::Create<TUnzipWaitRun>();
    R->Name = UTF8Decode(std::string("UnzipWait ") + K.Name + " " + std::to_string(getpid()));
    std::vector<std::string> Files;
    for (int I = 0; I < K.Packages; ++I) {
      Files.push_back(Tmp.File("package" + std::to_string(I) + ".zip"));
      ASSERT_TRUE(WriteFileText(Files.back(), "PK"));
      R->PackageTransfer()->DestPackagesList.push_back(UTF8Decode(Files.back()));
    }
    R->AtSleep = [&](int N) {
      if (N == K.GoneAtSleep)
        for (const std::string& F : Files)
          ::unlink(F.c_str());
    };
    R->AbortAtSleep = K.AbortAtSleep;
    bool ContinueAfter = true;
    R->WaitUntilUnzipped(ContinueAfter);
    EXPECT_EQ(R->Sleeps, K.Sleeps);
    EXPECT_EQ(R->SleptMs, uint32_t(K.Sleeps) * 250u);
    EXPECT_EQ(ContinueAfter, K.ContinueAfter);
  }
}

} // namespace
