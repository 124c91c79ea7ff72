// Counting allocator for a benchmark program: the global operator new and
// delete replaced, every block carrying its size in a 16-byte header, so the
// program can read the heap that its code holds (live, with malloc's
// rounding, at its peak) and the allocations it made. The replacements are
// definitions: include this in exactly one file of a program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qovi::bench {

inline std::atomic<int64_t> g_live_bytes{0};
inline std::atomic<int64_t> g_live_footprint{0};  // with glibc's chunk rounding
inline std::atomic<int64_t> g_peak_bytes{0};      // the most live bytes since ResetPeak
inline std::atomic<int64_t> g_allocations{0};

// From now on the peak counts from what is live.
inline void ResetPeak() { g_peak_bytes.store(g_live_bytes.load()); }

namespace counting_heap {
namespace {

constexpr size_t kHeader = 16;

// The size of the chunk glibc's malloc would hand out for n bytes.
int64_t Footprint(size_t n) {
  size_t chunk = (n + 8 + 15) & ~size_t{15};
  return static_cast<int64_t>(chunk < 32 ? 32 : chunk);
}

void* Alloc(size_t n) {
  void* base = std::malloc(n + kHeader);
  if (base == nullptr) return nullptr;
  *static_cast<size_t*>(base) = n;
  const int64_t live = g_live_bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) +
                       static_cast<int64_t>(n);
  int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  g_live_footprint.fetch_add(Footprint(n), std::memory_order_relaxed);
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(base) + kHeader;
}

void Free(void* p) {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - kHeader;
  size_t n = *static_cast<size_t*>(base);
  g_live_bytes.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
  g_live_footprint.fetch_sub(Footprint(n), std::memory_order_relaxed);
  std::free(base);
}

}  // namespace
}  // namespace counting_heap
}  // namespace qovi::bench

void* operator new(size_t n) {
  if (void* p = qovi::bench::counting_heap::Alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = qovi::bench::counting_heap::Alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return qovi::bench::counting_heap::Alloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return qovi::bench::counting_heap::Alloc(n); }
void operator delete(void* p) noexcept { qovi::bench::counting_heap::Free(p); }
void operator delete[](void* p) noexcept { qovi::bench::counting_heap::Free(p); }
void operator delete(void* p, size_t) noexcept { qovi::bench::counting_heap::Free(p); }
void operator delete[](void* p, size_t) noexcept { qovi::bench::counting_heap::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { qovi::bench::counting_heap::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { qovi::bench::counting_heap::Free(p); }
