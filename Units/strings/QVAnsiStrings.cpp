#include "QVAnsiStrings.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>

#include "Hex.h"
#include "QVStream.h"
#include "StringListTImpl.h"

// ===========================================================================
// Numbers

namespace {

int DigitValue(char C, bool Hex) {
  const int D = HexDigitValue(C);
  return Hex || D < 10 ? D : -1;
}

// The platform's integer syntax. Decimal numbers must fit the signed range;
// hexadecimal ones may use the whole unsigned range (and wrap, as "$FFFFFFFF"
// gives -1). Value receives what was read up to the first invalid byte.
template <class T> bool ParseInteger(const AnsiString& S, T& Value) {
  using UT = std::make_unsigned_t<T>;
  size_t i = 0;
  const size_t n = S.size();
  while (i < n && S[i] == ' ')
    ++i;
  bool Neg = false;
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
  const UT Limit = Hex ? std::numeric_limits<UT>::max()
                       : static_cast<UT>(std::numeric_limits<T>::max()) + (Neg ? 1 : 0);
  const UT Base = Hex ? 16 : 10;
  UT Acc = 0;
  bool Any = false;
  bool Ok = true;
  for (; i < n; ++i) {
    const int D = DigitValue(S[i], Hex);
    if (D < 0 || Acc > (Limit - static_cast<UT>(D)) / Base) {
      Ok = false;
      break;
    }
    Acc = Acc * Base + static_cast<UT>(D);
    Any = true;
  }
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

bool TryAnsiStrToInt(const AnsiString& S, int32_t& Value) {
  return ParseInteger(S, Value);
}

bool TryAnsiStrToInt64(const AnsiString& S, int64_t& Value) {
  return ParseInteger(S, Value);
}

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
  if (SubStr == nullptr || *SubStr == 0) return Str + std::strlen(Str);
  const char* P = std::strstr(Str, SubStr);
  return P ? P : Str + std::strlen(Str);
}

const char16_t* StrPosW(const char16_t* Str, const char16_t* SubStr) {
  if (Str == nullptr) return nullptr;
  const std::u16string_view S(Str);
  if (SubStr == nullptr || *SubStr == 0) return Str + S.size();
  const size_t P = S.find(SubStr);
  return Str + (P == std::u16string_view::npos ? S.size() : P);
}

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

int PosCharZAnsi(char C, const AnsiString& S) {
  // c_str() is terminated, so index size() is the NUL.
  const char* P = S.c_str();
  for (size_t i = 0; i <= S.size(); ++i)
    if (P[i] == C) return static_cast<int>(i) + 1;
  return 0;
}

int LastPosAnsi(const AnsiString& Pattern, const AnsiString& S) {
  if (Pattern.empty() || Pattern.size() > S.size()) return 0;
  const size_t P = S.rfind(Pattern);
  return P == AnsiString::npos ? 0 : static_cast<int>(P) + 1;
}

UnicodeString TextBetween(const UnicodeString& S, const UnicodeString& StartMarker,
                          const UnicodeString& EndMarker) {
  size_t From = 0;
  if (!StartMarker.empty()) {
    const size_t P = S.find(StartMarker);
    if (P == UnicodeString::npos) return UnicodeString();
    From = P + StartMarker.size();
  }
  if (EndMarker.empty()) return S.substr(From);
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
  if (B >= 0xC2 && B <= 0xDF)
    Len = 2;
  else if (B >= 0xE0 && B <= 0xEF)
    Len = 3;
  else if (B >= 0xF0 && B <= 0xF4)
    Len = 4;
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
  if ((R.empty() || *P == 0) && !S.empty() && (S.front() != Quote || S.back() != Quote)) return S;
  return R;
}

namespace {

struct TAnsiCollators {
  UCollator* IgnoreCase = nullptr;
  UCollator* WithCase = nullptr;
};

UCollator* OpenCollator(const char* Locale, UCollationStrength Strength) {
  UErrorCode E = U_ZERO_ERROR;
  UCollator* C = ucol_open(Locale, &E);
  if (U_FAILURE(E)) {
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

int TAnsiStringsTraits::CompareText(const AnsiString& S1, const AnsiString& S2) {
  return AnsiCompareTextA(S1, S2);
}

int TAnsiStringsTraits::CompareStr(const AnsiString& S1, const AnsiString& S2) {
  return AnsiCompareStrA(S1, S2);
}

template class TStringsT<AnsiString, TAnsiStringsTraits>;
template class TStringListT<TAnsiStrings, TAnsiStringList, TAnsiStringsTraits>;

static_assert(1u << sdDelimiter == 1 && 1u << sdQuoteChar == 2 && 1u << sdNameValueSeparator == 4 &&
                  1u << sdLineBreak == 8 && 1u << sdStrictDelimiter == 16,
              "the defined-set bits follow the settings' order");

AnsiString TAnsiStringsEnumerator::GetCurrent() const {
  return FStrings->Get(FIndex);
}

bool TAnsiStringsEnumerator::MoveNext() {
  const bool R = FIndex < FStrings->GetCount() - 1;
  if (R) ++FIndex;
  return R;
}

TAnsiStrings::~TAnsiStrings() = default;

void TAnsiStrings::Assign(const TAnsiStrings* Source) {
  if (Source == nullptr || Source == this) return;
  InUpdate([&] {
    Clear();
    AssignSettings(*Source);
    AddStrings(Source);
  });
}

void TAnsiStrings::AddStrings(const TAnsiStrings* Strings) {
  if (Strings != nullptr) AddItemsOf(*Strings);
}

std::unique_ptr<char[]> TAnsiStrings::GetText() const {
  const AnsiString T = GetTextStr();
  std::unique_ptr<char[]> R(new char[T.size() + 1]);
  std::memcpy(R.get(), T.c_str(), T.size() + 1);
  return R;
}

void TAnsiStrings::LoadFromStream(TStream* Stream) {
  InUpdate([&] {
    // Read to the end rather than trusting Size: not every stream can seek.
    AnsiString Data;
    char Buf[65536];
    for (;;) {
      const int32_t Got = Stream->Read(Buf, sizeof Buf);
      if (Got <= 0) break;
      Data.append(Buf, Got);
    }
    SetTextStr(Data);
  });
}

void TAnsiStrings::LoadFromStream(TQVStream* Stream) {
  InUpdate([&] {
    const int64_t Size = Stream->GetSize() - Stream->GetPosition();
    AnsiString Data;
    if (Size > 0) {
      Data.resize(static_cast<size_t>(Size));
      int64_t Done = 0;
      while (Done < Size) {
        const int32_t Part = static_cast<int32_t>(std::min<int64_t>(Size - Done, 1 << 30));
        const int32_t Got = Stream->Read(Data.data() + Done, Part);
        if (Got <= 0) break;
        Done += Got;
      }
      Data.resize(static_cast<size_t>(Done));
    }
    SetTextStr(Data);
  });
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

// ===========================================================================
// TAnsiStringList

void TAnsiStringList::SetCapacity(int NewCapacity) {
  // Never below the count: a smaller capacity would drop items.
  NewCapacity = std::max(NewCapacity, GetCount());
  FCapacity = NewCapacity;
  if (static_cast<size_t>(NewCapacity) > FList.capacity())
    FList.reserve(NewCapacity);
  else if (NewCapacity == 0)
    FList.shrink_to_fit();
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
    if (FCapacity < GetCount()) FCapacity = GetCount();
    Changed();
    return;
  }
  TAnsiStrings::AddStrings(Strings);
}

int TAnsiStringList::FindCompare(const AnsiString& Item, const AnsiString& S) const {
  if (!FFastMode) return CompareStrings(Item, S);
  const int C = Item.compare(S);
  return C < 0 ? -1 : (C > 0 ? 1 : 0);
}

// Grows by 4 below 9 items, by 16 below 65, else by a quarter.
void TAnsiStringList::BeforeInsertItem() {
  if (GetCount() < FCapacity) return;
  int Delta;
  if (FCapacity > 64)
    Delta = FCapacity / 4;
  else if (FCapacity > 8)
    Delta = 16;
  else
    Delta = 4;
  SetCapacity(FCapacity + Delta);
}

// ===========================================================================
// TAnsiStringStream

TAnsiStringStream::TAnsiStringStream(const AnsiString& AString) : FDataString(AString) {}

int32_t TAnsiStringStream::Read(void* Buffer, int32_t Count) {
  const int32_t Len = static_cast<int32_t>(FDataString.size());
  int32_t N = std::min(Count, Len - FPosition);
  if (N <= 0) return 0;
  std::memcpy(Buffer, FDataString.data() + FPosition, N);
  FPosition += N;
  return N;
}

int32_t TAnsiStringStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  FDataString.resize(static_cast<size_t>(FPosition) + Count);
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
  P = std::clamp<int64_t>(P, 0, Len);
  FPosition = static_cast<int32_t>(P);
  return FPosition;
}

void TAnsiStringStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  FDataString.resize(static_cast<size_t>(NewSize));
  if (FPosition > NewSize) FPosition = static_cast<int32_t>(NewSize);
}

AnsiString TAnsiStringStream::ReadString(int32_t Count) {
  const int32_t Len = static_cast<int32_t>(FDataString.size());
  const int32_t N = std::max(0, std::min(Count, Len - FPosition));
  AnsiString R = FDataString.substr(FPosition, N);
  FPosition += N;
  return R;
}

void TAnsiStringStream::WriteString(const AnsiString& AString) {
  Write(AString.data(), static_cast<int32_t>(AString.size()));
}
