#include "kiv/limits.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "kiv/error.hpp"
#include "texts.hpp"

namespace kiv {
namespace {

// The address below which a frame of this thread needs a closer look (stack_limit()), or 0 until
// the thread's first check. Initial-exec: read at the start of every run and evaluation. It is
// the only part of a thread's stack bounds kept in TLS: a module loaded late must fit its whole
// TLS block into the little static room the loader keeps spare, and everything else about a
// stack is needed only on the rare path where a frame passes this limit, which reads it again.
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uintptr_t hot_limit = 0;

// The limit of a thread whose stack bounds cannot be read: no frame lies below it.
constexpr std::uintptr_t kNoLimit = 1;

// What the main thread knows of its stack, the one stack that grows on demand (up to
// RLIMIT_STACK as it is now). Only the main thread touches it; `thread` says which thread that
// was when it was read, so that the main thread of a forked child reads its own.
struct MainStack {
  pid_t thread = 0;
  std::uintptr_t top = 0;
  std::uintptr_t bottom = 0;  // as first read; the limit in force may lie higher (RLIMIT_STACK)
  std::size_t reserve = 0;
  std::uintptr_t limit = 0;  // bottom + reserve, as last worked out
  // The deepest frame found within the limit in force: everything above it is mapped already
  // and stays usable whatever the limit becomes.
  std::uintptr_t checked_down_to = 0;
};
MainStack main_stack;

struct StackRange {
  std::uintptr_t bottom;
  std::uintptr_t top;
};

// The current thread's stack as the system describes it, or nothing when it cannot.
std::optional<StackRange> stack_of_this_thread() noexcept {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return std::nullopt;
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return std::nullopt;
  const auto bottom = reinterpret_cast<std::uintptr_t>(low);
  return StackRange{bottom, bottom + size};
}

// True on the process's main thread, whose stack is main_stack's to describe.
bool on_main_thread() noexcept {
  return getpid() == gettid();
}

void publish_main_thread_limit() noexcept {
  hot_limit = std::max(main_stack.limit, main_stack.checked_down_to);
}

// Works out the main thread's limit again from RLIMIT_STACK as it is now.
void reread_main_thread_limit() noexcept {
  rlimit limit{};
  std::uintptr_t bottom = main_stack.bottom;
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < main_stack.top - main_stack.bottom) {
    bottom = main_stack.top - limit.rlim_cur;
  }
  main_stack.reserve = stack_reserve_for(main_stack.top - bottom);
  main_stack.limit = bottom + main_stack.reserve;
  publish_main_thread_limit();
}

// Reads this thread's stack and sets its limit; on the main thread, reads main_stack too.
[[gnu::cold]] std::uintptr_t learn_limit() noexcept {
  const std::optional<StackRange> stack = stack_of_this_thread();
  if (!stack) return hot_limit = kNoLimit;
  const std::size_t reserve = stack_reserve_for(stack->top - stack->bottom);
  if (!on_main_thread()) return hot_limit = stack->bottom + reserve;
  main_stack = {gettid(), stack->top, stack->bottom, reserve, stack->bottom + reserve, stack->top};
  publish_main_thread_limit();
  return hot_limit;
}

// True on the main thread, with main_stack read for it.
bool main_stack_known() noexcept {
  if (!on_main_thread()) return false;
  if (main_stack.thread != gettid()) learn_limit();
  return main_stack.thread == gettid();
}

}  // namespace

std::uintptr_t stack_limit() noexcept {
  const std::uintptr_t limit = hot_limit;
  return limit != 0 ? limit : learn_limit();
}

std::size_t stack_reserve() noexcept {
  if (main_stack_known()) return main_stack.reserve;
  const std::optional<StackRange> stack = stack_of_this_thread();
  return stack ? stack_reserve_for(stack->top - stack->bottom) : 0;
}

bool stack_headroom_left() noexcept {
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (frame >= stack_limit()) return true;
  // Every other thread's stack is a fixed mapping: below its limit there is no more room.
  if (!main_stack_known()) return false;
  reread_main_thread_limit();
  if (frame < main_stack.limit) return false;
  main_stack.checked_down_to = frame;
  publish_main_thread_limit();
  return true;
}

bool stack_room_for(std::size_t bytes) noexcept {
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (frame < bytes) return false;
  const std::uintptr_t below = frame - bytes;
  if (below >= stack_limit()) return true;
  // Every other thread's stack is a fixed mapping; the main thread's limit is worked out again
  // from the limit in force.
  if (!main_stack_known()) return false;
  reread_main_thread_limit();
  return below >= main_stack.limit;
}

void ensure_stack_room(std::size_t bytes, std::source_location where) {
  if (!stack_room_for(bytes)) throw KivError(texts::kStackNearlyExhausted, where);
}

void ensure_stack_headroom(std::source_location where) {
  if (!stack_headroom_left()) throw KivError(texts::kStackNearlyExhausted, where);
}

}  // namespace kiv
