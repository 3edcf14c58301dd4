// Values: the only data a Kiv program handles.
//
// A Value is a 16-byte immutable tagged union: Null, Boolean, String, Number, Vector, Function.
// Scalars (null, booleans, integers, floats) live inside it, so making, copying and dropping one
// allocates nothing and counts nothing: arithmetic and comparisons, the bulk of a run, never
// touch the heap. Strings, vectors and functions live in a HeapValue behind an intrusive atomic
// reference count, which the Value holds. Nothing ever changes a heap value after it is made, so
// one can at once be a variable, an element of several vectors, a literal inside many syntax
// trees and the result of an evaluation, on any number of threads, and copying it is one
// increment. A vector's elements are Values, and since an element exists before its vector,
// values never form cycles.
//
// Every vector records its height (1 + its tallest element; scalars are 1), so walks over a value
// are bounded by kMaxHeight without looking inside it, and its unfolded size: the bytes it would
// take with every shared element copied out, which is what converting or rendering it must make.
// A vector holding the same vector twice, forty times over, is tiny but unfolds to terabytes:
// those walks check the unfolded size first and refuse what they could never finish.
//
// Every heap value counts the bytes it holds against the process's memory limit (memory.hpp)
// when it is made, and uncounts them when it is freed.
//
// Numbers keep their kind: Int(1) and Float(1.0) are different values and are not equal.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/limits.hpp"
#include "kiv/memory.hpp"
#include "kiv/ref.hpp"

namespace kiv {

class HeapValue;
class KivFn;
using FunctionRef = Ref<const KivFn>;

struct Null {};
struct Float {
  double value;
};
struct Int {
  std::int64_t value;
};
using Numeric = std::variant<Float, Int>;

class Value final {
 public:
  // The variants, in their order: Null, Boolean, String, Number, Vector, Function.
  enum class Kind : std::uint8_t { Null, Boolean, String, Number, Vector, Function };

  Value() noexcept = default;  // Null
  // Copies and moves go word by word, never as one 16-byte block: a value just made is two
  // word-sized stores, and a wider load of them cannot be forwarded from the stores, which
  // stalls every register-to-register move of an evaluation.
  Value(const Value& other) noexcept : bits_{other.bits_.tag, other.bits_.payload} { retain(); }
  Value(Value&& other) noexcept : bits_{other.bits_.tag, other.bits_.payload} {
    other.bits_.tag = 0;
  }
  Value& operator=(const Value& other) noexcept {
    Value copy(other);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    Value taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~Value() { release(); }
  void swap(Value& other) noexcept {
    std::swap(bits_.tag, other.bits_.tag);
    std::swap(bits_.payload.integer, other.bits_.payload.integer);
  }

  static Value null() noexcept { return {}; }
  static Value boolean(bool b) noexcept { return Value(Kind::Boolean, false, {.integer = b}); }
  static Value integer(std::int64_t n) noexcept {
    return Value(Kind::Number, false, {.integer = n});
  }
  static Value floating(double x) noexcept { return Value(Kind::Number, true, {.floating = x}); }
  static Value string(std::string text);
  // Precondition: `height` is vector_height(items); callers check it against kMaxHeight first.
  static Value vector(std::vector<Value> items, std::uint32_t height);
  static Value function(FunctionRef function);

  // The height a vector of `items` would have: 1 + the tallest item.
  static std::uint32_t vector_height(const std::vector<Value>& items) noexcept;

  Kind kind() const noexcept { return static_cast<Kind>(bits_.tag & 0xff); }
  bool is_int() const noexcept { return bits_.tag == kIntTag; }
  bool is_float() const noexcept { return bits_.tag == kFloatTag; }
  std::uint32_t height() const noexcept;

  // The bytes of the value with every shared part copied out (saturating), counting the slot
  // the value itself takes.
  std::uint64_t unfolded_bytes() const noexcept;

  // Accessors; each requires the matching kind (asserted in debug builds).
  bool as_boolean() const noexcept {
    assert(kind() == Kind::Boolean);
    return bits_.payload.integer != 0;
  }
  std::int64_t as_int() const noexcept {
    assert(is_int());
    return bits_.payload.integer;
  }
  double as_float() const noexcept {
    assert(is_float());
    return bits_.payload.floating;
  }
  Numeric as_number() const noexcept {
    assert(kind() == Kind::Number);
    if (is_float()) return Float{bits_.payload.floating};
    return Int{bits_.payload.integer};
  }
  const std::string& as_string() const noexcept;
  const std::vector<Value>& as_vector() const noexcept;
  const KivFn& as_function() const noexcept;

  // The heap object behind a string, vector or function, or null for a scalar: what makes two
  // values the very same object rather than equal ones.
  const HeapValue* heap() const noexcept { return is_heap(kind()) ? bits_.payload.heap : nullptr; }

  // A value as two machine words, for a store slot that publishes them with atomic stores.
  struct Words {
    std::uint64_t tag;
    std::uint64_t payload;
  };
  // Hands this value's reference over to the words; the value is left Null.
  Words into_words() && noexcept;
  // Takes over the reference that `words` carry.
  static Value from_words(Words words) noexcept;
  // A new reference to the value that `words` hold, which someone else keeps alive meanwhile.
  static Value copy_of_words(Words words) noexcept {
    Value copy = from_words(words);
    copy.retain();
    return copy;
  }
  // Whether the words hold a heap value, which a reader must count before it can keep it.
  static bool words_on_heap(Words words) noexcept {
    return is_heap(static_cast<Kind>(words.tag & 0xff));
  }

 private:
  // Every member fills all eight bytes (a boolean is the integer 0 or 1), so a value's words are
  // always fully defined.
  union Payload {
    std::int64_t integer;
    double floating;
    const HeapValue* heap;
  };
  // The tag is the kind in its low byte and whether a number is a Float in the next.
  struct Bits {
    std::uint64_t tag = 0;
    Payload payload{.integer = 0};
  };
  static constexpr std::uint64_t kIntTag = static_cast<std::uint64_t>(Kind::Number);
  static constexpr std::uint64_t kFloatTag = kIntTag | (std::uint64_t{1} << 8);

  static constexpr bool is_heap(Kind kind) noexcept {
    return kind == Kind::String || kind == Kind::Vector || kind == Kind::Function;
  }
  Value(Kind kind, bool is_float, Payload payload) noexcept
      : bits_{static_cast<std::uint64_t>(kind) | (std::uint64_t{is_float} << 8), payload} {}
  // Takes over the first reference to a heap value just made.
  explicit Value(const HeapValue* adopted) noexcept;

  void retain() const noexcept;
  void release() noexcept;

  Bits bits_;
};

static_assert(sizeof(Value) == 16, "a value is a tag and one word");

using VectorItems = std::vector<Value>;

// A function a Kiv program can call. Function objects are immutable and shared: every Fn
// statement, Function value and store entry made from one binding holds the same object.
class KivFn : public RefCounted<KivFn> {
 public:
  virtual ~KivFn() = default;
  // Appends the object's debug rendering.
  virtual void debug(std::string& out) const = 0;
  // Calls the function with one argument. The core catches nothing, so whatever this throws
  // (KivError, std::bad_alloc, a host's own exception type) passes through and ends the run.
  virtual Value call(Value argument) const = 0;
};

// The shared part of a string, a vector or a function value.
class HeapValue final : public RefCounted<HeapValue> {
 public:
  using Payload = std::variant<std::string, VectorItems, FunctionRef>;

  // Builds the payload in place as a T and counts its memory; throws MemoryLimitExceeded when
  // that would pass the limit.
  template <class T>
  HeapValue(std::in_place_type_t<T> kind, T&& payload, std::uint32_t height, std::uint64_t unfolded)
      : payload_(kind, std::forward<T>(payload)), height_(height), unfolded_(unfolded) {
    hold_memory(footprint());
  }
  ~HeapValue() { free_memory(footprint()); }

  const Payload& payload() const noexcept { return payload_; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint64_t unfolded_bytes() const noexcept { return unfolded_; }

  // The bytes this object holds itself: the object, a long string's text, a vector's slots.
  std::size_t footprint() const noexcept {
    if (const std::string* text = std::get_if<std::string>(&payload_)) {
      // A short text lives inside the string object itself.
      const char* data = text->data();
      const bool inline_text = data >= reinterpret_cast<const char*>(text) &&
                               data < reinterpret_cast<const char*>(text + 1);
      return sizeof(HeapValue) + (inline_text ? 0 : text->capacity() + 1);
    }
    if (const VectorItems* items = std::get_if<VectorItems>(&payload_)) {
      return sizeof(HeapValue) + items->capacity() * sizeof(Value);
    }
    return sizeof(HeapValue);
  }

 private:
  Payload payload_;
  std::uint32_t height_;
  std::uint64_t unfolded_;
};

inline Value::Value(const HeapValue* adopted) noexcept {
  bits_.payload.heap = adopted;
  // In the order of HeapValue::Payload's alternatives.
  constexpr Kind kKinds[] = {Kind::String, Kind::Vector, Kind::Function};
  bits_.tag = static_cast<std::uint64_t>(kKinds[adopted->payload().index()]);
}

inline Value::Words Value::into_words() && noexcept {
  std::uint64_t payload = 0;
  std::memcpy(&payload, &bits_.payload, sizeof payload);
  const Words words{bits_.tag, payload};
  bits_ = Bits{};
  return words;
}

inline Value Value::from_words(Words words) noexcept {
  Payload payload{};
  std::memcpy(&payload, &words.payload, sizeof payload);
  return Value(static_cast<Kind>(words.tag & 0xff), ((words.tag >> 8) & 1) != 0, payload);
}

inline void Value::retain() const noexcept {
  if (is_heap(kind())) bits_.payload.heap->retain();
}

inline void Value::release() noexcept {
  if (is_heap(kind())) bits_.payload.heap->release();
}

inline std::uint32_t Value::height() const noexcept {
  return kind() == Kind::Vector ? bits_.payload.heap->height() : 1;
}

inline std::uint64_t Value::unfolded_bytes() const noexcept {
  return is_heap(kind()) ? saturating_add(sizeof(Value), bits_.payload.heap->unfolded_bytes())
                         : sizeof(Value);
}

inline const std::string& Value::as_string() const noexcept {
  assert(kind() == Kind::String);
  return *std::get_if<std::string>(&bits_.payload.heap->payload());
}

inline const VectorItems& Value::as_vector() const noexcept {
  assert(kind() == Kind::Vector);
  return *std::get_if<VectorItems>(&bits_.payload.heap->payload());
}

inline const KivFn& Value::as_function() const noexcept {
  assert(kind() == Kind::Function);
  return **std::get_if<FunctionRef>(&bits_.payload.heap->payload());
}

// Debug renderings: `Null`, `Boolean(true)`, `String("x")`, `Number(Int(-3))`,
// `Number(Float(1.0))`, `Vector([...])`, `Function(<the object's debug output>)`.
void render(const Value& value, std::string& out);
void render(const Numeric& number, std::string& out);
std::string render(const Value& value);

// How measure_unfolded() sizes the parts of a value.
struct PartSizes {
  // Any value but a vector; a string is measured once, however often it appears.
  std::uint64_t (*leaf)(const Value& value);
  // A vector of `count` items, without the items.
  std::uint64_t (*vector)(std::size_t count);
};

// The size of `value` with every shared part counted wherever it appears (saturating), worked
// out in time proportional to its distinct parts and counted on the thread's work meter: what a
// walk that writes every part out (a rendering, a conversion) will make, for its caller to check
// before it starts something that sharing makes huge.
std::uint64_t measure_unfolded(const Value& value, PartSizes sizes);

// The bytes render() appends for `value`, measured so.
std::uint64_t rendered_size(const Value& value);

}  // namespace kiv
