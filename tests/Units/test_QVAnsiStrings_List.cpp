/*
 * Tests a list of byte strings with attached objects, and the streams it is loaded from and saved
 * to. Most tests fill a list through Fill, change a setting or call one operation, and compare the
 * whole content through Items. They cover how text is split and joined, how settings take their
 * defaults, and how sorting, duplicates and change events affect each other. The file and stream
 * tests at the end check that bytes pass through unchanged and that reading starts at the current
 * position.
 */
#include "QVAnsiStrings.h"
#include "QVStream.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Copies the items into a vector, so that a test can compare the whole content, order included, in
// one check.
std::vector<AnsiString> Items(const TAnsiStrings& L) {
  std::vector<AnsiString> R;
  for (const AnsiString& S : L)
    R.push_back(S);
  return R;
}

// Adds one text at a time, so the list's sorting and duplicate rules apply; a sorted list can end
// up with fewer items than were passed.
TAnsiStringList* Fill(TAnsiStringList& L, std::initializer_list<const char*> Texts) {
  for (const char* T : Texts)
    L.Add(T);
  return &L;
}

// Carries no data. The tests attach such objects and compare only their addresses.
class TTag : public TObject {};

// ---------------------------------------------------------------------------
// Text, delimited text, name=value

TEST(AnsiStringList, SetTextSplitsAtEveryLineEndWithTheDefaultBreak) {
  // "\r\n" counts as one break but "\n\r" as two, which is why "a\n\rb" has an empty item in the
  // middle. A break at the very end closes the last item and does not start another.
  struct {
    const char* Text;
    std::vector<AnsiString> Expected;
  } const Cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\rc\r\n\r\nd", {"a", "b", "c", "", "d"}},
      {"\r\n", {""}},
      {"a\n\rb", {"a", "", "b"}},
  };
  for (const auto& C : Cases) {
    TAnsiStringList L;
    L.SetTextStr(C.Text);
    EXPECT_EQ(Items(L), C.Expected) << C.Text;
  }
  // A NUL byte ends the text.
  TAnsiStringList L;
  // The explicit length of 7 carries the zero and the bytes behind it into the string; a plain
  // literal would already end at the zero and test nothing.
  L.SetTextStr(AnsiString("a\nb\0c\nd", 7));
  EXPECT_EQ(Items(L), (std::vector<AnsiString>{"a", "b"}));
}

// Once the break is not the default, a "\r" is ordinary content and stays in its item. Both texts
// end with the break, so joining the items gives back exactly what went in.
TEST(AnsiStringList, OtherLineBreakSplitsOnlyAtThatSequence) {
  TAnsiStringList L;
  L.SetLineBreak("\n");
  L.SetTextStr("a\r\nb\rc\nd\n");
  EXPECT_EQ(Items(L), (std::vector<AnsiString>{"a\r", "b\rc", "d"}));
  EXPECT_EQ(L.Text(), "a\r\nb\rc\nd\n");
  L.SetLineBreak("||");
  L.SetTextStr("x||y|z||");
  EXPECT_EQ(Items(L), (std::vector<AnsiString>{"x", "y|z"}));
  EXPECT_EQ(L.Text(), "x||y|z||");
}

TEST(AnsiStringList, TextEndsEveryItemWithTheLineBreak) {
  TAnsiStringList L;
  EXPECT_EQ(L.Text(), "");
  Fill(L, {"a", "", "b"});
  EXPECT_EQ(L.Text(), "a\r\n\r\nb\r\n");
  auto Z = L.GetText();
  EXPECT_STREQ(Z.get(), "a\r\n\r\nb\r\n");
}

TEST(AnsiStringList, DelimitedTextQuotesWhatNeedsIt) {
  TAnsiStringList L;
  EXPECT_EQ(L.DelimitedText(), "");
  L.Add("");
  // A single empty item is written as a pair of quotes, because an empty result already stands for
  // an empty list.
  EXPECT_EQ(L.DelimitedText(), "\"\"");
  L.Clear();
  Fill(L, {"a", "b c", "d,e", "f\"g", "", "h"});
  // Blanks, delimiters and quotes inside an item force quoting. The empty item needs none here,
  // since the commas around it already mark it.
  EXPECT_EQ(L.CommaText(), "a,\"b c\",\"d,e\",\"f\"\"g\",,h");
  TAnsiStringList Back;
  Back.SetCommaText(L.CommaText());
  EXPECT_EQ(Items(Back), Items(L));

  L.SetStrictDelimiter(true);
  L.SetDelimiter(';');
  // In strict mode a blank no longer separates items, and the comma is not the delimiter any more,
  // so only the item with a quote is still quoted.
  EXPECT_EQ(L.DelimitedText(), "a;b c;d,e;\"f\"\"g\";;h");
  // CommaText leaves the list's own delimiter settings as they were.
  EXPECT_EQ(L.Delimiter(), ';');
}

// Without strict mode, blanks separate items and are dropped around them, so "a b,c" gives three
// items instead of two. A trailing delimiter adds an empty last item, unlike a trailing line break
// in SetTextStr.
TEST(AnsiStringList, SetDelimitedTextRules) {
  struct {
    const char* Text;
    bool Strict;
    std::vector<AnsiString> Expected;
  } const Cases[] = {
      {"a,b,c", false, {"a", "b", "c"}},
      {" a , b ", false, {"a", "b"}},
      {"a b,c", false, {"a", "b", "c"}},
      {"a b,c", true, {"a b", "c"}},
      {"a,", false, {"a", ""}},
      {"a,,b", false, {"a", "", "b"}},
      {"\"x, y\",z", false, {"x, y", "z"}},
      {"\"q\"\"q\"", false, {"q\"q"}},
      {"", false, {}},
  };
  for (const auto& C : Cases) {
    TAnsiStringList L;
    // Set before the text is assigned, because the flag controls how that text is split.
    L.SetStrictDelimiter(C.Strict);
    L.SetDelimitedText(C.Text);
    EXPECT_EQ(Items(L), C.Expected) << C.Text << " strict=" << C.Strict;
  }
}

TEST(AnsiStringList, NamesAndValues) {
  TAnsiStringList L;
  Fill(L, {"a=1", "B=2", "plain", "c=x=y"});
  EXPECT_EQ(L.Values("b"), "2"); // names compare without case
  // The item is split at the first separator only, so the rest of "c=x=y" belongs to the value.
  EXPECT_EQ(L.Values("c"), "x=y");
  EXPECT_EQ(L.Values("missing"), "");
  EXPECT_EQ(L.Names(0), "a");
  // An item without a separator has no name, so this gives an empty string and not the item's
  // text.
  EXPECT_EQ(L.Names(2), "");
  EXPECT_EQ(L.ValueFromIndex(3), "x=y");
  EXPECT_EQ(L.IndexOfName("C"), 3);

  // A name not found is appended as a new item, which brings the count to 5.
  L.SetValues("new", "v");
  EXPECT_EQ(L.Strings(L.Count() - 1), "new=v");
  L.SetValues("a", "9");
  EXPECT_EQ(L.Strings(0), "a=9");
  // Setting an empty value deletes the whole item. The count falls to 4, and "B=2" moves up to
  // index 0, where the next call changes its value and keeps its name.
  L.SetValues("a", "");
  EXPECT_EQ(L.IndexOfName("a"), -1);
  EXPECT_EQ(L.Count(), 4);
  L.SetValueFromIndex(0, "two");
  EXPECT_EQ(L.Strings(0), "B=two");

  L.SetNameValueSeparator(':');
  L.Add("k:v");
  EXPECT_EQ(L.Values("K"), "v");
}

TEST(AnsiStringList, UnsetSettingsReadAsDefaultsAndAreThenDefined) {
  TAnsiStringList L;
  // Must be read before the getters, since each of them fills in its default and marks the setting
  // as defined. After the five reads below, five bits are set: 0x1F.
  EXPECT_EQ(L.Defined(), 0);
  EXPECT_EQ(L.Delimiter(), ',');
  EXPECT_EQ(L.QuoteChar(), '"');
  EXPECT_EQ(L.NameValueSeparator(), '=');
  EXPECT_EQ(L.LineBreak(), "\r\n");
  EXPECT_FALSE(L.StrictDelimiter());
  EXPECT_EQ(L.Defined(), 0x1F);

  TAnsiStringList Src;
  Src.SetDelimiter(';');
  Src.SetQuoteChar('\'');
  Src.SetLineBreak("\n");
  Fill(Src, {"x", "y"});
  TAnsiStringList Dst;
  // Assign replaces the content, so this item must be gone afterwards.
  Dst.Add("old");
  Dst.Assign(&Src);
  EXPECT_EQ(Items(Dst), Items(Src));
  EXPECT_EQ(Dst.Delimiter(), ';');
  EXPECT_EQ(Dst.QuoteChar(), '\'');
  // Shows that the line break was copied too; with the default one this would read "x\r\ny\r\n".
  EXPECT_EQ(Dst.Text(), "x\ny\n");
}

// ---------------------------------------------------------------------------
// Index errors, objects, capacity, events

TEST(AnsiStringList, OutOfRangeReadsAreForgivenWritesRaise) {
  TAnsiStringList L;
  Fill(L, {"a", "b"});
  EXPECT_EQ(L.Get(2), "");
  EXPECT_EQ(L.Get(-1), "");
  EXPECT_EQ(L.GetObject(2), nullptr);
  // Deleting past the end does nothing and raises no error.
  L.Delete(5);
  EXPECT_EQ(L.Count(), 2);
  try {
    L.Put(2, "x");
    FAIL() << "no exception";
  } catch (const EStringListError& E) {
    EXPECT_EQ(E.Message(), u"List index out of bounds (2)");
  }
  EXPECT_THROW(L.PutObject(2, nullptr), EStringListError);
  EXPECT_THROW(L.Exchange(0, 2), EStringListError);
  EXPECT_THROW(L.InsertObject(3, "x", nullptr), EStringListError);
  L.InsertObject(2, "c", nullptr); // at Count is fine
  EXPECT_EQ(Items(L), (std::vector<AnsiString>{"a", "b", "c"}));
}

TEST(AnsiStringList, CapacityGrowsInTheClassicSteps) {
  // Capacity 4 grows by 4 up to 12 and by 16 from there: 12, 28, 44, 60, 76. The last step comes
  // when the 61st item meets a full list of 60.
  TAnsiStringList L;
  std::vector<int> Seen;
  for (int i = 0; i < 70; ++i) {
    L.Add(IntToAnsiStr(i));
    // Records the capacity only when it changes, so the vector holds the growth steps and not 70
    // values.
    if (Seen.empty() || Seen.back() != L.Capacity()) Seen.push_back(L.Capacity());
  }
  EXPECT_EQ(Seen, (std::vector<int>{4, 8, 12, 28, 44, 60, 76}));
  L.SetCapacity(1); // never below the count
  EXPECT_EQ(L.Count(), 70);
  EXPECT_GE(L.Capacity(), 70);
}

TEST(AnsiStringList, ObjectsMoveWithTheirTexts) {
  TTag A, B, C;
  TAnsiStringList L;
  L.AddObject("c", &C);
  L.AddObject("a", &A);
  L.AddObject("b", &B);
  L.Sort();
  EXPECT_EQ(Items(L), (std::vector<AnsiString>{"a", "b", "c"}));
  EXPECT_EQ(L.Objects(0), &A);
  EXPECT_EQ(L.Objects(2), &C);
  // Move takes the item out and puts it back at the new index, so the items between shift down by
  // one: a, b, c becomes b, c, a.
  L.Move(0, 2);
  EXPECT_EQ(Items(L), (std::vector<AnsiString>{"b", "c", "a"}));
  EXPECT_EQ(L.Objects(2), &A);
  // Swaps the first two of b, c, a, which leaves C at 0 and B at 1.
  L.Exchange(0, 1);
  EXPECT_EQ(L.Objects(0), &C);
  EXPECT_EQ(L.IndexOfObject(&B), 1);
}

TEST(AnsiStringList, ChangeEventsAreHeldBackDuringUpdates) {
  TAnsiStringList L;
  int Changes = 0, Changings = 0;
  L.OnChange = [&](TObject* Sender) {
    EXPECT_EQ(Sender, &L);
    ++Changes;
  };
  L.OnChanging = [&](TObject*) { ++Changings; };
  L.Add("a");
  EXPECT_EQ(Changes, 1);
  EXPECT_EQ(Changings, 1);
  // Two additions inside the update pair raise one OnChanging and one OnChange, so both counters
  // go from 1 to 2.
  L.BeginUpdate();
  L.Add("b");
  L.Add("c");
  L.EndUpdate();
  EXPECT_EQ(Changes, 2);
  EXPECT_EQ(Changings, 2);
  // Replaces all items, yet it counts as one change and not as one per line.
  L.SetTextStr("x\ny\nz");
  EXPECT_EQ(Changes, 3);
}

TEST(AnsiStringList, AddStringsCopiesItemsAndCapacityInOneStep) {
  TTag T;
  TAnsiStringList Src;
  // Only the item at index 3 has an object, which shows below that objects are copied to the same
  // index.
  for (int i = 0; i < 10; ++i)
    Src.AddObject(IntToAnsiStr(i), i == 3 ? &T : nullptr);
  TAnsiStringList Dst;
  int Changes = 0;
  Dst.OnChange = [&](TObject*) { ++Changes; };
  Dst.AddStrings(&Src);
  EXPECT_EQ(Changes, 1);
  EXPECT_EQ(Items(Dst), Items(Src));
  EXPECT_EQ(Dst.Capacity(), Src.Capacity());
  EXPECT_EQ(Dst.Objects(3), &T);
  // Into a sorted list: one AddObject per item, duplicates ignored.
  TAnsiStringList Sorted;
  Sorted.SetSorted(true);
  Fill(Sorted, {"5", "x"});
  Sorted.AddStrings(&Src);
  // Two items plus ten from Src make twelve, less the "5" that is already there.
  EXPECT_EQ(Sorted.Count(), 11);
}

// ---------------------------------------------------------------------------
// Sorting and searching

TEST(AnsiStringList, SortedListOrdersByLocaleIgnoringCase) {
  TAnsiStringList L;
  L.SetSorted(true);
  Fill(L, {"banana", "Apple", "cherry", "apple2", "apple", "Zebra"});
  // Six texts give five items: "apple" equals "Apple" without case, so the later one is dropped
  // and the first spelling stays.
  EXPECT_EQ(Items(L), (std::vector<AnsiString>{"Apple", "apple2", "banana", "cherry", "Zebra"}));
  EXPECT_EQ(L.IndexOf("APPLE"), 0);
  EXPECT_EQ(L.IndexOf("zebra"), 4);
  EXPECT_EQ(L.IndexOf("nothing"), -1);
  int Index = -1;
  EXPECT_FALSE(L.Find("blue", Index));
  // "blue" belongs between "banana" at 2 and "cherry" at 3, so a failed search still tells where
  // the text would go.
  EXPECT_EQ(Index, 3); // insertion point
  // Both calls choose the position themselves, which could break the order, so a sorted list
  // refuses them.
  EXPECT_THROW(L.Put(0, "x"), EStringListError);
  EXPECT_THROW(L.Insert(0, "x"), EStringListError);
}

TEST(AnsiStringList, DuplicatesHandling) {
  TTag First, Second;
  {
    TAnsiStringList L;
    L.SetSorted(true);
    EXPECT_EQ(L.AddObject("abc", &First), 0);
    // The duplicate is not added; the call returns the index of the item already there.
    EXPECT_EQ(L.AddObject("ABC", &Second), 0);
    EXPECT_EQ(L.Count(), 1);
    EXPECT_EQ(L.Objects(0), &First); // the new object is dropped
    // From here a duplicate still adds no item, but its object replaces the stored one.
    L.UpdateObjectOnDuplicate = true;
    L.AddObject("abc", &Second);
    EXPECT_EQ(L.Objects(0), &Second);
    EXPECT_EQ(L.Strings(0), "abc");
  }
  {
    TAnsiStringList L;
    L.SetSorted(true);
    L.SetDuplicates(dupError);
    L.Add("x");
    try {
      L.Add("X");
      FAIL() << "no exception";
    } catch (const EStringListError& E) {
      EXPECT_EQ(E.Message(), u"String list does not allow duplicates");
    }
  }
  {
    TAnsiStringList L;
    L.SetSorted(true);
    L.SetDuplicates(dupAccept);
    Fill(L, {"b", "a", "b", "B"});
    EXPECT_EQ(L.Count(), 4);
    int Index;
    EXPECT_TRUE(L.Find("b", Index));
    // With duplicates accepted, Find may stop at any of the equal items, so the test checks the
    // item found and not its index.
    EXPECT_EQ(L.CompareStrings(L.Strings(Index), "b"), 0);
  }
  {
    // Find gives the first of equal items unless duplicates are accepted.
    TAnsiStringList L;
    L.SetDuplicates(dupAccept);
    // The equal items go in while duplicates are accepted and the list is unsorted. Sorting and
    // the switch to dupIgnore follow, so that Find has a run of equals from 1 to 3 to search.
    Fill(L, {"a", "b", "b", "b", "c"});
    L.SetSorted(true);
    L.SetDuplicates(dupIgnore);
    int Index;
    EXPECT_TRUE(L.Find("B", Index));
    EXPECT_EQ(Index, 1);
  }
}

TEST(AnsiStringList, FastModeComparesBytes) {
  TAnsiStringList L;
  L.SetSorted(true);
  // These two texts have the same order by bytes and by locale, so turning on fast mode leaves the
  // list correctly sorted.
  Fill(L, {"ABC", "DEF"});
  EXPECT_EQ(L.IndexOf("abc"), 0);
  L.SetFastMode(true);
  // Bytes are compared now, so the lower-case spelling that matched before is no longer found.
  EXPECT_EQ(L.IndexOf("abc"), -1);
  EXPECT_EQ(L.IndexOf("ABC"), 0);
  EXPECT_EQ(L.IndexOf("DEF"), 1);
}

TEST(AnsiStringList, CaseSensitiveModeKeepsCasesApartAndResorts) {
  TAnsiStringList L;
  L.SetCaseSensitive(true);
  L.SetSorted(true);
  Fill(L, {"b", "a", "A", "B"});
  EXPECT_EQ(L.Count(), 4);
  EXPECT_EQ(L.IndexOf("a"), L.IndexOf("a"));
  EXPECT_NE(L.IndexOf("a"), L.IndexOf("A"));
  // Only the order between neighbours is checked, by the list's own comparison, so the test does
  // not depend on whether "a" or "A" comes first.
  for (int i = 1; i < L.Count(); ++i)
    EXPECT_LE(L.CompareStrings(L[i - 1], L[i]), 0);

  // Switching to case-blind order re-sorts the items it already holds.
  TAnsiStringList M;
  M.SetCaseSensitive(true);
  M.SetDuplicates(dupAccept);
  M.SetSorted(true);
  // Six items that fall into three equal pairs once case is ignored.
  Fill(M, {"b", "A", "a", "C", "c", "B"});
  M.SetCaseSensitive(false);
  for (int i = 1; i < M.Count(); ++i)
    EXPECT_LE(M.CompareStrings(M[i - 1], M[i]), 0) << i;
  int Index;
  EXPECT_TRUE(M.Find("c", Index));
}

TEST(AnsiStringList, CustomSortAndLargeSort) {
  TAnsiStringList L;
  // 7919 shares no factor with 500, so the products modulo 500 hit each number from 0 to 499
  // exactly once, in scattered order: 0, 419, 338 and so on.
  for (int i = 0; i < 500; ++i)
    L.Add(IntToAnsiStr((i * 7919) % 500));
  // The callback gets indexes, not texts, and reads the items from the list itself. It compares
  // them as numbers, since as text "10" would come before "9".
  L.CustomSort([](TAnsiStringList* List, int A, int B) {
    const int X = AnsiStrToIntDef(List->Get(A), 0), Y = AnsiStrToIntDef(List->Get(B), 0);
    return X < Y ? -1 : (X > Y ? 1 : 0);
  });
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(L[i], IntToAnsiStr(i));
  // An inconsistent order must not walk off the list.
  TAnsiStringList R;
  for (int i = 0; i < 200; ++i)
    R.Add(IntToAnsiStr(i));
  // The answers are random, so no particular order can be expected; the check is that the sort
  // ends and still has its 200 items.
  R.CustomSort([](TAnsiStringList*, int, int) { return std::rand() % 3 - 1; });
  EXPECT_EQ(R.Count(), 200);
}

TEST(AnsiStringList, EnumeratorVisitsEveryItem) {
  TAnsiStringList L;
  Fill(L, {"x", "y"});
  auto E = L.GetEnumerator();
  std::vector<AnsiString> Seen;
  // The enumerator starts before the first item, so MoveNext has to succeed before GetCurrent is
  // read; on an empty list it fails at once.
  while (E.MoveNext())
    Seen.push_back(E.GetCurrent());
  EXPECT_EQ(Seen, (std::vector<AnsiString>{"x", "y"}));
  TAnsiStringList Empty;
  auto E2 = Empty.GetEnumerator();
  EXPECT_FALSE(E2.MoveNext());
}

// ---------------------------------------------------------------------------
// Files and streams

class AnsiStringListFiles : public ::testing::Test {
protected:
  // Declared before Dir, which is initialised from it; members are initialised in the order of
  // declaration.
  const TempDir Tmp{"qv_ansilist"};
  const std::string Dir = Tmp.path();
};

TEST_F(AnsiStringListFiles, BytesGoOutAndComeBackUnchanged) {
  const std::string Name = Dir + "/list.txt";
  TAnsiStringList L;
  // The items start with a UTF-8 byte order mark, with bytes that are not valid UTF-8, and with a
  // normal two-byte character. A conversion on the way out or in would change at least one of
  // them.
  Fill(L, {"\xEF\xBB\xBFwith mark", "\xFF\xFE raw", "\xC3\xA4"});
  L.SaveToFile(UTF8Decode(Name));
  const std::string Bytes = ReadFileText(Name);
  EXPECT_EQ(Bytes, "\xEF\xBB\xBFwith mark\r\n\xFF\xFE raw\r\n\xC3\xA4\r\n");

  TAnsiStringList Back;
  Back.LoadFromFile(UTF8Decode(Name));
  EXPECT_EQ(Items(Back), Items(L));
  // The mark stays on the first item.
  EXPECT_EQ(Back[0].substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_THROW(Back.LoadFromFile(UTF8Decode(Dir + "/missing.txt")), EFOpenError);
}

TEST(AnsiStringListStreams, LoadFromStreamReadsFromThePosition) {
  TAnsiStringStream S("skip|a\nb");
  // Skips the five bytes of "skip|", so loading starts at "a".
  S.Seek(5, soBeginning);
  TAnsiStringList L;
  L.LoadFromStream(&S);
  EXPECT_EQ(Items(L), (std::vector<AnsiString>{"a", "b"}));

  TMemoryStream M;
  L.SaveToStream(&M);
  // The list writes its own line breaks, not the "\n" it was loaded with: "a\r\nb\r\n" is 6 bytes.
  EXPECT_EQ(M.Size(), 6);
  // Saving left the position at the end, and loading starts at the current position, so without
  // this nothing would be read.
  M.SetPosition(0);
  TQVStreamFromStream Q(&M);
  TAnsiStringList FromQV;
  FromQV.LoadFromStream(&Q);
  EXPECT_EQ(Items(FromQV), Items(L));
}

TEST(AnsiStringStream, ReadWriteSeek) {
  {
    TAnsiStringStream S("abcdef");
    S.Seek(2, soBeginning);
    // A write ends the string behind the new bytes, so "def" is lost and the result is "abX", not
    // "abXdef".
    S.WriteString("X");
    EXPECT_EQ(S.DataString(), "abX");
    EXPECT_EQ(S.Position(), 3);
  }
  {
    TAnsiStringStream S("abcdef");
    // An offset from the end counts backwards: 6 - 2 = 4.
    EXPECT_EQ(S.Seek(2, soEnd), 4);
    EXPECT_EQ(S.ReadString(10), "ef");
    EXPECT_EQ(S.ReadString(10), "");
    // Positions are held between 0 and the size, so going too far back gives 0 and too far forward
    // gives 6, with no error.
    EXPECT_EQ(S.Seek(-10, soCurrent), 0);
    EXPECT_EQ(S.Seek(100, soBeginning), 6);
    EXPECT_EQ(S.Seek(0, soEnd), 6);
    EXPECT_EQ(S.Size(), 6);
    char Buf[4];
    S.Seek(1, soBeginning);
    EXPECT_EQ(S.Read(Buf, 4), 4);
    // Read adds no terminating zero, so the length has to be given.
    EXPECT_EQ(std::string(Buf, 4), "bcde");
    // Cutting the size moves the position to the new end, and so the next write appends.
    S.SetSize(2);
    EXPECT_EQ(S.DataString(), "ab");
    EXPECT_EQ(S.Position(), 2);
    S.WriteString("cd");
    EXPECT_EQ(S.DataString(), "abcd");
  }
  {
    TAnsiStringStream S;
    S.WriteString("hello");
    S.WriteString(" world");
    EXPECT_EQ(S.DataString(), "hello world");
    S.SetPosition(0);
    TMemoryStream M;
    // A count of 0 means the whole source stream: 5 + 6 = 11 bytes.
    M.CopyFrom(&S, 0);
    EXPECT_EQ(M.Size(), 11);
  }
}

} // namespace
