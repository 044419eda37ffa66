// The comparison row: action codes, flag bits, names and sub-paths, extra
// fields, linking into folders and the memory a row costs.
#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>

#include "Basics.h"
#include "SyncFileStuff.h"
#include "TestSupport.h"
#include "UnitsTestSupport.h"

namespace {

// Entries created by a test and released with it.
struct EntryPool {
  std::vector<PFileListEntry> All;
  PFileListEntry New() {
    All.push_back(NewFileListEntry());
    return All.back();
  }
  ~EntryPool() {
    for (PFileListEntry e : All)
      delete DisposeFileListEntry(e);
  }
};

// Hangs Child into Folder as the scanner does.
void Link(PFileListEntry Folder, PFileListEntry Child) {
  TFileListEntryList*& c = Folder->ContainedFilesRef();
  if (!c) c = new TFileListEntryList();
  c->push_back(Child);
  Child->Parent = Folder;
}

UnicodeString Str(const char* S) {
  return UTF8Decode(S);
}

} // namespace

// ---------------------------------------------------------------------------
// Action code

TEST(TCopyModeTest, ByteValuesAndNames) {
  static_assert(sizeof(TCopyMode) == 1);
  struct Row {
    TCopyMode Mode;
    uint8_t Value;
    const char* Name;
  };
  const Row rows[] = {
      {cmNot, 0, "cmNot"},
      {cmLeftToRight, 1, "cmLeftToRight"},
      {cmRightToLeft, 2, "cmRightToLeft"},
      {cmUndetermined, 3, "cmUndetermined"},
      {cmConflict, 4, "cmConflict"},
      {cmMove, 5, "cmMove"},
      {cmUnsuccessful, 6, "cmUnsuccessful"},
      {cmDelete, 7, "cmDelete"},
      {cmDeleteFromSource, 8, "cmDeleteFromSource"},
      {cmLeftToRightAfterRename, 9, "cmLeftToRightAfterRename"},
      {cmRightToLeftAfterRename, 10, "cmRightToLeftAfterRename"},
      {cmRenameLeftCopyBoth, 11, "cmRenameLeftCopyBoth"},
      {cmRenameRightCopyBoth, 12, "cmRenameRightCopyBoth"},
      {cmAdjustCase, 13, "cmAdjustCase"},
      {cmAdjustFolderTime, 14, "cmAdjustFolderTime"},
      {cmSkipped, 15, "cmSkipped"},
      {cmOwner, 16, "cmOwner"},
      {cmGroup, 17, "cmGroup"},
      {cmPermissions, 18, "cmPermissions"},
      {cmOwnPerm, 19, "cmOwnPerm"},
      {cmGrpPerm, 20, "cmGrpPerm"},
      {cmAttributes, 21, "cmAttributes"},
      {cmRename, 22, "cmRename"},
      {cmDefault, 23, "cmDefault"},
  };
  ASSERT_EQ(std::size(rows), size_t(CopyModeCount));
  for (const Row& r : rows) {
    EXPECT_EQ(uint8_t(r.Mode), r.Value) << r.Name;
    EXPECT_EQ(UnicodeString(CopyModeNames[r.Value]), Str(r.Name));
    // A byte read back from a stored record gives the same mode.
    uint8_t stored = r.Value;
    TCopyMode back;
    std::memcpy(&back, &stored, 1);
    EXPECT_EQ(back, r.Mode);
  }
}

TEST(TCopyModeTest, ProgressVerbs) {
  struct Row {
    uint8_t Mode;
    const char* Verb;
  };
  const Row rows[] = {{1, "Kopiere"},     {2, "Kopiere"},         {9, "Kopiere"},
                      {12, "Kopiere"},    {5, "Verschiebe"},      {7, "Löschen"},
                      {8, "Löschen"},     {22, "Umbenennen von"}, {0, "Verarbeite "},
                      {4, "Verarbeite "}, {23, "Verarbeite "},    {200, "Verarbeite "}};
  for (const Row& r : rows)
    EXPECT_EQ(ProgressVerbForMode(r.Mode), Str(r.Verb)) << int(r.Mode);
  EXPECT_EQ(UnicodeString(MoveRoleNames[0]), u"Dont Care");
  EXPECT_EQ(UnicodeString(MoveRoleNames[1]), u"Force Here");
  EXPECT_EQ(UnicodeString(MoveRoleNames[2]), u"Avoid Here");
}

// ---------------------------------------------------------------------------
// Flags

TEST(FileListEntryFlags, StateBitsWithSetters) {
  using Get = bool (TFileListEntry::*)() const;
  using Set = void (TFileListEntry::*)(bool);
  struct Row {
    uint32_t Bit;
    Get G;
    Set S;
  };
  const Row rows[] = {
      {0x1, &TFileListEntry::GetHasLeftData, &TFileListEntry::SetHasLeftData},
      {0x2, &TFileListEntry::GetHasRightData, &TFileListEntry::SetHasRightData},
      {0x8, &TFileListEntry::GetExistsLeft, &TFileListEntry::SetExistsLeft},
      {0x10, &TFileListEntry::GetExistsRight, &TFileListEntry::SetExistsRight},
      {0x80, &TFileListEntry::GetIsFolderLeft, &TFileListEntry::SetIsFolderLeft},
      {0x100, &TFileListEntry::GetIsFolderRight, &TFileListEntry::SetIsFolderRight},
      {0x10000, &TFileListEntry::GetListingFlagLeft, &TFileListEntry::SetListingFlagLeft},
      {0x20000, &TFileListEntry::GetListingFlagRight, &TFileListEntry::SetListingFlagRight},
      {0x40000, &TFileListEntry::GetIsSpecialLeft, &TFileListEntry::SetIsSpecialLeft},
      {0x80000, &TFileListEntry::GetIsSpecialRight, &TFileListEntry::SetIsSpecialRight},
      {0x100000, &TFileListEntry::GetCopyInProgress, &TFileListEntry::SetCopyInProgress},
      {0x200000, &TFileListEntry::GetUseRemoteChecksums, &TFileListEntry::SetUseRemoteChecksums},
      {0x400000, &TFileListEntry::GetDoubleChecked, &TFileListEntry::SetDoubleChecked},
      {0x800000, &TFileListEntry::GetHasNonFolderChild, &TFileListEntry::SetHasNonFolderChild},
      {0x1000000, &TFileListEntry::GetRecursionStopped, &TFileListEntry::SetRecursionStopped},
  };
  for (const Row& r : rows) {
    TFileListEntry e;
    e.State = 0xF0000000; // unused high bits must survive
    EXPECT_FALSE((e.*r.G)());
    (e.*r.S)(true);
    EXPECT_EQ(e.State, 0xF0000000 | r.Bit);
    (e.*r.S)(true); // setting again does not flip it back
    EXPECT_TRUE((e.*r.G)());
    (e.*r.S)(false);
    EXPECT_EQ(e.State, 0xF0000000u);
  }
}

TEST(FileListEntryFlags, StateBitsReadOnly) {
  using Get = bool (TFileListEntry::*)() const;
  struct Row {
    uint32_t Bit;
    Get G;
  };
  const Row rows[] = {
      {0x4, &TFileListEntry::GetStateBit2},
      {0x20, &TFileListEntry::GetHasMovePartner},
      {0x40, &TFileListEntry::GetIsInternalFile},
      {0x200, &TFileListEntry::GetIsSymLinkLeft},
      {0x400, &TFileListEntry::GetIsSymLinkRight},
      {0x800, &TFileListEntry::GetFolderModifiedLeft},
      {0x1000, &TFileListEntry::GetFolderModifiedRight},
      {0x2000, &TFileListEntry::GetExistenceChangedLeft},
      {0x4000, &TFileListEntry::GetExistenceChangedRight},
      {0x8000, &TFileListEntry::GetScanAborted},
      {0x4000000, &TFileListEntry::GetAssumedExistsLeft},
      {0x8000000, &TFileListEntry::GetAssumedExistsRight},
  };
  for (const Row& r : rows) {
    TFileListEntry e;
    e.State = ~r.Bit;
    EXPECT_FALSE((e.*r.G)()) << std::hex << r.Bit;
    e.State = r.Bit;
    EXPECT_TRUE((e.*r.G)()) << std::hex << r.Bit;
  }
}

TEST(FileListEntryFlags, FlagWordsAndActionFlags) {
  TFileListEntry e;
  SetEntryFlags(&e, 0x2000 | 0x8 | 0x40000);
  EXPECT_TRUE(e.GetIsShareItem());
  EXPECT_TRUE(e.GetNameHasTimestamp());
  EXPECT_TRUE(e.GetAttributesDiffer());
  SetEntryFlags(&e, 0);
  EXPECT_FALSE(e.GetIsShareItem() || e.GetNameHasTimestamp() || e.GetAttributesDiffer());

  e.ItemFlags = 0x100;
  EXPECT_TRUE(GetItemFlagBit8(&e));
  EXPECT_FALSE(IsMangledRightName(&e));
  e.ItemFlags = 0x200;
  EXPECT_TRUE(IsMangledRightName(&e));
  e.ItemFlags = 0;
  e.SetNameTagK(-3); // bit 7 of CPKind marks a mangled name too
  EXPECT_TRUE(IsMangledRightName(&e));

  e.AddActionFlags(0x04 | 0x10);
  EXPECT_EQ(e.ActionFlags, 0x14);
  e.RemoveActionFlags(0x20); // not set: nothing happens
  EXPECT_EQ(e.ActionFlags, 0x14);
  e.RemoveActionFlags(0x10);
  EXPECT_EQ(e.ActionFlags, 0x04);
  EXPECT_TRUE(e.GetActionFlagBit2(false));
}

TEST(FileListEntryFlags, SkipReasonsAndResultCodes) {
  struct Row {
    uint64_t ItemFlags;
    const char* Text;
  };
  const Row rows[] = {
      {0x10000000, "(skipped)"},
      {0x10000001, "(empty ZIP file)"},
      {0x10000102, "(filtered by mask)"},
      {0x10000004, "(deselected)"},
      {0x10000008, "(skipped/other)"},
      {0x10000010, "(older version file)"},
      {0x10000020, "(empty, orphaned)"},
      {0x10000003, ""},
      {0x00000002, ""},
      {0x410000002ULL, "(filtered by mask)"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(SkipReasonText(r.ItemFlags), Str(r.Text)) << std::hex << r.ItemFlags;

  EXPECT_EQ(ItemFlagsWithResultCode(0x400000100ULL, 5), 0x105u);
  EXPECT_EQ(ItemFlagsWithResultCode(0xFFFFFFFFFFFFFFFFULL, 0x12345678), 0xFFFFFF78u | 0x10000000u);
}

TEST(FileListEntryFlags, SyncAndMirror) {
  TFileListEntry e;
  e.SetExistsLeft(true);
  e.SyncDataFlags();
  EXPECT_TRUE(e.GetHasLeftData());
  EXPECT_FALSE(e.GetHasRightData());

  e.LeftTime = 0x01D0000012345678;
  e.LeftSize = 77;
  e.SetIsFolderLeft(true);
  e.MirrorExistingSide();
  EXPECT_EQ(e.RightTime, e.LeftTime);
  EXPECT_EQ(e.RightSize, 77);
  EXPECT_TRUE(e.GetHasRightData() && e.GetExistsRight() && e.GetIsFolderRight());

  // Data on both sides, or on neither: nothing changes.
  for (uint32_t state : {stHasLeftData | stHasRightData, 0u}) {
    TFileListEntry f;
    f.State = state;
    f.LeftSize = 1;
    f.RightSize = 2;
    f.MirrorExistingSide();
    EXPECT_EQ(f.State, state);
    EXPECT_EQ(f.RightSize, 2);
    EXPECT_EQ(f.LeftSize, 1);
  }

  TFileListEntry g;
  g.State = stHasRightData | stExistsRight;
  g.RightSize = 9;
  g.MirrorExistingSide();
  EXPECT_EQ(g.LeftSize, 9);
  EXPECT_TRUE(g.GetExistsLeft() && g.GetHasLeftData());
  EXPECT_FALSE(g.GetIsFolderLeft());
}

TEST(FileListEntryFlags, IsRealFolderForAction) {
  // Sides: L = real folder on the left, R = on the right, l/r = link there.
  struct Row {
    TCopyMode Mode;
    uint32_t State;
    bool LeftIsSource;
    bool Expected;
  };
  const uint32_t L = stIsFolderLeft, R = stIsFolderRight, lnkL = stIsSymLinkLeft,
                 lnkR = stIsSymLinkRight, EL = stExistsLeft;
  const Row rows[] = {
      {cmLeftToRight, L, false, true},
      {cmLeftToRight, L | lnkL, false, false},
      {cmLeftToRight, R, false, false},
      {cmLeftToRightAfterRename, L, false, true},
      {cmRightToLeft, R, false, true},
      {cmRightToLeftAfterRename, R | lnkR, false, false},
      {cmDelete, R, false, true}, // exists only on the right
      {cmDelete, R | lnkR, false, false},
      {cmDelete, EL | R, false, false}, // exists left: the left side counts
      {cmMove, EL | L, false, true},
      {cmRename, R, false, true},
      {cmDeleteFromSource, L, true, true},
      {cmDeleteFromSource, L, false, false},
      {cmNot, L | R, false, true},
      {cmNot, L, false, false},
      {cmConflict, L | R | lnkR, false, false},
  };
  for (const Row& r : rows) {
    TFileListEntry e;
    e.CopyMode = r.Mode;
    e.State = r.State;
    EXPECT_EQ(e.IsRealFolderForAction(r.LeftIsSource), r.Expected)
        << int(r.Mode) << " state " << std::hex << r.State;
  }
}

// ---------------------------------------------------------------------------
// Names and sub-paths

TEST(FileListEntryNames, MarkerCharacter) {
  TFileListEntry e;
  e.SetNameW(u"\x01");
  e.Flags = efNameMarker;
  EXPECT_EQ(e.GetName(false), u"\x01"); // a lone marker stays
  EXPECT_EQ(e.GetNameAnsi(false), "");  // the 8-bit form always drops the first byte
  e.SetNameW(u"\x01"
             u"abc");
  EXPECT_EQ(e.GetName(false), u"abc");
  EXPECT_EQ(e.GetName(true), u"\x01"
                             u"abc");
  EXPECT_EQ(e.GetNameAnsi(false), "abc");
  e.Flags = 0;
  EXPECT_EQ(e.GetName(false), u"\x01"
                              u"abc");
}

TEST(FileListEntryNames, UnicodeRoundTripAndOriginalNames) {
  TFileListEntry e;
  const UnicodeString name = Str("Größe 😀.txt");
  e.SetNameW(name);
  EXPECT_EQ(e.GetName(false), name);
  EXPECT_EQ(std::string(e.Name()), "Größe 😀.txt");
  EXPECT_EQ(e.GetLeftOriginalName(), name); // empty = same as Name

  e.SetLeftOriginalName(u"x\\sub\\Other.txt");
  EXPECT_EQ(e.GetLeftOriginalName(), u"Other.txt");
  e.SetRightOriginalName(u"folder/R.txt");
  EXPECT_EQ(e.GetRightOriginalName(false), u"R.txt");
  e.SetRightOriginalName(u"a\\b", nullptr, true); // IsNameOnly keeps it whole
  EXPECT_EQ(e.GetRightOriginalName(false), u"a\\b");
  // Without the stored name the plain name comes back (no mangling flags).
  EXPECT_EQ(e.GetRightOriginalName(true), name);

  // An empty name is ignored while the right path is encrypted.
  e.Flags = efRightPathEncrypted;
  e.SetRightOriginalName(u"");
  EXPECT_EQ(e.GetRightOriginalName(false), u"a\\b");
  e.Flags = 0;
  e.SetRightOriginalName(u"");
  EXPECT_EQ(std::string(e.RightOriginalName()), "");
}

// The shortcut the database takes for the right name must never claim the
// name's own bytes where building the right name would give other bytes (or
// would throw): every flag bit alone, stored names, markers, other scripts.
TEST(FileListEntryNames, RightNameIsOwnNameOnlyWhereTheBuiltNameIsTheName) {
  int Own = 0;
  for (const char* N : {"Datei 12.txt", "Größe.txt", "\x01marked", "a"}) {
    for (int Stored = 0; Stored < 2; ++Stored) {
      for (int Bit = -1; Bit < 96; ++Bit) {
        TFileListEntry e;
        e.SetNameW(Str(N));
        if (Stored) e.SetRightOriginalName(u"other.txt");
        if (Bit >= 0 && Bit < 32) e.Flags = 1u << Bit;
        if (Bit >= 32) e.ItemFlags = uint64_t(1) << (Bit - 32);
        e.RightSize = 5;
        e.LeftSize = 3;
        e.RightTime = 0x01D9000000000000;
        if (!e.RightNameIsOwnName()) continue;
        ++Own;
        SCOPED_TRACE(std::string(N) + " bit " + std::to_string(Bit));
        UnicodeString Built;
        ASSERT_NO_THROW(Built = e.GetRightOriginalName(false));
        EXPECT_EQ(std::string(UTF8Encode(Built)), std::string(e.Name()));
      }
    }
  }
  // The plain ASCII names without flags at the least.
  EXPECT_GT(Own, 2);
  TFileListEntry Plain;
  Plain.SetNameW(u"Datei 12.txt");
  EXPECT_TRUE(Plain.RightNameIsOwnName());
}

TEST(FileListEntryNames, FolderNeverGetsMangledName) {
  TFileListEntry e;
  e.SetNameW(u"dir");
  e.RightAttributes = 0x10;
  e.Flags = dfZipRight;
  EXPECT_EQ(e.GetRightOriginalName(false), u"dir");
}

TEST(FileListEntryNames, RawBytesKeptWhenTheyMatch) {
  DirType item;
  item.Name = u"e\u0301.txt"; // decomposed
  item.NameUTF8 = "e\xCC\x81.txt";
  item.ListedName = u"e\u0301.txt";
  TFileListEntry e;
  SetNameFromDirItem(&e, item, true, nullptr);
  EXPECT_EQ(std::string(e.Name()), "e\xCC\x81.txt");
  EXPECT_EQ(std::string(e.RightOriginalName()), "e\xCC\x81.txt");

  // Raw bytes from the second item are used when the first has none.
  DirType first, second;
  first.Name = u"a";
  first.ListedName = u"a.d20200101-t120000";
  second.NameUTF8 = "a.d20200101-t120000";
  SetNameFromDirItem(&e, first, false, &second);
  EXPECT_EQ(e.GetName(false), u"a");
  EXPECT_EQ(e.GetLeftOriginalName(), u"a.d20200101-t120000");
}

TEST(FileListEntryNames, SubPaths) {
  TFileListEntry e;
  e.SetSubpath(u"\\a", u"");
  EXPECT_EQ(e.GetRightSubPath(), u"\\a");
  EXPECT_EQ(e.GetLeftSubPath(), u"\\a");
  e.SetSubpath(u"\\a", u"\\b");
  EXPECT_EQ(e.GetRightSubPath(), u"\\b");
  EXPECT_EQ(e.GetSubPathForSide(false), u"\\a");
  e.SetNameW(u"f.txt");
  EXPECT_EQ(e.GetLeftRelativeName(false), u"\\a\\f.txt");
  EXPECT_EQ(e.GetRelativeNameForSide(true, false), u"\\b\\f.txt");
  TFileListEntry top;
  top.SetNameW(u"f.txt");
  EXPECT_EQ(top.GetLeftRelativeName(false), u"f.txt");
}

// A right sub-path given equal to the left one is a value of its own: a later
// change of the left does not move it. Rows stored with an empty right one
// still read it as the left.
TEST(FileListEntryNames, RightSubPathEqualToTheLeftIsItsOwn) {
  for (const char16_t* right : {u"\\a", u""}) {
    TFileListEntry e;
    e.SetSubpath(u"\\a", right);
    EXPECT_EQ(std::string(e.RightSubPath()), "\\a");
    e.SetText(etLeftSubPath, "\\moved");
    EXPECT_EQ(e.GetRightSubPath(), u"\\a");
    EXPECT_EQ(e.GetLeftSubPath(), u"\\moved");
  }
  TFileListEntry old;
  old.SetText(etLeftSubPath, "\\q");
  old.SetText(etRightSubPath, "");
  EXPECT_EQ(old.GetRightSubPath(), u"\\q");
  old.NormalizeSubPaths();
  EXPECT_EQ(old.GetRightSubPath(), u"\\q");
}

// Each of the five texts in a row's block keeps its bytes whatever the
// lengths of the others, across the lengths where a stored length takes
// one more byte, while the texts are set and replaced in any order.
TEST(FileListEntryNames, EveryTextKeepsItsBytesAtAnyLength) {
  const TEntryText texts[] = {etLeftSubPath, etRightSubPath, etName, etRightOriginalName,
                              etLeftOriginalName};
  const size_t lengths[] = {0, 1, 127, 128, 129, 16383, 16384, 2097152};
  auto Bytes = [](size_t N, char Seed) {
    std::string s(N, '\0');
    for (size_t i = 0; i < N; ++i)
      s[i] = char(uint8_t(Seed + i * 7)); // every byte value, NUL and 0x80 too
    return s;
  };
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    TFileListEntry e;
    std::string want[5];
    for (int round = 0; round < 3; ++round)
      for (int k = 0; k < 5; ++k) {
        // A different text keeps each length in every round.
        const int t = (k * 2 + round) % 5;
        want[t] = Bytes(round == 1 ? lengths[(t + 3) % 8] : n, char(t * 31 + round));
        e.SetText(texts[t], want[t]);
        for (int j = 0; j < 5; ++j)
          ASSERT_EQ(std::string(e.Text(texts[j])), want[j]) << "text " << j << " round " << round;
      }
    for (TEntryText t : texts)
      e.SetText(t, "");
    EXPECT_EQ(e.NameBlock, nullptr);
    EXPECT_EQ(e.HeapBytes(), 0u);
  }
}

// Row texts keep the bytes of names that are not UTF-8.
TEST(FileListEntryNames, NamesThatAreNotUTF8KeepTheirBytes) {
  for (const std::string& bytes : {std::string("x\x80"), std::string("x\xFF"), std::string("a\xC3"),
                                   std::string("\xC0\xAF")}) {
    SCOPED_TRACE(bytes);
    const UnicodeString name = FromNative(bytes);
    TFileListEntry e;
    e.SetNameW(name);
    EXPECT_EQ(std::string(e.Name()), bytes);
    EXPECT_EQ(e.GetName(false), name);
    e.SetSubpath(u"\\" + name, u"\\r" + name);
    EXPECT_EQ(std::string(e.LeftSubPath()), "\\" + bytes);
    EXPECT_EQ(e.GetRightSubPath(), u"\\r" + name);
    e.SetLeftBasePathW(u"/base/" + name);
    EXPECT_EQ(e.GetLeftBasePath(), u"/base/" + name);
    DirType item;
    item.Name = name;
    item.ListedName = name + u".d20200101-t120000";
    TFileListEntry f;
    SetNameFromDirItem(&f, item, true, nullptr);
    EXPECT_EQ(std::string(f.Name()), bytes);
    EXPECT_EQ(std::string(f.RightOriginalName()), bytes + ".d20200101-t120000");
  }
}

TEST(FileListEntryNames, NormalizeSubPaths) {
  struct Row {
    const char16_t* Left;
    const char16_t* Right;
    const char16_t* LeftAfter;
    const char16_t* RightAfter;
    int32_t Depth;
  };
  const Row rows[] = {
      {u"a\\b", u"", u"\\a\\b", u"\\a\\b", 2},
      {u"abc", u"", u"abc", u"abc", 0},
      {u"/", u"", u"", u"", 0},
      {u"\\", u"\\x", u"", u"\\x", 0}, // an emptied left leaves the right alone
      {u"\\a\\b", u"c\\d", u"\\a\\b", u"\\c\\d", 2},
  };
  for (const Row& r : rows) {
    TFileListEntry e;
    e.SetText(etLeftSubPath, UTF8Encode(r.Left));
    e.SetText(etRightSubPath, UTF8Encode(r.Right));
    e.Depth = 99;
    e.NormalizeSubPaths();
    EXPECT_EQ(UTF8Decode(std::string(e.LeftSubPath())), r.LeftAfter) << UTF8Encode(r.Left);
    EXPECT_EQ(e.GetRightSubPath(), UnicodeString(r.RightAfter)) << UTF8Encode(r.Left);
    EXPECT_EQ(e.Depth, r.Depth) << UTF8Encode(r.Left);
  }
}

// ---------------------------------------------------------------------------
// Additional fields

TEST(FileListEntryExtra, EmptyWithoutRecord) {
  int32_t before = MoreFieldsCounter;
  TFileListEntry e;
  EXPECT_EQ(e.GetLinkedEntry(), nullptr);
  EXPECT_EQ(e.GetAlternateFileNames(), nullptr);
  EXPECT_TRUE(e.GetLeftMD5s().empty());
  EXPECT_TRUE(e.GetRightMD5s().empty());
  EXPECT_EQ(e.GetContainedFiles(), nullptr);
  EXPECT_EQ(GetEntryExtraText(&e), u"");
  EXPECT_EQ(e.GetNameTagI() + e.GetNameTagN() + uint32_t(e.GetNameTagO()), 0u);
  EXPECT_EQ(e.GetMoveRole(), 0);
  e.SetNameTagI(0);
  e.SetNameTagN(0);
  e.SetNameTagO(0);
  e.SetNameTagK(0);
  e.SetLeftMD5s(TMD5());
  e.ClearRightMD5s();
  e.SetAlternateFileNames(nullptr);
  EXPECT_EQ(e.AdditionalFields, nullptr);
  EXPECT_EQ(MoreFieldsCounter, before);
  e.SetMoveRole(0);
  EXPECT_NE(e.AdditionalFields, nullptr);
  EXPECT_EQ(MoreFieldsCounter, before + 1);
}

TEST(FileListEntryExtra, SettersStoreAndCount) {
  TFileListEntry e;
  e.SetNameTagI(7);
  e.SetNameTagN(3);
  e.SetNameTagO(-1);
  e.SetNameTagK(-128);
  EXPECT_EQ(e.GetNameTagI(), 7u);
  EXPECT_EQ(e.GetNameTagN(), 3u);
  EXPECT_EQ(e.GetNameTagO(), -1);
  EXPECT_EQ(e.GetNameTagK(), -128);
  e.SetNameTagI(0); // a record exists: zero is stored
  EXPECT_EQ(e.GetNameTagI(), 0u);

  TMD5 d(16, 0xAB);
  e.SetLeftMD5s(d);
  EXPECT_EQ(e.GetLeftMD5s(), d);
  e.SetLeftMD5s(TMD5());
  EXPECT_TRUE(e.GetLeftMD5s().empty());
  e.SetRightMD5s(d);
  e.ClearRightMD5s();
  EXPECT_TRUE(e.GetRightMD5s().empty());

  e.SetExtraTextW(Str("\\Ä"));
  EXPECT_EQ(GetEntryExtraTextAnsi(&e), "\\Ä");
  EXPECT_EQ(GetEntryExtraText(&e), Str("\\Ä"));

  EXPECT_EQ(e.GetTreeData(), nullptr);
  e.EnsureTreeData();
  ASSERT_NE(e.GetTreeData(), nullptr);
  // Fields of the packed record are copied out: EXPECT_EQ binds references,
  // and a packed field may sit at a misaligned address.
  EXPECT_EQ(int32_t{e.GetTreeData()->Moves}, 0);

  e.EnsureAlternateFileNames();
  TAlternateFileNames* alts = e.GetAlternateFileNames();
  ASSERT_NE(alts, nullptr);
  e.EnsureAlternateFileNames();
  EXPECT_EQ(e.GetAlternateFileNames(), alts);
  // Detaching hands the list back to the caller.
  e.SetAlternateFileNames(nullptr);
  EXPECT_EQ(e.GetAlternateFileNames(), nullptr);
  e.SetAlternateFileNames(alts);
  EXPECT_EQ(e.GetAlternateFileNames(), alts);
}

TEST(FileListEntryExtra, TreeDataAdds) {
  static_assert(sizeof(EntryTreeData) == 68);
  EntryTreeData a, b;
  b.ShownItemActions = 1;
  b.ShownFolderActions = 2;
  b.CopiesLeftToRight = 3;
  b.CopiesRightToLeft = 4;
  b.Deletions = 5;
  b.Moves = 6;
  b.OtherActions = 7;
  b.ShownLeftBytes = 1LL << 40;
  b.ShownRightBytes = 9;
  b.MeanBytes = 10;
  b.BytesLeftToRight = 11;
  b.BytesRightToLeft = 12;
  a.Add(b);
  a.Add(b);
  EXPECT_EQ(int32_t{a.OtherActions}, 14);
  EXPECT_EQ(int64_t{a.ShownLeftBytes}, 1LL << 41);
  EXPECT_EQ(int64_t{a.BytesRightToLeft}, 24);
  EXPECT_EQ(a.ShownItemActions + a.ShownFolderActions + a.CopiesLeftToRight + a.CopiesRightToLeft +
                a.Deletions + a.Moves,
            42);
}

TEST(FileListEntryExtra, CopyDataFrom) {
  EntryPool pool;
  PFileListEntry src = pool.New(), dst = pool.New(), parent = pool.New();
  src->Parent = parent;
  src->SetLeftBasePathW(u"/l");
  src->SetRightBasePathW(u"ftp://h/r");
  src->SetSubpath(u"\\s", u"");
  src->SetNameW(u"n");
  src->SetRightOriginalName(u"n.zip");
  src->LeftTime = 1;
  src->RightTime = 2;
  src->LeftSize = 3;
  src->RightSize = 4;
  src->SetRightListedSize(5);
  src->ItemFlags = 0x200;
  src->Flags = 0x10;
  src->State = stExistsLeft;
  src->CopyMode = cmConflict;
  src->PlannedCopyMode = cmDelete;
  src->LastAction = cmUnsuccessful;
  src->ActionFlags = 0x44;
  src->SplitCount = 3;
  src->SetNameTagI(9);
  src->SetMoveRole(2);
  src->SetExtraText("why");
  src->SetLinkedEntry(parent);
  src->EnsureTreeData();
  src->GetTreeData()->Moves = 4;
  src->EnsureAlternateFileNames();
  src->GetAlternateFileNames()->AddWithEmptyDirItem(u"n.$1$", false);
  Link(src, pool.New());

  dst->EnsureTreeData();
  dst->GetTreeData()->Moves = 1;
  dst->CopyDataFrom(*src);
  EXPECT_EQ(dst->GetLeftBasePath(), u"/l");
  EXPECT_EQ(dst->GetRightBasePath(), u"ftp://h/r");
  EXPECT_EQ(dst->GetRightSubPath(), u"\\s");
  EXPECT_EQ(dst->GetRightOriginalName(false), u"n.zip");
  EXPECT_EQ(dst->Parent, parent);
  EXPECT_EQ(dst->GetRightListedSize(), 5);
  EXPECT_EQ(dst->CopyMode, cmConflict);
  EXPECT_EQ(dst->PlannedCopyMode, cmDelete);
  EXPECT_EQ(dst->LastAction, cmUnsuccessful);
  EXPECT_EQ(dst->ActionFlags, 0x44);
  EXPECT_EQ(dst->SplitCount, 3);
  EXPECT_EQ(dst->GetNameTagI(), 9u);
  EXPECT_EQ(dst->GetMoveRole(), 2);
  EXPECT_EQ(GetEntryExtraTextAnsi(dst), "why");
  EXPECT_EQ(int32_t{dst->GetTreeData()->Moves}, 5); // added to what was there
  ASSERT_NE(dst->GetAlternateFileNames(), nullptr);
  EXPECT_NE(dst->GetAlternateFileNames(), src->GetAlternateFileNames());
  EXPECT_EQ(dst->GetAlternateFileNames()->Count(), 1);
  // Links and children stay with the source.
  EXPECT_EQ(dst->GetLinkedEntry(), nullptr);
  EXPECT_EQ(dst->GetContainedFiles(), nullptr);

  // From an entry without extra fields: the target loses its record.
  PFileListEntry plain = pool.New();
  int32_t before = MoreFieldsCounter;
  dst->CopyDataFrom(*plain);
  EXPECT_EQ(dst->AdditionalFields, nullptr);
  EXPECT_EQ(MoreFieldsCounter, before - 1);
  EXPECT_EQ(dst->GetName(false), u"");
}

TEST(FileListEntryExtra, CountersFollowLifecycle) {
  int32_t entries = FileListEntryCounter, fields = MoreFieldsCounter;
  PFileListEntry e = NewFileListEntry();
  EXPECT_EQ(FileListEntryCounter, entries + 1);
  EXPECT_EQ(e->CopyMode, cmNot);
  EXPECT_EQ(e->GetRightListedSize(), 0);
  e->SetNameW(u"x");
  e->EnsureAlternateFileNames();
  e->ContainedFilesRef() = new TFileListEntryList();
  EXPECT_EQ(MoreFieldsCounter, fields + 1);
  EXPECT_EQ(DisposeFileListEntry(e), e);
  EXPECT_EQ(FileListEntryCounter, entries);
  EXPECT_EQ(MoreFieldsCounter, fields);
  EXPECT_EQ(e->GetName(false), u"");
  delete e;

  // Threads create and dispose entries side by side.
  RunThreads(4, [](int) {
    for (int i = 0; i < 2000; ++i) {
      PFileListEntry x = NewFileListEntry();
      x->SetMoveRole(1);
      delete DisposeFileListEntry(x);
    }
  });
  EXPECT_EQ(FileListEntryCounter, entries);
  EXPECT_EQ(MoreFieldsCounter, fields);
}

// ---------------------------------------------------------------------------
// Linking into folders

TEST(FileListEntryTree, ChainsAndFolders) {
  EntryPool pool;
  PFileListEntry root = pool.New(), sub = pool.New(), file = pool.New(), other = pool.New();
  root->State = sub->State = stIsFolderLeft | stIsFolderRight;
  Link(root, sub);
  Link(sub, file);

  struct Row {
    PFileListEntry Entry, Other;
    bool Expected;
  };
  const Row rows[] = {{file, sub, true},  {file, root, true},  {file, file, false},
                      {sub, file, false}, {root, root, false}, {file, other, false}};
  for (const Row& r : rows)
    EXPECT_EQ(ChainContains(r.Entry, r.Other), r.Expected);

  EXPECT_FALSE(root->IsEmptyFolder());
  EXPECT_FALSE(sub->IsEmptyFolder());
  EXPECT_FALSE(file->IsEmptyFolder()); // not a folder
  PFileListEntry empty = pool.New();
  empty->State = stIsFolderRight;
  EXPECT_TRUE(empty->IsEmptyFolder());
  empty->ContainedFilesRef() = new TFileListEntryList();
  EXPECT_TRUE(empty->IsEmptyFolder());
  EXPECT_TRUE(IsFolderEitherSide(empty));
  EXPECT_TRUE(IsFolderExistingSide(empty)); // not existing left: the right bit counts
  empty->State |= stExistsLeft;
  EXPECT_FALSE(IsFolderExistingSide(empty));
  EXPECT_TRUE(root->IsFolderBothSides());
}

TEST(FileListEntryTree, LinkVersusFolder) {
  struct Row {
    uint32_t ParentState, ChildState;
    bool RightSide, Expected;
  };
  const uint32_t L = stIsFolderLeft, R = stIsFolderRight, lL = stIsSymLinkLeft,
                 lR = stIsSymLinkRight;
  const Row rows[] = {
      {0, lL | R, true, true}, // the entry itself: link left, folder right
      {0, lL | R | lR, true, false}, {0, lR | L, false, true},
      {0, lR | L, true, false},      {lL | R, 0, true, true}, // found on the parent
      {lL | R, 0, false, false},     {0, 0, true, false},
  };
  for (const Row& r : rows) {
    TFileListEntry parent, child;
    parent.State = r.ParentState;
    child.State = r.ChildState;
    child.Parent = &parent;
    EXPECT_EQ(ChainHasLinkVersusFolder(&child, r.RightSide), r.Expected)
        << std::hex << r.ParentState << " " << r.ChildState;
  }
  TFileListEntry alone;
  EXPECT_FALSE(ChainHasLinkVersusFolder(&alone, true));
}

TEST(FileListEntryTree, ShownChildren) {
  EntryPool pool;
  PFileListEntry root = pool.New(), sub = pool.New(), deep = pool.New(), file = pool.New();
  root->State = sub->State = stIsFolderLeft;
  Link(root, file);
  Link(root, sub);
  Link(sub, deep);
  EXPECT_FALSE(root->AnyContainedShown());
  deep->AddActionFlags(afShownInPreview);
  EXPECT_TRUE(root->AnyContainedShown()); // found through the sub-folder
  EXPECT_TRUE(sub->AnyContainedShown());
  sub->State = 0; // not a folder any more: not descended into
  EXPECT_FALSE(root->AnyContainedShown());

  root->ActionFlags = afFoldedIntoFolder;
  file->AddActionFlags(afShownInPreview);
  EXPECT_TRUE(root->GetActionFlagBit2(true));
  EXPECT_FALSE(root->GetActionFlagBit2(false));
}

TEST(FileListEntryTree, CollectContainedPaths) {
  EntryPool pool;
  PFileListEntry root = pool.New(), sub = pool.New(), file = pool.New(), rightOnly = pool.New();
  for (PFileListEntry e : {root, sub, file, rightOnly})
    e->SetLeftBasePathW(u"/base");
  root->SetNameW(u"top");
  root->State = stIsFolderLeft;
  sub->SetSubpath(u"\\top", u"");
  sub->SetNameW(u"sub");
  sub->State = stIsFolderLeft;
  file->SetSubpath(u"\\top", u"");
  file->SetNameW(u"f.txt");
  rightOnly->SetSubpath(u"\\top", u"");
  rightOnly->SetNameW(u"r");
  rightOnly->State = stIsFolderRight;
  Link(root, file);
  Link(root, sub);
  Link(root, rightOnly);

  std::unique_ptr<TThreadsafeStringList> list(CollectContainedPaths(root, false));
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Get(0), u"/base/top");
  EXPECT_EQ(list->Get(1), u"/base/top/sub");
  std::unique_ptr<TThreadsafeStringList> none(CollectContainedPaths(file, false));
  EXPECT_EQ(none->Count(), 0);
}

// ---------------------------------------------------------------------------
// Memory

TEST(FileListEntryMemory, TypicalEntryStaysSmall) {
  static_assert(sizeof(TFileListEntry) == 104);
  const std::string name40(40, 'n');
  EntryPool pool;
  // Base paths are shared by every row of a run.
  for (int i = 0; i < 3; ++i) {
    PFileListEntry e = pool.New();
    e->SetLeftBasePathW(Str("/srv/data/projects/left-side-base-folder"));
    e->SetRightBasePathW(Str("sftp://user@backup.example.com/right/base"));
    e->SetSubpath(Str("\\some\\sub\\folder\\of\\forty\\characters"), u"");
    e->SetNameW(Str(name40.c_str()));
    e->SetRightOriginalName(Str((name40 + ".d20240101-u120000").c_str()));
    e->SetLeftOriginalName(Str(name40.c_str()));
    EXPECT_EQ(e->BasePaths, pool.All[0]->BasePaths);
    size_t bytes = sizeof(TFileListEntry) + e->HeapBytes();
    EXPECT_LT(bytes, 400u) << bytes;
    if (i == 0) {
      std::printf("[ memory ] entry %zu bytes + heap %zu = %zu bytes\n", sizeof(TFileListEntry),
                  e->HeapBytes(), bytes);
      EXPECT_EQ(e->GetRightSubPath(), Str("\\some\\sub\\folder\\of\\forty\\characters"));
    }
  }
}

// A row given the same sub-path for both sides keeps those bytes once: a
// 15-byte name in an 11-byte folder takes 48 heap bytes, not 64. Equal and
// different sub-paths read back byte for byte at every length where a
// stored length grows, and changing either side afterwards leaves the
// other as it was.
TEST(FileListEntryMemory, SameSubPathOnBothSidesIsKeptOnce) {
  {
    TFileListEntry e;
    e.SetSubpath(u"\\t000\\d00000", u"");
    e.SetNameW(u"file_000000.dat");
    EXPECT_EQ(std::string(e.RightSubPath()), "\\t000\\d00000");
    EXPECT_LE(e.HeapBytes(), 48u);
  }
  for (size_t n :
       {size_t(1), size_t(126), size_t(127), size_t(128), size_t(16383), size_t(16384)}) {
    SCOPED_TRACE(n);
    const std::string sub(n, 's'), other(n, 'o'), name = "name";
    TFileListEntry e;
    e.SetText(etName, name);
    e.SetText(etLeftSubPath, sub);
    e.SetText(etRightSubPath, sub);
    e.SetText(etLeftOriginalName, "orig");
    EXPECT_EQ(std::string(e.LeftSubPath()), sub);
    EXPECT_EQ(std::string(e.RightSubPath()), sub);
    EXPECT_EQ(std::string(e.Name()), name);
    EXPECT_EQ(std::string(e.LeftOriginalName()), "orig");
    const size_t once = e.HeapBytes();
    e.SetText(etRightSubPath, other);
    EXPECT_EQ(std::string(e.LeftSubPath()), sub);
    EXPECT_EQ(std::string(e.RightSubPath()), other);
    EXPECT_GE(e.HeapBytes(), once + n - 16);
    e.SetText(etRightSubPath, "");
    EXPECT_EQ(std::string(e.RightSubPath()), "");
    EXPECT_EQ(e.GetRightSubPath(), Str(sub.c_str()));
    e.SetText(etRightSubPath, sub);
    e.SetText(etLeftSubPath, other);
    EXPECT_EQ(std::string(e.LeftSubPath()), other);
    EXPECT_EQ(std::string(e.RightSubPath()), sub);
    EXPECT_EQ(std::string(e.Name()), name);
    EXPECT_EQ(std::string(e.LeftOriginalName()), "orig");
  }
}

// The right side's listed size reads back as set whatever its value; only
// one that is neither 0 (not listed) nor -1 (none given) takes a record of
// additional fields, and a copy of the row carries it either way.
TEST(FileListEntryMemory, RightListedSizeKeepsEveryValue) {
  EntryPool pool;
  for (int64_t v : {int64_t(0), int64_t(-1), int64_t(5), int64_t(-2), INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(v);
    PFileListEntry e = pool.New();
    e->SetRightListedSize(7);
    e->SetRightListedSize(v);
    EXPECT_EQ(e->GetRightListedSize(), v);
    PFileListEntry copy = pool.New();
    copy->SetRightListedSize(9);
    copy->CopyDataFrom(*e);
    EXPECT_EQ(copy->GetRightListedSize(), v);
    if (v == 0 || v == -1) {
      PFileListEntry plain = pool.New();
      plain->SetRightListedSize(v);
      EXPECT_EQ(plain->AdditionalFields, nullptr);
    }
  }
}
