// What bounds one evaluation while it runs: its steps, its host calls, the size of the values it
// makes, its deadline and its cancellation flag. Each is counted as it happens, so a run ends at
// the step that passes a bound, whichever path its inputs take.
//
// Nothing here touches Python: columns run on threads that do not hold the GIL.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "kiv/value.hpp"

namespace kivkit_engine {

inline constexpr std::int64_t kNoLimit = -1;

// The bounds of one evaluation; kNoLimit (or a timeout of zero or less) leaves one off.
struct RunLimits {
  std::int64_t max_steps = kNoLimit;
  std::int64_t max_host_calls = kNoLimit;
  std::int64_t max_value_size = kNoLimit;
  std::int64_t max_host_result_size = kNoLimit;
  double timeout = 0;
};

// A bound passed: which one (as kivkit's Limits names it), the amount reached when it is known,
// and the amount allowed.
struct LimitReached final : std::exception {
  LimitReached(const char* limit, std::optional<std::int64_t> reached, double allowed)
      : limit(limit), reached(reached), allowed(allowed) {}
  const char* what() const noexcept override { return limit; }
  const char* limit;
  std::optional<std::int64_t> reached;
  double allowed;
  std::string host;  // The host function whose result passed it, for max_host_result_size.
};

// The cancellation flag was raised.
struct Cancelled final : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// Steps between two looks at the clock and the cancellation flag: a look costs about as much as
// a few dozen steps, and a few thousand steps take microseconds.
inline constexpr std::uint32_t kStepsBetweenLooks = 2048;

// The size kivkit gives a value: 1 for a scalar, 1 plus the UTF-8 length for a string, 1 plus
// its items' for a vector, each shared item counted every time it occurs (saturating). Vectors
// met again are answered from a memo, so a value shared many times over costs its distinct
// parts; the memo holds every vector it remembers, so that no address is reused meanwhile.
class ValueSizes {
 public:
  std::uint64_t size_of(const kiv::Value& value);

 private:
  struct Known {
    kiv::Value held;
    std::uint64_t size;
  };
  absl::flat_hash_map<const kiv::HeapValue*, Known> vectors_;
};

class RunControl {
 public:
  // `also`, when given, runs at every look too: the host's own check (its pending signals).
  RunControl(const RunLimits& limits, const std::atomic<bool>* cancel, void (*also)() = nullptr);

  // Starts the bounds over for the next evaluation (the next row of a batch).
  void restart();

  // Counts one step; looks at the clock and the flag every kStepsBetweenLooks steps.
  void step() {
    if (--budget_ == 0) [[unlikely]]
      budget_spent();
  }

  // Before a host call: counts it and looks at the clock and the flag.
  void before_host_call();
  // After a host call came back: its time counts against the deadline at once.
  void after_host_call() { look(); }

  // Refuses a value made by the run, or returned by a host function, that passes its bound.
  bool sizes_checked() const noexcept { return limits_.max_value_size != kNoLimit; }
  void check_made(const kiv::Value& value);
  void check_host_result(const kiv::Value& value);

  // Raises the failure for a deadline passed or a flag raised, if one is.
  void look();

  const RunLimits& limits() const noexcept { return limits_; }

 private:
  [[gnu::noinline]] void budget_spent();
  void refill();

  RunLimits limits_;
  const std::atomic<bool>* cancel_;
  void (*also_)();
  std::int64_t deadline_ = 0;  // In now_ns()'s nanoseconds; 0 until the first look.
  std::int64_t span_ = 0;      // The timeout in nanoseconds; 0 for none.
  std::int64_t steps_left_;    // Under max_steps, or a huge number.
  std::int64_t host_calls_made_ = 0;
  std::uint32_t budget_ = 1;   // Steps until the next look or the step limit.
  std::uint32_t granted_ = 1;  // What the current budget started at.
  std::optional<ValueSizes> sizes_;
};

}  // namespace kivkit_engine
