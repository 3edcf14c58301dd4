// SlotCache: what a syntax node that names a variable remembers of the store that ran it last
// (store.hpp), so that running the same program again on the same store finds the variable
// without looking its name up.
#pragma once

#include <atomic>

namespace kiv {

class Slot;
class VariableStore;

// Where a syntax node that names a variable remembers the slot that name resolved to in the
// store that last ran it. A copy starts empty, and so does a cache assigned to: its holder now
// stands for another name, or for a copy, and resolves again.
class SlotCache final {
 public:
  SlotCache() noexcept = default;
  SlotCache(const SlotCache& /*other*/) noexcept {}
  SlotCache& operator=(const SlotCache& /*other*/) noexcept {
    slot_.store(nullptr, std::memory_order_relaxed);
    return *this;
  }
  ~SlotCache() = default;

 private:
  friend class VariableStore;
  mutable std::atomic<Slot*> slot_{nullptr};
};

}  // namespace kiv
