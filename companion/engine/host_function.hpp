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
#include <memory>
#include <string>

#include "host_call.hpp"
#include "kiv/value.hpp"
#include "lookup_table.hpp"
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

// Thrown by a lookup that must call its host (for a key it does not hold) on a thread without
// the GIL: the row is run again later, on the thread that holds it.
struct NeedsPython {};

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

// A host that is a lookup in a mapping held natively (kivkit.lookup): a key the table holds is
// found with no Python, counted and bounded as the host's call would be; any other argument
// calls the host itself, which says how it fails, or, without the GIL, throws NeedsPython.
class LookupFunction final : public kiv::KivFn {
 public:
  LookupFunction(std::string host, PyObject* callable, std::shared_ptr<const LookupTable> table)
      : host_(std::move(host)), python_(host_, callable), table_(std::move(table)) {}

  void debug(std::string& out) const override;
  kiv::Value call(kiv::Value argument) const override;
  const LookupTable& table() const noexcept { return *table_; }

 private:
  std::string host_;
  HostFunction python_;
  std::shared_ptr<const LookupTable> table_;
};

// The table of a host's mapping, from its (key, value) pairs and its default (an empty tuple
// for none, else a 1-tuple), or null when a key is of a type whose equality is its own (a
// Decimal equals the int 1) or a value has no Kiv form: such a host stays a Python call.
std::shared_ptr<const LookupTable> lookup_table_from_python(PyObject* items, PyObject* fallback);

}  // namespace kivkit_engine
