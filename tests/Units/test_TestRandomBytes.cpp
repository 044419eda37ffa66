// The test helpers' random bytes: tests and stored expectations depend on
// them, so they stay std::mt19937_64's numbers, each's bytes lowest first.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "TestSupport.h"

namespace {

// The bytes as the helper made them inline.
std::string BytesOfTheStandardGenerator(size_t N, uint64_t Seed) {
  std::mt19937_64 Rng(Seed);
  std::string S(N, '\0');
  for (size_t i = 0; i < N; i += 8) {
    const uint64_t V = Rng();
    unsigned char B[8];
    for (size_t k = 0; k < 8; ++k)
      B[k] = static_cast<unsigned char>(V >> (8 * k));
    std::memcpy(S.data() + i, B, std::min<size_t>(8, N - i));
  }
  return S;
}

TEST(TestRandomBytes, SameBytesAsTheStandardGenerator) {
  // Sizes about the generator's state of 312 numbers and a partial last one.
  for (const uint64_t Seed : {uint64_t(0), uint64_t(1), uint64_t(5489), ~uint64_t(0)})
    for (const size_t N : {0, 1, 7, 8, 9, 2495, 2496, 2497, 100003})
      EXPECT_EQ(RandomBytes(N, Seed), BytesOfTheStandardGenerator(N, Seed))
          << "seed " << Seed << ", " << N << " bytes";
}

TEST(TestRandomBytes, TenThousandthNumberOfTheDefaultSeed) {
  // The value the C++ standard requires of mt19937_64's 10000th number.
  const std::string B = RandomBytes(80000, 5489);
  uint64_t V = 0;
  for (int k = 7; k >= 0; --k)
    V = V << 8 | static_cast<unsigned char>(B[79992 + size_t(k)]);
  EXPECT_EQ(V, 9981545732273789042ull);
}

} // namespace
