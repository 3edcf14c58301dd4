#include "host_function.hpp"

#include "program_object.hpp"

namespace kivkit_engine {
namespace {

// Initial-exec: every evaluation sets it and puts it back.
[[gnu::tls_model("initial-exec")]] constinit thread_local RunControl* active_run = nullptr;

// The engine's answer to a host call: counted against the run on this thread, if any, and a
// failure kept whole as HostFailed, but for a Ctrl-C or an exit request, which ends the whole
// operation as itself.
struct KeepForKivkit {
  const std::string& host;
  RunControl* run;

  void before_call() const {
    if (run) run->before_host_call();
  }
  void after_call() const {
    if (run) run->after_host_call();
  }
  // As an input is: a result nested deep converts however close to Python's recursion limit the
  // caller is.
  tolm::Extracted<tolm::PyValue> convert(PyObject* result) const { return input_value(result); }
  void checked(kiv::Value& value) const {
    if (!run) return;
    try {
      run->check_host_result(value);
    } catch (LimitReached& limit) {
      limit.host = host;
      throw;
    }
  }
  [[noreturn]] void raised(tolm::PyRef exception) const {
    if (tolm::ends_the_operation(exception.get())) tolm::raise_exception(std::move(exception));
    // Normalised, with its traceback, for kivkit to raise as the cause of its own error.
    throw HostFailed(HostFailed::Kind::Raised, host, std::move(exception), {});
  }
  [[noreturn]] void unconvertible(std::string message, tolm::PyRef cause) const {
    throw HostFailed(HostFailed::Kind::Unconvertible, host, std::move(cause), std::move(message));
  }
};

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

void HostFunction::debug(std::string& out) const {
  out += "HostFunction { host: ";
  out += host_;
  out += " }";
}

kiv::Value HostFunction::call(kiv::Value argument) const {
  return tolm::call_host(callable_.get(), std::move(argument), KeepForKivkit{host_, active_run});
}

}  // namespace kivkit_engine
