// Bounds that keep every recursive walk of the core finite and inside its thread's stack.
//
// Two guards with different jobs. Structures: no syntax node and no vector value is ever taller
// than kMaxHeight, so walks that follow one structure are bounded. Stacks: a walk can still
// nest through host callbacks (a called function that runs another program), so every walk
// that can nest checks the native stack space left on its thread and fails cleanly with a
// KivError when less than kStackReserve remains. The reserve covers what runs between two checks
// (a failure report, host code called from a function); releasing, the one walk that cannot
// fail, queues instead of recursing (ref.hpp), except while a thread ends or memory runs out,
// and then no deeper than kMaxHeight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

namespace kiv {

inline constexpr std::uint32_t kMaxHeight = 1000;

// Unfolded size of a tree in nodes: sharing lets a small program describe a huge tree, and
// anything past this bound is refused as if it had been copied out node by node.
inline constexpr std::uint64_t kMaxUnfoldedSize = std::uint64_t{1} << 32;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStackReserve = 128 * 1024;
#else
inline constexpr std::size_t kStackReserve = 64 * 1024;
#endif

// Adds two unfolded sizes, sticking at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

// The lowest address the current thread's stack may grow to before the reserve is touched.
// The thread's bounds are read once per thread and cached.
std::uintptr_t stack_limit() noexcept;

// Fails with a KivError when the stack of the current thread has less than kStackReserve left.
void ensure_stack_headroom(std::source_location where = std::source_location::current());

// True when the current frame lies below `limit` (the stack grows down on every platform we
// build for). Takes the frame address, which sanitizers do not move to a fake stack.
[[gnu::always_inline]] inline bool stack_exhausted(std::uintptr_t limit) noexcept {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < limit;
}

}  // namespace kiv
