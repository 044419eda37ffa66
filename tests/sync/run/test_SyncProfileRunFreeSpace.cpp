// The free space of both sides as a whole run finds it and logs it.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

class SyncProfileRunFreeSpace : public TWholeRunTest {
protected:
  std::string LogText() const {
    std::string T;
    for (const auto& E : std::filesystem::directory_iterator(F.Logs))
      T += ReadFileText(E.path());
    return T;
  }
};

// With the test asked for or not: the log tells the figures either way.
class SyncProfileRunFreeSpaceBySetting : public SyncProfileRunFreeSpace,
                                         public ::testing::WithParamInterface<bool> {};

TEST_P(SyncProfileRunFreeSpaceBySetting, TheLogShowsTheFreeSpaceOfBothSides) {
  ASSERT_TRUE(WriteFileText(F.Left + "/a.txt", "alpha"));
  auto P = MakeRun("FreeSpace", "");
  P->CheckFreeSpace = GetParam();
  ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
  EXPECT_TRUE(P->LeftSpaceDetectedOK);
  EXPECT_TRUE(P->RightSpaceDetectedOK);
  // What this user may still write, as the program counts it.
  struct statvfs V {};
  ASSERT_EQ(statvfs(F.Right.c_str(), &V), 0);
  const int64_t Avail = int64_t(V.f_bavail) * int64_t(V.f_frsize);
  EXPECT_GT(P->RightFree, 0);
  EXPECT_LT(std::abs(P->RightFree - Avail), int64_t(1) << 30) << P->RightFree << " " << Avail;
  const std::string Log = LogText();
  for (const char* Side :
       {"Freier Platz auf der linken Seite : ", "Freier Platz auf der rechten Seite: "}) {
    const size_t At = Log.find(Side);
    ASSERT_NE(At, std::string::npos) << Side << "\n" << Log;
    const std::string Line = Log.substr(At, Log.find('\r', At) - At);
    EXPECT_EQ(Line.find("unbekannt"), std::string::npos) << Line;
    EXPECT_TRUE(RegexSearch(Line, ": +[0-9][0-9,.]* *(Bytes|kB|MB|GB|TB), ")) << Line;
  }
}

INSTANTIATE_TEST_SUITE_P(CheckFreeSpace, SyncProfileRunFreeSpaceBySetting, ::testing::Bool());

} // namespace
