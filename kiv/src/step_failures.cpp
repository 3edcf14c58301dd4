/*
 * Raises the KivErrors of evaluation with their fixed texts, and lets a vector come into being
 * only once its height is known to be within the limit.
 */
#include "kiv/step_failures.hpp"

#include <string>

#include "kiv/error.hpp"
#include "kiv/limits.hpp"
#include "kiv/memory.hpp"
#include "texts.hpp"

namespace kiv {

void fail_value_not_found(const Identifier& ident) {
  std::string message = texts::kValueNotFound;
  render(ident, message);
  throw KivError(std::move(message));
}

void fail_condition_not_boolean() {
  throw KivError(texts::kConditionNotBoolean);
}

void fail_callee_not_function() {
  throw KivError(texts::kCalleeNotFunction);
}

Value vector_of(VectorItems items) {
  const std::uint32_t height = Value::vector_height(items);
  if (height > kMaxHeight) {
    throw KivError(std::string(texts::kVectorTooTall) + std::to_string(kMaxHeight) +
                   texts::kVectorTooTallEnd);
  }
  return Value::vector(std::move(items), height);
}

// A MemoryLimitExceeded keeps its own message; every other bad_alloc gets the fixed text for a
// refused allocation.
void fail_out_of_memory(const std::bad_alloc& failure) {
  throw KivError(dynamic_cast<const MemoryLimitExceeded*>(&failure) ? failure.what()
                                                                    : texts::kOutOfMemory);
}

}  // namespace kiv
