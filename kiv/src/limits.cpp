#include "kiv/limits.hpp"

#include <pthread.h>

#include "kiv/error.hpp"
#include "texts.hpp"

namespace kiv {
namespace {

std::uintptr_t read_stack_limit() noexcept {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return 0;
  // A stack smaller than the reserve can run no walk at all: every check fails on it.
  const auto bottom = reinterpret_cast<std::uintptr_t>(low);
  return bottom + kStackReserve;
}

}  // namespace

std::uintptr_t stack_limit() noexcept {
  thread_local const std::uintptr_t limit = read_stack_limit();
  return limit;
}

void ensure_stack_headroom(std::source_location where) {
  if (stack_exhausted(stack_limit())) {
    throw KivError(texts::kStackNearlyExhausted, where);
  }
}

}  // namespace kiv
