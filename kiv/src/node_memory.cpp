#include "kiv/node_memory.hpp"

#include <cstdint>
#include <new>

namespace kiv {
namespace {

// Sanitizers see every allocation only when each goes through the allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepFreedBlocks = false;
#else
constexpr bool kKeepFreedBlocks = true;
#endif

// At most this many freed blocks wait per thread: enough for a burst of building and dropping,
// little enough (16 KiB) that no thread hoards memory.
constexpr std::uint32_t kMostKept = 256;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so that it can be reached in the initial-exec model and still be read
// after the thread's destructors ran; `gone` says the list was emptied for good.
struct KeptBlocks {
  FreeBlock* first = nullptr;
  std::uint32_t count = 0;
  bool owner_registered = false;
  bool gone = false;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local KeptBlocks kept;

// Frees the kept blocks when the thread ends. Blocks freed after that go straight back to the
// allocator.
struct KeptBlocksOwner {
  ~KeptBlocksOwner() {
    while (kept.first) {
      FreeBlock* block = kept.first;
      kept.first = block->next;
      ::operator delete(block);
    }
    kept.count = 0;
    kept.gone = true;
  }
};

}  // namespace

void* allocate_node_block() {
  if (kKeepFreedBlocks && kept.first) {
    FreeBlock* block = kept.first;
    kept.first = block->next;
    --kept.count;
    return block;
  }
  return ::operator new(kNodeBlockSize);
}

void free_node_block(void* block) noexcept {
  if (kKeepFreedBlocks && !kept.gone && kept.count < kMostKept) {
    if (!kept.owner_registered) {
      kept.owner_registered = true;
      thread_local KeptBlocksOwner owner;
    }
    auto* free_block = static_cast<FreeBlock*>(block);
    free_block->next = kept.first;
    kept.first = free_block;
    ++kept.count;
    return;
  }
  ::operator delete(block);
}

}  // namespace kiv
