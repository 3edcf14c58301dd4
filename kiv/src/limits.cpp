#include "kiv/limits.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "kiv/error.hpp"
#include "texts.hpp"

namespace kiv {
namespace {

// What this thread knows of its stack, read at its first check.
struct StackBounds {
  bool known = false;
  bool main_thread = false;
  std::uintptr_t top = 0;
  std::uintptr_t bottom = 0;  // as first read; the main thread's may rise since (RLIMIT_STACK)
  std::size_t reserve = 0;
  std::uintptr_t limit = 0;  // bottom + reserve, as last worked out
  // The main thread's deepest frame found within the limit in force: everything above it is
  // mapped already and stays usable whatever the limit becomes. Other threads' stacks are fixed
  // mappings, so for them this stays at 0 and never matters.
  std::uintptr_t checked_down_to = 0;
};

// Initial-exec: read at the start of every run and evaluation.
[[gnu::tls_model("initial-exec")]] constinit thread_local StackBounds bounds;

void learn_bounds() noexcept {
  bounds.known = true;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;  // Nothing known: no limit.
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return;
  bounds.bottom = reinterpret_cast<std::uintptr_t>(low);
  bounds.top = bounds.bottom + size;
  bounds.reserve = stack_reserve_for(size);
  bounds.limit = bounds.bottom + bounds.reserve;
  bounds.main_thread = getpid() == gettid();
  if (bounds.main_thread) bounds.checked_down_to = bounds.top;
}

// Works out the main thread's limit again from RLIMIT_STACK as it is now.
void reread_main_thread_limit() noexcept {
  rlimit limit{};
  std::uintptr_t bottom = bounds.bottom;
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < bounds.top - bounds.bottom) {
    bottom = bounds.top - limit.rlim_cur;
  }
  bounds.reserve = stack_reserve_for(bounds.top - bottom);
  bounds.limit = bottom + bounds.reserve;
}

}  // namespace

std::uintptr_t stack_limit() noexcept {
  if (!bounds.known) learn_bounds();
  return std::max(bounds.limit, bounds.checked_down_to);
}

std::size_t stack_reserve() noexcept {
  if (!bounds.known) learn_bounds();
  return bounds.reserve;
}

bool stack_headroom_left() noexcept {
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (frame >= stack_limit()) return true;
  if (!bounds.main_thread) return false;
  reread_main_thread_limit();
  if (frame < bounds.limit) return false;
  bounds.checked_down_to = frame;
  return true;
}

void ensure_stack_headroom(std::source_location where) {
  if (!stack_headroom_left()) throw KivError(texts::kStackNearlyExhausted, where);
}

}  // namespace kiv
