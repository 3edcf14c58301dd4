#include "kiv/value.hpp"

#include <algorithm>

#include "kiv/limits.hpp"
#include "kiv/text.hpp"

namespace kiv {

Value Value::string(std::string text) {
  const std::uint64_t unfolded = saturating_add(sizeof(HeapValue), text.size());
  return Value(
      make_ref<const HeapValue>(std::in_place_type<std::string>, std::move(text), 1u, unfolded)
          .detach());
}

Value Value::vector(VectorItems items, std::uint32_t height) {
  std::uint64_t unfolded = sizeof(HeapValue);
  for (const Value& item : items) unfolded = saturating_add(unfolded, item.unfolded_bytes());
  return Value(
      make_ref<const HeapValue>(std::in_place_type<VectorItems>, std::move(items), height, unfolded)
          .detach());
}

Value Value::function(FunctionRef function) {
  return Value(make_ref<const HeapValue>(std::in_place_type<FunctionRef>, std::move(function), 1u,
                                         std::uint64_t{sizeof(HeapValue)})
                   .detach());
}

std::uint32_t Value::vector_height(const VectorItems& items) noexcept {
  std::uint32_t tallest = 0;
  for (const Value& item : items) tallest = std::max(tallest, item.height());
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
      for (const Value& item : value.as_vector()) {
        if (!first) out += ", ";
        first = false;
        render(item, out);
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
