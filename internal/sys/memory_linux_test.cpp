#include "internal/sys/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace qovi::sys {
namespace {

// Resident bytes of this process, from /proc/self/statm.
size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

TEST(MemoryTest, FreedDocumentsStayResidentUntilTheTrimGivesThemBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the system's";
#endif
  // 64 MiB in blocks of the size of documents' members, and one block after
  // them that stays (too large for any free chunk, so it comes from the top),
  // so that the freed ones lie inside the heap, where a plain free never
  // gives pages back.
  constexpr size_t kBlock = 4096, kBlocks = 16384, kTotal = kBlock * kBlocks;
  const size_t allocated_before = AllocatedBytes();
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<char[]>(kBlock));  // zeroed: every page touched
  }
  auto keep = std::make_unique<char[]>(100 << 10);
  EXPECT_GE(AllocatedBytes(), allocated_before + kTotal);

  blocks.clear();
  const size_t freed = ResidentBytes();
  EXPECT_LT(AllocatedBytes(), allocated_before + kTotal / 2);
  TrimAllocator();
  const size_t trimmed = ResidentBytes();
  EXPECT_GT(freed, trimmed + kTotal / 2) << "resident after free " << freed << ", after the trim " << trimmed;
}

// Untuned, glibc maps the first large block on its own, then raises its
// bound past it when it is freed: the next one comes from the heap and its
// pages stay when it is freed in turn (a batch buffer's, after every send).
TEST(MemoryTest, TunedAllocatorGivesLargeBlocksBackWhenFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the system's";
#endif
  TuneAllocator();
  constexpr size_t kBig = 8 << 20;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const size_t before = ResidentBytes();
    {
      auto big = std::make_unique<char[]>(kBig);  // zeroed: every page touched
      ASSERT_GT(ResidentBytes(), before + kBig / 2);
    }
    EXPECT_LT(ResidentBytes(), before + kBig / 4);
  }
}

}  // namespace
}  // namespace qovi::sys
