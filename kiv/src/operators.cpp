#include "kiv/operators.hpp"

#include <cstdint>

#include "absl/container/flat_hash_set.h"
#include "kiv/error.hpp"
#include "kiv/limits.hpp"
#include "kiv/memory.hpp"
#include "kiv/work.hpp"
#include "texts.hpp"

namespace kiv {
namespace {

// Any of the four on Ints: add, subtract and multiply wrap (wrapping_int_operation()); divide
// truncates, and fails on a zero divisor and on INT64_MIN / -1 instead.
std::int64_t int_operation(std::int64_t a, BinaryOperator op, std::int64_t b) {
  if (op != BinaryOperator::Divide) return wrapping_int_operation(a, op, b);
  switch (int_division_refusal(a, b)) {
    case DivisionRefusal::ByZero:
      throw KivError(texts::kDivideByZero);
    case DivisionRefusal::Overflow:
      throw KivError(texts::kDivideOverflow);
    case DivisionRefusal::None:
      break;
  }
  return int_division(a, b);
}

// The double nearest to a number.
double as_double(const Value& n) {
  return n.is_int() ? int_as_double(n.as_int()) : n.as_float();
}

Value numeric_operation(const Value& left, BinaryOperator op, const Value& right) {
  if (left.is_int() && right.is_int()) {
    return Value::integer(int_operation(left.as_int(), op, right.as_int()));
  }
  return Value::floating(float_operation(as_double(left), op, as_double(right)));
}

bool numbers_equal(const Value& left, const Value& right) {
  if (left.is_int() && right.is_int()) return ints_equal(left.as_int(), right.as_int());
  if (left.is_int() || right.is_int()) return kIntEqualsFloat;
  return floats_equal(left.as_float(), right.as_float());
}

// Return -1, 0 or 1 as `left` comes before, with or after `right`.
int compare_numbers(const Value& left, const Value& right) {
  if (left.kind() != Value::Kind::Number || right.kind() != Value::Kind::Number) {
    throw KivError(texts::kComparedNotNumbers);
  }
  std::int64_t x = 0;
  std::int64_t y = 0;
  if (left.is_int() && right.is_int()) {
    x = left.as_int();
    y = right.as_int();
  } else {
    x = total_order_key(as_double(left));
    y = total_order_key(as_double(right));
  }
  return (x > y) - (x < y);
}

[[noreturn]] void other_variant(const char* expected) {
  throw KivError(std::string(texts::kOtherVariantExpected) + expected);
}

// Appends `text` to `out`, counting the work: joining gigabytes takes long enough to need the
// periodic check in between.
void append_counting_work(std::string& out, std::string_view text) {
  for_each_piece_counted(text, [&out](std::string_view piece) { out += piece; });
}

}  // namespace

Value binary_operation_in_full(const Value& left, BinaryOperator op, const Value& right) {
  if (left.kind() == Value::Kind::String) {
    if (right.kind() != Value::Kind::String) throw KivError(texts::kUnknownOperandTypes);
    if (op != BinaryOperator::Add) throw KivError(texts::kStringOperatorNotAdd);
    const std::size_t size = left.as_string().size() + right.as_string().size();
    ensure_memory_for(size);
    std::string joined;
    joined.reserve(size);
    append_counting_work(joined, left.as_string());
    append_counting_work(joined, right.as_string());
    return Value::string(std::move(joined));
  }
  if (left.kind() == Value::Kind::Number && right.kind() == Value::Kind::Number) {
    return numeric_operation(left, op, right);
  }
  throw KivError(texts::kUnknownOperandTypes);
}

namespace {

// One comparison by the equality rule. Values may share elements, and a vector holding the same
// vector twice, forty times over, has 2^40 elements unfolded: so vector pairs found equal are
// remembered, and meeting one again answers at once. Only equal pairs need remembering: the
// first unequal pair or failure ends the whole comparison. Identity is no shortcut, since a
// vector holding NaN is unequal to itself and one holding a function cannot be compared.
//
// A pair can only be met twice if one of its vectors is reached along two paths, and then that
// vector has two holders. So a pair is remembered when either side has more than one holder,
// and the comparison costs time in proportion to the distinct pairs it meets, while vectors held
// once (most of them) cost no lookup. Holders can only be added or dropped by others while it
// runs, never below the paths from the two values compared, which stay held throughout.
class Comparison {
 public:
  bool equal(const Value& left, const Value& right) {
    if (!equality_compares(left.kind(), right.kind())) [[unlikely]]
      refuse(left.kind());
    switch (left.kind()) {
      case Value::Kind::Null:
        return right.kind() == Value::Kind::Null;
      case Value::Kind::Boolean:
        return left.as_boolean() == right.as_boolean();
      case Value::Kind::String:
        return strings_equal(left.as_string(), right.as_string());
      case Value::Kind::Number:
        return numbers_equal(left, right);
      case Value::Kind::Vector:
        return vectors_equal(left, right);
      case Value::Kind::Function:
        break;
    }
    return false;
  }

 private:
  // Fails a comparison that equality_compares refuses, in the words of the left value's kind.
  [[noreturn, gnu::noinline]] static void refuse(Value::Kind left) {
    switch (left) {
      case Value::Kind::Boolean:
        other_variant("Value::Boolean");
      case Value::Kind::String:
        other_variant("Value::String");
      case Value::Kind::Number:
        other_variant("Value::Number");
      case Value::Kind::Vector:
        other_variant("Value::Vector");
      case Value::Kind::Null:
      case Value::Kind::Function:
        break;
    }
    throw KivError(texts::kFunctionsNotComparable);
  }

  [[gnu::noinline]] bool strings_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    if (a.size() > kBytesPerUnit) count_work(meter(), a.size() / kBytesPerUnit);
    return a == b;
  }

  [[gnu::noinline]] bool vectors_equal(const Value& left, const Value& right) {
    const VectorItems& a = left.as_vector();
    const VectorItems& b = right.as_vector();
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // The outermost pair is met once, whoever else holds it.
    const bool remembered = depth_ > 0 && (shared(left) || shared(right));
    if (remembered && known_equal(left, right)) return true;
    ensure_stack_headroom();
    count_work(meter(), a.size());
    ++depth_;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i])) return false;
    }
    --depth_;
    if (remembered) remember_equal(left, right);
    return true;
  }

  static bool shared(const Value& vector) noexcept { return vector.heap()->use_count() > 1; }

  detail::WorkMeter& meter() {
    if (!meter_) meter_ = &work_meter();
    return *meter_;
  }

  // Out of the recursive frames above, which every level of a deep walk pays for.
  [[gnu::noinline]] bool known_equal(const Value& left, const Value& right) const {
    return equal_pairs_.contains(std::pair(left.heap(), right.heap()));
  }
  [[gnu::noinline]] void remember_equal(const Value& left, const Value& right) {
    equal_pairs_.insert(std::pair(left.heap(), right.heap()));
  }

  absl::flat_hash_set<std::pair<const HeapValue*, const HeapValue*>> equal_pairs_;
  detail::WorkMeter* meter_ = nullptr;
  std::uint32_t depth_ = 0;  // Vectors entered; after a failure it no longer matters.
};

}  // namespace

bool values_equal(const Value& left, const Value& right) {
  return Comparison().equal(left, right);
}

Value logical_not(const Value& value) {
  if (value.kind() != Value::Kind::Boolean) {
    throw KivError(texts::kNotOfNonBoolean);
  }
  return Value::boolean(!value.as_boolean());
}

bool greater_than(const Value& left, const Value& right) {
  return compare_numbers(left, right) > 0;
}

bool less_than(const Value& left, const Value& right) {
  return compare_numbers(left, right) < 0;
}

}  // namespace kiv
