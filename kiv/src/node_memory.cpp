#include "kiv/node_memory.hpp"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kiv {
namespace {

// At most this many freed blocks wait per thread: enough for a burst of building and dropping,
// little enough (16 KiB) that no thread hoards memory.
constexpr std::uint32_t kMostKept = 256;

struct FreeBlock {
  FreeBlock* next;
};

// AddressSanitizer's allocator never sees a kept block freed, so the block is poisoned, its link
// word included, from the moment it is kept until it is handed out again: a node used after it
// was freed is then reported as use-after-poison, on the very path that release builds run.
// The link is read only once the block is unpoisoned, and written before it is poisoned.
void poison(void* block) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(block, kNodeBlockSize);
#else
  (void)block;
#endif
}

void unpoison(void* block) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(block, kNodeBlockSize);
#else
  (void)block;
#endif
}

// Trivially destructible and small, so that it can be reached in the initial-exec model (a
// late-loaded module must fit its whole TLS block into the loader's spare static room) and
// still be read after the thread's destructors ran; `gone` says the list was emptied for good.
struct KeptBlocks {
  FreeBlock* first = nullptr;
  std::uint32_t count = 0;
  bool registered = false;  // the thread's end empties the list
  bool gone = false;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local KeptBlocks kept;

// Frees the blocks `list` keeps, for good: blocks freed after that go straight back to the
// allocator.
void let_blocks_go(void* list) noexcept {
  auto* blocks = static_cast<KeptBlocks*>(list);
  while (FreeBlock* block = blocks->first) {
    unpoison(block);
    blocks->first = block->next;
    ::operator delete(block);
  }
  blocks->count = 0;
  blocks->gone = true;
}

// The thread that ends the process lets its blocks go on the way out. Nothing else would free
// them, and LeakSanitizer, which follows no pointer stored in poisoned memory, would take every
// block past the first for a leak.
void let_blocks_go_at_exit() {
  let_blocks_go(&kept);
}

// Arranges for the end of this thread to empty `list`, through a key's destructor, which costs
// no TLS; false when it cannot be arranged. The main thread runs no such destructor: the exit
// handler empties its list instead.
bool empty_at_thread_end(KeptBlocks& list) noexcept {
  static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
    pthread_key_t made{};
    if (pthread_key_create(&made, let_blocks_go) != 0) return std::nullopt;
    if (std::atexit(let_blocks_go_at_exit) != 0) return std::nullopt;
    return made;
  }();
  return key && pthread_setspecific(*key, &list) == 0;
}

}  // namespace

void* allocate_node_block() {
  KeptBlocks& here = kept;
  if (FreeBlock* block = here.first) {
    unpoison(block);
    here.first = block->next;
    --here.count;
    return block;
  }
  return ::operator new(kNodeBlockSize);
}

void free_node_block(void* block) noexcept {
  KeptBlocks& here = kept;
  if (!here.gone && here.count < kMostKept) {
    if (!here.registered) [[unlikely]] {
      here.registered = true;
      // A thread whose list nobody would empty keeps nothing.
      here.gone = !empty_at_thread_end(here);
    }
    if (!here.gone) {
      auto* free_block = static_cast<FreeBlock*>(block);
      free_block->next = here.first;
      here.first = free_block;
      ++here.count;
      poison(block);
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace kiv
