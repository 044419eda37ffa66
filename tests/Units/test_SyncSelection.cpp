/*
 * Checks how tSyncSelection turns a stored selection string into a left and a right folder list
 * and then answers at which level a folder or file is selected. Most tests run Prepare, which
 * parses the string against two fixed bases, and then query through Folder or File or read the
 * parsed lists directly. Lists of excluded and additional items are assigned after the
 * preparation, and newly assigned masks are followed by MakeMaskObjects before a name is matched.
 * CaseSensitiveScope has to stand before the preparation, because stored entries are put in upper
 * case when case is ignored.
 */
#include "SyncSelection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>

#include "Basics.h"
#include "Classes.h"
#include "SyncShellHooks.h"
#include "TestSupport.h"
#include "UnitsTestSupport.h"

namespace {

// The left base, written with "/". The stored selections spell the same folder as "\data\base", so
// a match also shows that the separators are treated alike.
const UnicodeString Base = u"/data/base";

// A real path below the left base for a relative "\"-path.
UnicodeString Below(const UnicodeString& Rel) {
  // An empty relative path means the base itself; joining it below would leave a stray "/" at the
  // end.
  if (Rel.empty()) return Base;
  UnicodeString r = Rel;
  // Works on the copy: "A\B" becomes "A/B" and then "/data/base/A/B".
  for (auto& c : r)
    if (c == u'\\') c = u'/';
  return Base + u"/" + r;
}

// The first argument, which FolderMasks fills with folder masks, stays empty here. Use = false
// prepares without a subfolder selection, so Stored no longer decides. A second call on the same
// object replaces the lists of the first, which several tests rely on.
void Prepare(tSyncSelection& S, const UnicodeString& Stored, bool Use = true) {
  S.DoPrepareFolderAndFileSelection(u"", Stored, u"", Base, u"/backup/right", Use, false, false);
}

// Level of the folder Name inside Parent: 0 is not selected, 1 is selected, 2 is selected by an
// entry marked "?". Parent "DATA" with Name "SUB" is asked as "/data/base/DATA" and "SUB", so
// parent and name reach SelectedLevel separately.
int Folder(const tSyncSelection& S, const UnicodeString& Parent, const UnicodeString& Name) {
  return S.SelectedLevel(Below(Parent), Name, u"", u"", true, false, false, true);
}

// The same query with the folder flag off. It matters for file lists: with "DATA<a.txt|b.txt>"
// stored, the file c.txt in DATA gives 0, although the folder DATA itself gives 1.
int File(const tSyncSelection& S, const UnicodeString& Folder, const UnicodeString& Name) {
  return S.SelectedLevel(Below(Folder), Name, u"", u"", false, false, false, true);
}

// Returns a new list in the given order; the tests hand it to a field of the selection and do not
// delete it themselves.
TStringList* Masks(std::initializer_list<const char16_t*> Lines) {
  auto* L = new TStringList();
  for (auto* l : Lines)
    L->Add(l);
  return L;
}

// Case mode and sorting are set before the first Add, so that each line is placed under the
// comparison used later. dupIgnore works on a sorted list and drops a repeated line without an
// error.
TStringList* Items(std::initializer_list<const char16_t*> Lines, bool CaseSensitive) {
  auto* L = new TStringList();
  L->SetCaseSensitive(CaseSensitive);
  L->SetSorted(true);
  L->SetDuplicates(dupIgnore);
  for (auto* l : Lines)
    L->Add(l);
  return L;
}

// One row of the level table. The pointers refer to string literals, which outlive the test, so a
// row can be copied freely. IsFolder chooses between the Folder and the File query.
struct LevelCase {
  const char16_t* Stored;
  bool IsFolder;
  const char16_t* Parent; // relative, "\" delimited
  const char16_t* Name;
  int Expected;
};

class SelectedLevelTable : public ::testing::TestWithParam<LevelCase> {};

// Each row gets a fresh selection, so no row depends on the order of the table.
TEST_P(SelectedLevelTable, Level) {
  CaseSensitiveScope cs(false);
  const LevelCase& c = GetParam();
  tSyncSelection S;
  // The stored entries carry the base ("\" form; "/" splits left from right).
  Prepare(S, c.Stored);
  const int got = c.IsFolder ? Folder(S, c.Parent, c.Name) : File(S, c.Parent, c.Name);
  EXPECT_EQ(got, c.Expected) << "stored " << UTF8Encode(c.Stored) << " item "
                             << UTF8Encode(c.Parent) << " | " << UTF8Encode(c.Name);
}

// A stored string may begin with "//?//" for an inverted selection; "," separates entries and a
// single "/" begins the right list. An entry may end in "*" for recursive, in "*?" for recursive
// and marked, or in "<a|b>" for a file list. Example: with "\A\B*,\A\C" below the base, X in A\B
// gives 1 because B is recursive, while D in A\C gives 0 because C is not.
INSTANTIATE_TEST_SUITE_P(
    Selections, SelectedLevelTable,
    ::testing::Values(
        // A recursive entry: its ancestors are entered, it and all below are in.
        LevelCase{u"\\data\\base\\DATA\\SUB*", true, u"", u"DATA", 1},
        LevelCase{u"\\data\\base\\DATA\\SUB*", true, u"DATA", u"SUB", 1},
        LevelCase{u"\\data\\base\\DATA\\SUB*", true, u"DATA\\SUB", u"deep", 1},
        LevelCase{u"\\data\\base\\DATA\\SUB*", true, u"DATA", u"OTHER", 0},
        LevelCase{u"\\data\\base\\DATA\\SUB*", false, u"DATA", u"f.txt", 0},
        LevelCase{u"\\data\\base\\DATA\\SUB*", false, u"DATA\\SUB\\x", u"f.txt", 1},
        LevelCase{u"\\data\\base\\DATA\\SUB*", true, u"", u"", 1}, // empty name
        // Names compare without case in this mode.
        LevelCase{u"\\data\\base\\data\\sub*", true, u"Data", u"Sub", 1},
        // Inverted: the entry and what lies below it are left out.
        LevelCase{u"//?//\\data\\base\\DATA*", true, u"", u"DATA", 0},
        LevelCase{u"//?//\\data\\base\\DATA*", true, u"DATA", u"x", 0},
        LevelCase{u"//?//\\data\\base\\DATA*", false, u"DATA", u"f.txt", 0},
        LevelCase{u"//?//\\data\\base\\DATA*", true, u"", u"OTHER", 1},
        LevelCase{u"//?//\\data\\base\\DATA*", false, u"", u"f.txt", 1},
        LevelCase{u"//?//\\data\\base\\DATA", true, u"", u"DATA", 1},
        // Not recursive: the folder and its files, nothing below.
        LevelCase{u"\\data\\base\\A\\B*,\\data\\base\\A\\C", true, u"", u"A", 1},
        LevelCase{u"\\data\\base\\A\\B*,\\data\\base\\A\\C", true, u"A\\B", u"X", 1},
        LevelCase{u"\\data\\base\\A\\B*,\\data\\base\\A\\C", true, u"A", u"C", 1},
        LevelCase{u"\\data\\base\\A\\B*,\\data\\base\\A\\C", true, u"A\\C", u"D", 0},
        LevelCase{u"\\data\\base\\A\\B*,\\data\\base\\A\\C", false, u"A\\C", u"f", 1},
        // File lists.
        LevelCase{u"\\data\\base\\DATA<a.txt|b.txt>", false, u"DATA", u"a.txt", 1},
        LevelCase{u"\\data\\base\\DATA<a.txt|b.txt>", false, u"DATA", u"B.TXT", 1},
        LevelCase{u"\\data\\base\\DATA<a.txt|b.txt>", false, u"DATA", u"c.txt", 0},
        LevelCase{u"\\data\\base\\DATA<a.txt|b.txt>", false, u"DATA", u"*", 1},
        LevelCase{u"\\data\\base\\DATA<a.txt|b.txt>", true, u"", u"DATA", 1},
        // "?" marks: level 2; a later plain entry raises it to 1.
        LevelCase{u"\\data\\base\\DATA*?", true, u"", u"DATA", 2},
        LevelCase{u"\\data\\base\\DATA*?", true, u"DATA", u"x", 2},
        LevelCase{u"\\data\\base\\DATA*?,\\data\\base\\DATA", true, u"", u"DATA", 1},
        // The right list answers too.
        LevelCase{u"/\\backup\\right\\R1*", true, u"", u"R1", 1},
        LevelCase{u"\\data\\base\\L1*/\\backup\\right\\R1*", true, u"", u"R2", 0},
        // An empty list selects nothing.
        LevelCase{u"", true, u"", u"DATA", 0}, LevelCase{u"", false, u"", u"f.txt", 0}));

// LeftSel, LRecursive, LObsolete and LSelFiles run in parallel: one index describes the same entry
// in all of them.
TEST(SyncSelection, StoredFormFlagsAndBase) {
  CaseSensitiveScope cs(false);
  tSyncSelection S;
  // The first entry loses its base and its ending: "?" sets LObsolete, "*" sets LRecursive, and
  // "\X" remains. In "Y?*" the "?" is not last, so it is no mark.
  Prepare(
      S,
      u"\\data\\base\\X*?,\\data\\base\\Y?*,\\data\\base,\\elsewhere\\Z<a|b>/\\backup\\right\\R");
  // Stops the test on a wrong count, since the lines below index up to 3.
  ASSERT_EQ(S.LeftSel->GetCount(), 4);
  EXPECT_EQ(S.LeftSel->Get(0), u"\\X");
  EXPECT_TRUE(S.LRecursive[0]);
  EXPECT_TRUE(S.LObsolete[0]);
  EXPECT_EQ(S.LeftSel->Get(1), u"\\Y?"); // "?" before "*" stays in the name
  EXPECT_TRUE(S.LRecursive[1]);
  EXPECT_FALSE(S.LObsolete[1]);
  EXPECT_EQ(S.LeftSel->Get(2), u"\\");             // the base itself
  EXPECT_EQ(S.LeftSel->Get(3), u"\\ELSEWHERE\\Z"); // not below the base
  // File names are kept with a "|" on both sides, so that a search for "|A|" finds a whole name
  // and not part of a longer one.
  EXPECT_EQ(S.LSelFiles[3], u"|A|B|");
  ASSERT_EQ(S.RightSel->GetCount(), 1);
  EXPECT_EQ(S.RightSel->Get(0), u"\\R");
  EXPECT_EQ(S.RRecursive.size(), 1u);
  EXPECT_FALSE(S.SubfolderSelInverted);

  // Prepares the same object again: the counts show that the four left entries and the right one
  // are gone. The quotes around the entry guard its blank and do not become part of the name;
  // "//?//" stands before them.
  Prepare(S, u"//?//\"\\data\\base\\with blank*\"");
  EXPECT_TRUE(S.SubfolderSelInverted);
  ASSERT_EQ(S.LeftSel->GetCount(), 1);
  EXPECT_EQ(S.LeftSel->Get(0), u"\\WITH BLANK");
  EXPECT_EQ(S.RightSel->GetCount(), 0);
}

TEST(SyncSelection, LogListTracesThePreparation) {
  CaseSensitiveScope cs(false);
  ConsoleCapture console;
  tSyncSelection S;
  Prepare(S, u"\\data\\base\\A*");
  // Checked while LogList is still off, to show that the later lines come from the switch and not
  // from every preparation.
  EXPECT_EQ(console.Count("Preparing Left Selection"), 0);
  ShellParameters().LogList = true;
  Prepare(S, u"\\data\\base\\A*<x>");
  // Empty parent and empty name ask about the base. The empty name settles the level at once,
  // which gives the last line looked for below.
  EXPECT_EQ(Folder(S, u"", u""), 1);
  // The setting lives outside S, so it is switched back before the checks and does not reach other
  // tests.
  ShellParameters().LogList = false;
  const std::string text = console.Text();
  EXPECT_NE(text.find("Preparing Left Selection: \\A"), std::string::npos) << text;
  EXPECT_NE(text.find(", base=\\data\\base"), std::string::npos) << text;
  EXPECT_NE(text.find("Subfolder selection item:\\A, rec:TRUE, Files:|X|"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Preparing Right Selection: "), std::string::npos) << text;
  EXPECT_NE(text.find("Name empty -> SelectedLevel=1"), std::string::npos) << text;
}

TEST(SyncSelection, CaseSensitiveModeKeepsCase) {
  CaseSensitiveScope cs(true);
  tSyncSelection S;
  Prepare(S, u"\\data\\base\\Data*");
  // With case sensitivity the entry keeps its spelling instead of becoming "\DATA", and just that
  // spelling matches below.
  EXPECT_EQ(S.LeftSel->Get(0), u"\\Data");
  EXPECT_EQ(Folder(S, u"", u"Data"), 1);
  EXPECT_EQ(Folder(S, u"", u"data"), 0);
  EXPECT_EQ(Folder(S, u"", u"DATA"), 0);
  // A base that differs in case only is not this base.
  tSyncSelection T;
  Prepare(T, u"\\DATA\\BASE\\Data*");
  // The base is not cut off, so the whole path stays, as with "\ELSEWHERE\Z" above.
  EXPECT_EQ(T.LeftSel->Get(0), u"\\DATA\\BASE\\Data");
}

TEST(SyncSelection, WithoutSubfolderSelectionEverythingIsSelected) {
  tSyncSelection S;
  // B is not below the stored A, yet it gets level 1: with Use = false the stored entry is not
  // asked.
  Prepare(S, u"\\data\\base\\A*", false);
  EXPECT_EQ(Folder(S, u"", u"B"), 1);
  EXPECT_EQ(File(S, u"B", u"x"), 1);
}

// With no folder selected the items left out still are, files and folders
// below them too, and an empty name of a folder is selected.
TEST(SyncSelection, WithoutSubfolderSelectionExcludedItemsStayExcluded) {
  CaseSensitiveScope cs(false);
  tSyncSelection S;
  Prepare(S, u"", false);
  EXPECT_EQ(Folder(S, u"A", u""), 1);
  // Item lists hold paths relative to the base, without a leading "\". The excluded A\OLD takes f
  // below it along, but the additional A\OLD\KEEP is the nearer entry and wins.
  S.ExcludedItems = Items({u"A\\OLD"}, false);
  S.AdditionalItems = Items({u"A\\OLD\\KEEP"}, false);
  EXPECT_EQ(Folder(S, u"A", u"OLD"), 0);
  EXPECT_EQ(File(S, u"A\\OLD", u"f"), 0);
  EXPECT_EQ(Folder(S, u"A\\OLD", u"KEEP"), 1);
  EXPECT_EQ(File(S, u"A\\NEW", u"f"), 1);
  EXPECT_EQ(Folder(S, u"A", u"NEW"), 1);
}

TEST(SyncSelection, AdditionalAndExcludedItemsInTheLevel) {
  CaseSensitiveScope cs(false);
  tSyncSelection S;
  Prepare(S, u"\\data\\base\\A*");
  S.AdditionalItems = Items({u"KEEP\\x.txt", u"KEEPDIR"}, false);
  // The same items in upper case, kept in step by hand because this list is assigned directly.
  S.AdditionalItemsUC = Items({u"KEEP\\X.TXT", u"KEEPDIR"}, false);
  S.ExcludedItems = Items({u"A\\OLD"}, false);
  EXPECT_EQ(File(S, u"KEEP", u"x.txt"), 1);
  // KEEP itself is no additional item, only x.txt in it, and the stored selection covers just A,
  // so a neighbouring file stays out.
  EXPECT_EQ(File(S, u"KEEP", u"y.txt"), 0);
  EXPECT_EQ(Folder(S, u"KEEPDIR", u"sub"), 1); // below an additional item
  EXPECT_EQ(Folder(S, u"A", u"OLD"), 0);
  EXPECT_EQ(File(S, u"A\\OLD", u"f"), 0);
  EXPECT_EQ(File(S, u"A\\NEW", u"f"), 1);
}

TEST(SyncSelection, NameMatchesSelectionMasks) {
  CaseSensitiveScope cs(false);
  tSyncSelection S;
  // No subfolder selection, so that masks alone decide the results.
  Prepare(S, u"", false);
  S.UseFileMaskList = Masks({u"*.txt", u"*.doc"});
  S.UseExcludeFileMaskList = Masks({u"b*", u"SKIP"});
  // Has to come after both lists are set, since the matching works with what is built from them
  // here.
  S.MakeMaskObjects();
  // Exclude masks win over include masks: b.txt fits "*.txt" but also "b*", so it is out. A file
  // that merely fits no include mask, such as a.bin, is out without counting as an exclusion.
  // Folders do not need an include mask, as docs shows. CheckParent also tests the folders above:
  // c.txt below SKIP is out only when it is set.
  struct {
    const char16_t* Name;
    const char16_t* Path;
    bool IsDir, CheckParent, Expected, Exclusion;
  } cases[] = {
      {u"a.txt", u"\\a.txt", false, false, true, false},
      {u"a.TXT", u"\\a.TXT", false, false, true, false},
      {u"a.bin", u"\\a.bin", false, false, false, false},
      {u"b.txt", u"\\b.txt", false, false, false, true},
      {u"c.txt", u"\\SKIP\\sub\\c.txt", false, false, true, false},
      {u"c.txt", u"\\SKIP\\sub\\c.txt", false, true, false, true},
      {u"c.txt", u"\\ok\\sub\\c.txt", false, true, true, false},
      {u"SKIP", u"\\SKIP", true, false, false, true},
      {u"docs", u"\\docs", true, false, true, false},
  };
  for (const auto& c : cases) {
    // global starts as true, so finding it false afterwards shows that the call writes it.
    bool excl = false, global = true;
    EXPECT_EQ(S.NameMatchesSelection(c.Name, c.Path, c.IsDir, c.CheckParent, &excl, &global),
              c.Expected)
        << UTF8Encode(c.Path);
    EXPECT_EQ(excl, c.Exclusion) << UTF8Encode(c.Path);
    EXPECT_FALSE(global);
  }
  // An excluded file comes back when it is an additional item.
  S.AdditionalItems = Items({u"SKIP\\sub\\c.txt", u"b.txt"}, false);
  S.AdditionalItemsUC = Items({u"SKIP\\SUB\\C.TXT", u"B.TXT"}, false);
  EXPECT_TRUE(S.NameMatchesSelection(u"b.txt", u"\\b.txt", false, false));
  EXPECT_TRUE(S.NameMatchesSelection(u"c.txt", u"\\SKIP\\sub\\c.txt", false, true));
  // Fits "b*" like b.txt but is no additional item, so the exclusion stands.
  EXPECT_FALSE(S.NameMatchesSelection(u"b2.txt", u"\\b2.txt", false, false));
}

TEST(SyncSelection, FolderMasks) {
  CaseSensitiveScope cs(false);
  tSyncSelection S;
  // Called directly because Prepare passes no folder masks. ";" separates the masks, and no
  // MakeMaskObjects follows, so the preparation itself makes them usable.
  S.DoPrepareFolderAndFileSelection(u"DOCS;PICS*", u"", u"", Base, u"/r", false, false, false);
  EXPECT_TRUE(S.NameMatchesSelection(u"docs", u"\\docs", true, false));
  EXPECT_TRUE(S.NameMatchesSelection(u"PICS2", u"\\PICS2", true, false));
  EXPECT_FALSE(S.NameMatchesSelection(u"other", u"\\other", true, false));
  // Files do not go by folder masks.
  EXPECT_TRUE(S.NameMatchesSelection(u"other", u"\\other", false, false));
}

TEST(SyncSelection, ItemNotExcludedByAdditionalItemsOrParentMasks) {
  CaseSensitiveScope cs(false);
  tSyncSelection S;
  S.UseExcludeFileMaskList = Masks({u"TMP*"});
  S.MakeMaskObjects();
  // Without excluded items the masks of ancestors are not looked at.
  EXPECT_TRUE(S.ItemNotExcludedByAdditionalItemsOrParentMasks(u"\\TMPX\\f"));
  // The same masks stay in force; having an excluded item is what makes the names of ancestors
  // count from here on.
  S.ExcludedItems = Items({u"OLD"}, false);
  S.AdditionalItems = Items({u"OLD\\keep"}, false);
  S.AdditionalItemsUC = Items({u"OLD\\KEEP"}, false);
  // Only names above the item are tested against the masks: A\TMPX\f is out because of TMPX, while
  // A\TMPX itself passes. A leading separator, "/" for "\" and another case change nothing, so
  // "/old/x.txt" falls under OLD.
  struct {
    const char16_t* Path;
    bool Expected;
  } cases[] = {
      {u"", true},
      {u"\\OLD", false},
      {u"OLD\\x.txt", false},
      {u"/old/x.txt", false},
      {u"OLD\\keep", true},
      {u"OLD\\keep\\y", true},
      {u"NEW\\x", true},
      {u"A\\TMPX\\f", false},
      {u"A\\TMPX", true},
      {u"A\\B\\C\\d", true},
      {u"A\\tmpy\\z\\f", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(S.ItemNotExcludedByAdditionalItemsOrParentMasks(c.Path), c.Expected)
        << UTF8Encode(c.Path);
  // Judges the folder above the item and not the item: "OLD\x" fails through OLD, while the
  // excluded "OLD" passes because nothing lies above it.
  EXPECT_FALSE(S.ParentNotExcludedByAdditionalItemsOrMasks(u"OLD\\x"));
  EXPECT_TRUE(S.ParentNotExcludedByAdditionalItemsOrMasks(u"OLD"));
  EXPECT_TRUE(S.ParentNotExcludedByAdditionalItemsOrMasks(u"NEW\\x"));
}

TEST(SyncSelection, ParentVerdictOfOneSelectionIsNotAnothers) {
  CaseSensitiveScope cs(false);
  tSyncSelection A, B;
  A.ExcludedItems = Items({u"P"}, false);
  B.ExcludedItems = Items({u"OTHER"}, false);
  // The order A, B, A with the same parent P matters: a verdict on P kept outside the object would
  // carry over from one selection to the other.
  EXPECT_FALSE(A.ItemNotExcludedByAdditionalItemsOrParentMasks(u"P\\f"));
  EXPECT_TRUE(B.ItemNotExcludedByAdditionalItemsOrParentMasks(u"P\\f"));
  EXPECT_FALSE(A.ItemNotExcludedByAdditionalItemsOrParentMasks(u"P\\g"));
}

TEST(SyncSelection, ManyThreadsQueryOneSelection) {
  // Filled before the threads start and only queried by them. Each thread opens its own
  // CaseSensitiveScope, as the one used for the preparation has ended by then.
  tSyncSelection S;
  {
    CaseSensitiveScope cs(false);
    Prepare(S, u"\\data\\base\\A*");
    S.ExcludedItems = Items({u"A\\X"}, false);
  }
  std::atomic<int> wrong{0};
  RunThreads(4, [&](int i) {
    CaseSensitiveScope cs(false);
    for (int n = 0; n < 2000; ++n) {
      // Alternates with n and is shifted by i: at n = 0 thread 0 asks below A\X and thread 1 below
      // A\Y. The parent thus changes with every query, and a verdict shared between threads would
      // show up as a wrong level.
      const bool excluded = ((n + i) % 2) == 0;
      const UnicodeString dir = excluded ? u"A\\X" : u"A\\Y";
      if (File(S, dir, u"f" + IntToStr(n)) != (excluded ? 0 : 1)) ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SyncSelection, AddFoldersToSelection) {
  CaseSensitiveScope cs(false);
  tSyncSelection S;
  // Set by hand, because no preparation runs here to supply the left path.
  S.TheLeftPath = u"/data/base";
  // ";" and line breaks separate the folders, blanks around them and a closing "\*" or "\" are
  // dropped, and empty pieces are skipped. Three entries remain.
  S.AddFoldersToSelection(u"C:\\A\\*;C:\\B\\\r\n  d\\e\n\n;");
  ASSERT_EQ(S.LeftSel->GetCount(), 3);
  EXPECT_EQ(S.LeftSel->Get(0), u"C:\\A");
  EXPECT_EQ(S.LeftSel->Get(1), u"C:\\B");
  EXPECT_EQ(S.LeftSel->Get(2), u"D\\E");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(S.LRecursive[i]);
    EXPECT_FALSE(S.LObsolete[i]);
    EXPECT_TRUE(S.LSelFiles[i].empty());
  }
  // Each folder is joined to the left path, quoted and ended with "*", the recursive form. Unlike
  // the list entry "D\E", the text keeps the case "d\e".
  EXPECT_EQ(S.AdditionalSelectionString,
            u"\"/data/base\\C:\\A*\",\"/data/base\\C:\\B*\",\"/data/base\\d\\e*\"");
}

TEST(SyncSelection, CommonSelectionSubpath) {
  CaseSensitiveScope cs(false);
  tSyncSelection S;
  // "\A\B\C" and "\A\B\D" share "A\B"; the result carries no leading "\".
  Prepare(S, u"\\data\\base\\A\\B\\C*,\\data\\base\\A\\B\\D");
  EXPECT_EQ(S.GetCommonSelectionSubpath(), u"A\\B");
  // The right list counts too: its "\A\X" shortens the common part to "A".
  Prepare(S, u"\\data\\base\\A\\B\\C*,\\data\\base\\A\\B\\D/\\backup\\right\\A\\X");
  EXPECT_EQ(S.GetCommonSelectionSubpath(), u"A");
  Prepare(S, u"\\data\\base\\A\\B,\\data\\base\\Q");
  EXPECT_EQ(S.GetCommonSelectionSubpath(), u"");
  // An inverted selection names what is left out, so its single entry gives no common path to what
  // is selected.
  Prepare(S, u"//?//\\data\\base\\A\\B");
  EXPECT_EQ(S.GetCommonSelectionSubpath(), u"");
  // Compares whole folder names: "BC" and "B" begin alike but do not match, which leaves "A".
  EXPECT_EQ(CommonSelectionPath(u"\\A\\BC", u"A\\B"), u"A");
  EXPECT_EQ(CommonSelectionPath(u"A\\B\\", u"A\\B\\C"), u"A\\B");
}

TEST(SyncSelection, FolderSelectionsInfo) {
  CaseSensitiveScope cs(false);
  tSyncSelection S;
  // Covers recursive and not recursive, each with and without a file list. The fifth entry is
  // marked "?" and does not appear in the text.
  Prepare(S, u"\\data\\base\\R*,\\data\\base\\RF*<a>,\\data\\base\\P,\\data\\base\\PF<a|b>,"
             u"\\data\\base\\OBS*?");
  EXPECT_EQ(
      S.GetFolderSelectionsInfo(u"/data/base", S.LeftSel, S.LRecursive, S.LObsolete, S.LSelFiles),
      u"/data/base/R (alle Dateien und Ordner)\n"
      u"/data/base/RF (ausgewählte Dateien, alle Unterordner)\n"
      u"/data/base/P (alle Dateien)\n"
      u"/data/base/PF (nur ausgewählte Dateien)\n");
  // An inverted selection puts a line of its own in front. The separator follows the base passed
  // in: "/" after "/data/base", "\" after "C:\base".
  Prepare(S, u"//?//\\data\\base\\X*");
  EXPECT_EQ(
      S.GetFolderSelectionsInfo(u"C:\\base", S.LeftSel, S.LRecursive, S.LObsolete, S.LSelFiles),
      u"The folder selections are EXCLUSIONS.\nC:\\base\\X (alle Dateien und Ordner)\n");
}

} // namespace
