/*
 * Reduces floats and Kiv values to one key form, so that numbers Python holds equal reach the same
 * entry, and fills the table while tracking the largest value size.
 */
#include "lookup_table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "run_control.hpp"

namespace kivkit_engine {

std::optional<LookupKey> LookupKey::number(double x) {
  if (std::isnan(x)) return std::nullopt;
  // Within int64, and whole: the integer it equals (-0.0 is 0). 2**63 itself is past int64.
  if (x >= -9223372036854775808.0 && x < 9223372036854775808.0 && std::trunc(x) == x) {
    return integer(static_cast<std::int64_t>(x));
  }
  // NaN and both zeros never get here, so two doubles are equal exactly when their bits are: 0.5
  // keeps its bits, while 2.0 became integer 2 above.
  return LookupKey{Kind::Number, std::bit_cast<std::int64_t>(x), {}};
}

std::optional<LookupKey> key_of(const kiv::Value& value) {
  switch (value.kind()) {
    case kiv::Value::Kind::Null:
      return LookupKey::null();
    case kiv::Value::Kind::Boolean:
      return LookupKey::integer(value.as_boolean() ? 1 : 0);  // True == 1 in Python
    case kiv::Value::Kind::Number:
      if (value.is_int()) return LookupKey::integer(value.as_int());
      return LookupKey::number(value.as_float());
    case kiv::Value::Kind::String:
      return LookupKey::of_text(value.as_string());
    case kiv::Value::Kind::Vector:
    case kiv::Value::Kind::Function:
      break;
  }
  return std::nullopt;
}

void LookupTable::add(LookupKey key, kiv::Value value) {
  ValueSizes sizes;
  // Measured before the move below empties value; replacing an entry never lowers largest_, so it
  // stays an upper bound.
  largest_ = std::max(largest_, sizes.size_of(value));
  entries_.insert_or_assign(std::move(key), std::move(value));
}

void LookupTable::set_default(kiv::Value value) {
  ValueSizes sizes;
  // The default counts too, since find can return it.
  largest_ = std::max(largest_, sizes.size_of(value));
  default_ = std::move(value);
}

}  // namespace kivkit_engine
