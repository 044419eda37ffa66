// A quicksort of pointer lists that keeps the main thread responsive and
// can be stopped: every 1000 steps it may process messages and looks at an
// abort flag.
#pragma once

#include <cstdint>
#include <functional>

#include "Classes.h"

using TQVSortCompare = std::function<int(void* A, void* B)>;

// Sorts List in place. A main-thread sort with NoAbort false stops at the
// first check that finds *AbortFlag set (the list stays partly sorted and
// the flag set); any other sort that finds it set clears it and finishes.
void SortList(TList* List, const TQVSortCompare& Compare, bool ProcessMessages, bool* AbortFlag,
              bool NoAbort);
// Sorts the positions L to R of Items; AbortFlag may be nullptr.
void QuickSortList(void** Items, int32_t L, int32_t R, const TQVSortCompare& Compare,
                   bool ProcessMessages, bool* AbortFlag);
// Whether a sort in the calling thread is to stop.
bool ShouldAbortSort();
