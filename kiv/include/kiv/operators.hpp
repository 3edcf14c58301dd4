// What the operator expressions compute once their operands are evaluated. Each operator is a
// function of one or two values that returns a new value or raises KivError; none evaluates
// anything or touches a store.
#pragma once

#include <cstdint>

#include "kiv/number_rules.hpp"
#include "kiv/syntax.hpp"
#include "kiv/value.hpp"

namespace kiv {

// Return `left op right`: string joining, Int arithmetic that wraps (division fails instead on a
// zero divisor and on the smallest Int divided by -1), or IEEE Float arithmetic.
Value binary_operation_in_full(const Value& left, BinaryOperator op, const Value& right);

// Inline for the common case, two Ints added, subtracted or multiplied.
inline Value binary_operation(const Value& left, BinaryOperator op, const Value& right) {
  if (left.is_int() && right.is_int() && op != BinaryOperator::Divide) {
    return Value::integer(wrapping_int_operation(left.as_int(), op, right.as_int()));
  }
  return binary_operation_in_full(left, op, right);
}

// Return whether `left` equals `right`; the left value's variant decides which mixes fail.
// Compares by content, never by identity.
bool values_equal(const Value& left, const Value& right);

// Whether `==` compares a value of kind `left` with one of kind `right` at all, rather than
// failing: Null compares with anything (and equals only Null), every other kind only with its
// own, and a Function with nothing.
constexpr bool equality_compares(Value::Kind left, Value::Kind right) noexcept {
  return left == Value::Kind::Null || (left == right && left != Value::Kind::Function);
}

// Return the negation of a Boolean.
Value logical_not(const Value& value);

// Return `left > right` / `left < right` for two numbers, by the IEEE 754 total order once
// either side is a Float.
bool greater_than(const Value& left, const Value& right);
bool less_than(const Value& left, const Value& right);

}  // namespace kiv
