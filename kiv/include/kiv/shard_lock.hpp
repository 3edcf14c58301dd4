// ShardLock: the reader-writer lock of one store shard.
//
// A shard is locked for one hash-map lookup, one insertion or the copy of its handles for a
// listing, and never while other code runs, so waiting is rare and
// short, and the cost that matters is the uncontended one: one atomic operation to take a read
// lock and one to drop it, one to take the write lock and a plain store to drop it (a pthread
// rwlock costs several). A waiter spins through its first 64 tries with only a pause hint
// between them, and from then on yields its time slice before every try, so a holder that was
// preempted gets to run and finish. Writers announce themselves so that a stream of readers
// cannot keep them out.
//
// The lock is not re-entrant. A thread that holds the write lock and takes it again in either
// mode, or holds a read lock and takes the write lock, waits for itself forever; a second read
// lock works only until a writer announces itself in between, and then hangs too. The store never
// holds a shard lock while it runs other code, so this never comes up there.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace kiv {

// Tells the processor that this thread is spinning on a shared location: the core stops
// speculating ahead of the loop (which otherwise ends in a costly pipeline flush once the
// location changes) and gives more of its time to a sibling hyperthread, which may be the holder.
inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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
      // Only try the exchange once the last reader has left: a failing exchange still takes the
      // cache line for writing, and would slow down the very readers this loop waits for.
      std::uint32_t drained = state_.load(std::memory_order_relaxed);
      if (drained == kWriterWaiting &&
          state_.compare_exchange_weak(drained, kWriterHolds, std::memory_order_acquire)) {
        return;
      }
      back_off(attempt);
    }
  }

  // A plain store is enough, because while a writer holds the lock nobody else writes the state:
  // readers and other writers only exchange it when they see no writer bit, and readers inside
  // (the only ones that would subtract) had all left before the writer got in. So the store
  // cannot wipe out anyone's change.
  void unlock() noexcept { state_.store(0, std::memory_order_release); }

  // Called after the `attempt`th failed try, counting from 0. Holds are one map or slot operation
  // long, so the first tries only pause, which is far cheaper than a trip through the scheduler; a
  // wait that outlasts them suggests the holder was preempted, and yielding lets it run.
  static void back_off(unsigned attempt) noexcept {
    if (attempt < 64) {
      cpu_pause();
    } else {
      std::this_thread::yield();
    }
  }

 private:
  // The state: whether a writer holds the lock, whether one waits for it, and above those two
  // bits, how many readers hold it. While a writer holds it, the state is exactly kWriterHolds.
  static constexpr std::uint32_t kWriterHolds = 1;
  static constexpr std::uint32_t kWriterWaiting = 2;
  static constexpr std::uint32_t kWriterBits = kWriterHolds | kWriterWaiting;
  static constexpr std::uint32_t kReader = 4;

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace kiv
