#include "function.hpp"

#include <cinttypes>
#include <cstdio>

#include "boundary.hpp"
#include "describe_error.hpp"
#include "extract.hpp"
#include "gil.hpp"
#include "kiv/error.hpp"
#include "lifecycle.hpp"
#include "texts.hpp"
#include "to_python.hpp"

namespace tolm {

// The core releases functions from destructors, which no unwind may leave. CPython ends threads
// by force (a forced unwind) only when they want the GIL back while another thread ends the
// interpreter, never the main thread, which ends it: there the function is released at once,
// its finalizers run, and whatever they drop is freed as they drop it. Anywhere else it waits
// for the module's next safe point.
PyKivFn::~PyKivFn() noexcept {
  if (gil_held() && on_main_thread()) {
    const kiv::ReleaseNow release_now;
    f_.reset();
    return;
  }
  release_later(f_.release());
}

void PyKivFn::debug(std::string& out) const {
  char address[32];
  std::snprintf(address, sizeof address, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(f_.get()));
  out += "PyKivFn { f: Py(";
  out += address;
  out += ") }";
}

// Inline into call(): every call from a running program comes through here.
[[gnu::always_inline]] inline kiv::Value PyKivFn::call_with_gil(kiv::Value argument) const {
  if (argument.kind() == kiv::Value::Kind::Function) {
    throw kiv::KivError(std::string(texts::kNestedFunctionConversion.view()));
  }
  PyRef python_argument = value_to_python(argument);
  argument = kiv::Value();

  // One slot in front of the argument is scratch space that CPython may use for a bound call.
  PyObject* arguments[2] = {nullptr, python_argument.get()};
  PyRef result = consuming(
      PyObject_Vectorcall(f_.get(), arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  python_argument.reset();
  if (!result) {
    PyRef error = fetch_exception();
    throw kiv::KivError(texts::kPythonFunctionFailed + describe_error(error.get()));
  }
  if (std::optional<PyValue> plain = plain_scalar(result.get())) return *std::move(plain);
  Extracted<PyValue> extracted;
  try {
    extracted = py_value_from_python(result.get());
  } catch (const PythonErrorSet&) {
    // The nesting guards' own errors skip the variant texts, but a called function's result
    // still fails the running program as a KivError, like every other failure here. A Ctrl-C or
    // an exit request raised while the texts were made ends the run as itself.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    extracted.error = fetch_exception();
  }
  result.reset();
  if (!extracted.value) {
    throw kiv::KivError(std::string(texts::kGilCallFailure) + ": " +
                        describe_error(extracted.error.get()));
  }
  return std::move(*extracted.value);
}

kiv::Value PyKivFn::call(kiv::Value argument) const {
  const GilHold gil;
  try {
    return call_with_gil(std::move(argument));
  } catch (...) {
    // CPython ending this thread (a forced unwind) anywhere in the call: in the function, in
    // the finalizer of its result, in the code that converts it. Nothing on the way out may
    // touch a Python object, and the GIL is not this thread's to give back.
    if (foreign_exception_in_flight()) abandon_thread();
    throw;
  }
}

}  // namespace tolm
