// The summary line of a block-level update names both the size that was
// brought in step and the bytes that were written for it (in place, as the
// fast mode updates on every file system).
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <string>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "TestLabels.h"

namespace {

class PartialUpdateSummary : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
  }
  static void SetTime(const std::string& Path, time_t T) {
    const struct timespec Times[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
  }
};

QV_DATABASE_SUITE(PartialUpdateSummary);

TEST_F(PartialUpdateSummary, ASummaryNamesTheSizeSynchronisedAndTheBytesWritten) {
  std::string Data(4 << 20, '\0');
  for (size_t I = 0; I < Data.size(); ++I)
    Data[I] = char((I * 2654435761u) >> 13);
  ASSERT_TRUE(WriteFileText(Dir + "/left/big.bin", Data));
  SetTime(Dir + "/left/big.bin", time(nullptr) - 7200);
  const std::string Name = Unique("Partial Summary");
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.PartialFileUpdating = true;
    P.PartialFastMode = true;
  });
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output;
  // A whole copy says nothing of bytes written.
  EXPECT_EQ(First.Output.find(" written"), std::string::npos) << First.Output;

  Data[1000] ^= 0x5a;
  ASSERT_TRUE(WriteFileText(Dir + "/left/big.bin", Data));
  SetTime(Dir + "/left/big.bin", time(nullptr) - 3000);
  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Second.Exit, ecSuccess) << Second.Output;
  std::smatch M;
  const std::regex Line("\\[" + Name +
                        "\\]: Summary: 1 files copied, 0 deleted, ([0-9.]+) MB copied "
                        "\\(([0-9.]+) kB written\\), 0 errors");
  ASSERT_TRUE(std::regex_search(Second.Output, M, Line)) << Second.Output;
  EXPECT_EQ(M[1].str(), "4.0") << Second.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/big.bin"), Data);
}

} // namespace
