// A host function: a Python callable that a compiled program calls by name.
//
// It is called, converted and released by the binding layer's rules for host callables
// (host_call.hpp), with the engine's policy: the call answers to the evaluation running on its
// thread (it is counted and timed against the evaluation's bounds), and its failure is kept whole
// (the exception object, with its traceback) for kivkit to raise as the cause of its own error,
// with nothing written to stderr. A Ctrl-C or an exit request raised in it ends the whole
// operation, a batch of rows included, as itself.
#pragma once

#include <Python.h>

#include <exception>
#include <string>

#include "host_call.hpp"
#include "kiv/value.hpp"
#include "reference.hpp"
#include "run_control.hpp"

namespace kivkit_engine {

// A host function raised, or returned what Kiv cannot hold. No std::exception: it holds a Python
// reference, whose release may run Python code and so cannot promise not to throw.
struct HostFailed {
  enum class Kind { Raised, Unconvertible };
  HostFailed(Kind kind, std::string host, tolm::PyRef exception, std::string message)
      : kind(kind),
        host(std::move(host)),
        exception(std::move(exception)),
        message(std::move(message)) {}
  Kind kind;
  std::string host;
  tolm::PyRef exception;
  std::string message;  // tolm's text for an unconvertible result.
};

// The evaluation running on this thread, which host calls answer to; set for the length of a
// run and restored after it, since a host function may evaluate programs itself.
class ActiveRun {
 public:
  explicit ActiveRun(RunControl& control) noexcept;
  ~ActiveRun();
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
  static RunControl* current() noexcept;

 private:
  RunControl* previous_;
};

class HostFunction final : public kiv::KivFn {
 public:
  HostFunction(std::string host, PyObject* callable)
      : host_(std::move(host)), callable_(callable) {}

  void debug(std::string& out) const override;
  kiv::Value call(kiv::Value argument) const override;

 private:
  std::string host_;
  tolm::HostCallable callable_;
};

}  // namespace kivkit_engine
