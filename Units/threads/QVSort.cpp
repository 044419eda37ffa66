#include "QVSort.h"

#include <atomic>
#include <vector>

#include "Basics.h"
#include "QVApplication.h"

namespace {

// Only paces the checks; shared by all threads.
std::atomic<uint32_t> SortSteps{0};
thread_local bool SortAbortQueryActive = false;
thread_local bool SortAborted = false;

// True when the sort is to end now.
bool Step(bool ProcessMessages, bool* AbortFlag) {
  if (SortSteps.fetch_add(1, std::memory_order_relaxed) % 1000 != 999) return false;
  if (ProcessMessages) Application()->ProcessMessages();
  if (!AbortFlag || !*AbortFlag) return false;
  if (ShouldAbortSort()) return true;
  *AbortFlag = false;
  return false;
}

} // namespace

bool ShouldAbortSort() {
  if (!IsMainThread) return false;
  if (SortAbortQueryActive || SortAborted) return true;
  // Nobody is there to ask: the sort goes on.
  SortAbortQueryActive = true;
  SortAborted = false;
  SortAbortQueryActive = false;
  return false;
}

void QuickSortList(void** Items, int32_t L, int32_t R, const TQVSortCompare& Compare,
                   bool ProcessMessages, bool* AbortFlag) {
  int32_t I;
  do {
    I = L;
    int32_t J = R;
    void* Pivot = Items[(L + R) >> 1];
    do {
      while (Compare(Items[I], Pivot) < 0) {
        ++I;
        if (Step(ProcessMessages, AbortFlag)) return;
      }
      while (Compare(Items[J], Pivot) > 0) {
        --J;
        if (Step(ProcessMessages, AbortFlag)) return;
      }
      if (I <= J) {
        std::swap(Items[I], Items[J]);
        ++I;
        --J;
        if (Step(ProcessMessages, AbortFlag) || Step(ProcessMessages, AbortFlag)) return;
      }
    } while (I <= J);
    if (L < J) QuickSortList(Items, L, J, Compare, ProcessMessages, AbortFlag);
    L = I;
  } while (I < R);
}

void SortList(TList* List, const TQVSortCompare& Compare, bool ProcessMessages, bool* AbortFlag,
              bool NoAbort) {
  SortAborted = !NoAbort;
  SortAbortQueryActive = false;
  // A single item needs no comparison either.
  if (!List || List->Count() < 2) return;
  std::vector<void*> Items(size_t(List->Count()));
  for (int32_t i = 0; i < List->Count(); ++i)
    Items[size_t(i)] = List->Items(i);
  QuickSortList(Items.data(), 0, List->Count() - 1, Compare, ProcessMessages, AbortFlag);
  for (int32_t i = 0; i < List->Count(); ++i)
    List->SetItems(i, Items[size_t(i)]);
}
