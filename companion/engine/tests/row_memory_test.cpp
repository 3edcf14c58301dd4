// The memory of a batch's rows: large blocks kept for the next batch, within their bound, and
// shared by threads that allocate and free at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "row_memory.hpp"

namespace kivkit_engine {
namespace {

TEST(RowMemory, AFreedLargeBlockServesTheNextBatchOfItsSize) {
  void* first = allocate_row_memory(kHugeRows + 12345);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, kHugeRows + 12345);  // all of it is the caller's
  free_row_memory(first);
  void* again = allocate_row_memory(kHugeRows + 12345);
  EXPECT_EQ(again, first);
  // Twice the size: the kept block would be too small, so another comes.
  void* larger = allocate_row_memory(2 * kHugeRows + 12345);
  EXPECT_NE(larger, again);
  std::memset(larger, 2, 2 * kHugeRows + 12345);
  free_row_memory(larger);
  free_row_memory(again);
  // Past what is kept: given back to the system at once, and never handed out again as kept.
  void* huge = allocate_row_memory(kKeptBytes + 1);
  ASSERT_NE(huge, nullptr);
  free_row_memory(huge);
  void* small = allocate_row_memory(100);  // the C library's, freed as its own
  ASSERT_NE(small, nullptr);
  free_row_memory(small);
  free_row_memory(nullptr);
}

TEST(RowMemory, ThreadsAllocateAndFreeAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 50; ++round) {
        const std::size_t bytes =
            kKeptRows + static_cast<std::size_t>((round * 7 + t) % 5) * kKeptRows;
        auto* rows = static_cast<std::uint8_t*>(allocate_row_memory(bytes));
        ASSERT_NE(rows, nullptr);
        std::memset(rows, t, bytes);
        for (std::size_t i = 0; i < bytes; i += 4096) ASSERT_EQ(rows[i], t);
        free_row_memory(rows);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace kivkit_engine
