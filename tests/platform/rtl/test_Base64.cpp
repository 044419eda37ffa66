// The one base64 encoder, by the known answers of RFC 4648 and the edges of
// the alphabet.
#include <gtest/gtest.h>

#include <string>

#include "Base64.h"

namespace {

TEST(Base64, KnownAnswers) {
  const std::pair<std::string, std::string> Cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string(3, '\0'), "AAAA"},
  };
  for (const auto& [In, Out] : Cases) {
    EXPECT_EQ(Base64Encode(In), Out) << In;
    EXPECT_EQ(Base64Encode(In.data(), In.size()), Out) << In;
    EXPECT_EQ(Base64Length(In.size()), Out.size()) << In;
  }
  EXPECT_EQ(Base64Encode(nullptr, 0), "");
  // Written in place up to the end it returns.
  std::string Buf(8, '.');
  const char* End = Base64EncodeInto(reinterpret_cast<const uint8_t*>("fooba"), 5, Buf.data());
  EXPECT_EQ(End - Buf.data(), 8);
  EXPECT_EQ(Buf, "Zm9vYmE=");
}

} // namespace
