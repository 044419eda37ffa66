#include "WideMasks.h"

#include <gtest/gtest.h>

#include <random>

#include "QVCheckpoints.h"
#include "UnitsTestSupport.h"

namespace {

struct MaskCase {
  const char* Mask;
  const char* Name;
  bool Default;       // case-insensitive mode
  bool CaseSensitive; // the thread in case-sensitive mode
};

// TMaskObject: "[" literal first, then with sets where the mask has both brackets.
const MaskCase ObjectCases[] = {
    {"*.txt", "A.TXT", true, false},
    {"*.txt", "a.txt", true, true},
    {"*.txt", "a.txt.bak", false, false},
    {"*.txt", ".txt", true, true},
    {"*.do?", "Letter.DOC", true, false},
    {"*.do?", "letter.doc", true, true},
    {"*.do?", "letter.do", false, false},
    {"a?c", "abc", true, true},
    {"a?c", "ac", false, false},
    {"a?c", "aXc", true, true},
    {"?", "", false, false},
    {"*?", "", true, true}, // "*?" compiles like "*"
    {"*", "", true, true},
    {"*", "anything at all.x", true, true},
    {"abc*", "abc", true, true},
    {"abc*", "ABCdef", true, false},
    {"*abc", "xxabcabc", true, true},
    {"*backup*", "My BACKUP 2024.zip", true, false},
    {"*backup*", "my backup", true, true},
    {"*backup*", "backu", false, false},
    {"[a-c]*", "apple", true, true},
    {"[a-c]*", "Cherry", true, false},
    {"[a-c]*", "dates", false, false},
    {"*[!0-9]", "abc", true, true},
    {"*[!0-9]", "ab1", false, false},
    {"[!a]*", "Apple", false, true},
    {"f[12]*", "f[12].txt", true, true}, // first mask, "[" literal
    {"f[12]*", "f1.txt", true, true},    // second mask, a set
    {"f[12]*", "f3.txt", false, false},
    {"f[12].txt", "f[12].txt", true, true}, // no wildcard: a plain name
    {"f[12].txt", "F[12].TXT", true, false},
    {"f[12].txt", "f1.txt", false, false},
    {"[a-c-e]?", "dx", true, true}, // the range start stays after a range
    {"*.[jJ][pP]g", "IMG.JPG", true, false},
    {"*a*b*c", "aXbYc", true, true},
    {"*a*b*c", "aXcYb", false, false},
    {"**.txt", "x.txt", true, true},
    {"data_????.csv", "data_2024.csv", true, true},
    {"data_????.csv", "data_24.csv", false, false},
    // Unicode names: case folding beyond ASCII.
    {"\xC3\xBC"
     "bersicht*",
     "\xC3\x9C"
     "BERSICHT.pdf",
     true, false},
    {"*stra\xC3\x9F"
     "e",
     "Hauptstra\xC3\x9F"
     "e",
     true, true},
    {"[\xC3\xA0-\xC3\xA5]*", "\xC3\x84pfel", true, false},
    {"*.\xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82",
     "\xD0\xA4\xD0\x90\xD0\x99\xD0\x9B."
     "\xD0\xA2\xD0\x95\xD0\x9A\xD0\xA1\xD0\xA2",
     true, false},
    {"?\xE6\x96\x87*", "\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D.txt", true, true},
};

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, MaskObjectInBothModes) {
  const MaskCase& c = GetParam();
  {
    CaseSensitiveScope mode(false);
    TMaskObject m(U(c.Mask));
    EXPECT_EQ(m.Matches(U(c.Name)), c.Default) << c.Mask << " / " << c.Name;
  }
  {
    CaseSensitiveScope mode(true);
    TMaskObject m(U(c.Mask));
    EXPECT_EQ(m.Matches(U(c.Name)), c.CaseSensitive) << c.Mask << " / " << c.Name << " (cs)";
  }
}

TEST_P(MaskTable, WideMaskMatchesAgreesWithMaskObject) {
  const MaskCase& c = GetParam();
  for (bool cs : {false, true}) {
    CaseSensitiveScope mode(cs);
    const bool expected = cs ? c.CaseSensitive : c.Default;
    // Twice: the second call uses the thread's compiled form.
    EXPECT_EQ(WideMaskMatches(U(c.Name), U(c.Mask), true), expected) << c.Mask << " / " << c.Name;
    EXPECT_EQ(WideMaskMatches(U(c.Name), U(c.Mask), true), expected) << c.Mask << " / " << c.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MaskTable, ::testing::ValuesIn(ObjectCases));

TEST(WideMask, BracketsProcessedOrLiteral) {
  TWideMask literal(u"[ab]*", false, false);
  EXPECT_TRUE(literal.Matches(u"[ab]x"));
  EXPECT_FALSE(literal.Matches(u"ax"));
  TWideMask sets(u"[ab]*", true, false);
  EXPECT_TRUE(sets.Matches(u"Ax"));
  EXPECT_FALSE(sets.Matches(u"[ab]x"));
  TWideMask setsCs(u"[ab]*", true, true);
  EXPECT_FALSE(setsCs.Matches(u"Ax"));
  EXPECT_TRUE(setsCs.Matches(u"bx"));
}

TEST(WideMask, WithoutSetsTheFlagDecides) {
  CaseSensitiveScope mode(false);
  EXPECT_FALSE(WideMaskMatches(u"f1.txt", u"f[12]*", false));
  EXPECT_TRUE(WideMaskMatches(u"f1.txt", u"f[12]*", true));
  EXPECT_TRUE(WideMaskMatches(u"f[12].txt", u"f[12]*", false));
}

TEST(WideMask, CompiledStates) {
  TWideMask m(u"*?a?[bc]", true, false);
  ASSERT_EQ(m.FSize, 4); // a, ?, set, end ("*?" adds only the skip)
  EXPECT_TRUE(m.FWideMask[0].SkipTo);
  EXPECT_EQ(m.FWideMask[0].LoChar, u'a');
  EXPECT_EQ(m.FWideMask[0].UpChar, u'A');
  EXPECT_EQ(m.FWideMask[1].Kind, TMaskStateKind::AnyChar);
  EXPECT_EQ(m.FWideMask[2].Kind, TMaskStateKind::CharSet);
  EXPECT_TRUE(m.FWideMask[2].SetHas(u'C'));
  EXPECT_FALSE(m.FWideMask[2].SetHas(u'd'));
  EXPECT_EQ(m.FWideMask[3].LoChar, 0);
  EXPECT_FALSE(m.FWideMask[3].SkipTo);
  EXPECT_EQ(TWideMask(u"ab*", false, false).FSize, 3);
}

struct InvalidCase {
  const char* Mask;
  const char* Message;
};

const InvalidCase InvalidMasks[] = {
    {"*[]", "'*[]' is an invalid mask at (3)"},   {"*[-a]", "'*[-a]' is an invalid mask at (3)"},
    {"[abc", "'[abc' is an invalid mask at (5)"}, {"[a-", "'[a-' is an invalid mask at (4)"},
    {"x[!]", "'x[!]' is an invalid mask at (4)"},
};

TEST(WideMask, InvalidMasksRaiseWithPosition) {
  for (const InvalidCase& c : InvalidMasks) {
    try {
      TWideMask m(U(c.Mask), true, false);
      ADD_FAILURE() << c.Mask << " compiled";
    } catch (const EWideMaskException& e) {
      EXPECT_EQ(U8(e.Message()), c.Message);
    }
    // A mask object tries sets only when the mask holds both brackets.
    const UnicodeString mask = U(c.Mask);
    if (mask.find(u']') != UnicodeString::npos)
      EXPECT_THROW(TMaskObject{mask}, EWideMaskException) << c.Mask;
    else
      EXPECT_NO_THROW(TMaskObject{mask}) << c.Mask;
    EXPECT_FALSE(WideMaskMatches(u"a", U(c.Mask), true)) << c.Mask;
    // Without sets "[" is a plain character.
    EXPECT_NO_THROW(TWideMask(U(c.Mask), false, false)) << c.Mask;
  }
}

TEST(WideMask, ThirtyWildcardsAreTheLimit) {
  UnicodeString thirty, thirtyOne, name;
  for (int i = 0; i < 30; ++i) {
    thirty += u"*a";
    name += u"xa";
  }
  thirtyOne = thirty + u"*a";
  TMaskObject ok(thirty);
  EXPECT_TRUE(ok.Matches(name));
  EXPECT_FALSE(ok.Matches(name.substr(2)));
  EXPECT_THROW(TMaskObject{thirtyOne}, EWideMaskException);
  EXPECT_FALSE(WideMaskMatches(name + u"xa", thirtyOne, true));
  // A final "*" counts too.
  EXPECT_THROW(TMaskObject{thirty + u"*"}, EWideMaskException);
}

TEST(WideMask, CaseModeIsTakenAtCreation) {
  std::unique_ptr<TMaskObject> m;
  {
    CaseSensitiveScope mode(true);
    m = std::make_unique<TMaskObject>(u"*.TXT");
  }
  EXPECT_TRUE(m->FCaseSensitiveMode);
  EXPECT_FALSE(m->Matches(u"a.txt"));
  EXPECT_TRUE(m->Matches(u"a.TXT"));
  TMaskObject plain(u"Readme");
  EXPECT_TRUE(plain.Matches(u"README"));
}

TEST(WideMask, FlagsOfMaskObject) {
  TMaskObject a(u"sub/dir\\*.txt");
  EXPECT_TRUE(a.HasPathDelim);
  EXPECT_TRUE(a.HasWildCards);
  EXPECT_FALSE(a.HasBrackets);
  EXPECT_FALSE(a.CMask2);
  TMaskObject b(u"[x]");
  EXPECT_FALSE(b.HasPathDelim);
  EXPECT_FALSE(b.HasWildCards);
  EXPECT_TRUE(b.HasBrackets);
  EXPECT_TRUE(b.CMask2);
  EXPECT_EQ(b.WideMask, u"[x]");
}

TEST(WideMask, RecordsCheckpoints) {
  WideMaskMatches(u"abc", u"abc", false);
  EXPECT_EQ(CurrentCheckpointText(), u"MWMX1");
  WideMaskMatches(u"abc", u"a*", false);
  EXPECT_EQ(CurrentCheckpointText(), u"MWMX2");
}

// Full backtracking over the compiled states, as a reference for the
// matcher's shortcut of retrying only the latest "*".
bool ReferenceMatch(const TWideMask& M, int Si, const UnicodeString& N, size_t P) {
  const TMaskState& s = M.FWideMask[Si];
  const bool last = Si == M.FSize - 1;
  auto accepts = [&](size_t Q) {
    if (last) return Q == N.size();
    if (Q >= N.size()) return false;
    const char16_t c = N[Q];
    switch (s.Kind) {
    case TMaskStateKind::Literal:
      return c == s.LoChar || c == s.UpChar;
    case TMaskStateKind::AnyChar:
      return true;
    default:
      return s.SetHas(c) != s.Negate;
    }
  };
  for (size_t q = P; q <= N.size(); ++q) {
    if (accepts(q) && (last || ReferenceMatch(M, Si + 1, N, q + 1))) return true;
    if (!s.SkipTo) break;
  }
  return false;
}

TEST(WideMask, AgreesWithFullBacktracking) {
  std::mt19937 rng(12345);
  const char16_t maskChars[] = {u'a', u'b', u'A', u'*', u'?', u'*'};
  const char16_t nameChars[] = {u'a', u'b', u'B', u'c'};
  for (int round = 0; round < 4000; ++round) {
    UnicodeString mask, name;
    for (int i = std::uniform_int_distribution<int>(0, 7)(rng); i > 0; --i)
      mask += maskChars[rng() % std::size(maskChars)];
    if (rng() % 4 == 0) mask += u"[!a]";
    for (int i = std::uniform_int_distribution<int>(0, 9)(rng); i > 0; --i)
      name += nameChars[rng() % std::size(nameChars)];
    const bool cs = rng() % 2;
    TWideMask m(mask, true, cs);
    ASSERT_EQ(m.Matches(name), ReferenceMatch(m, 0, name, 0))
        << U8(mask) << " / " << U8(name) << " cs=" << cs;
  }
}

TEST(WideMask, PathologicalMaskStaysFast) {
  UnicodeString mask, name(5000, u'a');
  for (int i = 0; i < 30; ++i)
    mask += u"*a";
  mask += u"b";
  TWideMask m(mask, false, false);
  EXPECT_FALSE(m.Matches(name)); // would take forever with full backtracking
}

class TTagged : public TObject {
public:
  explicit TTagged(int* Counter) : FCounter(Counter) {}
  ~TTagged() override { ++*FCounter; }
  int* FCounter;
};

TEST(FreeStringListWithObjects, FreesObjectsAndList) {
  int freed = 0;
  auto* list = new TStringList();
  list->AddObject(u"*.txt", new TTagged(&freed));
  list->Add(u"no object");
  list->AddObject(u"*.doc", new TTagged(&freed));
  FreeStringListWithObjects(list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(freed, 2);
  FreeStringListWithObjects(list); // nothing for an unassigned list

  auto* owning = new TStringList(true);
  owning->AddObject(u"x", new TTagged(&freed));
  FreeStringListWithObjects(owning); // freed once, not twice
  EXPECT_EQ(freed, 3);
}

} // namespace
