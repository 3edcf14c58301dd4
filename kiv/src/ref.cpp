#include "kiv/ref.hpp"

#include <vector>

namespace kiv::detail {
namespace {

struct Reclaimer {
  bool active = false;
  std::vector<std::pair<const void*, Deleter>> queued;
};

// The queue lives in a thread_local that is destroyed at thread exit, while values held by other
// thread_locals or by statics may still be released after it. So the queue is reached through
// trivially destructible state that says whether it still exists; once it is gone, objects are
// freed at once, which only happens while a thread or the process is ending.
struct ReclaimerOwner {
  Reclaimer reclaimer;
  ~ReclaimerOwner();
};

struct ReclaimerState {
  Reclaimer* current = nullptr;
  bool gone = false;
};
// Initial-exec: reached on every release, and the general model costs a call each time.
[[gnu::tls_model("initial-exec")]] constinit thread_local ReclaimerState state;

ReclaimerOwner::~ReclaimerOwner() {
  state = {nullptr, true};
}

Reclaimer* reclaimer_of_this_thread() noexcept {
  ReclaimerState& here = state;
  if (here.current || here.gone) return here.current;
  thread_local ReclaimerOwner owner;
  here.current = &owner.reclaimer;
  return here.current;
}

}  // namespace

void reclaim(const void* object, Deleter deleter) noexcept {
  Reclaimer* here = reclaimer_of_this_thread();
  if (!here) {
    deleter(object);
    return;
  }
  if (here->active) {
    try {
      here->queued.emplace_back(object, deleter);
      return;
    } catch (...) {  // NOLINT(bugprone-empty-catch): freeing at once below is the handling
      // No memory to queue it: free it at once. Its children try the queue again, and each that
      // fails too recurses a level further, at most as deep as the structure is tall.
    }
    deleter(object);
    return;
  }
  here->active = true;
  deleter(object);
  while (!here->queued.empty()) {
    const auto [next, next_deleter] = here->queued.back();
    here->queued.pop_back();
    next_deleter(next);
  }
  here->active = false;
}

}  // namespace kiv::detail
