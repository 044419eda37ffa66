// The program's JSON document model: a tree of value objects that the cloud
// layers and the web GUI parse replies into, walk by name and index, and turn
// back into text.
//
// Ownership: a container (object, array) frees exactly the children whose
// Owned flag is true; a pair always frees its name and frees its value when the
// value is owned. What a parse entry point returns belongs to the caller.
//
// Numbers keep the text they were read or built from; conversion happens only
// when a getter asks for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "DateUtils.h"
#include "SysUtils.h"

// Raised for malformed UTF-8 and, by the ParseJSONValueOrRaise forms, for any
// malformed JSON.
QV_DECLARE_EXCEPTION(EJSONException, Exception)

// Malformed JSON: the message names the byte position (0-based offset from the
// start of the data) and what was expected there, e.g.
// "Invalid JSON at byte position 17: expected ',' or '}' (found 'x')".
class EJSONParseError : public EJSONException {
public:
  EJSONParseError(const UnicodeString& Msg, int32_t APosition)
      : EJSONException(Msg), FPosition(APosition) {}
  int32_t Position() const { return FPosition; }

private:
  int32_t FPosition;
};

// Deeper nesting of arrays and objects is rejected (instead of running the
// stack out on hostile input).
constexpr int32_t JSONMaxNestingDepth = 1000;

// The number format of this unit: the locale's settings with "." as the
// decimal separator. Its decimal separator is also the path separator of
// FindByPath.
const TFormatSettings& JSONFormatSettings();

class TJSONValue;
class TJSONString;
class TJSONPair;
class TJSONObject;
class TJSONArray;
class TJSONPairEnumerator;
class TJSONArrayEnumerator;
struct TJSONParserCore;
struct TJSONNameIndex;

using TJSONPairList = std::vector<TJSONPair*>;
using TJSONValueList = std::vector<TJSONValue*>;

// Internal: storage of elements and their texts. While a parse runs on a
// thread, blocks come from that parse's slabs (a slab is freed when its last
// block is); otherwise from the heap. Every block is released one by one, so
// elements can still be taken out of a tree and freed on their own. Each
// block is preceded by a word naming its slab (none for a heap block).
struct TJSONArena {
  explicit TJSONArena(size_t InputSize);
  ~TJSONArena();
  TJSONArena(const TJSONArena&) = delete;
  TJSONArena& operator=(const TJSONArena&) = delete;
  // Starts a new slab for a block of Need bytes; none when it is too large.
  void* AllocateSlow(size_t Need);
  void CloseSlab() noexcept;

  TJSONArena* FPrevious;
  void* FSlab = nullptr;
  char* FNext = nullptr;
  char* FEnd = nullptr;
  int64_t FCarved = 0; // blocks handed out of the current slab
  size_t FNextSize;
};

inline thread_local TJSONArena* tlsJSONArena = nullptr;

void* JSONHeapAllocate(size_t Size);
void JSONRelease(void* Block) noexcept;

inline void* JSONAllocate(size_t Size) {
  const size_t Need = ((Size + 7) & ~size_t(7)) + sizeof(void*);
  if (TJSONArena* A = tlsJSONArena) {
    if (static_cast<size_t>(A->FEnd - A->FNext) >= Need) {
      void** H = reinterpret_cast<void**>(A->FNext);
      *H = A->FSlab;
      A->FNext += Need;
      ++A->FCarved;
      return H + 1;
    }
    if (void* P = A->AllocateSlow(Need)) return P;
  }
  return JSONHeapAllocate(Size);
}

// Internal: the UTF-16 text of a string or number.
class TJSONText {
public:
  TJSONText() = default;
  explicit TJSONText(std::u16string_view S) { Assign(S.data(), S.size()); }
  ~TJSONText() { JSONRelease(FData); }
  TJSONText(const TJSONText&) = delete;
  TJSONText& operator=(const TJSONText&) = delete;

  std::u16string_view View() const { return std::u16string_view(FData, FLength); }
  UnicodeString Str() const { return UnicodeString(FData, FLength); }
  const char16_t* data() const { return FData; }
  size_t size() const { return FLength; }
  bool empty() const { return FLength == 0; }
  void Assign(const char16_t* S, size_t N);
  // Room for exactly N code units, the old text dropped; the caller fills it.
  char16_t* Reset(size_t N);
  void Push(char16_t C);

private:
  char16_t* FData = nullptr;
  uint32_t FLength = 0;
  uint32_t FCapacity = 0;
};

// Internal: the output cursor of ToBytes over a growable byte buffer.
struct TJSONWriter {
  TBytes* Buf;
  uint8_t* P;
  uint8_t* End;
  void Reserve(size_t N) {
    if (static_cast<size_t>(End - P) < N) Grow(N);
  }
  void Grow(size_t Need);
  void Put(uint8_t C) {
    Reserve(1);
    *P++ = C;
  }
  void PutText(const char* S, size_t N) {
    Reserve(N);
    for (size_t I = 0; I < N; ++I)
      P[I] = static_cast<uint8_t>(S[I]);
    P += N;
  }
};

class TJSONAncestor : public TObject {
public:
  TJSONAncestor() = default;
  TJSONAncestor(const TJSONAncestor&) = delete;
  static void* operator new(size_t Size) { return JSONAllocate(Size); }
  static void operator delete(void* Block) noexcept { JSONRelease(Block); }
  TJSONAncestor& operator=(const TJSONAncestor&) = delete;

  virtual bool Null() const { return false; }
  // Adds a parsed child (the parser's way of building the tree).
  virtual void AddChild(TJSONAncestor* Child) = 0;
  virtual void SetOwned(bool Value) { FOwned = Value; }
  // The element's text value: a string's text, a number's normalised text,
  // "true"/"false"/"null"; empty for containers and pairs.
  virtual UnicodeString Value() const { return UnicodeString(); }
  // Upper bound of the bytes ToBytes writes.
  virtual int64_t EstimatedByteSize() const = 0;
  // Writes compact 7-bit JSON at Offset and answers the position after it.
  // The buffer should hold EstimatedByteSize bytes after Offset; it is grown
  // rather than overrun when it does not.
  int64_t ToBytes(TBytes& Data, int64_t Offset) const;
  virtual TJSONAncestor* Clone() const = 0;
  virtual bool GetOwned() const { return FOwned; }
  bool Owned() const { return GetOwned(); }
  // Display form for messages and logs: no blanks; inside strings only the
  // double quote is escaped.
  virtual UnicodeString ToString() const;

  // Internal: the display form appended to Out, and the JSON bytes.
  virtual void AppendDisplay(UnicodeString& Out) const = 0;
  virtual void WriteJSON(TJSONWriter& W) const = 0;

protected:
  bool FOwned = true;
};

class TJSONValue : public TJSONAncestor {
public:
  TJSONValue* Clone() const override = 0;
  // The value a dotted path leads to ("items[0].name"), or none. Here: the
  // value itself for an empty path, else none.
  virtual TJSONValue* FindByPath(const UnicodeString& APath);
};

// A string; without a buffer it is a null string.
class TJSONString : public TJSONValue {
public:
  TJSONString() : FIsNull(true) {}
  explicit TJSONString(const UnicodeString& S) : FStrBuffer(S), FIsNull(false) {}
  ~TJSONString() override = default;

  virtual void AddChar(char16_t C);
  bool Null() const override { return FIsNull; }
  void AddChild(TJSONAncestor*) override {}
  UnicodeString Value() const override { return FStrBuffer.Str(); }
  int64_t EstimatedByteSize() const override;
  TJSONString* Clone() const override;
  void AppendDisplay(UnicodeString& Out) const override;
  void WriteJSON(TJSONWriter& W) const override;

  // Upper-case hexadecimal digit of 0..15.
  static char16_t Hex(int Value) { return u"0123456789ABCDEF"[Value & 15]; }

protected:
  friend struct TJSONParserCore;
  friend class TJSONObject;
  TJSONText FStrBuffer;
  bool FIsNull;
};

// A number; its text lives in the inherited buffer and is converted on demand.
class TJSONNumber : public TJSONString {
public:
  TJSONNumber() : TJSONString(UnicodeString()) {}
  // General format, at most 15 significant digits, "." as the point.
  explicit TJSONNumber(double Value);
  explicit TJSONNumber(int64_t Value);
  explicit TJSONNumber(int32_t Value);
  // The text is stored unchanged.
  explicit TJSONNumber(const UnicodeString& Text) : TJSONString(Text) {}

  // Normalised text: integers of 12 characters or more keep all their digits
  // (also beyond the 64-bit range); other numbers go through a double.
  // EConvertError for text that is no number.
  UnicodeString Value() const override;
  // The stored text converted; EConvertError when it does not convert or is
  // outside the target's range. AsUInt64 takes integers up to 2^64-1.
  int32_t AsInt() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;

  int64_t EstimatedByteSize() const override;
  TJSONNumber* Clone() const override;
  UnicodeString ToString() const override { return FStrBuffer.Str(); }
  void AppendDisplay(UnicodeString& Out) const override;
  void WriteJSON(TJSONWriter& W) const override;
};

class TJSONTrue : public TJSONValue {
public:
  void AddChild(TJSONAncestor*) override {}
  UnicodeString Value() const override { return u"true"; }
  int64_t EstimatedByteSize() const override { return 4; }
  TJSONTrue* Clone() const override { return new TJSONTrue; }
  void AppendDisplay(UnicodeString& Out) const override { Out += u"true"; }
  void WriteJSON(TJSONWriter& W) const override;
};

class TJSONFalse : public TJSONValue {
public:
  void AddChild(TJSONAncestor*) override {}
  UnicodeString Value() const override { return u"false"; }
  int64_t EstimatedByteSize() const override { return 5; }
  TJSONFalse* Clone() const override { return new TJSONFalse; }
  void AppendDisplay(UnicodeString& Out) const override { Out += u"false"; }
  void WriteJSON(TJSONWriter& W) const override;
};

class TJSONNull : public TJSONValue {
public:
  bool Null() const override { return true; }
  void AddChild(TJSONAncestor*) override {}
  UnicodeString Value() const override { return u"null"; }
  int64_t EstimatedByteSize() const override { return 4; }
  TJSONNull* Clone() const override { return new TJSONNull; }
  void AppendDisplay(UnicodeString& Out) const override { Out += u"null"; }
  void WriteJSON(TJSONWriter& W) const override;
};

// A member of an object: a name string and a value.
class TJSONPair : public TJSONAncestor {
public:
  TJSONPair() = default;
  // Both are stored as given (either may be none).
  TJSONPair(TJSONString* AStr, TJSONValue* AValue) : FJsonString(AStr), FJsonValue(AValue) {}
  TJSONPair(const UnicodeString& AStr, TJSONValue* AValue);
  TJSONPair(const UnicodeString& AStr, const UnicodeString& AValue);
  ~TJSONPair() override;

  TJSONString* GetJsonString() const { return FJsonString; }
  TJSONValue* GetJsonValue() const { return FJsonValue; }
  TJSONString* JsonString() const { return FJsonString; }
  TJSONValue* JsonValue() const { return FJsonValue; }
  // None is ignored; the replaced child is not freed.
  void SetJsonString(TJSONString* Value);
  void SetJsonValue(TJSONValue* Value);

  // Sets the name while the pair has none, else the value.
  void AddChild(TJSONAncestor* Child) override;
  int64_t EstimatedByteSize() const override;
  TJSONPair* Clone() const override;
  void AppendDisplay(UnicodeString& Out) const override;
  void WriteJSON(TJSONWriter& W) const override;

private:
  friend struct TJSONParserCore;
  TJSONString* FJsonString = nullptr;
  TJSONValue* FJsonValue = nullptr;
};

class TJSONObject : public TJSONValue {
public:
  TJSONObject();
  explicit TJSONObject(TJSONPair* APair);
  ~TJSONObject() override;

  int32_t Count() const { return static_cast<int32_t>(FMembers.size()); }
  int32_t GetCount() const { return Count(); }
  int32_t Size() const { return Count(); }
  // The pair at a 0-based index, none when out of range.
  TJSONPair* Get(int32_t Index) const;
  TJSONPair* GetPair(int32_t Index) const { return Get(Index); }
  // The first pair whose name equals Name exactly (case-sensitive), or none.
  TJSONPair* Get(const UnicodeString& Name) const;
  TJSONPair* Get(const char16_t* Name) const { return Get(UnicodeString(Name)); }
  TJSONValue* GetValue(const UnicodeString& Name) const;

  // Each answers the object; missing parts (none, empty names or texts as
  // documented per form) add nothing.
  TJSONObject* AddPair(TJSONPair* APair);
  TJSONObject* AddPair(TJSONString* AStr, TJSONValue* AValue);
  TJSONObject* AddPair(const UnicodeString& AStr, TJSONValue* AValue);
  TJSONObject* AddPair(const UnicodeString& AStr, const UnicodeString& AValue);
  TJSONObject* AddPair(const char16_t* AStr, const char16_t* AValue) {
    return AddPair(UnicodeString(AStr), UnicodeString(AValue));
  }
  // Takes the first pair with that name out of the list (not freed), or none.
  TJSONPair* RemovePair(const UnicodeString& PairName);
  // Takes the given list; the pairs of the old list are not freed.
  void SetPairs(TJSONPairList List);
  const TJSONPairList& Pairs() const { return FMembers; }
  // A new enumerator (the caller frees it).
  TJSONPairEnumerator* GetEnumerator();

  void AddChild(TJSONAncestor* Child) override;
  int64_t EstimatedByteSize() const override;
  TJSONObject* Clone() const override;
  void AppendDisplay(UnicodeString& Out) const override;
  void WriteJSON(TJSONWriter& W) const override;
  TJSONValue* FindByPath(const UnicodeString& APath) override;

  // Parse entry points. Each answers the value (the caller frees it), or none
  // when the bytes are not one complete JSON value. Malformed UTF-8 (in UTF-8
  // mode) raises EJSONException. End is an exclusive position, not a count.
  static TJSONValue* ParseJSONValue(const TBytes& Data, int32_t Offset, bool IsUTF8);
  static TJSONValue* ParseJSONValue(const TBytes& Data, int32_t Offset, int32_t End, bool IsUTF8);
  static TJSONValue* ParseJSONValue(const UnicodeString& Data);
  static TJSONValue* ParseJSONValue(const AnsiString& Data);
  static TJSONValue* ParseJSONValue(const char* Data) { return ParseJSONValue(AnsiString(Data)); }
  static TJSONValue* ParseJSONValue(const char16_t* Data) {
    return ParseJSONValue(UnicodeString(Data));
  }
  static TJSONValue* ParseJSONValueUTF8(const TBytes& Data, int32_t Offset);
  static TJSONValue* ParseJSONValueUTF8(const TBytes& Data, int32_t Offset, int32_t End);
  // The same, but malformed JSON raises EJSONParseError naming the byte
  // position and what was expected; never answers none.
  static TJSONValue* ParseJSONValueOrRaise(const TBytes& Data, int32_t Offset, int32_t End,
                                           bool IsUTF8);
  static TJSONValue* ParseJSONValueOrRaise(const UnicodeString& Data);
  static TJSONValue* ParseJSONValueOrRaise(const AnsiString& Data);
  // Core form over raw bytes: [Offset, End) of Data.
  static TJSONValue* ParseJSONValue(const uint8_t* Data, int32_t Offset, int32_t End, bool IsUTF8,
                                    bool RaiseOnError);

  // Parses one object in braces and appends its members to this object.
  // Answers the end position, a failure value (<= 0, its magnitude the failure
  // position), or the negated end when bytes are left over. The bytes are read
  // as UTF-8 only after a byte-order mark.
  int32_t Parse(const TBytes& Data, int32_t Pos);
  // -1 for a start outside [0, End); else the object parse's result as it is.
  int32_t Parse(const TBytes& Data, int32_t Pos, int32_t End);

  // Value of a hexadecimal digit byte, without validation.
  static int32_t HexToDecimal(uint8_t B) {
    return B <= '9' ? B - 48 : (B <= 'F' ? B - 55 : B - 87);
  }

private:
  friend struct TJSONParserCore;
  void DropIndex();
  static bool NameIs(const TJSONPair* P, const UnicodeString& Name);
  TJSONPairList FMembers;
  // Name -> first position, built lazily for large objects.
  mutable std::unique_ptr<TJSONNameIndex> FIndex;
};

class TJSONArray : public TJSONValue {
public:
  TJSONArray() = default;
  explicit TJSONArray(TJSONValue* FirstElem);
  TJSONArray(TJSONValue* FirstElem, TJSONValue* SecondElem);
  TJSONArray(const UnicodeString& FirstElem, const UnicodeString& SecondElem);
  ~TJSONArray() override;

  int32_t Count() const { return static_cast<int32_t>(FElements.size()); }
  int32_t GetCount() const { return Count(); }
  int32_t Size() const { return Count(); }
  // The element at a 0-based index, none when out of range.
  TJSONValue* Get(int32_t Index) const;
  TJSONValue* GetValue(int32_t Index) const { return Get(Index); }

  // None is ignored.
  void AddElement(TJSONValue* Element);
  TJSONArray* Add(const UnicodeString& Element);
  TJSONArray* Add(const char16_t* Element) { return Add(UnicodeString(Element)); }
  TJSONArray* Add(int32_t Element);
  TJSONArray* Add(double Element);
  TJSONArray* Add(bool Element);
  // None appends a TJSONNull in its place.
  TJSONArray* Add(TJSONObject* Element);
  // None is ignored.
  TJSONArray* Add(TJSONArray* Element);
  // Takes the element out of the list (not freed); none when out of range.
  TJSONValue* Remove(int32_t Index);
  // Takes the first element out; the array must not be empty.
  TJSONValue* TakeFirst();
  // Takes the given list; the elements of the old list are not freed.
  void SetElements(TJSONValueList List);
  const TJSONValueList& Elements() const { return FElements; }
  TJSONArrayEnumerator* GetEnumerator();

  void AddChild(TJSONAncestor* Child) override;
  int64_t EstimatedByteSize() const override;
  TJSONArray* Clone() const override;
  void AppendDisplay(UnicodeString& Out) const override;
  void WriteJSON(TJSONWriter& W) const override;
  TJSONValue* FindByPath(const UnicodeString& APath) override;

private:
  friend struct TJSONParserCore;
  friend class TJSONObject;
  TJSONValueList FElements;
};

// Enumerators read the container live: MoveNext steps and answers whether an
// element is there; Current is that element.
class TJSONPairEnumerator : public TObject {
public:
  explicit TJSONPairEnumerator(TJSONObject* AObject) : FObject(AObject) {}
  bool MoveNext();
  TJSONPair* Current() const { return FObject->Get(FIndex); }

private:
  int32_t FIndex = -1;
  TJSONObject* FObject;
};

class TJSONArrayEnumerator : public TObject {
public:
  explicit TJSONArrayEnumerator(TJSONArray* AArray) : FArray(AArray) {}
  bool MoveNext();
  TJSONValue* Current() const { return FArray->Get(FIndex); }

private:
  int32_t FIndex = -1;
  TJSONArray* FArray;
};

// Byte cursor over [Offset, Range) of a byte array; in UTF-8 mode each
// multi-byte sequence reads as the ASCII text of its \u escapes. (The parser
// has its own faster reader with the same reading rules.)
class TJSONByteReader : public TObject {
public:
  // Runs the byte-order-mark check (a mark switches UTF-8 mode on).
  TJSONByteReader(const TBytes& Data, int32_t Offset, int32_t Range);
  // Checks for a byte-order mark only when IsUTF8 is true.
  TJSONByteReader(const TBytes& Data, int32_t Offset, int32_t Range, bool IsUTF8);

  int32_t Offset() const { return FOffset; }
  uint8_t ConsumeByte();
  uint8_t PeekByte();
  bool Empty() const { return FOffset >= FRange && FUtf8offset >= FUtf8length; }
  // True when n more bytes exist after the current one.
  bool HasMore(int32_t N) const { return FOffset + N < FRange || FUtf8offset + N < FUtf8length; }
  bool IsUTF8() const { return FIsUTF8; }

private:
  void SkipByteOrderMark();
  void DecodeUTF8Sequence();

  const uint8_t* FData;
  int32_t FOffset;
  int32_t FRange;
  bool FIsUTF8 = false;
  uint8_t FUtf8data[12] = {};
  int32_t FUtf8offset = 0;
  int32_t FUtf8length = 0;
};

// Splits a dotted path ("a.items[2].name") into name and index tokens.
class TPathStringParser : public TObject {
public:
  enum TToken : int32_t { ptUndefined = 0, ptName = 1, ptArrayIndex = 2, ptEOF = 3, ptError = 4 };

  explicit TPathStringParser(const UnicodeString& APath);
  // The kind of the next token (TokenName / TokenArrayIndex filled). Raises
  // Exception "End of path" at the end, "Error in path" after an error.
  TToken NextToken();

  bool Eof() const { return FStringsIndex >= static_cast<int32_t>(FStrings.size()); }
  TToken Token() const { return FToken; }
  const UnicodeString& TokenName() const { return FTokenName; }
  int32_t TokenArrayIndex() const { return FTokenArrayIndex; }

private:
  std::vector<UnicodeString> FStrings;
  UnicodeString FTokenString;
  int32_t FTokenStringPos = -1;
  TToken FToken = ptUndefined;
  int32_t FTokenArrayIndex = 0;
  UnicodeString FTokenName;
  int32_t FStringsIndex = -1;
};
