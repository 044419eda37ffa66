// A library loaded on first use: its functions once it is there, and an
// error naming the library, what needs it and the function when it is not.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>

#include "LazyLibrary.h"

namespace {

TEST(LazyLibrary, LoadsOnTheFirstCallAndFindsItsFunctions) {
  // This object belongs to this test alone, so Loaded() starts out false whatever other tests have
  // opened.
  static TLazyLibrary Z("libz.so.1", "compression");
  EXPECT_FALSE(Z.Loaded());
  // decltype takes just the function's type from the zlib header, without calling or linking to
  // it; the address comes from the library opened at run time.
  const auto Version = LazySymbol<decltype(&zlibVersion)>(Z, "zlibVersion");
  EXPECT_TRUE(Z.Loaded());
  ASSERT_NE(Version, nullptr);
  EXPECT_EQ(Version()[0], ZLIB_VERSION[0]);
  const auto Crc = LazySymbol<decltype(&crc32)>(Z, "crc32");
  // The array also holds a terminating zero, so the length 9 limits the checksum to the digits.
  const Bytef Text[] = "123456789";
  EXPECT_EQ(Crc(0, Text, 9), 0xCBF43926u);
}

TEST(LazyLibrary, AMissingLibraryOrFunctionFailsTheCallByName) {
  static TLazyLibrary Missing("libqv-not-installed.so.7", "the tests' feature");
  // The second round shows that a failed load is not remembered as a success: the same error comes
  // again.
  for (int Try = 0; Try < 2; ++Try) {
    try {
      Missing.Symbol("anything");
      FAIL() << "no error";
    } catch (const ELibraryMissing& E) {
      const std::string What = E.what();
      EXPECT_NE(What.find("libqv-not-installed.so.7"), std::string::npos) << What;
      EXPECT_NE(What.find("the tests' feature"), std::string::npos) << What;
    }
    EXPECT_FALSE(Missing.Loaded());
  }
  static TLazyLibrary Z("libz.so.1", "compression");
  try {
    Z.Symbol("qv_no_such_function");
    FAIL() << "no error";
  } catch (const ELibraryMissing& E) {
    EXPECT_NE(std::string(E.what()).find("qv_no_such_function"), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find("libz.so.1"), std::string::npos) << E.what();
  }
  // A missing function does not undo the load, so other symbols stay available.
  EXPECT_TRUE(Z.Loaded());
}

} // namespace
