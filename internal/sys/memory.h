// What the allocator holds, and giving back what it keeps after a burst.
//
// The allocator keeps freed memory for the next allocations: after a large
// poll or a run of full delivery batches, the pages of the freed documents
// and buffers stay resident in its arenas (one per thread that allocated)
// long after the work, so an agent that drained a backlog would keep its
// peak size for good. The loops that do such work measure it and trim once
// it is over. Thread-safe.
#pragma once

#include <cstddef>

namespace qovi::sys {

// Work that held more than this is followed by a trim.
inline constexpr size_t kTrimAfterBytes = 4 << 20;

// Bytes handed out by the allocator and not yet freed, over all arenas; 0
// where the allocator does not say.
size_t AllocatedBytes();

// Hands the allocator's free pages back to the system (every arena). Costs a
// walk over the free lists: for after large work, not for every call.
void TrimAllocator();

// Sets the allocator up for a process that runs for months: blocks of
// kMappedBlockBytes and more are mapped on their own and unmapped when freed
// (glibc would otherwise raise that bound to the largest block freed so far,
// after which every batch buffer comes from the heap and its pages stay),
// and the threads share at most kArenas arenas (one per thread keeps a peak's
// free pages in each). For the daemon, called once before its threads start.
inline constexpr size_t kMappedBlockBytes = 256 << 10;
inline constexpr int kArenas = 2;
void TuneAllocator();

}  // namespace qovi::sys
