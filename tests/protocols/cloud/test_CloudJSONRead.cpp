// Reading the services' JSON replies: the whole numbers a reply gives as
// text.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "CloudJSONRead.h"

TEST(CloudJSONRead, DecimalsAreWholeNumbersThatFitOrMinusOne) {
  EXPECT_EQ(CloudDecimal(u"0"), 0);
  EXPECT_EQ(CloudDecimal(u"1048576"), 1048576);
  EXPECT_EQ(CloudDecimal(u"9223372036854775807"), std::numeric_limits<int64_t>::max());
  // No sign, no blank, no fraction, nothing empty.
  for (const char16_t* S : {u"", u"-1", u"+1", u" 1", u"1.5", u"12a", u"0x10"})
    EXPECT_EQ(CloudDecimal(S), -1) << UTF8Encode(UnicodeString(S));
  // Larger than a signed 64-bit number holds: never wrapped into another size.
  for (const char16_t* S : {u"9223372036854775808", u"9999999999999999999", u"18446744073709551621",
                            u"12345678901234567890"})
    EXPECT_EQ(CloudDecimal(S), -1) << UTF8Encode(UnicodeString(S));
}
