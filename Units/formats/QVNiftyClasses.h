// Shared containers and coordination objects: a locked 8-bit string list
// and string interning, an AVL tree of 8-bit strings and its locked wrapper,
// a reader/writer guard, per-thread data objects per owner, an array of
// element locks, and memory estimates for lists and trees.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "Basics.h"
#include "Classes.h"
#include "QVAnsiStrings.h"
#include "SysUtils.h"
#include "SysUtilsW.h"

class tQVFile;
// QVFileSecurity.h (which includes this header).
struct QVFileSecurityObject;

// ---------------------------------------------------------------------------
// Locked 8-bit string list

// Every listed operation runs under the list's own recursive lock; bracket
// compound operations with EnterCriticalSection / LeaveCriticalSection.
class TThreadsafeAnsiStringList : public TLockedStringListT<TAnsiStringList> {
public:
  TThreadsafeAnsiStringList();
  ~TThreadsafeAnsiStringList() override;

  // Changes the items in place, so it takes the lock too.
  void AddStrings(const TAnsiStrings* Strings) override;
};

// Live TThreadsafeAnsiStringList instances in the process.
int32_t LiveThreadsafeAnsiStringListCount();

// Equal texts (byte for byte) come back as the one stored copy.
AnsiString InternAnsiString(const AnsiString& Text);

// ---------------------------------------------------------------------------
// AVL tree of 8-bit strings

// -1, 0 or +1: height of the right subtree minus that of the left.
using TBalanceNumber = int8_t;

struct TAnsiStringBinTreeItem {
  TAnsiStringBinTreeItem* left = nullptr;
  TAnsiStringBinTreeItem* right = nullptr;
  TBalanceNumber bal = 0;
  AnsiString FString;
  TObject* FObject = nullptr;
};

// Bytes one item counts for in the memory estimate (the packed item).
constexpr int64_t AnsiStringBinTreeItemSize = 33;

class TAnsiStringBinTree;
// Visitor and condition: false stops a Traverse; true selects for
// ConditionalRemove.
using TAnsiStringBinTreeFunc =
    std::function<bool(TAnsiStringBinTree* Tree, TAnsiStringBinTreeItem* Item)>;

// Not locked. Case-insensitive by default (ASCII letters folded); set the
// mode while the tree is empty.
class TAnsiStringBinTree : public TObject {
public:
  TAnsiStringBinTree() = default;
  ~TAnsiStringBinTree() override;
  TAnsiStringBinTree(const TAnsiStringBinTree&) = delete;
  TAnsiStringBinTree& operator=(const TAnsiStringBinTree&) = delete;

  // Inserts AStr with AnObj; when AStr is present, its object is replaced
  // (the old one is not freed). Returns the stored key.
  AnsiString add(const AnsiString& AStr, TObject* AnObj);
  // Deletes the item; its object is freed when OwnsObjects. False when absent.
  bool remove(const AnsiString& AStr);
  TAnsiStringBinTreeItem* Find(const AnsiString& AStr) const;
  // Ascending order; a false answer stops the walk and is returned.
  bool Traverse(const TAnsiStringBinTreeFunc& Func);
  // Removes every item for which Condition is true.
  void ConditionalRemove(const TAnsiStringBinTreeFunc& Condition);
  void Clear();
  // Instance size + per item 33 + the key's estimate (+ the object's).
  int64_t CalcMemoryUsed(bool IncludeObjects);

  TAnsiStringBinTreeItem* root() const { return FRoot; }
  int32_t Count() const { return ItemCount; }
  int64_t MemoryUsed() const { return FMemoryUsed; }
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool Value) { FOwnsObjects = Value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value) { FCaseSensitive = Value; }

private:
  int Compare(const AnsiString& A, const AnsiString& B) const;
  bool InsertNode(TAnsiStringBinTreeItem*& P, const AnsiString& AStr, TObject* AnObj,
                  AnsiString& Stored);
  bool DeleteNode(TAnsiStringBinTreeItem*& P, const AnsiString& AStr, bool& Found);
  bool WalkInOrder(TAnsiStringBinTreeItem* P, const TAnsiStringBinTreeFunc& Func);
  void FreeItem(TAnsiStringBinTreeItem* P);

  TAnsiStringBinTreeItem* FRoot = nullptr;
  int32_t ItemCount = 0;
  int64_t FMemoryUsed = 0;
  bool FOwnsObjects = false;
  bool FCaseSensitive = false;
};

// The tree behind the lock "BTRSL". OwnsObjects and CaseSensitive go to the
// tree without the lock.
class TQVThreadSafeBTreeAnsiStringList : public TObject {
public:
  TQVThreadSafeBTreeAnsiStringList();
  ~TQVThreadSafeBTreeAnsiStringList() override;
  TQVThreadSafeBTreeAnsiStringList(const TQVThreadSafeBTreeAnsiStringList&) = delete;
  TQVThreadSafeBTreeAnsiStringList& operator=(const TQVThreadSafeBTreeAnsiStringList&) = delete;

  AnsiString Add(const AnsiString& S);
  AnsiString AddObject(const AnsiString& S, TObject* AObject);
  void Delete(const AnsiString& S);
  // The object stored with S, or nullptr.
  TObject* Find(const AnsiString& S);
  void Clear();
  void EnterCriticalSection();
  void LeaveCriticalSection();
  // The tree's estimate plus the wrapper and its lock.
  int64_t CalcMemoryUsed(bool IncludeObjects);

  int32_t Count() const;
  TAnsiStringBinTree* BTree() const { return FBTree.get(); }
  bool OwnsObjects() const { return FBTree->OwnsObjects(); }
  void SetOwnsObjects(bool Value) { FBTree->SetOwnsObjects(Value); }
  bool CaseSensitive() const { return FBTree->CaseSensitive(); }
  void SetCaseSensitive(bool Value) { FBTree->SetCaseSensitive(Value); }

private:
  TQVCriticalSection* FCS;
  std::unique_ptr<TAnsiStringBinTree> FBTree;
};

// ---------------------------------------------------------------------------
// Reader/writer guard

// Called on every waiting step with what is being waited for; raises when
// the caller's operation is being aborted.
using TRaiseIfAbortingProc = std::function<void(const UnicodeString& Description)>;

// Many protect (read) holders or one modifying thread, which may nest; never
// both. Waiting polls every 100 ms.
class TResourceProtector : public TObject {
public:
  explicit TResourceProtector(const UnicodeString& AResourceName);
  ~TResourceProtector() override;
  TResourceProtector(const TResourceProtector&) = delete;
  TResourceProtector& operator=(const TResourceProtector&) = delete;

  // Raises when the calling thread modifies; false while another modifies.
  bool TryEnterProtect();
  void EnterProtect(const UnicodeString& AWhere);
  void LeaveProtect();
  bool TryEnterModify();
  // Without CanWait a conflict raises "Resource usage conflict: <name>".
  void EnterModify(bool CanWait, const UnicodeString& AWhere);
  void LeaveModify();
  bool InModifyByThisThread();
  // Waits up to MaxSeconds while another thread modifies.
  void WaitUntilModifyComplete(int32_t MaxSeconds);

  int32_t ModifyCount();
  int32_t ProtectionCount();
  const UnicodeString& ResourceName() const { return FResourceName; }
  TRaiseIfAbortingProc RaiseIfAbortingProc;

private:
  TQVCriticalSection* FCS;
  int32_t FProtectionCount = 0;
  int32_t FModifyCount = 0;
  TThreadID FModifyOwnedByThreadID = 0;
  UnicodeString FResourceName;
};

// ---------------------------------------------------------------------------
// Per-thread data objects per owner and class

// A data class as GetClassThreadData needs it: its identity and how to make
// an instance in its zero state.
struct TClassThreadVarsClass {
  const std::type_info* Info;
  TObject* (*Create)();
};

// Data classes are plain objects whose default construction is their zero
// state.
template <class T> TClassThreadVarsClass ThreadVarsClassOf() {
  return TClassThreadVarsClass{&typeid(T), []() -> TObject* { return new T(); }};
}

// Each thread keeps, per class id, a list of (owner, data object) pairs.
// Objects are freed by CleanUpForOwner, CleanUpThisThread, or at the latest
// when the thread ends. The per-thread tables belong to the process, so use
// the one global instance (ClassThreadVars) only.
class TClassThreadVars : public TObject {
public:
  TClassThreadVars();
  ~TClassThreadVars() override;
  TClassThreadVars(const TClassThreadVars&) = delete;
  TClassThreadVars& operator=(const TClassThreadVars&) = delete;

  // From 1; a new class gets the next number.
  int32_t GetClassID(const TClassThreadVarsClass& AClass);
  // The calling thread's object of AClass for AOwner, created on first use.
  // ClassID 0 is looked up and stored back (keep it in a static per class).
  void GetClassThreadData(const void* AOwner, const TClassThreadVarsClass& AClass, int32_t& ClassID,
                          TObject*& Reference);
  template <class T> T* GetClassThreadData(const void* AOwner, int32_t& ClassID) {
    TObject* R = nullptr;
    GetClassThreadData(AOwner, ThreadVarsClassOf<T>(), ClassID, R);
    return static_cast<T*>(R);
  }
  // Frees the calling thread's data objects of AOwner.
  void CleanUpForOwner(const void* AOwner);
  // Frees every data object of the calling thread; thread classes call it as
  // the thread ends.
  static void CleanUpThisThread();

private:
  TQVCriticalSection* FCS;
  TStringList* KnownClasses;
};

// The global instance, created at unit start and freed at unit end.
extern TClassThreadVars* ClassThreadVars;

// ---------------------------------------------------------------------------
// Array of element locks

// One recursive lock per element. Users announce themselves with
// EnterResourceCount before taking element locks; resizing waits until no
// other user is announced.
struct TElementLockArray {
  std::atomic<int32_t> Count{0};
  std::vector<std::unique_ptr<std::recursive_mutex>> Locks;
  std::atomic<int32_t> UseCount{0};
  std::recursive_mutex ArrayLock;

  void InitElementLockArray();
  void EnterResourceCount();
  void LeaveResourceCount();
  // Grows the array when idx lies beyond it (only while no other user is
  // resizing; else raises).
  void EnterElementLock(int32_t idx);
  void LeaveElementLock(int32_t idx);
  // Returns holding ArrayLock once UseCount <= MaxUsers.
  void EnterArrayStable(int32_t MaxUsers);
  // Call holding ArrayLock (after EnterArrayStable); releases it.
  void SetElementCount(int32_t n);
  void DoneElementLockArray();
};

// ---------------------------------------------------------------------------
// Memory estimates

class TQVNiftyObject : public TObject {
public:
  // Default: the object's own size; descendants add what they hold.
  virtual int64_t CalcMemUsed();
};

// Each is 0 for nullptr. Objects that are not TQVNiftyObject count as the
// size of a bare TObject (C++ keeps no run-time instance size).
int64_t CalcObjectMemory(TObject* AObject);
int64_t CalcPlainStringListMemory(TStringList* AList, bool IncludeObjects);
int64_t CalcAnsiStringListMemory(TAnsiStringList* AList, bool IncludeObjects);
int64_t CalcStringListMemory(TThreadsafeStringList* AList, bool IncludeObjects);

// ===========================================================================
// Buffered, thread-safe and sub streams

// Several threads read and write one stream, each at its own position. The
// main stream is not owned.
class TThreadsafeStream : public TStream {
public:
  explicit TThreadsafeStream(TStream* AStream);
  ~TThreadsafeStream() override;
  TThreadsafeStream(const TThreadsafeStream&) = delete;
  TThreadsafeStream& operator=(const TThreadsafeStream&) = delete;

  // Each runs under the lock at the calling thread's own position (a new
  // thread starts at 0) and keeps the position it ends at.
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Byte-array forms: Count bytes from Buffer[Offset] (cut to the array).
  int32_t Read(TBytes& Buffer, int32_t Offset, int32_t Count);
  int32_t Write(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // Taken once (seek to the end and back at the caller's position), then
  // kept: later writes do not change it.
  int64_t GetSize() override;

  // Hold the lock over several operations (re-entrant for its owner).
  void EnterCriticalSection();
  void LeaveCriticalSection();
  TQVCriticalSection* CS() const { return FCS; }
  // Records the size only.
  void EnableCaching(int32_t Size) { FCacheSize = Size; }
  TStream* MainStream() const { return FMainStream; }

protected:
  // Under the lock: the calling thread's slot, added at 0 when new.
  int64_t& ThreadPosition();

  TStream* FMainStream;
  TQVCriticalSection* FCS;
  std::vector<std::pair<TThreadID, int64_t>> FThreadPositions;
  int32_t FCacheSize = 0;
  int64_t FKnownSize = -1;
};

// A window (start, size) of another stream, not owned. Over a
// TThreadsafeStream each read and write holds its lock; over any other stream
// the object must stay in one thread.
class TSubStream : public TStream {
public:
  TSubStream(TStream* AStream, int64_t AStartPos, int64_t ASize);
  TSubStream(const TSubStream&) = delete;
  TSubStream& operator=(const TSubStream&) = delete;

  // At most the rest of the window; nothing at a position outside it.
  int32_t Read(void* Buffer, int32_t Count) override;
  // Writing past the window's end enlarges the window; nothing is written
  // at a negative position.
  int32_t Write(const void* Buffer, int32_t Count) override;
  int32_t Read(TBytes& Buffer, int32_t Offset, int32_t Count);
  int32_t Write(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // Moves the window position only (unchecked; the main stream is untouched).
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // The main stream's size less the start, or the window size when that is
  // above 0 and smaller.
  int64_t GetSize() override;
  // Sets the window size only.
  void SetSize(int64_t NewSize) override { FOurSize = NewSize; }

private:
  TStream* FMainStream;
  int64_t FOurPosition = 0;
  int64_t FOurStartPos;
  int64_t FOurSize;
  bool FThreadSafe;
  TThreadsafeStream* FThreadSafeStream;
};

// A reading thread's cache on one TBufferedReadOnlyFileStream, owned by that
// thread. Data empty = not initialised.
struct TQVSimpleCacheRec {
  TBytes Data;
  int64_t DataOrigin = 0; // file position of Data[0]
  int64_t DataLen = 0;    // valid bytes in Data
  int64_t Position = 0;   // the thread's next read position
};

// Gives an uninitialised cache a zeroed buffer of Size bytes and clears its
// positions; an initialised cache is left as it is.
void InitSimpleReadCache(TQVSimpleCacheRec& Cache, int32_t Size);
// Empties the buffer of an initialised cache.
void FreeSimpleReadCache(TQVSimpleCacheRec& Cache);
// Initialised read caches in the process.
int32_t SimpleReadCacheCount();

// A file read by several threads at once, each through its own cache.
class TBufferedReadOnlyFileStream : public TThreadsafeStream {
public:
  // Opens the file for reading (others may read, not write) and owns it;
  // raises EFOpenError naming the file when it cannot be opened.
  explicit TBufferedReadOnlyFileStream(const UnicodeString& AFileName);
  // Reads an existing stream, not owned.
  explicit TBufferedReadOnlyFileStream(TStream* ABaseStream);
  ~TBufferedReadOnlyFileStream() override;

  // Up to Count bytes at Cache.Position, which advances; fewer only at the
  // end of the file. Reads larger than the cache buffer bypass it.
  int32_t ReadWithSimpleCache(void* Buffer, int32_t Count, TQVSimpleCacheRec& Cache);
  // These act on the cache of this thread's last cached read ("Invalid
  // LastCache in TBufferedReadOnlyFileStream" otherwise).
  int32_t Read(void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Raises EStreamError "This stream is read-only".
  int32_t Write(const void* Buffer, int32_t Count) override;
  // The size taken at opening.
  int64_t GetSize() override { return FCachedSize; }
  void EnsureLastCache();

  // Cached element readers. Each raises Exception naming the offset when the
  // announced bytes run past the end of the stream (or a length is negative).
  AnsiString ReadRawString(int32_t Len, TQVSimpleCacheRec& Cache);
  // Raises "ReadUnicodeString: Len must be even" for an odd ByteLen.
  UnicodeString ReadUnicodeString(int32_t ByteLen, TQVSimpleCacheRec& Cache);
  // The 7-byte prefix (u16 length, i32 first, u8 second parameter), then the
  // string's bytes.
  AnsiString ReadRawStringWithLengthAndParameters(int32_t& Param1, uint8_t& Param2,
                                                  TQVSimpleCacheRec& Cache);

protected:
  // The last cache, checked as EnsureLastCache does, taken in one step.
  TQVSimpleCacheRec* CheckedLastCache();
  // Raises Exception "<What>: <n> bytes at offset <o> run past the end of
  // the stream (size <s>)" unless Count bytes (>= 0) are left at the cache's
  // position.
  void CheckAvailable(int64_t Count, const TQVSimpleCacheRec& Cache, const char* What) const;
  // Exactly Count bytes, or the Exception of CheckAvailable.
  void ReadExactly(void* Buffer, int64_t Count, TQVSimpleCacheRec& Cache, const char* What);

  TStream* FFileStream;
  bool FOurStream;
  // The pair is set together by every cached read, from any thread.
  std::mutex FLastCacheLock;
  TQVSimpleCacheRec* LastCache = nullptr;
  TThreadID LastCacheOwnedByThreadID = 0;
  int64_t FCachedSize;
};

class TWriteCombiner;

// Collects small writes and hands them to a file or memory stream (owned) in
// large blocks. Single-threaded.
class TBufferedWriteOnlyStream : public TStream {
public:
  // A file name creates (or truncates) that file; an empty name writes into
  // a memory stream.
  TBufferedWriteOnlyStream(const UnicodeString& AFileName, int64_t ABufSize);
  // Flushes what is held; a failure there is lost, so callers that must know
  // call FlushBuffer or Flush first.
  ~TBufferedWriteOnlyStream() override;
  TBufferedWriteOnlyStream(const TBufferedWriteOnlyStream&) = delete;
  TBufferedWriteOnlyStream& operator=(const TBufferedWriteOnlyStream&) = delete;

  // Buffered; the whole buffer goes to the base stream once it holds at
  // least FlushThresholdSize bytes. Returns Count.
  int32_t Write(const void* Buffer, int32_t Count) override;
  int32_t Write(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // Raises EStreamError "This stream is write-only".
  int32_t Read(void* Buffer, int32_t Count) override;
  // Only "stay where you are" forms; else EStreamError "This stream cannot seek".
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Hands the buffer to the base stream and empties it; a short write
  // raises EWriteError naming the file (the buffered data is dropped).
  void FlushBuffer();
  // FlushBuffer, then the file's data to disk (fsync) for a file stream.
  void Flush();

  // Element writers: the bytes of S (nothing when empty); the UTF-16 code
  // units of S, two bytes each; the 7-byte prefix and the bytes (a string
  // over 65535 bytes raises Exception "string too long").
  void WriteRawString(const AnsiString& S);
  void WriteUnicodeString(const UnicodeString& S);
  void WriteRawStringWithLengthAndTwoParameters(const AnsiString& S, int32_t Param1,
                                                uint8_t Param2);

  // Empty for a memory stream.
  UnicodeString FileName() const;
  int64_t DefBufSize() const { return FDefBufSize; }
  int64_t FlushThresholdSize() const { return FFlushThresholdSize; }
  void SetFlushThresholdSize(int64_t Value) { FFlushThresholdSize = Value; }
  TStream* BaseStream() const { return FBaseStream.get(); }
  int64_t TotalPosition() const { return FTotalPosition; }

protected:
  std::unique_ptr<TWriteCombiner> WC;
  int64_t FTotalPosition = 0;
  int64_t FDefBufSize;
  int64_t FFlushThresholdSize;
  std::unique_ptr<TStream> FBaseStream;
};

// Merges consecutive writes into one block. Single-threaded.
class TWriteCombiner : public TObject {
public:
  explicit TWriteCombiner(int64_t ABufSize);
  // Appends; a position other than the end of the held data raises
  // EStreamError "TWriteCombiner.AddData: Positioning Error". The buffer
  // grows to the held size + ASize + 102400 when it is too small.
  void AddData(int64_t APosition, const void* Buffer, int64_t ASize);
  bool GotData() const { return FDataSize > 0; }
  // Keeps the buffer's size.
  void Clear();
  // Raises EStreamError "TWriteCombiner.GetDataBuffer: no data" for an empty buffer.
  uint8_t* DataBuffer();
  int64_t DataPosition() const { return FDataPosition; }
  int64_t DataSize() const { return FDataSize; }
  int64_t BufSize() const { return static_cast<int64_t>(FData.size()); }

private:
  std::vector<uint8_t> FData;
  int64_t FDataPosition = 0;
  int64_t FDataSize = 0;
};

// Serves small reads from one larger block read ahead. ATotalSize <= 0: the
// size of the source is not known. The storage is kept a whole number of
// 8192-byte blocks long, so an unbuffered read into it moves whole blocks.
class TReadCombiner : public TObject {
public:
  TReadCombiner(int64_t ABufSize, int64_t ATotalSize);
  void SetBufSize(int64_t ABufSize);
  // Starts a block at APosition able to hold at least ASize bytes; ToRead is
  // what the caller should read into DataBuffer() (the buffer size, cut at
  // the end of the source) and is DataSize until SetDataSize.
  void PrepareToAddData(int64_t APosition, int64_t ASize, int64_t& ToRead);
  bool DataIsInCache(int64_t APosition, int64_t ASize) const;
  // Raises EStreamError "TReadCombiner: Data is not in cache" outside the block.
  void ReadFromCache(int64_t APosition, void* Buffer, int64_t ASize) const;
  void Clear();
  // Raises EStreamError "TReadCombiner.GetDataBuffer: no data" when empty.
  uint8_t* DataBuffer();
  int64_t DataPosition() const { return FDataPosition; }
  int64_t DataSize() const { return FDataSize; }
  void SetDataSize(int64_t Value) { FDataSize = Value; }
  int64_t TotalSize() const { return FTotalSize; }
  int64_t BufSize() const { return FBufSize; }

private:
  std::vector<uint8_t> FData;
  int64_t FBufSize = 0;
  int64_t FTotalSize;
  int64_t FDataPosition = 0;
  int64_t FDataSize = 0;
};

// ===========================================================================
// Formatted record stream
//
// A sequence of records, each a 5-byte header and RecordLength - 5 bytes of
// data; little-endian, unaligned, no gaps. Other processes read and write
// these bytes: never change a layout.

#pragma pack(push, 1)
struct TFormattedStreamHeader {
  uint32_t RecordLength = 0; // the whole record, these 5 bytes included
  char RecordType = 0;       // valid from 'A' (0x41) on
};
static_assert(sizeof(TFormattedStreamHeader) == 5);

// The fixed part of a search record, followed by the name in UTF-8. The
// last-write time comes before the last-access time.
struct TPortableSearchRec {
  uint32_t Size = 44; // of this fixed part; readers refuse less than 44
  uint32_t Attributes = 0;
  int64_t FileSize = 0;
  int64_t CreationTime = 0; // FILETIME
  int64_t LastWriteTime = 0;
  int64_t LastAccessTime = 0;
  uint32_t Reserved0 = 0; // the reparse tag of a reparse point
};
static_assert(sizeof(TPortableSearchRec) == 44);

// A security descriptor in position-independent form, followed by DataSize
// bytes of descriptor data (layout of the data: QVFileSecurity.h).
struct TTransportableSecurityRec {
  int32_t ofs_sidOwner = -1; // offsets from the start of the data, -1 = absent
  int32_t ofs_sidGroup = -1;
  int32_t ofs_Dacl = -1;
  int32_t ofs_Sacl = -1;
  uint16_t SecurityDescriptorControl = 0;
  uint32_t DataSize = 0;
  uint32_t dwReserved1 = 0;
  uint32_t dwReserved2 = 0;
};
static_assert(sizeof(TTransportableSecurityRec) == 30);
#pragma pack(pop)

// In memory only: the record and its data.
struct TTransportableSecurityRecWithData {
  TTransportableSecurityRec Meta;
  TBytes Data;
};

// Length-prefixed raw string element: u16 length, i32 and u8 parameters.
constexpr int32_t RawStringPrefixSize = 7;

class TFormattedOutputStream : public TBufferedWriteOnlyStream {
public:
  using TBufferedWriteOnlyStream::TBufferedWriteOnlyStream;

  // RecordLength = DataLength + 5. DataLength above 2147483642 raises
  // EIntOverflow, a negative one ERangeError.
  void WriteRecordHeader(char RecType, int64_t DataLength);
  // The text in UTF-8 (an empty text gives a bare header).
  void WriteStringRec(char RecType, const UnicodeString& Text);
  void WriteRawStringRec(char RecType, const AnsiString& S);
  // Size field 44, then the name in UTF-8.
  void WriteSearchRec(char RecType, const TSearchRecW& Rec);
  // The object's transportable record (30 bytes) and its data; nothing when
  // the security unit cannot make one (returns false then).
  bool WriteSecurityData(char RecType, const QVFileSecurityObject& Security);
};

// Every read names the caller's own read cache (InitSimpleReadCache first).
// Corrupt input raises Exception with the offset of the record in the text;
// nothing is ever read outside the stream.
class TFormattedInputStream : public TBufferedReadOnlyFileStream {
public:
  using TBufferedReadOnlyFileStream::TBufferedReadOnlyFileStream;

  // False at the clean end of the stream (no byte left). A header of fewer
  // than 5 bytes, a type below 'A', a length below 5 or data beyond the end
  // of the stream raise "Invalid stream record type: <type> at offset <o> ..."
  // with CanRaise, and give false without it.
  bool ReadRecordHeader(TFormattedStreamHeader& Header, TQVSimpleCacheRec& Cache, bool CanRaise);
  // RecordLength below 5 raises "Invalid formatted input stream".
  UnicodeString ReadStringRec(const TFormattedStreamHeader& Header, TQVSimpleCacheRec& Cache);
  // False for a record too short for the fixed part or short reads; a size
  // field below 44 or beyond the record raises "Invalid TPortableSearchRec
  // Size". A larger size field is skipped: the name follows it.
  bool ReadSearchRec(const TFormattedStreamHeader& Header, TSearchRecW& Rec,
                     TQVSimpleCacheRec& Cache);
  // False for a record without security data or short reads; a DataSize that
  // disagrees with RecordLength raises "Invalid Security Data Size". Target
  // is created when empty.
  bool ReadSecurityData(const TFormattedStreamHeader& Header,
                        std::unique_ptr<TTransportableSecurityRecWithData>& Target,
                        TQVSimpleCacheRec& Cache);
};

// ===========================================================================
// Temp-file-backed arrays

// Arrays are handled in units of 512 KB; those of 1 MB and more keep a window
// of whole units in memory and the rest in a temporary file (array position
// p = file position p).
constexpr int64_t DBAUnitSize = 524288;
constexpr int64_t DBASmallLimit = 1048576;

enum tDBAUnitState : uint8_t { tdbaZero, tdbaUsed };

// Failures raise Exception; the array belongs to one thread at a time.
class TDBByteArray : public TObject {
public:
  // Named "NN"; under a debugger raises "TDBByteArray name missing" instead.
  TDBByteArray();
  explicit TDBByteArray(const UnicodeString& AName);
  ~TDBByteArray() override;
  TDBByteArray(const TDBByteArray&) = delete;
  TDBByteArray& operator=(const TDBByteArray&) = delete;

  int64_t Length() const { return Total; }
  // Discards the content (reads as zeros), even for the same length.
  void SetLength(int64_t newlen);
  // Keeps the content up to newlen (writes the window to the temporary file).
  void SetLengthRetaining(int64_t newlen);
  // The bytes [offset, offset + len) in memory, valid until the next call
  // that may move the window (AccessData, SetLength, SetLengthRetaining,
  // CopyTo). Raises "TDBByteArray offset/len error" outside the array and
  // "TDBByteArray.AccessData is nil" for an empty array.
  uint8_t* AccessData(int64_t offset, int64_t len);
  // Dest gets this array's length and content, copied in 1 MB steps.
  void CopyTo(TDBByteArray& Dest);

  // State, for diagnostics and tests.
  int64_t CurrentOffset() const { return FCurrentOffset; }
  int64_t CurrentLength() const { return FCurrentLength; }
  int64_t FileSize() const { return FFileSize; }
  const UnicodeString& Name() const { return FName; }
  int64_t UnitCount() const { return static_cast<int64_t>(UnitStates.size()); }
  tDBAUnitState UnitState(int64_t Index) const { return UnitStates.at(static_cast<size_t>(Index)); }
  // Empty while there is no temporary file.
  UnicodeString TempFileName() const;

private:
  void FreeWindow();
  void DeleteTempFile();
  void EnsureTempFile();
  void WriteBackWindow();
  void LoadWindow();

  int64_t Total = 0;
  int64_t FCurrentOffset = 0;
  int64_t FCurrentLength = 0;
  std::unique_ptr<uint8_t[]> Data;
  std::vector<tDBAUnitState> UnitStates;
  std::unique_ptr<tQVFile> F;
  int64_t FFileSize = 0;
  UnicodeString FName;
};

// One bit per element: bit i is bit (i mod 8) of byte i div 8.
class TDBBooleanArray : public TDBByteArray {
public:
  TDBBooleanArray();
  // All bits false.
  void SetBooleanLength(int64_t n);
  int64_t BooleanLength() const { return FBooleanLength; }
  bool GetBooleanValue(int64_t i);
  void SetBooleanValue(int64_t i, bool Value);

private:
  int64_t FBooleanLength = 0;
};
