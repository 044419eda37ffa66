// Listing one folder level: real temp folders read through the local
// traverser into the sorted, filtered item list, with its marks, names,
// duplicates and failures; and the scan filters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "QVFolderTraverse.h"
#include "QVUtilsFiles.h"
#include "QVWideStrings.h"
#include "SyncProfilePrepClass.h"
#include "SyncShellHooks.h"
#include "TestSupport.h"
#include "Units/TraverserContract.h"

namespace {

// A plain copy of one listed entry, so that tests can look at it after List has passed the
// original entries to CleanFiles.
struct TListed {
  std::string Name;     // logical name as UTF-8 bytes
  std::string DiskName; // on-disk name as UTF-8 bytes
  uint32_t Attr = 0;
  uint32_t Flags = 0;
  uint64_t ItemFlags = 0;
  int64_t Size = 0;
  int Alternates = 0;
};

struct TListResult {
  // Starts at -1 so that a count that was never set is not mistaken for 0, the valid result for an
  // empty folder.
  int32_t Count = -1;
  bool Skip = false;
  bool FoundVersions = false;
  bool HasSkipped = false;
  std::vector<TListed> Items;
  std::vector<std::string> Names() const {
    std::vector<std::string> R;
    for (const auto& I : Items)
      R.push_back(I.Name);
    return R;
  }
  // The pointer leads into Items and is valid only as long as this result lives; a name that is
  // not listed gives nullptr.
  const TListed* Find(const std::string& N) const {
    for (const auto& I : Items)
      if (I.Name == N) return &I;
    return nullptr;
  }
};

class TListingSide {
public:
  TempDir Dir{"qvlist"};
  tSyncProfilePrep P{u"ListJob"};
  std::unique_ptr<tQVFolderTraverse> Trav{new tQVWindowsFolderTraverse()};
  // Handed to each List call and not reset in between, so the numbers add up over several listings
  // of the same side.
  std::atomic<int32_t> Files{0}, Folders{0};

  TListingSide() { P.Subfolders = true; }
  // The case mode is set without naming any object, so it would outlast this side and influence
  // later tests.
  ~TListingSide() { SetCaseSensitiveMode(false); }

  std::string Disk(const std::string& Rel) const {
    return Rel.empty() ? Dir.path() : Dir.File(Rel);
  }
  // A failed ASSERT leaves only this helper, not the calling test, but still marks the test as
  // failed. The parent folder must already exist.
  void File(const std::string& Rel, const std::string& Bytes = "x") {
    ASSERT_TRUE(WriteFileText(Disk(Rel), Bytes)) << Rel;
  }
  void Folder(const std::string& Rel) { ASSERT_EQ(mkdir(Disk(Rel).c_str(), 0755), 0) << Rel; }

  TListResult List(const std::string& Rel = "", bool Right = false, bool FolderShouldExist = true,
                   bool IgnoreMasks = false) {
    TListResult R;
    TList* L = nullptr;
    bool dots = false;
    tQVFolderTraverse* T = Trav.get();
    // The path inside the job starts with a backslash, so "sub" becomes "\sub", while the top
    // level is an empty string.
    const UnicodeString where = Rel.empty() ? UnicodeString() : u"\\" + FromNative(Rel);
    R.Count = P.FindThemFiles(L, FromNative(Disk(Rel)), Right, where, where, false, R.HasSkipped, T,
                              false, false, Files, Folders, false, R.Skip, false, false, 1,
                              FolderShouldExist, R.FoundVersions, dots, u"*", IgnoreMasks, false);
    // The listing must still be using the traverser that Trav owns; a swapped pointer would leave
    // ownership unclear.
    EXPECT_EQ(T, Trav.get());
    // L starts as null and is tested here, so a call that creates no list simply gives no items.
    for (int32_t i = 0; L && i < L->Count(); ++i) {
      const auto* D = static_cast<const DirType*>(L->Items(i));
      TListed I;
      I.Name = Native(D->Name);
      I.DiskName = Native(D->GetListedName());
      I.Attr = D->Attr;
      I.Flags = D->Flags;
      I.ItemFlags = D->ItemFlags;
      I.Size = D->Size;
      I.Alternates = D->Alternates ? D->Alternates->Count() : 0;
      R.Items.push_back(I);
    }
    // Must come after the loop, since D points into entries of this list.
    CleanFiles(L);
    return R;
  }
};

using Names = std::vector<std::string>;

} // namespace

TEST(SyncProfilePrepListing, LocalFolderListsSortedWithoutDotEntries) {
  TListingSide S;
  S.File("b.txt", "12345");
  S.File("A.txt");
  S.File("c.dat");
  S.Folder("sub");
  S.File("sub/inner");
  const TListResult R = S.List();
  EXPECT_EQ(R.Count, 4);
  EXPECT_FALSE(R.Skip);
  EXPECT_FALSE(S.P.Failed);
  EXPECT_EQ(R.Names(), (Names{"A.txt", "b.txt", "c.dat", "sub"}));
  EXPECT_EQ(R.Find("b.txt")->Size, 5);
  EXPECT_EQ(R.Find("sub")->Attr & faDirectoryBit, faDirectoryBit);
  // Checked before the next List call, which would add the file in the subfolder to the same
  // counter.
  EXPECT_EQ(S.Files.load(), 3);
  EXPECT_EQ(S.Folders.load(), 1);
  // One level only.
  EXPECT_EQ(S.List("sub").Names(), Names{"inner"});
}

TEST(SyncProfilePrepListing, EmptyFolderIsAnEmptyLevelWithoutFailure) {
  // The same expectations for the top level and a subfolder, since failures are treated
  // differently on those two levels.
  for (const std::string Rel : {"", "empty"}) {
    TListingSide T;
    if (!Rel.empty()) T.Folder(Rel);
    const TListResult R = T.List(Rel);
    EXPECT_EQ(R.Count, 0) << Rel;
    EXPECT_TRUE(R.Items.empty()) << Rel;
    EXPECT_FALSE(R.Skip) << Rel;
    EXPECT_FALSE(T.P.Failed) << Rel;
    EXPECT_EQ(T.P.FailedPaths->Count(), 0) << Rel;
  }
}

// Masks of the profile: inclusion, exclusion (kept as do-not-copy unless
// excluded totally) and the marks they leave.
TEST(SyncProfilePrepListing, MasksFilterAndMarkItems) {
  // Inclusion masks apply to files only: with "*.txt" the folder "sub" stays in the list.
  struct Case {
    const char* Incl;
    const char* Excl;
    bool Totally;
    Names Expected;
    Names DontCopy;
  } Cases[] = {
      {"", "", false, {"a.txt", "b.tmp", "sub"}, {}},
      {"*.txt", "", false, {"a.txt", "sub"}, {}},
      {"", "*.tmp", true, {"a.txt", "sub"}, {}},
      {"", "*.tmp", false, {"a.txt", "b.tmp", "sub"}, {"b.tmp"}},
  };
  for (const Case& C : Cases) {
    TListingSide S;
    S.File("a.txt");
    S.File("b.tmp");
    S.Folder("sub");
    S.P.StoredFileMasks = FromNative(C.Incl);
    S.P.StoredExcludeFileMasks = FromNative(C.Excl);
    S.P.ExcludeMasksIgnoreTotally = C.Totally;
    // Has to run after the masks have been stored and before List, which filters by the prepared
    // masks.
    S.P.PrepareFileMasks(false);
    const TListResult R = S.List();
    EXPECT_EQ(R.Names(), C.Expected) << C.Incl << " / " << C.Excl;
    for (const auto& I : R.Items) {
      const bool dc = std::find(C.DontCopy.begin(), C.DontCopy.end(), I.Name) != C.DontCopy.end();
      EXPECT_EQ((I.Flags & 0x10000) != 0, dc) << I.Name;
    }
    EXPECT_EQ(S.P.GotADontCopyFlag, !C.DontCopy.empty());
    // Only a dropped item counts as skipped. With "*.txt" two of three items remain, so the flag
    // is set and one file is counted; with "*.tmp" excluded but not totally, all three remain, one
    // of them marked, and the flag stays off.
    EXPECT_EQ(R.HasSkipped, R.Items.size() < 3u);
    if (R.Items.size() < 3u) {
      EXPECT_EQ(S.P.LeftFilteredFileCount.load(), 1);
    }
    // The same masks in a listing that ignores them let everything through.
    EXPECT_EQ(S.List("", false, true, true).Names(), (Names{"a.txt", "b.tmp", "sub"}));
  }
}

namespace {

// The local traverser, failing its first FailFirst FindFirst calls with
// Code, or (FailNextAfter >= 0) every FindNext after that many items.
class TFlakyTraverser : public tQVWindowsFolderTraverse {
public:
  int FailFirst = 0;
  int64_t Code = 121;
  int FailNextAfter = -1;
  int FindFirstCalls = 0;
  int Delivered = 0;
  int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F, bool ForceFreshRead,
                    bool ServerBaseHasBeenHandled, bool PrepareRecursive, bool WantMD5IfEasy,
                    int32_t MaxAttempts, int32_t Attempt) override {
    ++FindFirstCalls;
    // Reset for each new listing, so that FailNextAfter counts from the start of every attempt.
    Delivered = 0;
    if (FindFirstCalls <= FailFirst) return Code;
    return tQVWindowsFolderTraverse::FindFirst(Path, Attr, F, ForceFreshRead,
                                               ServerBaseHasBeenHandled, PrepareRecursive,
                                               WantMD5IfEasy, MaxAttempts, Attempt);
  }
  int64_t FindNext(PDirType& F) override {
    // With FailNextAfter at 3, three calls pass and the fourth returns 5. At -1 the first
    // condition already fails and nothing is counted.
    if (FailNextAfter >= 0 && ++Delivered > FailNextAfter) return 5;
    return tQVWindowsFolderTraverse::FindNext(F);
  }
};

} // namespace

TEST(SyncProfilePrepListing, ListingThatFailsTwiceIsRetried) {
  TListingSide S;
  auto* Flaky = new TFlakyTraverser();
  Flaky->FailFirst = 2;
  // Trav takes ownership; the raw pointer is kept only to read the call counter while S exists.
  S.Trav.reset(Flaky);
  S.File("one");
  S.File("two");
  const TListResult R = S.List();
  // Two failed calls plus the one that succeeds.
  EXPECT_EQ(Flaky->FindFirstCalls, 3);
  EXPECT_EQ(R.Names(), (Names{"one", "two"}));
  EXPECT_FALSE(R.Skip);
  EXPECT_FALSE(S.P.Failed);
  EXPECT_EQ(S.P.GetSyncStatus(), u"");
}

// A listing that fails is never an empty or partial list taken as the
// folder's contents: the top level fails the run, a subfolder is skipped
// and reported.
TEST(SyncProfilePrepListing, FailedListingReportsFailure) {
  struct Case {
    const char* Rel;
    int FailFirst;
    int FailNextAfter;
  } Cases[] = {{"", 1, -1}, {"sub", 1, -1}, {"", 0, 3}, {"sub", 0, 3}};
  for (const Case& C : Cases) {
    TListingSide S;
    auto* Flaky = new TFlakyTraverser();
    Flaky->FailFirst = C.FailFirst;
    // Unlike the default code 121, code 5 is not tried again: FailFirst is at most 1 here, so a
    // second FindFirst would succeed and the expected failure would not occur.
    Flaky->Code = 5;
    Flaky->FailNextAfter = C.FailNextAfter;
    S.Trav.reset(Flaky);
    S.Folder("sub");
    for (const char* N : {"a", "b", "c", "d"})
      S.File(std::string(*C.Rel ? "sub/" : "") + N);
    const TListResult R = S.List(C.Rel);
    const bool top = !*C.Rel;
    SCOPED_TRACE(std::string(C.Rel) + " " + std::to_string(C.FailFirst));
    // Also 0 when the error comes only after some items were delivered; a partial list could make
    // the missing files look deleted.
    EXPECT_EQ(R.Count, 0);
    EXPECT_EQ(S.P.Failed.load(), top);
    // A subfolder is skipped in both kinds of failure, the top level only when FindNext breaks
    // off. At the top, Failed is what stops the run.
    EXPECT_EQ(R.Skip, !top || C.FailNextAfter >= 0);
    EXPECT_EQ(S.P.FailedPaths->Count(), top ? 0 : 1);
    if (top) {
      EXPECT_NE(S.P.LastRunReport.find(u"Fehler bei Zugriff auf "), UnicodeString::npos);
    }
  }
}

TEST(SyncProfilePrepListing, UnreadableFolderIsSkippedAndReported) {
  TListingSide S;
  S.Folder("locked");
  S.File("locked/secret");
  S.File("open");
  ASSERT_EQ(chmod(S.Disk("locked").c_str(), 0), 0);
  TContractSide Side;
  Side.Disk = S.Dir.path();
  // Mode 0 does not keep root from reading, so the listing has to run without those rights. The
  // lambda reports its finding as text, and an empty text means success.
  const std::string Msg = TraverserContractCases::RunUnprivileged(Side, [&]() -> std::string {
    const TListResult Sub = S.List("locked");
    if (!Sub.Skip || Sub.Count != 0 || S.P.FailedPaths->Count() != 1 || S.P.Failed)
      return "subfolder: not skipped and reported";
    // Created inside the lambda, so the folder belongs to the user that runs it, and that user may
    // change its mode.
    TListingSide Top;
    if (chmod(Top.Dir.path().c_str(), 0) != 0) return "cannot lock the top folder";
    const TListResult R = Top.List();
    // Access is restored before the checks can return, because Top's destructor has to be able to
    // clear the folder.
    chmod(Top.Dir.path().c_str(), 0700);
    if (R.Count != 0 || !Top.P.Failed) return "top level: not failed";
    return "";
  });
  EXPECT_EQ(Msg, "");
}
