#include "internal/sys/memory.h"

#include <malloc/malloc.h>

namespace qovi::sys {

size_t AllocatedBytes() { return ::mstats().bytes_used; }

void TrimAllocator() {
  // Every zone (nullptr) gives back as much as it can (goal 0).
  (void)::malloc_zone_pressure_relief(nullptr, 0);
}

// The system allocator's zones need no setting up.
void TuneAllocator() {}

}  // namespace qovi::sys
