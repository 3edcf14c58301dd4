#include "row_memory.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "absl/container/flat_hash_map.h"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace kivkit_engine {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Freed blocks kept at most: a batch gives back three for each output.
constexpr std::size_t kKeptBlocks = 16;

struct Block {
  void* memory;
  std::size_t bytes;
};

// The blocks given out, by address (to tell them from the C library's own when they are freed,
// and to know their size), and those freed and kept, oldest first.
class KeptBlocks {
 public:
  KeptBlocks() { kept_.reserve(kKeptBlocks); }

  void* take(std::size_t bytes) noexcept {
    const bool huge = bytes >= kHugeRows;
    const std::size_t whole = huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
    const std::lock_guard lock(mutex_);
    // The smallest kept block that holds the rows without wasting as much as they take.
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].bytes >= whole && kept_[i].bytes <= 2 * whole &&
          (best == kept_.size() || kept_[i].bytes < kept_[best].bytes)) {
        best = i;
      }
    }
    Block block{nullptr, whole};
    if (best < kept_.size()) {
      block = kept_[best];
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
      kept_bytes_ -= block.bytes;
    } else {
      block.memory = huge ? std::aligned_alloc(kHugePage, whole) : std::malloc(whole);
      if (block.memory == nullptr) return nullptr;
#ifdef MADV_HUGEPAGE
      if (huge) madvise(block.memory, whole, MADV_HUGEPAGE);  // advice: it may be refused
#endif
    }
    try {
      given_[block.memory] = block.bytes;
    } catch (const std::bad_alloc&) {
      std::free(block.memory);
      return nullptr;
    }
    return block.memory;
  }

  // Whether `memory` is a block given out; if so, it is kept or freed.
  bool give_back(void* memory) noexcept {
    {
      const std::lock_guard lock(mutex_);
      const auto it = given_.find(memory);
      if (it == given_.end()) return false;
      const Block block{memory, it->second};
      given_.erase(it);
      if (block.bytes > kKeptBytes) {
        std::free(memory);
        return true;
      }
      // Room made by dropping the oldest kept blocks first.
      while (!kept_.empty() &&
             (kept_bytes_ + block.bytes > kKeptBytes || kept_.size() >= kKeptBlocks)) {
        std::free(kept_.front().memory);
        kept_bytes_ -= kept_.front().bytes;
        kept_.erase(kept_.begin());
      }
      kept_.push_back(block);  // within the capacity reserved: allocates nothing
      kept_bytes_ += block.bytes;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  absl::flat_hash_map<void*, std::size_t> given_;
  std::vector<Block> kept_;
  std::size_t kept_bytes_ = 0;
};

// Made on first use, and made anew in a child after fork, where the lock may have been held at
// the fork by a thread that is not there: the parent's blocks are left as they are, and freed
// in the child as the C library's own. Atomic: a block freed on one thread may be the first
// another made.
std::atomic<KeptBlocks*> blocks{nullptr};
std::once_flag blocks_made;

void make_blocks_in_child() noexcept {
  blocks.store(new (std::nothrow) KeptBlocks, std::memory_order_release);
}

KeptBlocks* kept_blocks() noexcept {
  std::call_once(blocks_made, [] {
    blocks.store(new (std::nothrow) KeptBlocks, std::memory_order_release);
    pthread_atfork(nullptr, nullptr, make_blocks_in_child);
  });
  return blocks.load(std::memory_order_acquire);
}

}  // namespace

void* allocate_row_memory(std::size_t bytes) noexcept {
  if (bytes >= kKeptRows) {
    if (KeptBlocks* kept = kept_blocks()) return kept->take(bytes);
  }
  return std::malloc(bytes > 0 ? bytes : 1);
}

void free_row_memory(void* memory) noexcept {
  if (memory == nullptr) return;
  KeptBlocks* kept = blocks.load(std::memory_order_acquire);
  if (kept == nullptr || !kept->give_back(memory)) std::free(memory);
}

}  // namespace kivkit_engine
