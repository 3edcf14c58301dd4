// The memory held by live Kiv values, accounted against one limit for the whole process.
//
// Kiv has no loops, but sharing lets a short program ask for a lot: `s = s + s` thirty times is
// gigabytes. Every heap value counts its bytes when it is made and uncounts them when it is
// freed, and an operation that would take the total past the limit fails instead of letting
// the system kill the process. The count must cost next to nothing on the hot path, so each
// thread keeps its own balance of bytes held and freed and folds it into the process-wide total
// only once it passes kFoldBytes either way, and when the thread ends: the total is exact to
// within that much per live thread.
//
// The limit is derived once per process: half the physical memory, or half of RLIMIT_AS /
// RLIMIT_DATA when one of those is set and lower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace kiv {

inline constexpr std::int64_t kFoldBytes = std::int64_t{64} * 1024;

// The limit in bytes.
std::uint64_t memory_limit() noexcept;

// Bytes held by live values, as far as the threads have folded them in.
std::int64_t memory_in_use() noexcept;

// An operation would take the memory of values past the limit. It is a std::bad_alloc (by our
// measure, memory ran out), whose text names the limit.
class MemoryLimitExceeded final : public std::bad_alloc {
 public:
  MemoryLimitExceeded();
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace detail {
// Folds this thread's balance into the total; throws MemoryLimitExceeded, taking `just_held`
// back out, when the total then passes the limit. The first call on a thread also arranges for
// the balance to be folded in when the thread ends.
void fold_memory(std::size_t just_held);

// Where a thread stands with the fold at its end.
enum class ExitFold : std::uint8_t {
  kNotArranged,  // nothing held or freed yet on this thread
  kArranged,     // the balance is folded in when the thread ends
  kDone,         // the thread is ending: every change folds in at once
};

// The bytes this thread held minus those it freed since it last folded, and its exit fold.
// Initial-exec: read by every heap value made or freed.
struct ThreadBalance {
  std::int64_t bytes = 0;
  ExitFold exit_fold = ExitFold::kNotArranged;
};
[[gnu::tls_model("initial-exec")]] inline constinit thread_local ThreadBalance thread_balance;
}  // namespace detail

// Counts `bytes` more as held; throws MemoryLimitExceeded (counting nothing) past the limit.
inline void hold_memory(std::size_t bytes) {
  detail::ThreadBalance& balance = detail::thread_balance;
  balance.bytes += static_cast<std::int64_t>(bytes);
  if (balance.bytes > kFoldBytes || balance.exit_fold != detail::ExitFold::kArranged) [[unlikely]]
    detail::fold_memory(bytes);
}

// Counts `bytes` as no longer held. fold_memory throws only for bytes just held, never for 0.
// NOLINTNEXTLINE(bugprone-exception-escape)
inline void free_memory(std::size_t bytes) noexcept {
  detail::ThreadBalance& balance = detail::thread_balance;
  balance.bytes -= static_cast<std::int64_t>(bytes);
  if (balance.bytes < -kFoldBytes || balance.exit_fold != detail::ExitFold::kArranged) [[unlikely]]
    detail::fold_memory(0);
}

// Throws MemoryLimitExceeded when `bytes` more than are held now would pass the limit: for an
// operation to call before it allocates something large, so that it fails before it starts.
void ensure_memory_for(std::uint64_t bytes);

// Whether `bytes` more than are held now stay within the limit: for an operation that first tries
// a cheap bound on what it needs, and works out the exact need only when that bound is too large.
bool memory_available_for(std::uint64_t bytes) noexcept;

}  // namespace kiv
