// Memory for a batch's rows: uninitialised, and freed by whoever ends up owning it (an output
// column, or the buffer that lends it to numpy).
//
// The rows of a large batch are first touched by every worker at once, and a fault for each
// 4 KB page, all of them in one process's page tables, is what stops such a batch getting
// faster with more threads; and memory the C library maps for a batch and unmaps after it
// interrupts every core the process runs on, to forget the mapping. So the memory of large rows
// comes in huge pages where the system allows it (a fault for each 2 MB), and the last blocks
// freed are kept for the next batch, which then writes memory faulted in already: a series of
// batches (a file read in batches, a benchmark's rounds) faults its outputs in once. What is
// kept is bounded (kKeptBytes).
#pragma once

#include <cstddef>
#include <memory>

namespace kivkit_engine {

// Rows from this many bytes are kept when freed, and from kHugeRows come in huge pages.
inline constexpr std::size_t kKeptRows = std::size_t{256} << 10;
inline constexpr std::size_t kHugeRows = std::size_t{4} << 20;
// The most bytes of freed blocks kept for later batches.
inline constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

// `bytes` of memory (at least 1), uninitialised; null when there is none.
void* allocate_row_memory(std::size_t bytes) noexcept;
// Frees what allocate_row_memory gave; null is nothing.
void free_row_memory(void* memory) noexcept;

struct FreeRows {
  void operator()(void* memory) const noexcept { free_row_memory(memory); }
};

// `count` rows of `T`, uninitialised; throws std::bad_alloc.
template <class T>
std::unique_ptr<T[], FreeRows> allocate_rows(std::size_t count) {
  void* memory = allocate_row_memory(count * sizeof(T));
  if (memory == nullptr) throw std::bad_alloc();
  return std::unique_ptr<T[], FreeRows>(static_cast<T*>(memory));
}

}  // namespace kivkit_engine
