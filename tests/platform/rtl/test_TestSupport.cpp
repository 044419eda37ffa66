// The shared test helpers that other tests lean on to fail: a helper that
// always agreed would make their checks empty.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

// Each pattern meets texts that it must find and near misses that it must not. The end anchor
// means the end of the whole text: a line break followed by "more" does not satisfy it.
TEST(RegexSearch, MatchesAnchorsAndGroups) {
  struct TCase {
    const char* Text;
    const char* Pattern;
    bool Found;
  } const Cases[] = {
      {"a\n12:34:56 dup-B\n", "(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} dup-B\n", true},
      {"12:34:56 dup-B\n", "(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} dup-B\n", true},
      {"x12:34:56 dup-B\n", "(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} dup-B\n", false},
      {"12:3:56 dup-B\n", "[0-9]{2}:[0-9]{2}:[0-9]{2} dup-B", false},
      {"end\r\n", "end\r\n$", true},
      {"end\r\nmore", "end\r\n$", false},
      {"{AB}", "^\\{[A-F]{2}\\}$", true},
      {"{AB}x", "^\\{[A-F]{2}\\}$", false},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(RegexSearch(C.Text, C.Pattern), C.Found) << C.Text << " ~ " << C.Pattern;

  std::vector<std::string> G;
  ASSERT_TRUE(RegexSearch("Number of threads: 17\r\n", "threads: ([0-9]+)\r\n", &G));
  // Entry 0 is the whole match and the groups follow, so one group gives two entries.
  ASSERT_EQ(G.size(), 2u);
  EXPECT_EQ(G[1], "17");
  // A malformed pattern throws, so it cannot pass for "not found".
  EXPECT_THROW(RegexSearch("x", "(unclosed"), std::invalid_argument);
}
