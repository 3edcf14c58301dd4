// The Python objects of kivkit's engine: a compiled Program, the CancelFlag that evaluations
// watch, and the Failure that carries a failed evaluation back to kivkit.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "extract.hpp"
#include "flat_program.hpp"
#include "reference.hpp"
#include "row_run.hpp"

namespace kivkit_engine {

struct Binding {
  tolm::PyRef key;  // The name as kivkit's mappings hold it.
  std::uint32_t variable;
};

struct PyProgram {
  PyObject_HEAD FlatProgram* program;
  std::vector<Binding>* inputs;
  std::vector<Binding>* outputs;
  // (variable, host) pairs: functions the program calls without binding them first.
  std::vector<std::pair<std::uint32_t, std::uint32_t>>* prebound;
  // What `run` needs of kivkit (set by set_hooks): the limits of a call given none, and an
  // object whose prepare(limits, cancel) gives the engine's (limits, flag) for a call given
  // either, and whose error(record, cancel) gives the exception to raise for a failure.
  RunLimits* default_limits;
  PyObject* hooks;
};

struct PyCancelFlag {
  PyObject_HEAD std::atomic<bool> raised;
};

PyTypeObject* program_class();
PyTypeObject* cancel_flag_class();
PyObject* failure_class();

// A run's cancellation flag, from Python: None, or a CancelFlag.
const std::atomic<bool>* flag_from_python(PyObject* cancel);

// Registers for one evaluation, with the functions bound that the program calls unbound.
void prepare(const PyProgram& self, Registers& registers);

// The failure as the record kivkit reads (see FailureFields).
tolm::PyRef failure_record_of(const PyProgram& self, RunFailure& failure);
// Raises Failure(record): throws PythonErrorSet.
[[noreturn]] void raise_record(tolm::PyRef record);
[[noreturn]] void raise_failure(const PyProgram& self, RunFailure& failure);

// The value of one output as a Python object, or null with `failure` filled when it has none
// or when `control`'s deadline passed (or its flag was raised) while it was converted.
tolm::PyRef output_to_python(const kiv::Value& value, std::uint32_t index, RunControl& control,
                             RunFailure& failure);

// evaluate_columns(columns, rows, *, ...): see columns.cpp.
PyObject* evaluate_columns(PyObject* self, PyObject* const* arguments, Py_ssize_t count,
                           PyObject* keywords);

// A value from Python (an input, a host function's result) by tolm's conversion, nested as deep
// as a Kiv value may be however close to Python's recursion limit the caller is. The refusal,
// when there is one, is in `error`: tolm's TypeError listing every kind tried, or the height
// bound's RecursionError.
tolm::Extracted<tolm::PyValue> input_value(PyObject* item,
                                           tolm::Missing missing = tolm::Missing::NoneOnly);

// An input of a record or a column's element: as input_value, but pandas' markers of a missing
// value (pd.NA, pd.NaT), which tolm refuses, are Kiv null, as a table's missing values are.
tolm::Extracted<tolm::PyValue> record_input_value(PyObject* item);

// "'<type>' object cannot become a Kiv value: ...": a refusal as kivkit words it, with tolm's
// TypeError as its cause (the RecursionError of a value too deep stays as it is).
inline constexpr const char* kRefusalText =
    "'%U' object cannot become a Kiv value: it is none of None, a bool, a str, a 64-bit integer, "
    "a float or a sequence of such values";
tolm::PyRef refusal_of(PyObject* item, tolm::PyRef error);

// A Python int argument as a count that fits in `most`, or TypeError/ValueError naming it.
std::uint64_t count_argument(PyObject* object, const char* name, std::uint64_t most);

}  // namespace kivkit_engine
