#include "kiv/ref.hpp"

#include <pthread.h>

#include <cstdint>

#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace kiv::detail {
namespace {

using Queue = std::vector<std::pair<const void*, Deleter>>;

// Releasing a wide vector queues every one of its elements at once. A queue that grew past this
// many entries is given back when the release that filled it ends, so that one wide release does
// not keep its peak for the life of the thread; a smaller one keeps its room for the next burst.
constexpr std::size_t kMostQueueKept = 4096;

// What this thread knows of its releases. Initial-exec: reached on every release, and the
// general model costs a call each time. Kept to two words because a module loaded late must fit
// its whole TLS block into the little static room the loader keeps spare: the queue itself lives
// on the heap, made by the first release that nests.
struct ReclaimerState {
  Queue* queue = nullptr;
  // The entries below this one belong to a release that host code interrupted (ReleaseNow):
  // the release running now leaves them to it.
  std::uint32_t floor = 0;
  bool active = false;  // an outermost release runs on this thread
  bool gone = false;    // the thread ended and its queue went with it: free at once from now on
};
[[gnu::tls_model("initial-exec")]] constinit thread_local ReclaimerState state;

// Frees a thread's queue when the thread ends. A key's destructor runs after the thread's own
// thread_local destructors, so the values they release are still queued; only the releases of
// destructors after it (other keys') free at once. The main thread never runs it: its queue
// serves the process's exit to the end, and the system takes it back with the process.
void let_queue_go(void* queue) noexcept {
  delete static_cast<Queue*>(queue);
  state = {.queue = nullptr, .floor = 0, .active = false, .gone = true};
}

// This thread's queue, made if it has none; null when it cannot be made (no memory, no key).
Queue* queue_of_this_thread() noexcept {
  ReclaimerState& here = state;
  if (here.queue) return here.queue;
  static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
    pthread_key_t made{};
    if (pthread_key_create(&made, let_queue_go) != 0) return std::nullopt;
    return made;
  }();
  if (!key) return nullptr;
  Queue* queue = nullptr;
  try {
    queue = new Queue;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (pthread_setspecific(*key, queue) != 0) {
    delete queue;
    return nullptr;
  }
  here.queue = queue;
  return queue;
}

}  // namespace

void reclaim(const void* object, Deleter deleter) noexcept {
  ReclaimerState& here = state;
  if (here.gone) {
    deleter(object);
    return;
  }
  if (here.active) {
    if (Queue* queue = queue_of_this_thread()) {
      try {
        queue->emplace_back(object, deleter);
        return;
      } catch (...) {  // NOLINT(bugprone-empty-catch): freeing at once below is the handling
      }
    }
    // No room to queue it: free it at once. Its children try the queue again, and each that
    // fails too recurses a level further, at most as deep as the structure is tall.
    deleter(object);
    return;
  }
  here.active = true;
  deleter(object);
  // Read after the first deleter ran: the release that nested first made the queue.
  if (Queue* queue = here.queue) {
    while (queue->size() > here.floor) {
      const auto [next, next_deleter] = queue->back();
      queue->pop_back();
      next_deleter(next);
    }
    if (here.floor == 0 && queue->capacity() > kMostQueueKept) Queue().swap(*queue);
  }
  here.active = false;
}

}  // namespace kiv::detail

namespace kiv {

ReleaseNow::ReleaseNow() noexcept {
  detail::ReclaimerState& here = detail::state;
  was_active_ = here.active;
  floor_ = here.floor;
  here.active = false;
  // A queue longer than 2^32 entries would hold 64 GiB of handles: it cannot exist.
  here.floor = here.queue ? static_cast<std::uint32_t>(here.queue->size()) : 0;
}

ReleaseNow::~ReleaseNow() {
  detail::ReclaimerState& here = detail::state;
  here.active = was_active_;
  here.floor = floor_;
}

}  // namespace kiv

namespace kiv::detail {

std::size_t reclaim_queue_capacity() noexcept {
  return state.queue ? state.queue->capacity() : 0;
}

}  // namespace kiv::detail
