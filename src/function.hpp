// PyKivFn: a Python function bound into Kiv.
//
// It holds one strong reference to a plain Python function (def or lambda). The core may hold,
// call and release it on any thread; the call and the release follow the binding layer's rules
// for host callables (host_call.hpp), with tolm's policy: every failure of the call is a
// KivError.
#pragma once

#include <Python.h>

#include "host_call.hpp"
#include "kiv/value.hpp"

namespace tolm {

class PyKivFn final : public kiv::KivFn {
 public:
  // Takes a new reference to `function`, which must be exactly a Python function object.
  explicit PyKivFn(PyObject* function) : f_(function) {}

  // "PyKivFn { f: Py(0x...) }".
  void debug(std::string& out) const override;

  // Calls the function with the argument converted to Python, and converts its result back.
  // A Python failure on the way, or a result that cannot be converted, becomes a KivError;
  // running out of memory passes through as std::bad_alloc (or PythonErrorSet when not even the
  // stand-in SystemError can be made).
  kiv::Value call(kiv::Value argument) const override;

 private:
  HostCallable f_;
};

}  // namespace tolm
