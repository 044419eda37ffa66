/*
 * Tests string lists, a balanced string tree, locks and per-thread data. Many tests run eight
 * threads against one object and then compare its final state with a number worked out beforehand.
 * Objects derived from TCountedNode show through a shared counter what was freed and when. The
 * tree tests recompute heights node by node, so a wrong balance number shows up even while lookups
 * still work. The lock tests use sleeps and atomic flags to bring one thread into a wait before
 * another lets it go.
 */
#include "QVNiftyClasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "TestSupport.h"

namespace {

constexpr int kThreads = 8;

// Counts live instances so tests can see what was freed.
class TCountedNode : public TObject {
public:
  // Atomic because threads create and destroy nodes at the same time.
  static std::atomic<int> Live;
  TCountedNode() { ++Live; }
  // Virtual through TObject, so deleting by a base pointer lowers the count too.
  ~TCountedNode() override { --Live; }
  int Value = 0;
};
std::atomic<int> TCountedNode::Live{0};

// ---------------------------------------------------------------------------
// TThreadsafeAnsiStringList and interning

TEST(ThreadsafeAnsiStringList, EightThreadsAddAndReadConsistently) {
  const int Before = LiveThreadsafeAnsiStringListCount();
  {
    TThreadsafeAnsiStringList L;
    EXPECT_EQ(LiveThreadsafeAnsiStringListCount(), Before + 1);
    // Sorted before the threads start: repeated texts are then kept once, which the count below
    // relies on.
    L.SetSorted(true);
    RunThreads(kThreads, [&](int t) {
      for (int i = 0; i < 500; ++i) {
        L.Add("t" + IntToAnsiStr(t) + "_" + IntToAnsiStr(i));
        L.Add("shared" + IntToAnsiStr(i)); // every thread adds these
        int Index;
        L.Find("shared0", Index);
        // A compound read under the lock sees a consistent list.
        L.EnterCriticalSection();
        const int N = L.Count();
        if (N > 0) {
          EXPECT_FALSE(L.Get(N - 1).empty());
        }
        L.LeaveCriticalSection();
      }
    });
    // Each of the 8 threads leaves 500 texts of its own and the 500 shared ones stay single: 4000
    // + 500 = 4500.
    EXPECT_EQ(L.Count(), kThreads * 500 + 500);
    // Strictly less: an equal pair would be a duplicate that slipped in.
    for (int i = 1; i < L.Count(); ++i)
      ASSERT_LT(L.CompareStrings(L[i - 1], L[i]), 0);
    // Found despite the capital T: the lookup ignores case.
    EXPECT_GE(L.IndexOf("T3_499"), 0);
  }
  EXPECT_EQ(LiveThreadsafeAnsiStringListCount(), Before);
}

TEST(ThreadsafeAnsiStringList, BulkAddsFromEightThreadsLoseNothing) {
  TAnsiStringList Src;
  for (int i = 0; i < 100; ++i)
    Src.Add(IntToAnsiStr(i));
  TThreadsafeAnsiStringList L;
  RunThreads(kThreads, [&](int) {
    L.AddStrings(&Src);
    L.Add("x");
  });
  // Unsorted, the list keeps repeats: 8 * (100 + 1) = 808.
  EXPECT_EQ(L.Count(), kThreads * 101);
  L.SetDuplicates(dupAccept);
  L.SetSorted(true);
  // The eight copies of "0" sort before the other texts, and IndexOf gives the first of them.
  EXPECT_EQ(L.IndexOf("0"), 0);
}

TEST(InternAnsiString, EqualTextsShareOneCopyAcrossThreads) {
  EXPECT_EQ(InternAnsiString("Interned"), "Interned");
  // A case variant is a different text, not the stored one.
  EXPECT_EQ(InternAnsiString("INTERNED"), "INTERNED");
  RunThreads(kThreads, [](int t) {
    for (int i = 0; i < 2000; ++i) {
      // The keys run from k0 to k299, and the threads differ just in the offset t, so they keep
      // asking for the same texts.
      const AnsiString S = "k" + IntToAnsiStr((i * 31 + t) % 300);
      ASSERT_EQ(InternAnsiString(S), S);
    }
  });
}

// ---------------------------------------------------------------------------
// AVL tree

// Height of the subtree; fails the test when a balance number is wrong.
int CheckedHeight(const TAnsiStringBinTreeItem* P, int& Items) {
  if (P == nullptr) return 0;
  // Items is added to and never reset, so callers start it at 0.
  ++Items;
  const int L = CheckedHeight(P->left, Items);
  const int R = CheckedHeight(P->right, Items);
  // The balance number is right height minus left height, so -1, 0 or 1 in an AVL tree. A node
  // with a single leaf on its right has 1 - 0 = 1.
  EXPECT_EQ(P->bal, R - L) << P->FString;
  EXPECT_LE(std::abs(R - L), 1);
  return std::max(L, R) + 1;
}

TEST(AnsiStringBinTree, StaysBalancedAndOrderedUnderRandomChanges) {
  TAnsiStringBinTree T;
  T.SetCaseSensitive(true);
  // The model: it gets the same changes as the tree. The tree compares case-sensitively so that
  // both agree on which keys are equal and on their order.
  std::set<AnsiString> Ref;
  std::mt19937 Rng(7);
  for (int step = 0; step < 20000; ++step) {
    const AnsiString K = "k" + IntToAnsiStr(Rng() % 2000);
    // About one step in three removes. remove has to tell whether the key was there, just as erase
    // returns 1 or 0.
    if (Rng() % 3 == 0) {
      EXPECT_EQ(T.remove(K), Ref.erase(K) == 1);
    } else {
      EXPECT_EQ(T.add(K, nullptr), K);
      Ref.insert(K);
    }
    if (step % 1000 == 0) {
      int Items = 0;
      CheckedHeight(T.root(), Items);
      ASSERT_EQ(Items, T.Count());
    }
  }
  int Items = 0;
  const int H = CheckedHeight(T.root(), Items);
  EXPECT_EQ(Items, static_cast<int>(Ref.size()));
  EXPECT_EQ(T.Count(), static_cast<int>(Ref.size()));
  // An AVL tree of n nodes is at most about 1.44 * log2(n + 2) high.
  EXPECT_LE(H, 1.45 * std::log2(Ref.size() + 2));
  std::vector<AnsiString> Seen;
  EXPECT_TRUE(T.Traverse([&](TAnsiStringBinTree*, TAnsiStringBinTreeItem* I) {
    Seen.push_back(I->FString);
    return true;
  }));
  // Traverse visits the keys in ascending order, as the set does.
  EXPECT_EQ(Seen, std::vector<AnsiString>(Ref.begin(), Ref.end()));
  T.Clear();
  EXPECT_EQ(T.Count(), 0);
  EXPECT_EQ(T.root(), nullptr);
}

TEST(AnsiStringBinTree, CaseModesAndDuplicates) {
  TAnsiStringBinTree Blind;
  // Both live on the stack, so the tree must not own them; ownership has to be switched on with
  // SetOwnsObjects, which is not done here.
  TCountedNode A, B;
  EXPECT_EQ(Blind.add("abc", &A), "abc");
  EXPECT_EQ(Blind.add("ABC", &B), "abc"); // replaces the object, keeps the key
  EXPECT_EQ(Blind.Count(), 1);
  ASSERT_NE(Blind.Find("ABC"), nullptr);
  EXPECT_EQ(Blind.Find("aBc")->FObject, &B);
  EXPECT_EQ(Blind.Find("abd"), nullptr);

  TAnsiStringBinTree Exact;
  Exact.SetCaseSensitive(true);
  Exact.add("abc", nullptr);
  EXPECT_EQ(Exact.Find("ABC"), nullptr);
  Exact.add("ABC", nullptr);
  EXPECT_EQ(Exact.Count(), 2);
}

TEST(AnsiStringBinTree, TraverseStopsWhenTheVisitorSaysSo) {
  TAnsiStringBinTree T;
  for (const char* K : {"d", "b", "a", "c", "e"})
    T.add(K, nullptr);
  std::vector<AnsiString> Seen;
  EXPECT_FALSE(T.Traverse([&](TAnsiStringBinTree*, TAnsiStringBinTreeItem* I) {
    Seen.push_back(I->FString);
    // Returning false at the second item ends the walk, and Traverse passes the false on to its
    // caller.
    return Seen.size() < 2;
  }));
  EXPECT_EQ(Seen, (std::vector<AnsiString>{"a", "b"}));
}

TEST(AnsiStringBinTree, OwnedObjectsAreFreedOnRemoveConditionalRemoveAndClear) {
  const int Before = TCountedNode::Live;
  {
    TAnsiStringBinTree T;
    T.SetOwnsObjects(true);
    for (int i = 0; i < 100; ++i) {
      auto* O = new TCountedNode;
      O->Value = i;
      T.add("n" + IntToAnsiStr(i), O);
    }
    EXPECT_EQ(TCountedNode::Live, Before + 100);
    EXPECT_TRUE(T.remove("n5"));
    EXPECT_FALSE(T.remove("n5"));
    EXPECT_EQ(TCountedNode::Live, Before + 99);
    // Removing an item with two children keeps the others' objects right.
    T.ConditionalRemove([](TAnsiStringBinTree*, TAnsiStringBinTreeItem* I) {
      // True asks for removal. The 50 even numbers go; of the 50 odd ones n5 is gone already,
      // which leaves 49.
      return static_cast<TCountedNode*>(I->FObject)->Value % 2 == 0;
    });
    EXPECT_EQ(T.Count(), 49); // the odd ones but n5
    EXPECT_EQ(TCountedNode::Live, Before + 49);
    T.Traverse([](TAnsiStringBinTree*, TAnsiStringBinTreeItem* I) {
      // Removing a node with two children commonly moves a neighbour's content into its place. Key
      // and object have to move together, or they no longer match here.
      EXPECT_EQ(I->FString, "n" + IntToAnsiStr(static_cast<TCountedNode*>(I->FObject)->Value));
      EXPECT_EQ(static_cast<TCountedNode*>(I->FObject)->Value % 2, 1);
      return true;
    });
  }
  EXPECT_EQ(TCountedNode::Live, Before);
}

TEST(AnsiStringBinTree, MemoryEstimate) {
  TAnsiStringBinTree T;
  T.add("0123456789", nullptr);
  T.add("ab", nullptr);
  // An item counts 33 plus its text, and a text its length plus 13: 10 + 13 = 23 and 2 + 13 = 15.
  // What is left over is the share of the tree itself.
  const int64_t Base = T.CalcMemoryUsed(false) - (33 + 23) - (33 + 15);
  EXPECT_GT(Base, 0);
  // MemoryUsed has to agree with CalcMemoryUsed(false), from which Base was worked out.
  EXPECT_EQ(T.MemoryUsed(), Base + 33 + 23 + 33 + 15);
}

TEST(ThreadSafeBTreeAnsiStringList, AddingTwiceKeepsOneItemAndReplacesTheObject) {
  TQVThreadSafeBTreeAnsiStringList L;
  TCountedNode A, B;
  EXPECT_EQ(L.AddObject("abc", &A), "abc");
  // Without SetCaseSensitive the list ignores case, and it returns the key it holds, not the one
  // passed in.
  EXPECT_EQ(L.AddObject("ABC", &B), "abc");
  EXPECT_EQ(L.Count(), 1);
  EXPECT_EQ(L.Find("abc"), &B);
  L.Delete("abc");
  EXPECT_EQ(L.Find("abc"), nullptr);
  EXPECT_GT(L.CalcMemoryUsed(false), 0);
}

TEST(ThreadSafeBTreeAnsiStringList, EightThreads) {
  TQVThreadSafeBTreeAnsiStringList L;
  L.SetCaseSensitive(true);
  RunThreads(kThreads, [&](int t) {
    for (int i = 0; i < 1000; ++i) {
      L.Add("t" + IntToAnsiStr(t) + "/" + IntToAnsiStr(i));
      L.Add("common" + IntToAnsiStr(i % 100));
      // At each odd i the text of the step before is removed again, so 500 of a thread's 1000
      // remain. With the 100 common texts that makes 8 * 500 + 100 = 4100.
      if (i % 2 == 1) L.Delete("t" + IntToAnsiStr(t) + "/" + IntToAnsiStr(i - 1));
    }
  });
  EXPECT_EQ(L.Count(), kThreads * 500 + 100);
  // BTree hands out the tree itself, so the lock is held while its nodes are walked.
  L.EnterCriticalSection();
  int Items = 0;
  CheckedHeight(L.BTree()->root(), Items);
  L.LeaveCriticalSection();
  EXPECT_EQ(Items, L.Count());
}

// ---------------------------------------------------------------------------
// TResourceProtector

TEST(ResourceProtector, NestedModifyAndProtectFromTheModifier) {
  TResourceProtector P(u"Session");
  P.EnterModify(false, u"here");
  P.EnterModify(false, u"again");
  EXPECT_EQ(P.ModifyCount(), 2);
  EXPECT_TRUE(P.InModifyByThisThread());
  try {
    // The thread would be waiting for itself, so this raises instead of returning false.
    P.TryEnterProtect();
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Trying to protect \"Session\" while modifying by same thread");
  }
  // One of two levels is left; the modification lasts until the second.
  P.LeaveModify();
  EXPECT_TRUE(P.InModifyByThisThread());
  P.LeaveModify();
  EXPECT_FALSE(P.InModifyByThisThread());
  P.LeaveModify(); // never below 0
  EXPECT_EQ(P.ModifyCount(), 0);
  EXPECT_TRUE(P.TryEnterProtect());
  P.LeaveProtect();
  // One call more than was entered: this count stops at 0 as well.
  P.LeaveProtect();
  EXPECT_EQ(P.ProtectionCount(), 0);
}

TEST(ResourceProtector, ConflictWithoutWaitingRaises) {
  TResourceProtector P(u"Token");
  ASSERT_TRUE(P.TryEnterProtect());
  std::thread T([&] {
    try {
      // With false the call raises on a conflict instead of waiting. The exception is caught
      // inside the thread, since one that leaves a thread ends the program.
      P.EnterModify(false, u"x");
      ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), u"Resource usage conflict: Token");
    }
  });
  T.join();
  P.LeaveProtect();
}

TEST(ResourceProtector, ModifierWaitsForReadersAndReadersForTheModifier) {
  TResourceProtector P(u"Data");
  std::vector<UnicodeString> Waits;
  std::mutex WaitsLock;
  // Called by whichever thread is waiting, here the writer and later the reader, hence the lock
  // round Waits.
  P.RaiseIfAbortingProc = [&](const UnicodeString& S) {
    std::lock_guard<std::mutex> G(WaitsLock);
    Waits.push_back(S);
  };
  ASSERT_TRUE(P.TryEnterProtect());
  std::atomic<bool> Modified{false};
  std::thread W([&] {
    P.EnterModify(true, u"writer");
    Modified = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    P.LeaveModify();
  });
  // Leaves the writer time to start and report its wait. Modified must still be false, as the
  // protection is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_FALSE(Modified);
  P.LeaveProtect();
  // Once Modified is set the writer holds on for another 300 ms, so the reader below runs into a
  // wait.
  while (!Modified)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Now a reader has to wait until the writer is done.
  P.EnterProtect(u"reader");
  EXPECT_EQ(P.ModifyCount(), 0);
  P.LeaveProtect();
  W.join();
  std::lock_guard<std::mutex> G(WaitsLock);
  ASSERT_FALSE(Waits.empty());
  // The writer was the first to wait. Its message goes on with a varying part, so just the
  // beginning is compared.
  EXPECT_EQ(Waits.front().rfind(u"EnterModify @ writer: Data, waited since ", 0), 0u);
  EXPECT_NE(std::find(Waits.begin(), Waits.end(), u"EnterProtect @ reader: Data"), Waits.end());
}

TEST(ResourceProtector, AbortProcStopsAWait) {
  TResourceProtector P(u"R");
  P.RaiseIfAbortingProc = [](const UnicodeString& S) { throw Exception(u"aborted: " + S); };
  // T finds the resource free and has no need to wait, so the throwing proc does not strike there.
  std::thread T([&] { P.EnterModify(false, u""); });
  T.join(); // T's modification is left open: a reader must give up via the proc
  EXPECT_THROW(P.EnterProtect(u"r"), Exception);
}

TEST(ResourceProtector, WaitUntilModifyCompleteGivesUpAfterMaxSeconds) {
  TResourceProtector P(u"Slow");
  std::atomic<bool> Started{false}, Stop{false};
  std::thread T([&] {
    P.EnterModify(false, u"t");
    Started = true;
    while (!Stop)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    P.LeaveModify();
  });
  // Without this the wait could begin before T has entered its modification, and would return at
  // once.
  while (!Started)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto T0 = std::chrono::steady_clock::now();
  // Gives up after 2 seconds without raising, while T still modifies. The bounds below leave room
  // for timer rounding and a busy machine.
  P.WaitUntilModifyComplete(2);
  const double Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  EXPECT_GE(Secs, 1.9);
  EXPECT_LT(Secs, 30.0);
  Stop = true;
  T.join();
  // Nothing to wait for: returns at once.
  P.WaitUntilModifyComplete(100);
}

// ---------------------------------------------------------------------------
// TClassThreadVars

class TMyThreadData : public TCountedNode {
public:
  AnsiString Note;
};

// 0 until the first GetClassThreadData call fills in the class ID. The tests share it, so
// whichever runs first sets it.
int32_t MyThreadDataID = 0;

TEST(ClassThreadVars, OneObjectPerThreadOwnerAndClass) {
  ASSERT_NE(ClassThreadVars, nullptr);
  TCountedNode OwnerA, OwnerB;
  auto* D1 = ClassThreadVars->GetClassThreadData<TMyThreadData>(&OwnerA, MyThreadDataID);
  EXPECT_NE(MyThreadDataID, 0);
  EXPECT_EQ(ClassThreadVars->GetClassThreadData<TMyThreadData>(&OwnerA, MyThreadDataID), D1);
  auto* D2 = ClassThreadVars->GetClassThreadData<TMyThreadData>(&OwnerB, MyThreadDataID);
  EXPECT_NE(D1, D2);
  EXPECT_EQ(D1->Note, "");
  D1->Note = "main";

  TMyThreadData* Other = nullptr;
  std::thread T([&] {
    Other = ClassThreadVars->GetClassThreadData<TMyThreadData>(&OwnerA, MyThreadDataID);
    EXPECT_EQ(Other->Note, "");
    TClassThreadVars::CleanUpThisThread();
  });
  T.join();
  // Other's object is freed by now and just its address is compared. D1 was alive all along, so
  // the two must differ.
  EXPECT_NE(Other, D1);

  // Counting the two owners, D1 and D2 as 4: cleaning up for OwnerA gives 3, Fresh makes it 4
  // again, and cleaning up the thread frees Fresh and D2, leaving 2.
  const int Live = TCountedNode::Live;
  ClassThreadVars->CleanUpForOwner(&OwnerA);
  EXPECT_EQ(TCountedNode::Live, Live - 1);
  auto* Fresh = ClassThreadVars->GetClassThreadData<TMyThreadData>(&OwnerA, MyThreadDataID);
  EXPECT_EQ(Fresh->Note, "");
  EXPECT_EQ(ClassThreadVars->GetClassThreadData<TMyThreadData>(&OwnerB, MyThreadDataID), D2);
  TClassThreadVars::CleanUpThisThread();
  EXPECT_EQ(TCountedNode::Live, Live - 2);
}

class TOtherData : public TObject {
public:
  int X = 0;
};

TEST(ClassThreadVars, ClassIdsAreStablePerClass) {
  const int32_t A = ClassThreadVars->GetClassID(ThreadVarsClassOf<TOtherData>());
  const int32_t B = ClassThreadVars->GetClassID(ThreadVarsClassOf<TMyThreadData>());
  EXPECT_GE(A, 1);
  EXPECT_GE(B, 1);
  EXPECT_NE(A, B);
  EXPECT_EQ(ClassThreadVars->GetClassID(ThreadVarsClassOf<TOtherData>()), A);
  int32_t Id = 0;
  // The owner serves as a plain address, so even the integer Id can be one.
  auto* D = ClassThreadVars->GetClassThreadData<TOtherData>(&Id, Id);
  EXPECT_EQ(Id, A);
  EXPECT_EQ(D->X, 0);
  // Done before Id goes out of scope: its address may be used again, and a later owner there could
  // meet this object.
  ClassThreadVars->CleanUpForOwner(&Id);
}

TEST(ClassThreadVars, DataIsFreedWhenEightThreadsEnd) {
  const int Before = TCountedNode::Live;
  TCountedNode Owner;
  std::atomic<int> Made{0};
  RunThreads(kThreads, [&](int t) {
    auto* D = ClassThreadVars->GetClassThreadData<TMyThreadData>(&Owner, MyThreadDataID);
    D->Note = IntToAnsiStr(t);
    ++Made;
    // Half the threads clean up as the thread classes do; the others rely
    // on the end of the thread.
    if (t % 2 == 0) TClassThreadVars::CleanUpThisThread();
  });
  EXPECT_EQ(Made, kThreads);
  EXPECT_EQ(TCountedNode::Live, Before + 1); // only Owner itself
}

// ---------------------------------------------------------------------------
// Element locks

TEST(ElementLockArray, ProtectsElementsAndGrowsOnDemand) {
  TElementLockArray A;
  A.InitElementLockArray();
  A.EnterArrayStable(0);
  A.SetElementCount(4);
  EXPECT_EQ(A.Count, 4);

  std::vector<int> Counters(4, 0);
  RunThreads(kThreads, [&](int t) {
    // Needed round the element locks: without a resource count EnterElementLock raises, as the end
    // of this test shows.
    A.EnterResourceCount();
    for (int i = 0; i < 2000; ++i) {
      // t shifts the starting element, so threads meet on changing elements. Each thread raises
      // each counter 2000 / 4 = 500 times, 4000 in all.
      const int idx = (i + t) % 4;
      A.EnterElementLock(idx);
      ++Counters[idx]; // unsynchronised but for the element lock
      A.LeaveElementLock(idx);
    }
    A.LeaveResourceCount();
  });
  for (int C : Counters)
    EXPECT_EQ(C, kThreads * 2000 / 4);
  EXPECT_EQ(A.UseCount, 0);

  // A sole user may reach beyond the array: it grows.
  A.EnterResourceCount();
  A.EnterElementLock(9);
  // Index 9 needs 9 + 1 = 10 elements.
  EXPECT_EQ(A.Count, 10);
  A.LeaveElementLock(9);
  try {
    A.EnterElementLock(-1);
    FAIL() << "no exception";
  } catch (const Exception& E) {
    // The message gives the index asked for and the highest valid one, Count - 1 = 9.
    EXPECT_EQ(E.Message(), u"EnterElementLock invalid idx:-1/9");
  }
  A.LeaveResourceCount();
  try {
    // Element 0 exists; what raises is that the resource count was left just before.
    A.EnterElementLock(0);
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Must call EnterArrayStable first.");
  }
  A.DoneElementLockArray();
  EXPECT_EQ(A.Count, 0);
}

TEST(ElementLockArray, GrowingWaitsForOtherUsersToLeave) {
  TElementLockArray A;
  A.InitElementLockArray();
  A.EnterArrayStable(0);
  A.SetElementCount(1);
  std::atomic<bool> OtherIn{false}, Release{false};
  std::thread Other([&] {
    A.EnterResourceCount();
    OtherIn = true;
    while (!Release)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    A.LeaveResourceCount();
  });
  // Other has to be counted as a user before the lock is asked for, or the array could grow
  // without waiting.
  while (!OtherIn)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  A.EnterResourceCount();
  // The main thread is about to block in EnterElementLock, so another one has to let Other go.
  std::thread Releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Release = true;
  });
  A.EnterElementLock(3); // waits until Other has left, then grows
  EXPECT_EQ(A.Count, 4);
  A.LeaveElementLock(3);
  A.LeaveResourceCount();
  Other.join();
  Releaser.join();
  A.DoneElementLockArray();
}

// ---------------------------------------------------------------------------
// Memory estimates

class TSized : public TQVNiftyObject {
public:
  int64_t CalcMemUsed() override { return 1000; }
};

TEST(MemoryEstimates, ListsCountTheirSlotsStringsAndObjects) {
  EXPECT_EQ(CalcAnsiStringListMemory(nullptr, true), 0);
  EXPECT_EQ(CalcPlainStringListMemory(nullptr, true), 0);
  EXPECT_EQ(CalcStringListMemory(nullptr, true), 0);
  EXPECT_EQ(CalcObjectMemory(nullptr), 0);
  TSized S;
  EXPECT_EQ(CalcObjectMemory(&S), 1000);

  TAnsiStringList L;
  L.AddObject("0123456789", &S);
  L.Add("");
  const int64_t Without = CalcAnsiStringListMemory(&L, false);
  // Slots count 16 each for the whole Capacity, used or not. The ten-character text adds 23, the
  // empty one nothing.
  EXPECT_EQ(Without, int64_t(sizeof(TAnsiStringList)) + 16 * L.Capacity() + 23);
  // With true the objects count as well: 1000 from S, and nothing for the second item, which has
  // no object.
  EXPECT_EQ(CalcAnsiStringListMemory(&L, true), Without + 1000);

  TThreadsafeStringList W;
  W.Add(u"0123456789");
  // The thread-safe list costs its critical section on top of the plain estimate.
  EXPECT_EQ(CalcStringListMemory(&W, false),
            CalcPlainStringListMemory(&W, false) + int64_t(sizeof(TQVCriticalSection)));
  EXPECT_GE(CalcPlainStringListMemory(&W, false), 34);
}

} // namespace
