// A Python callable called from Kiv: what every module built on the binding layer shares.
//
// tolm's PyKivFn and kivkit's engine both hand the core a KivFn that calls a Python callable
// with one Kiv value. The road is the same for both: take the GIL, refuse a function as the
// argument, convert the argument, call, convert the result back by tolm's rules, and give way to
// CPython ending the thread by force anywhere on that road. What differs is a policy, each a
// member of the module's own policy type:
// - `before_call()` / `after_call()`: the accounting of the evaluation the call answers to
//   (before_call runs before the GIL is taken, so a bound passed costs no GIL);
// - `raised(exception)`: the callable raised; throws what the module makes of it (tolm: the
//   core's error text; the engine: the exception kept whole, or the call ended as a Ctrl-C);
// - `convert(result)`: the result as a PyValue, or its refusal;
// - `unconvertible(message, cause)`: the result has no Kiv form; throws;
// - `checked(value)`: the result's value, as the evaluation's bounds allow it.
//
// The callable's reference is dropped by one rule too (HostCallable's destructor).
#pragma once

#include <Python.h>

#include <concepts>
#include <optional>
#include <string>
#include <utility>

#include "boundary.hpp"
#include "describe_error.hpp"
#include "extract.hpp"
#include "gil.hpp"
#include "kiv/error.hpp"
#include "kiv/value.hpp"
#include "reference.hpp"
#include "texts.hpp"
#include "to_python.hpp"

namespace tolm {

// The strong reference a KivFn holds to its callable. The core releases functions from
// destructors, which no unwind may leave. CPython ends threads by force (a forced unwind) only
// when they want the GIL back while another thread ends the interpreter, never the main thread,
// which ends it: there the callable is released at once, its finalizers run, and whatever they
// drop is freed as they drop it. Anywhere else it waits for the module's next safe point.
class HostCallable {
 public:
  explicit HostCallable(PyObject* callable) : callable_(owning(callable)) {}
  ~HostCallable() noexcept;
  HostCallable(const HostCallable&) = delete;
  HostCallable& operator=(const HostCallable&) = delete;

  PyObject* get() const noexcept { return callable_.get(); }

 private:
  PyRef callable_;
};

// True for an exception that must end the whole operation as itself rather than fail one
// evaluation: one that is no Exception (Ctrl-C's KeyboardInterrupt, SystemExit), except the
// AbortError of a module built on this layer, which is a Kiv failure coming back.
bool ends_the_operation(PyObject* exception) noexcept;

// True for an instance of the AbortError class of any module built on this layer.
bool is_abort_error(PyObject* exception) noexcept;

template <class Policy>
concept HostCallPolicy = requires(const Policy& policy, PyRef exception, PyObject* object,
                                  std::string message, kiv::Value& value) {
  policy.before_call();
  policy.after_call();
  { policy.convert(object) } -> std::same_as<Extracted<PyValue>>;
  policy.checked(value);
  policy.raised(std::move(exception));
  policy.unconvertible(std::move(message), std::move(exception));
};

namespace detail {

// The call, once this thread holds the GIL. Inline into call_host: every call from a running
// program comes through here.
template <HostCallPolicy Policy>
[[gnu::always_inline]] inline kiv::Value call_with_gil(PyObject* callable, kiv::Value argument,
                                                       const Policy& policy) {
  if (argument.kind() == kiv::Value::Kind::Function) {
    throw kiv::KivError(std::string(texts::kNestedFunctionConversion.view()));
  }
  PyRef python_argument = value_to_python(argument);
  argument = kiv::Value();

  // One slot in front of the argument is scratch space that CPython may use for a bound call.
  PyObject* arguments[2] = {nullptr, python_argument.get()};
  PyRef result = consuming(
      PyObject_Vectorcall(callable, arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  python_argument.reset();
  if (!result) policy.raised(fetch_exception());
  policy.after_call();
  kiv::Value value;
  if (std::optional<PyValue> plain = plain_scalar(result.get())) {
    value = *std::move(plain);
  } else {
    Extracted<PyValue> extracted;
    try {
      extracted = policy.convert(result.get());
    } catch (const PythonErrorSet&) {
      // The nesting guards' own errors skip the variant texts, but a callable's result still
      // fails the call like every other refusal here. A Ctrl-C or an exit request raised while
      // the texts were made ends the operation as itself.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
      extracted.error = fetch_exception();
    }
    result.reset();
    if (!extracted.value) {
      std::string message =
          std::string(texts::kGilCallFailure) + ": " + describe_error(extracted.error.get());
      policy.unconvertible(std::move(message), std::move(extracted.error));
    }
    value = std::move(*extracted.value);
  }
  policy.checked(value);
  return value;
}

}  // namespace detail

// Calls `callable` with `argument` by `policy`, from any thread.
template <HostCallPolicy Policy>
kiv::Value call_host(PyObject* callable, kiv::Value argument, const Policy& policy) {
  policy.before_call();
  const GilHold gil;
  try {
    return detail::call_with_gil(callable, std::move(argument), policy);
  } catch (...) {
    // CPython ending this thread (a forced unwind) anywhere in the call: in the callable, in the
    // finalizer of its result, in the code that converts it. Nothing on the way out may touch a
    // Python object, and the GIL is not this thread's to give back.
    if (foreign_exception_in_flight()) abandon_thread();
    throw;
  }
}

}  // namespace tolm
