// The memory held by live Kiv values, accounted against one limit for the whole process.
//
// Kiv has no loops, but sharing lets a short program ask for a lot: `s = s + s` thirty times is
// gigabytes. Every heap value counts its bytes when it is made and uncounts them when it is
// freed, and an operation that would take the total past the limit fails instead of letting
// the system kill the process. The count must cost next to nothing on the hot path, so each
// thread keeps its own running change and folds it into the process-wide total only once it
// passes kFoldBytes either way: the total is exact to within that much per thread.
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
// Folds this thread's running change into the total; throws MemoryLimitExceeded, taking
// `just_held` back out, when the total then passes the limit.
void fold_memory(std::size_t just_held);
[[gnu::tls_model("initial-exec")]] inline constinit thread_local std::int64_t unfolded_bytes = 0;
}  // namespace detail

// Counts `bytes` more as held; throws MemoryLimitExceeded (counting nothing) past the limit.
inline void hold_memory(std::size_t bytes) {
  detail::unfolded_bytes += static_cast<std::int64_t>(bytes);
  if (detail::unfolded_bytes > kFoldBytes) detail::fold_memory(bytes);
}

// Counts `bytes` as no longer held. fold_memory throws only for bytes just held, never for 0.
// NOLINTNEXTLINE(bugprone-exception-escape)
inline void free_memory(std::size_t bytes) noexcept {
  detail::unfolded_bytes -= static_cast<std::int64_t>(bytes);
  if (detail::unfolded_bytes < -kFoldBytes) detail::fold_memory(0);
}

// Throws MemoryLimitExceeded when `bytes` more than are held now would pass the limit: for an
// operation to call before it allocates something large, so that it fails before it starts.
void ensure_memory_for(std::uint64_t bytes);

}  // namespace kiv
