// The cache traverser over a real database of file states and a real local
// side: listings from the database, the fall-backs to the side's own
// traverser, and the questions it must always ask the storage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "Basics.h"
#include "DateUtils.h"
#include "QVFolderTraverse.h"
#include "QVWideStrings.h"
#include "SyncCacheTraverser.h"
#include "SyncDatabaseFast.h"
#include "SyncRemoteListing.h"
#include "TestSupport.h"
#include "../RemoteSideTestSupport.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

struct TItem {
  UnicodeString Name;
  bool Folder = false, Link = false;
  int64_t Size = 0;
  TFileTime Time = 0;
  bool operator==(const TItem&) const = default;
};

std::ostream& operator<<(std::ostream& O, const TItem& I) {
  return O << UTF8Encode(I.Name) << (I.Folder ? "/" : "") << (I.Link ? "@" : "") << " " << I.Size
           << " " << I.Time;
}

// Every item of one folder listing, in name order; Result gets the code of
// the first call.
std::vector<TItem> List(tQVFolderTraverse& T, const UnicodeString& Pattern,
                        int64_t* Result = nullptr) {
  std::vector<TItem> Out;
  PDirType F = nullptr;
  int64_t R = T.FindFirst(Pattern, 0xFFFFFFFF, F, {});
  if (Result) *Result = R;
  for (int Guard = 0; R == 0 && Guard < 100000; ++Guard, R = T.FindNext(F)) {
    if (F->Name == u"." || F->Name == u"..") continue;
    TItem I;
    I.Name = F->Name;
    I.Folder = (F->Attr & 0x10) != 0;
    I.Link = F->IsSymLink != 0 || (F->Attr & 0x400) != 0;
    // Folder times and sizes are not what a listing compares.
    if (!I.Folder) {
      I.Size = F->Size;
      I.Time = F->Time;
    }
    Out.push_back(I);
  }
  if (F) T.FindClose(F);
  std::sort(Out.begin(), Out.end(), [](const TItem& A, const TItem& B) { return A.Name < B.Name; });
  return Out;
}

// A local tree, a database that holds its state as a finished run leaves
// it, and a cache traverser around the local traverser.
class CacheTraverser : public ::testing::Test {
protected:
  void SetUp() override {
    Root = Tmp.File("side");
    Base = UTF8Decode(Root) + u"/";
    DBFile = UTF8Decode(Tmp.File("state.syncfdb"));
    for (const char* D : {"a", "a/deep", "a/deep/er", "b", "empty", "Gr\xc3\xbcn"})
      fs::create_directories(Root + "/" + D);
    Write("top.txt", "top");
    Write("a/one.bin", std::string(1000, 'x'));
    Write("a/abc.txt", "1");
    Write("a/ABD.txt", "22");
    Write("a/xyz.txt", "333");
    Write("a/deep/er/leaf.txt", "leaf");
    Write("b/two.txt", "two");
    Write("Gr\xc3\xbcn/\xc3\xa4.txt", "umlaut");
    ASSERT_EQ(symlink("top.txt", (Root + "/link").c_str()), 0);
    Local.BasePath = Base;
  }

  void Write(const std::string& Rel, const std::string& Bytes) {
    ASSERT_TRUE(WriteFileText(Root + "/" + Rel, Bytes));
  }

  // The database of the last run: every item of the tree on slot Vol.
  void RecordTree(int32_t Vol = 1, uint32_t ExtraFlags = 0) {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(DBFile, false, true, true, true));
    RecordFolder(Db, u"", Vol, ExtraFlags);
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  // From: the folder of the side that is the database's root; Above: the
  // path of the side's base in a database made for a folder above it.
  void RecordFolder(tFastSyncDatabase& Db, const UnicodeString& Rel, int32_t Vol,
                    uint32_t ExtraFlags, const UnicodeString& From = u"",
                    const UnicodeString& Above = u"") {
    tQVWindowsFolderTraverse T;
    T.BasePath = Base;
    PDirType F = nullptr;
    std::vector<std::tuple<UnicodeString, bool>> Subs;
    for (int64_t R = T.FindFirst(Base + Rel + u"*", 0xFFFFFFFF, F, {}); R == 0; R = T.FindNext(F)) {
      if (F->Name == u"." || F->Name == u"..") continue;
      tDatabaseRec Rec;
      Rec.VolData[Vol].FileSize = F->Size;
      Rec.VolData[Vol].FileTime = F->Time;
      const bool Folder = (F->Attr & 0x10) != 0;
      Rec.VolData[Vol].Flags = dbfHasData | dbfExists | ExtraFlags | (Folder ? dbfFolder : 0) |
                               ((F->Attr & 0x400) ? dbfSymLink : 0);
      UnicodeString Path = Above + u"\\" + Rel.substr(From.size()) + F->Name;
      std::replace(Path.begin(), Path.end(), u'/', u'\\');
      ASSERT_GT(Db.AddRecord(Path, Rec, true, false, true), 0) << UTF8Encode(Path);
      if (Folder) Subs.emplace_back(Rel + F->Name + u"/", true);
    }
    if (F) T.FindClose(F);
    for (auto& [Sub, _] : Subs)
      RecordFolder(Db, Sub, Vol, ExtraFlags, From, Above);
  }

  // An open database with the left side on slot 1.
  std::unique_ptr<tFastSyncDatabase> OpenDB(bool Left = true) {
    auto Db = std::make_unique<tFastSyncDatabase>();
    EXPECT_TRUE(Db->OpenDatabase(DBFile, false, true, true, true));
    (Left ? Db->LeftVolIdx : Db->RightVolIdx) = 1;
    return Db;
  }

  std::unique_ptr<tQVCacheFolderTraverse> Cache(tSyncDatabase* Db, bool Left = true) {
    auto C =
        std::make_unique<tQVCacheFolderTraverse>(&Local, Db, Left, false, &ReadDirectly, nullptr);
    return C;
  }

  std::vector<UnicodeString> AllFolders() const {
    std::vector<UnicodeString> Out{u""};
    for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator();
         ++It)
      if (It->is_directory() && !It->is_symlink())
        Out.push_back(UTF8Decode(fs::relative(It->path(), Root).string()) + u"/");
    return Out;
  }

  TempDir Tmp{"cachetrav"};
  std::string Root;
  UnicodeString Base, DBFile;
  tQVWindowsFolderTraverse Local;
  TThreadsafeStringList ReadDirectly{u"FoldersReadDirectlyList"};
};

QV_DATABASE_SUITE(CacheTraverser);

TEST_F(CacheTraverser, AnUnchangedTreeListsAsTheSideDoesWithoutReadingIt) {
  RecordTree();
  auto Db = OpenDB();
  auto C = Cache(Db.get());
  for (const UnicodeString& Rel : AllFolders()) {
    const auto Real = List(Local, Base + Rel + u"*");
    const auto FromDB = List(*C, Base + Rel + u"*");
    EXPECT_EQ(FromDB, Real) << UTF8Encode(Rel);
    // A folder without items has no row of its own: the side lists it.
    if (Real.empty()) continue;
    EXPECT_TRUE(C->CacheUsed()) << UTF8Encode(Rel);
    EXPECT_FALSE(C->ReadingDirectly) << UTF8Encode(Rel);
  }
  ASSERT_EQ(ReadDirectly.Count(), 1);
  EXPECT_EQ(ReadDirectly.Strings(0), Base + u"empty/");
  // The listing came from the database: a file removed since is still
  // listed, and the storage is asked whether it exists.
  fs::remove(Root + "/b/two.txt");
  const auto B = List(*C, Base + u"b/*");
  ASSERT_EQ(B.size(), 1u);
  EXPECT_EQ(B[0].Name, u"two.txt");
  EXPECT_FALSE(C->FileExists(Base + u"b/two.txt", false, 1));
  EXPECT_FALSE(C->FileExists(Base + u"nowhere/at all", false, 1));
  EXPECT_TRUE(C->FileExists(Base + u"top.txt", false, 1));
}

// A folder of more records than the traverser reads at a time lists whole,
// and a listing left early or read to its end holds no folder of the
// database.
TEST_F(CacheTraverser, AFolderOfManyRecordsListsWholeAndHoldsNothingAfterwards) {
  fs::create_directories(Root + "/many/sub");
  for (int i = 0; i < 300; ++i)
    Write("many/f" + std::to_string(i) + ".txt", std::string(size_t(i % 7), 'x'));
  Write("many/sub/s.txt", "s");
  RecordTree();
  auto Db = OpenDB();
  auto C = Cache(Db.get());
  auto NothingHeld = [&] {
    for (auto& F : Db->FFolders)
      if (F && (F->UsageCount != 0 || F->LockListCount != 0)) return false;
    return true;
  };
  const auto Real = List(Local, Base + u"many/*");
  ASSERT_EQ(Real.size(), 301u);
  EXPECT_EQ(List(*C, Base + u"many/*"), Real);
  EXPECT_FALSE(C->ReadingDirectly);
  EXPECT_TRUE(NothingHeld());
  for (int Stop : {1, 127, 128, 129, 200}) {
    SCOPED_TRACE(Stop);
    PDirType F = nullptr;
    int64_t R = C->FindFirst(Base + u"many/*", 0xFFFFFFFF, F, {});
    for (int i = 1; R == 0 && i < Stop; ++i)
      R = C->FindNext(F);
    ASSERT_EQ(R, 0);
    C->FindClose(F);
    EXPECT_TRUE(NothingHeld());
  }
  // The next listing starts afresh.
  EXPECT_EQ(List(*C, Base + u"many/sub/*"), List(Local, Base + u"many/sub/*"));
  EXPECT_EQ(List(*C, Base + u"many/*"), Real);
  EXPECT_TRUE(ReadDirectly.Count() == 0 || ReadDirectly.Strings(0) == Base + u"empty/");
}

// Folders the database cannot answer for are listed from the side, and the
// list of direct reads tells the next scanning thread and job part.
TEST_F(CacheTraverser, FoldersTheDatabaseCannotAnswerForAreReadFromTheSide) {
  RecordTree();
  fs::create_directories(Root + "/new/inner");
  Write("new/n.txt", "n");
  Write("new/inner/i.txt", "i");
  auto Db = OpenDB();
  auto C = Cache(Db.get());
  // A folder without a row: read directly, and so is everything below it.
  EXPECT_EQ(List(*C, Base + u"new/*"), List(Local, Base + u"new/*"));
  EXPECT_TRUE(C->ReadingDirectly);
  ASSERT_EQ(ReadDirectly.Count(), 1);
  EXPECT_EQ(ReadDirectly.Strings(0), Base + u"new/");
  EXPECT_NE(ReadDirectly.Objects(0), nullptr);
  EXPECT_EQ(List(*C, Base + u"new/inner/*"), List(Local, Base + u"new/inner/*"));
  EXPECT_TRUE(C->ReadingDirectly);
  // Back in a known folder, the database answers again.
  List(*C, Base + u"a/*");
  EXPECT_FALSE(C->ReadingDirectly);
  // A path outside the base is not the database's.
  EXPECT_EQ(List(*C, UTF8Decode(Tmp.path()) + u"/*"), List(Local, UTF8Decode(Tmp.path()) + u"/*"));
  EXPECT_TRUE(C->ReadingDirectly);
  // Reading from the database switched off for a level.
  C->CacheReadAllowed = false;
  EXPECT_EQ(List(*C, Base + u"b/*"), List(Local, Base + u"b/*"));
  EXPECT_TRUE(C->ReadingDirectly);
  C->CacheReadAllowed = true;
  // A failed direct read is remembered: the folder below is not touched.
  int64_t R = 0;
  EXPECT_TRUE(List(*C, Base + u"gone/*", &R).empty());
  EXPECT_NE(R, 0);
  EXPECT_NE(R, 18);
  const int Gone = ReadDirectly.IndexOf(Base + u"gone/");
  ASSERT_GE(Gone, 0);
  EXPECT_EQ(ReadDirectly.Objects(Gone), nullptr);
  fs::create_directories(Root + "/gone/below");
  List(*C, Base + u"gone/below/*", &R);
  EXPECT_EQ(R, 3);
}

// Every way the database can be untrustworthy as a whole: the listing is
// the side's own.
TEST_F(CacheTraverser, AWholeDatabaseThatCannotBeTrustedFallsBackToTheSide) {
  struct TCase {
    const char* What;
    bool Record;
    int32_t RecordVol;
    bool WithDB;
  } Cases[] = {
      {"an empty database", false, 1, true},
      {"no entries for this side's slot", true, 2, true},
      {"no database at all", false, 1, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    fs::remove(UTF8Encode(DBFile));
    ReadDirectly.Clear();
    if (Case.Record) RecordTree(Case.RecordVol);
    {
      tFastSyncDatabase Make;
      ASSERT_TRUE(Make.OpenDatabase(DBFile, false, true, true, true));
      ASSERT_TRUE(Make.CloseDatabase(false, false, Now()));
    }
    auto Db = Case.WithDB ? OpenDB() : nullptr;
    auto C = Cache(Db.get());
    for (const UnicodeString& Rel : AllFolders()) {
      EXPECT_EQ(List(*C, Base + Rel + u"*"), List(Local, Base + Rel + u"*")) << UTF8Encode(Rel);
      EXPECT_TRUE(C->ReadingDirectly);
      EXPECT_FALSE(C->CacheUsed());
    }
  }
}

TEST_F(CacheTraverser, ANamePrefixListsOnlyItsNamesInAnyCase) {
  RecordTree();
  auto Db = OpenDB();
  auto C = Cache(Db.get());
  const auto Items = List(*C, Base + u"a/ab*");
  ASSERT_EQ(Items.size(), 2u) << ::testing::PrintToString(Items);
  EXPECT_EQ(Items[0].Name, u"ABD.txt");
  EXPECT_EQ(Items[1].Name, u"abc.txt");
  EXPECT_FALSE(C->ReadingDirectly);
}

// The folder rows read ahead for a listing: the tree lists as the side does,
// also beyond the limit of rows held, and a folder row written during the
// listing lists as written, not as read ahead.
TEST_F(CacheTraverser, FolderRowsReadAheadListTheTreeWholeAndNeverStale) {
  RecordTree();
  for (size_t Limit : {size_t(64) << 20, size_t(1)}) {
    SCOPED_TRACE(Limit);
    ReadDirectly.Clear();
    auto Db = OpenDB();
    Db->ReadAheadAfterLookups = 0;
    Db->ReadAheadLimit = Limit;
    auto C = Cache(Db.get());
    for (const UnicodeString& Rel : AllFolders())
      EXPECT_EQ(List(*C, Base + Rel + u"*"), List(Local, Base + Rel + u"*")) << UTF8Encode(Rel);
    EXPECT_EQ(Db->ReadAheadPasses, 1);
    EXPECT_EQ(Db->ReadAheadHits, Limit == 1 ? 1 : 6);
    EXPECT_EQ(Db->FolderRowsReadAhead(), 0u);
    EXPECT_EQ(ReadDirectly.Count(), 1) << "only the folder without items";
  }

  auto Db = OpenDB();
  Db->ReadAheadAfterLookups = 0;
  auto C = Cache(Db.get());
  const auto A = List(*C, Base + u"a/*");
  ASSERT_EQ(Db->ReadAheadPasses, 1);
  // Folder b's row now holds what a's holds, written behind the listing.
  UnicodeString P = u"\\a";
  std::string Stream;
  int64_t AId = -1, BId = -1;
  ASSERT_TRUE(Db->ReadFolderStream(P, &Stream, AId));
  P = u"\\b";
  ASSERT_TRUE(Db->ReadFolderStream(P, nullptr, BId));
  ASSERT_TRUE(Db->WriteFolderStream(u"\\b", Stream, BId, true, 0, 0, 0, 0, TVolCountArray{}));
  EXPECT_EQ(List(*C, Base + u"b/*"), A);
  EXPECT_FALSE(C->ReadingDirectly);
}

// A record of an item the side does not hold now is not listed.
TEST_F(CacheTraverser, RecordsAbsentOnTheSideAreNotListed) {
  {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(DBFile, false, true, true, true));
    auto Add = [&](const UnicodeString& Path, uint32_t Flags, int64_t Size) {
      tDatabaseRec Rec;
      Rec.VolData[1].Flags = Flags;
      Rec.VolData[1].FileSize = Size;
      Rec.VolData[1].FileTime = 133000000000000000LL;
      ASSERT_GT(Db.AddRecord(Path, Rec, true, false, true), 0);
    };
    Add(u"\\here.txt", dbfHasData | dbfExists, 5);
    Add(u"\\left only.txt", dbfHasData, 6);
    Add(u"\\no data.txt", dbfExists, 7);
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  auto Db = OpenDB();
  auto C = Cache(Db.get());
  const auto Items = List(*C, Base + u"*");
  ASSERT_EQ(Items.size(), 1u);
  EXPECT_EQ(Items[0], (TItem{u"here.txt", false, false, 5, 133000000000000000LL}));
}

TEST_F(CacheTraverser, RightSideItemsKeepOnlyTheNoSecondsFlag) {
  RecordTree(1, dbfZipped | dbfEntry8 | dbfEntry80 | dbfNoSeconds);
  auto Db = OpenDB(false);
  tQVCacheFolderTraverse C(&Local, Db.get(), false, false, &ReadDirectly, nullptr);
  PDirType F = nullptr;
  int Items = 0;
  for (int64_t R = C.FindFirst(Base + u"a/*", 0xFFFFFFFF, F, {}); R == 0;
       R = C.FindNext(F), ++Items)
    EXPECT_EQ(F->ItemFlags & ~uint64_t(0x8000), 0u) << UTF8Encode(F->Name);
  if (F) C.FindClose(F);
  EXPECT_EQ(Items, 5);
}

TEST(CacheTraverserRevert, GivesBackTheSidesOwnTraverser) {
  auto* Local = new tQVWindowsFolderTraverse;
  EXPECT_EQ(RevertToUncachedTraverser(Local), Local);
  EXPECT_EQ(UncachedTraverserOf(Local), Local);
  tQVFolderTraverse* C = new tQVCacheFolderTraverse(Local, nullptr, true, false, nullptr, nullptr);
  EXPECT_EQ(UncachedTraverserOf(C), Local);
  EXPECT_EQ(RevertToUncachedTraverser(C), Local);
  // Without a wrapped traverser the cache traverser stays.
  auto* Alone = new tQVCacheFolderTraverse(nullptr, nullptr, true, false, nullptr, nullptr);
  EXPECT_EQ(RevertToUncachedTraverser(Alone), Alone);
  EXPECT_FALSE(Alone->FileExists(u"/", false, 1));
  delete Alone;
  delete Local;
}

// A wrapper without the side's traverser reaches nothing: every operation
// on the storage fails, none of them crashes.
TEST(CacheTraverserRevert, WrappersWithoutASideChangeNothing) {
  tQVCacheFolderTraverse Cache(nullptr, nullptr, true, false, nullptr, nullptr);
  tQVRemoteListingTraverse Listing(nullptr, nullptr, u"/base/");
  for (tQVWrapperTraverse* W :
       {static_cast<tQVWrapperTraverse*>(&Cache), static_cast<tQVWrapperTraverse*>(&Listing)}) {
    int32_t Counter = 0;
    bool Deleted = true;
    EXPECT_FALSE(W->MakeSurePathExists(u"/base/a/b", Counter, false, false));
    EXPECT_FALSE(W->DeleteFile(u"/base/a", Deleted));
    EXPECT_FALSE(Deleted);
    EXPECT_EQ(W->RenameFile(u"/base/a", u"/base/b"), rrOtherError);
    EXPECT_EQ(W->RenameFolder(u"/base/a", u"/base/b"), rrOtherError);
    EXPECT_FALSE(W->HandleFindClose(THandle()));
    EXPECT_EQ(W->GetDelim(), u'/');
    EXPECT_EQ(W->CanRename(), 0u);
    EXPECT_EQ(W->FileSize(u"/base/a", false, 1), -1);
    W->NotifyAborting();
  }
  EXPECT_TRUE(Listing.TravAborted);
}

// A cache traverser without the side's traverser that read "directly" (and
// found nothing) still answers how scanning threads may use it.
TEST(CacheTraverserRevert, AWrapperWithoutASideAnswersHowThreadsMayUseIt) {
  tQVCacheFolderTraverse Alone(nullptr, nullptr, true, false, nullptr, nullptr);
  PDirType F = nullptr;
  EXPECT_NE(Alone.FindFirst(u"/base/*", 0xFFFFFFFF, F, {}), 0);
  EXPECT_TRUE(Alone.NeedSeparateTraversersForEachThread());
  EXPECT_FALSE(Alone.CanDoMultiThreadedFolderScanning());
}

// A scan that lists from the database asks the cache traverser what the side
// can do: it answers for the side it wraps, local or remote.
TEST(CacheTraverserRevert, AnswersAsTheSideItWraps) {
  tQVWindowsFolderTraverse Local;
  TRemoteSideFake Remote;
  tQVCacheFolderTraverse OverLocal(&Local, nullptr, true, false, nullptr, nullptr);
  tQVCacheFolderTraverse OverRemote(&Remote, nullptr, false, false, nullptr, nullptr);
  EXPECT_TRUE(OverLocal.Capabilities().Local);
  EXPECT_FALSE(OverRemote.Capabilities().Local);
}

// A database made for another root than the side's base (a folder below it
// or above it) lists the side's folders it holds as the side does, whether
// the base is written with a trailing delimiter or not.
TEST_F(CacheTraverser, ADatabaseMadeForAnotherRootListsTheSidesFoldersAsTheSideDoes) {
  fs::create_directories(Root + "/sub/deep/er");
  Write("sub/x.txt", "x");
  Write("sub/deep/er/y.txt", "yy");
  struct TCase {
    const char* What;
    UnicodeString Offset, From, Above;
    std::vector<UnicodeString> Folders;
  } Cases[] = {
      {"root below the base", u"\\sub", u"sub/", u"", {u"sub/", u"sub/deep/", u"sub/deep/er/"}},
      {"root above the base", u"\\..", u"", u"\\side", AllFolders()},
  };
  for (const TCase& Case : Cases) {
    fs::remove(UTF8Encode(DBFile));
    {
      tFastSyncDatabase Db;
      ASSERT_TRUE(Db.OpenDatabase(DBFile, false, true, true, true));
      RecordFolder(Db, Case.From, 1, 0, Case.From, Case.Above);
      ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
    }
    for (const UnicodeString& B : {Base, Base.substr(0, Base.size() - 1)}) {
      SCOPED_TRACE(std::string(Case.What) + ", base " + UTF8Encode(B));
      auto Db = OpenDB();
      Db->LeftPathOffset = Case.Offset;
      Local.BasePath = B;
      auto C = Cache(Db.get());
      for (const UnicodeString& Rel : Case.Folders) {
        ReadDirectly.Clear();
        const auto Real = List(Local, Base + Rel + u"*");
        EXPECT_EQ(List(*C, Base + Rel + u"*"), Real) << UTF8Encode(Rel);
        if (Real.empty()) continue;
        EXPECT_FALSE(C->ReadingDirectly) << UTF8Encode(Rel);
        EXPECT_TRUE(C->CacheUsed()) << UTF8Encode(Rel);
      }
    }
  }
}

// Names are bytes: case and normal-form variants are items of their own,
// in a folder of thousands of subfolders that each list once.
TEST_F(CacheTraverser, AFolderOfThousandsOfSubfoldersAndNameVariantsListsEachOnce) {
  for (const char* Name : {"Case.txt", "case.txt", "CASE.txt", "\xc3\xa4.txt", "a\xcc\x88.txt"})
    Write(std::string("b/") + Name, Name);
  for (int i = 0; i < 3000; ++i) {
    fs::create_directories(Root + "/wide/d" + std::to_string(i));
    if (i % 500 == 0) Write("wide/d" + std::to_string(i) + "/in.txt", "in");
  }
  fs::create_directories(Root + "/wide/Sub");
  fs::create_directories(Root + "/wide/sub");
  Write("wide/Sub/f.txt", "F");
  Write("wide/sub/f.txt", "f");
  RecordTree();
  auto Db = OpenDB();
  auto C = Cache(Db.get());
  for (const UnicodeString Rel : {u"b/", u"wide/", u"wide/Sub/", u"wide/sub/"}) {
    const auto Real = List(Local, Base + Rel + u"*");
    EXPECT_EQ(List(*C, Base + Rel + u"*"), Real) << UTF8Encode(Rel);
    EXPECT_FALSE(C->ReadingDirectly) << UTF8Encode(Rel);
  }
  EXPECT_EQ(List(*C, Base + u"b/*").size(), 6u);
  EXPECT_EQ(List(*C, Base + u"wide/*").size(), 3002u);
}

// A case-blind database answers a case-blind thread for a folder spelt in
// another case: its records, spelt as stored, are the folder's items.
TEST_F(CacheTraverser, ACaseBlindDatabaseListsAFolderSpeltInAnotherCase) {
  {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(DBFile, false, true, true, false));
    RecordFolder(Db, u"", 1, 0);
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(DBFile, false, true, true, false));
  Db.LeftVolIdx = 1;
  auto C = Cache(&Db);
  const auto Real = List(Local, Base + u"a/*");
  ASSERT_FALSE(Real.empty());
  const bool Was = GetCaseSensitiveMode();
  SetCaseSensitiveMode(false);
  const auto Upper = List(*C, Base + u"A/*");
  const bool Direct = C->ReadingDirectly;
  const auto Umlaut = List(*C, Base + u"GR\u00dcN/*");
  SetCaseSensitiveMode(Was);
  EXPECT_FALSE(Direct);
  EXPECT_EQ(Upper, Real);
  ASSERT_EQ(Umlaut.size(), 1u);
  EXPECT_EQ(Umlaut[0].Name, u"\u00e4.txt");
  Db.CloseDatabase(false, false, Now());
}

// A side at the file system's root lists from the database as any other;
// the database alone answers, the root itself is not read.
TEST_F(CacheTraverser, ASideAtTheRootListsItsFoldersAndPrefixes) {
  {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(DBFile, false, true, true, true));
    auto Add = [&](const UnicodeString& Path, uint32_t Flags) {
      tDatabaseRec Rec;
      Rec.VolData[1].Flags = dbfHasData | dbfExists | Flags;
      ASSERT_GT(Db.AddRecord(Path, Rec, true, false, true), 0);
    };
    Add(u"\\qv only in the database.txt", 0);
    Add(u"\\qv other.txt", 0);
    Add(u"\\qv folder", dbfFolder);
    Add(u"\\qv folder\\inner.txt", 0);
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  auto Db = OpenDB();
  Local.BasePath = u"/";
  auto C = Cache(Db.get());
  auto Names = [&](const UnicodeString& Pattern) {
    std::vector<UnicodeString> Out;
    for (const TItem& I : List(*C, Pattern))
      Out.push_back(I.Name + (I.Folder ? u"/" : u""));
    EXPECT_FALSE(C->ReadingDirectly) << UTF8Encode(Pattern);
    return Out;
  };
  using V = std::vector<UnicodeString>;
  EXPECT_EQ(Names(u"/*"), (V{u"qv folder/", u"qv only in the database.txt", u"qv other.txt"}));
  EXPECT_EQ(Names(u"/qv o*"), (V{u"qv only in the database.txt", u"qv other.txt"}));
  EXPECT_EQ(Names(u"/qv folder/*"), (V{u"inner.txt"}));
  EXPECT_EQ(Names(u"/qv folder/in*"), (V{u"inner.txt"}));
  EXPECT_EQ(ReadDirectly.Count(), 0);
}

} // namespace
