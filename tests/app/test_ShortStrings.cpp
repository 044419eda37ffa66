/*
 * Calls the short-string helpers on literal inputs and pins their edge results: empty text, no
 * match, letter case and a full string.
 */
#include <gtest/gtest.h>

#include "ShortStrings.h"

namespace {

TEST(AppShortStrings, ToBool) {
  for (const char* s : {"yes", "Ja", "1", "Y", "j"})
    EXPECT_TRUE(ShortStrToBool(s)) << s;
  // "True" counts as false, and a leading blank is not skipped.
  for (const char* s : {"True", "N", "0", "", " y"})
    EXPECT_FALSE(ShortStrToBool(s)) << s;
}

TEST(AppShortStrings, PosAndFirstChar) {
  EXPECT_EQ(ShortStrPos("c", "abc"), 3);
  // Holds the position found by the latest ShortStrPos call, so it must be read before the next
  // search.
  EXPECT_EQ(LastShortStrPos, 3);
  EXPECT_EQ(ShortStrPos("x", "abc"), 0);
  EXPECT_EQ(ShortStrPos("", "abc"), 1);
  EXPECT_EQ(ShortStrFirstChar(""), ' ');
  EXPECT_EQ(ShortStrFirstChar("q"), 'q');
  EXPECT_EQ(ShortStrUpperCase("dd.mmm"), "DD.MMM");
}

TEST(AppShortStrings, ReplaceKeepsTheCaseOfTheMatch) {
  // The match's first letter sets the case of the replacement's first letter: "mmm" replaced by
  // "MM" gives "mM". A replacement containing the search text is made once, even without
  // FirstOnly.
  struct {
    const char* S;
    const char* Find;
    const char* Repl;
    bool FirstOnly;
    const char* Want;
    bool Replaced;
  } cases[] = {
      {"dd-MMM-yyyy", "MMM", "MM", false, "dd-MM-yyyy", true},
      {"dd-mmm-yyyy", "MMM", "MM", false, "dd-mM-yyyy", true},
      {"MMM mmm", "MMM", "MM", false, "MM mM", true},
      {"MMM mmm", "MMM", "MM", true, "MM mmm", true},
      {"abc abc", "abc", "xabcx", false, "xabcx abc", true},
      {"1-2-3", "-", "/", false, "1/2/3", true},
      {"none", "x", "y", false, "none", false},
  };
  for (const auto& c : cases) {
    AnsiString s = c.S;
    EXPECT_EQ(ShortStrReplace(s, c.Find, c.Repl, c.FirstOnly), c.Replaced) << c.S;
    EXPECT_EQ(s, c.Want) << c.S;
  }
  EXPECT_EQ(ShortStrReplaced("a.b.c", ".", "::"), "a::b::c");
}

TEST(AppShortStrings, ReplaceStaysWithinCapacity) {
  // Doubling 200 letters would need 400; the result is cut at the capacity.
  AnsiString s(200, 'a');
  EXPECT_TRUE(ShortStrReplace(s, "a", "bb", false));
  EXPECT_EQ(s.size(), ShortStrCapacity);
  EXPECT_EQ(s.find('a'), AnsiString::npos);
}

} // namespace
