/*
 * Implements byte-string helpers (integer parsing, searching, quoting, locale-aware comparison)
 * together with the string lists and the string-backed stream that build on them. TAnsiStrings
 * derives text, delimited and name/value access from primitives such as Get, Insert and Delete;
 * TAnsiStringList provides these over a vector and adds sorting, duplicate handling and change
 * events. List comparisons normally end in CollateUTF8, which uses two ICU collators opened on
 * first use. Edits that belong together run between BeginUpdate and EndUpdate, so that a list
 * reports them as one change. The free position functions count from 1 and return 0 for no match.
 */
#include "QVAnsiStrings.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>

#include "QVStream.h"

// ===========================================================================
// Numbers

namespace {

// Returns -1 for a byte that is no digit in the chosen base, which ParseInteger takes as the end
// of the number. 'b' gives 11 with Hex set and -1 without it.
int DigitValue(char C, bool Hex) {
  if (C >= '0' && C <= '9') return C - '0';
  if (Hex) {
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  }
  return -1;
}

// The platform's integer syntax. Decimal numbers must fit the signed range;
// hexadecimal ones may use the whole unsigned range (and wrap, as "$FFFFFFFF"
// gives -1). Value receives what was read up to the first invalid byte.
template <class T> bool ParseInteger(const AnsiString& S, T& Value) {
  using UT = std::make_unsigned_t<T>;
  // Only leading spaces are skipped. A trailing one is an invalid byte, so "12 " leaves 12 in
  // Value but returns false.
  size_t i = 0;
  const size_t n = S.size();
  while (i < n && S[i] == ' ')
    ++i;
  bool Neg = false;
  // The sign comes before the base prefix: "-$10" gives -16, while "$-10" fails at the '-'.
  if (i < n && (S[i] == '+' || S[i] == '-')) {
    Neg = S[i] == '-';
    ++i;
  }
  bool Hex = false;
  if (i < n && S[i] == '$') {
    Hex = true;
    ++i;
  } else if (i + 1 < n && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
    Hex = true;
    i += 2;
  }
  // A negative decimal may be larger by one, because the lowest signed value has no positive
  // counterpart: for int32_t the limit is 2147483647, or 2147483648 after a minus sign.
  const UT Limit = Hex ? std::numeric_limits<UT>::max()
                       : static_cast<UT>(std::numeric_limits<T>::max()) + (Neg ? 1 : 0);
  const UT Base = Hex ? 16 : 10;
  UT Acc = 0;
  bool Any = false;
  bool Ok = true;
  for (; i < n; ++i) {
    const int D = DigitValue(S[i], Hex);
    // Tests Acc * Base + D against Limit without computing the product, which could wrap. With
    // Limit 2147483647 and Acc 214748364, the digit 7 gives a quotient of 214748364 and passes;
    // the digit 8 gives 214748363 and stops the loop.
    if (D < 0 || Acc > (Limit - static_cast<UT>(D)) / Base) {
      Ok = false;
      break;
    }
    Acc = Acc * Base + static_cast<UT>(D);
    // At least one digit is required, so an empty string, "-" or "$" fails with Value 0.
    Any = true;
  }
  // Negating in the unsigned type avoids signed overflow for the lowest value. This assignment is
  // reached on every path, which lets the callers below pass an uninitialized variable.
  Value = static_cast<T>(Neg ? static_cast<UT>(UT(0) - Acc) : Acc);
  return Ok && Any;
}

[[noreturn]] void RaiseNotAnInteger(const AnsiString& S) {
  throw EConvertError(u"'" + UTF8DecodeLenient(S) + u"' is not a valid integer value");
}

} // namespace

AnsiString IntToAnsiStr(int32_t Value) {
  return std::to_string(Value);
}

AnsiString IntToAnsiStr64(int64_t Value) {
  return std::to_string(Value);
}

// Digits is a minimum width, not a limit: 255 with 4 digits gives "00FF". A negative value is
// printed from its unsigned form, so -1 gives "FFFFFFFF".
AnsiString IntToHexAnsi(int32_t Value, int Digits) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "%X", static_cast<uint32_t>(Value));
  AnsiString R(Buf);
  if (Digits > static_cast<int>(R.size())) R.insert(0, Digits - R.size(), '0');
  return R;
}

int32_t AnsiStrToIntChecked(const AnsiString& S) {
  int32_t V;
  if (!ParseInteger(S, V)) RaiseNotAnInteger(S);
  return V;
}

int64_t AnsiStrToInt64(const AnsiString& S) {
  int64_t V;
  if (!ParseInteger(S, V)) RaiseNotAnInteger(S);
  return V;
}

// Value is overwritten even when the result is false; it then holds what was read before the
// invalid byte.
bool TryAnsiStrToInt(const AnsiString& S, int32_t& Value) {
  return ParseInteger(S, Value);
}

bool TryAnsiStrToInt64(const AnsiString& S, int64_t& Value) {
  return ParseInteger(S, Value);
}

// Default replaces the partial value that ParseInteger leaves on failure: "12x" with Default 7
// gives 7, not 12.
int32_t AnsiStrToIntDef(const AnsiString& S, int32_t Default) {
  int32_t V;
  return ParseInteger(S, V) ? V : Default;
}

int64_t AnsiStrToInt64Def(const AnsiString& S, int64_t Default) {
  int64_t V;
  return ParseInteger(S, V) ? V : Default;
}

// ===========================================================================
// Searching

const char* StrPosAnsi(const char* Str, const char* SubStr) {
  if (Str == nullptr) return nullptr;
  // An empty pattern and a miss both return a pointer to the terminating NUL, so the result is
  // null only when Str is.
  if (SubStr == nullptr || *SubStr == 0) return Str + std::strlen(Str);
  const char* P = std::strstr(Str, SubStr);
  return P ? P : Str + std::strlen(Str);
}

// Gives the same results as StrPosAnsi for a miss, an empty pattern and a null Str.
const char16_t* StrPosW(const char16_t* Str, const char16_t* SubStr) {
  if (Str == nullptr) return nullptr;
  const std::u16string_view S(Str);
  if (SubStr == nullptr || *SubStr == 0) return Str + S.size();
  const size_t P = S.find(SubStr);
  return Str + (P == std::u16string_view::npos ? S.size() : P);
}

// Start and the result count bytes from 1, and a Start below 1 is raised to 1. Searching "b" in
// "abcb" from 3 begins at offset 2, finds offset 3 and returns 4.
int StrPosFromAnsi(const AnsiString& Pattern, const AnsiString& S, int Start) {
  if (Pattern.empty()) return 0;
  if (Start < 1) Start = 1;
  if (static_cast<size_t>(Start) > S.size()) return 0;
  const size_t P = S.find(Pattern, Start - 1);
  return P == AnsiString::npos ? 0 : static_cast<int>(P) + 1;
}

int PosFromAnsi(const UnicodeString& Pattern, const UnicodeString& S, int Start) {
  if (Pattern.empty()) return 0;
  if (Start < 1) Start = 1;
  if (static_cast<size_t>(Start) > S.size()) return 0;
  const size_t P = S.find(Pattern, Start - 1);
  return P == UnicodeString::npos ? 0 : static_cast<int>(P) + 1;
}

// Searching for NUL in a string that holds none returns the length plus 1: "abc" gives 4.
int PosCharZAnsi(char C, const AnsiString& S) {
  // c_str() is terminated, so index size() is the NUL.
  const char* P = S.c_str();
  for (size_t i = 0; i <= S.size(); ++i)
    if (P[i] == C) return static_cast<int>(i) + 1;
  return 0;
}

// Returns the start of the last match. Overlapping matches count, so "aa" in "aaa" gives 2.
int LastPosAnsi(const AnsiString& Pattern, const AnsiString& S) {
  if (Pattern.empty() || Pattern.size() > S.size()) return 0;
  const size_t P = S.rfind(Pattern);
  return P == AnsiString::npos ? 0 : static_cast<int>(P) + 1;
}

// An empty StartMarker means from the beginning and an empty EndMarker means to the end, whereas a
// marker that is given but not found yields an empty result. For "a[b]c" with "[" and "]", From is
// 2, E is 3 and the result is "b".
UnicodeString TextBetween(const UnicodeString& S, const UnicodeString& StartMarker,
                          const UnicodeString& EndMarker) {
  size_t From = 0;
  if (!StartMarker.empty()) {
    const size_t P = S.find(StartMarker);
    if (P == UnicodeString::npos) return UnicodeString();
    From = P + StartMarker.size();
  }
  if (EndMarker.empty()) return S.substr(From);
  // Searching from From skips end markers that occur before or inside the start marker, and lets
  // both markers be the same text.
  const size_t E = S.find(EndMarker, From);
  if (E == UnicodeString::npos) return UnicodeString();
  return S.substr(From, E - From);
}

UnicodeString TextBetweenUTF8(const UTF8String& S, const UnicodeString& StartMarker,
                              const UnicodeString& EndMarker) {
  return TextBetween(UTF8DecodeLenient(S), StartMarker, EndMarker);
}

const char* StrScanAnsi(const char* Str, char C) {
  if (Str == nullptr) return nullptr;
  for (;; ++Str) {
    // C is compared before the end is tested, so searching for NUL returns the terminator instead
    // of null.
    if (*Str == C) return Str;
    if (*Str == 0) return nullptr;
  }
}

namespace {

// Length of the UTF-8 sequence starting at S[i]; 1 for a single byte or a
// byte that does not start a well-formed sequence.
size_t Utf8SequenceLength(const AnsiString& S, size_t i) {
  const auto B = static_cast<unsigned char>(S[i]);
  size_t Len = 1;
  // These ranges leave out 0xC0, 0xC1 and everything above 0xF4, which never begin well-formed
  // UTF-8, as well as the trail bytes 0x80 to 0xBF.
  if (B >= 0xC2 && B <= 0xDF)
    Len = 2;
  else if (B >= 0xE0 && B <= 0xEF)
    Len = 3;
  else if (B >= 0xF0 && B <= 0xF4)
    Len = 4;
  // A sequence cut off by the end of the string counts as a single byte, which also keeps the loop
  // below within S.
  if (Len == 1 || i + Len > S.size()) return 1;
  for (size_t k = 1; k < Len; ++k)
    if ((static_cast<unsigned char>(S[i + k]) & 0xC0) != 0x80) return 1;
  return Len;
}

} // namespace

int LastDelimiterAnsi(const AnsiString& Delimiters, const AnsiString& S) {
  // The system code page is UTF-8: the bytes inside a multi-byte sequence
  // are its trail bytes.
  int Result = 0;
  for (size_t i = 0; i < S.size();) {
    if (Delimiters.find(S[i]) != AnsiString::npos) Result = static_cast<int>(i) + 1;
    // The step is at least 1, so the loop always advances. In "é;" the first character takes two
    // bytes, the next test is at offset 2 and ';' is reported as position 3.
    i += Utf8SequenceLength(S, i);
  }
  return Result;
}

// ===========================================================================
// Case, trimming, quoting, comparison

// Mapping only the ASCII letters of the UTF-16 form and converting back
// changes exactly the ASCII letter bytes of UTF-8, so this works on the
// bytes directly (and leaves bytes that are not valid UTF-8 intact).
AnsiString AnsiUpperCaseASCII(const AnsiString& S) {
  AnsiString R = S;
  for (char& C : R)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 32);
  return R;
}

AnsiString AnsiLowerCaseASCII(const AnsiString& S) {
  AnsiString R = S;
  for (char& C : R)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return R;
}

AnsiString TrimAnsi(const AnsiString& S) {
  size_t B = 0, E = S.size();
  // Every byte from 0 to 32 counts as blank, control characters included. The cast matters where
  // char is signed: the bytes of a multi-byte UTF-8 character would be negative there and would be
  // trimmed away.
  while (B < E && static_cast<unsigned char>(S[B]) <= 32)
    ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 32)
    --E;
  return S.substr(B, E - B);
}

AnsiString TrimLeftAnsi(const AnsiString& S) {
  size_t B = 0;
  while (B < S.size() && static_cast<unsigned char>(S[B]) <= 32)
    ++B;
  return S.substr(B);
}

// Src is advanced past the closing quote so that the caller can go on parsing there; without an
// opening quote it stays put and the result is empty. From "a""b",c with a double quote as Quote,
// the result is a"b and Src points to the comma.
AnsiString ExtractQuotedStrAnsi(const char*& Src, char Quote) {
  AnsiString R;
  if (Src == nullptr || *Src != Quote || Quote == 0) return R;
  ++Src;
  while (*Src != 0) {
    if (*Src == Quote) {
      if (Src[1] == Quote) {
        R += Quote;
        Src += 2;
        continue;
      }
      ++Src;
      return R;
    }
    R += *Src++;
  }
  return R; // no closing quote: everything up to the end
}

AnsiString DequotedStrAnsi(const AnsiString& S, char Quote) {
  const char* P = S.c_str();
  AnsiString R = ExtractQuotedStrAnsi(P, Quote);
  // Text that is not enclosed in quotes comes back unchanged: abc has no opening quote, and "abc
  // lacks the closing one although the extraction returned abc. The quoted empty string "" has
  // quotes at both ends and gives an empty result.
  if ((R.empty() || *P == 0) && !S.empty() && (S.front() != Quote || S.back() != Quote)) return S;
  return R;
}

namespace {

// Secondary strength ignores case but tells accents apart; tertiary strength tells case apart as
// well. Either pointer may be null, and CollateUTF8 then compares bytes.
struct TAnsiCollators {
  UCollator* IgnoreCase = nullptr;
  UCollator* WithCase = nullptr;
};

UCollator* OpenCollator(const char* Locale, UCollationStrength Strength) {
  UErrorCode E = U_ZERO_ERROR;
  UCollator* C = ucol_open(Locale, &E);
  if (U_FAILURE(E)) {
    // ICU functions return at once when passed a failing status, so it has to be reset before the
    // root collator is tried.
    E = U_ZERO_ERROR;
    C = ucol_open("", &E);
    if (U_FAILURE(E)) return nullptr;
  }
  ucol_setStrength(C, Strength);
  return C;
}

// Collators of the user's locale, opened once; comparing through a shared
// collator is safe from many threads.
const TAnsiCollators& AnsiCollators() {
  // The initializer of a function-local static runs once even if several threads arrive together;
  // the others wait until both collators are ready.
  static const TAnsiCollators C = [] {
    AnsiString Loc = uloc_getDefault();
    // Without a locale ICU picks its POSIX tailoring, which orders by code
    // point and keeps cases apart; the root order is the sensible default.
    if (Loc.empty() || Loc == "c" || Loc.rfind("en_US_POSIX", 0) == 0) Loc.clear();
    TAnsiCollators R;
    R.IgnoreCase = OpenCollator(Loc.c_str(), UCOL_SECONDARY);
    R.WithCase = OpenCollator(Loc.c_str(), UCOL_TERTIARY);
    return R;
  }();
  return C;
}

int CollateUTF8(UCollator* Coll, const AnsiString& S1, const AnsiString& S2) {
  if (Coll != nullptr) {
    UErrorCode E = U_ZERO_ERROR;
    const UCollationResult R = ucol_strcollUTF8(Coll, S1.data(), static_cast<int32_t>(S1.size()),
                                                S2.data(), static_cast<int32_t>(S2.size()), &E);
    if (U_SUCCESS(E)) return R == UCOL_LESS ? -1 : (R == UCOL_GREATER ? 1 : 0);
  }
  // Reached without a collator or when ICU reports an error. The byte order used then tells case
  // apart for both callers. As in the ICU branch, the result is reduced to -1, 0 or 1.
  const int C = S1.compare(S2);
  return C < 0 ? -1 : (C > 0 ? 1 : 0);
}

} // namespace

int AnsiCompareTextA(const AnsiString& S1, const AnsiString& S2) {
  return CollateUTF8(AnsiCollators().IgnoreCase, S1, S2);
}

int AnsiCompareStrA(const AnsiString& S1, const AnsiString& S2) {
  return CollateUTF8(AnsiCollators().WithCase, S1, S2);
}

// ===========================================================================
// TAnsiStrings

namespace {

[[noreturn]] void ListIndexError(int Index) {
  throw EStringListError("List index out of bounds (" + std::to_string(Index) + ")");
}

[[noreturn]] void SortedListError() {
  throw EStringListError("Operation not allowed on sorted list");
}

// Reads of an out-of-range index are forgiven in production; under a
// debugger they raise to show the caller's mistake.
void SoftIndexError(int Index) {
  // Returns normally when no debugger is attached, so a caller must follow it with a neutral
  // result of its own.
  if (IsDebuggerPresent()) ListIndexError(Index);
}

// The enumerators serve as bit numbers in FDefined, where a set bit means that the property
// already has a value.
constexpr TAnsiStringsDefinedSet Bit(TAnsiStringsDefined D) {
  return static_cast<TAnsiStringsDefinedSet>(1u << D);
}

} // namespace

AnsiString TAnsiStringsEnumerator::GetCurrent() const {
  return FStrings->Get(FIndex);
}

bool TAnsiStringsEnumerator::MoveNext() {
  // The count is read again on each call, and FIndex moves only if another item follows, so items
  // added during the enumeration are reached too.
  const bool R = FIndex < FStrings->GetCount() - 1;
  if (R) ++FIndex;
  return R;
}

TAnsiStrings::~TAnsiStrings() = default;

char TAnsiStrings::Delimiter() const {
  // The default is filled in on the first read, which is why a const getter writes to the object.
  // The getters for the quote character, separator, line break and strict mode work the same way.
  if (!(FDefined & Bit(sdDelimiter))) {
    FDefined |= Bit(sdDelimiter);
    FDelimiter = ',';
  }
  return FDelimiter;
}

void TAnsiStrings::SetDelimiter(char Value) {
  FDefined |= Bit(sdDelimiter);
  FDelimiter = Value;
}

char TAnsiStrings::QuoteChar() const {
  if (!(FDefined & Bit(sdQuoteChar))) {
    FDefined |= Bit(sdQuoteChar);
    FQuoteChar = '"';
  }
  return FQuoteChar;
}

void TAnsiStrings::SetQuoteChar(char Value) {
  FDefined |= Bit(sdQuoteChar);
  FQuoteChar = Value;
}

char TAnsiStrings::NameValueSeparator() const {
  if (!(FDefined & Bit(sdNameValueSeparator))) {
    FDefined |= Bit(sdNameValueSeparator);
    FNameValueSeparator = '=';
  }
  return FNameValueSeparator;
}

void TAnsiStrings::SetNameValueSeparator(char Value) {
  FDefined |= Bit(sdNameValueSeparator);
  FNameValueSeparator = Value;
}

AnsiString TAnsiStrings::LineBreak() const {
  if (!(FDefined & Bit(sdLineBreak))) {
    FDefined |= Bit(sdLineBreak);
    FLineBreak = "\r\n";
  }
  return FLineBreak;
}

void TAnsiStrings::SetLineBreak(const AnsiString& Value) {
  FDefined |= Bit(sdLineBreak);
  FLineBreak = Value;
}

bool TAnsiStrings::StrictDelimiter() const {
  if (!(FDefined & Bit(sdStrictDelimiter))) {
    FDefined |= Bit(sdStrictDelimiter);
    FStrictDelimiter = false;
  }
  return FStrictDelimiter;
}

void TAnsiStrings::SetStrictDelimiter(bool Value) {
  FDefined |= Bit(sdStrictDelimiter);
  FStrictDelimiter = Value;
}

void TAnsiStrings::Assign(const TAnsiStrings* Source) {
  // Clear below would empty the source if it were this same list.
  if (Source == nullptr || Source == this) return;
  BeginUpdate();
  try {
    Clear();
    // FDefined is copied along with the values, so properties still unset in the source stay unset
    // here and take their defaults later.
    FDefined = Source->FDefined;
    FNameValueSeparator = Source->FNameValueSeparator;
    FQuoteChar = Source->FQuoteChar;
    FDelimiter = Source->FDelimiter;
    FLineBreak = Source->FLineBreak;
    FStrictDelimiter = Source->FStrictDelimiter;
    AddStrings(Source);
  } catch (...) {
    // The update count must be brought back on failure too, otherwise the list would stay silent
    // from then on.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// The base class stores no objects: this returns null and PutObject ignores its argument. A
// descendant that keeps only strings can still use AddObject, Exchange and Move.
TObject* TAnsiStrings::GetObject(int) const {
  return nullptr;
}

AnsiString TAnsiStrings::GetTextStr() const {
  const AnsiString LB = LineBreak();
  const int N = GetCount();
  AnsiString R;
  // The break follows every item, the last included: "a" and "b" give "a\r\nb\r\n". SetTextStr
  // takes a final break as the end of the last line, so the same two items come back.
  for (int i = 0; i < N; ++i) {
    R += Get(i);
    R += LB;
  }
  return R;
}

void TAnsiStrings::Put(int Index, const AnsiString& S) {
  // The object has to be fetched before Delete, which removes the item it belongs to.
  TObject* O = GetObject(Index);
  Delete(Index);
  InsertObject(Index, S, O);
}

void TAnsiStrings::PutObject(int, TObject*) {}

void TAnsiStrings::SetCapacity(int) {}

void TAnsiStrings::SetTextStr(const AnsiString& Value) {
  BeginUpdate();
  try {
    Clear();
    // A NUL byte ends the text.
    const char* P = Value.c_str();
    const AnsiString LB = LineBreak();
    if (LB == "\r\n") {
      // CR LF, a lone CR and a lone LF all end a line. The order of the two tests makes CR LF one
      // break: "a\r\nb" gives two items, whereas "a\n\rb" gives an empty one in between.
      while (*P != 0) {
        const char* Start = P;
        while (*P != 0 && *P != '\n' && *P != '\r')
          ++P;
        Add(AnsiString(Start, P - Start));
        if (*P == '\r') ++P;
        if (*P == '\n') ++P;
      }
    } else if (!LB.empty()) {
      while (*P != 0) {
        const char* Start = P;
        // With a custom line break only its exact bytes split the text; other CR and LF bytes are
        // ordinary content.
        while (*P != 0 && std::strncmp(P, LB.c_str(), LB.size()) != 0)
          ++P;
        Add(AnsiString(Start, P - Start));
        if (*P != 0) P += LB.size();
      }
    } else if (*P != 0) {
      // An empty line break leaves nothing to split at, so the whole text becomes one item.
      Add(AnsiString(P));
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TAnsiStrings::SetUpdateState(bool) {}

int TAnsiStrings::CompareStrings(const AnsiString& S1, const AnsiString& S2) const {
  return AnsiCompareTextA(S1, S2);
}

int TAnsiStrings::Add(const AnsiString& S) {
  const int R = GetCount();
  Insert(R, S);
  return R;
}

int TAnsiStrings::AddObject(const AnsiString& S, TObject* AObject) {
  const int R = Add(S);
  PutObject(R, AObject);
  return R;
}

void TAnsiStrings::AddStrings(const TAnsiStrings* Strings) {
  if (Strings == nullptr) return;
  BeginUpdate();
  try {
    // The count is fixed before the loop, so an unsorted list added to itself gains one copy of
    // its items and the loop ends.
    const int N = Strings->GetCount();
    for (int i = 0; i < N; ++i)
      AddObject(Strings->Get(i), Strings->GetObject(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TAnsiStrings::Exchange(int Index1, int Index2) {
  // The first item is about to be overwritten, so its string and object are saved. The objects are
  // moved separately because Put keeps the one already at the index.
  TObject* TempObject = GetObject(Index1);
  const AnsiString TempString = Get(Index1);
  Put(Index1, Get(Index2));
  PutObject(Index1, GetObject(Index2));
  Put(Index2, TempString);
  PutObject(Index2, TempObject);
}

std::unique_ptr<char[]> TAnsiStrings::GetText() const {
  const AnsiString T = GetTextStr();
  // The extra byte takes the terminating NUL. The caller becomes the owner of the buffer.
  std::unique_ptr<char[]> R(new char[T.size() + 1]);
  std::memcpy(R.get(), T.c_str(), T.size() + 1);
  return R;
}

int TAnsiStrings::IndexOf(const AnsiString& S) const {
  const int N = GetCount();
  for (int i = 0; i < N; ++i)
    if (CompareStrings(Get(i), S) == 0) return i;
  return -1;
}

AnsiString TAnsiStrings::ExtractName(const AnsiString& S) const {
  const size_t P = S.find(NameValueSeparator());
  return P == AnsiString::npos ? AnsiString() : S.substr(0, P);
}

int TAnsiStrings::IndexOfName(const AnsiString& Name) const {
  const char Sep = NameValueSeparator();
  const int N = GetCount();
  for (int i = 0; i < N; ++i) {
    const AnsiString S = Get(i);
    const size_t P = S.find(Sep);
    // Items without a separator have no name and are skipped, even when the whole item equals
    // Name.
    if (P != AnsiString::npos && CompareStrings(S.substr(0, P), Name) == 0) return i;
  }
  return -1;
}

int TAnsiStrings::IndexOfObject(const TObject* AObject) const {
  const int N = GetCount();
  for (int i = 0; i < N; ++i)
    if (GetObject(i) == AObject) return i;
  return -1;
}

void TAnsiStrings::InsertObject(int Index, const AnsiString& S, TObject* AObject) {
  Insert(Index, S);
  PutObject(Index, AObject);
}

void TAnsiStrings::LoadFromFile(const UnicodeString& FileName) {
  // fmShareDenyWrite: Linux has no share modes, the flag documents intent.
  TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&Stream);
}

void TAnsiStrings::LoadFromStream(TStream* Stream) {
  BeginUpdate();
  try {
    // Read to the end rather than trusting Size: not every stream can seek.
    AnsiString Data;
    char Buf[65536];
    for (;;) {
      // A short read does not end the loop; only zero or a negative count does. The list still has
      // its old items here, since SetTextStr clears it only after all data has arrived.
      const int32_t Got = Stream->Read(Buf, sizeof Buf);
      if (Got <= 0) break;
      Data.append(Buf, Got);
    }
    SetTextStr(Data);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TAnsiStrings::LoadFromStream(TQVStream* Stream) {
  BeginUpdate();
  try {
    const int64_t Size = Stream->GetSize() - Stream->GetPosition();
    AnsiString Data;
    if (Size > 0) {
      Data.resize(static_cast<size_t>(Size));
      int64_t Done = 0;
      while (Done < Size) {
        // Read takes a 32-bit count, so a large stream is read in parts of at most 1 GiB.
        const int32_t Part = static_cast<int32_t>(std::min<int64_t>(Size - Done, 1 << 30));
        const int32_t Got = Stream->Read(Data.data() + Done, Part);
        if (Got <= 0) break;
        Done += Got;
      }
      // The buffer was sized in advance. If the stream ended early, the unread rest is cut off.
      Data.resize(static_cast<size_t>(Done));
    }
    SetTextStr(Data);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TAnsiStrings::Move(int CurIndex, int NewIndex) {
  if (CurIndex == NewIndex) return;
  BeginUpdate();
  try {
    // NewIndex refers to the list after the removal: moving 0 to 2 in a, b, c deletes a and
    // inserts it at 2 of b, c, giving b, c, a.
    const AnsiString TempString = Get(CurIndex);
    TObject* TempObject = GetObject(CurIndex);
    Delete(CurIndex);
    InsertObject(NewIndex, TempString, TempObject);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TAnsiStrings::SaveToFile(const UnicodeString& FileName) {
  TFileStream Stream(FileName, fmCreate);
  SaveToStream(&Stream);
}

void TAnsiStrings::SaveToStream(TStream* Stream) const {
  const AnsiString T = GetTextStr();
  if (!T.empty()) Stream->WriteBuffer(T.data(), static_cast<int32_t>(T.size()));
}

void TAnsiStrings::SetText(const char* Text) {
  SetTextStr(Text ? AnsiString(Text) : AnsiString());
}

void TAnsiStrings::BeginUpdate() {
  // SetUpdateState runs only at the outermost level, here before the increment and in EndUpdate
  // after the decrement. TAnsiStringList therefore finds the count at zero both times and can fire
  // its events.
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

void TAnsiStrings::EndUpdate() {
  --FUpdateCount;
  if (FUpdateCount == 0) SetUpdateState(false);
}

AnsiString TAnsiStrings::Names(int Index) const {
  return ExtractName(Get(Index));
}

AnsiString TAnsiStrings::Values(const AnsiString& Name) const {
  // A missing name and a name with an empty value both give an empty result; IndexOfName tells
  // them apart.
  const int I = IndexOfName(Name);
  if (I < 0) return AnsiString();
  // After the stored name's separator: the locale order may find a name
  // whose byte length differs from the one asked for.
  const AnsiString S = Get(I);
  return S.substr(S.find(NameValueSeparator()) + 1);
}

void TAnsiStrings::SetValues(const AnsiString& Name, const AnsiString& Value) {
  int I = IndexOfName(Name);
  // An empty Value removes the entry. For a new name an empty item is added first to obtain an
  // index for Put: "a" and "1" then give "a=1" with the default separator.
  if (!Value.empty()) {
    if (I < 0) I = Add(AnsiString());
    Put(I, Name + NameValueSeparator() + Value);
  } else if (I >= 0) {
    Delete(I);
  }
}

AnsiString TAnsiStrings::ValueFromIndex(int Index) const {
  if (Index < 0) return AnsiString();
  const AnsiString S = Get(Index);
  const size_t Skip = Names(Index).size() + 1;
  return Skip < S.size() ? S.substr(Skip) : AnsiString();
}

void TAnsiStrings::SetValueFromIndex(int Index, const AnsiString& Value) {
  if (!Value.empty()) {
    if (Index < 0) Index = Add(AnsiString());
    Put(Index, Names(Index) + NameValueSeparator() + Value);
  } else if (Index >= 0) {
    Delete(Index);
  }
}

AnsiString TAnsiStrings::DelimitedText() const {
  const char Quote = QuoteChar();
  const char Delim = Delimiter();
  const bool Strict = StrictDelimiter();
  const int N = GetCount();
  // A single empty item is written as two quotes, since an empty text stands for a list without
  // items.
  if (N == 1 && Get(0).empty()) return AnsiString(2, Quote);
  AnsiString R;
  for (int i = 0; i < N; ++i) {
    AnsiString S = Get(i);
    // Quote an item holding the quote, the delimiter or (unless strict) a
    // blank or control character before its end or first NUL.
    const char* P = S.c_str();
    while (*P != 0 && *P != Quote && *P != Delim &&
           (Strict || static_cast<unsigned char>(*P) > ' '))
      ++P;
    if (*P != 0) {
      AnsiString Q(1, Quote);
      // Quotes inside the item are doubled, which ExtractQuotedStrAnsi undoes: a"b becomes "a""b".
      for (char C : S) {
        Q += C;
        if (C == Quote) Q += Quote;
      }
      Q += Quote;
      S = Q;
    }
    R += S;
    R += Delim;
  }
  // Drops the delimiter after the last item. One that follows an item before an empty last item
  // remains, so "a" and "" give "a,".
  if (!R.empty()) R.pop_back();
  return R;
}

void TAnsiStrings::SetDelimitedText(const AnsiString& Value) {
  const char Quote = QuoteChar();
  const char Delim = Delimiter();
  const bool Strict = StrictDelimiter();
  auto IsBlank = [](char C) { return C != 0 && static_cast<unsigned char>(C) <= ' '; };
  BeginUpdate();
  try {
    Clear();
    const char* P = Value.c_str();
    if (!Strict)
      while (IsBlank(*P))
        ++P;
    while (*P != 0) {
      AnsiString S;
      if (*P == Quote) {
        S = ExtractQuotedStrAnsi(P, Quote);
      } else {
        const char* P1 = P;
        // Without strict mode a blank ends an item just as the delimiter does: a b,c gives three
        // items, while strict mode gives "a b" and "c".
        while (((!Strict && static_cast<unsigned char>(*P) > ' ') || (Strict && *P != 0)) &&
               *P != Delim)
          ++P;
        S.assign(P1, P - P1);
      }
      Add(S);
      if (!Strict)
        while (IsBlank(*P))
          ++P;
      if (*P == Delim) {
        // A delimiter at the very end announces one more, empty item, which the outer loop would
        // miss because it stops at the NUL. "a," gives "a" and an empty item.
        if (P[1] == 0) Add(AnsiString());
        do {
          ++P;
        } while (!Strict && IsBlank(*P));
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

AnsiString TAnsiStrings::CommaText() const {
  // DelimitedText takes its characters from the fields, so they are switched for the call and put
  // back on both exits. The object is written to in spite of const, so even this read needs
  // exclusive access to the list.
  auto* Self = const_cast<TAnsiStrings*>(this);
  const TAnsiStringsDefinedSet OldDefined = FDefined;
  const char OldDelimiter = FDelimiter;
  const char OldQuote = FQuoteChar;
  Self->SetDelimiter(',');
  Self->SetQuoteChar('"');
  AnsiString R;
  try {
    R = DelimitedText();
  } catch (...) {
    FDelimiter = OldDelimiter;
    FQuoteChar = OldQuote;
    FDefined = OldDefined;
    throw;
  }
  FDelimiter = OldDelimiter;
  FQuoteChar = OldQuote;
  FDefined = OldDefined;
  return R;
}

void TAnsiStrings::SetCommaText(const AnsiString& Value) {
  // Saving FDefined as well lets a delimiter or quote that was never set go back to being unset.
  // StrictDelimiter is not switched and still decides how blanks are treated.
  const TAnsiStringsDefinedSet OldDefined = FDefined;
  const char OldDelimiter = FDelimiter;
  const char OldQuote = FQuoteChar;
  SetDelimiter(',');
  SetQuoteChar('"');
  try {
    SetDelimitedText(Value);
  } catch (...) {
    FDelimiter = OldDelimiter;
    FQuoteChar = OldQuote;
    FDefined = OldDefined;
    throw;
  }
  FDelimiter = OldDelimiter;
  FQuoteChar = OldQuote;
  FDefined = OldDefined;
}

// ===========================================================================
// TAnsiStringList

TAnsiStringList::~TAnsiStringList() {
  // The handlers are dropped first, so nothing done during destruction can call them with a dying
  // list.
  OnChange = nullptr;
  OnChanging = nullptr;
}

AnsiString TAnsiStringList::Get(int Index) const {
  // Reading out of range yields an empty string or null, while Put, PutObject and InsertObject
  // raise before anything is changed.
  if (Index < 0 || Index >= GetCount()) {
    SoftIndexError(Index);
    return AnsiString();
  }
  return FList[Index].FString;
}

TObject* TAnsiStringList::GetObject(int Index) const {
  if (Index < 0 || Index >= GetCount()) {
    SoftIndexError(Index);
    return nullptr;
  }
  return FList[Index].FObject;
}

void TAnsiStringList::Put(int Index, const AnsiString& S) {
  // Replacing a string in place could break the order that Find relies on.
  if (FSorted) SortedListError();
  if (Index < 0 || Index >= GetCount()) ListIndexError(Index);
  Changing();
  FList[Index].FString = S;
  Changed();
}

void TAnsiStringList::PutObject(int Index, TObject* AObject) {
  if (Index < 0 || Index >= GetCount()) ListIndexError(Index);
  Changing();
  FList[Index].FObject = AObject;
  Changed();
}

void TAnsiStringList::SetCapacity(int NewCapacity) {
  // Never below the count: a smaller capacity would drop items.
  NewCapacity = std::max(NewCapacity, GetCount());
  // FCapacity is the figure that Grow works with and may be lower than what the vector holds.
  // Giving memory back is requested only when it reaches zero.
  FCapacity = NewCapacity;
  if (static_cast<size_t>(NewCapacity) > FList.capacity())
    FList.reserve(NewCapacity);
  else if (NewCapacity == 0)
    FList.shrink_to_fit();
}

void TAnsiStringList::SetUpdateState(bool Updating) {
  if (Updating)
    Changing();
  else
    Changed();
}

int TAnsiStringList::CompareStrings(const AnsiString& S1, const AnsiString& S2) const {
  return FCaseSensitive ? AnsiCompareStrA(S1, S2) : AnsiCompareTextA(S1, S2);
}

int TAnsiStringList::Add(const AnsiString& S) {
  return AddObject(S, nullptr);
}

int TAnsiStringList::AddObject(const AnsiString& S, TObject* AObject) {
  int Result;
  if (!FSorted) {
    // The sorted branch gets its index from Find, which sets Result to the insertion position even
    // when it returns false.
    Result = GetCount();
  } else if (Find(S, Result)) {
    switch (FDuplicates) {
    case dupIgnore:
      // The existing item stays. Its object is replaced only on request and only if it differs,
      // which avoids needless change events.
      if (UpdateObjectOnDuplicate && FList[Result].FObject != AObject) PutObject(Result, AObject);
      return Result;
    case dupError:
      throw EStringListError("String list does not allow duplicates");
    // Find returned the first of the equal items, so the new one goes in front of them.
    case dupAccept:
      break;
    }
  }
  InsertItem(Result, S, AObject);
  return Result;
}

void TAnsiStringList::AddStrings(const TAnsiStrings* Strings) {
  if (Strings == nullptr) return;
  // The one-step copy reads the source's items directly, so only a plain
  // list qualifies (a locked descendant is read item by item).
  const auto* Source = typeid(*Strings) == typeid(TAnsiStringList)
                           ? static_cast<const TAnsiStringList*>(Strings)
                           : nullptr;
  if (Source != nullptr && Source != this && GetCount() == 0 && !FSorted) {
    // One step: capacity of the source, then all items with their objects.
    Changing();
    SetCapacity(Source->GetCapacity());
    FList = Source->FList;
    // Copying the vector does not touch FCapacity, which InsertItem compares with the count to
    // decide on growth.
    if (FCapacity < GetCount()) FCapacity = GetCount();
    Changed();
    return;
  }
  TAnsiStrings::AddStrings(Strings);
}

void TAnsiStringList::Clear() {
  if (FList.empty()) return;
  Changing();
  FList.clear();
  // Must follow the removal of the items, since SetCapacity does not go below the count.
  SetCapacity(0);
  Changed();
}

void TAnsiStringList::Delete(int Index) {
  if (Index < 0 || Index >= GetCount()) {
    SoftIndexError(Index);
    return;
  }
  Changing();
  FList.erase(FList.begin() + Index);
  Changed();
}

void TAnsiStringList::Exchange(int Index1, int Index2) {
  if (Index1 < 0 || Index1 >= GetCount()) ListIndexError(Index1);
  if (Index2 < 0 || Index2 >= GetCount()) ListIndexError(Index2);
  Changing();
  ExchangeItems(Index1, Index2);
  Changed();
}

int TAnsiStringList::IndexOf(const AnsiString& S) const {
  // Binary search needs a sorted list. Otherwise the base class walks through the items and
  // returns the first match.
  if (!FSorted) return TAnsiStrings::IndexOf(S);
  int R;
  return Find(S, R) ? R : -1;
}

void TAnsiStringList::Insert(int Index, const AnsiString& S) {
  InsertObject(Index, S, nullptr);
}

void TAnsiStringList::InsertObject(int Index, const AnsiString& S, TObject* AObject) {
  // A position chosen by the caller could break the sort order. AddObject calls InsertItem
  // directly with the position from Find instead.
  if (FSorted) SortedListError();
  if (Index < 0 || Index > GetCount()) ListIndexError(Index);
  InsertItem(Index, S, AObject);
}

void TAnsiStringList::Changed() {
  // Between BeginUpdate and EndUpdate the count is above zero and the event is held back.
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TAnsiStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TAnsiStringList::Grow() {
  int Delta;
  // Starting from 0, the capacity goes through 4, 8, 12, 28, 44, 60, 76 and 95; above 64 it grows
  // by a quarter.
  if (FCapacity > 64)
    Delta = FCapacity / 4;
  else if (FCapacity > 8)
    Delta = 16;
  else
    Delta = 4;
  SetCapacity(FCapacity + Delta);
}

void TAnsiStringList::InsertItem(int Index, const AnsiString& S, TObject* AObject) {
  Changing();
  if (GetCount() >= FCapacity) Grow();
  FList.insert(FList.begin() + Index, TAnsiStringItem{S, AObject});
  Changed();
}

// The items must be in the order of the comparison used here. Looking for b in a, b, b, c hits
// index 1, moves H to 0, passes a and ends with L at 1. On a miss, Index is where S belongs, which
// is the count if S is greater than all items.
bool TAnsiStringList::Find(const AnsiString& S, int& Index) const {
  bool Result = false;
  int L = 0;
  int H = GetCount() - 1;
  while (L <= H) {
    const int I = (L + H) >> 1;
    int C;
    if (FFastMode) {
      C = FList[I].FString.compare(S);
    } else {
      C = CompareStrings(FList[I].FString, S);
    }
    if (C < 0) {
      L = I + 1;
    } else {
      // Going on to the left on a hit ends at the first of equal items.
      H = I - 1;
      if (C == 0) Result = true;
    }
  }
  Index = L;
  return Result;
}

void TAnsiStringList::ExchangeItems(int Index1, int Index2) {
  std::swap(FList[Index1], FList[Index2]);
}

// Compare receives indexes, so the pivot is tracked as an index too. Equal items may change their
// relative order.
void TAnsiStringList::QuickSort(int L, int R, const TAnsiStringListSortCompare& Compare) {
  int I;
  do {
    I = L;
    int J = R;
    int P = (L + R) >> 1;
    do {
      // The bounds only matter for an inconsistent custom order, which must
      // not walk off the list.
      while (I < R && Compare(this, I, P) < 0)
        ++I;
      while (J > L && Compare(this, J, P) > 0)
        --J;
      if (I <= J) {
        ExchangeItems(I, J);
        // The exchange may have moved the pivot, and P must follow it. With c, a, b the pivot a is
        // at 1; exchanging 0 and 1 gives a, c, b and sets P to 0.
        if (P == I)
          P = J;
        else if (P == J)
          P = I;
        ++I;
        --J;
      }
    } while (I <= J);
    // Only the left part is sorted by recursion; the outer loop goes on with the right part from
    // I.
    if (L < J) QuickSort(L, J, Compare);
    L = I;
  } while (I < R);
}

void TAnsiStringList::SortItems(const TAnsiStringListSortCompare& Compare) {
  if (GetCount() < 2) return;
  // The whole sort is reported as one change, as ExchangeItems itself fires no event.
  Changing();
  QuickSort(0, GetCount() - 1, Compare);
  Changed();
}

void TAnsiStringList::Sort() {
  CustomSort([](TAnsiStringList* List, int Index1, int Index2) {
    return List->CompareStrings(List->FList[Index1].FString, List->FList[Index2].FString);
  });
}

void TAnsiStringList::CustomSort(const TAnsiStringListSortCompare& Compare) {
  // A sorted list is left alone, because another order would break Find.
  if (!FSorted) SortItems(Compare);
}

void TAnsiStringList::SetSorted(bool Value) {
  if (FSorted == Value) return;
  // Sorting must come before the flag is set, because CustomSort does nothing on a list marked as
  // sorted.
  if (Value) Sort();
  FSorted = Value;
}

void TAnsiStringList::SetCaseSensitive(bool Value) {
  if (Value == FCaseSensitive) return;
  FCaseSensitive = Value;
  // A sorted list must follow the new order (Sort itself leaves sorted
  // lists alone).
  if (FSorted)
    SortItems([](TAnsiStringList* List, int Index1, int Index2) {
      return List->CompareStrings(List->FList[Index1].FString, List->FList[Index2].FString);
    });
}

// ===========================================================================
// TAnsiStringStream

TAnsiStringStream::TAnsiStringStream(const AnsiString& AString) : FDataString(AString) {}

int32_t TAnsiStringStream::Read(void* Buffer, int32_t Count) {
  const int32_t Len = static_cast<int32_t>(FDataString.size());
  int32_t N = std::min(Count, Len - FPosition);
  // Covers the end of the data as well as a zero or negative Count.
  if (N <= 0) return 0;
  std::memcpy(Buffer, FDataString.data() + FPosition, N);
  FPosition += N;
  return N;
}

int32_t TAnsiStringStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  FDataString.resize(static_cast<size_t>(FPosition) + Count);
  // The address is taken after the resize, which may have moved the storage.
  std::memcpy(FDataString.data() + FPosition, Buffer, Count);
  FPosition += Count;
  return Count;
}

int64_t TAnsiStringStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t Len = static_cast<int64_t>(FDataString.size());
  int64_t P;
  switch (Origin) {
  case soBeginning:
    P = Offset;
    break;
  case soCurrent:
    P = FPosition + Offset;
    break;
  case soEnd:
    P = Len - Offset;
    break;
  default:
    P = FPosition;
  }
  // Keeps the position between 0 and the length. ReadString depends on this, as substr throws for
  // a start beyond the end.
  P = std::clamp<int64_t>(P, 0, Len);
  FPosition = static_cast<int32_t>(P);
  return FPosition;
}

void TAnsiStringStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  FDataString.resize(static_cast<size_t>(NewSize));
  // Shrinking would otherwise leave the position beyond the data. Growing adds NUL bytes and does
  // not move it.
  if (FPosition > NewSize) FPosition = static_cast<int32_t>(NewSize);
}

AnsiString TAnsiStringStream::ReadString(int32_t Count) {
  const int32_t Len = static_cast<int32_t>(FDataString.size());
  // A negative Count becomes 0 and one that is too large is cut to what remains, so the result may
  // be shorter than asked for.
  const int32_t N = std::max(0, std::min(Count, Len - FPosition));
  AnsiString R = FDataString.substr(FPosition, N);
  FPosition += N;
  return R;
}

void TAnsiStringStream::WriteString(const AnsiString& AString) {
  Write(AString.data(), static_cast<int32_t>(AString.size()));
}
