// Memory for a batch's rows: uninitialised, and freed by whoever ends up owning it (an output
// column, or the buffer that lends it to numpy).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace kivkit_engine {

struct FreeRows {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// `count` rows of `T`, uninitialised; throws std::bad_alloc.
template <class T>
std::unique_ptr<T[], FreeRows> allocate_rows(std::size_t count) {
  void* memory = std::malloc(count > 0 ? count * sizeof(T) : 1);
  if (memory == nullptr) throw std::bad_alloc();
  return std::unique_ptr<T[], FreeRows>(static_cast<T*>(memory));
}

}  // namespace kivkit_engine
