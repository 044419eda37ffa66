// The JSON element tree: construction, ownership, lookup, text forms, numbers,
// the byte writer and path access. The parser lives in QVJSONParser.cpp.
#include "QVJSON.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_map>

// ---------------------------------------------------------------------------
// Storage. A parse puts its elements and texts into slabs instead of one heap
// block each; each block carries a word naming its slab (none for a heap
// block), and a slab goes back to the heap when its last block is released.

namespace {

struct TJSONSlab {
  // Blocks not yet released. While the slab is being filled it holds a bias
  // instead of the count, so releases during the fill never reach zero; the
  // bias is swapped for the real count when the slab is closed.
  std::atomic<int64_t> Live;
};

constexpr int64_t kFillBias = int64_t(1) << 62;
constexpr size_t kSlabHeader = (sizeof(TJSONSlab) + 15) & ~size_t(15);
constexpr size_t kFirstSlab = 4 * 1024;
constexpr size_t kLargestSlab = 256 * 1024;

void DropSlabCount(TJSONSlab* S, int64_t N) noexcept {
  if (S->Live.fetch_sub(N, std::memory_order_acq_rel) == N) {
    S->~TJSONSlab();
    std::free(S);
  }
}

} // namespace

TJSONArena::TJSONArena(size_t InputSize) : FPrevious(tlsJSONArena) {
  // Elements take about twice the bytes of their text.
  FNextSize = std::clamp(InputSize * 2, kFirstSlab, kLargestSlab);
  tlsJSONArena = this;
}

TJSONArena::~TJSONArena() {
  tlsJSONArena = FPrevious;
  CloseSlab();
}

void TJSONArena::CloseSlab() noexcept {
  if (!FSlab) return;
  DropSlabCount(static_cast<TJSONSlab*>(FSlab), kFillBias - FCarved);
  FSlab = nullptr;
  FNext = FEnd = nullptr;
  FCarved = 0;
}

void* TJSONArena::AllocateSlow(size_t Need) {
  // Blocks too large for a slab go to the heap.
  if (Need > FNextSize / 4) return nullptr;
  void* Raw = std::malloc(FNextSize);
  if (!Raw) throw std::bad_alloc();
  CloseSlab();
  TJSONSlab* S = new (Raw) TJSONSlab{};
  S->Live.store(kFillBias, std::memory_order_relaxed);
  FSlab = S;
  FNext = static_cast<char*>(Raw) + kSlabHeader;
  FEnd = static_cast<char*>(Raw) + FNextSize;
  FNextSize = std::min(FNextSize * 2, kLargestSlab);
  void** H = reinterpret_cast<void**>(FNext);
  *H = S;
  FNext += Need;
  ++FCarved;
  return H + 1;
}

void* JSONHeapAllocate(size_t Size) {
  void** H = static_cast<void**>(std::malloc(Size + sizeof(void*)));
  if (!H) throw std::bad_alloc();
  *H = nullptr;
  return H + 1;
}

void JSONRelease(void* Block) noexcept {
  if (!Block) return;
  void** H = static_cast<void**>(Block) - 1;
  if (*H)
    DropSlabCount(static_cast<TJSONSlab*>(*H), 1);
  else
    std::free(H);
}

void TJSONText::Assign(const char16_t* S, size_t N) {
  char16_t* D = Reset(N);
  if (N) std::memcpy(D, S, N * sizeof(char16_t));
}

char16_t* TJSONText::Reset(size_t N) {
  if (N > UINT32_MAX / 2) throw ERangeError(u"JSON text too long");
  if (N > FCapacity) {
    char16_t* D = static_cast<char16_t*>(JSONAllocate(N * sizeof(char16_t)));
    JSONRelease(FData);
    FData = D;
    FCapacity = static_cast<uint32_t>(N);
  }
  FLength = static_cast<uint32_t>(N);
  return FData;
}

void TJSONText::Push(char16_t C) {
  if (FLength == FCapacity) {
    const size_t NewCap = FCapacity < 8 ? 16 : size_t(FCapacity) * 2;
    if (NewCap > UINT32_MAX / 2) throw ERangeError(u"JSON text too long");
    char16_t* D = static_cast<char16_t*>(JSONAllocate(NewCap * sizeof(char16_t)));
    if (FLength) std::memcpy(D, FData, FLength * sizeof(char16_t));
    JSONRelease(FData);
    FData = D;
    FCapacity = static_cast<uint32_t>(NewCap);
  }
  FData[FLength++] = C;
}

namespace {
// Counts edits of strings that may be member names (AddChar, SetJsonString);
// the name index of a large object is rebuilt after any of them.
std::atomic<uint64_t> gJSONNameEpoch{0};
} // namespace

const TFormatSettings& JSONFormatSettings() {
  static const TFormatSettings Settings = [] {
    TFormatSettings S = FormatSettings;
    S.DecimalSeparator = u'.';
    return S;
  }();
  return Settings;
}

// ---------------------------------------------------------------------------
// Number texts

namespace {

// Number texts are ASCII; anything else cannot convert.
bool NarrowNumberText(const UnicodeString& S, std::string& Out) {
  Out.clear();
  Out.reserve(S.size());
  for (char16_t C : S) {
    if (C > 0x7F) return false;
    Out.push_back(static_cast<char>(C));
  }
  return true;
}

[[noreturn]] void RaiseNotInteger(const UnicodeString& S) {
  throw EConvertError(u"'" + S + u"' is not a valid integer value");
}

[[noreturn]] void RaiseNotFloat(const UnicodeString& S) {
  throw EConvertError(u"'" + S + u"' is not a valid floating point value");
}

bool IsPlainInteger(const UnicodeString& S) {
  size_t I = (!S.empty() && S[0] == u'-') ? 1 : 0;
  if (I >= S.size()) return false;
  for (; I < S.size(); ++I)
    if (S[I] < u'0' || S[I] > u'9') return false;
  return true;
}

double TextToDouble(const UnicodeString& S) {
  std::string T;
  if (!NarrowNumberText(Trim(S), T) || T.empty()) RaiseNotFloat(S);
  const char Point = static_cast<char>(JSONFormatSettings().DecimalSeparator);
  if (Point != '.')
    for (char& C : T)
      if (C == Point) C = '.';
  const char* B = T.data();
  const char* E = B + T.size();
  if (*B == '+') ++B;
  if (B == E || *B == '+') RaiseNotFloat(S);
  double V = 0;
  auto [Ptr, Ec] = std::from_chars(B, E, V, std::chars_format::general);
  if (Ptr != E) RaiseNotFloat(S);
  if (Ec == std::errc::result_out_of_range) {
    // Overflow and underflow: the nearest representable value, as strtod.
    V = std::strtod(T.c_str(), nullptr);
  } else if (Ec != std::errc()) {
    RaiseNotFloat(S);
  }
  return V;
}

} // namespace

// General format: at most 15 significant digits, no trailing zeros, a point
// only when needed, scientific below 0.00001 or with more than 15 integer
// digits.
UnicodeString JSONFloatToText(double X) {
  if (std::isnan(X)) return u"NAN";
  if (std::isinf(X)) return X < 0 ? u"-INF" : u"INF";
  if (X == 0) return u"0";
  char Buf[40];
  std::snprintf(Buf, sizeof Buf, "%.14e", X);
  // Buf: [-]d.dddddddddddddde[+-]xx
  const char* P = Buf;
  bool Neg = false;
  if (*P == '-') {
    Neg = true;
    ++P;
  }
  char Digits[16];
  int N = 0;
  for (; *P && *P != 'e'; ++P)
    if (*P >= '0' && *P <= '9') Digits[N++] = *P;
  int Exp = std::atoi(P + 1);
  while (N > 1 && Digits[N - 1] == '0')
    --N;
  std::string Out;
  if (Neg) Out.push_back('-');
  if (Exp < -5 || Exp >= 15) {
    Out.push_back(Digits[0]);
    if (N > 1) {
      Out.push_back('.');
      Out.append(Digits + 1, N - 1);
    }
    Out.push_back('E');
    Out += std::to_string(Exp);
  } else if (Exp < 0) {
    Out += "0.";
    Out.append(static_cast<size_t>(-Exp - 1), '0');
    Out.append(Digits, N);
  } else {
    for (int I = 0; I <= Exp; ++I)
      Out.push_back(I < N ? Digits[I] : '0');
    if (N > Exp + 1) {
      Out.push_back('.');
      Out.append(Digits + Exp + 1, N - Exp - 1);
    }
  }
  return UnicodeString(Out.begin(), Out.end());
}

TJSONNumber::TJSONNumber(double Value) : TJSONString(JSONFloatToText(Value)) {}
TJSONNumber::TJSONNumber(int64_t Value) : TJSONString(IntToStr(Value)) {}
TJSONNumber::TJSONNumber(int32_t Value) : TJSONString(IntToStr(Value)) {}

UnicodeString TJSONNumber::Value() const {
  const UnicodeString T = FStrBuffer.Str();
  if (T.size() >= 12 && T.find(JSONFormatSettings().DecimalSeparator) == UnicodeString::npos) {
    // Long integers are identifiers: keep every digit, also beyond the 64-bit
    // range (a double would round them).
    int64_t V = 0;
    if (TryStrToInt64(T, V)) return IntToStr(V);
    if (IsPlainInteger(T)) return T;
    // Exponent forms without a point are ordinary numbers.
  }
  return JSONFloatToText(TextToDouble(T));
}

int32_t TJSONNumber::AsInt() const {
  int64_t V = 0;
  const UnicodeString T = FStrBuffer.Str();
  if (!TryStrToInt64(T, V) || V < std::numeric_limits<int32_t>::min() ||
      V > std::numeric_limits<int32_t>::max())
    RaiseNotInteger(T);
  return static_cast<int32_t>(V);
}

int64_t TJSONNumber::AsInt64() const {
  return StrToInt64(FStrBuffer.Str());
}

uint64_t TJSONNumber::AsUInt64() const {
  const UnicodeString Raw = FStrBuffer.Str();
  const UnicodeString T = Trim(Raw);
  size_t I = (!T.empty() && T[0] == u'+') ? 1 : 0;
  if (I >= T.size()) RaiseNotInteger(Raw);
  uint64_t V = 0;
  for (; I < T.size(); ++I) {
    if (T[I] < u'0' || T[I] > u'9') RaiseNotInteger(Raw);
    const unsigned D = T[I] - u'0';
    if (V > (std::numeric_limits<uint64_t>::max() - D) / 10) RaiseNotInteger(Raw);
    V = V * 10 + D;
  }
  return V;
}

double TJSONNumber::AsDouble() const {
  return TextToDouble(FStrBuffer.Str());
}

// ---------------------------------------------------------------------------
// Display forms

UnicodeString TJSONAncestor::ToString() const {
  UnicodeString Out;
  AppendDisplay(Out);
  return Out;
}

void TJSONString::AddChar(char16_t C) {
  // The string may be a member name.
  gJSONNameEpoch.fetch_add(1, std::memory_order_relaxed);
  FStrBuffer.Push(C);
  FIsNull = false;
}

void TJSONString::AppendDisplay(UnicodeString& Out) const {
  if (FIsNull) return;
  Out.push_back(u'"');
  const std::u16string_view T = FStrBuffer.View();
  size_t From = 0;
  for (;;) {
    const size_t Q = T.find(u'"', From);
    if (Q == std::u16string_view::npos) break;
    Out.append(T.substr(From, Q - From));
    Out += u"\\\"";
    From = Q + 1;
  }
  Out.append(T.substr(From));
  Out.push_back(u'"');
}

void TJSONNumber::AppendDisplay(UnicodeString& Out) const {
  Out.append(FStrBuffer.View());
}

void TJSONPair::AppendDisplay(UnicodeString& Out) const {
  if (!FJsonString || !FJsonValue) return;
  FJsonString->AppendDisplay(Out);
  Out.push_back(u':');
  FJsonValue->AppendDisplay(Out);
}

void TJSONObject::AppendDisplay(UnicodeString& Out) const {
  Out.push_back(u'{');
  for (size_t I = 0; I < FMembers.size(); ++I) {
    if (I) Out.push_back(u',');
    FMembers[I]->AppendDisplay(Out);
  }
  Out.push_back(u'}');
}

void TJSONArray::AppendDisplay(UnicodeString& Out) const {
  Out.push_back(u'[');
  for (size_t I = 0; I < FElements.size(); ++I) {
    if (I) Out.push_back(u',');
    FElements[I]->AppendDisplay(Out);
  }
  Out.push_back(u']');
}

// ---------------------------------------------------------------------------
// Writer

void TJSONWriter::Grow(size_t Need) {
  const size_t Used = static_cast<size_t>(P - Buf->data());
  size_t NewSize = Buf->size() * 2;
  if (NewSize < Used + Need) NewSize = Used + Need;
  Buf->resize(NewSize);
  P = Buf->data() + Used;
  End = Buf->data() + Buf->size();
}

int64_t TJSONAncestor::ToBytes(TBytes& Data, int64_t Offset) const {
  if (Offset < 0) throw ERangeError(u"JSON: negative output position " + IntToStr(Offset));
  if (static_cast<uint64_t>(Offset) > Data.size()) Data.resize(static_cast<size_t>(Offset));
  TJSONWriter W;
  W.Buf = &Data;
  W.P = Data.data() + Offset;
  W.End = Data.data() + Data.size();
  WriteJSON(W);
  return W.P - Data.data();
}

namespace {

// Per ASCII code unit: 0 = copied as is, 'u' = \u00XX, else the letter after
// the backslash.
struct TEscapeTable {
  uint8_t E[128];
  constexpr TEscapeTable() : E() {
    for (int C = 0; C < 0x20; ++C)
      E[C] = 'u';
    E[8] = 'b';
    E[9] = 't';
    E[10] = 'n';
    E[12] = 'f';
    E[13] = 'r';
    for (const unsigned char C : {'"', '/', '\\'})
      E[C] = C;
  }
};
constexpr TEscapeTable kEscape;
constexpr char kHexDigits[] = "0123456789ABCDEF";

inline uint8_t* PutU(uint8_t* P, unsigned C) {
  P[0] = '\\';
  P[1] = 'u';
  P[2] = kHexDigits[(C >> 12) & 15];
  P[3] = kHexDigits[(C >> 8) & 15];
  P[4] = kHexDigits[(C >> 4) & 15];
  P[5] = kHexDigits[C & 15];
  return P + 6;
}

} // namespace

void TJSONString::WriteJSON(TJSONWriter& W) const {
  if (FIsNull) {
    W.PutText("null", 4);
    return;
  }
  const size_t N = FStrBuffer.size();
  W.Reserve(6 * N + 2);
  uint8_t* P = W.P;
  *P++ = '"';
  const char16_t* S = FStrBuffer.data();
  for (size_t I = 0; I < N; ++I) {
    const char16_t C = S[I];
    if (C < 0x80) {
      const uint8_t E = kEscape.E[C];
      if (!E) {
        *P++ = static_cast<uint8_t>(C);
      } else if (E == 'u') {
        P = PutU(P, C);
      } else {
        P[0] = '\\';
        P[1] = E;
        P += 2;
      }
    } else {
      P = PutU(P, C);
    }
  }
  *P++ = '"';
  W.P = P;
}

void TJSONNumber::WriteJSON(TJSONWriter& W) const {
  const size_t N = FStrBuffer.size();
  W.Reserve(N);
  uint8_t* P = W.P;
  for (size_t I = 0; I < N; ++I)
    P[I] = static_cast<uint8_t>(FStrBuffer.data()[I]);
  W.P = P + N;
}

void TJSONTrue::WriteJSON(TJSONWriter& W) const {
  W.PutText("true", 4);
}
void TJSONFalse::WriteJSON(TJSONWriter& W) const {
  W.PutText("false", 5);
}
void TJSONNull::WriteJSON(TJSONWriter& W) const {
  W.PutText("null", 4);
}

// A pair missing its name or value writes "null" in that place, so the
// output stays well-formed.
void TJSONPair::WriteJSON(TJSONWriter& W) const {
  if (FJsonString)
    FJsonString->WriteJSON(W);
  else
    W.PutText("null", 4);
  W.Put(':');
  if (FJsonValue)
    FJsonValue->WriteJSON(W);
  else
    W.PutText("null", 4);
}

void TJSONObject::WriteJSON(TJSONWriter& W) const {
  W.Put('{');
  for (size_t I = 0; I < FMembers.size(); ++I) {
    if (I) W.Put(',');
    FMembers[I]->WriteJSON(W);
  }
  W.Put('}');
}

void TJSONArray::WriteJSON(TJSONWriter& W) const {
  W.Put('[');
  for (size_t I = 0; I < FElements.size(); ++I) {
    if (I) W.Put(',');
    FElements[I]->WriteJSON(W);
  }
  W.Put(']');
}

int64_t TJSONString::EstimatedByteSize() const {
  return FIsNull ? 4 : 6 * static_cast<int64_t>(FStrBuffer.size()) + 2;
}

int64_t TJSONNumber::EstimatedByteSize() const {
  return static_cast<int64_t>(FStrBuffer.size());
}

int64_t TJSONPair::EstimatedByteSize() const {
  return (FJsonString ? FJsonString->EstimatedByteSize() : 4) +
         (FJsonValue ? FJsonValue->EstimatedByteSize() : 4) + 1;
}

int64_t TJSONObject::EstimatedByteSize() const {
  if (FMembers.empty()) return 2;
  int64_t N = 2 + static_cast<int64_t>(FMembers.size()) - 1;
  for (const TJSONPair* P : FMembers)
    N += P->EstimatedByteSize();
  return N;
}

int64_t TJSONArray::EstimatedByteSize() const {
  if (FElements.empty()) return 2;
  int64_t N = 2 + static_cast<int64_t>(FElements.size()) - 1;
  for (const TJSONValue* V : FElements)
    N += V->EstimatedByteSize();
  return N;
}

// ---------------------------------------------------------------------------
// Strings, clones

TJSONString* TJSONString::Clone() const {
  return FIsNull ? new TJSONString() : new TJSONString(FStrBuffer.Str());
}

TJSONNumber* TJSONNumber::Clone() const {
  return new TJSONNumber(FStrBuffer.Str());
}

// ---------------------------------------------------------------------------
// Pairs

TJSONPair::TJSONPair(const UnicodeString& AStr, TJSONValue* AValue)
    : FJsonString(new TJSONString(AStr)), FJsonValue(AValue) {}

TJSONPair::TJSONPair(const UnicodeString& AStr, const UnicodeString& AValue)
    : FJsonString(new TJSONString(AStr)), FJsonValue(new TJSONString(AValue)) {}

TJSONPair::~TJSONPair() {
  delete FJsonString;
  if (FJsonValue && FJsonValue->GetOwned()) delete FJsonValue;
}

void TJSONPair::SetJsonString(TJSONString* Value) {
  if (!Value) return;
  FJsonString = Value;
  gJSONNameEpoch.fetch_add(1, std::memory_order_relaxed);
}

void TJSONPair::SetJsonValue(TJSONValue* Value) {
  if (Value) FJsonValue = Value;
}

void TJSONPair::AddChild(TJSONAncestor* Child) {
  if (!Child) return;
  if (!FJsonString) {
    if (auto* S = dynamic_cast<TJSONString*>(Child)) {
      SetJsonString(S);
      return;
    }
  }
  if (auto* V = dynamic_cast<TJSONValue*>(Child)) FJsonValue = V;
}

TJSONPair* TJSONPair::Clone() const {
  return new TJSONPair(FJsonString ? FJsonString->Clone() : nullptr,
                       FJsonValue ? FJsonValue->Clone() : nullptr);
}

// ---------------------------------------------------------------------------
// Objects

struct TJSONNameIndex {
  std::unordered_map<UnicodeString, int32_t> Map;
  uint64_t Epoch;
};

namespace {
// Below this many members a linear search beats hashing.
constexpr size_t kIndexThreshold = 32;

} // namespace

bool TJSONObject::NameIs(const TJSONPair* P, const UnicodeString& Name) {
  const TJSONString* S = P->GetJsonString();
  return S && S->FStrBuffer.View() == std::u16string_view(Name);
}

TJSONObject::TJSONObject() = default;

TJSONObject::TJSONObject(TJSONPair* APair) {
  if (APair) FMembers.push_back(APair);
}

TJSONObject::~TJSONObject() {
  for (TJSONPair* P : FMembers)
    if (P && P->GetOwned()) delete P;
}

void TJSONObject::DropIndex() {
  FIndex.reset();
}

TJSONPair* TJSONObject::Get(int32_t Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return FMembers[Index];
}

TJSONPair* TJSONObject::Get(const UnicodeString& Name) const {
  if (FMembers.size() < kIndexThreshold) {
    for (TJSONPair* P : FMembers)
      if (NameIs(P, Name)) return P;
    return nullptr;
  }
  // Large objects: a name index built on first use and dropped on every
  // change of the member list or of any member name.
  const uint64_t Epoch = gJSONNameEpoch.load(std::memory_order_relaxed);
  if (FIndex && FIndex->Epoch != Epoch) FIndex.reset();
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    if (!FIndex) {
      FIndex = std::make_unique<TJSONNameIndex>();
      FIndex->Epoch = Epoch;
      FIndex->Map.reserve(FMembers.size());
      for (size_t I = 0; I < FMembers.size(); ++I)
        if (const TJSONString* S = FMembers[I]->GetJsonString())
          FIndex->Map.emplace(S->FStrBuffer.Str(), static_cast<int32_t>(I));
    }
    auto It = FIndex->Map.find(Name);
    if (It == FIndex->Map.end()) return nullptr;
    if (It->second < Count() && NameIs(FMembers[It->second], Name)) return FMembers[It->second];
    FIndex.reset();
  }
  for (TJSONPair* P : FMembers)
    if (NameIs(P, Name)) return P;
  return nullptr;
}

TJSONValue* TJSONObject::GetValue(const UnicodeString& Name) const {
  TJSONPair* P = Get(Name);
  return P ? P->GetJsonValue() : nullptr;
}

TJSONObject* TJSONObject::AddPair(TJSONPair* APair) {
  if (APair) {
    FMembers.push_back(APair);
    DropIndex();
  }
  return this;
}

TJSONObject* TJSONObject::AddPair(TJSONString* AStr, TJSONValue* AValue) {
  if (AStr && AValue) AddPair(new TJSONPair(AStr, AValue));
  return this;
}

TJSONObject* TJSONObject::AddPair(const UnicodeString& AStr, TJSONValue* AValue) {
  if (!AStr.empty() && AValue) AddPair(new TJSONPair(AStr, AValue));
  return this;
}

TJSONObject* TJSONObject::AddPair(const UnicodeString& AStr, const UnicodeString& AValue) {
  if (!AStr.empty() && !AValue.empty()) AddPair(new TJSONPair(AStr, AValue));
  return this;
}

TJSONPair* TJSONObject::RemovePair(const UnicodeString& PairName) {
  for (size_t I = 0; I < FMembers.size(); ++I)
    if (NameIs(FMembers[I], PairName)) {
      TJSONPair* P = FMembers[I];
      FMembers.erase(FMembers.begin() + static_cast<ptrdiff_t>(I));
      DropIndex();
      return P;
    }
  return nullptr;
}

void TJSONObject::SetPairs(TJSONPairList List) {
  FMembers = std::move(List);
  DropIndex();
}

TJSONPairEnumerator* TJSONObject::GetEnumerator() {
  return new TJSONPairEnumerator(this);
}

void TJSONObject::AddChild(TJSONAncestor* Child) {
  if (auto* P = dynamic_cast<TJSONPair*>(Child)) AddPair(P);
}

TJSONObject* TJSONObject::Clone() const {
  auto* O = new TJSONObject();
  O->FMembers.reserve(FMembers.size());
  for (const TJSONPair* P : FMembers)
    O->FMembers.push_back(P->Clone());
  return O;
}

// ---------------------------------------------------------------------------
// Arrays

TJSONArray::TJSONArray(TJSONValue* FirstElem) {
  AddElement(FirstElem);
}

TJSONArray::TJSONArray(TJSONValue* FirstElem, TJSONValue* SecondElem) {
  AddElement(FirstElem);
  AddElement(SecondElem);
}

TJSONArray::TJSONArray(const UnicodeString& FirstElem, const UnicodeString& SecondElem) {
  FElements.push_back(new TJSONString(FirstElem));
  FElements.push_back(new TJSONString(SecondElem));
}

TJSONArray::~TJSONArray() {
  for (TJSONValue* V : FElements)
    if (V && V->GetOwned()) delete V;
}

TJSONValue* TJSONArray::Get(int32_t Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return FElements[Index];
}

void TJSONArray::AddElement(TJSONValue* Element) {
  if (Element) FElements.push_back(Element);
}

TJSONArray* TJSONArray::Add(const UnicodeString& Element) {
  FElements.push_back(new TJSONString(Element));
  return this;
}

TJSONArray* TJSONArray::Add(int32_t Element) {
  FElements.push_back(new TJSONNumber(Element));
  return this;
}

TJSONArray* TJSONArray::Add(double Element) {
  FElements.push_back(new TJSONNumber(Element));
  return this;
}

TJSONArray* TJSONArray::Add(bool Element) {
  FElements.push_back(Element ? static_cast<TJSONValue*>(new TJSONTrue)
                              : static_cast<TJSONValue*>(new TJSONFalse));
  return this;
}

TJSONArray* TJSONArray::Add(TJSONObject* Element) {
  FElements.push_back(Element ? static_cast<TJSONValue*>(Element) : new TJSONNull);
  return this;
}

TJSONArray* TJSONArray::Add(TJSONArray* Element) {
  AddElement(Element);
  return this;
}

TJSONValue* TJSONArray::Remove(int32_t Index) {
  if (Index < 0 || Index >= Count()) return nullptr;
  TJSONValue* V = FElements[Index];
  FElements.erase(FElements.begin() + Index);
  return V;
}

TJSONValue* TJSONArray::TakeFirst() {
  if (FElements.empty()) return nullptr;
  return Remove(0);
}

void TJSONArray::SetElements(TJSONValueList List) {
  FElements = std::move(List);
}

TJSONArrayEnumerator* TJSONArray::GetEnumerator() {
  return new TJSONArrayEnumerator(this);
}

void TJSONArray::AddChild(TJSONAncestor* Child) {
  if (auto* V = dynamic_cast<TJSONValue*>(Child)) AddElement(V);
}

TJSONArray* TJSONArray::Clone() const {
  auto* A = new TJSONArray();
  A->FElements.reserve(FElements.size());
  for (const TJSONValue* V : FElements)
    A->FElements.push_back(V->Clone());
  return A;
}

// ---------------------------------------------------------------------------
// Enumerators

bool TJSONPairEnumerator::MoveNext() {
  const bool More = FIndex < FObject->Count() - 1;
  if (More) ++FIndex;
  return More;
}

bool TJSONArrayEnumerator::MoveNext() {
  const bool More = FIndex < FArray->Count() - 1;
  if (More) ++FIndex;
  return More;
}

// ---------------------------------------------------------------------------
// Paths

TPathStringParser::TPathStringParser(const UnicodeString& APath) {
  if (APath.empty()) return;
  const char16_t Sep = JSONFormatSettings().DecimalSeparator;
  size_t From = 0;
  for (;;) {
    const size_t At = APath.find(Sep, From);
    if (At == UnicodeString::npos) {
      FStrings.push_back(APath.substr(From));
      break;
    }
    FStrings.push_back(APath.substr(From, At - From));
    From = At + 1;
  }
}

TPathStringParser::TToken TPathStringParser::NextToken() {
  if (FToken == ptEOF) throw Exception(u"End of path");
  if (FToken == ptError) throw Exception(u"Error in path");
  if (FTokenStringPos < 0) {
    ++FStringsIndex;
    if (Eof()) return FToken = ptEOF;
    FTokenString = FStrings[FStringsIndex];
    FTokenStringPos = 0;
    // Two separators in a row name nothing.
    if (FTokenString.empty()) return FToken = ptError;
  }
  const size_t Pos = static_cast<size_t>(FTokenStringPos);
  if (FTokenString[Pos] == u'[') {
    const size_t Close = FTokenString.find(u']', Pos + 1);
    if (Close == UnicodeString::npos) return FToken = ptError;
    const UnicodeString Text = FTokenString.substr(Pos + 1, Close - Pos - 1);
    int64_t V = 0;
    if (!TryStrToInt64(Text, V) || V < std::numeric_limits<int32_t>::min() ||
        V > std::numeric_limits<int32_t>::max())
      return FToken = ptError;
    FTokenArrayIndex = static_cast<int32_t>(V);
    FTokenStringPos = Close + 1 < FTokenString.size() ? static_cast<int32_t>(Close + 1) : -1;
    return FToken = ptArrayIndex;
  }
  const size_t Open = FTokenString.find(u'[', Pos);
  if (Open == UnicodeString::npos) {
    FTokenName = FTokenString.substr(Pos);
    FTokenStringPos = -1;
  } else {
    FTokenName = FTokenString.substr(Pos, Open - Pos);
    FTokenStringPos = static_cast<int32_t>(Open);
  }
  return FToken = ptName;
}

TJSONValue* TJSONValue::FindByPath(const UnicodeString& APath) {
  return APath.empty() ? this : nullptr;
}

namespace {
TJSONValue* WalkPath(TJSONValue* Start, const UnicodeString& APath) {
  TPathStringParser Parser(APath);
  TJSONValue* Current = Start;
  for (;;) {
    switch (Parser.NextToken()) {
    case TPathStringParser::ptEOF:
      return Current;
    case TPathStringParser::ptName: {
      auto* O = dynamic_cast<TJSONObject*>(Current);
      if (!O) return nullptr;
      Current = O->GetValue(Parser.TokenName());
      if (!Current) return nullptr;
      break;
    }
    case TPathStringParser::ptArrayIndex: {
      auto* A = dynamic_cast<TJSONArray*>(Current);
      const int32_t I = Parser.TokenArrayIndex();
      if (!A || I < 0 || I >= A->Count()) return nullptr;
      Current = A->Get(I);
      break;
    }
    default:
      return nullptr;
    }
  }
}
} // namespace

TJSONValue* TJSONObject::FindByPath(const UnicodeString& APath) {
  return WalkPath(this, APath);
}

TJSONValue* TJSONArray::FindByPath(const UnicodeString& APath) {
  return WalkPath(this, APath);
}
