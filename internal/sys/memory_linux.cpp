#include "internal/sys/memory.h"

#include <malloc.h>

namespace qovi::sys {

size_t AllocatedBytes() {
#if defined(__GLIBC__)
  // hblkhd: the blocks mapped on their own; uordblks: those in the arenas.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

void TrimAllocator() {
#if defined(__GLIBC__)
  // Beyond the top of each heap, malloc_trim also releases the whole free
  // pages inside it, which a plain free never does.
  (void)::malloc_trim(0);
#endif
}

}  // namespace qovi::sys
