// The rules both string-list generations share, run against both, and the
// points where they part on purpose.
#include "Basics.h"
#include "QVAnsiStrings.h"
#include "QVNiftyClasses.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

template <class L> using StrOf = typename L::StringType;

// ASCII test texts in the list's own string type.
template <class S> S Txt(const char* P) {
  return S(P, P + std::strlen(P));
}

template <class L> std::vector<StrOf<L>> Items(const L& List) {
  std::vector<StrOf<L>> R;
  for (int i = 0; i < List.Count(); ++i)
    R.push_back(List.Strings(i));
  return R;
}

template <class L> std::vector<StrOf<L>> Texts(const std::vector<const char*>& P) {
  std::vector<StrOf<L>> R;
  for (const char* T : P)
    R.push_back(Txt<StrOf<L>>(T));
  return R;
}

template <class L> void Fill(L& List, std::initializer_list<const char*> P) {
  for (const char* T : P)
    List.Add(Txt<StrOf<L>>(T));
}

template <class L> class BothStringLists : public ::testing::Test {};
using ListTypes = ::testing::Types<TAnsiStringList, TStringList>;
TYPED_TEST_SUITE(BothStringLists, ListTypes);

TYPED_TEST(BothStringLists, SortedAddFollowsTheDuplicatesMode) {
  using L = TypeParam;
  struct {
    TDuplicates Mode;
    std::vector<int> Indexes; // -1: raised
    std::vector<const char*> Expected;
  } const Cases[] = {
      {dupIgnore, {0, 0, 2, 0, 1}, {"A", "b", "c"}},
      {dupAccept, {0, 0, 2, 0, 2}, {"a", "A", "B", "b", "c"}},
      {dupError, {0, 0, 2, -1, -1}, {"A", "b", "c"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Mode));
    L List;
    List.SetDuplicates(C.Mode);
    List.SetSorted(true);
    const char* Adds[] = {"b", "A", "c", "a", "B"};
    for (size_t i = 0; i < std::size(Adds); ++i) {
      int Got = -1;
      try {
        Got = List.Add(Txt<StrOf<L>>(Adds[i]));
      } catch (const EStringListError& E) {
        EXPECT_STREQ(E.what(), "String list does not allow duplicates");
      }
      EXPECT_EQ(Got, C.Indexes[i]) << Adds[i];
    }
    EXPECT_EQ(Items(List), Texts<L>(C.Expected));
  }
}

TYPED_TEST(BothStringLists, FindAndIndexOfInASortedList) {
  using L = TypeParam;
  L List;
  Fill(List, {"delta", "Bravo", "alpha", "charlie"});
  List.SetSorted(true);
  EXPECT_EQ(Items(List), Texts<L>({"alpha", "Bravo", "charlie", "delta"}));
  struct {
    const char* Text;
    bool Found;
    int Index;
  } const Cases[] = {
      {"ALPHA", true, 0}, {"bravo", true, 1}, {"delta", true, 3},
      {"0", false, 0},    {"bz", false, 2},   {"zulu", false, 4},
  };
  for (const auto& C : Cases) {
    int Index = -7;
    EXPECT_EQ(List.Find(Txt<StrOf<L>>(C.Text), Index), C.Found) << C.Text;
    EXPECT_EQ(Index, C.Index) << C.Text;
    EXPECT_EQ(List.IndexOf(Txt<StrOf<L>>(C.Text)), C.Found ? C.Index : -1) << C.Text;
  }
  // Case-sensitive: the same texts, now told apart.
  List.SetCaseSensitive(true);
  EXPECT_EQ(List.IndexOf(Txt<StrOf<L>>("ALPHA")), -1);
  EXPECT_GE(List.IndexOf(Txt<StrOf<L>>("Bravo")), 0);
}

TYPED_TEST(BothStringLists, DelimitedTextJoinsAndSplits) {
  using L = TypeParam;
  struct {
    std::vector<const char*> Items;
    char Delim;
    bool Strict;
    const char* Text;
  } const Cases[] = {
      {{}, ',', false, ""},
      {{""}, ',', false, "\"\""},
      {{"a", "b c", "d\"e", ""}, ',', false, "a,\"b c\",\"d\"\"e\","},
      {{"a", "b c", "x;y"}, ';', true, "a;b c;\"x;y\""},
      {{"tab\there", "p"}, '|', false, "\"tab\there\"|p"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    L List;
    List.SetDelimiter(C.Delim);
    List.SetStrictDelimiter(C.Strict);
    for (const char* T : C.Items)
      List.Add(Txt<StrOf<L>>(T));
    EXPECT_EQ(List.DelimitedText(), Txt<StrOf<L>>(C.Text));
    L Back;
    Back.SetDelimiter(C.Delim);
    Back.SetStrictDelimiter(C.Strict);
    Back.SetDelimitedText(Txt<StrOf<L>>(C.Text));
    EXPECT_EQ(Items(Back), Items(List));
  }
}

TYPED_TEST(BothStringLists, SetDelimitedTextDropsBlanksUnlessStrict) {
  using L = TypeParam;
  struct {
    const char* Text;
    bool Strict;
    std::vector<const char*> Expected;
  } const Cases[] = {
      {"  a , b ,\"c d\"  ", false, {"a", "b", "c d"}},
      {"a b,c", false, {"a", "b", "c"}},
      {"a b,c", true, {"a b", "c"}},
      {"a, b", true, {"a", " b"}},
      {"a,", false, {"a", ""}},
      {"\"open", false, {"open"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    L List;
    List.SetStrictDelimiter(C.Strict);
    List.SetDelimitedText(Txt<StrOf<L>>(C.Text));
    EXPECT_EQ(Items(List), Texts<L>(C.Expected));
  }
}

TYPED_TEST(BothStringLists, CommaTextLeavesTheSettingsAlone) {
  using L = TypeParam;
  L List;
  List.SetDelimiter(';');
  List.SetQuoteChar('\'');
  Fill(List, {"a b", "c;d"});
  EXPECT_EQ(List.CommaText(), Txt<StrOf<L>>("\"a b\",c;d"));
  List.SetCommaText(Txt<StrOf<L>>("x,\"y z\""));
  EXPECT_EQ(Items(List), Texts<L>({"x", "y z"}));
  EXPECT_EQ(List.Delimiter(), ';');
  EXPECT_EQ(List.QuoteChar(), '\'');
}

// The 8-bit list's CommaText honours StrictDelimiter; the UTF-16 one does not.
TYPED_TEST(BothStringLists, CommaTextAndStrictDelimiter) {
  using L = TypeParam;
  L List;
  List.SetStrictDelimiter(true);
  Fill(List, {"a b", "c"});
  const bool Ansi = std::is_same_v<L, TAnsiStringList>;
  EXPECT_EQ(List.CommaText(), Txt<StrOf<L>>(Ansi ? "a b,c" : "\"a b\",c"));
}

TYPED_TEST(BothStringLists, NameValueRulesInAnUnsortedList) {
  using L = TypeParam;
  using S = StrOf<L>;
  L List;
  Fill(List, {"one=1", "Two=2", "plain", "x=y=z"});
  EXPECT_EQ(List.Names(1), Txt<S>("Two"));
  EXPECT_EQ(List.Names(2), S());
  EXPECT_EQ(List.Values(Txt<S>("two")), Txt<S>("2"));
  EXPECT_EQ(List.Values(Txt<S>("x")), Txt<S>("y=z"));
  EXPECT_EQ(List.Values(Txt<S>("missing")), S());
  EXPECT_EQ(List.IndexOfName(Txt<S>("X")), 3);
  EXPECT_EQ(List.IndexOfName(Txt<S>("plain")), -1);
  // An item without separator: the 8-bit list keeps the classic reading.
  EXPECT_EQ(List.ValueFromIndex(2), Txt<S>(std::is_same_v<L, TAnsiStringList> ? "lain" : ""));

  List.SetValues(Txt<S>("one"), Txt<S>("11"));
  List.SetValues(Txt<S>("new"), Txt<S>("n"));
  List.SetValues(Txt<S>("Two"), S());
  List.SetValueFromIndex(0, Txt<S>("111"));
  List.SetValueFromIndex(-1, Txt<S>("v"));
  EXPECT_EQ(Items(List), Texts<L>({"one=111", "plain", "x=y=z", "new=n", "=v"}));
  List.SetNameValueSeparator(':');
  List.SetValues(Txt<S>("k"), Txt<S>("v"));
  EXPECT_EQ(List.Strings(List.Count() - 1), Txt<S>("k:v"));
}

TYPED_TEST(BothStringLists, SetValuesInASortedListRefilesTheItem) {
  using L = TypeParam;
  using S = StrOf<L>;
  L List;
  List.SetSorted(true);
  Fill(List, {"m=1", "b=2"});
  List.SetValues(Txt<S>("m"), Txt<S>("3"));
  List.SetValues(Txt<S>("a"), Txt<S>("4"));
  List.SetValueFromIndex(List.IndexOfName(Txt<S>("b")), Txt<S>("5"));
  EXPECT_EQ(Items(List), Texts<L>({"a=4", "b=5", "m=3"}));
  List.SetValues(Txt<S>("b"), S());
  EXPECT_EQ(Items(List), Texts<L>({"a=4", "m=3"}));
}

TYPED_TEST(BothStringLists, AnUnmatchedEndUpdateLosesNoChangeEvents) {
  using L = TypeParam;
  L List;
  int Changes = 0;
  List.OnChange = [&](TObject*) { ++Changes; };
  List.EndUpdate();
  List.Add(Txt<StrOf<L>>("a"));
  EXPECT_EQ(Changes, 1);
  List.BeginUpdate();
  List.Add(Txt<StrOf<L>>("b"));
  List.EndUpdate();
  EXPECT_EQ(Changes, 2);
}

TYPED_TEST(BothStringLists, InsertItemRefusesAPositionOutsideTheList) {
  using L = TypeParam;
  L List;
  Fill(List, {"a"});
  EXPECT_THROW(List.InsertItem(2, Txt<StrOf<L>>("x"), nullptr), EStringListError);
  EXPECT_THROW(List.InsertItem(-1, Txt<StrOf<L>>("x"), nullptr), EStringListError);
  List.InsertItem(1, Txt<StrOf<L>>("z"), nullptr);
  EXPECT_EQ(Items(List), Texts<L>({"a", "z"}));
}

TYPED_TEST(BothStringLists, MoveAndExchangeCarryTheObjects) {
  using L = TypeParam;
  L List;
  TObject A, B, C;
  List.AddObject(Txt<StrOf<L>>("a"), &A);
  List.AddObject(Txt<StrOf<L>>("b"), &B);
  List.AddObject(Txt<StrOf<L>>("c"), &C);
  List.Move(0, 2);
  List.Exchange(0, 1);
  EXPECT_EQ(Items(List), Texts<L>({"c", "b", "a"}));
  EXPECT_EQ(List.Objects(0), &C);
  EXPECT_EQ(List.Objects(2), &A);
  EXPECT_EQ(List.IndexOfObject(&B), 1);
}

// Sorting moves the items in place, so a locked list holds its lock meanwhile.
template <class L> class LockedStringLists : public ::testing::Test {};
using LockedTypes = ::testing::Types<TThreadsafeAnsiStringList, TThreadsafeStringList>;
TYPED_TEST_SUITE(LockedStringLists, LockedTypes);

TYPED_TEST(LockedStringLists, SortHoldsTheLock) {
  using L = TypeParam;
  L List;
  Fill(List, {"c", "a", "b"});
  bool Asked = false, OtherGotIt = true;
  auto Probe = [&] {
    if (Asked) return;
    Asked = true;
    std::thread T([&] {
      OtherGotIt = List.CS()->TryEnter();
      if (OtherGotIt) List.CS()->Release();
    });
    T.join();
  };
  List.CustomSort([&](auto* Self, int A, int B) {
    Probe();
    return Self->CompareStrings(Self->Strings(A), Self->Strings(B));
  });
  EXPECT_TRUE(Asked);
  EXPECT_FALSE(OtherGotIt);
  EXPECT_EQ(Items(List), Texts<L>({"a", "b", "c"}));
}

} // namespace
