// Reading a Python sequence item by item: the rule shared by statement lists, expression lists
// and vector values.
#pragma once

#include <Python.h>

#include <algorithm>
#include <vector>

#include "arguments.hpp"
#include "boundary.hpp"
#include "reference.hpp"
#include "texts.hpp"

namespace tolm {

// Room to reserve for the items of `sequence`. The reported length only saves reallocations: an
// absurd one is capped, a failing one reserves nothing (its exception is dropped, except an
// AbortError, which travels on), and iteration alone decides what the items are.
inline std::size_t reservation_for(PyObject* sequence) {
  constexpr Py_ssize_t kCap = 4096;
  const Py_ssize_t length = PySequence_Size(sequence);
  if (length < 0) {
    drop_ordinary_error();
    return 0;
  }
  return static_cast<std::size_t>(std::min(length, kCap));
}

// Sets TypeError(string refusal) and throws PythonErrorSet.
[[noreturn]] inline void refuse_string() {
  PyErr_SetString(PyExc_TypeError, texts::kStringRefusal);
  throw PythonErrorSet{};
}

// The items of a sequence (never a str), each converted by `convert` in iteration order.
template <class Items, class Convert>
Items list_from_python(PyObject* object, Convert&& convert) {
  if (PyUnicode_Check(object)) refuse_string();
  if (!PySequence_Check(object)) raise_type_mismatch(object, "Sequence");
  check_native_stack();
  Items items;
  const bool list = PyList_CheckExact(object);
  if (list || PyTuple_CheckExact(object)) {
    // Read slot by slot, as their iterators would (the length is read again before each slot,
    // since a conversion may run code that changes a list), without an iterator object made.
    const auto size = [object, list] {
      return list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
    };
    items.reserve(static_cast<std::size_t>(size()));
    for (Py_ssize_t i = 0; i < size(); ++i) {
      const PyRef item = owning(list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i));
      items.push_back(convert(item.get()));
    }
    return items;
  }
  items.reserve(reservation_for(object));
  PyRef iterator = require(PyObject_GetIter(object));
  while (PyRef item = consuming(PyIter_Next(iterator.get()))) {
    items.push_back(convert(item.get()));
  }
  if (PyErr_Occurred()) raise_pending();
  return items;
}

}  // namespace tolm
