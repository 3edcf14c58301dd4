#include "kiv/identifier.hpp"

#include <cstring>
#include <new>

#include "absl/hash/hash.h"
#include "kiv/text.hpp"

namespace kiv {

// The variant is salted into the hash, so U(1) and S("1") hash unrelatedly; equality compares
// the kinds first.
IdentifierText::IdentifierText(std::string_view text, std::size_t hash) noexcept
    : size_(static_cast<std::uint32_t>(text.size())), hash_(hash) {
  std::memcpy(const_cast<char*>(bytes()), text.data(), text.size());
}

Ref<const IdentifierText> IdentifierText::make(std::string_view text) {
  // Names come from Python strings, which the host bounds far below 4 GiB per name long before
  // this; a longer one would not fit the size field.
  if (text.size() > UINT32_MAX) throw std::bad_alloc();
  void* memory = ::operator new(sizeof(IdentifierText) + text.size());
  return Ref<const IdentifierText>::adopt_new(new (memory)
                                                  IdentifierText(text, absl::HashOf(text, 1)));
}

std::size_t Identifier::unkeyed_hash() const noexcept {
  switch (kind()) {
    case Kind::U:
      return absl::HashOf(as_number(), 0);
    case Kind::S:
      return text_->hash();
  }
  return 0;
}

void render(const Identifier& ident, std::string& out) {
  switch (ident.kind()) {
    case Identifier::Kind::U:
      out += "U(";
      out += std::to_string(ident.as_number());
      break;
    case Identifier::Kind::S:
      out += "S(";
      append_quoted(ident.as_text(), out);
      break;
  }
  out += ')';
}

}  // namespace kiv
