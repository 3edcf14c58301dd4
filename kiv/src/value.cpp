/*
 * Builds the values that live on the heap, and renders or measures values of any kind. Each heap
 * value is made with its height and its unfolded size, the latter summed from what its items
 * already report, so no deep walk is needed to build one. Measuring visits a shared part once,
 * whereas rendering writes it out at each appearance; rendered_size() uses the first to tell how
 * long the second's text will be.
 */
#include "kiv/value.hpp"

#include <algorithm>
#include <string_view>

#include "absl/container/flat_hash_map.h"

#include "kiv/limits.hpp"
#include "kiv/text.hpp"
#include "kiv/work.hpp"

namespace kiv {

Value Value::string(std::string text) {
  // Read before the move below, which may leave `text` empty.
  const std::uint64_t unfolded = saturating_add(sizeof(HeapValue), text.size());
  return Value(
      make_ref<const HeapValue>(std::in_place_type<std::string>, std::move(text), 1u, unfolded)
          .detach());
}

// `height` is taken as given and must be what vector_height() returns for these items. An item
// that appears twice counts twice in the unfolded size, so nesting shared vectors can double it at
// every level; the sum saturates instead of wrapping round to a small number.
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

// An empty vector has height 1, and otherwise a vector stands one above its tallest item.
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

namespace {

// A part shared many times over is measured once and counted as often as it appears. The walk
// recurses once per level of a vector: everything but the recursion stays out of its frames.
class UnfoldedMeasure {
 public:
  explicit UnfoldedMeasure(PartSizes sizes) : sizes_(sizes) {}

  std::uint64_t of(const Value& value) {
    if (value.kind() != Value::Kind::Vector) return of_leaf(value);
    // The result is copied out at once: a later insertion may move the map's entries and leave the
    // pointer dangling.
    if (const std::uint64_t* known = find(value)) return *known;
    ensure_stack_headroom();
    const VectorItems& items = value.as_vector();
    std::uint64_t size = of_vector_frame(items.size());
    for (const Value& item : items) size = saturating_add(size, of(item));
    remember(value, size);
    return size;
  }

 private:
  [[gnu::noinline]] std::uint64_t of_leaf(const Value& value) {
    // Only strings are remembered among the leaves, since measuring one may mean reading its whole
    // text; the others are measured afresh each time.
    if (value.kind() != Value::Kind::String) return sizes_.leaf(value);
    if (const std::uint64_t* known = find(value)) return *known;
    const std::uint64_t size = sizes_.leaf(value);
    remember(value, size);
    return size;
  }

  [[gnu::noinline]] std::uint64_t of_vector_frame(std::size_t count) {
    // Counted before the items are visited, so a wide vector reaches the periodic check even if
    // its items are all cheap leaves.
    count_work(meter_, count);
    return sizes_.vector(count);
  }

  [[gnu::noinline]] const std::uint64_t* find(const Value& value) const {
    const auto found = known_.find(value.heap());
    return found == known_.end() ? nullptr : &found->second;
  }
  [[gnu::noinline]] void remember(const Value& value, std::uint64_t size) {
    known_.emplace(value.heap(), size);
  }

  PartSizes sizes_;
  detail::WorkMeter& meter_ = work_meter();
  // Keyed by address, which stays unique during the walk because the value being measured holds
  // all its parts.
  absl::flat_hash_map<const HeapValue*, std::uint64_t> known_;
};

// A string's length is counted without building its text: "a" quotes to 3 bytes, and String("a")
// takes 11. Other leaves are rendered and their text measured.
std::uint64_t rendered_leaf_size(const Value& value) {
  if (value.kind() == Value::Kind::String) {
    return saturating_add(std::string_view("String()").size(), quoted_size(value.as_string()));
  }
  std::string text;
  render(value, text);
  return text.size();
}

// "Vector([" and "])" around `count` items with ", " between them.
std::uint64_t rendered_vector_size(std::size_t count) {
  // Without the check for zero, count - 1 would wrap. Three items need two separators, so the
  // frame takes 10 + 4 = 14 bytes.
  const std::uint64_t between = count == 0 ? 0 : std::string_view(", ").size() * (count - 1);
  return std::string_view("Vector([])").size() + between;
}

}  // namespace

std::uint64_t measure_unfolded(const Value& value, PartSizes sizes) {
  return UnfoldedMeasure(sizes).of(value);
}

// The two size functions mirror the wording of render() below, so a change to that text must be
// made in them as well.
std::uint64_t rendered_size(const Value& value) {
  return measure_unfolded(value, {rendered_leaf_size, rendered_vector_size});
}

// Appends to `out` and keeps what it already holds. Recursion goes one level deeper per nested
// vector, so each level checks the stack first.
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
      count_work(work_meter(), value.as_vector().size());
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
