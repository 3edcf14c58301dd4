#include "host_function.hpp"

#include "boundary.hpp"
#include "describe_error.hpp"
#include "extract.hpp"
#include "gil.hpp"
#include "kiv/error.hpp"
#include "program_object.hpp"
#include "texts.hpp"
#include "to_python.hpp"

namespace kivkit_engine {
namespace {

// Initial-exec: every evaluation sets it and puts it back.
[[gnu::tls_model("initial-exec")]] constinit thread_local RunControl* active_run = nullptr;

}  // namespace

ActiveRun::ActiveRun(RunControl& control) noexcept : previous_(active_run) {
  active_run = &control;
}

ActiveRun::~ActiveRun() {
  active_run = previous_;
}

RunControl* ActiveRun::current() noexcept {
  return active_run;
}

// Programs and their functions are freed with the GIL held, by the Program object that owns
// them; a function a run still held is dropped when the run ends, also under the GIL (runs on
// threads without it never make a function value).
HostFunction::~HostFunction() noexcept {
  if (tolm::gil_held() || PyGILState_Check()) {
    const kiv::ReleaseNow release_now;
    callable_.reset();
    return;
  }
  tolm::release_later(callable_.release());
}

void HostFunction::debug(std::string& out) const {
  out += "HostFunction { host: ";
  out += host_;
  out += " }";
}

kiv::Value HostFunction::call(kiv::Value argument) const {
  RunControl* run = active_run;
  if (run) run->before_host_call();
  if (argument.kind() == kiv::Value::Kind::Function) {
    throw kiv::KivError(std::string(tolm::texts::kNestedFunctionConversion.view()));
  }
  const tolm::GilHold gil;
  tolm::PyRef python_argument = tolm::value_to_python(argument);
  argument = kiv::Value();
  PyObject* arguments[2] = {nullptr, python_argument.get()};
  tolm::PyRef result = tolm::consuming(PyObject_Vectorcall(
      callable_.get(), arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  python_argument.reset();
  if (!result) {
    // Normalised, with its traceback, for kivkit to raise as the cause of its own error.
    tolm::PyRef exception = tolm::fetch_exception();
    throw HostFailed(HostFailed::Kind::Raised, host_, std::move(exception), {});
  }
  if (run) run->after_host_call();
  kiv::Value value;
  if (std::optional<tolm::PyValue> plain = tolm::plain_scalar(result.get())) {
    value = *std::move(plain);
  } else {
    tolm::Extracted<tolm::PyValue> extracted;
    try {
      // As an input is: a result nested deep converts however close to Python's recursion limit
      // the caller is.
      extracted = input_value(result.get());
    } catch (const tolm::PythonErrorSet&) {
      // The nesting guards' own errors skip the variant texts but still fail the call; a Ctrl-C
      // or an exit request raised meanwhile ends the evaluation as itself.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
      extracted.error = tolm::fetch_exception();
    }
    result.reset();
    if (!extracted.value) {
      std::string message = tolm::texts::kGilCallFailure;
      message += ": ";
      message += tolm::describe_error(extracted.error.get());
      throw HostFailed(HostFailed::Kind::Unconvertible, host_, std::move(extracted.error),
                       std::move(message));
    }
    value = std::move(*extracted.value);
  }
  if (run) {
    try {
      run->check_host_result(value);
    } catch (LimitReached& limit) {
      limit.host = host_;
      throw;
    }
  }
  return value;
}

}  // namespace kivkit_engine
