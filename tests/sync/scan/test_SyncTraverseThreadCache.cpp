// A destination listed from the database of file states by several scanning
// threads. The side on disk has changed in every folder since the database
// was written, so a folder that any thread lists from the disk instead of
// the database shows in the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "QVFolderTraverse.h"
#include "QVThreads.h"
#include "SyncCacheTraverser.h"
#include "SyncDatabaseFast.h"
#include "SyncProfilePrepClass.h"
#include "SyncTraverseThread.h"
#include "TestSupport.h"
#include "../SyncTraverseThreadTestSupport.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

// Notes the threads that paired entries: each pairs the folders it listed.
class TPairingThreadsPrep : public tSyncProfilePrep {
public:
  using tSyncProfilePrep::tSyncProfilePrep;
  std::mutex SeenLock;
  std::set<TThreadID> SeenThreads;
  void TagFile(TFileListEntry* Entry, bool AllowDeleteFromSource) override {
    tSyncProfilePrep::TagFile(Entry, AllowDeleteFromSource);
    std::lock_guard<std::mutex> G(SeenLock);
    SeenThreads.insert(GetCurrentThreadId());
  }
};

constexpr int CacheThreadsTop = 12, CacheThreadsSubs = 6, CacheThreadsFiles = 10;

std::string CacheThreadsLeaf(int a, int b) {
  return "/d" + std::to_string(a) + "/s" + std::to_string(b);
}

// The first line where two listings part, or empty when they are equal.
std::string CacheThreadsFirstDifference(const std::string& A, const std::string& B) {
  std::istringstream SA(A), SB(B);
  std::string LA, LB;
  for (;;) {
    const bool MoreA = bool(std::getline(SA, LA)), MoreB = bool(std::getline(SB, LB));
    if (!MoreA && !MoreB) return {};
    if (!MoreA || !MoreB || LA != LB)
      return (MoreA ? LA : "(end)") + " / " + (MoreB ? LB : "(end)");
  }
}

struct TCachedRightSide {
  TempDir Tmp{"qvcachethr"};
  std::string Left = Tmp.File("L"), Right = Tmp.File("R");
  UnicodeString DBFile = UTF8Decode(Tmp.File("state.syncfdb"));

  TCachedRightSide() {
    for (int a = 0; a < CacheThreadsTop; ++a)
      for (int b = 0; b < CacheThreadsSubs; ++b) {
        const std::string D = CacheThreadsLeaf(a, b);
        fs::create_directories(Left + D);
        fs::create_directories(Right + D);
        for (int c = 0; c < CacheThreadsFiles; ++c) {
          const std::string F = D + "/f" + std::to_string(c) + ".txt";
          EXPECT_TRUE(WriteFileText(Left + F, "left"));
          if (c % 2 == 0) {
            EXPECT_TRUE(WriteFileText(Right + F, c % 4 ? "left" : "other"));
          }
        }
      }
  }

  // The right side's state as a finished run leaves it, on slot 1.
  void RecordRight() {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(DBFile, false, true, true, true));
    RecordFolder(Db, UTF8Decode(Right) + u"/", u"");
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  void RecordFolder(tFastSyncDatabase& Db, const UnicodeString& Base, const UnicodeString& Rel) {
    tQVWindowsFolderTraverse T;
    T.BasePath = Base;
    PDirType F = nullptr;
    std::vector<UnicodeString> Subs;
    for (int64_t R = T.FindFirst(Base + Rel + u"*", 0xFFFFFFFF, F, {}); R == 0; R = T.FindNext(F)) {
      if (F->Name == u"." || F->Name == u"..") continue;
      tDatabaseRec Rec;
      Rec.VolData[1].FileSize = F->Size;
      Rec.VolData[1].FileTime = F->Time;
      const bool Folder = (F->Attr & 0x10) != 0;
      Rec.VolData[1].Flags = dbfHasData | dbfExists | (Folder ? dbfFolder : 0);
      UnicodeString Path = u"\\" + Rel + F->Name;
      std::replace(Path.begin(), Path.end(), u'/', u'\\');
      ASSERT_GT(Db.AddRecord(Path, Rec, true, false, true), 0) << UTF8Encode(Path);
      if (Folder) Subs.push_back(Rel + F->Name + u"/");
    }
    if (F) T.FindClose(F);
    for (const UnicodeString& Sub : Subs)
      RecordFolder(Db, Base, Sub);
  }

  // Every folder of the side changes behind the database's back: a file
  // gone, one of another size, one new.
  void ChangeRightOnDisk() {
    for (int a = 0; a < CacheThreadsTop; ++a)
      for (int b = 0; b < CacheThreadsSubs; ++b) {
        const std::string D = Right + CacheThreadsLeaf(a, b);
        ASSERT_TRUE(fs::remove(D + "/f0.txt"));
        ASSERT_TRUE(WriteFileText(D + "/f2.txt", "longer than before"));
        ASSERT_TRUE(WriteFileText(D + "/disk only.txt", "new"));
      }
  }

  // The flat list of one scan, the right side read from the cache or not;
  // ThreadsSeen gets the number of threads that paired entries.
  std::string Scan(int32_t Threads, size_t& ThreadsSeen, bool Cached) {
    TPairingThreadsPrep P(u"CacheThreads");
    P.RealLeftPath = P.ThisLeftPath = UTF8Decode(Left) + u"/";
    P.RealRightPath = P.ThisRightPath = UTF8Decode(Right) + u"/";
    P.LeftToRight = true;
    P.RightToLeft = false;
    P.Subfolders = true;
    P.ScanningThreads = Threads;
    P.LeftAW = Left;
    P.RightAW = Right;
    EXPECT_TRUE(P.MakeTraversers(false, false, false, false, false, true, true));
    P.LeftTraverser->BasePath = P.ThisLeftPath;
    P.RightTraverser->BasePath = P.ThisRightPath;
    if (Cached) {
      auto Db = std::make_unique<tFastSyncDatabase>();
      EXPECT_TRUE(Db->OpenDatabase(DBFile, false, true, true, true));
      Db->RightVolIdx = 1;
      P.Database = std::move(Db);
      P.CacheDestination = true;
      P.MakeCacheTraverser(false, true, false, false);
      EXPECT_TRUE(dynamic_cast<tQVCacheFolderTraverse*>(P.RightTraverser.get()));
    }
    StartAndAttend(P);
    EXPECT_EQ(P.FailedPaths->Count(), 0);
    // As the driver does: the flat list, which ends the extra threads and so
    // their own cache traversers, then the run's own cache traverser.
    P.CopyFileTreeToFlatList(P.FileTree, true, true);
    EXPECT_TRUE(P.ExtraThreads.empty());
    EXPECT_EQ(P.AliveExtraThreadCount, 0);
    if (Cached) {
      EXPECT_TRUE(dynamic_cast<tQVCacheFolderTraverse*>(P.RightTraverser.get()));
      P.FinishUsingCacheTraverser();
      EXPECT_FALSE(dynamic_cast<tQVCacheFolderTraverse*>(P.RightTraverser.get()));
    }
    ThreadsSeen = P.SeenThreads.size();
    std::ostringstream S;
    for (TFileListEntry* E : *P.FileList)
      S << UTF8Encode(E->GetLeftSubPath()) << "|" << UTF8Encode(E->GetName(false)) << "|"
        << E->GetExistsLeft() << E->GetExistsRight() << E->GetIsFolderRight() << "|" << E->RightSize
        << "\n";
    return S.str();
  }
};

QV_DATABASE_SUITE(CacheThreads);

TEST(CacheThreads, EveryExtraThreadListsTheDatabaseNotTheDisk) {
  TCachedRightSide S;
  S.RecordRight();
  S.ChangeRightOnDisk();
  size_t Seen = 0;
  const std::string OnDisk = S.Scan(1, Seen, false);
  const std::string OneThread = S.Scan(1, Seen, true);
  EXPECT_EQ(Seen, 1u);
  ASSERT_NE(OneThread, OnDisk) << "the database does not differ from the disk";
  EXPECT_EQ(OneThread.find("disk only.txt"), std::string::npos);
  const std::string Several = S.Scan(6, Seen, true);
  EXPECT_GT(Seen, 1u) << "no extra thread took part";
  EXPECT_EQ(CacheThreadsFirstDifference(Several, OneThread), "");
  // Without the cache the threads see the disk, as one thread does.
  EXPECT_EQ(CacheThreadsFirstDifference(S.Scan(6, Seen, false), OnDisk), "");
}

// Several threads may list a cached side when its own traverser allows it;
// while the database answers, each thread needs a cache traverser of its own.
TEST(CacheThreads, ThreadingAnswersFollowTheWrappedTraverser) {
  tQVWindowsFolderTraverse Local;
  tQVFolderTraverse Plain;
  TThreadsafeStringList Direct{u"FoldersReadDirectlyList"};
  const struct {
    tQVFolderTraverse* Orig;
    bool ReadingDirectly, CanDoMulti, NeedSeparate;
  } Rows[] = {
      {&Local, false, true, true},
      {&Local, true, Local.CanDoMultiThreadedFolderScanning(),
       Local.NeedSeparateTraversersForEachThread()},
      {&Plain, false, false, true},
  };
  for (const auto& R : Rows) {
    tQVCacheFolderTraverse C(R.Orig, nullptr, false, false, &Direct, nullptr);
    C.ReadingDirectly = R.ReadingDirectly;
    EXPECT_EQ(C.CanDoMultiThreadedFolderScanning(), R.CanDoMulti) << R.ReadingDirectly;
    EXPECT_EQ(C.NeedSeparateTraversersForEachThread(), R.NeedSeparate) << R.ReadingDirectly;
  }
}

} // namespace
