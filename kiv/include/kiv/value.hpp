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
// are bounded by kMaxHeight without looking inside it. Null, true, false and the small integers
// are preallocated: the most common results of an evaluation cost no allocation.
//
// Numbers keep their kind: Int(1) and Float(1.0) are different values and are not equal.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

  // Accessors; each requires the matching kind (asserted in debug builds).
  bool as_boolean() const noexcept { return payload_as<bool>(Kind::Boolean); }
  const std::string& as_string() const noexcept { return payload_as<std::string>(Kind::String); }
  const Numeric& as_number() const noexcept { return payload_as<Numeric>(Kind::Number); }
  const VectorItems& as_vector() const noexcept { return payload_as<VectorItems>(Kind::Vector); }
  const KivFn& as_function() const noexcept { return *payload_as<FunctionRef>(Kind::Function); }

  // Builds the payload in place as a T.
  template <class T>
  Value(std::in_place_type_t<T> kind, T&& payload, std::uint32_t height)
      : payload_(kind, std::forward<T>(payload)), height_(height) {}

 private:
  template <class T>
  const T& payload_as([[maybe_unused]] Kind expected) const noexcept {
    assert(kind() == expected && "value accessor used on a value of another kind");
    return *std::get_if<T>(&payload_);
  }

  Payload payload_;
  std::uint32_t height_;
};

// Debug renderings: `Null`, `Boolean(true)`, `String("x")`, `Number(Int(-3))`,
// `Number(Float(1.0))`, `Vector([...])`, `Function(<the object's debug output>)`.
void render(const Value& value, std::string& out);
void render(const Numeric& number, std::string& out);
std::string render(const Value& value);

}  // namespace kiv
