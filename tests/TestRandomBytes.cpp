// RandomBytes of TestSupport.h, compiled optimised for every test program:
// the generator's calls at -O0 cost seconds of the sanitizer passes. The
// generator is std::mt19937_64's algorithm written out: the standard's
// template, shared with the unoptimised test files, would be linked from
// one of their copies (tests/Units/test_TestRandomBytes.cpp shows the
// numbers equal).
#include <cstdint>
#include <cstring>
#include <string>

namespace {

class TMersenneTwister64 {
public:
  explicit TMersenneTwister64(uint64_t Seed) {
    FState[0] = Seed;
    for (size_t i = 1; i < kN; ++i)
      FState[i] = 6364136223846793005ull * (FState[i - 1] ^ (FState[i - 1] >> 62)) + i;
  }
  uint64_t operator()() {
    if (FNext >= kN) Twist();
    uint64_t X = FState[FNext++];
    X ^= (X >> 29) & 0x5555555555555555ull;
    X ^= (X << 17) & 0x71D67FFFEDA60000ull;
    X ^= (X << 37) & 0xFFF7EEE000000000ull;
    return X ^ (X >> 43);
  }

private:
  static constexpr size_t kN = 312, kM = 156;
  void Twist() {
    for (size_t i = 0; i < kN; ++i) {
      const uint64_t X =
          (FState[i] & 0xFFFFFFFF80000000ull) | (FState[(i + 1) % kN] & 0x7FFFFFFFull);
      FState[i] = FState[(i + kM) % kN] ^ (X >> 1) ^ ((X & 1) ? 0xB5026F5AA96619E9ull : 0);
    }
    FNext = 0;
  }
  uint64_t FState[kN];
  size_t FNext = kN;
};

} // namespace

std::string RandomBytes(size_t N, uint64_t Seed) {
  TMersenneTwister64 Rng(Seed);
  std::string S(N, '\0');
  char* Out = S.data();
  for (size_t i = 0; i < N; i += 8) {
    const uint64_t V = Rng();
    unsigned char B[8];
    for (size_t k = 0; k < 8; ++k)
      B[k] = static_cast<unsigned char>(V >> (8 * k));
    std::memcpy(Out + i, B, N - i < 8 ? N - i : 8);
  }
  return S;
}
