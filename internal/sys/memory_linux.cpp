#include "internal/sys/memory.h"

#include <malloc.h>

// Under AddressSanitizer or ThreadSanitizer the sanitizer's allocator serves
// every allocation, and glibc's own arenas are never set up: asking them for
// their figures or to trim walks structures that hold nothing valid (a crash
// seen from a second thread). There the allocator does not say, and there is
// nothing of glibc's to trim.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QOVI_GLIBC_MALLOC 1
#endif

namespace qovi::sys {

size_t AllocatedBytes() {
#if defined(QOVI_GLIBC_MALLOC)
  // hblkhd: the blocks mapped on their own; uordblks: those in the arenas.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

void TrimAllocator() {
#if defined(QOVI_GLIBC_MALLOC)
  // Beyond the top of each heap, malloc_trim also releases the whole free
  // pages inside it, which a plain free never does.
  (void)::malloc_trim(0);
#endif
}

void TuneAllocator() {
#if defined(QOVI_GLIBC_MALLOC)
  // Setting the mapping bound also fixes the trim bound at its default, so
  // neither follows the blocks freed.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  (void)::mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace qovi::sys
