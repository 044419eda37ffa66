// Stored format: the substitution, the filler rule and the layout below are
// what existing configuration files were written with. Do not change them.
#include "QVScrambler.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "QVGlobal.h"

namespace {

// Letters rotate by 13 within their case; blank.."@" (33 characters) mirror
// around "0" (blank <-> "@", "!" <-> "?", ... "0" stays).
constexpr int ScrambleLetterShift = 13;
constexpr int ScramblePunctMirror = ' ' + '@';
// Computed filler: 'a' + (length * 7 + 3) mod 26.
constexpr int ScrambleFillerFactor = 7;
constexpr int ScrambleFillerOffset = 3;

int64_t ISqrt(int64_t N) {
  if (N <= 0) return 0;
  int64_t S = static_cast<int64_t>(std::sqrt(static_cast<double>(N)));
  while (S * S > N)
    --S;
  while ((S + 1) * (S + 1) <= N)
    ++S;
  return S;
}

char RandomFillerLetter() {
  thread_local std::mt19937 Gen{std::random_device{}()};
  return static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(Gen));
}

} // namespace

uint8_t ScrambleSubstituteByte(uint8_t B) {
  if (B >= 'A' && B <= 'Z') return static_cast<uint8_t>('A' + (B - 'A' + ScrambleLetterShift) % 26);
  if (B >= 'a' && B <= 'z') return static_cast<uint8_t>('a' + (B - 'a' + ScrambleLetterShift) % 26);
  if (B >= ' ' && B <= '@') return static_cast<uint8_t>(ScramblePunctMirror - B);
  return B;
}

char ScrambleComputedFiller(int32_t CurrentLength) {
  const int64_t L = CurrentLength < 0 ? 0 : CurrentLength;
  return static_cast<char>('a' + (L * ScrambleFillerFactor + ScrambleFillerOffset) % 26);
}

AnsiString ScrambleSquare(const AnsiString& S, bool RandomFiller) {
  const int64_t N = static_cast<int64_t>(S.size());
  const int64_t Side = ISqrt(N) + 1;
  const int64_t Total = Side * Side;
  // Filler goes in front, one letter at a time, each chosen for the length
  // the text has at that moment.
  AnsiString Filler(static_cast<size_t>(Total - N), 'a');
  for (int64_t k = 0; k < Total - N; ++k) {
    const int64_t Len = N + k;
    Filler[static_cast<size_t>(Total - N - 1 - k)] =
        RandomFiller ? RandomFillerLetter() : ScrambleComputedFiller(static_cast<int32_t>(Len));
  }
  const AnsiString T = Filler + S;
  AnsiString R(static_cast<size_t>(Total), '\0');
  for (int64_t i = 0; i < Total; ++i)
    R[static_cast<size_t>(i)] = static_cast<char>(ScrambleSubstituteByte(
        static_cast<uint8_t>(T[static_cast<size_t>((i % Side) * Side + i / Side)])));
  return R;
}

AnsiString UnscrambleSquare(const AnsiString& S, int32_t KeepCount) {
  const int64_t M = static_cast<int64_t>(S.size());
  const int64_t Side = ISqrt(M);
  // Not a square: it was never scrambled and cannot be restored.
  if (Side * Side != M) return S;
  AnsiString R(static_cast<size_t>(M), '\0');
  for (int64_t i = 0; i < M; ++i)
    R[static_cast<size_t>((i % Side) * Side + i / Side)] =
        static_cast<char>(ScrambleSubstituteByte(static_cast<uint8_t>(S[static_cast<size_t>(i)])));
  if (KeepCount > 0 && KeepCount < M) R.erase(0, static_cast<size_t>(M - KeepCount));
  return R;
}

AnsiString ScrambleSettingValue(const AnsiString& S, bool RandomFiller) {
  if (S.empty()) return S;
  if (S.size() > static_cast<size_t>(ScrambleMaxValueLength))
    throw ERangeError("Setting value too long to scramble: " + std::to_string(S.size()) +
                      " bytes (at most " + std::to_string(ScrambleMaxValueLength) + ")");
  char Suffix[8];
  std::snprintf(Suffix, sizeof Suffix, "%04d", static_cast<int>(S.size()));
  return ScrambleSquare(S + Suffix, RandomFiller);
}

AnsiString UnscrambleSettingValue(const AnsiString& S) {
  if (S.empty()) return S;
  const AnsiString U = UnscrambleSquare(S, 0);
  const size_t L = U.size();
  if (L < 4) return U;
  int64_t K = 0;
  for (size_t i = L - 4; i < L; ++i) {
    if (U[i] < '0' || U[i] > '9') return U; // no length suffix
    K = K * 10 + (U[i] - '0');
  }
  // The value must fit in front of the suffix; anything else was not ours.
  if (K <= 0 || K > static_cast<int64_t>(L) - 4) return U;
  return U.substr(L - 4 - static_cast<size_t>(K), static_cast<size_t>(K));
}

UnicodeString ScrambleSettingValueW(const UnicodeString& S, bool RandomFiller) {
  // The system code page is UTF-8 here.
  return AnsiBytesToWide(ScrambleSettingValue(UTF8Encode(S), RandomFiller));
}

UnicodeString UnscrambleSettingValueW(const UnicodeString& S) {
  return UTF8DecodeLenient(UnscrambleSettingValue(WideToAnsiBytes(S)));
}

bool IsScrambledSettingValue(const AnsiString& Raw) {
  const size_t L = Raw.size();
  const size_t Side = static_cast<size_t>(std::sqrt(static_cast<double>(L)));
  if (L < 5 || Side * Side != L) return false;
  const AnsiString Sq = UnscrambleSquare(Raw, 0);
  int64_t K = 0;
  for (size_t i = L - 4; i < L; ++i) {
    if (Sq[i] < '0' || Sq[i] > '9') return false;
    K = K * 10 + (Sq[i] - '0');
  }
  return K > 0 && K <= static_cast<int64_t>(L) - 4;
}
