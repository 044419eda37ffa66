// Streams, pointer lists and string lists in the classic shape the program's
// units are written against: 32-bit counts per call, 64-bit positions, raising
// stream and list errors, and virtual string-list operations a thread-safe
// descendant can wrap.
#pragma once

#include "SysUtils.h"

#include <cstdint>
#include <functional>
#include <vector>

using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TSeekOrigin : uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// ---------------------------------------------------------------------------
// Streams

class TStream : public TObject {
public:
  // Bytes actually moved; 0 at the end of the data or on failure.
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // The new position, or -1 when the stream cannot seek there.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  // Default: seeks to the end and back.
  virtual int64_t GetSize();
  // Default: raises EStreamError (the stream has no settable size).
  virtual void SetSize(int64_t NewSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  int64_t Size() { return GetSize(); }

  // Whole counts or EReadError "Stream read error" / EWriteError "Stream write error".
  void ReadBuffer(void* Buffer, int32_t Count);
  void WriteBuffer(const void* Buffer, int32_t Count);
  // Copies Count bytes from Source's position; Count <= 0 copies all of Source
  // from its start. Returns the number of bytes copied; short reads raise.
  int64_t CopyFrom(TStream* Source, int64_t Count);
};

// A stream over a POSIX file descriptor that it does not own.
class THandleStream : public TStream {
public:
  explicit THandleStream(int AHandle) : FHandle(AHandle) {}
  int Handle() const { return FHandle; }
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override;
  // Truncates or extends the file; the position moves to NewSize. EOSError on failure.
  void SetSize(int64_t NewSize) override;

protected:
  int FHandle;
};

// Open modes. The share bits are accepted and ignored: Linux has no
// mandatory share locks, so others may always open the file meanwhile.
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// fmCreate creates or truncates (read and write access, 0666 less the umask);
// otherwise the file must exist. Raises EFCreateError
// "Cannot create file \"<name>\". <reason>" or EFOpenError
// "Cannot open file \"<name>\". <reason>". Folders are refused.
class TFileStream : public THandleStream {
public:
  TFileStream(const UnicodeString& AFileName, uint16_t Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  const UnicodeString& FileName() const { return FFileName; }

private:
  UnicodeString FFileName;
};

// A stream over one block of memory; the block belongs to the descendant.
class TCustomMemoryStream : public TStream {
public:
  void* Memory() const { return FMemory; }
  int32_t Read(void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return FSize; }
  // Writes the whole block (not only from the position).
  void SaveToStream(TStream* Stream);
  // Replaces FileName safely: a temporary file in the same folder, renamed over it.
  void SaveToFile(const UnicodeString& FileName);

protected:
  void SetPointer(void* Ptr, int64_t Size) {
    FMemory = static_cast<uint8_t*>(Ptr);
    FSize = Size;
  }
  uint8_t* FMemory = nullptr;
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

// A growing memory stream; bytes between the old end and a write beyond it are 0.
class TMemoryStream : public TCustomMemoryStream {
public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Keeps the position unless it lay beyond the new end (then it moves to the end).
  void SetSize(int64_t NewSize) override;
  void Clear();
  int64_t Capacity() const { return static_cast<int64_t>(FData.capacity()); }
  void SetCapacity(int64_t NewCapacity);
  // Replaces the content with all of Stream (read from its start); position 0.
  void LoadFromStream(TStream* Stream);
  void LoadFromFile(const UnicodeString& FileName);

protected:
  std::vector<uint8_t> FData;
};

class TBytesStream : public TMemoryStream {
public:
  explicit TBytesStream(const TBytes& ABytes = {});
  TBytes Bytes() const { return TBytes(FData.begin(), FData.begin() + FSize); }
};

// A memory stream holding 8-bit text (bytes as they are).
class TStringStream : public TMemoryStream {
public:
  explicit TStringStream(const AnsiString& AString = {});
  AnsiString DataString() const { return AnsiString(FData.begin(), FData.begin() + FSize); }
  // Up to Count bytes from the position.
  AnsiString ReadString(int32_t Count);
  void WriteString(const AnsiString& S);
};

// ---------------------------------------------------------------------------
// TList: a list of untyped pointers. Index errors raise EListError
// "List index out of bounds (<i>)".

using TListSortCompare = std::function<int(void* Item1, void* Item2)>;

class TList : public TObject {
public:
  int32_t Add(void* Item);
  void Insert(int32_t Index, void* Item);
  void Delete(int32_t Index);
  // Index the item had, or -1.
  int32_t Remove(void* Item);
  int32_t IndexOf(void* Item) const;
  void* Extract(void* Item);
  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  void* Items(int32_t Index) const;
  void SetItems(int32_t Index, void* Item);
  void* First() const { return Items(0); }
  void* Last() const { return Items(Count() - 1); }
  void Clear() { FList.clear(); }
  void Exchange(int32_t Index1, int32_t Index2);
  void Move(int32_t CurIndex, int32_t NewIndex);
  // Stable; Compare answers <0, 0, >0.
  void Sort(const TListSortCompare& Compare);
  int32_t Capacity() const { return static_cast<int32_t>(FList.capacity()); }
  void SetCapacity(int32_t NewCapacity);

private:
  void CheckIndex(int32_t Index) const;
  std::vector<void*> FList;
};

// ---------------------------------------------------------------------------
// String lists

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

class TStrings : public TObject {
public:
  TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;

  virtual UnicodeString Get(int32_t Index) const = 0;
  virtual int32_t GetCount() const = 0;
  virtual TObject* GetObject(int32_t Index) const; // base: nullptr
  virtual void Put(int32_t Index, const UnicodeString& S);
  virtual void PutObject(int32_t Index, TObject* AObject); // base: nothing
  virtual int32_t GetCapacity() const { return GetCount(); }
  virtual void SetCapacity(int32_t) {}
  // Every item followed by LineBreak, the last one too.
  virtual UnicodeString GetTextStr() const;
  // Clears, then adds the lines. With the default LineBreak (CR LF) lines end at
  // CR LF, LF or CR; with another LineBreak only at that sequence. A final line
  // break adds no empty item.
  virtual void SetTextStr(const UnicodeString& Value);
  virtual void SetUpdateState(bool) {}
  // <0, 0, >0. Base: case-insensitive (simple case folding per code unit).
  virtual int CompareStrings(const UnicodeString& S1, const UnicodeString& S2) const;
  virtual int32_t Add(const UnicodeString& S);
  virtual int32_t AddObject(const UnicodeString& S, TObject* AObject);
  // Adds texts and objects; owned objects are then held by both lists.
  virtual void AddStrings(const TStrings& Strings);
  // Copies the items and the delimiter, quote, separator and line-break settings.
  virtual void Assign(const TStrings& Source);
  virtual void Clear() = 0;
  virtual void Delete(int32_t Index) = 0;
  virtual void Exchange(int32_t Index1, int32_t Index2);
  virtual int32_t IndexOf(const UnicodeString& S) const;
  virtual int32_t IndexOfName(const UnicodeString& Name) const;
  virtual int32_t IndexOfObject(TObject* AObject) const;
  virtual void Insert(int32_t Index, const UnicodeString& S) = 0;
  virtual void InsertObject(int32_t Index, const UnicodeString& S, TObject* AObject);
  virtual void Move(int32_t CurIndex, int32_t NewIndex);
  // Reads from the stream's position to its end. Encoding: UTF-8 BOM, UTF-16
  // LE or BE BOM (the BOM is dropped), else UTF-8 when the bytes are valid
  // UTF-8, else Latin-1 (one character per byte).
  virtual void LoadFromStream(TStream* Stream);
  virtual void LoadFromFile(const UnicodeString& FileName);
  // UTF-8, with a BOM only when asked.
  virtual void SaveToStream(TStream* Stream, bool WriteBOM = false) const;
  // Writes a temporary file in the same folder and renames it over FileName, so
  // a failure leaves the old file as it was. EFCreateError names FileName.
  virtual void SaveToFile(const UnicodeString& FileName, bool WriteBOM = false) const;

  int32_t Count() const { return GetCount(); }
  UnicodeString Strings(int32_t Index) const { return Get(Index); }
  void SetStrings(int32_t Index, const UnicodeString& S) { Put(Index, S); }
  TObject* Objects(int32_t Index) const { return GetObject(Index); }
  void SetObjects(int32_t Index, TObject* AObject) { PutObject(Index, AObject); }
  int32_t Capacity() const { return GetCapacity(); }

  UnicodeString Text() const { return GetTextStr(); }
  void SetText(const UnicodeString& Value) { SetTextStr(Value); }
  // DelimitedText with ",", the double quote and StrictDelimiter off.
  UnicodeString CommaText() const;
  void SetCommaText(const UnicodeString& Value);
  // Items joined by Delimiter; an item holding the quote, the delimiter or
  // (unless StrictDelimiter) a blank or control character is quoted with
  // QuoteChar doubled inside. One empty item gives two quote characters.
  UnicodeString DelimitedText() const;
  void SetDelimitedText(const UnicodeString& Value);
  char16_t Delimiter() const { return FDelimiter; }
  void SetDelimiter(char16_t C) { FDelimiter = C; }
  char16_t QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(char16_t C) { FQuoteChar = C; }
  bool StrictDelimiter() const { return FStrictDelimiter; }
  void SetStrictDelimiter(bool B) { FStrictDelimiter = B; }
  char16_t NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(char16_t C) { FNameValueSeparator = C; }
  const UnicodeString& LineBreak() const { return FLineBreak; }
  void SetLineBreak(const UnicodeString& S) { FLineBreak = S; }

  // Name part of item Index ("" when it has no separator).
  UnicodeString Names(int32_t Index) const;
  // Value of the first item named Name ("" when none).
  UnicodeString Values(const UnicodeString& Name) const;
  // An empty Value deletes the item; a new name is added (at the end of an
  // unsorted list, in order in a sorted one).
  void SetValues(const UnicodeString& Name, const UnicodeString& Value);
  UnicodeString ValueFromIndex(int32_t Index) const;
  void SetValueFromIndex(int32_t Index, const UnicodeString& Value);

  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return FUpdateCount; }

  // Range-for over the texts.
  class Iterator {
  public:
    Iterator(const TStrings* L, int32_t I) : FList(L), FIndex(I) {}
    UnicodeString operator*() const { return FList->Get(FIndex); }
    Iterator& operator++() {
      ++FIndex;
      return *this;
    }
    bool operator!=(const Iterator& O) const { return FIndex != O.FIndex; }

  private:
    const TStrings* FList;
    int32_t FIndex;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, GetCount()); }

protected:
  // Copies delimiter, quote, separator, strictness and line break.
  void AssignSettings(const TStrings& Source);
  [[noreturn]] static void ListIndexError(int32_t Index);

private:
  // Replaces item Index's text; a sorted list re-files it in order.
  void ReplaceItemText(int32_t Index, const UnicodeString& S);
  char16_t FDelimiter = u',';
  char16_t FQuoteChar = u'"';
  char16_t FNameValueSeparator = u'=';
  bool FStrictDelimiter = false;
  UnicodeString FLineBreak = u"\r\n";
  int32_t FUpdateCount = 0;
};

class TStringList;
using TStringListSortCompare =
    std::function<int(TStringList* List, int32_t Index1, int32_t Index2)>;

// Errors raise EStringListError: "List index out of bounds (<i>)",
// "Operation not allowed on sorted list", "String list does not allow
// duplicates", "List capacity out of bounds (<n>)".
class TStringList : public TStrings {
public:
  TStringList() = default;
  explicit TStringList(bool AOwnsObjects) : FOwnsObjects(AOwnsObjects) {}
  ~TStringList() override;

  UnicodeString Get(int32_t Index) const override;
  int32_t GetCount() const override;
  TObject* GetObject(int32_t Index) const override;
  // Raises on a sorted list.
  void Put(int32_t Index, const UnicodeString& S) override;
  // Replaces the object without freeing the old one.
  void PutObject(int32_t Index, TObject* AObject) override;
  // Code units when CaseSensitive, else simple case folding per code unit.
  int CompareStrings(const UnicodeString& S1, const UnicodeString& S2) const override;
  int32_t Add(const UnicodeString& S) override;
  // Sorted list: dupIgnore returns the existing index and does not take
  // AObject (the caller keeps it); dupError raises.
  int32_t AddObject(const UnicodeString& S, TObject* AObject) override;
  // Frees owned objects.
  void Clear() override;
  void Delete(int32_t Index) override;
  void Exchange(int32_t Index1, int32_t Index2) override;
  // Sorted: binary search; else the first item CompareStrings finds equal.
  int32_t IndexOf(const UnicodeString& S) const override;
  void Insert(int32_t Index, const UnicodeString& S) override;
  // Raises on a sorted list.
  void InsertObject(int32_t Index, const UnicodeString& S, TObject* AObject) override;
  virtual void InsertItem(int32_t Index, const UnicodeString& S, TObject* AObject);
  // Binary search of a sorted list: true when found; Index is the first equal
  // item or else the insertion point.
  virtual bool Find(const UnicodeString& S, int32_t& Index) const;
  // Leaves a sorted list or one of fewer than two items alone. Stable.
  virtual void Sort();
  virtual void CustomSort(const TStringListSortCompare& Compare);
  // Also copies Sorted, Duplicates and CaseSensitive from another TStringList.
  void Assign(const TStrings& Source) override;
  int32_t GetCapacity() const override;
  void SetCapacity(int32_t NewCapacity) override;
  void SetUpdateState(bool Updating) override;
  virtual void Changed();
  virtual void Changing();

  bool Sorted() const { return FSorted; }
  // Turning it on sorts the list.
  void SetSorted(bool Value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  // Re-sorts a sorted list.
  void SetCaseSensitive(bool Value);
  // When set, Delete, Clear and the destructor free the items' objects.
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool Value) { FOwnsObjects = Value; }

  // Called after and before every change, unless inside BeginUpdate/EndUpdate.
  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

private:
  struct TStringItem {
    UnicodeString FString;
    TObject* FObject = nullptr;
  };
  void CheckIndex(int32_t Index) const;
  std::vector<TStringItem> FList;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  bool FOwnsObjects = false;
};

// Case-insensitive order of the string lists: compares code units after
// simple Unicode case folding of each. <0, 0, >0.
int CompareTextFolded(const UnicodeString& S1, const UnicodeString& S2);
