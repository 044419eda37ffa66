// What a whole run with parallel copiers shows while it waits for them: a
// grid row per copier with its folder, file, activity and percentage, and an
// overall progress that grows with the bytes still being copied.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

class TStatusRun : public TWholeRun {
public:
  using TWholeRun::TWholeRun;
  std::mutex Lock;
  std::map<int32_t, std::vector<std::string>> Cells[4];
  std::vector<int64_t> Overall;
  std::vector<int32_t> TextNumbers;
  void NotifyParallelCopyingStatus(int32_t Row, int32_t Column,
                                   const UnicodeString& Text) override {
    std::lock_guard<std::mutex> L(Lock);
    if (Column >= 0 && Column < 4) Cells[Column][Row].push_back(UTF8Encode(Text));
  }
  void NotifyUpdateTotalCopyingProgress(tSyncResults*, int64_t Position) override {
    std::lock_guard<std::mutex> L(Lock);
    Overall.push_back(Position);
  }
  void NotifyProgressTextFileNumber(int32_t Num) override {
    std::lock_guard<std::mutex> L(Lock);
    TextNumbers.push_back(Num);
  }
};

class WholeRunCopierStatus : public TWholeRunTest {};

TEST_F(WholeRunCopierStatus, TwoCopiersUnderASpeedLimitShowTheirFilesAndProgress) {
  const time_t T0 = time(nullptr) - 86400;
  const std::string Bytes(1536 * 1024, 's');
  for (const char* N : {"a.bin", "b.bin", "sub/c.bin", "sub/d.bin"})
    WriteFileAt(F.Left + "/" + N, Bytes, T0);
  auto P = tSyncProfilePrep::Create<TStatusRun>();
  P->Name = UTF8Decode("CopierStatus " + std::to_string(getpid()));
  F.Setup(*P);
  P->StoredLeftPath = UTF8Decode(F.Left);
  P->StoredRightPath = UTF8Decode(F.Right);
  P->MaximumReruns = 0;
  AllowUnattendedChanges(*P);
  P->MaxParallelCopiers = 2;
  // About two seconds for the 6 MB: the pass waits for its copiers.
  P->ObeySpeedLimit = true;
  P->SpeedLimit = 3;
  ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << F.AllLogs();
  for (const char* N : {"a.bin", "b.bin", "sub/c.bin", "sub/d.bin"})
    EXPECT_EQ(ReadFileText(F.Right + "/" + N), Bytes) << N;

  std::lock_guard<std::mutex> L(P->Lock);
  bool SawName = false, SawActivity = false, SawPercent = false;
  for (int32_t Row : {0, 1}) {
    for (const std::string& S : P->Cells[1][Row])
      SawName |= S == "a.bin" || S == "b.bin" || S == "c.bin" || S == "d.bin";
    for (const std::string& S : P->Cells[2][Row])
      SawActivity |= S == "Kopieren";
    for (const std::string& S : P->Cells[3][Row])
      SawPercent |= !S.empty() && S.back() == '%';
  }
  EXPECT_TRUE(SawName);
  EXPECT_TRUE(SawActivity);
  EXPECT_TRUE(SawPercent);
  EXPECT_TRUE(P->Cells[0].count(2) == 0) << "only two copier rows";
  // While files are in progress the overall figure lies between the
  // finished bytes and the whole: some shown value is not a whole number of
  // files.
  bool Between = false;
  for (int64_t V : P->Overall)
    Between |= V > 0 && V < int64_t(4 * Bytes.size()) && V % int64_t(Bytes.size()) != 0;
  EXPECT_TRUE(Between);
  EXPECT_FALSE(P->TextNumbers.empty());
}

} // namespace
