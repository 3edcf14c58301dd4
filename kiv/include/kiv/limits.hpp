// Bounds that keep every recursive walk of the core finite and inside its thread's stack.
//
// Two guards with different jobs. Structures: no syntax node and no vector value is ever taller
// than kMaxHeight, so walks that follow one structure are bounded. Stacks: a walk can still
// nest through host callbacks (a called function that runs another program), so every walk
// that can nest checks the native stack space left on its thread and fails cleanly with a
// KivError when less than the thread's reserve remains. The reserve covers what runs between
// two checks (a failure report, host code called from a function); it scales with the stack, a
// quarter of it between 8 KiB and 64 KiB, so that shallow programs still run on a 32 KiB
// thread. Releasing, the one walk that cannot fail, queues instead of recursing (ref.hpp),
// except while a thread ends or memory runs out, and then no deeper than kMaxHeight.
//
// The bounds are the ones in force: the main thread's stack grows on demand up to RLIMIT_STACK
// as it is now, which a program may lower at any time, so going deeper than the main thread
// has gone before reads the limit again (once per new depth, not once per check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

namespace kiv {

inline constexpr std::uint32_t kMaxHeight = 1000;

// Unfolded size of a tree in nodes: sharing lets a small program describe a huge tree, and
// anything past this bound is refused as if it had been copied out node by node.
inline constexpr std::uint64_t kMaxUnfoldedSize = std::uint64_t{1} << 32;

// Sanitizers make our frames larger, so their builds keep twice the reserve, as far as the
// stack can spare it: at most kMostSanitizerReserve eighths of it, unless the plain reserve is
// larger still. Doubling alone would take half of a 32 KiB thread, and shallow programs could
// no longer run there: under AddressSanitizer one level of converting a nested list takes about
// 5 KiB, ten times its release frames, and a thread starts with 7 KiB used. The 12 KiB left
// reserved there still hold what runs past the last check of a deep walk (one more level and
// the unwinding of its failure); the host's own code, which is not instrumented, needs no more
// than in a release build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kStackReserveScale = 2;
#else
inline constexpr std::size_t kStackReserveScale = 1;
#endif
inline constexpr std::size_t kMinStackReserve = std::size_t{8} * 1024;
inline constexpr std::size_t kMaxStackReserve = std::size_t{64} * 1024;
inline constexpr std::size_t kMostSanitizerReserve = 3;

// The reserve kept on a stack of `size` bytes.
constexpr std::size_t stack_reserve_for(std::size_t size) {
  const std::size_t quarter = size / 4;
  const std::size_t plain = quarter < kMinStackReserve
                                ? kMinStackReserve
                                : (quarter > kMaxStackReserve ? kMaxStackReserve : quarter);
  const std::size_t scaled = plain * kStackReserveScale;
  const std::size_t spared = size / 8 * kMostSanitizerReserve;
  const std::size_t kept = scaled < spared ? scaled : spared;
  return kept > plain ? kept : plain;
}

// Adds two unfolded sizes, sticking at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

// The address below which a frame of the current thread needs a closer look: the bottom of its
// stack plus its reserve, or, on the main thread, the deepest frame checked against the limit in
// force, if that is higher. Cheap: worked out once per thread and kept.
std::uintptr_t stack_limit() noexcept;

// This thread's reserve in bytes.
std::size_t stack_reserve() noexcept;

// True when the current frame still has the thread's reserve below it; reads the limit in force
// when the frame is deeper than any checked before.
bool stack_headroom_left() noexcept;

// Fails with a KivError when the stack of the current thread has less than its reserve left.
void ensure_stack_headroom(std::source_location where = std::source_location::current());

// True when the current frame has `bytes` more than the thread's reserve below it: for a step
// that runs host code which needs that much stack at once, beyond what the reserve is for.
bool stack_room_for(std::size_t bytes) noexcept;

// Fails as ensure_stack_headroom() does when stack_room_for(bytes) is false.
void ensure_stack_room(std::size_t bytes,
                       std::source_location where = std::source_location::current());

// True when the current frame lies below `limit` (the stack grows down on every platform we
// build for). Takes the frame address, which sanitizers do not move to a fake stack.
[[gnu::always_inline]] inline bool stack_exhausted(std::uintptr_t limit) noexcept {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < limit;
}

}  // namespace kiv
