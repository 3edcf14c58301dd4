#include "worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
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
  std::size_t running = 0;
  std::condition_variable finished;
};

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
  std::size_t wanted_ = 0;   // runs not yet taken, over all jobs
};

void WorkerPool::run(std::size_t threads, const std::function<void()>& work) {
  if (threads <= 1) {
    work();
    return;
  }
  Job job(work, threads - 1);
  {
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    wanted_ += job.unstarted;
    while (threads_ - busy_ < wanted_ && threads_ < kMostThreads) {
      try {
        std::thread(&WorkerPool::serve, this).detach();
      } catch (const std::system_error&) {
        break;  // fewer threads than asked: the work is shared among those there are
      }
      ++threads_;
    }
  }
  wake_.notify_all();
  work();
  std::unique_lock lock(mutex_);
  if (job.unstarted > 0) {
    wanted_ -= job.unstarted;
    job.unstarted = 0;
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  }
  wait_until_ready(job.finished, lock, [&] { return job.running == 0; });
}

void WorkerPool::serve() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    wait_until_ready(wake_, lock, [&] { return !jobs_.empty(); });
    Job& job = *jobs_.front();
    if (--job.unstarted == 0) jobs_.pop_front();
    --wanted_;
    ++job.running;
    ++busy_;
    lock.unlock();
    (*job.work)();
    lock.lock();
    --busy_;
    // The caller may return, and its job go, as soon as the lock is let go after this.
    if (--job.running == 0) job.finished.notify_all();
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
