/*
 * Supplies locked string lists, an intern table, a height-balanced string tree, a protect/modify
 * gate, per-thread objects, an array of element locks and memory estimates. The lists, the intern
 * table and the gate guard their data with critical sections, while the tree has none and gets one
 * from the list class that wraps it. Per-thread data lives in a thread_local table and needs no
 * lock; what threads share there is the numbering of classes. The tree methods pass links by
 * reference and report height changes upward, so balancing stops as soon as a subtree keeps its
 * height.
 */
#include "QVNiftyClasses.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_set>

#include "DateUtils.h"

// ===========================================================================
// TThreadsafeAnsiStringList

namespace {

std::atomic<int32_t> GThreadsafeAnsiStringListCount{0};

} // namespace

int32_t LiveThreadsafeAnsiStringListCount() {
  return GThreadsafeAnsiStringListCount.load();
}

TThreadsafeAnsiStringList::TThreadsafeAnsiStringList() {
  FCS = new TQVCriticalSection("TThreadsafeAnsiStringList");
  ++GThreadsafeAnsiStringListCount;
}

TThreadsafeAnsiStringList::~TThreadsafeAnsiStringList() {
  // Tests the value this very decrement produced, which a separate load could miss when other
  // threads destroy lists too.
  if (--GThreadsafeAnsiStringListCount < 0 && IsDebuggerPresent()) {
    // Only a debugging session learns of the miscount; a destructor must not
    // throw, so the report goes to stderr there.
    std::fputs("ThreadsafeAnsiStringListCounter<0\n", stderr);
  }
  FreeCriticalSectionSafely(FCS);
}

void TThreadsafeAnsiStringList::AddStrings(const TAnsiStrings* Strings) {
  UnderLock(FCS, [&] { TAnsiStringList::AddStrings(Strings); });
}

// ===========================================================================
// Interning

namespace {

struct TInternTable {
  TQVCriticalSection CS{"InternAnsiString"};
  std::unordered_set<AnsiString> Texts;
};

TInternTable& InternTable() {
  // Never freed: interned texts may be asked for during the end of the
  // program, after other units are gone.
  static TInternTable* T = new TInternTable;
  return *T;
}

} // namespace

// insert gives the stored entry whether it was just added or already there, so equal texts come
// back from one entry. The lock covers the copy of the result as well. Entries stay for the whole
// run.
AnsiString InternAnsiString(const AnsiString& Text) {
  TInternTable& T = InternTable();
  TCriticalSectionLock L(T.CS);
  // Exact bytes: a case-blind lookup would hand back a differently spelled
  // text.
  return *T.Texts.insert(Text).first;
}

// ===========================================================================
// TAnsiStringBinTree

namespace {

int CompareTextASCII(const AnsiString& A, const AnsiString& B) {
  const size_t N = std::min(A.size(), B.size());
  for (size_t i = 0; i < N; ++i) {
    // Unsigned bytes put non-ASCII after ASCII. Only a to z are folded, to upper case, so '_'
    // (0x5F) sorts behind the letters.
    unsigned char CA = static_cast<unsigned char>(A[i]);
    unsigned char CB = static_cast<unsigned char>(B[i]);
    if (CA >= 'a' && CA <= 'z') CA -= 32;
    if (CB >= 'a' && CB <= 'z') CB -= 32;
    if (CA != CB) return CA < CB ? -1 : 1;
  }
  return A.size() < B.size() ? -1 : (A.size() > B.size() ? 1 : 0);
}

// Rebalancing after the left subtree of P grew; true while P's height grew.
bool BalanceLeftGrown(TAnsiStringBinTreeItem*& P) {
  // bal is the height of the right subtree minus that of the left, from -1 to 1. The growth of the
  // left side evens out a 1, tips a 0 to -1, and at -1 calls for a rotation.
  switch (P->bal) {
  case 1:
    P->bal = 0;
    return false;
  case 0:
    P->bal = -1;
    return true;
  default: {
    TAnsiStringBinTreeItem* P1 = P->left;
    if (P1->bal == -1) { // single right rotation
      P->left = P1->right;
      P1->right = P;
      P->bal = 0;
      P = P1;
    } else { // double rotation
      // The left child leans inward, so its right child P2 comes up between the two. Its subtrees
      // go to P1 and P, and the node that gets the shorter one leans away from it: bal -1 gives P
      // a 1, bal 1 gives P1 a -1.
      TAnsiStringBinTreeItem* P2 = P1->right;
      P1->right = P2->left;
      P2->left = P1;
      P->left = P2->right;
      P2->right = P;
      P->bal = P2->bal == -1 ? 1 : 0;
      P1->bal = P2->bal == 1 ? -1 : 0;
      P = P2;
    }
    // After either rotation the subtree is as high as before the insertion, so false ends the
    // rebalancing further up.
    P->bal = 0;
    return false;
  }
  }
}

// Mirror image of BalanceLeftGrown; a change to one belongs in the other too.
bool BalanceRightGrown(TAnsiStringBinTreeItem*& P) {
  switch (P->bal) {
  case -1:
    P->bal = 0;
    return false;
  case 0:
    P->bal = 1;
    return true;
  default: {
    TAnsiStringBinTreeItem* P1 = P->right;
    if (P1->bal == 1) { // single left rotation
      P->right = P1->left;
      P1->left = P;
      P->bal = 0;
      P = P1;
    } else {
      TAnsiStringBinTreeItem* P2 = P1->left;
      P1->left = P2->right;
      P2->right = P1;
      P->right = P2->left;
      P2->left = P;
      P->bal = P2->bal == 1 ? -1 : 0;
      P1->bal = P2->bal == -1 ? 1 : 0;
      P = P2;
    }
    P->bal = 0;
    return false;
  }
  }
}

// Rebalancing after the left subtree of P shrank; true while P's height
// shrank.
bool BalanceLeftShrunk(TAnsiStringBinTreeItem*& P) {
  // Losing height on the left acts like growth on the right, except for the result: evening out a
  // -1 makes the subtree lower, so true goes up to the parent.
  switch (P->bal) {
  case -1:
    P->bal = 0;
    return true;
  case 0:
    P->bal = 1;
    return false;
  default: {
    TAnsiStringBinTreeItem* P1 = P->right;
    const TBalanceNumber B1 = P1->bal;
    if (B1 >= 0) { // single left rotation
      P->right = P1->left;
      P1->left = P;
      // A balanced right child occurs in deletion, not in insertion. The rotation then keeps the
      // old height, P leans right with 1 and P1 left with -1, and the parent has nothing to do.
      if (B1 == 0) {
        P->bal = 1;
        P1->bal = -1;
        P = P1;
        return false;
      }
      P->bal = 0;
      P1->bal = 0;
      P = P1;
      return true;
    }
    TAnsiStringBinTreeItem* P2 = P1->left;
    const TBalanceNumber B2 = P2->bal;
    P1->left = P2->right;
    P2->right = P1;
    P->right = P2->left;
    P2->left = P;
    P->bal = B2 == 1 ? -1 : 0;
    P1->bal = B2 == -1 ? 1 : 0;
    P2->bal = 0;
    P = P2;
    return true;
  }
  }
}

// Mirror image of BalanceLeftShrunk. UnlinkRightmost and DeleteNode call it after taking something
// from the right side.
bool BalanceRightShrunk(TAnsiStringBinTreeItem*& P) {
  switch (P->bal) {
  case 1:
    P->bal = 0;
    return true;
  case 0:
    P->bal = -1;
    return false;
  default: {
    TAnsiStringBinTreeItem* P1 = P->left;
    const TBalanceNumber B1 = P1->bal;
    if (B1 <= 0) { // single right rotation
      P->left = P1->right;
      P1->right = P;
      if (B1 == 0) {
        P->bal = -1;
        P1->bal = 1;
        P = P1;
        return false;
      }
      P->bal = 0;
      P1->bal = 0;
      P = P1;
      return true;
    }
    TAnsiStringBinTreeItem* P2 = P1->right;
    const TBalanceNumber B2 = P2->bal;
    P1->right = P2->left;
    P2->left = P1;
    P->left = P2->right;
    P2->right = P;
    P->bal = B2 == -1 ? 1 : 0;
    P1->bal = B2 == 1 ? -1 : 0;
    P2->bal = 0;
    P = P2;
    return true;
  }
  }
}

// Unlinks the rightmost item of the subtree R into Out; true while R's
// height shrank.
bool UnlinkRightmost(TAnsiStringBinTreeItem*& R, TAnsiStringBinTreeItem*& Out) {
  if (R->right != nullptr) {
    if (UnlinkRightmost(R->right, Out)) return BalanceRightShrunk(R);
    return false;
  }
  Out = R;
  R = R->left;
  return true;
}

} // namespace

TAnsiStringBinTree::~TAnsiStringBinTree() {
  Clear();
}

// The mode must not change while the tree holds items: they were placed by the order in force at
// that time.
int TAnsiStringBinTree::Compare(const AnsiString& A, const AnsiString& B) const {
  if (FCaseSensitive) {
    const int C = A.compare(B);
    return C < 0 ? -1 : (C > 0 ? 1 : 0);
  }
  return CompareTextASCII(A, B);
}

bool TAnsiStringBinTree::InsertNode(TAnsiStringBinTreeItem*& P, const AnsiString& AStr,
                                    TObject* AnObj, AnsiString& Stored) {
  if (P == nullptr) {
    // P is the parent's own link, or FRoot, so this assignment hooks the new item in.
    P = new TAnsiStringBinTreeItem;
    P->FString = AStr;
    P->FObject = AnObj;
    ++ItemCount;
    Stored = P->FString;
    return true;
  }
  const int C = Compare(AStr, P->FString);
  // An equal text keeps the spelling stored first and takes the new object; nothing grew, so no
  // balancing follows.
  if (C == 0) {
    P->FObject = AnObj;
    Stored = P->FString;
    return false;
  }
  // The && matters: balancing runs only if the subtree reports growth, and its result tells the
  // next level.
  if (C < 0) return InsertNode(P->left, AStr, AnObj, Stored) && BalanceLeftGrown(P);
  return InsertNode(P->right, AStr, AnObj, Stored) && BalanceRightGrown(P);
}

AnsiString TAnsiStringBinTree::add(const AnsiString& AStr, TObject* AnObj) {
  AnsiString Stored;
  InsertNode(FRoot, AStr, AnObj, Stored);
  return Stored;
}

void TAnsiStringBinTree::FreeItem(TAnsiStringBinTreeItem* P) {
  if (FOwnsObjects) delete P->FObject;
  delete P;
}

bool TAnsiStringBinTree::DeleteNode(TAnsiStringBinTreeItem*& P, const AnsiString& AStr,
                                    bool& Found) {
  if (P == nullptr) return false;
  const int C = Compare(AStr, P->FString);
  if (C < 0) return DeleteNode(P->left, AStr, Found) && BalanceLeftShrunk(P);
  if (C > 0) return DeleteNode(P->right, AStr, Found) && BalanceRightShrunk(P);
  Found = true;
  TAnsiStringBinTreeItem* Q = P;
  // With at most one child the item is replaced by that child, or by null for a leaf, and the
  // subtree is one lower.
  if (Q->right == nullptr) {
    P = Q->left;
    FreeItem(Q);
    --ItemCount;
    return true;
  }
  if (Q->left == nullptr) {
    P = Q->right;
    FreeItem(Q);
    --ItemCount;
    return true;
  }
  // Two children: the in-order predecessor takes this item's place in the
  // data; its own item is the one unlinked and freed.
  TAnsiStringBinTreeItem* Pred = nullptr;
  const bool Shrunk = UnlinkRightmost(Q->left, Pred);
  // The object of the removed text goes now, before its pointer is overwritten. Pred is later
  // deleted without its object, which lives on in Q.
  if (FOwnsObjects) delete Q->FObject;
  Q->FString = std::move(Pred->FString);
  Q->FObject = Pred->FObject;
  delete Pred;
  --ItemCount;
  return Shrunk && BalanceLeftShrunk(P);
}

bool TAnsiStringBinTree::remove(const AnsiString& AStr) {
  bool Found = false;
  DeleteNode(FRoot, AStr, Found);
  return Found;
}

TAnsiStringBinTreeItem* TAnsiStringBinTree::Find(const AnsiString& AStr) const {
  TAnsiStringBinTreeItem* P = FRoot;
  while (P != nullptr) {
    const int C = Compare(AStr, P->FString);
    if (C == 0) return P;
    P = C < 0 ? P->left : P->right;
  }
  return nullptr;
}

bool TAnsiStringBinTree::WalkInOrder(TAnsiStringBinTreeItem* P,
                                     const TAnsiStringBinTreeFunc& Func) {
  // Iterative: a callback may not change the tree, and deep recursion is
  // avoided for large trees all the same.
  std::vector<TAnsiStringBinTreeItem*> Stack;
  while (P != nullptr || !Stack.empty()) {
    // Goes left as far as possible; the stack holds items whose left side is done or under way and
    // whose own turn is still to come.
    while (P != nullptr) {
      Stack.push_back(P);
      P = P->left;
    }
    P = Stack.back();
    Stack.pop_back();
    if (!Func(this, P)) return false;
    P = P->right;
  }
  return true;
}

bool TAnsiStringBinTree::Traverse(const TAnsiStringBinTreeFunc& Func) {
  return WalkInOrder(FRoot, Func);
}

// Removal rotates items and frees them, which would break the running walk. So texts are copied
// first and removed afterwards, each with its own search.
void TAnsiStringBinTree::ConditionalRemove(const TAnsiStringBinTreeFunc& Condition) {
  TAnsiStringList ToDelete;
  WalkInOrder(FRoot, [&](TAnsiStringBinTree* Tree, TAnsiStringBinTreeItem* Item) {
    if (Condition(Tree, Item)) ToDelete.Add(Item->FString);
    return true;
  });
  for (int i = 0; i < ToDelete.Count(); ++i)
    remove(ToDelete.Get(i));
}

void TAnsiStringBinTree::Clear() {
  // The root matches at the first comparison, and DeleteNode does not read the text after a match,
  // so passing the root's own string works although it is freed or overwritten.
  while (FRoot != nullptr)
    remove(FRoot->FString);
}

int64_t TAnsiStringBinTree::CalcMemoryUsed(bool IncludeObjects) {
  int64_t M = sizeof(TAnsiStringBinTree);
  WalkInOrder(FRoot, [&](TAnsiStringBinTree*, TAnsiStringBinTreeItem* Item) {
    M += AnsiStringBinTreeItemSize + AnsiStringMemSize(Item->FString, true);
    if (IncludeObjects) M += CalcObjectMemory(Item->FObject);
    return true;
  });
  FMemoryUsed = M;
  return M;
}

// ===========================================================================
// TQVThreadSafeBTreeAnsiStringList

TQVThreadSafeBTreeAnsiStringList::TQVThreadSafeBTreeAnsiStringList()
    : FCS(new TQVCriticalSection("BTRSL")), FBTree(new TAnsiStringBinTree) {}

TQVThreadSafeBTreeAnsiStringList::~TQVThreadSafeBTreeAnsiStringList() {
  FBTree.reset();
  FreeCriticalSectionSafely(FCS);
}

AnsiString TQVThreadSafeBTreeAnsiStringList::Add(const AnsiString& S) {
  TCriticalSectionLock L(*FCS);
  // Adding a text that exists already replaces its object by null.
  return FBTree->add(S, nullptr);
}

AnsiString TQVThreadSafeBTreeAnsiStringList::AddObject(const AnsiString& S, TObject* AObject) {
  TCriticalSectionLock L(*FCS);
  return FBTree->add(S, AObject);
}

void TQVThreadSafeBTreeAnsiStringList::Delete(const AnsiString& S) {
  TCriticalSectionLock L(*FCS);
  FBTree->remove(S);
}

TObject* TQVThreadSafeBTreeAnsiStringList::Find(const AnsiString& S) {
  TCriticalSectionLock L(*FCS);
  TAnsiStringBinTreeItem* P = FBTree->Find(S);
  // Null means either no such text or a text without an object. The lock ends with the call; a
  // caller that keeps using the object must prevent its deletion by other means.
  return P ? P->FObject : nullptr;
}

void TQVThreadSafeBTreeAnsiStringList::Clear() {
  TCriticalSectionLock L(*FCS);
  FBTree->Clear();
}

void TQVThreadSafeBTreeAnsiStringList::EnterCriticalSection() {
  FCS->Acquire();
}

void TQVThreadSafeBTreeAnsiStringList::LeaveCriticalSection() {
  FCS->Release();
}

int64_t TQVThreadSafeBTreeAnsiStringList::CalcMemoryUsed(bool IncludeObjects) {
  TCriticalSectionLock L(*FCS);
  return FBTree->CalcMemoryUsed(IncludeObjects) + sizeof(TQVThreadSafeBTreeAnsiStringList) +
         sizeof(TQVCriticalSection);
}

int32_t TQVThreadSafeBTreeAnsiStringList::Count() const {
  return FBTree->Count();
}

// ===========================================================================
// TResourceProtector

namespace {

void SleepStep() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace

TResourceProtector::TResourceProtector(const UnicodeString& AResourceName)
    : FCS(new TQVCriticalSection("TResourceProtector")), FResourceName(AResourceName) {}

TResourceProtector::~TResourceProtector() {
  FreeCriticalSectionSafely(FCS);
}

// Many threads may protect at once, but not while one modifies. The check and the count happen
// under one lock, so no modifier can slip in between.
bool TResourceProtector::TryEnterProtect() {
  const TThreadID Me = CachedThreadId();
  TCriticalSectionLock L(*FCS);
  // Waiting would never end here, as the thread would wait for itself.
  if (FModifyOwnedByThreadID == Me && FModifyCount > 0)
    throw Exception(u"Trying to protect \"" + FResourceName + u"\" while modifying by same thread");
  if (FModifyCount > 0) return false;
  if (FProtectionCount < 0) FProtectionCount = 0;
  ++FProtectionCount;
  return true;
}

void TResourceProtector::EnterProtect(const UnicodeString& AWhere) {
  // The lock is free while sleeping, so the other side can leave. The hook, if set, is called on
  // each round and can end the wait by throwing.
  while (!TryEnterProtect()) {
    if (RaiseIfAbortingProc)
      RaiseIfAbortingProc(u"EnterProtect @ " + AWhere + u": " + FResourceName);
    SleepStep();
  }
}

void TResourceProtector::LeaveProtect() {
  TCriticalSectionLock L(*FCS);
  if (FProtectionCount > 0) --FProtectionCount;
}

bool TResourceProtector::TryEnterModify() {
  const TThreadID Me = CachedThreadId();
  TCriticalSectionLock L(*FCS);
  if (FProtectionCount < 0) FProtectionCount = 0;
  if (FModifyCount < 0) FModifyCount = 0;
  if (FModifyCount > 0 && FModifyOwnedByThreadID == Me) {
    ++FModifyCount;
    return true;
  }
  // Protections carry no thread, so a thread's own protection blocks it as well: it must leave
  // that before it modifies.
  if (FProtectionCount == 0 && FModifyCount == 0) {
    FModifyCount = 1;
    FModifyOwnedByThreadID = Me;
    return true;
  }
  return false;
}

void TResourceProtector::EnterModify(bool CanWait, const UnicodeString& AWhere) {
  const TDateTime Start = Now();
  while (!TryEnterModify()) {
    if (!CanWait) throw Exception(u"Resource usage conflict: " + FResourceName);
    if (RaiseIfAbortingProc)
      RaiseIfAbortingProc(u"EnterModify @ " + AWhere + u": " + FResourceName + u", waited since " +
                          DateTimeToStr(Start) + u", now: " + DateTimeToStr(Now()));
    SleepStep();
  }
}

void TResourceProtector::LeaveModify() {
  TCriticalSectionLock L(*FCS);
  if (FModifyCount > 0) --FModifyCount;
  if (FModifyCount == 0) FModifyOwnedByThreadID = 0;
}

bool TResourceProtector::InModifyByThisThread() {
  const TThreadID Me = CachedThreadId();
  TCriticalSectionLock L(*FCS);
  return FModifyCount > 0 && FModifyOwnedByThreadID == Me;
}

void TResourceProtector::WaitUntilModifyComplete(int32_t MaxSeconds) {
  const TDateTime Start = Now();
  // 3 seconds are 30 steps of 100 ms; the 64-bit product cannot overflow. Running out of steps
  // returns normally, so a caller who needs certainty must ask ModifyCount.
  for (int64_t Steps = 0; Steps < int64_t(MaxSeconds) * 10; ++Steps) {
    if (ModifyCount() <= 0) return;
    SleepStep();
    if (RaiseIfAbortingProc)
      RaiseIfAbortingProc(u"WaitUntilModifyComplete: " + FResourceName + u", waited since " +
                          DateTimeToStr(Start) + u", now: " + DateTimeToStr(Now()));
  }
}

int32_t TResourceProtector::ModifyCount() {
  TCriticalSectionLock L(*FCS);
  return FModifyCount;
}

int32_t TResourceProtector::ProtectionCount() {
  TCriticalSectionLock L(*FCS);
  return FProtectionCount;
}

// ===========================================================================
// TClassThreadVars

namespace {

struct TOwnerData {
  const void* Owner;
  TObject* Data;
};

// The calling thread's table, indexed by class id - 1. Whatever is left in
// it when the thread ends is freed then.
struct TThreadDataTable {
  std::vector<std::vector<TOwnerData>> Classes;

  void FreeAll() {
    // Take the table first: a data object's destructor may ask for thread
    // data again.
    std::vector<std::vector<TOwnerData>> Old;
    Old.swap(Classes);
    for (auto& Pairs : Old)
      for (auto& P : Pairs)
        delete P.Data;
  }
  ~TThreadDataTable() { FreeAll(); }
};

// One table per thread, so access needs no lock, and CleanUpForOwner reaches the calling thread's
// objects and no others.
thread_local TThreadDataTable GThreadData;

} // namespace

TClassThreadVars::TClassThreadVars()
    : FCS(new TQVCriticalSection("TClassThreadVars")), KnownClasses(new TStringList) {
  KnownClasses->SetSorted(true);
  KnownClasses->SetCaseSensitive(true);
}

TClassThreadVars::~TClassThreadVars() {
  CleanUpThisThread();
  delete KnownClasses;
  KnownClasses = nullptr;
  FreeCriticalSectionSafely(FCS);
}

int32_t TClassThreadVars::GetClassID(const TClassThreadVarsClass& AClass) {
  // The mangled name is unique per type, unlike the short class name.
  const UnicodeString Name = UTF8Decode(AClass.Info->name());
  TCriticalSectionLock L(*FCS);
  int Index;
  if (KnownClasses->Find(Name, Index))
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(KnownClasses->GetObject(Index)));
  // Ids begin at 1 because 0 means not yet assigned in the caller's cache. They sit in the object
  // slot as plain numbers, so sorting new names in between does not change them.
  const int32_t Id = KnownClasses->Count() + 1;
  KnownClasses->AddObject(Name, reinterpret_cast<TObject*>(static_cast<intptr_t>(Id)));
  return Id;
}

void TClassThreadVars::GetClassThreadData(const void* AOwner, const TClassThreadVarsClass& AClass,
                                          int32_t& ClassID, TObject*& Reference) {
  // The caller's cached id is shared by every thread: read and set atomically.
  std::atomic_ref<int32_t> SharedID(ClassID);
  int32_t ID = SharedID.load(std::memory_order_acquire);
  // Two threads may both find 0; GetClassID gives them the same id under its lock, so the double
  // store does no harm.
  if (ID == 0) {
    ID = GetClassID(AClass);
    SharedID.store(ID, std::memory_order_release);
  }
  auto& Classes = GThreadData.Classes;
  if (Classes.size() < static_cast<size_t>(ID)) Classes.resize(ID);
  auto& Pairs = Classes[ID - 1];
  for (auto& P : Pairs) {
    if (P.Owner != AOwner) continue;
    if (P.Data == nullptr) P.Data = AClass.Create();
    Reference = P.Data;
    return;
  }
  TObject* Data = AClass.Create();
  // Indexes anew instead of using Pairs: Create may have asked for thread data itself and made
  // Classes grow, which moves the inner lists.
  Classes[ID - 1].push_back(TOwnerData{AOwner, Data});
  Reference = Data;
}

void TClassThreadVars::CleanUpForOwner(const void* AOwner) {
  // Detach first, free after: a destructor may ask for thread data again.
  std::vector<TObject*> Doomed;
  for (auto& Pairs : GThreadData.Classes)
    for (auto& P : Pairs)
      if (P.Owner == AOwner && P.Data != nullptr) {
        Doomed.push_back(P.Data);
        P.Data = nullptr;
      }
  for (TObject* D : Doomed)
    delete D;
}

void TClassThreadVars::CleanUpThisThread() {
  GThreadData.FreeAll();
}

namespace {

struct TClassThreadVarsHolder {
  TClassThreadVarsHolder() { ClassThreadVars = new TClassThreadVars; }
  ~TClassThreadVarsHolder() {
    // The global is cleared before the deletion, so destructors that run meanwhile find null
    // rather than an object being torn down.
    TClassThreadVars* V = ClassThreadVars;
    ClassThreadVars = nullptr;
    delete V;
  }
};

} // namespace

TClassThreadVars* ClassThreadVars = nullptr;

namespace {
TClassThreadVarsHolder GClassThreadVarsHolder;
} // namespace

// ===========================================================================
// TElementLockArray

namespace {

[[noreturn]] void InvalidElementIndex(int32_t idx, int32_t Count) {
  throw Exception("EnterElementLock invalid idx:" + std::to_string(idx) + "/" +
                  std::to_string(Count - 1));
}

} // namespace

void TElementLockArray::InitElementLockArray() {
  Count = 0;
  Locks.clear();
  UseCount = 0;
}

void TElementLockArray::EnterResourceCount() {
  // Blocks while the array is being resized.
  std::lock_guard<std::recursive_mutex> G(ArrayLock);
  ++UseCount;
}

void TElementLockArray::LeaveResourceCount() {
  // Leaving never waits for ArrayLock: a resize that holds it is waiting for
  // exactly this.
  --UseCount;
}

void TElementLockArray::EnterElementLock(int32_t idx) {
  // The use count keeps the array from being resized by others between the checks and the lock.
  if (UseCount <= 0) throw Exception("Must call EnterArrayStable first.");
  if (idx < 0) InvalidElementIndex(idx, Count);
  if (idx >= Count) {
    // Waiting here could deadlock: a resizer holding ArrayLock may be waiting for this thread's
    // use count. So the call raises instead.
    if (!ArrayLock.try_lock()) InvalidElementIndex(idx, Count);
    std::lock_guard<std::recursive_mutex> Held(ArrayLock, std::adopt_lock);
    // Takes ArrayLock a second time, which the recursive mutex permits, and waits until this
    // thread is the sole user. SetElementCount releases that level, Held the first.
    EnterArrayStable(1);
    // Another user may have grown it meanwhile; never shrink here.
    SetElementCount(std::max<int32_t>(Count, idx + 1));
  }
  Locks[idx]->lock();
}

void TElementLockArray::LeaveElementLock(int32_t idx) {
  if (idx < 0 || idx >= Count) InvalidElementIndex(idx, Count);
  Locks[idx]->unlock();
}

void TElementLockArray::EnterArrayStable(int32_t MaxUsers) {
  for (;;) {
    ArrayLock.lock();
    // Returns with ArrayLock held; SetElementCount releases it, so the two calls form a pair.
    // Between attempts the lock is free, which lets users enter and leave.
    if (UseCount <= MaxUsers) return;
    ArrayLock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TElementLockArray::SetElementCount(int32_t n) {
  if (n < 0) n = 0;
  // Shrinking destroys mutexes, so none beyond n may be held. The mutexes are allocated singly,
  // which keeps their addresses when the vector grows.
  if (static_cast<size_t>(n) < Locks.size()) {
    Locks.resize(n);
  } else {
    while (Locks.size() < static_cast<size_t>(n))
      Locks.push_back(std::make_unique<std::recursive_mutex>());
  }
  Count = n;
  ArrayLock.unlock();
}

void TElementLockArray::DoneElementLockArray() {
  EnterArrayStable(0);
  SetElementCount(0);
}

// ===========================================================================
// Memory estimates

int64_t TQVNiftyObject::CalcMemUsed() {
  return sizeof(TQVNiftyObject);
}

int64_t CalcObjectMemory(TObject* AObject) {
  if (AObject == nullptr) return 0;
  // Objects of other classes count with the bare TObject size, so the estimate is a lower bound
  // for them.
  if (auto* N = dynamic_cast<TQVNiftyObject*>(AObject)) return N->CalcMemUsed();
  return sizeof(TObject);
}

int64_t CalcPlainStringListMemory(TStringList* AList, bool IncludeObjects) {
  if (AList == nullptr) return 0;
  // Counts 16 bytes for each slot reserved, including unused ones, then the texts, and the objects
  // on request.
  int64_t M = sizeof(TStringList) + 16 * int64_t(AList->Capacity());
  const int N = AList->Count();
  for (int i = 0; i < N; ++i) {
    M += UnicodeStringMemSize(AList->Strings(i), true);
    if (IncludeObjects) M += CalcObjectMemory(AList->Objects(i));
  }
  return M;
}

int64_t CalcAnsiStringListMemory(TAnsiStringList* AList, bool IncludeObjects) {
  if (AList == nullptr) return 0;
  int64_t M = sizeof(TAnsiStringList) + 16 * int64_t(AList->Capacity());
  const int N = AList->Count();
  for (int i = 0; i < N; ++i) {
    M += AnsiStringMemSize(AList->Strings(i), true);
    if (IncludeObjects) M += CalcObjectMemory(AList->Objects(i));
  }
  return M;
}

int64_t CalcStringListMemory(TThreadsafeStringList* AList, bool IncludeObjects) {
  if (AList == nullptr) return 0;
  return CalcPlainStringListMemory(AList, IncludeObjects) + sizeof(TQVCriticalSection);
}
