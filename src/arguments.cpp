/*
 * Binds the arguments of a Python call to an array of slots, one per parameter, and words the
 * TypeErrors for calls that do not fit. Both entry points clear the slots, bind positional
 * arguments, then keywords, then check for what is absent; the order matters because a null slot
 * is how the later steps recognise a parameter not given. Slots hold borrowed references,
 * positional parameters first and keyword-only ones after them. Binding failures set the Python
 * error and then throw PythonErrorSet. The last functions build errors for argument values that
 * could not be converted.
 */
#include "arguments.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "pending_error.hpp"
#include "reference.hpp"
#include "texts.hpp"

namespace tolm {
namespace {

std::string full_name(const ArgumentSpec& spec) {
  std::string name;
  if (spec.class_name) {
    name += spec.class_name;
    name += '.';
  }
  name += spec.function_name;
  name += "()";
  return name;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string name_list(const std::vector<const char*>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    list += '\'';
    list += names[i];
    list += '\'';
  }
  return list;
}

// The error indicator is set before the throw, because the boundary that catches PythonErrorSet
// replaces an empty indicator with a SystemError.
[[noreturn]] void fail(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonErrorSet{};
}

[[noreturn]] void too_many_positional(const ArgumentSpec& spec, Py_ssize_t given) {
  const std::size_t total = spec.positional_names.size();
  std::string message = full_name(spec) + " takes ";
  // With 1 required of 2 positional parameters and 3 given, the text reads "takes from 1 to 2
  // positional arguments but 3 were given"; without optional ones the range is left out.
  if (spec.required_count < total) {
    message += "from " + std::to_string(spec.required_count) + " to ";
  }
  message += std::to_string(total) + " positional arguments but " + std::to_string(given) +
             (given == 1 ? " was" : " were") + " given";
  fail(message);
}

[[noreturn]] void missing(const ArgumentSpec& spec, const char* kind,
                          const std::vector<const char*>& names) {
  fail(full_name(spec) + " missing " + std::to_string(names.size()) + " required " + kind +
       (names.size() == 1 ? " argument: " : " arguments: ") + name_list(names));
}

// Return the slot of parameter `name`, or -1: keyword-only names are searched first.
std::ptrdiff_t find_parameter(const ArgumentSpec& spec, const char* name, std::size_t length) {
  auto matches = [&](const char* candidate) {
    // Comparing lengths first keeps memcmp within both texts, and a keyword containing a NUL
    // character cannot match a shorter parameter name.
    return std::strlen(candidate) == length && std::memcmp(candidate, name, length) == 0;
  };
  for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (matches(spec.keyword_only[i].name)) {
      return static_cast<std::ptrdiff_t>(spec.positional_names.size() + i);
    }
  }
  for (std::size_t i = 0; i < spec.positional_names.size(); ++i) {
    if (matches(spec.positional_names[i])) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Binds one keyword argument; remembers positional-only names for a later, combined message.
void bind_keyword(const ArgumentSpec& spec, PyObject* keyword, PyObject* value,
                  std::span<PyObject*> slots, std::vector<const char*>& positional_only) {
  Py_ssize_t length = 0;
  const char* name = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &length) : nullptr;
  std::ptrdiff_t slot = -1;
  if (name) {
    slot = find_parameter(spec, name, static_cast<std::size_t>(length));
  } else {
    drop_ordinary_error();  // A name that cannot be read as UTF-8 names no parameter.
  }
  if (slot < 0) {
    // The keyword is passed on as an object, not as `name`, which is null when the keyword has no
    // UTF-8 form.
    PyErr_Format(PyExc_TypeError, texts::kUnexpectedKeyword, full_name(spec).c_str(), keyword);
    throw PythonErrorSet{};
  }
  const auto index = static_cast<std::size_t>(slot);
  // Tested before the slot is looked at, so a positional-only name counts as misused even if it
  // was also given by position. Returning without binding lets the loop go on and gather the other
  // such names.
  if (index < spec.positional_only_count) {
    positional_only.push_back(spec.positional_names[index]);
    return;
  }
  if (slots[index]) {
    fail(full_name(spec) + texts::kMultipleValues + spec.positional_names[index] + "'");
  }
  slots[index] = value;
}

// Checks what is missing once positional and keyword arguments are bound.
void check_complete(const ArgumentSpec& spec, Py_ssize_t positional_count,
                    std::span<PyObject*> slots, const std::vector<const char*>& positional_only) {
  // Misused positional-only names are reported first; their slots may still be null, and would
  // otherwise be reported as missing.
  if (!positional_only.empty()) {
    fail(full_name(spec) + texts::kPositionalOnlyAsKeyword + name_list(positional_only));
  }
  // With at least `required_count` positional arguments, the required slots are all filled and no
  // scan is needed. With fewer, keywords may have filled the rest: for 2 required, one by position
  // and one by keyword leaves `absent` empty and raises nothing.
  if (static_cast<std::size_t>(positional_count) < spec.required_count) {
    std::vector<const char*> absent;
    for (std::size_t i = 0; i < spec.required_count; ++i) {
      if (!slots[i]) absent.push_back(spec.positional_names[i]);
    }
    if (!absent.empty()) missing(spec, "positional", absent);
  }
  std::vector<const char*> absent_keywords;
  for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (spec.keyword_only[i].required && !slots[spec.positional_names.size() + i]) {
      absent_keywords.push_back(spec.keyword_only[i].name);
    }
  }
  if (!absent_keywords.empty()) missing(spec, "keyword", absent_keywords);
}

void bind_positional(const ArgumentSpec& spec, PyObject* const* arguments, Py_ssize_t count,
                     std::span<PyObject*> slots) {
  // Checked before any write, since a surplus argument would land in a keyword-only slot or past
  // the end of `slots`.
  if (static_cast<std::size_t>(count) > spec.positional_names.size()) {
    too_many_positional(spec, count);
  }
  for (Py_ssize_t i = 0; i < count; ++i) slots[static_cast<std::size_t>(i)] = arguments[i];
}

}  // namespace

void parse_arguments_in_full(const ArgumentSpec& spec, PyObject* const* arguments,
                             Py_ssize_t positional_count, PyObject* keyword_names,
                             std::span<PyObject*> slots) {
  for (PyObject*& slot : slots) slot = nullptr;
  bind_positional(spec, arguments, positional_count, slots);
  std::vector<const char*> positional_only;
  if (keyword_names) {
    const Py_ssize_t keyword_count = PyTuple_GET_SIZE(keyword_names);
    for (Py_ssize_t i = 0; i < keyword_count; ++i) {
      // In a fast call the keyword values follow the positional ones in the same array: with 2
      // positional arguments, the first keyword's value is arguments[2].
      bind_keyword(spec, PyTuple_GET_ITEM(keyword_names, i), arguments[positional_count + i], slots,
                   positional_only);
    }
  }
  check_complete(spec, positional_count, slots, positional_only);
}

void parse_arguments(const ArgumentSpec& spec, PyObject* tuple, PyObject* dict,
                     std::span<PyObject*> slots) {
  for (PyObject*& slot : slots) slot = nullptr;
  const Py_ssize_t positional_count = PyTuple_GET_SIZE(tuple);
  // The tuple's item storage serves as the argument array; for an empty tuple the count is 0 and
  // nothing is read from it.
  bind_positional(spec, &PyTuple_GET_ITEM(tuple, 0), positional_count, slots);
  std::vector<const char*> positional_only;
  if (dict) {
    Py_ssize_t position = 0;
    PyObject *keyword, *value;
    // PyDict_Next yields borrowed references, so the bound slots stay valid only while the caller
    // keeps the tuple and the dict alive.
    while (PyDict_Next(dict, &position, &keyword, &value)) {
      bind_keyword(spec, keyword, value, slots, positional_only);
    }
  }
  check_complete(spec, positional_count, slots, positional_only);
}

void argument_failure(const char* name) {
  // This cheap test also lets subclasses of TypeError through; the exact type is compared below,
  // once the exception is normalised.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // Takes the exception out of the indicator, so that the Python calls below run without one set;
  // each path must then restore it or set a replacement.
  PendingError pending;
  pending.normalize();
  if (pending.type() != PyExc_TypeError) {  // A subclass stays as it is.
    pending.restore();
    return;
  }
  PyObject* original = pending.value();
  PyRef message = consuming(PyObject_Str(original));
  // A null from any step carries through to `replacement`, so the single test below covers all
  // three.
  PyRef prefixed =
      message ? consuming(PyUnicode_FromFormat(texts::kArgumentPrefix, name, message.get()))
              : PyRef();
  PyRef replacement =
      prefixed ? consuming(PyObject_CallOneArg(PyExc_TypeError, prefixed.get())) : PyRef();
  if (!replacement) {
    // Its text cannot be read: the original error is more use to the caller than that failure.
    drop_ordinary_error();
    pending.restore();
    return;
  }
  // SetCause steals its argument and sets __suppress_context__, even for NULL.
  PyException_SetCause(replacement.get(), PyException_GetCause(original));
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

PyObject* type_mismatch(PyObject* object, const char* target) {
  PyRef name = consuming(PyType_GetQualName(Py_TYPE(object)));
  if (!name || !PyUnicode_Check(name.get())) {
    drop_ordinary_error();
    name = consuming(PyUnicode_FromString(texts::kTypeNameUnreadable));
    if (!name) return nullptr;
  }
  PyRef message = consuming(PyUnicode_FromFormat(texts::kTypeMismatch, name.get(), target));
  if (!message) return nullptr;
  return PyObject_CallOneArg(PyExc_TypeError, message.get());
}

void raise_type_mismatch(PyObject* object, const char* target) {
  PyRef error = require(type_mismatch(object, target));
  // PyErr_SetObject takes its own reference, so `error` can release its one during the throw.
  PyErr_SetObject(PyExc_TypeError, error.get());
  throw PythonErrorSet{};
}

}  // namespace tolm
