// The records kivkit and the engine hand each other, by name rather than by position: the
// bounds of a run (Limits, made once by kivkit for each set of limits), and the report of a
// failed evaluation (FailureRecord), which kivkit reads field by field.
#pragma once

#include <Python.h>

#include "reference.hpp"
#include "run_control.hpp"

namespace kivkit_engine {

// Makes the two classes and adds them to `module`; called once, when the module is made.
void add_protocol_classes(PyObject* module);

// A run's bounds from Python: None (no bound), or a Limits.
RunLimits limits_from_python(PyObject* limits);

// The report of a failed evaluation. Every field is None but those of its kind:
//   "evaluation": message;          "host": host, cause;      "result": host, message, cause;
//   "limit": limit, reached, allowed, host;                   "cancelled": nothing more;
//   "input": name, cause;           "output": name, message;  "missing": name (a list of names)
// and a run's failures also their location (the instructions entered, then the one that failed).
struct FailureFields {
  const char* kind;
  PyObject* name = nullptr;
  PyObject* message = nullptr;
  const char* host = nullptr;
  PyObject* cause = nullptr;
  const char* limit = nullptr;
  PyObject* reached = nullptr;
  PyObject* allowed = nullptr;
  PyObject* location = nullptr;
};
tolm::PyRef failure_record(const FailureFields& fields);

// The record that `failure`, a Failure exception, carries as its one argument (borrowed), or
// null when it carries none: user code may raise a Failure of its own.
PyObject* record_of(PyObject* failure);

}  // namespace kivkit_engine
