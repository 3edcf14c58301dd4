// Kiv values into Python objects: None, bool, str, int, float, and a new list for a vector.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "kiv/value.hpp"
#include "reference.hpp"

namespace tolm {

// Return a new Python object for `value`. A top-level Function raises the function-conversion
// TypeError; a Function inside a vector fails the operation with a KivError, as any failure of
// an operation's value does.
PyRef value_to_python_in_full(const kiv::Value& value);

// Return `value` in the canonical form that kivkit keeps constants in: None, bool, str, int and
// float of exactly those types, and a tuple for a vector. A vector held many times over becomes
// one tuple held as often, so a value shared many times over costs what its distinct parts cost.
// A Function raises the function-conversion TypeError.
PyRef value_to_canonical(const kiv::Value& value);

// The memory a str made from the UTF-8 text `utf8` takes, at most: for a caller to check before
// it makes one that may be huge.
std::uint64_t python_str_size(std::string_view utf8);

// Ends a conversion after a CPython constructor that should not fail did.
[[noreturn, gnu::cold, gnu::noinline]] void python_api_failed();

// Integers, the common case, convert inline.
inline PyRef value_to_python(const kiv::Value& value) {
  if (!value.is_int()) return value_to_python_in_full(value);
  PyObject* made = PyLong_FromLongLong(value.as_int());
  if (!made) [[unlikely]]
    python_api_failed();
  return consuming(made);
}

}  // namespace tolm
