#include "kiv/ref.hpp"

#include <vector>

namespace kiv::detail {
namespace {

struct Reclaimer {
  bool active = false;
  std::vector<std::pair<const void*, Deleter>> queued;
};

thread_local Reclaimer reclaimer;

}  // namespace

void reclaim(const void* object, Deleter deleter) noexcept {
  Reclaimer& here = reclaimer;
  if (here.active) {
    try {
      here.queued.emplace_back(object, deleter);
      return;
    } catch (...) {
      // No memory to queue it: free it at once, at the cost of one level of recursion.
    }
    deleter(object);
    return;
  }
  here.active = true;
  deleter(object);
  while (!here.queued.empty()) {
    const auto [next, next_deleter] = here.queued.back();
    here.queued.pop_back();
    next_deleter(next);
  }
  here.active = false;
}

}  // namespace kiv::detail
