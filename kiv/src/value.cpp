#include "kiv/value.hpp"

#include <algorithm>
#include <array>

#include "kiv/limits.hpp"
#include "kiv/text.hpp"

namespace kiv {
namespace {

// Made once and never released, so they stay valid for any holder during process exit.
template <class T>
const Value* immortal(T payload) {
  const Value* value = new Value(std::in_place_type<T>, std::move(payload), 1);
  value->retain();
  return value;
}

}  // namespace

ValueRef Value::null() {
  static const Value* const instance = immortal(Null{});
  return ValueRef(instance);
}

ValueRef Value::boolean(bool b) {
  static const Value* const truth = immortal(true);
  static const Value* const falsehood = immortal(false);
  return ValueRef(b ? truth : falsehood);
}

ValueRef Value::integer(std::int64_t n) {
  constexpr std::int64_t kSmallest = -5;
  constexpr std::int64_t kLargest = 256;
  static const std::array<const Value*, kLargest - kSmallest + 1> small = [] {
    std::array<const Value*, kLargest - kSmallest + 1> values{};
    for (std::int64_t i = kSmallest; i <= kLargest; ++i) {
      values[static_cast<std::size_t>(i - kSmallest)] = immortal(Numeric(Int{i}));
    }
    return values;
  }();
  if (n >= kSmallest && n <= kLargest)
    return ValueRef(small[static_cast<std::size_t>(n - kSmallest)]);
  return number(Int{n});
}

ValueRef Value::string(std::string text) {
  return make_ref<const Value>(std::in_place_type<std::string>, std::move(text), 1u);
}

ValueRef Value::number(Numeric n) {
  return make_ref<const Value>(std::in_place_type<Numeric>, std::move(n), 1u);
}

ValueRef Value::vector(VectorItems items, std::uint32_t height) {
  std::uint64_t unfolded = sizeof(Value);
  for (const ValueRef& item : items) {
    unfolded = saturating_add(unfolded, saturating_add(item->unfolded_bytes(), sizeof(ValueRef)));
  }
  return make_ref<const Value>(std::in_place_type<VectorItems>, std::move(items), height, unfolded);
}

ValueRef Value::function(FunctionRef function) {
  return make_ref<const Value>(std::in_place_type<FunctionRef>, std::move(function), 1u);
}

std::uint32_t Value::vector_height(const VectorItems& items) noexcept {
  std::uint32_t tallest = 0;
  for (const ValueRef& item : items) tallest = std::max(tallest, item->height());
  return tallest + 1;
}

void render(const Numeric& number, std::string& out) {
  std::visit(
      [&out](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Int>) {
          out += "Int(";
          out += std::to_string(n.value);
        } else {
          out += "Float(";
          append_float(n.value, out);
        }
        out += ')';
      },
      number);
}

void render(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::Null:
      out += "Null";
      return;
    case Value::Kind::Boolean:
      out += value.as_boolean() ? "Boolean(true)" : "Boolean(false)";
      return;
    case Value::Kind::String:
      out += "String(";
      append_quoted(value.as_string(), out);
      out += ')';
      return;
    case Value::Kind::Number:
      out += "Number(";
      render(value.as_number(), out);
      out += ')';
      return;
    case Value::Kind::Vector: {
      ensure_stack_headroom();
      out += "Vector([";
      bool first = true;
      for (const ValueRef& item : value.as_vector()) {
        if (!first) out += ", ";
        first = false;
        render(*item, out);
      }
      out += "])";
      return;
    }
    case Value::Kind::Function:
      out += "Function(";
      value.as_function().debug(out);
      out += ')';
      return;
  }
}

std::string render(const Value& value) {
  std::string out;
  render(value, out);
  return out;
}

}  // namespace kiv
