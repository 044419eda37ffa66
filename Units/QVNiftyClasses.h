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

// ---------------------------------------------------------------------------
// Locked 8-bit string list

// Every listed operation runs under the list's own recursive lock; bracket
// compound operations with EnterCriticalSection / LeaveCriticalSection.
class TThreadsafeAnsiStringList : public TAnsiStringList {
public:
  TThreadsafeAnsiStringList();
  ~TThreadsafeAnsiStringList() override;

  AnsiString Get(int Index) const override;
  int GetCount() const override;
  TObject* GetObject(int Index) const override;
  void Put(int Index, const AnsiString& S) override;
  void PutObject(int Index, TObject* AObject) override;
  int Add(const AnsiString& S) override;
  int AddObject(const AnsiString& S, TObject* AObject) override;
  void Clear() override;
  void Delete(int Index) override;
  void Exchange(int Index1, int Index2) override;
  int IndexOf(const AnsiString& S) const override;
  void Insert(int Index, const AnsiString& S) override;
  void InsertObject(int Index, const AnsiString& S, TObject* AObject) override;
  void InsertItem(int Index, const AnsiString& S, TObject* AObject) override;
  bool Find(const AnsiString& S, int& Index) const override;
  // These change the items in place, so they take the lock too.
  void AddStrings(const TAnsiStrings* Strings) override;
  void Sort() override;
  void CustomSort(const TAnsiStringListSortCompare& Compare) override;

  void EnterCriticalSection();
  void LeaveCriticalSection();

private:
  TQVCriticalSection* FCS;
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
