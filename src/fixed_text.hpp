// FixedText: a string built at compile time, for texts made of other fixed texts (a method's
// text signature from its parameter names, a sentence that quotes another).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace tolm {

template <std::size_t Capacity>
struct FixedText {
  char chars[Capacity + 1] = {};  // NUL-terminated, so c_str() can go to CPython as it is.
  std::size_t size = 0;

  // Past the capacity it throws: a compile-time error in a constant expression, and at run time
  // a failure rather than a write out of bounds.
  constexpr FixedText& operator+=(std::string_view part) {
    if (part.size() > Capacity - size) throw std::length_error("FixedText is full");
    for (const char c : part) chars[size++] = c;
    chars[size] = '\0';
    return *this;
  }
  constexpr const char* c_str() const noexcept { return chars; }
  constexpr std::string_view view() const noexcept { return {chars, size}; }
};

// The parts one after the other.
template <std::size_t Capacity>
constexpr FixedText<Capacity> join(std::initializer_list<std::string_view> parts) {
  FixedText<Capacity> text;
  for (const std::string_view part : parts) text += part;
  return text;
}

}  // namespace tolm
