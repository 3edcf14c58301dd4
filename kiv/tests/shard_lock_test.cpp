#include "kiv/shard_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace kiv {
namespace {

// Writers keep two counters equal under the write lock; a reader that ever sees them differ, or
// a lost increment, means the lock let two parties in at once.
TEST(ShardLock, ExcludesWritersFromEachOtherAndFromReaders) {
  ShardLock lock;
  long first = 0;
  long second = 0;
  std::atomic<long> torn_reads{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          const std::unique_lock exclusive(lock);
          ++first;
          std::this_thread::yield();  // Widen the window in which a broken lock shows.
          ++second;
        } else {
          const std::shared_lock shared(lock);
          if (first != second) torn_reads.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  long writes = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) writes += (i + t) % 3 == 0;
  }
  EXPECT_EQ(torn_reads.load(), 0);
  EXPECT_EQ(first, writes);
  EXPECT_EQ(second, writes);
}

// A stream of readers that always overlap must not keep a writer out for good.
TEST(ShardLock, WriterGetsInAmongOverlappingReaders) {
  ShardLock lock;
  std::atomic<bool> written{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::shared_lock shared(lock);
        std::this_thread::yield();
      }
    });
  }
  std::thread writer([&] {
    const std::unique_lock exclusive(lock);
    written = true;
  });
  writer.join();
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace kiv
