// Counts the heap of the benchmark process: every malloc, calloc, realloc
// and aligned allocation (operator new comes here too) with its live bytes
// and their peak, taken as the allocator's usable size plus its 8-byte
// header. Included by one file of a benchmark program only. Sanitizer
// builds keep their own allocator, and every figure reads -1 there.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#define QV_HEAP_COUNT 1
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#undef QV_HEAP_COUNT
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#undef QV_HEAP_COUNT
#endif
#endif

namespace QVHeapCount {
#ifdef QV_HEAP_COUNT
constexpr bool Counting = true;
#else
constexpr bool Counting = false;
#endif

inline std::atomic<int64_t> Live{0}, Peak{0}, Calls{0};

inline void Added(void* P) {
  if (!P) return;
  const int64_t N = int64_t(malloc_usable_size(P)) + 8;
  Calls.fetch_add(1, std::memory_order_relaxed);
  const int64_t Now = Live.fetch_add(N, std::memory_order_relaxed) + N;
  int64_t Was = Peak.load(std::memory_order_relaxed);
  while (Now > Was && !Peak.compare_exchange_weak(Was, Now, std::memory_order_relaxed)) {
  }
}
inline void Removed(void* P) {
  if (P) Live.fetch_sub(int64_t(malloc_usable_size(P)) + 8, std::memory_order_relaxed);
}

// A span of the program: the growth of the live heap's peak over the live
// heap at its start, and the allocations made within it.
struct TSpan {
  int64_t StartLive = Live.load(), StartCalls = Calls.load();
  TSpan() { Peak.store(StartLive); }
  int64_t PeakGrowth() const { return Counting ? Peak.load() - StartLive : -1; }
  int64_t Allocations() const { return Counting ? Calls.load() - StartCalls : -1; }
};
} // namespace QVHeapCount

#ifdef QV_HEAP_COUNT
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t N) {
  void* P = __libc_malloc(N);
  QVHeapCount::Added(P);
  return P;
}
void* calloc(size_t N, size_t S) {
  void* P = __libc_calloc(N, S);
  QVHeapCount::Added(P);
  return P;
}
void* realloc(void* Old, size_t N) {
  QVHeapCount::Removed(Old);
  void* P = __libc_realloc(Old, N);
  // A failed realloc keeps the old block.
  QVHeapCount::Added(P ? P : (N ? Old : nullptr));
  return P;
}
void* memalign(size_t A, size_t N) {
  void* P = __libc_memalign(A, N);
  QVHeapCount::Added(P);
  return P;
}
void* aligned_alloc(size_t A, size_t N) {
  return memalign(A, N);
}
int posix_memalign(void** Out, size_t A, size_t N) {
  void* P = memalign(A, N);
  if (!P) return 12; // ENOMEM
  *Out = P;
  return 0;
}
void* valloc(size_t N) {
  return memalign(4096, N);
}
void* pvalloc(size_t N) {
  return memalign(4096, (N + 4095) & ~size_t(4095));
}
void free(void* P) {
  QVHeapCount::Removed(P);
  __libc_free(P);
}
}
#endif
