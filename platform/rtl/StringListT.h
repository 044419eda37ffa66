// The string-list family once for both generations: TStrings / TStringList
// over UTF-16 texts and TAnsiStrings / TAnsiStringList over bytes derive from
// these templates. What the generations do differently comes from Traits:
//
//   CompareText, CompareStr  the case-insensitive and case-sensitive order
//   kNulTerminated           a NUL ends a text that is split, and the quoting
//                            of a delimited item looks only up to it
//   kCommaKeepsStrict        CommaText honours StrictDelimiter
//   kValueSkipsFirstChar     ValueFromIndex of an item without separator is
//                            the item less its first character
//   kDetachObjects           Put and Move take an item's object off before
//                            deleting the item (lists that own objects)
//   kForgivingReads          Get, GetObject and Delete ignore a bad index
//                            (raising only under a debugger)
//   kStableSort              Sort keeps equal items in order; else quicksort
//
// The member bodies are in StringListTImpl.h; each generation instantiates
// them once in its own unit.
#pragma once

#include "SysUtils.h"

#include <cstdint>
#include <functional>
#include <vector>

class TStream;
using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

template <class StringT, class Traits> class TStringsT : public TObject {
public:
  using StringType = StringT;
  using CharType = typename StringT::value_type;

  TStringsT() = default;
  TStringsT(const TStringsT&) = delete;
  TStringsT& operator=(const TStringsT&) = delete;

  virtual StringT Get(int32_t Index) const = 0;
  virtual int32_t GetCapacity() const { return GetCount(); }
  virtual int32_t GetCount() const = 0;
  virtual TObject* GetObject(int32_t) const { return nullptr; }
  // Every item followed by LineBreak, the last one too.
  virtual StringT GetTextStr() const;
  virtual void Put(int32_t Index, const StringT& S);
  virtual void PutObject(int32_t, TObject*) {}
  virtual void SetCapacity(int32_t) {}
  // Clears, then adds the lines. With the default LineBreak (CR LF) lines end
  // at CR LF, LF or CR; with another LineBreak only at that sequence. A final
  // line break adds no empty item.
  virtual void SetTextStr(const StringT& Value);
  virtual void SetUpdateState(bool) {}
  // Base: Traits::CompareText.
  virtual int CompareStrings(const StringT& S1, const StringT& S2) const;
  virtual int32_t Add(const StringT& S);
  virtual int32_t AddObject(const StringT& S, TObject* AObject);
  virtual void Clear() = 0;
  virtual void Delete(int32_t Index) = 0;
  virtual void Exchange(int32_t Index1, int32_t Index2);
  virtual int32_t IndexOf(const StringT& S) const;
  virtual int32_t IndexOfName(const StringT& Name) const;
  virtual int32_t IndexOfObject(const TObject* AObject) const;
  virtual void Insert(int32_t Index, const StringT& S) = 0;
  virtual void InsertObject(int32_t Index, const StringT& S, TObject* AObject);
  virtual void LoadFromStream(TStream* Stream) = 0;
  // Opens the file for reading, denying others write access.
  virtual void LoadFromFile(const UnicodeString& FileName);
  virtual void Move(int32_t CurIndex, int32_t NewIndex);

  int32_t Count() const { return GetCount(); }
  int32_t Capacity() const { return GetCapacity(); }
  StringT Strings(int32_t Index) const { return Get(Index); }
  void SetStrings(int32_t Index, const StringT& S) { Put(Index, S); }
  TObject* Objects(int32_t Index) const { return GetObject(Index); }
  void SetObjects(int32_t Index, TObject* AObject) { PutObject(Index, AObject); }
  StringT Text() const { return GetTextStr(); }

  // Items joined by Delimiter; an item holding the quote, the delimiter or
  // (unless StrictDelimiter) a blank or control character is quoted with
  // QuoteChar doubled inside. One empty item gives two quote characters.
  StringT DelimitedText() const;
  void SetDelimitedText(const StringT& Value);
  // DelimitedText with "," and the double quote.
  StringT CommaText() const;
  void SetCommaText(const StringT& Value);

  // Name part of item Index (empty when it has no separator).
  StringT Names(int32_t Index) const;
  // Value of the first item named Name (empty when none).
  StringT Values(const StringT& Name) const;
  // An empty Value deletes the item; a new name is added (at the end of an
  // unsorted list, in order in a sorted one).
  void SetValues(const StringT& Name, const StringT& Value);
  StringT ValueFromIndex(int32_t Index) const;
  void SetValueFromIndex(int32_t Index, const StringT& Value);

  // A setting never set reads as its default: ",", '"', "=", CR LF, false.
  CharType Delimiter() const { return Setting(kDelimiterBit, FDelimiter); }
  void SetDelimiter(CharType C) { Define(kDelimiterBit, FDelimiter, C); }
  CharType QuoteChar() const { return Setting(kQuoteCharBit, FQuoteChar); }
  void SetQuoteChar(CharType C) { Define(kQuoteCharBit, FQuoteChar, C); }
  CharType NameValueSeparator() const { return Setting(kSeparatorBit, FNameValueSeparator); }
  void SetNameValueSeparator(CharType C) { Define(kSeparatorBit, FNameValueSeparator, C); }
  const StringT& LineBreak() const { return Setting(kLineBreakBit, FLineBreak); }
  void SetLineBreak(const StringT& S) { Define(kLineBreakBit, FLineBreak, S); }
  bool StrictDelimiter() const { return Setting(kStrictBit, FStrictDelimiter); }
  void SetStrictDelimiter(bool B) { Define(kStrictBit, FStrictDelimiter, B); }

  void BeginUpdate();
  // An EndUpdate without its BeginUpdate is ignored.
  void EndUpdate();

  // Range-for over the texts.
  class const_iterator {
  public:
    const_iterator(const TStringsT* L, int32_t I) : FList(L), FIndex(I) {}
    StringT operator*() const { return FList->Get(FIndex); }
    const_iterator& operator++() {
      ++FIndex;
      return *this;
    }
    bool operator!=(const const_iterator& O) const { return FIndex != O.FIndex; }

  private:
    const TStringsT* FList;
    int32_t FIndex;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, GetCount()); }

protected:
  // Bits of the set of explicitly set settings, in the order of the fields.
  enum : uint8_t {
    kDelimiterBit = 1,
    kQuoteCharBit = 2,
    kSeparatorBit = 4,
    kLineBreakBit = 8,
    kStrictBit = 16
  };
  uint8_t DefinedSet() const { return FDefined; }
  int32_t UpdateCount() const { return FUpdateCount; }
  // Copies the settings (and which of them were set).
  void AssignSettings(const TStringsT& Source);
  // Adds texts and objects one by one inside BeginUpdate / EndUpdate.
  void AddItemsOf(const TStringsT& Source);
  StringT ExtractName(const StringT& S) const;
  // Replaces item Index's text (Put here; a sorted list re-files it).
  virtual void ReplaceItemText(int32_t Index, const StringT& S);
  [[noreturn]] static void ListIndexError(int32_t Index);
  // Runs F between BeginUpdate and EndUpdate, also when it raises.
  template <class F> void InUpdate(F&& Fn) {
    BeginUpdate();
    try {
      Fn();
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
  }

private:
  StringT JoinDelimited(CharType Delim, CharType Quote, bool Strict) const;
  void SplitDelimited(const StringT& Value, CharType Delim, CharType Quote, bool Strict);
  template <class V> const V& Setting(uint8_t Bit, V& Field) const {
    if (!(FDefined & Bit)) {
      FDefined |= Bit;
      Field = DefaultOf(Bit, Field);
    }
    return Field;
  }
  template <class V> void Define(uint8_t Bit, V& Field, const V& Value) {
    FDefined |= Bit;
    Field = Value;
  }
  static CharType DefaultOf(uint8_t Bit, CharType) {
    return Bit == kDelimiterBit   ? CharType(',')
           : Bit == kQuoteCharBit ? CharType('"')
                                  : CharType('=');
  }
  static StringT DefaultOf(uint8_t, const StringT&) {
    return StringT(1, CharType('\r')) + CharType('\n');
  }
  static bool DefaultOf(uint8_t, bool) { return false; }

  mutable uint8_t FDefined = 0;
  mutable CharType FDelimiter = CharType(',');
  mutable StringT FLineBreak = DefaultOf(kLineBreakBit, StringT());
  mutable CharType FQuoteChar = CharType('"');
  mutable CharType FNameValueSeparator = CharType('=');
  mutable bool FStrictDelimiter = false;
  int32_t FUpdateCount = 0;
};

template <class StringT> struct TStringItemT {
  StringT FString;
  TObject* FObject = nullptr;
};

// The list of items with texts and objects. TDerived is the final list class
// a custom sort order is given. Errors raise EStringListError: "List index
// out of bounds (<i>)", "Operation not allowed on sorted list", "String list
// does not allow duplicates".
template <class TBase, class TDerived, class Traits> class TStringListT : public TBase {
public:
  using typename TBase::StringType;
  using TSortCompare = std::function<int(TDerived* List, int32_t Index1, int32_t Index2)>;

  TStringListT() = default;
  ~TStringListT() override;

  StringType Get(int32_t Index) const override;
  int32_t GetCount() const override { return static_cast<int32_t>(FList.size()); }
  TObject* GetObject(int32_t Index) const override;
  // Raises on a sorted list.
  void Put(int32_t Index, const StringType& S) override;
  // Replaces the object without freeing the old one.
  void PutObject(int32_t Index, TObject* AObject) override;
  void SetUpdateState(bool Updating) override;
  // Traits::CompareStr when CaseSensitive, else Traits::CompareText.
  int CompareStrings(const StringType& S1, const StringType& S2) const override;
  int32_t Add(const StringType& S) override;
  // Sorted list: dupIgnore returns the existing index and does not take
  // AObject (the caller keeps it); dupError raises.
  int32_t AddObject(const StringType& S, TObject* AObject) override;
  // Frees owned objects once the list is empty.
  void Clear() override;
  void Delete(int32_t Index) override;
  void Exchange(int32_t Index1, int32_t Index2) override;
  // Sorted: Find; else the first item CompareStrings finds equal.
  int32_t IndexOf(const StringType& S) const override;
  void Insert(int32_t Index, const StringType& S) override;
  // Raises on a sorted list.
  void InsertObject(int32_t Index, const StringType& S, TObject* AObject) override;

  // Called after and before every change, unless inside BeginUpdate/EndUpdate.
  virtual void Changed();
  virtual void Changing();
  virtual void InsertItem(int32_t Index, const StringType& S, TObject* AObject);
  // Bisection search of a sorted list: true when found; Index is the first
  // equal item or else the insertion point.
  virtual bool Find(const StringType& S, int32_t& Index) const;
  // Leaves a sorted list or one of fewer than two items alone.
  virtual void Sort();
  virtual void CustomSort(const TSortCompare& Compare);

  bool Sorted() const { return FSorted; }
  // Turning it on sorts the list.
  void SetSorted(bool Value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  // Re-sorts a sorted list.
  void SetCaseSensitive(bool Value);

  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

protected:
  using TItem = TStringItemT<StringType>;
  void ReplaceItemText(int32_t Index, const StringType& S) override;
  void ExchangeItems(int32_t Index1, int32_t Index2);
  // The comparison Find uses.
  virtual int FindCompare(const StringType& Item, const StringType& S) const {
    return CompareStrings(Item, S);
  }
  // Whether a sorted dupIgnore list takes the new object of a duplicate.
  virtual bool TakesObjectOfDuplicate() const { return false; }
  // Before an item is inserted / after the items were cleared.
  virtual void BeforeInsertItem() {}
  virtual void AfterClear() {}

  std::vector<TItem> FList;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  // Delete, Clear and the destructor free the items' objects.
  bool FOwnsObjects = false;

private:
  // Read access: true when Index is valid; a bad index raises unless
  // Traits::kForgivingReads (then only under a debugger).
  bool ReadableIndex(int32_t Index) const;
  void CheckIndex(int32_t Index) const;
  void SortItems(const TSortCompare& Compare);
  void QuickSort(int32_t L, int32_t R, const TSortCompare& Compare);
};
