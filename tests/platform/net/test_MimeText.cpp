// The MIME pieces the mail client and the mailbox side share, by known
// answers computed by hand: the date in either zone, base64 in lines, and
// which file names get the UTF-8 form.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "MimeText.h"
#include "TestSupport.h"

namespace {

TEST(MimeText, DateInGmtOrLocalTimeWithItsOffset) {
  const std::time_t A = 1798623005; // 2026-12-30 09:30:05 GMT
  const std::time_t B = 1798765323; // 2027-01-01 01:02:03 GMT
  {
    TScopedTimeZone Z("QVT-05:30");
    EXPECT_EQ(MimeDate(A, TMimeZone::Gmt), "Wed, 30 Dec 2026 09:30:05 +0000");
    EXPECT_EQ(MimeDate(A, TMimeZone::Local), "Wed, 30 Dec 2026 15:00:05 +0530");
  }
  {
    TScopedTimeZone Z("QVT+03:15");
    EXPECT_EQ(MimeDate(B, TMimeZone::Gmt), "Fri, 01 Jan 2027 01:02:03 +0000");
    EXPECT_EQ(MimeDate(B, TMimeZone::Local), "Thu, 31 Dec 2026 21:47:03 -0315");
  }
}

TEST(MimeText, Base64Lines) {
  const std::pair<std::string, std::string> Lines[] = {
      {"", ""},
      {"abcd", "YWJjZA==\r\n"},
      {std::string(57, '\xff'), std::string(76, '/') + "\r\n"},
      {std::string(58, '\xff'), std::string(76, '/') + "\r\n/w==\r\n"},
      {std::string(114, '\xff'), std::string(76, '/') + "\r\n" + std::string(76, '/') + "\r\n"},
  };
  for (const auto& [In, Out] : Lines) {
    std::string S = "head";
    AppendMimeBase64Lines(S, In);
    EXPECT_EQ(S, "head" + Out) << In.size();
  }
  EXPECT_EQ(MimeRandomHex(16).size(), 32u);
  EXPECT_EQ(MimeRandomHex(40).size(), 64u);
  EXPECT_NE(MimeRandomHex(16), MimeRandomHex(16));
}

TEST(MimeText, FileNameFormsAndEncodedWords) {
  using F = TMimeNameForm;
  EXPECT_EQ(MimeFileNameParams("name", "a\"b.txt", F::ExtendedWhenNotAscii), "name=\"a_b.txt\"");
  EXPECT_EQ(MimeFileNameParams("name", "a\"b.txt", F::ExtendedWhenReplaced),
            "name=\"a_b.txt\";\r\n name*=UTF-8''a%22b.txt");
  for (F Form : {F::ExtendedWhenNotAscii, F::ExtendedWhenReplaced}) {
    EXPECT_EQ(MimeFileNameParams("filename", "x y.txt", Form), "filename=\"x y.txt\"");
    EXPECT_EQ(MimeFileNameParams("filename", "\xC3\xA4.txt", Form),
              "filename=\"__.txt\";\r\n filename*=UTF-8''%C3%A4.txt");
  }
  // Split between UTF-8 sequences: 60 bytes of "ü" make 44 and 16.
  std::string U;
  for (int i = 0; i < 30; ++i)
    U += "\xC3\xBC";
  EXPECT_EQ(MimeEncodedWords(U),
            "=?UTF-8?B?w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7w=?="
            "\r\n =?UTF-8?B?w7zDvMO8w7zDvMO8w7zDvA==?=");
}

} // namespace
