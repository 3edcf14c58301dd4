#include "function.hpp"

#include <cinttypes>
#include <cstdio>

namespace tolm {
namespace {

// tolm's answer to a host call: no accounting, and every failure the core's error text. The
// exception that caused it is described in the text and not kept.
struct FailAsKivError {
  void before_call() const noexcept {}
  void after_call() const noexcept {}
  Extracted<PyValue> convert(PyObject* result) const { return py_value_from_python(result); }
  void checked(kiv::Value&) const noexcept {}
  [[noreturn]] void raised(PyRef exception) const {
    throw kiv::KivError(texts::kPythonFunctionFailed + describe_error(exception.get()));
  }
  [[noreturn]] void unconvertible(std::string message, PyRef) const {
    throw kiv::KivError(std::move(message));
  }
};

}  // namespace

void PyKivFn::debug(std::string& out) const {
  char address[32];
  std::snprintf(address, sizeof address, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(f_.get()));
  out += "PyKivFn { f: Py(";
  out += address;
  out += ") }";
}

kiv::Value PyKivFn::call(kiv::Value argument) const {
  return call_host(f_.get(), std::move(argument), FailAsKivError{});
}

}  // namespace tolm
