#include "host_call.hpp"

#include <string_view>

#include "kiv/ref.hpp"
#include "lifecycle.hpp"

namespace tolm {

HostCallable::~HostCallable() noexcept {
  if (gil_held() && on_main_thread()) {
    const kiv::ReleaseNow release_now;
    callable_.reset();
    return;
  }
  release_later(callable_.release());
}

bool ends_the_operation(PyObject* exception) noexcept {
  if (PyErr_GivenExceptionMatches(exception, PyExc_Exception)) return false;
  return !is_abort_error(exception);
}

bool is_abort_error(PyObject* exception) noexcept {
  // Each module makes its own AbortError class, of one qualified name: the class keeps the part
  // after the last dot as its name, and the part before it as its __module__.
  PyTypeObject* type = Py_TYPE(exception);
  const std::string_view qualified = texts::kAbortErrorName;
  const std::size_t dot = qualified.rfind('.');
  if (std::string_view(type->tp_name) != qualified.substr(dot + 1)) return false;
  PyObject* module = PyDict_GetItemString(type->tp_dict, "__module__");  // borrowed, no error
  if (module == nullptr || !PyUnicode_Check(module)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(module, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(text, static_cast<std::size_t>(size)) == qualified.substr(0, dot);
}

}  // namespace tolm
