// ShardLock: the reader-writer lock of one store shard.
//
// A shard is locked for one hash-map lookup or insertion and nothing else, so waiting is rare and
// short, and the cost that matters is the uncontended one: one atomic operation to take a read
// lock and one to drop it, one to take the write lock and a plain store to drop it (a pthread
// rwlock costs several). A waiter spins briefly, then yields its time slice, so a holder that
// was preempted gets to finish. Writers announce themselves so that a stream of readers cannot
// keep them out.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace kiv {

class ShardLock {
 public:
  void lock_shared() noexcept {
    for (unsigned attempt = 0;; ++attempt) {
      // Enter unless a writer holds the lock or waits for it.
      std::uint32_t seen = state_.load(std::memory_order_relaxed);
      if ((seen & kWriterBits) == 0 &&
          state_.compare_exchange_weak(seen, seen + kReader, std::memory_order_acquire)) {
        return;
      }
      back_off(attempt);
    }
  }

  void unlock_shared() noexcept { state_.fetch_sub(kReader, std::memory_order_release); }

  void lock() noexcept {
    std::uint32_t idle = 0;
    if (state_.compare_exchange_strong(idle, kWriterHolds, std::memory_order_acquire)) return;
    // Announce, which keeps new readers out, then wait for the readers inside to leave.
    for (unsigned attempt = 0;; ++attempt) {
      std::uint32_t seen = state_.load(std::memory_order_relaxed);
      if ((seen & kWriterBits) == 0 &&
          state_.compare_exchange_weak(seen, seen | kWriterWaiting, std::memory_order_relaxed)) {
        break;
      }
      back_off(attempt);
    }
    for (unsigned attempt = 0;; ++attempt) {
      std::uint32_t drained = kWriterWaiting;
      if (state_.compare_exchange_weak(drained, kWriterHolds, std::memory_order_acquire)) return;
      back_off(attempt);
    }
  }

  void unlock() noexcept { state_.store(0, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriterHolds = 1;
  static constexpr std::uint32_t kWriterWaiting = 2;
  static constexpr std::uint32_t kWriterBits = kWriterHolds | kWriterWaiting;
  static constexpr std::uint32_t kReader = 4;

  static void back_off(unsigned attempt) noexcept {
    if (attempt >= 64) std::this_thread::yield();
  }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace kiv
