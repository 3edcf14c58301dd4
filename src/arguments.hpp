// Argument binding for every Python-callable operation, with CPython's own argument-passing
// messages, and the two error forms that all conversions share.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace tolm {

struct KeywordOnly {
  const char* name;
  bool required;
};

// The static description of one operation's parameters.
struct ArgumentSpec {
  const char* class_name;  // nullptr for a free function
  const char* function_name;
  std::span<const char* const> positional_names;
  std::size_t positional_only_count = 0;
  std::size_t required_count = 0;
  std::span<const KeywordOnly> keyword_only = {};
};

// Binds a fast call's arguments to `slots` (one per parameter, borrowed references, NULL when
// not given), or throws PythonErrorSet with the argument-passing TypeError set.
void parse_arguments_in_full(const ArgumentSpec& spec, PyObject* const* arguments,
                             Py_ssize_t positional_count, PyObject* keyword_names,
                             std::span<PyObject*> slots);
// The common call, every positional parameter given by position and no keyword-only one
// required, is answered inline.
inline void parse_arguments(const ArgumentSpec& spec, PyObject* const* arguments,
                            Py_ssize_t positional_count, PyObject* keyword_names,
                            std::span<PyObject*> slots) {
  const std::size_t positional = spec.positional_names.size();
  if (!keyword_names && static_cast<std::size_t>(positional_count) == positional) {
    bool keyword_required = false;
    for (const KeywordOnly& keyword : spec.keyword_only) keyword_required |= keyword.required;
    if (!keyword_required) {
      for (std::size_t i = 0; i < positional; ++i) slots[i] = arguments[i];
      for (std::size_t i = positional; i < slots.size(); ++i) slots[i] = nullptr;
      return;
    }
  }
  parse_arguments_in_full(spec, arguments, positional_count, keyword_names, slots);
}

// The same for a tuple of positional arguments and a dict of keywords (or NULL), for tp_new.
void parse_arguments(const ArgumentSpec& spec, PyObject* tuple, PyObject* dict,
                     std::span<PyObject*> slots);

// Applied to the pending exception when converting parameter `name` failed: an exception whose
// type is exactly TypeError becomes TypeError("argument '<name>': <message>") carrying the
// original's own cause; any other exception stays as it is.
void argument_failure(const char* name);

// Runs `convert` for parameter `name`, passing any Python failure through argument_failure.
template <class Convert>
auto convert_argument(const char* name, Convert&& convert) -> decltype(convert());

// Return TypeError("'<qualified type name>' object cannot be converted to '<target>'").
PyObject* type_mismatch(PyObject* object, const char* target);

// Sets the type-mismatch TypeError as the current exception and throws PythonErrorSet.
[[noreturn]] void raise_type_mismatch(PyObject* object, const char* target);

}  // namespace tolm

#include "reference.hpp"

namespace tolm {

template <class Convert>
auto convert_argument(const char* name, Convert&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PythonErrorSet&) {
    argument_failure(name);
    throw;
  }
}

}  // namespace tolm
