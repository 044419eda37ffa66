// Stored versions found invalid go with the increments built on them; a
// base file reached through a chain stays.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SyncInvalidFiles.h"
#include "../SyncProfileRunTestSupport.h"

namespace {

// The stored name of package SeqID, part SeqNum built on DependsOn (-1: a
// base), of kind CPKind, written at Time.
UnicodeString Stored(uint32_t SeqID, uint32_t SeqNum, int32_t DependsOn, int8_t CPKind,
                     TMangleFileTime Time = 0) {
  return MakeMangledRightFileName(u"report.txt",
                                  dfZipRight | (Time ? dfTimestampRight | dfUTCRight : 0), 0, 100,
                                  Time, u'\\', 0, CPKind, SeqNum, SeqID, DependsOn, 0, false);
}

struct TFixture {
  TAlternateFileNames All;
  std::vector<std::string> Deleted;
  TDeleteStoredName Deleter() {
    return [this](const UnicodeString& N) { Deleted.push_back(UTF8Encode(N)); };
  }
  void Add(const UnicodeString& N) { All.AddWithEmptyDirItem(N, false); }
  std::vector<std::string> Left() const {
    std::vector<std::string> R;
    for (int32_t I = 0; I < All.Count(); ++I)
      R.push_back(UTF8Encode(All.GetNameByIndex(I)));
    std::sort(R.begin(), R.end());
    return R;
  }
};

TEST(InvalidFiles, ChainsEndAtTheirBaseOrAtAMissingLink) {
  const UnicodeString Base = Stored(5, 0, -1, 0), Inc1 = Stored(5, 1, 0, 0),
                      Inc2 = Stored(5, 2, 1, 0), Other = Stored(6, 1, 0, 0),
                      BaseGoes = Stored(7, 0, -1, -1), Inc7 = Stored(7, 1, 0, 0);
  ASSERT_NE(Base, Inc1);
  {
    // An increment: it and the one below go, the base stays.
    TFixture F;
    for (const UnicodeString& N : {Base, Inc1, Inc2, Other})
      F.Add(N);
    EXPECT_TRUE(DeleteInvalidFileChain(Inc2, &F.All, F.Deleter()));
    EXPECT_EQ(F.Deleted, (std::vector<std::string>{UTF8Encode(Inc2), UTF8Encode(Inc1)}));
    std::vector<std::string> Want{UTF8Encode(Base), UTF8Encode(Other)};
    std::sort(Want.begin(), Want.end());
    EXPECT_EQ(F.Left(), Want);
  }
  {
    // The base itself found invalid goes; a base of kind -1 goes with its chain.
    TFixture F;
    for (const UnicodeString& N : {Base, BaseGoes, Inc7})
      F.Add(N);
    EXPECT_TRUE(DeleteInvalidFileChain(Base, &F.All, F.Deleter()));
    EXPECT_TRUE(DeleteInvalidFileChain(Inc7, &F.All, F.Deleter()));
    EXPECT_EQ(F.Deleted,
              (std::vector<std::string>{UTF8Encode(Base), UTF8Encode(Inc7), UTF8Encode(BaseGoes)}));
    EXPECT_EQ(F.All.Count(), 0);
  }
  {
    // A missing link, or no list to follow it in: false after the first.
    TFixture F;
    F.Add(Inc2);
    EXPECT_FALSE(DeleteInvalidFileChain(Inc2, &F.All, F.Deleter()));
    EXPECT_FALSE(DeleteInvalidFileChain(Inc1, nullptr, F.Deleter()));
    EXPECT_EQ(F.Deleted, (std::vector<std::string>{UTF8Encode(Inc2), UTF8Encode(Inc1)}));
  }
}

TEST(InvalidFiles, TheLatestVersionsGoWithTheirChains) {
  const TMangleFileTime T1 = 132000000000000000, T2 = T1 + 36000000000, T3 = T2 + 36000000000;
  const UnicodeString Base = Stored(5, 0, -1, 0, T1), Inc1 = Stored(5, 1, 0, 0, T2),
                      Inc2 = Stored(5, 2, 1, 0, T3);
  TFixture F;
  for (const UnicodeString& N : {Base, Inc1, Inc2})
    F.Add(N);
  DeleteLatestFileChains(F.All, T3 + 36000000000, F.Deleter());
  EXPECT_TRUE(F.Deleted.empty());
  DeleteLatestFileChains(F.All, T2, F.Deleter());
  EXPECT_EQ(F.Deleted, (std::vector<std::string>{UTF8Encode(Inc1), UTF8Encode(Inc2)}))
      << "each version at or after the time goes, the base below them stays";
  EXPECT_EQ(F.Left(), (std::vector<std::string>{UTF8Encode(Base)}));
}

// On the right side of a run: the files themselves go, below the side's base.
class InvalidFilesOfARun : public TWholeRunTest {};

TEST_F(InvalidFilesOfARun, TheChainIsDeletedOnTheRightSide) {
  const UnicodeString Base = Stored(5, 0, -1, 0), Inc1 = Stored(5, 1, 0, 0);
  for (const UnicodeString& N : {Base, Inc1})
    WriteFileAt(F.Right + "/sub/" + UTF8Encode(N), "v", time(nullptr) - 600);
  auto P = MakeRun("invalid ", "files");
  P->ThisRightPath = UTF8Decode(F.Right);
  TFileListEntry Rec;
  TAlternateFileNames* All = new TAlternateFileNames();
  for (const UnicodeString& N : {Base, Inc1})
    All->AddWithEmptyDirItem(N, false);
  Rec.SetAlternateFileNames(All);
  EXPECT_TRUE(P->DeleteInvalidFiles(Rec, Inc1, u"sub", Rec.GetAlternateFileNames()));
  struct stat St {};
  EXPECT_NE(stat((F.Right + "/sub/" + UTF8Encode(Inc1)).c_str(), &St), 0);
  EXPECT_EQ(stat((F.Right + "/sub/" + UTF8Encode(Base)).c_str(), &St), 0);
}

} // namespace
