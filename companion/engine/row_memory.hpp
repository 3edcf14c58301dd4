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

// Rows past this many bytes are given memory in huge pages where the system allows it.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// `count` rows of `T`, uninitialised; throws std::bad_alloc. A large batch's rows are first
// touched by every worker at once, and a fault for each 4 KB page, all of them in one process's
// page tables, is what stops such a batch getting faster with more threads: the memory of a large
// one comes in huge pages, a fault for each 2 MB.
template <class T>
std::unique_ptr<T[], FreeRows> allocate_rows(std::size_t count) {
  const std::size_t bytes = count * sizeof(T);
  void* memory = nullptr;
  if (bytes >= 2 * kHugePage) {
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
