// The threads kept for batches: work shared out among them and the caller, several batches at
// once, runs withdrawn when the caller finished first, and a child process after fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "worker_pool.hpp"

namespace kivkit_engine {
namespace {

// Items [0, count) taken from a common counter, as a batch takes its rows; each item's mark
// says how often it was done.
struct SharedItems {
  explicit SharedItems(std::size_t count) : marks(count) {}
  std::atomic<std::size_t> next{0};
  std::vector<std::atomic<int>> marks;
  std::atomic<int> runs{0};

  std::function<void()> work() {
    return [this] {
      ++runs;
      for (std::size_t item; (item = next.fetch_add(1)) < marks.size();) ++marks[item];
    };
  }
  bool each_done_once() const {
    for (const std::atomic<int>& mark : marks) {
      if (mark.load() != 1) return false;
    }
    return true;
  }
};

TEST(WorkerPool, EveryItemIsDoneOnceAndTheCallerTakesPart) {
  for (const std::size_t threads : {1, 2, 4, 16}) {
    SharedItems items(100'000);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> caller_ran{false};
    const std::function<void()> work = [&, inner = items.work()] {
      if (std::this_thread::get_id() == caller) caller_ran = true;
      inner();
    };
    run_shared(threads, work);
    EXPECT_TRUE(items.each_done_once()) << threads << " threads";
    EXPECT_TRUE(caller_ran.load());
    EXPECT_LE(items.runs.load(), static_cast<int>(threads));
  }
  EXPECT_LE(pool_threads(), std::size_t{15});
}

TEST(WorkerPool, SeveralBatchesShareThePoolAtOnce) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        SharedItems items(5'000);
        run_shared(3, items.work());
        if (!items.each_done_once()) ++wrong;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A batch is not held up by the threads another batch keeps busy: here two pool threads are
// held until this batch has returned.
TEST(WorkerPool, ABatchDoesNotWaitForThreadsAnotherKeepsBusy) {
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  const std::function<void()> hold = [&] {
    ++holding;
    while (!release.load()) std::this_thread::yield();
  };
  std::thread holder([&] { run_shared(3, hold); });
  while (holding.load() < 3) std::this_thread::yield();  // the holder and two pool threads
  // A thread the pool starts for this batch may take its run or find it withdrawn.
  SharedItems items(1'000);
  run_shared(2, items.work());
  EXPECT_TRUE(items.each_done_once());
  release = true;
  holder.join();
}

// ThreadSanitizer does not follow a child that starts threads after a multi-threaded fork.
#if defined(__SANITIZE_THREAD__)
TEST(WorkerPool, AChildAfterForkHasAPoolOfItsOwn) {
  GTEST_SKIP() << "not under ThreadSanitizer";
}
#else
TEST(WorkerPool, AChildAfterForkHasAPoolOfItsOwn) {
  SharedItems before(10'000);
  run_shared(3, before.work());  // the parent's pool has threads now
  ASSERT_TRUE(before.each_done_once());
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    SharedItems after(10'000);
    run_shared(3, after.work());
    _exit(after.each_done_once() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace kivkit_engine
