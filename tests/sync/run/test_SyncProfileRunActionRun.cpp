// Whole runs through the run driver with the real preparation and action
// phase over temp folders: the run's result tells a refused or failed run
// from one that ended well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

class SyncProfileRunActionRun : public TWholeRunTest {
protected:
  std::unique_ptr<TWholeRun> Make(const char* What) { return MakeRun("WholeRun ", What); }
};

TEST_F(SyncProfileRunActionRun, RunResultOfRealRuns) {
  ASSERT_TRUE(WriteFileText(F.Left + "/same.txt", "abc"));
  ASSERT_TRUE(WriteFileText(F.Right + "/same.txt", "abc"));
  {
    auto P = Make("nothing to do");
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(P->WellRun, wrYes);
    EXPECT_TRUE(P->ActionWasInvoked);
  }
  {
    // Refused by its settings: the run fails with the refusal as report.
    auto P = Make("refused");
    P->StoredRightPath = P->StoredLeftPath;
    EXPECT_FALSE(P->Run(itNormal, true, false, false, false, 1));
    EXPECT_EQ(P->WellRun, wrNo);
    EXPECT_FALSE(P->ActionWasInvoked);
    EXPECT_NE(
        P->LastRunReport.find(
            u"Die Pfadangaben für die linke und die rechte Seite müssen unterschiedlich sein!"),
        UnicodeString::npos)
        << UTF8Encode(P->LastRunReport);
  }
  {
    // A new file is copied and the run ends well.
    ASSERT_TRUE(WriteFileText(F.Left + "/new.txt", "abc"));
    auto P = Make("copies");
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(P->WellRun, wrYes);
    EXPECT_EQ(P->LastRunReport.rfind(u"1 kopiert", 0), 0u) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(ReadFileText(F.Right + "/new.txt"), "abc");
  }
}

} // namespace
