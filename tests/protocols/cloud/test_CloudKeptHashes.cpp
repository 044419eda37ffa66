// The hashes a store keeps between runs over the real database engine:
// their file's name and records as stored, what they answer, and files
// that must not be trusted (another account's, damaged, gone).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "CloudCacheTestSupport.h"
#include "SyncDatabaseFast.h"
#include "TestLabels.h"

QV_DATABASE_SUITE(CloudKeptHashes);

namespace {

using namespace cloud_cache_test;

const AnsiString H1 = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
const AnsiString H2 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const AnsiString H3 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string KeptFile(const TDBFolder& F, const std::string& User = "alice") {
  return F.File("KeptHashes_Cache_[TestCloud_" + User + "].syncfdbcs");
}

// A drive of a store that keeps a file's time when its bytes are replaced.
struct TKeepingDrive : TCacheDrive {
  explicit TKeepingDrive(const UnicodeString& User = u"alice") : TCacheDrive(User) {
    cTimeKeptOnReplace = true;
  }
};

} // namespace

TEST(CloudKeptHashes, TheStoredFormIsPinned) {
  TDBFolder F;
  {
    TKeepingDrive D;
    D.KeepHash("qk-1", UpperCaseAnsi(H1), true);
    D.KeepHash("qk%2\\x", H2, false);
    D.KeepHash("qk-3", H1, true);
    D.KeepHash("qk-3", H2, false);
    D.CloseKeptHashes();
  }
  ASSERT_TRUE(std::filesystem::exists(KeptFile(F)));
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UTF8Decode(KeptFile(F)), true, true, false, true));
  struct Row {
    std::string Name, Both, CameDown;
  };
  std::vector<Row> Got;
  bool Marked = false;
  int64_t Handle = Db.GotoFolder(u"*", false, 0, 1, Marked);
  for (bool More = Handle > 0; More; More = Db.AdvanceToNextFile(Handle, nullptr)) {
    tDatabaseRec Rec;
    if (!Db.ReadRecord(Handle, Rec)) continue;
    EXPECT_EQ(Rec.VolData[1].Flags, 0x4003u) << Rec.NameUTF8;
    EXPECT_EQ(Rec.VolData[1].FileSize, 0) << Rec.NameUTF8;
    EXPECT_EQ(Rec.VolData[1].FileTime, 0) << Rec.NameUTF8;
    for (int32_t V = 3; V <= 5; ++V)
      EXPECT_EQ(Rec.OrigNamesUTF8[V], "") << Rec.NameUTF8;
    Got.push_back({Rec.NameUTF8, Rec.OrigNamesUTF8[1], Rec.OrigNamesUTF8[2]});
  }
  std::sort(Got.begin(), Got.end(), [](const Row& A, const Row& B) { return A.Name < B.Name; });
  ASSERT_EQ(Got.size(), 3u);
  EXPECT_EQ(Got[0].Name, "\\qk%252%5Cx");
  EXPECT_EQ(Got[0].Both, "");
  EXPECT_EQ(Got[0].CameDown, H2);
  EXPECT_EQ(Got[1].Name, "\\qk-1");
  EXPECT_EQ(Got[1].Both, H1) << "in lower case";
  EXPECT_EQ(Got[1].CameDown, "");
  EXPECT_EQ(Got[2].Name, "\\qk-3");
  EXPECT_EQ(Got[2].Both, H1);
  EXPECT_EQ(Got[2].CameDown, H2);
  Db.CloseDatabase(false, false, 0);
  // The identity of the account and server the file was written for.
  std::unique_ptr<TCloudCacheDB> Raw = OpenCloudCacheDBFile(UTF8Decode(KeptFile(F)));
  ASSERT_NE(Raw, nullptr);
  AnsiString Identity;
  ASSERT_TRUE(Raw->GetBinary(cIdentityRecordID, Identity));
  EXPECT_EQ(Identity, "kept hashes v1\nTestCloud_alice");
  Raw->Close();
}

// Other bytes listed than the ones kept last are a change; the bytes both
// sides held prove nothing changed, the ones that came down since tell
// nothing (the side may not have taken them: 2); nothing kept, or a store
// that keeps none, cannot tell (-1). What is kept stays for the next drive.
TEST(CloudKeptHashes, WhatTheKeptHashesAnswerTable) {
  TDBFolder F;
  struct Case {
    const char* What;
    const char* ID;
    AnsiString Listed;
    int32_t Since;
  } Cases[] = {
      {"both held it, listed the same: unchanged", "both", H1, 0},
      {"both held it, listed other bytes: changed", "both", H2, 1},
      {"in lower or upper case alike", "both", UpperCaseAnsi(H1), 0},
      {"came down, listed the same: tells nothing", "down", H1, 2},
      {"came down, listed other bytes: changed", "down", H2, 1},
      {"both held it, then came down again alike: unchanged", "both then down", H1, 0},
      {"both held it, then other bytes came down: tells nothing", "both then other", H2, 2},
      {"... and the bytes both held before: changed", "both then other", H1, 1},
      {"... and bytes neither: changed", "both then other", H3, 1},
      {"both held other bytes since: unchanged", "down then both", H2, 0},
      {"... and the ones that came down before: changed", "down then both", H1, 1},
      {"nothing kept: cannot tell", "none", H1, -1},
      {"nothing listed: cannot tell", "both", "", -1},
  };
  {
    TKeepingDrive D;
    D.KeepHash("both", H1, true);
    D.KeepHash("down", H1, false);
    D.KeepHash("both then down", H1, true);
    D.KeepHash("both then down", H1, false);
    D.KeepHash("both then other", H1, true);
    D.KeepHash("both then other", H2, false);
    D.KeepHash("down then both", H1, false);
    D.KeepHash("down then both", H2, true);
    for (const Case& C : Cases)
      EXPECT_EQ(D.HashSinceKept(C.ID, C.Listed), C.Since) << C.What;
    D.CloseKeptHashes();
  }
  TKeepingDrive Next;
  for (const Case& C : Cases)
    EXPECT_EQ(Next.HashSinceKept(C.ID, C.Listed), C.Since) << "the next drive: " << C.What;
  // A store that keeps times on replace only keeps hashes.
  TCacheDrive Other(u"carol");
  Other.KeepHash("both", H1, true);
  EXPECT_EQ(Other.HashSinceKept("both", H1), -1);
  EXPECT_FALSE(std::filesystem::exists(KeptFile(F, "carol")));
}

TEST(CloudKeptHashes, AFileOfAnotherAccountADamagedOrAGoneOneTellsNothing) {
  TDBFolder F;
  {
    TKeepingDrive Bob(u"bob");
    Bob.KeepHash("qk", H1, true);
    Bob.CloseKeptHashes();
  }
  std::filesystem::copy_file(KeptFile(F, "bob"), KeptFile(F));
  {
    TKeepingDrive Alice;
    EXPECT_EQ(Alice.HashSinceKept("qk", H1), -1) << "bob's hashes are not alice's";
    EXPECT_EQ(Alice.HashSinceKept("qk", H2), -1);
    Alice.KeepHash("qk", H2, true);
    EXPECT_EQ(Alice.HashSinceKept("qk", H2), 0);
    Alice.CloseKeptHashes();
  }
  // Damaged: opened as a new, empty file.
  std::filesystem::remove(KeptFile(F));
  std::ofstream(KeptFile(F)) << std::string(70000, 'x');
  {
    TKeepingDrive Alice;
    EXPECT_EQ(Alice.HashSinceKept("qk", H1), -1);
    EXPECT_EQ(Alice.HashSinceKept("qk", H2), -1);
    Alice.CloseKeptHashes();
  }
  // Gone: the same.
  {
    TKeepingDrive Alice;
    Alice.KeepHash("qk", H2, true);
    Alice.CloseKeptHashes();
  }
  std::filesystem::remove(KeptFile(F));
  TKeepingDrive Alice;
  EXPECT_EQ(Alice.HashSinceKept("qk", H1), -1);
  EXPECT_EQ(Alice.HashSinceKept("qk", H2), -1);
}
