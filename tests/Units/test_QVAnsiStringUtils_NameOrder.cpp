/*
 * Pins down two orders for file names: one that ignores case and treats composed and decomposed
 * forms as equal, and a stricter one that keeps distinct names apart. Tables fix single results,
 * then generated pairs, shuffles and triples check that both behave as consistent orders for
 * sorting. CompareNames is tested as the switch between them, driven by a mode that belongs to the
 * calling thread. The zero-terminated variants get the same kind of checks.
 */
#include "QVAnsiStringUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "UnitsTestSupport.h"

namespace {

struct OrderCase {
  UnicodeString a, b;
  // Compared exactly and negated for the swapped call, so the functions must return -1, 0 or 1 and
  // not just any number with the right sign.
  int expected;
};

TEST(CompareNamesSortOrder, Table) {
  const OrderCase cases[] = {
      {u"abc", u"ABD", -1},
      {u"File.txt", u"file.TXT", 0},
      {u"a", u"ab", -1},
      {u"", u"", 0},
      {u"", u"a", -1},
      {u"a b", u"a_b", -1},      // blank before "_" by the locale
      {u"a_b", u"aab", -1},      // "_" against a letter: the locale decides
      {u"A_", u"b", -1},         // letters compare by upper-cased code
      {u"file10", u"file9", -1}, // digits one by one, no number order
      {u"Zebra", u"zebra", 0},
      {u"\u00E9.txt", u"e.txt", 1},
      {u"\u00C9T\u00C9", u"\u00E9t\u00E9", 0},
      {u"Zebra", u"\u00E9clair", 1}, // accented e sorts with e, before z
      {u"r\u00E9sum\u00E9", u"resume", 1},
      {u"a~", u"aa", -1}, // "~" is above "z": the locale puts it before letters
      {UnicodeString(u"a\x01", 2), u"a ", -1}, // control characters by code
      {u"x.TXT", u"x.txt", 0},
      {u"IMG_0001.JPG", u"img_0002.jpg", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareNamesSortOrder(c.a, c.b), c.expected) << U8(c.a) << " / " << U8(c.b);
    // Swapping the arguments must flip the sign; a sort relies on that, and each row tests it
    // without a second entry.
    EXPECT_EQ(CompareNamesSortOrder(c.b, c.a), -c.expected) << U8(c.b) << " / " << U8(c.a);
  }
}

TEST(CompareNamesSortOrder, ComposedEqualsDecomposed) {
  const UnicodeString composed = u"Caf\u00E9.txt";
  // Differs from the composed name in case as well, so the comparison of the normalised forms has
  // to ignore case too.
  const UnicodeString decomposed = u"cafe\u0301.TXT";
  bool flag = false;
  EXPECT_EQ(CompareNamesSortOrder(composed, decomposed, false, &flag), 0);
  EXPECT_TRUE(flag);
  // Cleared again so that the value left by the first call cannot satisfy the next check.
  flag = false;
  EXPECT_EQ(CompareNamesSortOrder(decomposed, composed, false, &flag), 0);
  EXPECT_TRUE(flag);
  // The no-recheck flag compares the names as they are.
  EXPECT_NE(CompareNamesSortOrder(composed, decomposed, true, &flag), 0);
  // The flag was still true from the call before, so this shows that the function writes false and
  // does not just leave it alone.
  EXPECT_FALSE(flag);
  // Equal names are not "equal after normalisation".
  flag = true;
  // The flag reports only equality that was found through normalisation. These names match
  // directly, so it must come back false although it went in true.
  EXPECT_EQ(CompareNamesSortOrder(composed, composed, false, &flag), 0);
  EXPECT_FALSE(flag);
}

TEST(CompareNamesSortOrder, NormalizationSwitchedOff) {
  NormalizationOff off;
  const UnicodeString composed = u"Caf\u00E9";
  const UnicodeString decomposed = u"Cafe\u0301";
  bool flag = true;
  // The sign itself is left open. What counts is that the names differ and that the swapped call
  // gives the opposite sign.
  const int r = CompareNamesSortOrder(composed, decomposed, false, &flag);
  EXPECT_NE(r, 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(CompareNamesSortOrder(decomposed, composed), -r);
}

// Case decides only between names that are otherwise the same: "a" comes before "A", yet "A" still
// comes before "b". A comparison by character code would put all the capitals first.
TEST(CompareNamesSortOrderSimple, Table) {
  const OrderCase cases[] = {
      {u"abc", u"abc", 0},
      {u"a", u"A", -1}, // lower case first
      {u"A", u"b", -1},
      {u"B", u"a", 1},
      {u"File", u"file", 1},
      {u"a", u"ab", -1},
      {u"e", u"\u00E9", -1},
      {u"\u00E9", u"f", -1},
      {UnicodeString(u"a\x1F", 2), u"a ", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareNamesSortOrderSimple(c.a, c.b), c.expected) << U8(c.a) << " / " << U8(c.b);
    EXPECT_EQ(CompareNamesSortOrderSimple(c.b, c.a), -c.expected) << U8(c.b) << " / " << U8(c.a);
  }
  EXPECT_NE(CompareNamesSortOrderSimple(u"abc", u"ABC"), 0);
}

// Distinct names that the locale calls equal would be one file to a merge:
// they must still be ordered, in both modes.
TEST(NameOrder, DistinctNamesNeverEqual) {
  // Each pair is two different strings that look alike, differ by an invisible character or are
  // equivalent in Unicode. The last pair is two lone surrogates, which are not valid text but
  // still need an order.
  const std::pair<UnicodeString, UnicodeString> pairs[] = {
      {u"\u00C5", u"\u212B"},        // A with ring / Angstrom sign
      {u"a\u200Bb", u"a\u200Cb"},    // zero-width space / non-joiner
      {u"x\u00ADy", u"xy"},          // soft hyphen
      {u"Caf\u00E9", u"Cafe\u0301"}, // composed / decomposed
      {u"\uFF41", u"a"},             // full-width a
      {UnicodeString(1, char16_t(0xD800)), UnicodeString(1, char16_t(0xDC00))},
  };
  for (const auto& [a, b] : pairs) {
    // Which name comes first is not fixed here, only that one does and that swapping reverses it.
    const int s = CompareNamesSortOrderSimple(a, b);
    EXPECT_NE(s, 0) << U8(a) << " / " << U8(b);
    EXPECT_EQ(CompareNamesSortOrderSimple(b, a), -s);
  }
  // Case-insensitive: only case variants and canonical equivalents are equal.
  EXPECT_NE(CompareNamesSortOrder(u"a\u200Bb", u"a\u200Cb"), 0);
  // Full-width "a" is only a compatibility variant, which form C does not fold, so the two names
  // stay apart. The Angstrom sign below is a canonical equivalent and does fold.
  EXPECT_NE(CompareNamesSortOrder(u"\uFF41", u"a"), 0);
  EXPECT_EQ(CompareNamesSortOrder(u"\u00C5", u"\u212B"), 0); // same in form C
}

TEST(CompareNames, FollowsThreadMode) {
  {
    CaseSensitiveScope cs(false);
    EXPECT_EQ(CompareNames(u"a", u"A"), 0);
    EXPECT_EQ(CompareNames(u"Caf\u00E9", u"cafe\u0301"), 0);
  }
  {
    CaseSensitiveScope cs(true);
    EXPECT_EQ(CompareNames(u"a", u"A"), -1);
    // The same kind of pair that was equal in the block above must now be ordered, because the
    // case-sensitive mode does not treat equivalent forms as equal.
    EXPECT_NE(CompareNames(u"Caf\u00E9", u"Cafe\u0301"), 0);
    EXPECT_EQ(CompareNames(u"same", u"same"), 0);
  }
}

TEST(CompareNames, ModeIsPerThreadUnderLoad) {
  // Atomic because all four workers may count errors at the same time.
  std::atomic<int> wrong{0};
  auto worker = [&](bool caseSensitive) {
    // Set once per thread, before the loop. If the mode were shared, the last thread to set it
    // would decide for all, and workers of the other kind would count wrong results.
    SetCaseSensitiveMode(caseSensitive);
    for (int i = 0; i < 20000; ++i) {
      // The names differ only in case, so the result is zero in one mode and non-zero in the
      // other, which reveals the mode in use.
      const int r = CompareNames(u"Report.TXT", u"report.txt");
      if ((caseSensitive && r == 0) || (!caseSensitive && r != 0)) ++wrong;
    }
  };
  std::thread a(worker, true), b(worker, false), c(worker, true), d(worker, false);
  // All four joins come before the counter is read, so no worker can still add to it; destroying a
  // thread that was not joined would end the program.
  a.join();
  b.join();
  c.join();
  d.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CompareNamesSortOrderP, ZeroTerminated) {
  EXPECT_EQ(CompareNamesSortOrderP(u"abc", u"ABC"), 0);
  EXPECT_EQ(CompareNamesSortOrderP(u"ab", u"abc"), -1);
  EXPECT_EQ(CompareNamesSortOrderP(u"abd", u"ABC"), 1);
  // A null pointer compares like an empty string.
  EXPECT_EQ(CompareNamesSortOrderP(nullptr, u""), 0);
  EXPECT_EQ(CompareNamesSortOrderPCase(u"abc", u"abc"), 0);
  EXPECT_EQ(CompareNamesSortOrderPCase(u"abc", u"ABC"), -1);
  EXPECT_EQ(CompareNamesSortOrderPCase(u"abc", u"ab"), 1);
  EXPECT_EQ(CompareNamesSortOrderPCase(u"\u00C5", u"\u212B"),
            -CompareNamesSortOrderPCase(u"\u212B", u"\u00C5"));
  EXPECT_NE(CompareNamesSortOrderPCase(u"\u00C5", u"\u212B"), 0);
}

// Every pair of printable ASCII characters: the table-driven fast path gives
// what the locale comparison of the two characters gives.
TEST(NameOrder, AsciiFastPathMatchesLocale) {
  // Spaces, digits and letters are the characters whose mutual order comes from their upper-cased
  // codes; a pair with any other character takes its expected result from the locale.
  auto isPlain = [](char16_t c) {
    return c == u' ' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') ||
           (c >= u'a' && c <= u'z');
  };
  auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  auto sgn = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
  for (char16_t a = 32; a < 128; ++a)
    for (char16_t b = 32; b < 128; ++b) {
      // With equal characters the two names are identical, so there is no order to check.
      if (a == b) continue;
      // The tested character sits between an equal "x" and "y", so the functions meet it inside a
      // name, while the expected value comes from the two characters alone.
      const UnicodeString sa = {u'x', a, u'y'}, sb = {u'x', b, u'y'};
      int ci;
      if (isPlain(a) && isPlain(b)) {
        ci = sgn(int(upper(a)) - int(upper(b)));
      } else {
        ci = CompareTextLocale(UnicodeString(1, a), UnicodeString(1, b));
        // On a locale tie the lower-cased codes decide, not the upper-cased ones used above. The
        // choice matters for codes 91 to 96, which lie between "Z" and "a": "_" is 95, below "a"
        // (97) but above "A" (65).
        if (ci == 0) ci = sgn(int(lower(a)) - int(lower(b)));
      }
      int cs = CompareStrLocale(UnicodeString(1, a), UnicodeString(1, b));
      // The case-sensitive order falls back to the raw codes, which differ for two different
      // characters, so the expected value is never 0.
      if (cs == 0) cs = sgn(int(a) - int(b));
      ASSERT_EQ(CompareNamesSortOrder(sa, sb), ci) << int(a) << " " << int(b);
      ASSERT_EQ(CompareNamesSortOrderSimple(sa, sb), cs) << int(a) << " " << int(b);
    }
}

// Combines 32 stems with 6 endings into 192 names. They include case variants, composed and
// decomposed forms, other scripts and the empty name, so the case-insensitive order meets many
// names it calls equal.
std::vector<UnicodeString> SampleNames() {
  const UnicodeString stems[] = {u"report",
                                 u"Report",
                                 u"REPORT",
                                 u"r\u00E9sum\u00E9",
                                 u"resume",
                                 u"Resume",
                                 u"re\u0301sume\u0301",
                                 u"file_1",
                                 u"file-1",
                                 u"file 1",
                                 u"file10",
                                 u"File9",
                                 u"a",
                                 u"A",
                                 u"\u00C5ngstr\u00F6m",
                                 u"\u212Bngstr\u00F6m",
                                 u"zebra",
                                 u"\u00E9clair",
                                 u"~tmp",
                                 u"_hidden",
                                 u"[x]",
                                 u"{y}",
                                 u"Stra\u00DFe",
                                 u"STRASSE",
                                 u"\u00FCber",
                                 u"ue",
                                 u"x\u200By",
                                 u"xy",
                                 u"\u0418\u0432\u0430\u043D",
                                 u"\u6587\u4EF6",
                                 u"\U0001F600",
                                 u""};
  const UnicodeString exts[] = {u"", u".txt", u".TXT", u".jpg", u".tar.gz", u"~"};
  std::vector<UnicodeString> names;
  for (const auto& s : stems)
    for (const auto& e : exts)
      names.push_back(s + e);
  return names;
}

// Sorts the sample with the given comparison and then tests every pair, not just neighbours,
// because an order that is not transitive can look right between neighbours and still fail further
// apart.
void CheckTotalOrder(int (*Cmp)(const UnicodeString&, const UnicodeString&)) {
  std::vector<UnicodeString> names = SampleNames();
  // The fixed seed repeats the same shuffles on each run with the same library, so a failure can
  // be reproduced.
  std::mt19937 rng(12345);
  std::shuffle(names.begin(), names.end(), rng);
  std::vector<UnicodeString> sorted = names;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const UnicodeString& x, const UnicodeString& y) { return Cmp(x, y) < 0; });
  const size_t n = sorted.size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      const int r = Cmp(sorted[i], sorted[j]);
      // For i equal to j this demands r == -r, so each name must also compare equal to itself.
      ASSERT_EQ(r, -Cmp(sorted[j], sorted[i])) << U8(sorted[i]) << " / " << U8(sorted[j]);
      if (i < j) {
        ASSERT_LE(r, 0) << U8(sorted[i]) << " / " << U8(sorted[j]);
      }
    }
  // A second shuffle sorts to the same sequence, up to names the order calls
  // equal.
  std::vector<UnicodeString> again = names;
  std::shuffle(again.begin(), again.end(), rng);
  std::stable_sort(again.begin(), again.end(),
                   [&](const UnicodeString& x, const UnicodeString& y) { return Cmp(x, y) < 0; });
  // The two sequences may hold different names at one index, such as "report.txt" and
  // "report.TXT", so they are matched with the comparison and not with ==.
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(Cmp(sorted[i], again[i]), 0) << i;
}

// CompareNamesSortOrder takes further optional parameters, and default arguments are not part of a
// function pointer's type, so this wrapper supplies the two-argument form the checks expect.
int CINoFlag(const UnicodeString& a, const UnicodeString& b) {
  return CompareNamesSortOrder(a, b);
}

TEST(NameOrder, TotalOrderOnShuffledSampleCaseInsensitive) {
  CheckTotalOrder(CINoFlag);
}
TEST(NameOrder, TotalOrderOnShuffledSampleCaseSensitive) {
  CheckTotalOrder(CompareNamesSortOrderSimple);
}

TEST(NameOrder, TransitiveOnTriples) {
  std::vector<UnicodeString> names = SampleNames();
  std::vector<UnicodeString> every3rd;
  // A step of 3 leaves 64 of the 192 names, which cuts the triples from about 7 million to 262144
  // per comparison. With 6 endings per stem, each stem stays in with "" and ".jpg".
  for (size_t i = 0; i < names.size(); i += 3)
    every3rd.push_back(names[i]);
  names = every3rd;
  for (auto cmp : {CINoFlag, &CompareNamesSortOrderSimple})
    for (const auto& a : names)
      for (const auto& b : names) {
        const int ab = cmp(a, b);
        // Pairs in the wrong order are skipped; the loops reach them again with the two names
        // swapped.
        if (ab > 0) continue;
        for (const auto& c : names) {
          const int bc = cmp(b, c);
          if (bc > 0) continue;
          const int ac = cmp(a, c);
          ASSERT_LE(ac, 0) << U8(a) << " <= " << U8(b) << " <= " << U8(c);
          // One strict step makes the whole chain strict. If a equals b and b is before c, a must
          // be before c as well, otherwise equal names would not be interchangeable in a sort.
          if (ab < 0 || bc < 0) {
            ASSERT_LT(ac, 0) << U8(a) << " " << U8(b) << " " << U8(c);
          }
        }
      }
}

} // namespace
