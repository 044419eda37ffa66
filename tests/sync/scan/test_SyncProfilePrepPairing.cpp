// The pairing of two sorted item lists, the work-file names, the flat list
// of a tree and its pruning between job parts, on hand-made items and trees.
#include <gtest/gtest.h>

#include <string>

#include "QVWideStrings.h"
#include "SyncProfilePrepClass.h"

namespace {

// Appends a listed item to a level's item list.
DirType* AddItem(TList*& List, const char16_t* Name, const char16_t* OnDisk = u"",
                 uint32_t Flags = 0, bool Folder = false) {
  if (!List) List = new TList();
  auto* D = new DirType();
  D->Name = Name;
  D->ListedName = *OnDisk ? OnDisk : Name;
  D->Attr = Folder ? faDirectoryBit : 0x80;
  D->Size = Folder ? 0 : 3;
  D->Time = 0x01DA000000000000LL;
  D->Flags = Flags;
  D->LinkCount = 1;
  List->Add(D);
  return D;
}

// "left name|right name" per entry, "-" for a side without an item.
std::string Pairs(const TFileListEntryList& List) {
  std::string s;
  for (const TFileListEntry* E : List) {
    const std::string name(E->Name());
    const std::string right =
        E->RightOriginalName().empty() ? name : std::string(E->RightOriginalName());
    s += (E->GetExistsLeft() ? name : "-") + "|" + (E->GetExistsRight() ? right : "-") + " ";
  }
  return s;
}

PFileListEntry NewEntry(const char16_t* Name, bool Folder, int64_t LeftSize = 1,
                        int64_t RightSize = 1) {
  PFileListEntry E = NewFileListEntry();
  E->SetNameW(Name);
  E->SetExistsLeft(true);
  E->SetExistsRight(true);
  E->SetIsFolderLeft(Folder);
  E->SetIsFolderRight(Folder);
  E->LeftSize = LeftSize;
  E->RightSize = RightSize;
  return E;
}

// Appends Child to Folder's children.
PFileListEntry AddChild(PFileListEntry Folder, PFileListEntry Child) {
  TFileListEntryList*& kids = Folder->ContainedFilesRef();
  if (!kids) kids = new TFileListEntryList();
  kids->push_back(Child);
  Child->Parent = Folder;
  return Child;
}

std::string PairedNames(const TFileListEntryList* List) {
  std::string s;
  for (const TFileListEntry* E : List ? *List : TFileListEntryList())
    s += std::string(E->Name()) + " ";
  return s;
}

} // namespace

// Right names decoded by the lister (mangled names) meet their left twins by
// the names as they stand on disk. Two right items that both match one left
// item on disk (case-insensitively) must not both pair with it: the second
// stays on its own, and every item forms exactly one entry.
TEST(SyncProfilePrepPairing, RawNamePartnerIsNeverPairedTwice) {
  SetCaseSensitiveMode(false);
  tSyncProfilePrep P(u"Pairing");
  P.LeftToRight = true;
  P.CaseSensitiveMode = false;
  P.HiddenFiles = true;
  tSyncProfilePrep::TScanLevel L;
  TFileListEntryList* list = nullptr;
  L.LevelFileList = &list;
  AddItem(L.LeftFiles, u"x.1");
  AddItem(L.LeftFiles, u"x.2");
  AddItem(L.RightFiles, u"x.0", u"x.2", dfTimestampRight);
  AddItem(L.RightFiles, u"x.3", u"X.2", dfTimestampRight);
  L.LeftCount = L.LeftFiles->Count();
  L.RightCount = L.RightFiles->Count();
  P.PairLevelItems(L);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Pairs(*list), "x.2|x.2 x.1|- -|X.2 ");
  EXPECT_EQ(P.TotalEntriesSeen.load(), 3);
  for (PFileListEntry E : *list)
    delete DisposeFileListEntry(E);
  delete list;
}

// The listing's item marks (no listed time, an approximate size) reach the
// entry, and never read as the run's own marks on it: an approximate size
// once passed for "the stored record is current", so the record went
// unwritten.
TEST(SyncProfilePrepPairing, ListingMarksAreNoMarksOfTheRun) {
  tSyncProfilePrep P(u"Pairing");
  P.LeftToRight = true;
  P.HiddenFiles = true;
  tSyncProfilePrep::TScanLevel L;
  TFileListEntryList* list = nullptr;
  L.LevelFileList = &list;
  AddItem(L.LeftFiles, u"page.html");
  AddItem(L.RightFiles, u"page.html")->ItemFlags = 0x800000000ULL | 0x100000000ULL;
  L.LeftCount = L.LeftFiles->Count();
  L.RightCount = L.RightFiles->Count();
  P.PairLevelItems(L);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  const uint64_t F = (*list)[0]->ItemFlags;
  EXPECT_EQ(F & (ifRecordCurrent | ifNoGoneRecords | ifListedBothSides | ifActionWithdrawn), 0u)
      << std::hex << F;
  for (PFileListEntry E : *list)
    delete DisposeFileListEntry(E);
  delete list;
}

// A work file's name is the program's only with its mark; numbered copies
// (kept versions) by their names.
TEST(SyncProfilePrepPairing, WorkFilesOfTheProgram) {
  tSyncProfilePrep P;
  const struct {
    const char16_t* Name;
    bool Unmarked, Marked;
  } Cases[] = {
      {u"Bericht.KOPIE $2$.docx", true, true},
      {u"Daten.$17$", true, true},
      {u"Daten$17$", false, false},
      {u"Daten.$$", false, false},
      {u"notes.$$$", false, false},
      {u"file.QuorvantaMD5", false, true},
      {u"file.QuorvantaMD5.qvauth", false, true},
      {u"file.QuorvantaMD5w.qvauth", false, true},
      {u"notes.qvauth", false, false},
      {u"big.iso.$zirbpartial$", false, true},
      {u"f.txt.12.$$$", false, true},
      {u"34.$$$", false, true},
      {u"Quorvanta.checksumrequest", false, true},
      {u"Quorvanta.listing.$$$.1", false, true},
      {u"quorvanta.listing.$$$.1", false, false},
      {u"$index.html", false, false},
      {u"plain.txt", false, false},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(P.IsInternalFileName(C.Name, false), C.Unmarked) << UTF8Encode(C.Name);
    EXPECT_EQ(P.IsInternalFileName(C.Name, true), C.Marked) << UTF8Encode(C.Name);
  }
  P.RightIsHTTP = true;
  EXPECT_TRUE(P.IsInternalFileName(u"$index.html", false));
  P.CopyBackupFiles = true;
  EXPECT_FALSE(P.IsInternalFileName(u"Daten.$17$", false));
  EXPECT_FALSE(P.IsInternalFileName(u"big.iso.$zirbpartial$", true));
}

// Each level's files first, then each folder directly followed by its own
// subtree; a folder in conflict counts as a file and keeps its children out.
TEST(SyncProfilePrepPairing, FlatListOrderAndByteTotals) {
  tSyncProfilePrep P;
  PFileListEntry X = NewEntry(u"X", true);
  PFileListEntry Y = NewEntry(u"Y", true);
  AddChild(X, Y);
  AddChild(Y, NewEntry(u"Y1", false, 10, 20));
  AddChild(X, NewEntry(u"X1", false, 1, -1));
  PFileListEntry C = NewEntry(u"C", true);
  C->SetIsFolderLeft(false);
  C->LeftSize = 7;
  C->CopyMode = cmConflict;
  AddChild(C, NewEntry(u"hidden", false));
  for (PFileListEntry E :
       {NewEntry(u"B", false, 2, 3), X, NewEntry(u"A", false, 4, 5), C, NewEntry(u"Z", true)})
    P.FileTree->push_back(E);
  P.CopyFileTreeToFlatList(P.FileTree, true, true);
  EXPECT_EQ(PairedNames(P.FileList), "B A C X X1 Y Y1 Z ");
  EXPECT_EQ(P.EntryCount.load(), 8);
  EXPECT_TRUE(P.FlatListCreated);
  EXPECT_EQ(P.LeftFileBytes.load(), 2 + 4 + 7 + 1 + 10);
  // One unknown size leaves the side's total unknown.
  EXPECT_EQ(P.RightFileBytes.load(), -1);
  // A second call from the root rebuilds the list instead of adding to it.
  P.CopyFileTreeToFlatList(P.FileTree, true, true);
  EXPECT_EQ(PairedNames(P.FileList), "B A C X X1 Y Y1 Z ");
  // The conflict's child is in no list: it goes with the tree.
  delete DisposeFileListEntry(C->GetContainedFiles()->front());
  C->GetContainedFiles()->clear();
}

TEST(SyncProfilePrepPairing, VerifyModeMarksEmptyFolders) {
  tSyncProfilePrep P;
  P.Verifying = true;
  PFileListEntry RightOnly = NewEntry(u"r", true);
  RightOnly->SetExistsLeft(false);
  PFileListEntry Both = NewEntry(u"b", true);
  PFileListEntry Reason = NewEntry(u"k", true);
  Reason->ItemFlags = ifSkippedDeselected;
  PFileListEntry Full = NewEntry(u"f", true);
  Full->SetHasNonFolderChild(true);
  for (PFileListEntry E : {RightOnly, Both, Reason, Full})
    P.FileTree->push_back(E);
  P.CopyFileTreeToFlatList(P.FileTree, true, true);
  EXPECT_EQ(RightOnly->ItemFlags, ifSkippedEmptyOrphaned);
  EXPECT_EQ(Both->ItemFlags, ifSkippedEmptyOrphaned);
  EXPECT_EQ(Reason->ItemFlags, ifSkippedDeselected);
  EXPECT_EQ(Full->ItemFlags, 0u);
  EXPECT_EQ(P.RightOrphanedEmptyFolderCount.load(), 1);
  EXPECT_EQ(P.LeftOrphanedEmptyFolderCount.load(), 0);
}

// Only the folders a job part stopped before, and their ancestors, survive
// into the next part.
TEST(SyncProfilePrepPairing, PruningKeepsStoppedFoldersAndTheirAncestors) {
  const int32_t before = FileListEntryCounter;
  {
    tSyncProfilePrep P;
    PFileListEntry A = NewEntry(u"A", true);
    PFileListEntry B = AddChild(A, NewEntry(u"B", true));
    PFileListEntry S = AddChild(B, NewEntry(u"S", true));
    AddChild(S, NewEntry(u"inS", false));
    AddChild(B, NewEntry(u"f", false));
    AddChild(A, NewEntry(u"g", false));
    S->SetRecursionStopped(true);
    S->Flags |= efDoNotCopy;
    P.FileTree->push_back(A);
    P.FileTree->push_back(NewEntry(u"top", false));
    P.FileTree->push_back(NewEntry(u"emptydir", true));
    P.PrepareTreeForNextPart(P.FileTree);
    EXPECT_EQ(PairedNames(P.FileTree), "A ");
    EXPECT_EQ(PairedNames(A->GetContainedFiles()), "B ");
    EXPECT_EQ(PairedNames(B->GetContainedFiles()), "S ");
    EXPECT_EQ(A->Flags & 0x10010000u, 0x10010000u);
    EXPECT_EQ(B->Flags & 0x10010000u, 0x10010000u);
    EXPECT_FALSE(S->GetRecursionStopped());
    EXPECT_EQ(S->Flags & efDoNotCopy, 0u);
    // A tree in which nothing stopped is left empty, every entry freed.
    S->SetRecursionStopped(false);
    P.PrepareTreeForNextPart(P.FileTree);
    EXPECT_TRUE(P.FileTree->empty());
  }
  EXPECT_EQ(FileListEntryCounter, before);
}
