#include "to_python.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "kiv/error.hpp"
#include "kiv/limits.hpp"
#include "kiv/memory.hpp"
#include "pending_error.hpp"
#include "texts.hpp"

namespace tolm {

// The error is shown as the default hook shows it; a sys.excepthook could end the process in the
// middle of a run.
void python_api_failed() {
  PendingError failure;
  failure.normalize();
  PyErr_Display(failure.type(), failure.value(), failure.traceback());
  throw kiv::KivError(texts::kPythonApiFailed);
}

namespace {

// A new Python object made by a CPython constructor that should not fail.
PyRef new_object_or_fail(PyObject* object) {
  if (!object) [[unlikely]]
    python_api_failed();
  return consuming(object);
}

PyRef to_python(const kiv::Value& value, bool nested) {
  switch (value.kind()) {
    case kiv::Value::Kind::Null:
      return owning(Py_None);
    case kiv::Value::Kind::Boolean:
      return owning(value.as_boolean() ? Py_True : Py_False);
    case kiv::Value::Kind::String: {
      const std::string& text = value.as_string();
      return new_object_or_fail(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case kiv::Value::Kind::Number:
      if (value.is_int()) return new_object_or_fail(PyLong_FromLongLong(value.as_int()));
      return new_object_or_fail(PyFloat_FromDouble(value.as_float()));
    case kiv::Value::Kind::Vector: {
      kiv::ensure_stack_headroom();
      const kiv::VectorItems& items = value.as_vector();
      PyRef list = new_object_or_fail(PyList_New(static_cast<Py_ssize_t>(items.size())));
      // Making the items can start a collection, whose callbacks may look at every tracked
      // object: the list joins them only once no slot of it is empty.
      PyObject_GC_UnTrack(list.get());
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        to_python(items[i], true).release());
      }
      PyObject_GC_Track(list.get());
      return list;
    }
    case kiv::Value::Kind::Function:
      if (nested) throw kiv::KivError(std::string(texts::kNestedFunctionConversion.view()));
      PyErr_SetString(PyExc_TypeError, texts::kFunctionConversion);
      throw PythonErrorSet{};
  }
  throw PythonErrorSet{};
}

}  // namespace

PyRef value_to_python_in_full(const kiv::Value& value) {
  // Refused before it starts when the objects could never be held: a value shared many times
  // over converts to far more than it holds.
  // Small values need no look at the total, which is only exact to within that much anyway.
  const std::uint64_t unfolded = value.unfolded_bytes();
  if (unfolded > kiv::kFoldBytes) kiv::ensure_memory_for(unfolded);
  return to_python(value, false);
}

}  // namespace tolm
