// Listing one folder level: real temp folders read through the local
// traverser into the sorted, filtered item list, with its marks, names,
// duplicates and failures; and the scan filters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVFolderTraverse.h"
#include "QVUtilsFiles.h"
#include "QVWideStrings.h"
#include "SyncMangling.h"
#include "SyncPackedDirList.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "SyncShellHooks.h"
#include "TestSupport.h"
#include "protocols/TraverserContract.h"

namespace {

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
  std::atomic<int32_t> Files{0}, Folders{0};

  // As the scan lists: items packed as the listing goes on.
  bool Packed = true;

  TListingSide() { P.Subfolders = true; }
  ~TListingSide() { SetCaseSensitiveMode(false); }

  std::string Disk(const std::string& Rel) const {
    return Rel.empty() ? Dir.path() : Dir.File(Rel);
  }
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
    const UnicodeString where = Rel.empty() ? UnicodeString() : u"\\" + FromNative(Rel);
    R.Count = P.FindThemFiles(L, FromNative(Disk(Rel)), Right, where, where, false, R.HasSkipped, T,
                              false, false, Files, Folders, false, R.Skip, false, false, 1,
                              FolderShouldExist, R.FoundVersions, dots, u"*", IgnoreMasks, false,
                              nullptr, Packed);
    EXPECT_EQ(T, Trav.get());
    for (int32_t i = 0; L && i < L->Count(); ++i) {
      const auto* D = PackedItems::Unpack(L->Items(i));
      L->SetItems(i, const_cast<DirType*>(D));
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
    CleanFiles(L);
    return R;
  }
};

using Names = std::vector<std::string>;
using TraverserContractCases::OneSecond;
using TraverserContractCases::Stamp;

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
  EXPECT_EQ(S.Files.load(), 3);
  EXPECT_EQ(S.Folders.load(), 1);
  // One level only.
  EXPECT_EQ(S.List("sub").Names(), Names{"inner"});
}

TEST(SyncProfilePrepListing, NameWithBackslashIsLeftOutAndReported) {
  TListingSide S;
  S.File("a\\b.txt");
  S.File("c.txt");
  const TListResult R = S.List();
  EXPECT_EQ(R.Names(), Names{"c.txt"});
  EXPECT_FALSE(S.P.Failed);
  ASSERT_TRUE(S.P.InvalidFiles);
  ASSERT_EQ(S.P.InvalidFiles->Count(), 1);
  EXPECT_NE(S.P.InvalidFiles->Get(0).find(u"a\\b.txt"), UnicodeString::npos);
}

TEST(SyncProfilePrepListing, EmptyFolderIsAnEmptyLevelWithoutFailure) {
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
    S.P.PrepareFileMasks(false);
    const TListResult R = S.List();
    EXPECT_EQ(R.Names(), C.Expected) << C.Incl << " / " << C.Excl;
    for (const auto& I : R.Items) {
      const bool dc = std::find(C.DontCopy.begin(), C.DontCopy.end(), I.Name) != C.DontCopy.end();
      EXPECT_EQ((I.Flags & 0x10000) != 0, dc) << I.Name;
    }
    EXPECT_EQ(S.P.GotADontCopyFlag, !C.DontCopy.empty());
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
  int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                    const TFindOptions& Options) override {
    ++FindFirstCalls;
    Delivered = 0;
    if (FindFirstCalls <= FailFirst) return Code;
    return tQVWindowsFolderTraverse::FindFirst(Path, Attr, F, Options);
  }
  int64_t FindNext(PDirType& F) override {
    if (FailNextAfter >= 0 && ++Delivered > FailNextAfter) return 5;
    return tQVWindowsFolderTraverse::FindNext(F);
  }
};

} // namespace

TEST(SyncProfilePrepListing, ListingThatFailsTwiceIsRetried) {
  TListingSide S;
  auto* Flaky = new TFlakyTraverser();
  Flaky->FailFirst = 2;
  S.Trav.reset(Flaky);
  S.File("one");
  S.File("two");
  const TListResult R = S.List();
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
    Flaky->Code = 5;
    Flaky->FailNextAfter = C.FailNextAfter;
    S.Trav.reset(Flaky);
    S.Folder("sub");
    for (const char* N : {"a", "b", "c", "d"})
      S.File(std::string(*C.Rel ? "sub/" : "") + N);
    const TListResult R = S.List(C.Rel);
    const bool top = !*C.Rel;
    SCOPED_TRACE(std::string(C.Rel) + " " + std::to_string(C.FailFirst));
    EXPECT_EQ(R.Count, 0);
    EXPECT_EQ(S.P.Failed.load(), top);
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
  const std::string Msg = TraverserContractCases::RunUnprivileged(Side, [&]() -> std::string {
    const TListResult Sub = S.List("locked");
    if (!Sub.Skip || Sub.Count != 0 || S.P.FailedPaths->Count() != 1 || S.P.Failed)
      return "subfolder: not skipped and reported";
    TListingSide Top;
    if (chmod(Top.Dir.path().c_str(), 0) != 0) return "cannot lock the top folder";
    const TListResult R = Top.List();
    chmod(Top.Dir.path().c_str(), 0700);
    if (R.Count != 0 || !Top.P.Failed) return "top level: not failed";
    return "";
  });
  EXPECT_EQ(Msg, "");
}

// Names are bytes: "a" and "A" are two files in case-sensitive mode and one
// item with an alternate otherwise; NFC and NFD forms of one name are one
// item; names that are no UTF-8 stay distinct and keep their bytes.
TEST(SyncProfilePrepListing, NamesByCaseModeNormalisationAndBytes) {
  const std::string Nfc = "caf\xC3\xA9", Nfd = "cafe\xCC\x81";
  struct Case {
    const char* Label;
    std::vector<std::string> Files;
    bool CaseSensitive;
    Names Expected;
    int Alternates; // of the first item
  } Cases[] = {
      {"case, sensitive", {"a.txt", "A.txt"}, true, {"a.txt", "A.txt"}, 0},
      // Two names of one folder stay two items, in a fixed order.
      {"case, insensitive", {"a.txt", "A.txt"}, false, {"a.txt", "A.txt"}, 0},
      {"nfc+nfd, sensitive", {Nfc, Nfd}, true, {Nfd, Nfc}, 0},
      {"nfc+nfd, insensitive", {Nfc, Nfd}, false, {Nfd, Nfc}, 0},
      {"nfc+nfd listed the other way", {Nfd, Nfc}, true, {Nfd, Nfc}, 0},
      {"nfd alone keeps its bytes", {Nfd}, true, {Nfd}, 0},
      {"bytes", {"n\xFF", "n\xFE", "n"}, true, {"n", "n\xFE", "n\xFF"}, 0},
      {"bytes, insensitive", {"n\xFF", "n\xFE", "N"}, false, {"N", "n\xFE", "n\xFF"}, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Label);
    TListingSide S;
    S.P.CaseSensitiveMode = C.CaseSensitive;
    for (const auto& F : C.Files)
      S.File(F, F);
    const TListResult R = S.List();
    Names Got = R.Names();
    // Which of two equal names stays the item depends on their times.
    if (C.Expected.size() == 1 && Got.size() == 1 && C.Files.size() == 2 &&
        (Got[0] == C.Files[0] || Got[0] == C.Files[1]))
      Got[0] = C.Expected[0];
    EXPECT_EQ(Got, C.Expected);
    EXPECT_EQ(R.Count, int32_t(R.Items.size()));
    ASSERT_FALSE(R.Items.empty());
    EXPECT_EQ(R.Items[0].Alternates, C.Alternates);
    for (const auto& I : R.Items)
      EXPECT_TRUE(std::find(C.Files.begin(), C.Files.end(), I.DiskName) != C.Files.end())
          << I.DiskName;
  }
}

// The scan's listing packs its items as it goes: it must list exactly what
// the listing of whole items lists, with every twin, version and mark.
TEST(SyncProfilePrepListing, PackedItemsListAsWholeItemsDo) {
  for (const bool CaseSensitive : {true, false}) {
    SCOPED_TRACE(CaseSensitive ? "case-sensitive" : "case-insensitive");
    TListingSide Whole, Packed;
    Whole.Packed = false;
    for (TListingSide* S : {&Whole, &Packed}) {
      S->P.CaseSensitiveMode = CaseSensitive;
      S->P.HiddenFiles = S->P.HiddenFolders = true;
      for (int i = 0; i < 300; ++i)
        S->File("Datei " + std::to_string(i) + ".txt", std::string(size_t(i % 7), 'x'));
      for (const std::string F : {"a.txt", "A.txt", "caf\xC3\xA9", "cafe\xCC\x81", "n\xFF", "n",
                                  "report.doc", "report.$3$.doc", "price$.txt", ".hidden", "~x"})
        S->File(F, F);
      TraverserContractCases::SetDiskTime(S->Disk("report.doc"), Stamp);
      TraverserContractCases::SetDiskTime(S->Disk("report.$3$.doc"), Stamp + 100 * OneSecond);
      S->Folder("sub");
      S->Folder("Sub");
    }
    const TListResult W = Whole.List("", true), P = Packed.List("", true);
    ASSERT_EQ(P.Count, W.Count);
    ASSERT_EQ(P.Items.size(), W.Items.size());
    for (size_t i = 0; i < W.Items.size(); ++i) {
      const TListed &A = W.Items[i], &B = P.Items[i];
      EXPECT_EQ(std::tie(A.Name, A.DiskName, A.Attr, A.Flags, A.ItemFlags, A.Size, A.Alternates),
                std::tie(B.Name, B.DiskName, B.Attr, B.Flags, B.ItemFlags, B.Size, B.Alternates))
          << A.Name;
    }
    EXPECT_EQ(Packed.Files.load(), Whole.Files.load());
    EXPECT_EQ(Packed.Folders.load(), Whole.Folders.load());
    // The version stays the alternate of its file in both.
    ASSERT_NE(P.Find("report.doc"), nullptr);
    EXPECT_EQ(P.Find("report.doc")->Alternates, 2);
    EXPECT_EQ(P.Find("report.$3$.doc"), nullptr);
  }
}

TEST(SyncProfilePrepListing, SymbolicLinks) {
  struct Case {
    const char* Label;
    bool Process, FollowFiles, FollowFolders;
    uint32_t FileLinkFlags, FolderLinkFlags, LoopFlags;
    int64_t FileLinkSize;
  } Cases[] = {
      {"not processed", false, false, false, 0x810000, 0x810000, 0x810000, 0},
      {"kept as links", true, false, false, 0, 0, 0x800000, 0},
      {"followed", true, true, true, 0, 0, 0x800000, 5},
      {"followed, not processed", false, true, true, 0, 0, 0x800000, 5},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Label);
    TListingSide S;
    S.P.ProcessReparsePoints = C.Process;
    S.P.FollowFileJunctionPoints = C.FollowFiles;
    S.P.FollowDirectoryJunctionPoints = C.FollowFolders;
    S.Folder("dir");
    S.File("dir/target", "12345");
    ASSERT_EQ(symlink("target", S.Disk("dir/filelink").c_str()), 0);
    S.Folder("other");
    ASSERT_EQ(symlink("../other", S.Disk("dir/folderlink").c_str()), 0);
    ASSERT_EQ(symlink("..", S.Disk("dir/up").c_str()), 0);
    const TListResult R = S.List("dir");
    ASSERT_EQ(R.Names(), (Names{"filelink", "folderlink", "target", "up"}));
    const uint32_t Marks = 0x810000;
    EXPECT_EQ(R.Find("filelink")->Flags & Marks, C.FileLinkFlags);
    EXPECT_EQ(R.Find("folderlink")->Flags & Marks, C.FolderLinkFlags);
    EXPECT_EQ(R.Find("up")->Flags & Marks, C.LoopFlags);
    EXPECT_EQ(R.Find("filelink")->Size, C.FileLinkSize);
    EXPECT_EQ(R.Find("target")->Flags & Marks, 0u);
  }
}

// The filters decide on listed items: hidden items, attributes, sizes and
// dates.
TEST(SyncProfilePrepListing, ScanFiltersOnListedItems) {
  TListingSide S;
  S.File(".hidden");
  S.Folder(".hiddendir");
  S.File("plain", "123");
  S.File("big", std::string(100, 'x'));
  S.File("ro");
  ASSERT_EQ(chmod(S.Disk("ro").c_str(), 0444), 0);
  const TFileTime Old = FileTimeFromUnix(1000000000, 0); // 2001
  TraverserContractCases::SetDiskTime(S.Disk("plain"), Old);
  const TListResult R = S.List();
  ASSERT_EQ(R.Names(), (Names{".hidden", ".hiddendir", "big", "plain", "ro"}));
  auto Item = [&](const std::string& N) {
    static DirType D;
    const TListed* I = R.Find(N);
    D.Attr = I->Attr;
    D.Size = I->Size;
    D.Flags = 0;
    struct stat st {};
    lstat(S.Disk(N).c_str(), &st);
    D.Time = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    D.CreationTime = D.LastAccessTime = 0;
    return &D;
  };
  tSyncProfilePrep& P = S.P;
  // Hidden items pass only when asked for.
  P.HiddenFiles = P.HiddenFolders = false;
  EXPECT_FALSE(P.ItemPassesAttributeFilter(*Item(".hidden")));
  EXPECT_FALSE(P.ItemPassesAttributeFilter(*Item(".hiddendir")));
  P.HiddenFiles = true;
  EXPECT_TRUE(P.ItemPassesAttributeFilter(*Item(".hidden")));
  EXPECT_FALSE(P.ItemPassesAttributeFilter(*Item(".hiddendir")));
  P.HiddenFolders = true;
  EXPECT_TRUE(P.ItemPassesAttributeFilter(*Item(".hiddendir")));
  // Attributes: read-only = no write bits.
  P.MindAttributes = true;
  P.maNone = true;
  EXPECT_TRUE(P.ItemPassesAttributeFilter(*Item("plain")));
  EXPECT_FALSE(P.ItemPassesAttributeFilter(*Item("ro")));
  P.maReadOnly = true;
  EXPECT_TRUE(P.ItemPassesAttributeFilter(*Item("ro")));
  // Sizes, both bounds inclusive; folders never size-filtered.
  P.FilterSizes = true;
  P.MinSize = 3;
  P.MaxSize = 99;
  EXPECT_TRUE(P.ItemPassesSizeAndDateFilters(*Item("plain")));
  EXPECT_FALSE(P.ItemPassesSizeAndDateFilters(*Item("big")));
  EXPECT_FALSE(P.ItemPassesSizeAndDateFilters(*Item("ro")));
  EXPECT_TRUE(P.ItemPassesSizeAndDateFilters(*Item(".hiddendir")));
  P.MaxSize = 100;
  EXPECT_TRUE(P.ItemPassesSizeAndDateFilters(*Item("big")));
  P.FilterSizes = false;
  // Dates: only files newer than 2010.
  P.FilterTimestamps = true;
  P.TimeFilterFiles = true;
  P.MinDate = EncodeDate(2010, 1, 1);
  P.MaxDate = EncodeDate(9999, 1, 1);
  EXPECT_FALSE(P.ItemPassesSizeAndDateFilters(*Item("plain")));
  EXPECT_TRUE(P.ItemPassesSizeAndDateFilters(*Item("big")));
  EXPECT_TRUE(P.ItemPassesSizeAndDateFilters(*Item(".hiddendir")));
  // A share passes whatever the date.
  DirType Share;
  Share.Flags = DirItemShareFlag;
  EXPECT_TRUE(P.ItemPassesSizeAndDateFilters(Share));
}

// A monitor change that is only too new tells when it becomes old enough.
TEST(SyncProfilePrepListing, MonitorItemTooNewTellsWhenItPasses) {
  tSyncProfilePrep P(u"Mon");
  P.FilterTimestamps = P.TimeFilterFiles = true;
  P.FromDaysOld = 365000;
  P.ToDaysOld = 0;
  const TDateTime NowLocal = Now();
  P.MinDate = 0;
  for (double Hours : {0.5, 2.0}) {
    P.HoursOld = Hours;
    P.MaxDate = NowLocal - Hours / 24;
    const TFileTime Written = DateTimeToFileTimeUTC(NowLocal - 10.0 / 1440);
    TDateTime At = -1;
    EXPECT_FALSE(P.MonitorItemPassesFilters(0x20, 1, Written, 0, 0, &At));
    if (Hours <= 1) {
      EXPECT_NEAR(At, NowLocal - 10.0 / 1440 + Hours / 24, 2.0 / 86400);
    } else {
      EXPECT_EQ(At, 0);
    }
  }
}

// "/DEMANGLE" and the leftovers of partial updates: the listing changes
// nothing on the side; the clean-up waits in the deferred queue, which a
// preview only reports and a real run carries out.
TEST(SyncProfilePrepListing, PreviewChangesNothingOnTheStorage) {
  struct ShellSwitch {
    ShellSwitch() { ShellParameters().Demangle = true; }
    ~ShellSwitch() { ShellParameters().Demangle = false; }
  } Switch;
  for (bool FullOp : {false, true}) {
    SCOPED_TRACE(FullOp ? "real run" : "preview");
    TListingSide S;
    const UnicodeString Mangled = MakeMangledRightFileName(u"doc.txt", dfTimestampRight, 0, 3,
                                                           Stamp, u'/', 0, 0, 0, 0, 0, 0, false);
    ASSERT_NE(Mangled, u"doc.txt");
    const std::string Disk = Native(Mangled);
    S.File(Disk, "abc");
    const TListResult R = S.List("", true);
    ASSERT_EQ(R.Names(), Names{"doc.txt"});
    EXPECT_EQ(R.Items[0].DiskName, Disk);
    // Listed: nothing renamed yet.
    EXPECT_TRUE(ReadFileText(S.Disk(Disk)) == "abc");
    EXPECT_FALSE(ReadFileText(S.Disk("doc.txt")) == "abc");
    EXPECT_EQ(S.P.DeferredStorageChangeCount(), 1);
    S.P.CarryOutDeferredStorageChanges(FullOp);
    EXPECT_EQ(ReadFileText(S.Disk(Disk)) == "abc", !FullOp);
    EXPECT_EQ(ReadFileText(S.Disk("doc.txt")) == "abc", FullOp);
    EXPECT_EQ(S.P.DeferredStorageChangeCount(), 0);
  }
}

// Texts of "RemoveFromFileNames" come out of right-side names; the on-disk
// name stays the item's listed name. A cut name the folder already holds
// keeps its own name.
TEST(SyncProfilePrepListing, RemoveFromFileNamesIsUsed) {
  struct ListScope {
    ListScope() { RemoveFromFileNamesList().SetCommaText(u"_OLD"); }
    ~ListScope() { RemoveFromFileNamesList().Clear(); }
  } Scope;
  TListingSide S;
  S.File("report_OLD.txt");
  S.File("taken_OLD.txt");
  S.File("taken.txt");
  const TListResult R = S.List("", true);
  ASSERT_EQ(R.Names(), (Names{"report.txt", "taken_OLD.txt", "taken.txt"}));
  EXPECT_EQ(R.Find("report.txt")->DiskName, "report_OLD.txt");
  EXPECT_EQ(R.Find("report.txt")->ItemFlags & 0x80000000u, 0x80000000u);
  EXPECT_EQ(R.Find("taken_OLD.txt")->ItemFlags & 0x80000000u, 0x80000000u);
  EXPECT_EQ(R.Find("taken.txt")->ItemFlags & 0x80000000u, 0u);
  // The left side keeps its names.
  EXPECT_EQ(S.List("", false).Names(), (Names{"report_OLD.txt", "taken_OLD.txt", "taken.txt"}));
}

// A stored version ("x.$3$.doc") becomes an alternate of its file, which
// stays the item whatever the times.
TEST(SyncProfilePrepListing, DollarVersionBecomesAlternate) {
  TListingSide S;
  S.File("report.doc", "new");
  S.File("report.$3$.doc", "older");
  TraverserContractCases::SetDiskTime(S.Disk("report.doc"), Stamp);
  TraverserContractCases::SetDiskTime(S.Disk("report.$3$.doc"), Stamp + 100 * OneSecond);
  const TListResult R = S.List("", true);
  ASSERT_EQ(R.Names(), Names{"report.doc"});
  EXPECT_EQ(R.Items[0].Size, 3);
  EXPECT_EQ(R.Items[0].Alternates, 2);
}

namespace {

// Odd names: every printable ASCII unit alone and inside a name, controls,
// case variants, long names (the longest a record keeps and longer), names
// above ASCII, and bytes that are no UTF-8 (lone surrogates).
std::vector<UnicodeString> OddNames(bool WithCombiningMarks) {
  std::vector<UnicodeString> n;
  for (char16_t c = 32; c < 127; ++c) {
    n.push_back(UnicodeString(1, c));
    n.push_back(u"x" + UnicodeString(1, c) + u"y");
  }
  for (const char16_t* s : {u"a.txt",       u"A.txt",        u"A.TXT",      u"a.TXT",
                            u"ab",          u"AB",           u"aB",         u"Ab",
                            u"a b",         u"a  b",         u"a-b",        u"a_b",
                            u"a.b",         u"10",           u"9",          u"09",
                            u"x\x01y",      u"x\x1Fy",       u"x\ty",       u"\x7F",
                            u"x\x7Fy",      u"\x01x~1.txt",  u"$x$",        u"report.$3$.doc",
                            u"Datei 1.txt", u"Datei 10.txt", u"Datei 2.txt"})
    n.push_back(s);
  for (size_t len : {size_t(1023), size_t(1024), size_t(1025), size_t(2000)}) {
    n.push_back(UnicodeString(len, u'a'));
    n.push_back(UnicodeString(len - 1, u'a') + u"B");
    n.push_back(UnicodeString(len - 1, u'A') + u"b");
  }
  for (const char16_t* s :
       {u"\u00e9", u"\u00c9", u"stra\u00dfe", u"STRASSE", u"strasse", u"\u01c5", u"\u01c4",
        u"\u01c6", u"\u0416", u"\u0436", u"x\u00a0y", u"\u4e2d\u6587", u"a\u00e9", u"A\u00c9"})
    n.push_back(s);
  n.push_back(FromNative(std::string("n\xFF")));
  n.push_back(FromNative(std::string("n\xFE")));
  n.push_back(FromNative(std::string("N\xFF")));
  n.push_back(FromNative(std::string("caf\xC3")));
  if (WithCombiningMarks)
    for (const char16_t* s : {u"caf\u00e9", u"cafe\u0301", u"CAF\u00c9", u"CAFE\u0301",
                              u"Cafe\u0301.txt", u"cafe\u0301\u0301", u"e\u0301", u"\u0301"})
      n.push_back(s);
  return n;
}

} // namespace

// Packed names are compared where they lie, a byte per unit: every pair
// must get the answer its UTF-16 form gets, in both orders and by code.
TEST(SyncProfilePrepListing, AsciiNamesCompareAsTheirWideForms) {
  const std::vector<UnicodeString> names = OddNames(true);
  std::vector<std::string> ascii(names.size());
  std::vector<bool> isAscii(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    isAscii[i] = std::all_of(names[i].begin(), names[i].end(), [](char16_t c) { return c < 0x80; });
    for (char16_t c : names[i])
      ascii[i] += char(c);
  }
  auto units = [&](size_t i, bool Narrow) {
    return Narrow ? TNameUnits::OfAscii(ascii[i]) : TNameUnits(std::u16string_view(names[i]));
  };
  int checked = 0;
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = 0; j < names.size(); ++j) {
      const std::u16string_view a = names[i], b = names[j];
      const int ci = CompareNameViewsSortOrder(a, b), cs = CompareNameViewsSortOrderSimple(a, b);
      const int code = a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
      for (const bool na : {false, true})
        for (const bool nb : {false, true}) {
          if ((na && !isAscii[i]) || (nb && !isAscii[j])) continue;
          const TNameUnits ua = units(i, na), ub = units(j, nb);
          ASSERT_EQ(CompareNameUnitsSortOrder(ua, ub), ci)
              << Native(names[i]) << " " << Native(names[j]);
          ASSERT_EQ(CompareNameUnitsSortOrderSimple(ua, ub), cs)
              << Native(names[i]) << " " << Native(names[j]);
          ASSERT_EQ(CompareNameUnitsByCode(ua, ub), code)
              << Native(names[i]) << " " << Native(names[j]);
          ++checked;
        }
    }
  EXPECT_GT(checked, 100000);
}

// The listing's sort gives the order of CompareTwinNames, whether the items
// are whole or packed (a byte per unit or UTF-16), with and without names
// that need form C, in both case modes.
TEST(SyncProfilePrepListing, SortedOrderIsTheSameForPackedAndWholeItems) {
  for (const bool marks : {false, true})
    for (const bool cs : {false, true}) {
      SCOPED_TRACE(std::string(marks ? "with" : "without") + " combining marks, " +
                   (cs ? "case-sensitive" : "case-insensitive"));
      std::vector<UnicodeString> names = OddNames(marks);
      // Listed in an order of their own.
      std::reverse(names.begin() + names.size() / 3, names.end());
      std::vector<UnicodeString> expected = names;
      std::stable_sort(expected.begin(), expected.end(), [&](const auto& A, const auto& B) {
        return CompareTwinNames(A, B, cs) < 0;
      });
      for (const int packing : {0, 1, 2}) { // none, every packable item, every other one
        SCOPED_TRACE("packing " + std::to_string(packing));
        TList L;
        for (size_t i = 0; i < names.size(); ++i) {
          PDirType d = NewDirItem();
          d->Name = names[i];
          const bool pack = packing == 1 || (packing == 2 && i % 2 == 0);
          if (pack && PackedItems::Packable(*d)) {
            L.Add(PackedItems::Pack(*d));
            delete d;
          } else {
            L.Add(d);
          }
        }
        SortItemsInEntryOrder(&L, cs);
        std::vector<UnicodeString> got;
        for (int32_t i = 0; i < L.Count(); ++i) {
          PDirType d = PackedItems::Unpack(L.Items(i));
          got.push_back(d->Name);
          delete d;
        }
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_TRUE(got[i] == expected[i])
              << i << ": " << Native(got[i]) << " where " << Native(expected[i]);
      }
    }
}
