// Identifier: the name of a variable, either an unsigned integer (U) or a UTF-8 text (S).
//
// U(1) and S("1") are different names; texts compare byte by byte. An identifier is small and
// cheap to copy: a text is shared, immutable, and carries its hash, computed once when the name
// is made, so a store lookup only mixes in the store's own key.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/ref.hpp"

namespace kiv {

// The text of a name, its bytes kept in the same allocation as the object: a store holds one per
// variable, so the text costs no second allocation and no string object's overhead.
class IdentifierText final : public RefCounted<IdentifierText> {
 public:
  static Ref<const IdentifierText> make(std::string_view text);

  std::string_view text() const noexcept { return {bytes(), size_}; }
  std::size_t hash() const noexcept { return hash_; }

  // Frees what make() allocated, through the usual delete of a counted object.
  static void operator delete(void* object) noexcept { ::operator delete(object); }

 private:
  IdentifierText(std::string_view text, std::size_t hash) noexcept;
  const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }

  std::uint32_t size_;
  std::size_t hash_;
};

class Identifier final {
 public:
  enum class Kind { U, S };

  static Identifier number(std::uint64_t n) { return Identifier(n, nullptr); }
  static Identifier text(std::string_view s) { return Identifier(0, IdentifierText::make(s)); }

  Kind kind() const noexcept { return text_ ? Kind::S : Kind::U; }
  // Precondition: kind() == Kind::U (asserted in debug builds).
  std::uint64_t as_number() const noexcept {
    assert(kind() == Kind::U && "as_number on a text identifier");
    return number_;
  }
  // Precondition: kind() == Kind::S (asserted in debug builds).
  std::string_view as_text() const noexcept {
    assert(kind() == Kind::S && "as_text on a numeric identifier");
    return text_->text();
  }

  // A hash consistent with equality, the same in every store; stores key it themselves.
  std::size_t unkeyed_hash() const noexcept;

  // Inline, since stores compare names on every lookup: the same text object, or two numbers,
  // answer at once.
  friend bool operator==(const Identifier& a, const Identifier& b) noexcept {
    const IdentifierText* x = a.text_.get();
    const IdentifierText* y = b.text_.get();
    if (x == y) return a.number_ == b.number_;
    return x && y && x->hash() == y->hash() && x->text() == y->text();
  }

 private:
  Identifier(std::uint64_t number, Ref<const IdentifierText> text)
      : number_(number), text_(std::move(text)) {}

  // U(number_) when text_ is empty, else S(text_).
  std::uint64_t number_;
  Ref<const IdentifierText> text_;
};

// Appends `U(<decimal>)` or `S(<quoted text>)`.
void render(const Identifier& ident, std::string& out);

}  // namespace kiv
