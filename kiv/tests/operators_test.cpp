// The operators on already evaluated values: arithmetic and joining, equality, not, and the
// numeric comparisons. Every expected result is written as its debug rendering, which tells
// Int from Float, -0.0 from 0.0 and NaN from everything else.
#include "kiv/operators.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kiv {
namespace {

using test::boolean;
using test::fails;
using test::floating;
using test::integer;
using test::null;
using test::outcome;
using test::str;
using test::vec;

// The two ends of the Int range. They are not symmetric: kMin has no positive counterpart, so
// negating it or dividing it by -1 gives 2^63, one more than kMax. The wrapping and overflow rows
// rest on that.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// From here on doubles lie 2 apart, so kTwo53 + 1 has no double of its own while kTwo53 and kTwo53
// + 2 do. Rows that use it show whether an Int went through a double on its way to the result.
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;
const double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal even to itself, so a result that is NaN could not be checked with == on
// doubles. Comparing renderings as text avoids this.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives a double with exactly these bits, which is how the comparison rows get NaNs of a chosen
// sign and payload. Arithmetic that yields a NaN would not fix those bits portably.
double from_bits(std::uint64_t bits) {
  return std::bit_cast<double>(bits);
}

// Each call builds a new function object, so two calls never give the same one. A row that needs
// one function on both sides must keep the Value in a variable, as `equality_cases` does with
// `fn`.
Value function_value() {
  return Value::function(test::scripted("f", [](Value v) { return v; }));
}

// ---------------------------------------------------------------------------------------------
// Binary operations

using Op = BinaryOperator;

// One row of a table: `check` applies `op` to `left` and `right` and compares the text of what
// happens with `expected`. Rows share no state, so they can be added or reordered freely.
struct BinaryCase {
  std::string name;
  Value left;
  Op op;
  Value right;
  // Either the rendering of the result or, for a row that must fail, the text built by `fails`.
  // One string field therefore serves both kinds of row.
  std::string expected;
};

std::vector<BinaryCase> joining_and_kind_cases() {
  // The message for operands that are neither two numbers nor two strings, such as Null with Null
  // or a string with an Int. Two strings under an operator other than Add get `string_op` instead,
  // so the choice of message also pins down the order of the checks.
  const std::string unknown_type = fails("Binary operator for unknown type");
  const std::string string_op = fails("Unknown binary operation for Value::String");
  return {
      // Strings join with Add and nothing else; a string meets only strings.
      {"StringsJoin", str("ab"), Op::Add, str("cd"), R"(String("abcd"))"},
      {"EmptyStringsJoin", str(""), Op::Add, str(""), R"(String(""))"},
      {"StringsKeepEmbeddedNul", str(std::string("a\0", 2)), Op::Add, str("b"),
       R"(String("a\0b"))"},
      {"StringSubtractFails", str("a"), Op::Subtract, str("b"), string_op},
      {"StringMultiplyFails", str("a"), Op::Multiply, str("b"), string_op},
      {"StringDivideFails", str("a"), Op::Divide, str("b"), string_op},
      {"StringPlusNumberFails", str("a"), Op::Add, integer(1), unknown_type},
      // The kind of the right operand is checked before the operator.
      {"StringMinusNumberIsUnknownType", str("a"), Op::Subtract, integer(1), unknown_type},
      {"NumberPlusStringFails", integer(1), Op::Add, str("a"), unknown_type},
      {"FloatTimesStringFails", floating(1.0), Op::Multiply, str("a"), unknown_type},
      {"NullPlusNullFails", null(), Op::Add, null(), unknown_type},
      {"NullPlusNumberFails", null(), Op::Add, integer(1), unknown_type},
      {"NumberPlusNullFails", integer(1), Op::Add, null(), unknown_type},
      {"BooleansFail", boolean(true), Op::Add, boolean(true), unknown_type},
      {"NumberMinusBooleanFails", floating(1.0), Op::Subtract, boolean(false), unknown_type},
      {"VectorsFail", vec({integer(1)}), Op::Add, vec({integer(1)}), unknown_type},
      {"FunctionsFail", function_value(), Op::Add, function_value(), unknown_type},
      {"NullDivideStringFails", null(), Op::Divide, str("a"), unknown_type},
  };
}

// Expected values follow from reducing the exact result modulo 2^64 into the signed range. For
// kMax * 2 the exact product is 2^64 - 2, which becomes -2; 2^32 * 2^32 is 2^64, which becomes 0;
// 0 - kMin is 2^63, which becomes kMin again. Division does not wrap: kMin / -1 is an error,
// although kMin * -1 is not.
std::vector<BinaryCase> integer_cases() {
  // The division rows cover each combination of signs because truncating and flooring differ only
  // when the exact quotient is negative and not whole: -7 / 2 is -3.5, giving -3 here where
  // flooring would give -4.
  return {
      // Int with Int stays Int and wraps modulo 2^64.
      {"IntAdd", integer(2), Op::Add, integer(3), "Number(Int(5))"},
      {"IntSubtractGoesNegative", integer(2), Op::Subtract, integer(3), "Number(Int(-1))"},
      {"IntMultiply", integer(-4), Op::Multiply, integer(6), "Number(Int(-24))"},
      {"IntAddWraps", integer(kMax), Op::Add, integer(1), "Number(Int(-9223372036854775808))"},
      {"IntSubtractWraps", integer(kMin), Op::Subtract, integer(1),
       "Number(Int(9223372036854775807))"},
      {"IntMultiplyWraps", integer(kMax), Op::Multiply, integer(2), "Number(Int(-2))"},
      {"IntMultiplyWrapsToZero", integer(std::int64_t{1} << 32), Op::Multiply,
       integer(std::int64_t{1} << 32), "Number(Int(0))"},
      {"IntMinTimesMinusOneWraps", integer(kMin), Op::Multiply, integer(-1),
       "Number(Int(-9223372036854775808))"},
      {"IntNegateMinBySubtractWraps", integer(0), Op::Subtract, integer(kMin),
       "Number(Int(-9223372036854775808))"},

      // Int division truncates toward zero and refuses zero divisors and MIN / -1.
      {"IntDivideTruncates", integer(7), Op::Divide, integer(2), "Number(Int(3))"},
      {"IntDivideNegativeTruncatesTowardZero", integer(-7), Op::Divide, integer(2),
       "Number(Int(-3))"},
      {"IntDivideByNegativeTruncatesTowardZero", integer(7), Op::Divide, integer(-2),
       "Number(Int(-3))"},
      {"IntDivideBothNegative", integer(-7), Op::Divide, integer(-2), "Number(Int(3))"},
      {"IntDivideExact", integer(-8), Op::Divide, integer(2), "Number(Int(-4))"},
      {"IntDivideByZeroFails", integer(1), Op::Divide, integer(0),
       fails("attempt to divide by zero")},
      {"IntZeroDivideByZeroFails", integer(0), Op::Divide, integer(0),
       fails("attempt to divide by zero")},
      {"IntMinDivideByZeroReportsZero", integer(kMin), Op::Divide, integer(0),
       fails("attempt to divide by zero")},
      {"IntMinDivideByMinusOneOverflows", integer(kMin), Op::Divide, integer(-1),
       fails("attempt to divide with overflow")},
      {"IntMinDivideByOne", integer(kMin), Op::Divide, integer(1),
       "Number(Int(-9223372036854775808))"},
      {"IntMaxDivideByMinusOne", integer(kMax), Op::Divide, integer(-1),
       "Number(Int(-9223372036854775807))"},
  };
}

// A zero divisor is an error only between two Ints. Once either side is a Float, dividing by zero
// gives an infinity or NaN, and the sign of the zero counts: 1 / -0.0 is -inf. An Int zero
// converts to 0.0, so -1.0 / 0 is -inf as well.
std::vector<BinaryCase> float_cases() {
  // Rounding happens on conversion, before the operation. kMax is 2^63 - 1, and the nearest double
  // is 2^63, so multiplying it by 1.0 already shows 9.223372036854776e18. Likewise 0.0 * -1
  // becomes 0.0 * -1.0, whose sign is negative, hence -0.0.
  return {
      // Any Float operand makes the result a Float; the Int is converted first.
      {"IntDivideFloat", integer(7), Op::Divide, floating(2.0), "Number(Float(3.5))"},
      {"IntPlusFloat", integer(1), Op::Add, floating(0.5), "Number(Float(1.5))"},
      {"FloatMinusInt", floating(0.5), Op::Subtract, integer(3), "Number(Float(-2.5))"},
      {"FloatTimesIntStaysFloat", floating(0.5), Op::Multiply, integer(4), "Number(Float(2.0))"},
      {"FloatDivideByIntZeroIsInfinity", floating(1.0), Op::Divide, integer(0),
       "Number(Float(inf))"},
      {"NegativeFloatDivideByIntZero", floating(-1.0), Op::Divide, integer(0),
       "Number(Float(-inf))"},
      {"IntZeroDivideByFloatZeroIsNaN", integer(0), Op::Divide, floating(0.0),
       "Number(Float(NaN))"},
      {"IntDivideByNegativeZero", integer(1), Op::Divide, floating(-0.0), "Number(Float(-inf))"},
      // 2^53 + 1 has no double; it rounds to even, 2^53.
      {"LargeIntRoundsToNearestDouble", integer(kTwo53 + 1), Op::Add, floating(0.0),
       "Number(Float(9007199254740992.0))"},
      {"IntMaxConvertsToTwoToThe63", integer(kMax), Op::Multiply, floating(1.0),
       "Number(Float(9.223372036854776e18))"},

      // Float with Float is plain IEEE 754 arithmetic.
      {"FloatAddRoundsToNearest", floating(0.1), Op::Add, floating(0.2),
       "Number(Float(0.30000000000000004))"},
      {"FloatDivideByZero", floating(1.0), Op::Divide, floating(0.0), "Number(Float(inf))"},
      {"FloatZeroDivideByZeroIsNaN", floating(0.0), Op::Divide, floating(0.0),
       "Number(Float(NaN))"},
      {"InfinityMinusInfinityIsNaN", floating(kInf), Op::Subtract, floating(kInf),
       "Number(Float(NaN))"},
      {"NaNPropagates", floating(kNaN), Op::Add, integer(1), "Number(Float(NaN))"},
      {"NegativeZerosAddToNegativeZero", floating(-0.0), Op::Add, floating(-0.0),
       "Number(Float(-0.0))"},
      {"ZeroPlusNegativeZeroIsZero", floating(0.0), Op::Add, floating(-0.0), "Number(Float(0.0))"},
      {"ZeroTimesMinusOneIsNegativeZero", floating(0.0), Op::Multiply, integer(-1),
       "Number(Float(-0.0))"},
      {"FloatOverflowsToInfinity", floating(1e308), Op::Multiply, floating(10.0),
       "Number(Float(inf))"},
  };
}

// Runs each row even after one has failed, since EXPECT_EQ records a failure and goes on. A single
// run therefore reports all the broken rows of a table.
void check(const std::vector<BinaryCase>& cases) {
  for (const BinaryCase& c : cases) {
    // Adds the row's name to a failure message. Without it a mismatch would show only two strings
    // and the line in this loop, which is the same for all rows.
    SCOPED_TRACE(c.name);
    // The operation runs inside the lambda so that `outcome` can turn an error into text. Called
    // outside it, a row that expects a failure would end the test with an exception instead of
    // being compared.
    EXPECT_EQ(outcome([&] { return binary_operation(c.left, c.op, c.right); }), c.expected);
  }
}

TEST(BinaryOperation, JoinsStringsAndRefusesOtherKinds) {
  check(joining_and_kind_cases());
}

TEST(BinaryOperation, IntegersWrapAndDivideTowardZero) {
  check(integer_cases());
}

TEST(BinaryOperation, AnyFloatGivesIeeeFloat) {
  check(float_cases());
}

// ---------------------------------------------------------------------------------------------
// Equality

struct EqualityCase {
  std::string name;
  Value left;
  Value right;
  std::string expected;
};

// The left operand picks the rule and the message, so swapping sides can change the outcome: Null
// against true is false, while true against Null fails. Numbers of different kinds are a plain
// false, not a failure, so Int 1 and Float 1.0 are unequal.
std::vector<EqualityCase> equality_cases() {
  const std::string yes = "Boolean(true)";
  const std::string no = "Boolean(false)";
  // Shared by several rows, so that a function can be compared with itself. Two separate functions
  // would not show that even the same object is refused rather than found equal.
  const Value fn = function_value();
  // One object on both sides: equality looks at content, never at identity.
  const Value nan_vector = vec({integer(1), floating(kNaN)});
  // Compared with itself in a row below. A shortcut that called two references to one vector equal
  // would answer true there and hide the failure its element must cause; `nan_vector` guards the
  // same point with a false.
  const Value fn_vector = vec({fn});
  return {
      // Null equals only Null and never fails, whatever is on the right.
      {"NullEqualsNull", null(), null(), yes},
      {"NullVsBoolean", null(), boolean(true), no},
      {"NullVsInt", null(), integer(5), no},
      {"NullVsString", null(), str(""), no},
      {"NullVsVector", null(), vec({}), no},
      {"NullVsFunction", null(), fn, no},

      {"BooleansEqual", boolean(true), boolean(true), yes},
      {"FalseEqualsFalse", boolean(false), boolean(false), yes},
      {"BooleansDiffer", boolean(true), boolean(false), no},
      {"BooleanVsNullFails", boolean(true), null(),
       fails("Expected other item to be Value::Boolean")},
      {"BooleanVsIntFails", boolean(false), integer(0),
       fails("Expected other item to be Value::Boolean")},

      {"StringsEqual", str("abc"), str("abc"), yes},
      {"StringsDiffer", str("abc"), str("abd"), no},
      {"StringPrefixDiffers", str("a"), str(std::string("a\0", 2)), no},
      {"StringsCompareBytesPastNul", str(std::string("a\0b", 3)), str(std::string("a\0c", 3)), no},
      // No normalisation: a precomposed letter and its decomposed form are different texts.
      {"StringsAreNotNormalised", str("\xc3\xa9"), str("e\xcc\x81"), no},
      {"StringVsNullFails", str("a"), null(), fails("Expected other item to be Value::String")},

      {"IntsEqual", integer(-3), integer(-3), yes},
      {"IntsDiffer", integer(1), integer(2), no},
      // Compared as integers, not through doubles where both would be 2^53.
      {"IntsDifferBeyondDoublePrecision", integer(kTwo53), integer(kTwo53 + 1), no},
      {"IntVsEqualFloatIsFalse", integer(1), floating(1.0), no},
      {"FloatVsEqualIntIsFalse", floating(1.0), integer(1), no},
      {"IntZeroVsFloatZeroIsFalse", integer(0), floating(0.0), no},
      {"FloatsEqual", floating(2.5), floating(2.5), yes},
      {"NaNUnequalToNaN", floating(kNaN), floating(kNaN), no},
      {"NegativeZeroEqualsZero", floating(-0.0), floating(0.0), yes},
      {"InfinitiesEqual", floating(kInf), floating(kInf), yes},
      {"NumberVsNullFails", integer(5), null(), fails("Expected other item to be Value::Number")},
      {"FloatVsStringFails", floating(1.0), str("1"),
       fails("Expected other item to be Value::Number")},

      {"EmptyVectorsEqual", vec({}), vec({}), yes},
      {"VectorsEqualPairwise", vec({integer(1), str("x")}), vec({integer(1), str("x")}), yes},
      {"NestedVectorsEqual", vec({vec({integer(1)})}), vec({vec({integer(1)})}), yes},
      {"NestedVectorsDifferByNumberKind", vec({vec({integer(1)})}), vec({vec({floating(1.0)})}),
       no},
      // Lengths first: these element pairs would fail if they were compared.
      {"LengthMismatchIsFalseWithoutComparing", vec({boolean(true)}), vec({null(), null()}), no},
      {"LengthMismatchIgnoresFunctions", vec({fn}), vec({}), no},
      {"FirstFailingPairFails", vec({boolean(true), integer(1)}), vec({null(), integer(1)}),
       fails("Expected other item to be Value::Boolean")},
      {"FailureAfterEqualPairs", vec({integer(1), boolean(true)}), vec({integer(1), null()}),
       fails("Expected other item to be Value::Boolean")},
      // The first unequal pair ends the comparison before the failing pair is reached.
      {"UnequalPairStopsBeforeFailingPair", vec({integer(1), boolean(true)}),
       vec({integer(2), null()}), no},
      {"NestedFunctionsFail", vec({vec({fn})}), vec({vec({fn})}),
       fails("Cannot perform PartialEq for Value::Fn")},
      {"VectorVsIntFails", vec({}), integer(0), fails("Expected other item to be Value::Vector")},
      {"VectorHoldingNaNUnequalToItself", nan_vector, nan_vector, no},
      {"VectorHoldingFunctionFailsAgainstItself", fn_vector, fn_vector,
       fails("Cannot perform PartialEq for Value::Fn")},

      {"FunctionVsItselfFails", fn, fn, fails("Cannot perform PartialEq for Value::Fn")},
      {"FunctionVsNullFails", fn, null(), fails("Cannot perform PartialEq for Value::Fn")},
      {"FunctionVsIntFails", fn, integer(1), fails("Cannot perform PartialEq for Value::Fn")},
  };
}

// Takes the rows through `values_equal` in one direction only. A rule for the opposite order needs
// a row of its own, as with Int against Float and Float against Int.
TEST(Equality, DecidedByLeftVariant) {
  for (const EqualityCase& c : equality_cases()) {
    SCOPED_TRACE(c.name);
    // `values_equal` gives a bool, which is wrapped in a Value so that successes and failures both
    // reach the comparison as text from `outcome`.
    EXPECT_EQ(outcome([&] { return Value::boolean(values_equal(c.left, c.right)); }), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Comparison

struct ComparisonCase {
  std::string name;
  Value left;
  Value right;
  // "after" (left > right), "before" (left < right), "neither", or a failure.
  std::string expected;
};

// Where `left` stands relative to `right` according to both operators together.
std::string order_of(const Value& left, const Value& right) {
  // Both operators are evaluated for each pair, so a single row checks `greater_than` and
  // `less_than` against each other as well as against the expected order.
  const std::string after = outcome([&] { return Value::boolean(greater_than(left, right)); });
  const std::string before = outcome([&] { return Value::boolean(less_than(left, right)); });
  // A failure must be caught before the tests for "Boolean(true)" below. Otherwise its text would
  // match neither and the pair would pass for "neither".
  if (after.starts_with("KivError") || before.starts_with("KivError")) {
    // When both operators fail alike, the shared message stands for the pair and can equal the
    // text from `fails`. If just one fails, or the messages differ, the joined text matches no row
    // and shows both halves in the report.
    return after == before ? after : after + " but " + before;
  }
  const bool gt = after == "Boolean(true)";
  const bool lt = before == "Boolean(true)";
  // No row expects "both". It exists so that two operators contradicting each other show up as a
  // mismatch instead of being read as "after".
  if (gt && lt) return "both";
  return gt ? "after" : lt ? "before" : "neither";
}

// The order here is finer than equality in some places and coarser in others. 0.0 and -0.0 are
// equal but ordered, while Int 1 and Float 1.0 are unequal yet neither comes first. So "neither"
// must not be taken to mean equal, nor the reverse.
std::vector<ComparisonCase> comparison_cases() {
  const std::string not_numbers =
      fails("Both left-hand and right-hand side values must be a number");
  // A double is a NaN when all its exponent bits are set and its fraction is not zero. The top bit
  // is the sign, and the `_payload` variants differ from their partners only in the lowest
  // fraction bit.
  const double positive_nan = from_bits(0x7ff8000000000000);
  const double positive_nan_payload = from_bits(0x7ff8000000000001);
  // With the sign bit set, the order runs backwards through the bit patterns: the NaN with the
  // larger payload comes first. So `negative_nan_payload` stands before `negative_nan`, and both
  // stand below negative infinity.
  const double negative_nan = from_bits(0xfff8000000000000);
  const double negative_nan_payload = from_bits(0xfff8000000000001);
  // The largest finite double, so its negation is the closest finite neighbour of negative
  // infinity and the tightest check that the infinity still comes first.
  const double max = std::numeric_limits<double>::max();
  // The smallest double above zero. An implementation that flushed such values to zero would
  // report "neither" against 0.0 instead of "after".
  const double denormal = std::numeric_limits<double>::denorm_min();
  // In mixed pairs the Int is rounded to a double first. kTwo53 + 1 becomes 2^53 and ties with it,
  // kTwo53 + 2 is exact and comes after, and kMax becomes 2^63 and ties with that.
  return {
      {"IntGreater", integer(2), integer(1), "after"},
      {"IntsEqualNeither", integer(1), integer(1), "neither"},
      {"IntComparisonIsSigned", integer(-1), integer(1), "before"},
      {"IntMinBeforeMax", integer(kMin), integer(kMax), "before"},
      // Two Ints never pass through doubles, where these two would be equal.
      {"IntsBeyondDoublePrecision", integer(kTwo53 + 1), integer(kTwo53), "after"},

      {"FloatGreater", floating(1.5), floating(1.25), "after"},
      {"NegativeFloatsOrdered", floating(-2.0), floating(-1.0), "before"},
      {"NegativeFloatsOrderedReversed", floating(-1.0), floating(-2.0), "after"},
      {"ZeroAfterNegativeZero", floating(0.0), floating(-0.0), "after"},
      {"NegativeZeroBeforeZero", floating(-0.0), floating(0.0), "before"},
      {"DenormalAfterZero", floating(denormal), floating(0.0), "after"},
      {"NegativeInfinityFirstOfNumbers", floating(-kInf), floating(-max), "before"},
      {"PositiveNaNAfterInfinity", floating(positive_nan), floating(kInf), "after"},
      {"NegativeNaNBeforeNegativeInfinity", floating(negative_nan), floating(-kInf), "before"},
      {"SameNaNNeither", floating(positive_nan), floating(positive_nan), "neither"},
      {"PositiveNaNsOrderedByPayload", floating(positive_nan_payload), floating(positive_nan),
       "after"},
      {"NegativeNaNsOrderedByPayloadReversed", floating(negative_nan_payload),
       floating(negative_nan), "before"},

      {"IntVsEqualFloatNeither", integer(1), floating(1.0), "neither"},
      {"FloatVsEqualIntNeither", floating(1.0), integer(1), "neither"},
      {"FloatAfterInt", floating(1.5), integer(1), "after"},
      {"IntZeroAfterNegativeZero", integer(0), floating(-0.0), "after"},
      {"IntBeforePositiveNaN", integer(kMax), floating(positive_nan), "before"},
      // 2^53 + 1 converts to exactly 2^53.
      {"IntJustAboveTwoTo53NotGreater", integer(kTwo53 + 1), floating(9007199254740992.0),
       "neither"},
      {"IntTwoAboveTwoTo53Greater", integer(kTwo53 + 2), floating(9007199254740992.0), "after"},
      {"IntMaxConvertsToTwoTo63", integer(kMax), floating(9223372036854775808.0), "neither"},

      {"NullVsIntFails", null(), integer(1), not_numbers},
      {"IntVsNullFails", integer(1), null(), not_numbers},
      {"BooleansFail", boolean(true), boolean(false), not_numbers},
      {"StringsFail", str("b"), str("a"), not_numbers},
      {"VectorsFail", vec({integer(2)}), vec({integer(1)}), not_numbers},
      {"FloatVsFunctionFails", floating(1.0), function_value(), not_numbers},
  };
}

// Compares the combined answer from `order_of`, so a wrong result from either operator fails the
// row.
TEST(Comparison, FollowsTotalOrder) {
  for (const ComparisonCase& c : comparison_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order_of(c.left, c.right), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Not

TEST(LogicalNot, InvertsBooleans) {
  EXPECT_EQ(render(logical_not(boolean(true))), "Boolean(false)");
  EXPECT_EQ(render(logical_not(boolean(false))), "Boolean(true)");
}

// There is no notion of truthiness: 0, 1, Null and the string "true" are refused just like a
// vector or function. The vector holding a boolean shows that elements are not looked into.
TEST(LogicalNot, RefusesEveryOtherVariant) {
  for (const Value& value : {null(), integer(0), integer(1), floating(0.0), str("true"),
                             vec({boolean(true)}), function_value()}) {
    // The values have no names here, so the rendering of each one identifies it in a failure
    // message.
    SCOPED_TRACE(render(value));
    EXPECT_EQ(outcome([&] { return logical_not(value); }),
              fails("The not expression must be used on a boolean value"));
  }
}

}  // namespace
}  // namespace kiv
