// 8-bit strings: small primitives (numbers, searching, trimming, quoting,
// comparison) and a string list and string stream whose items are bytes
// (UTF-8 or the system code page, which is UTF-8 here).
//
// All text positions are 1-based; 0 means "not found".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

class TQVStream;

// ---------------------------------------------------------------------------
// Numbers. Parsing takes optional leading blanks, an optional sign, then
// decimal digits or a hexadecimal number after "$" or "0x"; nothing may
// follow the number.

AnsiString IntToAnsiStr(int32_t Value);
AnsiString IntToAnsiStr64(int64_t Value);
// Upper-case hexadecimal, zero-padded to at least Digits digits; negative
// values show their 32-bit two's complement.
AnsiString IntToHexAnsi(int32_t Value, int Digits);
// EConvertError "'<S>' is not a valid integer value" for an invalid text.
int32_t AnsiStrToIntChecked(const AnsiString& S);
int64_t AnsiStrToInt64(const AnsiString& S);
// Value holds what the parser produced even when the text is invalid.
bool TryAnsiStrToInt(const AnsiString& S, int32_t& Value);
bool TryAnsiStrToInt64(const AnsiString& S, int64_t& Value);
int32_t AnsiStrToIntDef(const AnsiString& S, int32_t Default);
int64_t AnsiStrToInt64Def(const AnsiString& S, int64_t Default);

// ---------------------------------------------------------------------------
// Searching.

// First occurrence of the non-empty SubStr in Str; the terminating NUL of
// Str when there is none.
const char* StrPosAnsi(const char* Str, const char* SubStr);
// UTF-16 twin of StrPosAnsi.
const char16_t* StrPosW(const char16_t* Str, const char16_t* SubStr);
// Position of the first Pattern at or after Start; 0 when absent.
int StrPosFromAnsi(const AnsiString& Pattern, const AnsiString& S, int Start);
// The same for UTF-16 texts.
int PosFromAnsi(const UnicodeString& Pattern, const UnicodeString& S, int Start);
// Position of C counted through the terminating NUL (C = NUL gives
// length + 1); 0 when absent.
int PosCharZAnsi(char C, const AnsiString& S);
// Position of the last occurrence of the non-empty Pattern; 0 when absent.
int LastPosAnsi(const AnsiString& Pattern, const AnsiString& S);
// Text after the first StartMarker (from the start when it is empty) up to
// the next EndMarker (to the end when it is empty); empty when a marker is
// missing.
UnicodeString TextBetween(const UnicodeString& S, const UnicodeString& StartMarker,
                          const UnicodeString& EndMarker);
// TextBetween of the UTF-8 text decoded.
UnicodeString TextBetweenUTF8(const UTF8String& S, const UnicodeString& StartMarker,
                              const UnicodeString& EndMarker);
// First C in Str (the terminating NUL matches C = NUL); nullptr when absent.
const char* StrScanAnsi(const char* Str, char C);
// Position of the last byte of S that is one of Delimiters and starts a
// character (is not inside a multi-byte sequence); 0 when none.
int LastDelimiterAnsi(const AnsiString& Delimiters, const AnsiString& S);

// ---------------------------------------------------------------------------
// Case, trimming, quoting and comparison.

// Only the ASCII letters change; every other byte stays as it is.
AnsiString AnsiUpperCaseASCII(const AnsiString& S);
AnsiString AnsiLowerCaseASCII(const AnsiString& S);
// Bytes up to 32 (blanks and control characters) removed at both ends / at
// the start.
AnsiString TrimAnsi(const AnsiString& S);
AnsiString TrimLeftAnsi(const AnsiString& S);
// Src stands on Quote: the quoted text with doubled quotes made single, and
// Src moved past the closing quote (to the NUL when it is missing).
// Otherwise an empty text and Src unchanged.
AnsiString ExtractQuotedStrAnsi(const char*& Src, char Quote);
// S dequoted; S unchanged when it is not enclosed in Quote.
AnsiString DequotedStrAnsi(const AnsiString& S, char Quote);
// The user locale's order of two UTF-8 texts ignoring case; -1, 0 or 1.
int AnsiCompareTextA(const AnsiString& S1, const AnsiString& S2);
// The same order, case-sensitive.
int AnsiCompareStrA(const AnsiString& S1, const AnsiString& S2);

// ---------------------------------------------------------------------------
// 8-bit string list.

enum TAnsiStringsDefined {
  sdDelimiter,
  sdQuoteChar,
  sdNameValueSeparator,
  sdLineBreak,
  sdStrictDelimiter
};
// Bit set of TAnsiStringsDefined values (1 << value).
using TAnsiStringsDefinedSet = uint8_t;

class TAnsiStrings;

// Walks a list: MoveNext first, then GetCurrent.
class TAnsiStringsEnumerator {
public:
  explicit TAnsiStringsEnumerator(const TAnsiStrings* Strings) : FStrings(Strings) {}
  AnsiString GetCurrent() const;
  bool MoveNext();

private:
  int FIndex = -1;
  const TAnsiStrings* FStrings;
};

// What the 8-bit lists do their own way (see StringListT.h).
struct TAnsiStringsTraits {
  // AnsiCompareTextA / AnsiCompareStrA.
  static int CompareText(const AnsiString& S1, const AnsiString& S2);
  static int CompareStr(const AnsiString& S1, const AnsiString& S2);
  static constexpr bool kNulTerminated = true;
  static constexpr bool kCommaKeepsStrict = true;
  static constexpr bool kValueSkipsFirstChar = true;
  static constexpr bool kDetachObjects = false;
  static constexpr bool kForgivingReads = true;
  static constexpr bool kStableSort = false;
};

using TAnsiStringsBase = TStringsT<AnsiString, TAnsiStringsTraits>;
extern template class TStringsT<AnsiString, TAnsiStringsTraits>;

class TAnsiStrings : public TAnsiStringsBase {
public:
  ~TAnsiStrings() override;

  // Copies the settings and the items of another 8-bit list.
  virtual void Assign(const TAnsiStrings* Source);
  virtual void AddStrings(const TAnsiStrings* Strings);
  // A new zero-terminated copy of Text.
  virtual std::unique_ptr<char[]> GetText() const;
  // The bytes from the stream's position to its end become Text, unchanged
  // (no byte-order mark handling, no code-page conversion).
  void LoadFromStream(TStream* Stream) override;
  virtual void LoadFromStream(TQVStream* Stream);
  // Writes the bytes of Text, without a byte-order mark.
  virtual void SaveToFile(const UnicodeString& FileName);
  virtual void SaveToStream(TStream* Stream) const;
  virtual void SetText(const char* Text);

  AnsiString operator[](int Index) const { return Get(Index); }
  TAnsiStringsDefinedSet Defined() const { return DefinedSet(); }
  TAnsiStringsEnumerator GetEnumerator() const { return TAnsiStringsEnumerator(this); }
};

using TAnsiStringItem = TStringItemT<AnsiString>;

class TAnsiStringList;
// Custom order for TAnsiStringList::CustomSort: compares items Index1 and Index2.
using TAnsiStringListSortCompare =
    std::function<int(TAnsiStringList* List, int Index1, int Index2)>;

using TAnsiStringListBase = TStringListT<TAnsiStrings, TAnsiStringList, TAnsiStringsTraits>;
extern template class TStringListT<TAnsiStrings, TAnsiStringList, TAnsiStringsTraits>;

// The list never owns its objects. Out-of-range reads give an empty text or
// nullptr (the index error is raised only under a debugger); Put, PutObject,
// Exchange and InsertObject always raise EStringListError. Sort is a
// quicksort (equal items may change places).
class TAnsiStringList : public TAnsiStringListBase {
public:
  int GetCapacity() const override { return FCapacity; }
  // Never below the count.
  void SetCapacity(int NewCapacity) override;
  void AddStrings(const TAnsiStrings* Strings) override;

  // Find compares bytes (ordinal, case-sensitive) instead of CompareStrings.
  bool FastMode() const { return FFastMode; }
  void SetFastMode(bool Value) { FFastMode = Value; }

  // A sorted dupIgnore list replaces the stored object when the text is
  // added again.
  bool UpdateObjectOnDuplicate = false;

protected:
  int FindCompare(const AnsiString& Item, const AnsiString& S) const override;
  bool TakesObjectOfDuplicate() const override { return UpdateObjectOnDuplicate; }
  void BeforeInsertItem() override;
  void AfterClear() override { SetCapacity(0); }

private:
  int FCapacity = 0;
  bool FFastMode = false;
};

// ---------------------------------------------------------------------------
// 8-bit string stream.

// A stream over an 8-bit string. Writing sets the length to position + count
// first, so a write before the end cuts off what followed the written bytes.
class TAnsiStringStream : public TStream {
public:
  explicit TAnsiStringStream(const AnsiString& AString = AnsiString());

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  // From the end, Offset counts backwards: the position becomes length -
  // Offset. The result is clamped to 0 .. length.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;

  AnsiString ReadString(int32_t Count);
  void WriteString(const AnsiString& AString);
  const AnsiString& DataString() const { return FDataString; }

private:
  AnsiString FDataString;
  int32_t FPosition = 0;
};
