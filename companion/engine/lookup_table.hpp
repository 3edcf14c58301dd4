// A lookup table: a Python mapping's entries held as Kiv values, found by key with no Python and
// no GIL, exactly as the mapping would find them. A Kiv value given to a Python mapping becomes
// None, a bool, an int, a float or a str, and Python's dict finds a key equal to it: 1, 1.0 and
// True are one key, -0.0 is 0, a NaN is never found, and texts are equal by their code points.
// Keys are kept in that one form; a key no Kiv value can equal (a tuple, say) is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "kiv/value.hpp"

namespace kivkit_engine {

// A key in its one form: null, an integer (any number that is one), another number, or a text.
struct LookupKey {
  enum class Kind : std::uint8_t { Null, Integer, Number, Text };
  Kind kind = Kind::Null;
  std::int64_t bits = 0;  // the integer, or the other number's double's bits
  std::string text;

  static LookupKey null() { return {}; }
  static LookupKey integer(std::int64_t n) { return {Kind::Integer, n, {}}; }
  // The key of a float as Python finds it: an integer one, within int64, is that integer.
  // Nothing for a NaN, which no lookup finds.
  static std::optional<LookupKey> number(double x);
  static LookupKey of_text(std::string text) { return {Kind::Text, 0, std::move(text)}; }
};

// A key read where it lies (a text as a view of a block's input), for finding without a copy;
// it hashes and compares as the key it is the view of.
struct LookupKeyView {
  LookupKey::Kind kind = LookupKey::Kind::Null;
  std::int64_t bits = 0;
  std::string_view text;

  template <typename H>
  friend H AbslHashValue(H hash, const LookupKeyView& key) {
    return H::combine(std::move(hash), key.kind, key.bits, key.text);
  }
};

struct LookupKeyHash {
  using is_transparent = void;
  std::size_t operator()(const LookupKey& key) const noexcept {
    return absl::Hash<LookupKeyView>{}({key.kind, key.bits, key.text});
  }
  std::size_t operator()(const LookupKeyView& key) const noexcept {
    return absl::Hash<LookupKeyView>{}(key);
  }
};

struct LookupKeyEqual {
  using is_transparent = void;
  static LookupKeyView view(const LookupKey& key) noexcept {
    return {key.kind, key.bits, key.text};
  }
  static LookupKeyView view(const LookupKeyView& key) noexcept { return key; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    const LookupKeyView x = view(a);
    const LookupKeyView y = view(b);
    return x.kind == y.kind && x.bits == y.bits && x.text == y.text;
  }
};

// The key a Kiv value is looked up by, or nothing when it is none a mapping could hold (a vector,
// a function, a NaN): the lookup must then be left to Python, which says how it fails.
std::optional<LookupKey> key_of(const kiv::Value& value);

class LookupTable {
 public:
  // Adds an entry; a later one of an equal key replaces it, as in a dict.
  void add(LookupKey key, kiv::Value value);

  // What a key the table does not hold gives instead of failing, as a mapping's get(key,
  // default) does.
  void set_default(kiv::Value value);

  // The value of `key`: its entry's, else the default, else null.
  template <typename Key>
  const kiv::Value* find(const Key& key) const noexcept {
    const auto found = entries_.find(key);
    if (found != entries_.end()) return &found->second;
    return default_ ? &*default_ : nullptr;
  }
  // The largest of the values' sizes, as a host's result is counted against its limit.
  std::uint64_t largest_value() const noexcept { return largest_; }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  absl::flat_hash_map<LookupKey, kiv::Value, LookupKeyHash, LookupKeyEqual> entries_;
  std::optional<kiv::Value> default_;
  std::uint64_t largest_ = 0;
};

}  // namespace kivkit_engine
