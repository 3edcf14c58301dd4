// What the operator expressions compute once their operands are evaluated. Each operator is a
// function of one or two values that returns a new value or raises KivError; none evaluates
// anything or touches a store.
#pragma once

#include "kiv/syntax.hpp"
#include "kiv/value.hpp"

namespace kiv {

// Return `left op right`: string joining, Int arithmetic that wraps (division fails instead on a
// zero divisor and on the smallest Int divided by -1), or IEEE Float arithmetic.
Value binary_operation(const Value& left, BinaryOperator op, const Value& right);

// Return whether `left` equals `right`; the left value's variant decides which mixes fail.
// Compares by content, never by identity.
bool values_equal(const Value& left, const Value& right);

// Return the negation of a Boolean.
Value logical_not(const Value& value);

// Return `left > right` / `left < right` for two numbers, by the IEEE 754 total order once
// either side is a Float.
bool greater_than(const Value& left, const Value& right);
bool less_than(const Value& left, const Value& right);

}  // namespace kiv
