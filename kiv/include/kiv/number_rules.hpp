// The rules of Kiv's numbers, one scalar at a time: what the operators compute on two Ints, two
// Floats or a mix, which Int divisions fail, and how numbers are ordered and compared equal.
//
// Each rule is a constexpr function of plain numbers, so that the operators on values
// (operators.cpp) and loops over whole columns of numbers (kivkit's block executor) compute with
// one definition, and a loop over them still compiles to vector instructions.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "kiv/syntax.hpp"

namespace kiv {

// Return `a op b` for Ints, for any `op` but Divide: add, subtract and multiply wrap modulo 2^64,
// done on the unsigned images of the operands, where wrapping is defined.
constexpr std::int64_t wrapping_int_operation(std::int64_t a, BinaryOperator op,
                                              std::int64_t b) noexcept {
  const auto x = static_cast<std::uint64_t>(a);
  const auto y = static_cast<std::uint64_t>(b);
  const std::uint64_t result = op == BinaryOperator::Add        ? x + y
                               : op == BinaryOperator::Subtract ? x - y
                                                                : x * y;
  return static_cast<std::int64_t>(result);
}

// Why an Int division fails, if it does: a zero divisor (checked first), or the smallest Int
// divided by -1, whose quotient has no Int.
enum class DivisionRefusal : std::uint8_t { None, ByZero, Overflow };

constexpr bool int_division_fails(std::int64_t a, std::int64_t b) noexcept {
  return b == 0 || (b == -1 && a == std::numeric_limits<std::int64_t>::min());
}

constexpr DivisionRefusal int_division_refusal(std::int64_t a, std::int64_t b) noexcept {
  if (!int_division_fails(a, b)) return DivisionRefusal::None;
  return b == 0 ? DivisionRefusal::ByZero : DivisionRefusal::Overflow;
}

// Return `a / b` for Ints that int_division_refusal lets through: it truncates.
constexpr std::int64_t int_division(std::int64_t a, std::int64_t b) noexcept {
  return a / b;
}

// The double nearest to an Int, ties to even (the default rounding of the conversion): what an
// Int is once the other operand is a Float.
constexpr double int_as_double(std::int64_t n) noexcept {
  return static_cast<double>(n);
}

// Return `x op y` for Floats: one IEEE 754 operation. When an operand is a NaN, the result is
// the first NaN operand, quieted. That is what x86-64's own instructions give, but only for the
// operand order they are handed, and a compiler may swap the operands of a sum or a product
// (a vector loop does), which changes the result when both are NaNs: fixed here, a NaN's sign
// and payload, which order it among the others, never depend on how the operation was
// compiled. Without a branch, so that a loop of these still compiles to vector instructions.
constexpr double float_operation(double x, BinaryOperator op, double y) noexcept;

// The same when at most one operand can be a NaN (the other is a number known beforehand): the
// one IEEE operation, with no NaN pair to order.
constexpr double float_operation_one_nan_at_most(double x, BinaryOperator op, double y) noexcept {
  switch (op) {
    case BinaryOperator::Add:
      return x + y;
    case BinaryOperator::Subtract:
      return x - y;
    case BinaryOperator::Multiply:
      return x * y;
    case BinaryOperator::Divide:
      return x / y;
  }
  return 0.0;
}

constexpr double float_operation(double x, BinaryOperator op, double y) noexcept {
  const double result = float_operation_one_nan_at_most(x, op, y);
  // Only two NaNs can come out in the wrong order: one NaN operand is the one the result takes.
  const std::uint64_t both_nan = std::uint64_t{0} - static_cast<std::uint64_t>((x != x) & (y != y));
  const std::uint64_t first = std::bit_cast<std::uint64_t>(x) | 0x0008000000000000u;
  return std::bit_cast<double>((first & both_nan) |
                               (std::bit_cast<std::uint64_t>(result) & ~both_nan));
}

// A key whose signed order is the IEEE 754 total order of doubles: numbers are ordered so once
// either side is a Float (NaNs by sign and payload, -0.0 before 0.0).
constexpr std::int64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  const auto low_mask = static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits ^ low_mask;
}

// Equality of numbers: Ints by value, Floats by IEEE equality (NaN equals nothing, -0.0 equals
// 0.0), and an Int never equals a Float, with no conversion.
constexpr bool ints_equal(std::int64_t a, std::int64_t b) noexcept {
  return a == b;
}
constexpr bool floats_equal(double x, double y) noexcept {
  return x == y;
}
inline constexpr bool kIntEqualsFloat = false;

}  // namespace kiv
