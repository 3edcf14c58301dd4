#include "worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace kivkit_engine {
namespace {

// Enough for any machine's cores; a batch asking for more shares these.
constexpr std::size_t kMostThreads = 256;

// Waits on `condition` until `ready()`. Through wait_for, not wait: libstdc++ 12 gives
// condition_variable::wait a symbol of the newest version (GLIBCXX_3.4.30), which would raise
// the wheel's platform floor, while wait_for is written out in the header. The hour is only
// how long one wait may last before it is begun again.
template <class Ready>
void wait_until_ready(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                      Ready ready) {
  while (!ready()) condition.wait_for(lock, std::chrono::hours(1));
}

// One batch's work as the pool sees it, on the caller's stack while the caller waits.
struct Job {
  Job(const std::function<void()>& work, std::size_t unstarted)
      : work(&work), unstarted(unstarted) {}
  const std::function<void()>* work;
  std::size_t unstarted;  // runs asked for that no thread took yet
  // Changed under the pool's lock; read without it by a caller waiting awake.
  std::atomic<std::size_t> running{0};
  std::condition_variable finished;
};

// How long a thread that ran out of work stays awake for more before it sleeps. A series of
// batches (a file read in batches, a benchmark's rounds) then finds its threads awake: in a
// virtual machine, putting a thread to sleep and waking it takes tens of microseconds, as long
// as a whole batch of a few hundred thousand rows on many threads.
constexpr auto kAwake = std::chrono::microseconds(50);

// Spins until `done()` or kAwake has passed; whether `done()` came true.
template <class Done>
bool wait_awake(Done done) {
  const auto until = std::chrono::steady_clock::now() + kAwake;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

class WorkerPool {
 public:
  void run(std::size_t threads, const std::function<void()>& work);
  std::size_t started() noexcept {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void serve() noexcept;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;    // jobs with runs not yet taken, oldest first
  std::size_t threads_ = 0;  // started
  std::size_t busy_ = 0;     // running a job's work
  std::size_t asleep_ = 0;   // waiting on wake_
  std::size_t wanted_ = 0;   // runs not yet taken, over all jobs
  // wanted_, for threads awake between jobs to look at without the lock.
  std::atomic<std::size_t> wanted_now_{0};
};

void WorkerPool::run(std::size_t threads, const std::function<void()>& work) {
  if (threads <= 1) {
    work();
    return;
  }
  Job job(work, threads - 1);
  std::size_t to_wake = 0;
  {
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    wanted_ += job.unstarted;
    wanted_now_.store(wanted_, std::memory_order_relaxed);
    while (threads_ - busy_ < wanted_ && threads_ < kMostThreads) {
      try {
        std::thread(&WorkerPool::serve, this).detach();
      } catch (const std::system_error&) {
        break;  // fewer threads than asked: the work is shared among those there are
      }
      ++threads_;
    }
    // As many sleepers are woken as the job has runs not yet taken, rather than every one of
    // them to find nothing left; threads awake between jobs may take some of the runs first.
    to_wake = std::min(asleep_, job.unstarted);
  }
  for (std::size_t i = 0; i < to_wake; ++i) wake_.notify_one();
  work();
  std::unique_lock lock(mutex_);
  if (job.unstarted > 0) {
    wanted_ -= job.unstarted;
    wanted_now_.store(wanted_, std::memory_order_relaxed);
    job.unstarted = 0;
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  }
  if (job.running.load(std::memory_order_relaxed) == 0) return;
  lock.unlock();
  // The runs under way are as short as this one was, most often: waited for awake, then asleep.
  wait_awake([&] { return job.running.load(std::memory_order_acquire) == 0; });
  // Locked either way: the last run lets the lock go only once it is done with the job.
  lock.lock();
  wait_until_ready(job.finished, lock,
                   [&] { return job.running.load(std::memory_order_relaxed) == 0; });
}

void WorkerPool::serve() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      lock.unlock();
      wait_awake([&] { return wanted_now_.load(std::memory_order_relaxed) > 0; });
      lock.lock();
      ++asleep_;
      wait_until_ready(wake_, lock, [&] { return !jobs_.empty(); });
      --asleep_;
    }
    Job& job = *jobs_.front();
    if (--job.unstarted == 0) jobs_.pop_front();
    --wanted_;
    wanted_now_.store(wanted_, std::memory_order_relaxed);
    job.running.fetch_add(1, std::memory_order_relaxed);
    ++busy_;
    lock.unlock();
    (*job.work)();
    lock.lock();
    --busy_;
    // The caller may return, and its job go, as soon as the lock is let go after this.
    if (job.running.fetch_sub(1, std::memory_order_release) == 1) job.finished.notify_all();
  }
}

// The process's pool, made on first use, and made anew in a child after fork: the parent's
// threads are not there, and its pool may have been locked at the fork. The old one is left as
// it is, never touched again.
// Null when there was no memory for it: work then runs on the calling thread alone.
WorkerPool* pool = nullptr;
std::once_flag pool_made;

void make_pool_in_child() noexcept {
  pool = new (std::nothrow) WorkerPool;
}

WorkerPool* the_pool() noexcept {
  std::call_once(pool_made, [] {
    pool = new (std::nothrow) WorkerPool;
    pthread_atfork(nullptr, nullptr, make_pool_in_child);
  });
  return pool;
}

}  // namespace

void run_shared(std::size_t threads, const std::function<void()>& work) {
  if (WorkerPool* workers = the_pool()) {
    workers->run(threads, work);
  } else {
    work();
  }
}

std::size_t pool_threads() noexcept {
  WorkerPool* workers = the_pool();
  return workers ? workers->started() : 0;
}

}  // namespace kivkit_engine
