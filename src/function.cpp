#include "function.hpp"

#include <cinttypes>
#include <cstdio>

#include "boundary.hpp"
#include "describe_error.hpp"
#include "extract.hpp"
#include "gil.hpp"
#include "kiv/error.hpp"
#include "texts.hpp"
#include "to_python.hpp"

namespace tolm {

PyKivFn::~PyKivFn() {
  release_when_safe(f_.release());
}

void PyKivFn::debug(std::string& out) const {
  char address[32];
  std::snprintf(address, sizeof address, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(f_.get()));
  out += "PyKivFn { f: Py(";
  out += address;
  out += ") }";
}

kiv::Value PyKivFn::call(kiv::Value argument) const {
  const GilHold gil;
  if (argument.kind() == kiv::Value::Kind::Function) {
    throw kiv::KivError(std::string(texts::kNestedFunctionConversion.view()));
  }
  PyRef python_argument = value_to_python(argument);
  argument = kiv::Value();

  // One slot in front of the argument is scratch space that CPython may use for a bound call.
  PyObject* arguments[2] = {nullptr, python_argument.get()};
  PyRef result;
  try {
    result = consuming(
        PyObject_Vectorcall(f_.get(), arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  } catch (...) {
    // Only CPython ending this thread while the function waited for the GIL (a forced unwind)
    // gets here: nothing on the way out may touch a Python object.
    if (foreign_exception_in_flight()) abandon_thread();
    throw;
  }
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

}  // namespace tolm
