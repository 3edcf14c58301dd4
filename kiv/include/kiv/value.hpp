// Values: the only data a Kiv program handles.
//
// A Value is an immutable tagged union (Null, Boolean, String, Number, Vector, Function) behind
// an intrusive atomic reference count, always held through a ValueRef. Nothing ever changes a
// value after it is made, so one value object can at once be a variable, an element of several
// vectors, a literal inside many syntax trees and the result of an evaluation, on any number of
// threads, and "copying" it is one increment. A vector's elements are handles, and since an
// element exists before its vector, values never form cycles.
//
// Every vector records its height (1 + its tallest element; scalars are 1), so walks over a value
// are bounded by kMaxHeight without looking inside it, and its unfolded size: the bytes it would
// take with every shared element copied out, which is what converting or rendering it must make.
// A vector holding the same vector twice, forty times over, is tiny but unfolds to terabytes:
// those walks check the unfolded size first and refuse what they could never finish.
//
// Every heap value counts the bytes it holds against the process's memory limit (memory.hpp)
// when it is made, and uncounts them when it is freed. Null, true, false and the small integers
// are preallocated: the most common results of an evaluation cost no allocation.
//
// Numbers keep their kind: Int(1) and Float(1.0) are different values and are not equal.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kiv/memory.hpp"
#include "kiv/ref.hpp"

namespace kiv {

class Value;
class KivFn;
using ValueRef = Ref<const Value>;
using FunctionRef = Ref<const KivFn>;

struct Null {};
struct Float {
  double value;
};
struct Int {
  std::int64_t value;
};
using Numeric = std::variant<Float, Int>;
using VectorItems = std::vector<ValueRef>;

// A function a Kiv program can call. Function objects are immutable and shared: every Fn
// statement, Function value and store entry made from one binding holds the same object.
class KivFn : public RefCounted<KivFn> {
 public:
  virtual ~KivFn() = default;
  // Appends the object's debug rendering.
  virtual void debug(std::string& out) const = 0;
  // Calls the function with one argument. The core catches nothing, so whatever this throws
  // (KivError, std::bad_alloc, a host's own exception type) passes through and ends the run.
  virtual ValueRef call(ValueRef argument) const = 0;
};

class Value final : public RefCounted<Value> {
 public:
  // The variants, in their order: Null, Boolean, String, Number, Vector, Function.
  using Payload = std::variant<Null, bool, std::string, Numeric, VectorItems, FunctionRef>;
  enum class Kind { Null, Boolean, String, Number, Vector, Function };

  static ValueRef null();
  static ValueRef boolean(bool b);
  static ValueRef string(std::string text);
  static ValueRef number(Numeric n);
  static ValueRef integer(std::int64_t n);
  static ValueRef floating(double x) { return number(Float{x}); }
  // Precondition: `height` is vector_height(items); callers check it against kMaxHeight first.
  static ValueRef vector(VectorItems items, std::uint32_t height);
  static ValueRef function(FunctionRef function);

  // The height a vector of `items` would have: 1 + the tallest item.
  static std::uint32_t vector_height(const VectorItems& items) noexcept;

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  std::uint32_t height() const noexcept { return height_; }

  // The bytes this value holds itself: the object, a long string's text, a vector's handles.
  std::size_t footprint() const noexcept;

  // The bytes of the value with every shared part copied out (saturating).
  std::uint64_t unfolded_bytes() const noexcept {
    switch (kind()) {
      case Kind::String:
        return sizeof(Value) + as_string().size();
      case Kind::Vector:
        return unfolded_;
      case Kind::Null:
      case Kind::Boolean:
      case Kind::Number:
      case Kind::Function:
        return sizeof(Value);
    }
    return sizeof(Value);
  }

  // Accessors; each requires the matching kind (asserted in debug builds).
  bool as_boolean() const noexcept { return payload_as<bool>(Kind::Boolean); }
  const std::string& as_string() const noexcept { return payload_as<std::string>(Kind::String); }
  const Numeric& as_number() const noexcept { return payload_as<Numeric>(Kind::Number); }
  const VectorItems& as_vector() const noexcept { return payload_as<VectorItems>(Kind::Vector); }
  const KivFn& as_function() const noexcept { return *payload_as<FunctionRef>(Kind::Function); }

  // Builds the payload in place as a T and counts its memory; throws MemoryLimitExceeded when
  // that would pass the limit.
  template <class T>
  Value(std::in_place_type_t<T> kind, T&& payload, std::uint32_t height,
        std::uint64_t unfolded = sizeof(Value))
      : payload_(kind, std::forward<T>(payload)), height_(height), unfolded_(unfolded) {
    hold_memory(footprint());
  }
  ~Value() { free_memory(footprint()); }

 private:
  template <class T>
  const T& payload_as([[maybe_unused]] Kind expected) const noexcept {
    assert(kind() == expected && "value accessor used on a value of another kind");
    return *std::get_if<T>(&payload_);
  }

  Payload payload_;
  std::uint32_t height_;
  std::uint64_t unfolded_;  // Vectors only: see unfolded_bytes().
};

inline std::size_t Value::footprint() const noexcept {
  if (const std::string* text = std::get_if<std::string>(&payload_)) {
    // A short text lives inside the string object itself.
    const char* data = text->data();
    const bool inline_text = data >= reinterpret_cast<const char*>(text) &&
                             data < reinterpret_cast<const char*>(text + 1);
    return sizeof(Value) + (inline_text ? 0 : text->capacity() + 1);
  }
  if (const VectorItems* items = std::get_if<VectorItems>(&payload_)) {
    return sizeof(Value) + items->capacity() * sizeof(ValueRef);
  }
  return sizeof(Value);
}

// Debug renderings: `Null`, `Boolean(true)`, `String("x")`, `Number(Int(-3))`,
// `Number(Float(1.0))`, `Vector([...])`, `Function(<the object's debug output>)`.
void render(const Value& value, std::string& out);
void render(const Numeric& number, std::string& out);
std::string render(const Value& value);

}  // namespace kiv
