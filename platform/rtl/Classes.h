// Streams, pointer lists and string lists in the classic shape the program's
// units are written against: 32-bit counts per call, 64-bit positions, raising
// stream and list errors, and virtual string-list operations a thread-safe
// descendant can wrap.
#pragma once

#include "StringListT.h"
#include "SysUtils.h"

#include <cstdint>
#include <functional>
#include <vector>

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
  // In one copy: from the vector's iterators it was a call per byte in the
  // unoptimised builds.
  AnsiString DataString() const {
    return AnsiString(reinterpret_cast<const char*>(FData.data()), size_t(FSize));
  }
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

// Case-insensitive order of the string lists: compares code units after
// simple Unicode case folding of each. <0, 0, >0.
int CompareTextFolded(const UnicodeString& S1, const UnicodeString& S2);

// What the UTF-16 lists do their own way (see StringListT.h).
struct TUnicodeStringsTraits {
  // CompareTextFolded / code units.
  static int CompareText(const UnicodeString& S1, const UnicodeString& S2);
  static int CompareStr(const UnicodeString& S1, const UnicodeString& S2);
  static constexpr bool kNulTerminated = false;
  static constexpr bool kCommaKeepsStrict = false;
  static constexpr bool kValueSkipsFirstChar = false;
  static constexpr bool kDetachObjects = true;
  static constexpr bool kForgivingReads = false;
  static constexpr bool kStableSort = true;
};

using TStringsBase = TStringsT<UnicodeString, TUnicodeStringsTraits>;
extern template class TStringsT<UnicodeString, TUnicodeStringsTraits>;

class TStrings : public TStringsBase {
public:
  // Adds texts and objects; owned objects are then held by both lists.
  virtual void AddStrings(const TStrings& Strings);
  // Copies the items and the delimiter, quote, separator and line-break settings.
  virtual void Assign(const TStrings& Source);
  // Reads from the stream's position to its end. Encoding: UTF-8 BOM, UTF-16
  // LE or BE BOM (the BOM is dropped), else UTF-8 when the bytes are valid
  // UTF-8, else Latin-1 (one character per byte).
  void LoadFromStream(TStream* Stream) override;
  // UTF-8, with a BOM only when asked.
  virtual void SaveToStream(TStream* Stream, bool WriteBOM = false) const;
  // Writes a temporary file in the same folder and renames it over FileName, so
  // a failure leaves the old file as it was. EFCreateError names FileName.
  virtual void SaveToFile(const UnicodeString& FileName, bool WriteBOM = false) const;

  void SetText(const UnicodeString& Value) { SetTextStr(Value); }
  using TStringsBase::UpdateCount;
  using Iterator = const_iterator;
};

class TStringList;
using TStringListSortCompare =
    std::function<int(TStringList* List, int32_t Index1, int32_t Index2)>;

using TStringListBase = TStringListT<TStrings, TStringList, TUnicodeStringsTraits>;
extern template class TStringListT<TStrings, TStringList, TUnicodeStringsTraits>;

// Index errors always raise; "List capacity out of bounds (<n>)" too.
class TStringList : public TStringListBase {
public:
  TStringList() = default;
  explicit TStringList(bool AOwnsObjects) { FOwnsObjects = AOwnsObjects; }

  // Also copies Sorted, Duplicates and CaseSensitive from another TStringList.
  void Assign(const TStrings& Source) override;
  int32_t GetCapacity() const override;
  void SetCapacity(int32_t NewCapacity) override;

  // When set, Delete, Clear and the destructor free the items' objects.
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool Value) { FOwnsObjects = Value; }
};
