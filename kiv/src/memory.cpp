#include "kiv/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "texts.hpp"

namespace kiv {
namespace {

std::atomic<std::int64_t> total_bytes{0};

std::uint64_t derive_limit() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  std::uint64_t limit = pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) *
                                                         static_cast<std::uint64_t>(page_size) / 2
                                                   : UINT64_MAX;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit bound{};
    if (getrlimit(resource, &bound) == 0 && bound.rlim_cur != RLIM_INFINITY) {
      limit = std::min<std::uint64_t>(limit, bound.rlim_cur / 2);
    }
  }
  // Kept within what the signed total can hold.
  return std::min<std::uint64_t>(limit, INT64_MAX / 2);
}

// Folds this thread's balance in when the thread ends, so that its values, freed by others
// later, do not leave the total too low or too high for ever. Made on the thread's first change
// of the balance, so that a thread that never passes the fold threshold is counted too.
struct FoldAtExit {
  ~FoldAtExit() {
    detail::ThreadBalance& balance = detail::thread_balance;
    total_bytes.fetch_add(std::exchange(balance.bytes, 0), std::memory_order_relaxed);
    // Values freed by the thread's later destructors fold in one by one.
    balance.exit_fold = detail::ExitFold::kDone;
  }
};

}  // namespace

std::uint64_t memory_limit() noexcept {
  static const std::uint64_t limit = derive_limit();
  return limit;
}

std::int64_t memory_in_use() noexcept {
  return total_bytes.load(std::memory_order_relaxed);
}

MemoryLimitExceeded::MemoryLimitExceeded()
    : message_(texts::kMemoryLimit + std::to_string(memory_limit()) + texts::kMemoryLimitEnd) {}

namespace detail {

void fold_memory(std::size_t just_held) {
  ThreadBalance& balance = thread_balance;
  if (balance.exit_fold == ExitFold::kNotArranged) {
    balance.exit_fold = ExitFold::kArranged;
    thread_local FoldAtExit fold_at_exit;
  }
  const std::int64_t change = std::exchange(balance.bytes, 0);
  const std::int64_t now = total_bytes.fetch_add(change, std::memory_order_relaxed) + change;
  if (just_held > 0 && now > static_cast<std::int64_t>(memory_limit())) {
    total_bytes.fetch_sub(static_cast<std::int64_t>(just_held), std::memory_order_relaxed);
    throw MemoryLimitExceeded();
  }
}

}  // namespace detail

bool memory_available_for(std::uint64_t bytes) noexcept {
  const std::int64_t held = memory_in_use() + detail::thread_balance.bytes;
  return bytes <= memory_limit() &&
         held + static_cast<std::int64_t>(bytes) <= static_cast<std::int64_t>(memory_limit());
}

void ensure_memory_for(std::uint64_t bytes) {
  if (!memory_available_for(bytes)) throw MemoryLimitExceeded();
}

}  // namespace kiv
