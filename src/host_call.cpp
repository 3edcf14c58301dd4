#include "host_call.hpp"

#include <cstring>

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
  // Each module makes its own AbortError class, under one name.
  return std::strcmp(Py_TYPE(exception)->tp_name, texts::kAbortErrorName) != 0;
}

}  // namespace tolm
