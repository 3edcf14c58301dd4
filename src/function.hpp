// PyKivFn: a Python function bound into Kiv.
//
// It holds one strong reference to a plain Python function (def or lambda). The core may hold,
// call and release it on any thread, so it takes the GIL itself around every use of Python and
// hands its reference to release_later() when it is destroyed.
#pragma once

#include <Python.h>

#include "kiv/value.hpp"
#include "reference.hpp"

namespace tolm {

class PyKivFn final : public kiv::KivFn {
 public:
  // Takes a new reference to `function`, which must be exactly a Python function object.
  explicit PyKivFn(PyObject* function) : f_(owning(function)) {}
  ~PyKivFn() noexcept override;

  // "PyKivFn { f: Py(0x...) }".
  void debug(std::string& out) const override;

  // Calls the function with the argument converted to Python, and converts its result back.
  // A Python failure on the way, or a result that cannot be converted, becomes a KivError;
  // running out of memory passes through as std::bad_alloc (or PythonErrorSet when not even the
  // stand-in SystemError can be made).
  kiv::Value call(kiv::Value argument) const override;

 private:
  // The call, once this thread holds the GIL.
  kiv::Value call_with_gil(kiv::Value argument) const;

  PyRef f_;
};

}  // namespace tolm
