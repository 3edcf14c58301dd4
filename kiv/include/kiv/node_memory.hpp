// Memory for syntax nodes. Programs are built node by node, and dropped the same way, by the
// million: each thread keeps a short list of the node-sized blocks it freed and serves the next
// node from it, without a trip through the general allocator. A block freed on another thread
// than the one that made it joins that other thread's list, which is just as good: the thread
// that frees a node has seen every write to it, through the acquire of its last release.
// Sanitizer builds run the same lists; under AddressSanitizer a block is poisoned while it waits,
// so a node used after it was freed is still reported.
#pragma once

#include <cstddef>

namespace kiv {

// Every node type fits one block (checked where each is defined). 56 bytes and the allocator's
// own 8 make 64 in the heap: a node costs one cache line.
inline constexpr std::size_t kNodeBlockSize = 56;

void* allocate_node_block();
void free_node_block(void* block) noexcept;

// Gives a node type its memory from the blocks above.
template <class Node>
struct NodeMemory {
  static void* operator new(std::size_t size) {
    static_assert(sizeof(Node) <= kNodeBlockSize, "a node grew past its block");
    (void)size;
    return allocate_node_block();
  }
  static void operator delete(void* block) noexcept { free_node_block(block); }
};

}  // namespace kiv
