/*
 * Refills a meter's step budget, then calls the meter's own check, or the shared default when it
 * has none.
 */
#include "kiv/work.hpp"

#include <atomic>

namespace kiv {
namespace {

std::atomic<PeriodicCheck> default_check{nullptr};

}  // namespace

void set_default_periodic_check(PeriodicCheck check) noexcept {
  default_check.store(check, std::memory_order_release);
}

namespace detail {

void run_periodic_check(WorkMeter& meter) {
  // Refilled first, so the budget is full even if the check throws.
  meter.until_check = kStepsBetweenChecks;
  const PeriodicCheck check =
      meter.check ? meter.check : default_check.load(std::memory_order_acquire);
  if (check) check();
}

}  // namespace detail
}  // namespace kiv
