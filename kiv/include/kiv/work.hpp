// The periodic check: how long operations stay interruptible.
//
// A run counts its evaluation steps, and every walk that can be long for its own sake (comparing
// two vectors, rendering or converting a value, joining two strings) counts its work the same
// way, on the same per-thread meter: every kStepsBetweenChecks units the thread runs its periodic
// check, and whatever the check throws ends the operation. The host uses it to run its pending
// signal handlers, so that Ctrl-C ends a long comparison or conversion as it ends a long run.
//
// The check in force on a thread is the one its running evaluation installed, or else the
// process's default (set_default_periodic_check), or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv {

using PeriodicCheck = void (*)();
inline constexpr std::uint32_t kStepsBetweenChecks = 1u << 15;

namespace detail {
struct WorkMeter {
  std::uint32_t until_check = kStepsBetweenChecks;
  PeriodicCheck check = nullptr;  // The evaluation's, if one runs on this thread.
};
// Reached once per walk or evaluation, which then keeps the reference; initial-exec, since a host
// that evaluates many small programs reaches it once for each.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local WorkMeter work_meter;

// Starts the count again and runs the check in force, if any.
[[gnu::noinline]] void run_periodic_check(WorkMeter& meter);
}  // namespace detail

// The meter of the current thread, for a walk to keep while it runs.
inline detail::WorkMeter& work_meter() noexcept {
  return detail::work_meter;
}

// Counts `units` of work; runs the periodic check when it is due, which may throw.
inline void count_work(detail::WorkMeter& meter, std::uint64_t units) {
  if (units < meter.until_check) {
    meter.until_check -= static_cast<std::uint32_t>(units);
    return;
  }
  detail::run_periodic_check(meter);
}

// Reading, comparing or copying this many bytes of text counts as one unit of work.
inline constexpr std::size_t kBytesPerUnit = 64;

// Calls `use` on each piece of `text`, at most 1 MiB each and in order, counting each piece's
// work first: for a walk over a text long enough to need the periodic check in between.
template <class Use>
void for_each_piece_counted(std::string_view text, Use&& use) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  if (text.size() < kBytesPerUnit) {  // No work to count: the meter is not even looked up.
    use(text);
    return;
  }
  detail::WorkMeter& meter = work_meter();
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const std::string_view piece = text.substr(at, kPiece);
    count_work(meter, piece.size() / kBytesPerUnit);
    use(piece);
  }
}

// Sets the check that threads without a running evaluation use. Set once, before any walk.
void set_default_periodic_check(PeriodicCheck check) noexcept;

// Installs `check` (when not null) as this thread's periodic check for the life of the scope.
class PeriodicCheckScope {
 public:
  explicit PeriodicCheckScope(detail::WorkMeter& meter, PeriodicCheck check) noexcept
      : meter_(meter), previous_(meter.check) {
    if (check) meter_.check = check;
  }
  ~PeriodicCheckScope() { meter_.check = previous_; }
  PeriodicCheckScope(const PeriodicCheckScope&) = delete;
  PeriodicCheckScope& operator=(const PeriodicCheckScope&) = delete;

 private:
  detail::WorkMeter& meter_;
  PeriodicCheck previous_;
};

}  // namespace kiv
