// Base-224 number fields, number and size texts, small text routines.
#include "QVUtilsNumbers.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "DateUtils.h"
#include "Hex.h"
#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"

uint8_t FileSizeUnit = 0;

namespace {

constexpr int64_t Base = 224;
constexpr double TimeUnitsPerDay = 9676800.0; // 86400 s x 112
constexpr double TenthsPerDay = 864000.0;
constexpr int64_t TenthsThreshold = 5000000000LL;

thread_local int32_t ThreadLastPos = 0;

// Leading blanks and control characters do not count as content.
bool BlankField(const AnsiString& S) {
  for (char c : S)
    if (static_cast<unsigned char>(c) > 32) return false;
  return true;
}

// Whole-text decimal number with "." as separator (the locale's separator has
// been turned into "." before): optional blanks, sign, digits, fraction,
// exponent.
bool ParseFloatStrict(const UnicodeString& S, double& Value) {
  UnicodeString T = Trim(S);
  if (T.empty()) return false;
  std::string A;
  A.reserve(T.size());
  for (char16_t c : T) {
    if (c > 127) return false;
    A.push_back(static_cast<char>(c));
  }
  size_t start = 0;
  bool negative = false;
  if (A[0] == '+' || A[0] == '-') {
    negative = A[0] == '-';
    start = 1;
  }
  if (start >= A.size() || A[start] == '+' || A[start] == '-') return false;
  double v = 0;
  const char* first = A.data() + start;
  const char* last = A.data() + A.size();
  auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != last) return false;
  if (!std::isfinite(v)) return false;
  Value = negative ? -v : v;
  return true;
}

// "." and "," both accepted: with both present the leftmost ones are
// thousands separators; the first one left is the decimal separator.
UnicodeString NormaliseSeparators(UnicodeString S, char16_t DecimalSep) {
  for (;;) {
    size_t dot = S.find(u'.');
    size_t comma = S.find(u',');
    if (dot == UnicodeString::npos || comma == UnicodeString::npos) break;
    S.erase(std::min(dot, comma), 1);
  }
  size_t p = S.find_first_of(u".,");
  if (p != UnicodeString::npos) S[p] = DecimalSep;
  return S;
}

double StrToFloatAnySepImpl(const UnicodeString& S, double Default, char16_t DecimalSep) {
  UnicodeString T = NormaliseSeparators(S, DecimalSep);
  // The conversion reads the locale's separator; "." then stands for it.
  if (DecimalSep != u'.') {
    if (T.find(u'.') != UnicodeString::npos) return Default;
    for (char16_t& c : T)
      if (c == DecimalSep) c = u'.';
  }
  double v = 0;
  return ParseFloatStrict(T, v) ? v : Default;
}

} // namespace

// ---- Base-224 fields ----

AnsiString IntToBase224Chars(int32_t Value) {
  return IntToBase224CharsN(Value, 3);
}

int32_t Base224CharsToInt(const AnsiString& S) {
  return static_cast<int32_t>(Base224CharsToIntN(S, 3, 0, -1, 0));
}

AnsiString IntToBase224CharsN(int64_t Value, int Width) {
  AnsiString R;
  if (Width <= 0) return R;
  R.reserve(static_cast<size_t>(Width));
  for (int i = 0; i < Width; ++i) {
    R.push_back(static_cast<char>(32 + Value % Base));
    Value /= Base;
  }
  return R;
}

int64_t Base224CharsToIntN(const AnsiString& S, int Width, int64_t Min, int64_t Max,
                           int64_t Default) {
  if (BlankField(S)) return 0;
  if (Width < 0 || S.size() != static_cast<size_t>(Width)) return Default;
  int64_t n = 0;
  for (size_t i = S.size(); i-- > 0;) {
    unsigned code = static_cast<unsigned char>(S[i]);
    if (code <= 31) continue;
    int64_t m = 0;
    if (__builtin_mul_overflow(n, Base, &m) ||
        __builtin_add_overflow(m, static_cast<int64_t>(code - 32), &n))
      return Default;
  }
  if (n < Min || (Min < Max && n > Max)) return Default;
  return n;
}

AnsiString TimeOfDayToBase224Chars(TDateTime D, bool HasTime) {
  if (!HasTime) return AnsiString(3, ' ');
  double frac = D - std::trunc(D);
  int64_t u = static_cast<int64_t>(std::trunc(frac * TimeUnitsPerDay));
  if (u == 0) u = static_cast<int64_t>(TimeUnitsPerDay);
  return IntToBase224CharsN(u, 3);
}

TDateTime Base224CharsToTimeOfDay(const AnsiString& S, bool& HasTime) {
  if (BlankField(S)) {
    HasTime = false;
    return 0.0;
  }
  HasTime = true;
  int64_t n = S.size() == 3 ? Base224CharsToIntN(S, 3, 0, -1, 0) : 0;
  double v = static_cast<double>(n) / TimeUnitsPerDay;
  return v - std::trunc(v);
}

AnsiString DateTimeToBase224Chars(TDateTime D) {
  return IntToBase224CharsN(static_cast<int64_t>(std::trunc(D * TenthsPerDay)), 5);
}

TDateTime Base224CharsToDateTime(const AnsiString& S, bool Tenths) {
  if (BlankField(S)) return 0.0;
  int64_t n = S.size() == 5 ? Base224CharsToIntN(S, 5, 0, -1, 0) : 0;
  if (!Tenths && n < TenthsThreshold) return (static_cast<double>(n) + 0.5) / SecsPerDay;
  return std::trunc(static_cast<double>(n) / 10.0 + 0.5) / SecsPerDay;
}

AnsiString SingleToBase224Chars(float Value) {
  return IntToBase224CharsN(std::bit_cast<int32_t>(Value), 5);
}

float Base224CharsToSingle(const AnsiString& S) {
  int64_t n = Base224CharsToIntN(S, 5, 0, -1, 0);
  if (n > INT32_MAX || n < INT32_MIN)
    throw ERangeError(U("Base-224 value out of range for a single: ") + IntToStr(n));
  return std::bit_cast<float>(static_cast<int32_t>(n));
}

// ---- Number texts ----

double StrToFloatAnySep(const UnicodeString& S) {
  return StrToFloatAnySepDef(S, 0.0);
}

double StrToFloatAnySepDef(const UnicodeString& S, double Default) {
  return StrToFloatAnySepImpl(S, Default, FormatSettings.DecimalSeparator);
}

double StrToFloatAnySepAnsi(const AnsiString& S) {
  return StrToFloatAnySepAnsiDef(S, 0.0);
}

double StrToFloatAnySepAnsiDef(const AnsiString& S, double Default) {
  // The 8-bit conversion takes the low byte of the locale's separator.
  char16_t sep = static_cast<char16_t>(FormatSettings.DecimalSeparator & 0xFF);
  return StrToFloatAnySepImpl(AnsiBytesToWide(S), Default, sep);
}

UnicodeString SizeText(int64_t Size, bool ShowBytes, uint8_t Mode) {
  if (Size < 0) return u" unbekannt ";
  UnicodeString R;
  try {
    if (Mode == 0) Mode = FileSizeUnit;
    if (Mode == 5) Mode = 0;
    auto num = [](double v) { return FloatToStrGrouped(v / 1000.0, 5, 3); };
    const double size = static_cast<double>(Size);
    if (Mode == 1 || Mode == 2 || (Mode == 0 && Size < 1024000000LL)) {
      if (Mode == 2 || (Mode == 0 && Size >= 1000000))
        R = num(size / 1024.0) + u" kB";
      else
        R = num(size) + (ShowBytes ? u" Bytes" : u"   ");
    } else {
      double g = size / 1073741824.0;
      if (Mode == 4 || (Mode == 0 && (g >= 9.99 || g == std::trunc(g))))
        R = num(g) + u" GB";
      else
        R = num(g * 1024.0) + u" MB";
    }
  } catch (...) {
    return UnicodeString();
  }
  if (R.compare(0, 2, u"0.") == 0) R.erase(0, 2);
  while (!R.empty() && R[0] == u'0' && Trim(R).size() >= 2)
    R.erase(0, 1);
  return R;
}

// ---- Small text routines ----

int32_t PosRemembered(const UnicodeString& Sub, const UnicodeString& S) {
  ThreadLastPos = Sub.empty() ? 1 : Pos(Sub, S);
  return ThreadLastPos;
}

int32_t PosRememberedAnsi(const AnsiString& Sub, const AnsiString& S) {
  ThreadLastPos = Sub.empty() ? 1 : Pos(Sub, S);
  return ThreadLastPos;
}

int32_t LastRememberedPos() {
  return ThreadLastPos;
}

UnicodeString TextBeforeFirstDot(const UnicodeString& S) {
  size_t p = S.find(u'.');
  return p == UnicodeString::npos ? S : S.substr(0, p);
}

// Relative paths come with "\" (stored Windows forms) or "/" (local here).
UnicodeString FirstPathSegment(const UnicodeString& RelPath, const UnicodeString& Default) {
  UnicodeString S = RelPath;
  if (!S.empty() && (S[0] == u'\\' || S[0] == u'/')) S.erase(0, 1);
  if (S.empty()) return Default;
  size_t p = S.find_first_of(u"\\/");
  return p == UnicodeString::npos ? S : S.substr(0, p);
}

AnsiString StripURLPortAnsi(const AnsiString& URL) {
  size_t p = URL.find("://");
  if (p == AnsiString::npos) return URL;
  size_t hostStart = p + 3; // 0-based index of the host's first character
  size_t e = URL.find('/', hostStart);
  if (e == AnsiString::npos) e = URL.size();
  for (size_t k = 1; k <= 6 && e >= k + 1 && e - k > hostStart; ++k) {
    size_t i = e - k;
    char c = URL[i];
    if (c >= '0' && c <= '9') continue;
    if (c == ':') {
      AnsiString digits = URL.substr(i + 1, e - i - 1);
      if (digits.empty()) break;
      long v = std::stol(digits);
      if (v >= 1 && v <= 99999) return URL.substr(0, i) + URL.substr(e);
    }
    break;
  }
  return URL;
}

AnsiString HttpsToHttpAnsi(const AnsiString& URL) {
  if (UpperCaseAnsi(URL.substr(0, 6)) == "HTTPS:") return "http:" + URL.substr(6);
  return URL;
}

UnicodeString PercentEscapeQuotes(const UnicodeString& S) {
  UnicodeString R;
  R.reserve(S.size());
  for (char16_t c : S) {
    if (c == u'"')
      R += u"%22";
    else if (c == u'%')
      R += u"%25";
    else
      R.push_back(c);
  }
  return R;
}

UnicodeString PercentDecodeChars(const UnicodeString& S) {
  UnicodeString T = S;
  size_t i = 0;
  while (i < T.size()) {
    if (T[i] != u'%') {
      ++i;
      continue;
    }
    const int Hi = i + 2 < T.size() ? HexDigitValue(T[i + 1]) : -1;
    const int Lo = Hi >= 0 ? HexDigitValue(T[i + 2]) : -1;
    if (Lo >= 0) {
      int v = Hi * 16 + Lo;
      if (v == 0) {
        ++i; // %00 stays as it is
        continue;
      }
      T[i] = static_cast<char16_t>(v);
      T.erase(i + 1, 2);
    } else {
      T[i] = u' ';
      T.erase(i + 1, std::min<size_t>(2, T.size() - i - 1));
    }
    ++i;
  }
  return T;
}
