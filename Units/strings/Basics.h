// Console lines, self-checking critical sections, thread-safe string lists
// and small value routines of the base library.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "BasicsPaths.h"
#include "Classes.h"
#include "SyncObjs.h"
#include "SysUtils.h"

// ---------------------------------------------------------------------------
// Threads

// True only in the thread that ran the start of unit Basics (the main thread,
// the one thread that writes to the console). Tests may set it to play the
// main thread in another thread.
extern thread_local bool IsMainThread;
// The calling thread's id, fetched once per thread.
TThreadID CachedThreadId();
// Program-wide stop flag (set when running profiles are told to stop); lock
// self-check failures then raise at once instead of retrying.
extern std::atomic<bool> ProgramAbortFlag;

// ---------------------------------------------------------------------------
// Console

class TThreadsafeStringList;

// Writes (main thread) or queues (other threads) one line; Raw leaves out the
// time prefix. A line equal to the thread's previous one within an hour is
// dropped. After a write error nothing more is printed.
void ConsoleMessage(const UnicodeString& Text, bool Raw = false);
// An error or warning line, in the same form, on standard error (written at
// once from any thread; a repeat is dropped as above).
void ConsoleError(const UnicodeString& Text);
// A warning: as ConsoleError, unless the console is silent ("/S"), which
// prints nothing at all.
void ConsoleWarning(const UnicodeString& Text);
// Set once by "/S".
extern std::atomic<bool> ConsoleSilent;
// The descriptor error lines go to (2 at start); returns the previous one.
int SetConsoleErrorHandle(int Fd);
// The queue of lines from other threads, created by the main program before
// worker threads start; nullptr until then (those lines are lost).
extern std::atomic<TThreadsafeStringList*> ConsoleQueue;
// Creates the queue when missing and returns it.
TThreadsafeStringList* CreateConsoleQueue();
// Main thread: writes every queued line, oldest first, removing each one
// after it is written (the console idle step).
void DrainConsoleQueue();
// Set once writing to the console failed; never cleared (tests may reset).
extern std::atomic<bool> ConsoleOff;
// The descriptor console lines go to (1 at start); returns the previous one.
// For tests that capture the console in a pipe or file.
int SetConsoleOutputHandle(int Fd);
// Writes one finished line plus LF to the console descriptor; false (and the
// console switched off) on a write error.
bool WriteConsoleLine(const UnicodeString& Line);

// ---------------------------------------------------------------------------
// Self-checking critical sections

constexpr uint64_t QVCSValidMarker = 0x76A1B2D3E4F09485ull;
constexpr uint64_t QVCSFreedMarker = 0x5621B3D2E1F29783ull;

// A recursive lock that checks its own use: a lock used after it was freed,
// released by a thread that does not own it or released once too often
// raises ESeriousError naming the lock. While a thread waits for it, the
// thread's checkpoint record names it.
class TQVCriticalSectionSmall : public TCriticalSection {
public:
  explicit TQVCriticalSectionSmall(const AnsiString& AName);
  ~TQVCriticalSectionSmall() override;

  void Acquire() override;
  void Release() override;
  bool TryEnter() override;
  // Retries every 10 ms until entered or TimeOut seconds are over.
  bool TryEnter(int32_t TimeOut);
  // Waits while another thread builds a thread report.
  static void CheckHaltCriticalSections();
  int64_t MemoryUsed() const;

  const AnsiString& Name() const { return FName; }
  // Read without a lock by thread reports.
  TThreadID OwnedByThreadId() const { return FOwnedByThreadId.load(std::memory_order_relaxed); }
  int32_t RecursionCount() const { return FRecursionCount.load(std::memory_order_relaxed); }
  int32_t InternalErrorCount() const { return FInternalErrorCount.load(std::memory_order_relaxed); }
  uint64_t Validity() const { return FValidity.load(std::memory_order_relaxed); }

protected:
  std::atomic<uint64_t> FValidity;
  std::atomic<TThreadID> FOwnedByThreadId{0};
  // Written by the owner only; atomic because other threads read them in
  // their checks and in thread reports.
  std::atomic<int32_t> FRecursionCount{0};
  std::atomic<int32_t> FInternalErrorCount{0};
  AnsiString FName;
};

// The program's usual lock; instances are counted.
class TQVCriticalSection : public TQVCriticalSectionSmall {
public:
  explicit TQVCriticalSection(const AnsiString& AName);
  ~TQVCriticalSection() override;
};

int32_t LiveQVCriticalSectionCount();
int32_t LiveThreadsafeStringListCount();

// When *CS holds a lock: acquires it, sets *CS to nullptr, releases and
// frees it. For locks other threads might still hold.
void FreeCriticalSectionSafely(TQVCriticalSection*& CS);

// Guards the first-use creation of every TThreadSafeAnsiString's lock.
TQVCriticalSection* GCSAllocationCS();

// ---------------------------------------------------------------------------
// Thread-safe containers

// Runs Fn under CS; the lock is left also when Fn raises.
template <class F> auto UnderLock(TQVCriticalSection* CS, F&& Fn) -> decltype(Fn()) {
  TCriticalSectionLock L(*CS);
  return Fn();
}

// A string list (either generation) whose every listed operation runs under
// the list's own lock; the descendant creates FCS. Compound operations go
// between EnterCriticalSection and LeaveCriticalSection (the lock is
// recursive).
template <class TBase> class TLockedStringListT : public TBase {
public:
  using StringType = typename TBase::StringType;
  using TSortCompare = typename TBase::TSortCompare;
  using TBase::TBase;

  StringType Get(int Index) const override {
    return UnderLock(FCS, [&] { return TBase::Get(Index); });
  }
  int GetCount() const override {
    return UnderLock(FCS, [&] { return TBase::GetCount(); });
  }
  TObject* GetObject(int Index) const override {
    return UnderLock(FCS, [&] { return TBase::GetObject(Index); });
  }
  void Put(int Index, const StringType& S) override {
    UnderLock(FCS, [&] { TBase::Put(Index, S); });
  }
  void PutObject(int Index, TObject* AObject) override {
    UnderLock(FCS, [&] { TBase::PutObject(Index, AObject); });
  }
  int Add(const StringType& S) override {
    return UnderLock(FCS, [&] { return TBase::Add(S); });
  }
  int AddObject(const StringType& S, TObject* AObject) override {
    return UnderLock(FCS, [&] { return TBase::AddObject(S, AObject); });
  }
  void Clear() override {
    UnderLock(FCS, [&] { TBase::Clear(); });
  }
  void Delete(int Index) override {
    UnderLock(FCS, [&] { TBase::Delete(Index); });
  }
  void Exchange(int Index1, int Index2) override {
    UnderLock(FCS, [&] { TBase::Exchange(Index1, Index2); });
  }
  int IndexOf(const StringType& S) const override {
    return UnderLock(FCS, [&] { return TBase::IndexOf(S); });
  }
  void Insert(int Index, const StringType& S) override {
    UnderLock(FCS, [&] { TBase::Insert(Index, S); });
  }
  void InsertObject(int Index, const StringType& S, TObject* AObject) override {
    UnderLock(FCS, [&] { TBase::InsertObject(Index, S, AObject); });
  }
  void InsertItem(int Index, const StringType& S, TObject* AObject) override {
    UnderLock(FCS, [&] { TBase::InsertItem(Index, S, AObject); });
  }
  bool Find(const StringType& S, int& Index) const override {
    return UnderLock(FCS, [&] { return TBase::Find(S, Index); });
  }
  // These move the items in place, so they take the lock too.
  void Sort() override {
    UnderLock(FCS, [&] { TBase::Sort(); });
  }
  void CustomSort(const TSortCompare& Compare) override {
    UnderLock(FCS, [&] { TBase::CustomSort(Compare); });
  }

  void EnterCriticalSection() {
    if (FCS) FCS->Acquire();
  }
  void LeaveCriticalSection() {
    if (FCS) FCS->Release();
  }
  TQVCriticalSection* CS() const { return FCS; }

protected:
  TQVCriticalSection* FCS = nullptr;
};

// Sorting and Find follow the file-name order.
class TThreadsafeStringList : public TLockedStringListT<TStringList> {
public:
  TThreadsafeStringList();
  explicit TThreadsafeStringList(const UnicodeString& AName);
  explicit TThreadsafeStringList(bool AOwnsObjects);
  TThreadsafeStringList(const UnicodeString& AName, bool AOwnsObjects);
  // A name literal must not pick the bool constructor.
  explicit TThreadsafeStringList(const char16_t* AName)
      : TThreadsafeStringList(UnicodeString(AName)) {}
  TThreadsafeStringList(const char16_t* AName, bool AOwnsObjects)
      : TThreadsafeStringList(UnicodeString(AName), AOwnsObjects) {}
  ~TThreadsafeStringList() override;

  int CompareStrings(const UnicodeString& S1, const UnicodeString& S2) const override;
  // Deletes the first item equal to S; nothing when absent.
  void DeleteString(const UnicodeString& S);

private:
  void InitLock(const UnicodeString& AName);
};

// A guarded 8-bit string value.
struct TThreadSafeAnsiString {
  TQVCriticalSection* FCS = nullptr;
  AnsiString FData;

  void Init();
  AnsiString GetValue();
  void SetValue(const AnsiString& Value);
  void Done();
};

// A string hung on a list item as its object.
class TUnicodeStringObject : public TObject {
public:
  explicit TUnicodeStringObject(const UnicodeString& S) : Data(S) {}
  UnicodeString Data;
};

// ---------------------------------------------------------------------------
// Values

int32_t MaxInt2(int32_t A, int32_t B);
int32_t MinInt(int32_t A, int32_t B);
int64_t MaxInt64(int64_t A, int64_t B);
int64_t MinInt64(int64_t A, int64_t B);
double MaxDouble(double A, double B);
// Memory estimates: 0 for an empty string (SkipShared has no reference
// count to look at here: strings are never shared); else length + 13, or
// 2 x length + 14.
int64_t AnsiStringMemSize(const AnsiString& S, bool SkipShared = false);
int64_t UnicodeStringMemSize(const UnicodeString& S, bool SkipShared = false);

// ---------------------------------------------------------------------------
// Unit start and end (idempotent). The start runs before main and marks
// that thread as the main thread.
void InitBasics();
void FinalizeBasics();
