// Memory for a batch's rows: uninitialised, and freed by whoever ends up owning it (an output
// column, or the buffer that lends it to numpy).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace kivkit_engine {

struct FreeRows {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size the C library maps memory afresh for each allocation (its mmap threshold rises
// no higher), so that each batch faults all of it in again; below it, the memory of one batch is
// mostly the last one's, already faulted in.
inline constexpr std::size_t kMappedAfresh = std::size_t{32} << 20;

// `count` rows of `T`, uninitialised; throws std::bad_alloc. The rows of a large batch are
// first touched by every worker at once, and a fault for each 4 KB page, all of them in one
// process's page tables, is what stops such a batch getting faster with more threads: memory
// mapped afresh comes in huge pages where the system allows it, a fault for each 2 MB.
template <class T>
std::unique_ptr<T[], FreeRows> allocate_rows(std::size_t count) {
  const std::size_t bytes = count * sizeof(T);
  void* memory = nullptr;
  if (bytes >= kMappedAfresh) {
    const std::size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    memory = std::aligned_alloc(kHugePage, whole);
#ifdef MADV_HUGEPAGE
    if (memory != nullptr) madvise(memory, whole, MADV_HUGEPAGE);  // advice: may be refused
#endif
  } else {
    memory = std::malloc(bytes > 0 ? bytes : 1);
  }
  if (memory == nullptr) throw std::bad_alloc();
  return std::unique_ptr<T[], FreeRows>(static_cast<T*>(memory));
}

}  // namespace kivkit_engine
