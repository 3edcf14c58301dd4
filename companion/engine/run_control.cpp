#include "run_control.hpp"

#include <ctime>

#include <algorithm>
#include <limits>
#include <vector>

namespace kivkit_engine {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > kSaturated - b ? kSaturated : a + b;
}

// The monotonic clock at the resolution of the scheduler's tick (a few milliseconds, far finer
// than any timeout), which costs a fraction of the precise clock: every evaluation with a timeout
// reads it at its start.
std::int64_t now_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t clamp_size(std::uint64_t size) {
  return size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(size);
}

}  // namespace

std::uint64_t ValueSizes::size_of(const kiv::Value& value) {
  switch (value.kind()) {
    case kiv::Value::Kind::String:
      return saturating_sum(1, value.as_string().size());
    case kiv::Value::Kind::Vector:
      break;
    default:
      return 1;
  }
  if (auto known = vectors_.find(value.heap()); known != vectors_.end()) return known->second.size;
  // Bottom-up with a stack of its own: a value may nest a thousand levels.
  struct Pending {
    const kiv::Value* vector;
    std::size_t next;
    std::uint64_t size;
  };
  std::vector<Pending> stack{{&value, 0, 1}};
  std::uint64_t finished = 0;
  while (!stack.empty()) {
    Pending& top = stack.back();
    const kiv::VectorItems& items = top.vector->as_vector();
    if (top.next == items.size()) {
      finished = top.size;
      vectors_.emplace(top.vector->heap(), Known{*top.vector, finished});
      stack.pop_back();
      if (!stack.empty()) stack.back().size = saturating_sum(stack.back().size, finished);
      continue;
    }
    const kiv::Value& item = items[top.next++];
    if (item.kind() == kiv::Value::Kind::Vector) {
      if (auto known = vectors_.find(item.heap()); known != vectors_.end()) {
        top.size = saturating_sum(top.size, known->second.size);
      } else {
        stack.push_back({&item, 0, 1});
      }
    } else {
      top.size = saturating_sum(top.size, size_of(item));
    }
  }
  return finished;
}

RunControl::RunControl(const RunLimits& limits, const std::atomic<bool>* cancel, void (*also)())
    : limits_(limits), cancel_(cancel), also_(also) {
  restart();
}

void RunControl::restart() {
  steps_left_ =
      limits_.max_steps == kNoLimit ? std::numeric_limits<std::int64_t>::max() : limits_.max_steps;
  host_calls_made_ = 0;
  // The clock is first read at the run's first look (its first host call, or its first few
  // thousand steps), which starts the timeout: a run too short to reach one never pays for it,
  // and what comes before it takes microseconds at most.
  deadline_ = 0;
  span_ = 0;
  if (limits_.timeout > 0) {
    // Past about 292 years, no deadline: the sum would not fit.
    const double span = limits_.timeout * 1e9;
    if (span < 9e18) span_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(span));
  }
  // What a row's vectors measured means nothing to the next row's. Made on first need: most
  // runs make no text or vector to measure.
  sizes_.reset();
  refill();
}

void RunControl::refill() {
  const bool looking = span_ != 0 || cancel_ || also_;
  std::int64_t grant = looking ? kStepsBetweenLooks : std::numeric_limits<std::uint32_t>::max();
  // One past the steps left, so that the step that passes the limit is the one that sees it.
  if (steps_left_ < grant) grant = steps_left_ + 1;
  granted_ = static_cast<std::uint32_t>(std::max<std::int64_t>(grant, 1));
  budget_ = granted_;
}

void RunControl::budget_spent() {
  steps_left_ -= granted_;
  if (steps_left_ < 0) {
    throw LimitReached("max_steps", std::nullopt, static_cast<double>(limits_.max_steps));
  }
  look();
  refill();
}

void RunControl::look() {
  if (also_) also_();
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) throw Cancelled();
  if (span_ == 0) return;
  const std::int64_t now = now_ns();
  if (deadline_ == 0) {
    deadline_ = now + span_;
  } else if (now > deadline_) {
    throw LimitReached("timeout", std::nullopt, limits_.timeout);
  }
}

void RunControl::before_host_call() {
  if (limits_.max_host_calls != kNoLimit && host_calls_made_ >= limits_.max_host_calls) {
    throw LimitReached("max_host_calls", host_calls_made_ + 1,
                       static_cast<double>(limits_.max_host_calls));
  }
  ++host_calls_made_;
  look();
}

void RunControl::check_made(const kiv::Value& value) {
  if (!sizes_) sizes_.emplace();
  const std::uint64_t size = sizes_->size_of(value);
  if (size > static_cast<std::uint64_t>(limits_.max_value_size)) {
    throw LimitReached("max_value_size", clamp_size(size),
                       static_cast<double>(limits_.max_value_size));
  }
}

void RunControl::check_host_result(const kiv::Value& value) {
  const std::int64_t allowed = limits_.max_host_result_size != kNoLimit
                                   ? limits_.max_host_result_size
                                   : limits_.max_value_size;
  if (allowed == kNoLimit) return;
  if (!sizes_) sizes_.emplace();
  const std::uint64_t size = sizes_->size_of(value);
  if (size > static_cast<std::uint64_t>(allowed)) {
    throw LimitReached("max_host_result_size", clamp_size(size), static_cast<double>(allowed));
  }
}

}  // namespace kivkit_engine
