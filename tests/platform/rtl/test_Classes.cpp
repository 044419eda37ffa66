/*
 * Pins the behaviour of the string list, the streams and the pointer list that callers depend on,
 * down to the exact error texts. The string list tests set the options first, then add items and
 * compare the whole content through Items, so order and count are checked together. MessageOf
 * turns an expected exception into its message for comparison. Tests that touch the disk derive
 * from FolderTest and work in a folder of their own, while the ownership tests count destructor
 * calls through Counted.
 */
#include "Classes.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TestWords.h"

namespace fs = std::filesystem;

namespace {

// Copies the list into a vector, so that one comparison covers count, order and spelling.
std::vector<UnicodeString> Items(const TStrings& L) {
  std::vector<UnicodeString> r;
  for (auto s : L)
    r.push_back(s);
  return r;
}

void Fill(TStrings& L, std::initializer_list<const char16_t*> items) {
  L.Clear();
  for (auto s : items)
    L.Add(s);
}

// A fresh temp folder for each test, removed with all it holds.
class FolderTest : public ::testing::Test {
protected:
  // Tmp must stay declared before Dir: members are initialised in this order, and Dir takes its
  // path from Tmp.
  const TempDir Tmp{"qv_classes"};
  const fs::path Dir = Tmp.path();
};

// Adds one to the caller's counter when destroyed, which makes a leak or a double free visible as
// a wrong count. The counter is held by reference and must outlive the object.
class Counted : public TObject {
public:
  explicit Counted(int& Deaths) : FDeaths(Deaths) {}
  ~Counted() override { ++FDeaths; }

private:
  int& FDeaths;
};

// Runs f and returns the message of the E it throws. An exception of another type passes through
// and fails the test by itself. If nothing is thrown, the failure is recorded and an empty string
// returned, so the test goes on.
template <class E, class F> UnicodeString MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  ADD_FAILURE() << "no exception";
  return {};
}

} // namespace

// ---------------------------------------------------------------------------
// Sorted lists, duplicates, Find

TEST(StringList, SortedAddFollowsDuplicatesAndCase) {
  struct Case {
    bool CaseSensitive;
    TDuplicates Dups;
    std::vector<UnicodeString> Expected;
  };
  // The input is c, a, B, b, c. Without regard to case, dupIgnore keeps the B that came first and
  // drops b; dupAccept files b in front of the equal B. With case, capitals sort before small
  // letters, so B leads and b is no duplicate.
  const Case cases[] = {
      {false, dupIgnore, {u"a", u"B", u"c"}},
      {false, dupAccept, {u"a", u"b", u"B", u"c", u"c"}},
      {true, dupIgnore, {u"B", u"a", u"b", u"c"}},
      {true, dupAccept, {u"B", u"a", u"b", u"c", u"c"}},
  };
  for (const auto& c : cases) {
    TStringList L;
    L.SetCaseSensitive(c.CaseSensitive);
    L.SetDuplicates(c.Dups);
    L.SetSorted(true);
    for (auto s : {u"c", u"a", u"B", u"b", u"c"})
      L.Add(s);
    EXPECT_EQ(Items(L), c.Expected) << c.CaseSensitive << " " << int(c.Dups);
  }
}

TEST(StringList, DupErrorRaisesAndDupIgnoreReturnsExistingIndex) {
  TStringList L;
  L.SetSorted(true);
  L.Add(u"x");
  L.Add(u"m");
  // The list is m, x, so adding X yields 1, the index of the x already there, and x keeps its
  // spelling.
  EXPECT_EQ(L.Add(u"X"), 1);
  EXPECT_EQ(L.Count(), 2);
  L.SetDuplicates(dupError);
  EXPECT_EQ(MessageOf<EStringListError>([&] { L.Add(u"M"); }),
            u"String list does not allow duplicates");
  EXPECT_EQ(L.Count(), 2);
  // Duplicates only matter for sorted lists.
  TStringList U;
  U.SetDuplicates(dupError);
  U.Add(u"a");
  U.Add(u"a");
  EXPECT_EQ(U.Count(), 2);
}

TEST(StringList, FindGivesFirstEqualOrInsertionPoint) {
  TStringList L;
  L.SetSorted(true);
  L.SetDuplicates(dupAccept);
  for (auto s : {u"b", u"d", u"d", u"d", u"f"})
    L.Add(s);
  struct Case {
    const char16_t* S;
    bool Found;
    int32_t Index;
  };
  // The list is b, d, d, d, f. A hit gives the first of several equal items (1 for d). A miss
  // gives the place where the string would be inserted: 1 for c, 4 for e, and 5, the count, for g.
  for (const Case& c :
       {Case{u"a", false, 0}, Case{u"b", true, 0}, Case{u"c", false, 1}, Case{u"d", true, 1},
        Case{u"e", false, 4}, Case{u"g", false, 5}, Case{u"F", true, 4}}) {
    // A value Find cannot return, so an index left unwritten on a miss shows up.
    int32_t i = -7;
    EXPECT_EQ(L.Find(c.S, i), c.Found) << UTF8Encode(c.S);
    EXPECT_EQ(i, c.Index) << UTF8Encode(c.S);
  }
  int32_t i;
  // The three d's are still in the list, as changing the setting does not remove them. Find must
  // give the first one under dupIgnore too.
  L.SetDuplicates(dupIgnore);
  ASSERT_TRUE(L.Find(u"d", i));
  EXPECT_EQ(i, 1);
  EXPECT_EQ(L.IndexOf(u"D"), 1);
  EXPECT_EQ(L.IndexOf(u"z"), -1);
}

TEST(StringList, SortedListRefusesPositionalChanges) {
  TStringList L;
  L.Add(u"b");
  L.Add(u"a");
  // Switching sorting on puts the items already present in order. From then on the list chooses
  // the positions, so Put and Insert are refused even for a valid index.
  L.SetSorted(true);
  EXPECT_EQ(Items(L), (std::vector<UnicodeString>{u"a", u"b"}));
  EXPECT_EQ(MessageOf<EStringListError>([&] { L.Put(0, u"z"); }),
            u"Operation not allowed on sorted list");
  EXPECT_EQ(MessageOf<EStringListError>([&] { L.Insert(0, u"z"); }),
            u"Operation not allowed on sorted list");
}

TEST(StringList, CaseFoldingGoesBeyondAscii) {
  TStringList L;
  for (auto s : {u"\u00C4rger", u"\u00C9t\u00E9", u"\u03A3\u03BF\u03C6\u03AF\u03B1"})
    L.Add(s);
  // The search string differs from the item in the case of each letter, the umlaut included, so
  // folding limited to ASCII would miss it.
  EXPECT_EQ(L.IndexOf(u"\u00E4RGER"), 0);
  EXPECT_EQ(L.IndexOf(u"\u00E9T\u00C9"), 1);
  EXPECT_EQ(L.IndexOf(u"\u03C3\u039F\u03A6\u038A\u0391"), 2);
  EXPECT_EQ(L.IndexOf(u"\u03C3\u039F\u03A6\u0390\u0391"), -1); // another iota
  EXPECT_EQ(L.IndexOf(u"\u03C3\u03BF\u03C6\u03AF\u03B1"), 2);
  L.SetCaseSensitive(true);
  EXPECT_EQ(L.IndexOf(u"\u00E4RGER"), -1);
  EXPECT_EQ(L.IndexOf(u"\u00C4rger"), 0);
}

TEST(StringList, SettingCaseSensitiveResortsASortedList) {
  TStringList L;
  L.SetDuplicates(dupAccept);
  L.SetSorted(true);
  for (auto s : {u"b", u"A", u"a", u"B"})
    L.Add(s);
  // Before this call the order ignores case, with a and A ahead of b and B. Without a new sort the
  // list would no longer match its own comparison, and a binary search in it could miss items.
  L.SetCaseSensitive(true);
  EXPECT_EQ(Items(L), (std::vector<UnicodeString>{u"A", u"B", u"a", u"b"}));
}

TEST(StringList, IndexErrorsNameTheIndex) {
  TStringList L;
  L.Add(u"a");
  EXPECT_EQ(MessageOf<EStringListError>([&] { L.Get(1); }), u"List index out of bounds (1)");
  EXPECT_EQ(MessageOf<EStringListError>([&] { L.Delete(-1); }), u"List index out of bounds (-1)");
  EXPECT_EQ(MessageOf<EStringListError>([&] { L.Objects(3); }), u"List index out of bounds (3)");
  // Insert accepts indexes up to Count, since that position appends. With one item, 1 is valid and
  // 2 is the first to be refused.
  EXPECT_EQ(MessageOf<EStringListError>([&] { L.Insert(2, u"x"); }),
            u"List index out of bounds (2)");
  L.Insert(1, u"b"); // at Count is fine
  EXPECT_EQ(L.Strings(1), u"b");
}

TEST(StringList, CustomSortAndNotifications) {
  TStringList L;
  int changes = 0, changing = 0;
  L.OnChange = [&](TObject* Sender) {
    EXPECT_EQ(Sender, &L);
    ++changes;
  };
  L.OnChanging = [&](TObject*) { ++changing; };
  L.Add(u"10");
  L.Add(u"9");
  EXPECT_EQ(changes, 2);
  // Changes between BeginUpdate and EndUpdate are reported as one: the two adds raise each counter
  // from 2 to 3, not to 4.
  L.BeginUpdate();
  L.Add(u"100");
  L.Add(u"1");
  L.EndUpdate();
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(changing, 3);
  // The comparison gets two indexes, not strings, and reads the items through the list. It
  // compares numbers, so 9 comes before 10; the plain Sort below compares text and puts 9 last.
  L.CustomSort([](TStringList* List, int32_t a, int32_t b) {
    return static_cast<int>(StrToInt64(List->Strings(a)) - StrToInt64(List->Strings(b)));
  });
  EXPECT_EQ(Items(L), (std::vector<UnicodeString>{u"1", u"9", u"10", u"100"}));
  L.Sort();
  EXPECT_EQ(Items(L), (std::vector<UnicodeString>{u"1", u"10", u"100", u"9"}));
}

// ---------------------------------------------------------------------------
// Owned objects

TEST(StringList, OwnedObjectsAreFreedOnceOnDeleteClearAndDestroy) {
  int deaths = 0;
  {
    // The argument true makes the list own its objects. Of the five, Delete frees one and Clear
    // the other four. Of the two added later, one is deleted by hand and one goes with the list,
    // which makes seven.
    TStringList L(true);
    for (int i = 0; i < 5; ++i)
      L.AddObject(IntToStr(i), new Counted(deaths));
    L.Delete(0);
    EXPECT_EQ(deaths, 1);
    L.Move(0, 2); // moving keeps the object alive
    L.Exchange(0, 1);
    EXPECT_EQ(deaths, 1);
    // Appends the item "x=1" with no object attached, so deleting it must leave the count at 1.
    L.SetValues(u"x", u"1");
    L.Delete(L.IndexOf(u"x=1"));
    EXPECT_EQ(deaths, 1);
    L.Clear();
    EXPECT_EQ(deaths, 5);
    L.AddObject(u"a", new Counted(deaths));
    L.AddObject(u"b", new Counted(deaths));
    // PutObject hands back ownership of the old object to the caller.
    TObject* old = L.Objects(0);
    // Clearing the slot does not free the old object, so the pointer has to be fetched beforehand
    // and deleted here. Otherwise it would leak.
    L.SetObjects(0, nullptr);
    delete old;
    EXPECT_EQ(deaths, 6);
  }
  EXPECT_EQ(deaths, 7);
  {
    TStringList L; // not owning
    // This object lives on the stack, so a list that freed it would destroy it twice. The count
    // rises by one, from 7 to 8, when the scope ends.
    Counted c(deaths);
    L.AddObject(u"a", &c);
    L.Clear();
  }
  EXPECT_EQ(deaths, 8);
}

TEST(StringList, ValuesInASortedOwningListKeepTheirObject) {
  int deaths = 0;
  TStringList L(true);
  L.SetSorted(true);
  L.AddObject(u"b=1", new Counted(deaths));
  L.AddObject(u"c=1", new Counted(deaths));
  // The new text can belong at another position, and Put is refused on a sorted list. The item
  // therefore has to move together with its object.
  L.SetValues(u"b", u"zz"); // must re-file, not raise and not free
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(L.Values(u"b"), u"zz");
  EXPECT_NE(L.Objects(L.IndexOfName(u"b")), nullptr);
  L.SetValues(u"a", u"0");
  EXPECT_EQ(Items(L), (std::vector<UnicodeString>{u"a=0", u"b=zz", u"c=1"}));
}

// ---------------------------------------------------------------------------
// Name=value pairs

TEST(StringList, NamesAndValues) {
  TStringList L;
  Fill(L, {u"Host=example.org", u"Port=21", u"noseparator", u"=empty", u"Path=a=b"});
  struct Case {
    const char16_t* Name;
    const char16_t* Value;
    int32_t Index;
  };
  // The name ends at the first separator, so Path has the value "a=b". An entry without a
  // separator has no name: looking up "" finds "=empty" at 3, not "noseparator" at 2, although
  // Names(2) is also empty.
  for (const Case& c :
       {Case{u"host", u"example.org", 0}, Case{u"Port", u"21", 1}, Case{u"noseparator", u"", -1},
        Case{u"", u"empty", 3}, Case{u"Path", u"a=b", 4}, Case{u"missing", u"", -1}}) {
    EXPECT_EQ(L.Values(c.Name), c.Value) << UTF8Encode(c.Name);
    EXPECT_EQ(L.IndexOfName(c.Name), c.Index) << UTF8Encode(c.Name);
  }
  EXPECT_EQ(L.Names(0), u"Host");
  EXPECT_EQ(L.Names(2), u"");
  EXPECT_EQ(L.ValueFromIndex(4), u"a=b");
  EXPECT_EQ(L.ValueFromIndex(2), u"");

  L.SetValues(u"PORT", u"990"); // replaces in place, with the name as given
  EXPECT_EQ(L.Strings(1), u"PORT=990");
  L.SetValues(u"User", u"bob"); // new names go to the end
  EXPECT_EQ(L.Strings(L.Count() - 1), u"User=bob");
  L.SetValues(u"host", u""); // an empty value deletes
  EXPECT_EQ(L.IndexOfName(u"Host"), -1);
  // Deleting the Host entry moved PORT from index 1 to 0. Setting by index keeps the name and
  // replaces what follows the separator.
  L.SetValueFromIndex(0, u"22");
  EXPECT_EQ(L.Strings(0), u"PORT=22");
  L.SetNameValueSeparator(u':');
  L.Add(u"k:v");
  EXPECT_EQ(L.Values(u"K"), u"v");
}

// ---------------------------------------------------------------------------
// Text, CommaText, DelimitedText

TEST(StringList, TextSplitsOnAnyLineEndAndJoinsWithCrLf) {
  struct Case {
    UnicodeString Text;
    std::vector<UnicodeString> Items;
  };
  // CR LF counts as one line end, but LF CR as two, which leaves an empty item between a and b. A
  // line end at the close of the text adds no further item. The explicit lengths keep the zero
  // character from cutting the string short.
  const Case cases[] = {
      {u"", {}},
      {u"a", {u"a"}},
      {u"a\r\n", {u"a"}},
      {u"\r\n", {u""}},
      {u"a\r\nb\nc\rd", {u"a", u"b", u"c", u"d"}},
      {u"a\n\rb", {u"a", u"", u"b"}},
      {u"a\r\n\r\nb\r\n", {u"a", u"", u"b"}},
      {UnicodeString(u"a\0b\nc", 5), {UnicodeString(u"a\0b", 3), u"c"}},
  };
  for (const auto& c : cases) {
    TStringList L;
    L.SetText(c.Text);
    EXPECT_EQ(Items(L), c.Items) << UTF8Encode(c.Text);
  }
  TStringList L;
  Fill(L, {u"a", u"", u"b"});
  EXPECT_EQ(L.Text(), u"a\r\n\r\nb\r\n");
  // With a line break of its own the list splits at that string alone, so the newline in "y\nz"
  // stays part of the item.
  L.SetLineBreak(u"|");
  EXPECT_EQ(L.Text(), u"a||b|");
  L.SetText(u"x|y\nz|");
  EXPECT_EQ(Items(L), (std::vector<UnicodeString>{u"x", u"y\nz"}));
}

TEST(StringList, CommaTextRoundTrips) {
  struct Case {
    std::vector<UnicodeString> Items;
    UnicodeString Text;
  };
  // A single empty item is written as a pair of quotes, because an empty text already stands for
  // an empty list. With two items the comma is enough to tell them apart. Quotes inside an item
  // are doubled, and a blank, tab or comma forces quoting.
  const Case cases[] = {
      {{}, u""},
      {{u""}, u"\"\""},
      {{u"a", u"b"}, u"a,b"},
      {{u"a b", u"c"}, u"\"a b\",c"},
      {{u"a,b"}, u"\"a,b\""},
      {{u"say \"hi\""}, u"\"say \"\"hi\"\"\""},
      {{u"a", u"", u"b"}, u"a,,b"},
      {{u"", u""}, u","},
      {{u"tab\there"}, u"\"tab\there\""},
      {{u"\u00E4\u20AC", u"x"}, u"\u00E4\u20AC,x"},
  };
  for (const auto& c : cases) {
    TStringList L;
    for (const auto& s : c.Items)
      L.Add(s);
    EXPECT_EQ(L.CommaText(), c.Text);
    TStringList R;
    R.SetCommaText(c.Text);
    EXPECT_EQ(Items(R), c.Items) << UTF8Encode(c.Text);
  }
}

TEST(StringList, DelimitedTextParsing) {
  struct Case {
    char16_t Delim;
    bool Strict;
    UnicodeString Text;
    std::vector<UnicodeString> Items;
  };
  // Without the strict setting, blanks and the zero character separate items as well as the
  // delimiter, and a closing quote ends an item even if text follows directly. An unclosed quote
  // runs to the end. In strict mode blanks belong to the item. A delimiter at the end yields a
  // last empty item in both modes.
  const Case cases[] = {
      {u',', false, u" a , b ", {u"a", u"b"}},
      {u',', false, u"a b,c", {u"a", u"b", u"c"}},
      {u',', false, u"a,", {u"a", u""}},
      {u',', false, u"\"x\"y,z", {u"x", u"y", u"z"}},
      {u',', false, u"\"open", {u"open"}},
      {u',', false, UnicodeString(u"a\0b", 3), {u"a", u"b"}},
      {u';', true, u"a b; c;", {u"a b", u" c", u""}},
      {u';', true, u"\"q;1\";2", {u"q;1", u"2"}},
  };
  for (const auto& c : cases) {
    TStringList L;
    L.SetDelimiter(c.Delim);
    L.SetStrictDelimiter(c.Strict);
    L.SetDelimitedText(c.Text);
    EXPECT_EQ(Items(L), c.Items) << UTF8Encode(c.Text);
  }
  TStringList L;
  L.SetDelimiter(u';');
  L.SetStrictDelimiter(true);
  Fill(L, {u"a b", u"c;d"});
  // In strict mode a blank needs no quotes, but an item holding the delimiter does. CommaText
  // ignores both settings: it uses the comma, quotes the blank and leaves the semicolon bare.
  EXPECT_EQ(L.DelimitedText(), u"a b;\"c;d\"");
  EXPECT_EQ(L.CommaText(), u"\"a b\",c;d");
}

TEST(StringList, AssignCopiesSettingsOrderAndSorting) {
  TStringList Src;
  Src.SetDelimiter(u';');
  Src.SetLineBreak(u"\n");
  Src.SetDuplicates(dupAccept);
  Src.SetSorted(true);
  for (auto s : {u"b", u"a", u"a"})
    Src.Add(s);
  TStringList Dst;
  Dst.Add(u"old");
  Dst.Assign(Src);
  EXPECT_EQ(Items(Dst), (std::vector<UnicodeString>{u"a", u"a", u"b"}));
  EXPECT_TRUE(Dst.Sorted());
  EXPECT_EQ(Dst.Duplicates(), dupAccept);
  EXPECT_EQ(Dst.Delimiter(), u';');
  EXPECT_EQ(Dst.Text(), u"a\na\nb\n");
  // The count doubles because Assign also copied dupAccept; a sorted list that ignores duplicates
  // would stay at three.
  Dst.AddStrings(Dst); // adding itself doubles, without looping forever
  EXPECT_EQ(Dst.Count(), 6);
}

// ---------------------------------------------------------------------------
// Loading and saving

class StringListFiles : public FolderTest {};

TEST_F(StringListFiles, LoadFromFileDetectsTheEncoding) {
  struct Case {
    const char* Label;
    std::string Bytes;
  };
  // Four encodings of the same two lines. The UTF-16 texts need explicit lengths because they hold
  // zero bytes. The letter e is written as \x65 since a plain e after \x00 would be read as
  // another hex digit.
  const Case cases[] = {
      {"utf8 bom", "\xEF\xBB\xBF\xC3\x84rger\r\n\xE2\x82\xAC"},
      {"utf16 le", std::string("\xFF\xFE\xC4\x00r\x00g\x00\x65\x00r\x00\r\x00\n\x00\xAC\x20", 18)},
      {"utf16 be", std::string("\xFE\xFF\x00\xC4\x00r\x00g\x00\x65\x00r\x00\n\x20\xAC", 16)},
      {"utf8", "\xC3\x84rger\n\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    WriteFileText(Dir / "in.txt", c.Bytes);
    TStringList L;
    L.LoadFromFile(Name(Dir / "in.txt"));
    EXPECT_EQ(Items(L), (std::vector<UnicodeString>{u"\u00C4rger", u"\u20AC"})) << c.Label;
  }
  // Not UTF-8: each byte is a Latin-1 character.
  WriteFileText(Dir / "in.txt", "\xC4rger\r\n\xE9t\xE9\xFF");
  TStringList L;
  L.LoadFromFile(Name(Dir / "in.txt"));
  EXPECT_EQ(Items(L), (std::vector<UnicodeString>{u"\u00C4rger", u"\u00E9t\u00E9\u00FF"}));
  EXPECT_EQ(MessageOf<EFOpenError>([&] { L.LoadFromFile(Name(Dir / "none.txt")); }),
            UTF8Decode("Cannot open file \"" + (Dir / "none.txt").string() +
                       "\". No such file or directory"));
}

TEST_F(StringListFiles, LoadFromStreamReadsFromThePosition) {
  TStringStream S("skip\r\nkeep\r\n");
  // Skips "skip" and its CR LF, six bytes. Loading starts there, not at the beginning of the
  // stream, and replaces the item already in the list.
  S.SetPosition(6);
  TStringList L;
  L.Add(u"replaced");
  L.LoadFromStream(&S);
  EXPECT_EQ(Items(L), (std::vector<UnicodeString>{u"keep"}));
}

TEST_F(StringListFiles, SaveToFileWritesUtf8WithBomOnlyWhenAsked) {
  TStringList L;
  Fill(L, {u"\u00C4", u"\U0001F600"});
  const fs::path p = Dir / "out.txt";
  L.SaveToFile(Name(p));
  EXPECT_EQ(ReadFileText(p), "\xC3\x84\r\n\xF0\x9F\x98\x80\r\n");
  L.SaveToFile(Name(p), true);
  EXPECT_EQ(ReadFileText(p), "\xEF\xBB\xBF\xC3\x84\r\n\xF0\x9F\x98\x80\r\n");
  TStringList R;
  R.LoadFromFile(Name(p));
  EXPECT_EQ(Items(R), Items(L));
  TMemoryStream M;
  L.SaveToStream(&M);
  // Two bytes for the umlaut, four for the emoji and two for each CR LF make ten, so no byte order
  // mark is written here.
  EXPECT_EQ(M.Size(), 10);
  // Only the target remains: no temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir), fs::directory_iterator()), 1);
}

TEST_F(StringListFiles, SaveToFileKeepsTheModeAndFollowsSymlinks) {
  const fs::path p = Dir / "conf.txt";
  WriteFileText(p, "old");
  // Sets the mode explicitly, so it does not depend on the umask. Saving through the link must
  // change the target's content and leave both this mode and the link in place.
  chmod(p.c_str(), 0640);
  fs::create_symlink(p, Dir / "link.txt");
  TStringList L;
  L.Add(u"new");
  L.SaveToFile(Name(Dir / "link.txt"));
  EXPECT_TRUE(fs::is_symlink(Dir / "link.txt"));
  EXPECT_EQ(ReadFileText(p), "new\r\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Root writes into read-only folders, so as root the save runs in a child
// that drops to an unprivileged user.
TEST_F(StringListFiles, SaveToFileIntoAReadOnlyFolderFailsAndKeepsTheOldFile) {
  const fs::path sub = Dir / "ro";
  fs::create_directory(sub);
  const fs::path p = sub / "list.txt";
  WriteFileText(p, "old content\r\n");
  // The file itself is writable for everyone, so a refusal can only come from the folder, where no
  // new file may be created.
  chmod(p.c_str(), 0666);
  chmod(sub.c_str(), 0555);
  // Lets the unprivileged user of the child pass through the parent folder to reach the file.
  chmod(Dir.c_str(), 0755);
  auto attempt = [&]() -> std::string {
    TStringList L;
    L.Add(u"new");
    try {
      L.SaveToFile(Name(p));
    } catch (const EFCreateError& e) {
      return UTF8Encode(e.Message());
    }
    return "saved";
  };
  std::string msg;
  if (geteuid() != 0) {
    msg = attempt();
  } else {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no unprivileged user";
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      // The group has to be dropped first: after setuid the process no longer has the right to
      // change it.
      std::string r = (setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0)
                          ? attempt()
                          : std::string("setuid failed");
      ssize_t w = write(pipefd[1], r.data(), r.size());
      // Leaves without running destructors or exit handlers, so the child does not remove the
      // temporary folder that the parent still uses, nor carry on with the tests.
      _exit(w == static_cast<ssize_t>(r.size()) ? 0 : 1);
    }
    // As long as the parent holds this end open, the read loop below would never see the end of
    // the data and would hang.
    close(pipefd[1]);
    char buf[1024];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
      msg.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  EXPECT_EQ(msg, "Cannot create file \"" + p.string() + "\". Permission denied");
  EXPECT_EQ(ReadFileText(p), "old content\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------------------
// Streams

TEST(MemoryStream, ReadWriteSeekSize) {
  TMemoryStream M;
  M.WriteBuffer("abcdef", 6);
  EXPECT_EQ(M.Size(), 6);
  EXPECT_EQ(M.Position(), 6);
  // Two bytes before the end of six is 4. The read then asks for eight bytes and gets the two that
  // are left, and the next one returns 0 instead of raising.
  EXPECT_EQ(M.Seek(-2, soEnd), 4);
  char buf[8] = {};
  EXPECT_EQ(M.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(M.Read(buf, 8), 0);
  M.SetPosition(2);
  M.WriteBuffer("X", 1); // overwrites, keeps the rest
  EXPECT_EQ(std::string(static_cast<char*>(M.Memory()), 6), "abXdef");
  EXPECT_EQ(M.Seek(-1, soBeginning), -1); // refused, position unchanged
  EXPECT_EQ(M.Position(), 3);
  M.SetPosition(8);
  M.WriteBuffer("Z", 1); // the gap reads as zero bytes
  EXPECT_EQ(std::string(static_cast<char*>(M.Memory()), 9), std::string("abXdef\0\0Z", 9));
  // Shrinking pulls a position beyond the new end back to it, from 9 to 4. Growing leaves the
  // position alone.
  M.SetSize(4);
  EXPECT_EQ(M.Position(), 4);
  M.SetPosition(1);
  M.SetSize(10);
  EXPECT_EQ(M.Position(), 1);
  M.SetPosition(0);
  char big[20];
  // ReadBuffer insists on the full count: with ten bytes in the stream, asking for 11 raises,
  // where Read would return fewer.
  EXPECT_EQ(MessageOf<EReadError>([&] { M.ReadBuffer(big, 11); }), u"Stream read error");
  M.Clear();
  EXPECT_EQ(M.Size(), 0);
  EXPECT_EQ(M.Position(), 0);
}

TEST(MemoryStream, CopyFromWholeAndCounted) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7);
  // The bytes follow a changing pattern, so a block copied to the wrong place or twice would
  // normally show in the comparison.
  TStringStream Src(data);
  Src.SetPosition(500);
  TMemoryStream Dst;
  EXPECT_EQ(Dst.CopyFrom(&Src, 0), 100000); // rewinds and copies all
  EXPECT_EQ(std::string(static_cast<char*>(Dst.Memory()), 100000), data);
  Src.SetPosition(10);
  TStringStream Part;
  // A count other than 0 copies from the current position, here bytes 10 to 70009, without
  // rewinding.
  EXPECT_EQ(Part.CopyFrom(&Src, 70000), 70000); // more than one buffer
  EXPECT_EQ(Part.DataString(), data.substr(10, 70000));
  Src.SetPosition(99990);
  // Ten bytes are left from 99990 on, so a request for 11 must raise instead of copying less.
  EXPECT_THROW(Part.CopyFrom(&Src, 11), EReadError);
  TStringStream Empty;
  EXPECT_EQ(Part.CopyFrom(&Empty, 0), 0);
}

TEST(MemoryStream, StringAndBytesStreams) {
  TStringStream S("abc");
  EXPECT_EQ(S.ReadString(2), "ab");
  // Writing starts at position 2, where the read stopped: X replaces c, and Y and Z extend the
  // data.
  S.WriteString("XYZ");
  EXPECT_EQ(S.DataString(), "abXYZ");
  TBytesStream B(TBytes{1, 2, 3});
  B.SetPosition(3);
  uint8_t four = 4;
  B.WriteBuffer(&four, 1);
  EXPECT_EQ(B.Bytes(), (TBytes{1, 2, 3, 4}));
}

class FileStreams : public FolderTest {};

TEST_F(FileStreams, CreateWriteReopenReadSeekSize) {
  const fs::path p = Dir / "data.bin";
  {
    TFileStream F(Name(p), fmCreate);
    EXPECT_EQ(F.FileName(), Name(p));
    EXPECT_TRUE(fcntl(F.Handle(), F_GETFD) & FD_CLOEXEC);
    F.WriteBuffer("0123456789", 10);
    EXPECT_EQ(F.Size(), 10);
    // The position was 10 and is pulled back to 6, so "ab" follows directly after "012345" without
    // a gap.
    F.SetSize(6);
    EXPECT_EQ(F.Position(), 6);
    F.WriteBuffer("ab", 2);
  }
  {
    TFileStream F(Name(p), fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(F.Size(), 8);
    EXPECT_EQ(F.Seek(-3, soEnd), 5);
    char buf[4] = {};
    F.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "5ab");
    EXPECT_EQ(MessageOf<EWriteError>([&] { F.WriteBuffer("x", 1); }), u"Stream write error");
    TMemoryStream M;
    // The reads above left F at its end, yet the whole file is loaded, and M ends up at position
    // 0, ready for reading.
    M.LoadFromStream(&F);
    EXPECT_EQ(M.Size(), 8);
    EXPECT_EQ(M.Position(), 0);
    M.SaveToFile(Name(Dir / "copy.bin"));
  }
  EXPECT_EQ(ReadFileText(Dir / "copy.bin"), "012345ab");
  {
    // Opening for reading and writing keeps the content, unlike fmCreate, so the byte written at 8
    // is appended.
    TFileStream F(Name(p), fmOpenReadWrite);
    F.SetPosition(8);
    F.WriteBuffer("!", 1);
  }
  TMemoryStream M;
  M.LoadFromFile(Name(p));
  EXPECT_EQ(std::string(static_cast<char*>(M.Memory()), 9), "012345ab!");
}

TEST_F(FileStreams, FailuresNameTheFileAndTheReason) {
  const std::string missing = (Dir / "none" / "f.bin").string();
  EXPECT_EQ(MessageOf<EFCreateError>([&] { TFileStream F(UTF8Decode(missing), fmCreate); }),
            UTF8Decode(("Cannot create file \"" + missing + "\". No such file or directory")));
  EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream F(UTF8Decode(missing), fmOpenRead); }),
            UTF8Decode(("Cannot open file \"" + missing + "\". No such file or directory")));
  // Linux lets a folder be opened read-only, so a plain open would not give this error.
  EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream F(Name(Dir), fmOpenRead); }),
            UTF8Decode(("Cannot open file \"" + Dir.string() + "\". Is a directory")));
  // Both are stream errors, as callers catch them.
  EXPECT_THROW({ TFileStream F(UTF8Decode(missing), fmOpenWrite); }, EStreamError);
}

TEST_F(FileStreams, CreatedFilesFollowTheUmask) {
  // A new file asks for mode 0666, and the mask 027 reduces it to 0640. The umask belongs to the
  // whole process, so it is put back before the checks, one of which can leave the test early.
  mode_t old = umask(027);
  { TFileStream F(Name(Dir / "m.bin"), fmCreate); }
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((Dir / "m.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// ---------------------------------------------------------------------------
// TList

TEST(List, PointerListOperations) {
  int v[5] = {50, 10, 40, 20, 30};
  TList L;
  for (int& x : v)
    L.Add(&x);
  EXPECT_EQ(L.Count(), 5);
  EXPECT_EQ(L.IndexOf(&v[2]), 2);
  EXPECT_EQ(L.Remove(&v[2]), 2);
  EXPECT_EQ(L.Remove(&v[2]), -1);
  L.Insert(0, &v[2]);
  EXPECT_EQ(L.First(), &v[2]);
  // After the insert the order is 40, 50, 10, 20, 30, so the swap takes 40 from the front to the
  // end.
  L.Exchange(0, 4);
  EXPECT_EQ(L.Last(), &v[2]);
  // The callback receives the stored pointers themselves, not the addresses of the slots as with
  // qsort.
  L.Sort([](void* a, void* b) { return *static_cast<int*>(a) - *static_cast<int*>(b); });
  std::vector<int> sorted;
  for (int i = 0; i < L.Count(); ++i)
    sorted.push_back(*static_cast<int*>(L.Items(i)));
  EXPECT_EQ(sorted, (std::vector<int>{10, 20, 30, 40, 50}));
  L.Move(0, 4);
  EXPECT_EQ(L.Last(), &v[1]);
  EXPECT_EQ(MessageOf<EListError>([&] { L.Items(5); }), u"List index out of bounds (5)");
  EXPECT_EQ(MessageOf<EListError>([&] { L.Delete(-1); }), u"List index out of bounds (-1)");
  L.SetCapacity(100);
  EXPECT_GE(L.Capacity(), 100);
  // A capacity below the five items held is refused; it does not cut the list.
  EXPECT_THROW(L.SetCapacity(2), EListError);
  L.Clear();
  EXPECT_EQ(L.Count(), 0);
}
