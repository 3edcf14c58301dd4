// PyInit__engine and the engine's Python objects.
//
// The module is private to kivkit: kivkit's lowering builds a Program from a compiled program's
// flat form, and kivkit's Compiled calls it. Its arguments are checked, since a mistake must
// fail cleanly, but their texts are for kivkit's developers, not its users.
#include <Python.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "arrow_import.hpp"
#include "boundary.hpp"
#include "extract.hpp"
#include "host_function.hpp"
#include "kiv/limits.hpp"
#include "kiv/step_failures.hpp"
#include "kiv/work.hpp"
#include "lifecycle.hpp"
#include "program_object.hpp"
#include "protocol.hpp"
#include "row_buffer.hpp"
#include "to_python.hpp"

namespace kivkit_engine {
namespace {

using tolm::PyRef;
using tolm::require;

// Builds the `kivkit._engine` module and its Program and CancelFlag classes, and carries values
// between Python and the engine's registers. A Program is checked in full when it is made, so that
// later calls can index its variables and hosts without looking again. An evaluation fills fresh
// registers with the prebound functions, then the inputs, runs the code under one RunControl, and
// turns the set outputs into a dict under that same control. Failures of a run travel as a
// RunFailure, become a record tuple, and are raised as Failure; `run` then lets the hooks turn
// that into another exception, so `set_hooks` must come first. The class pointers below are shared
// by the whole engine and are set by `initialise`.
PyObject* failure_type = nullptr;
PyTypeObject* program_type = nullptr;
PyTypeObject* cancel_flag_type = nullptr;

// PythonErrorSet carries no details: it says that Python's own error indicator already holds the
// exception. The indicator must therefore be set before the throw, here and wherever else that
// type is thrown.
[[noreturn]] void refuse(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw tolm::PythonErrorSet{};
}

// The bound is one below the largest 32-bit value, so the cast loses no bits, 0xffffffff is never
// returned, and adding one to a result still fits in 32 bits. program_new counts on that last
// point for `frame_depth + 1`.
std::uint32_t index_argument(PyObject* object, const char* name) {
  return static_cast<std::uint32_t>(count_argument(object, name, 0xfffffffe));
}

// A list (or tuple) argument as a tuple of its items: a snapshot that holds them, which code
// run by the conversion of one item cannot shrink or free.
PyRef sequence_argument(PyObject* object, const char* name) {
  if (!PyList_Check(object) && !PyTuple_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be a list", name);
    throw tolm::PythonErrorSet{};
  }
  // An exact tuple comes back as itself with one more reference, which serves as well as a copy
  // because it cannot change. Callers borrow items from the result, so they must keep it for as
  // long as they use them.
  return require(PySequence_Tuple(object));
}

// A constant, in the canonical form kivkit keeps literals in (None, bool, int, float, str, and
// tuples of them), which may nest a thousand levels, however deep the caller is.
kiv::Value constant_from_python(PyObject* constant) {
  return tolm::value_from_python_nested(constant, tolm::Nesting::HeightOnly);
}

// Checks the shape of one instruction and the range of its numbers. Whether a, b and c name
// anything that exists depends on the op and on the finished program, so that is left to
// check_program.
Instruction instruction_from_python(PyObject* item) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5) {
    refuse(PyExc_TypeError, "an instruction is a tuple (op, site, a, b, c)");
  }
  // Numbers above Op::Return are refused before the cast to Op. An op added after Return in the
  // enum would be refused here until this bound is moved.
  const auto op = count_argument(PyTuple_GET_ITEM(item, 0), "op", std::uint64_t(Op::Return));
  Instruction in{static_cast<Op>(op), 0, 0, 0, 0};
  PyObject* site = PyTuple_GET_ITEM(item, 1);
  in.site = site == Py_None ? kNoSite : index_argument(site, "site");
  in.a = index_argument(PyTuple_GET_ITEM(item, 2), "a");
  in.b = index_argument(PyTuple_GET_ITEM(item, 3), "b");
  in.c = index_argument(PyTuple_GET_ITEM(item, 4), "c");
  return in;
}

// Every register, constant, host and jump an instruction names must exist: a flat program that
// passes this cannot read or jump out of bounds, whatever kivkit's lowering made of it.
void check_program(const FlatProgram& program, std::uint32_t frame_size) {
  const auto code_size = static_cast<std::uint32_t>(program.code.size());
  const std::uint32_t variables = program.variables();
  // Registers are numbered with the variables first and one frame's temporaries after them. With 3
  // variables and a frame size of 2, registers 0 to 4 pass and 5 fails, as 5 + 1 > 5. The sum is
  // taken in 64 bits: in 32 bits, r = 0xfffffffe with count = 2 would wrap to 0 and pass.
  const auto within_frame = [&](std::uint64_t r, std::uint64_t count = 1) {
    return r + count <= static_cast<std::uint64_t>(variables) + frame_size;
  };
  const auto variable = [&](std::uint32_t r) { return r < variables; };
  // The size is tested first because back() on an empty vector is undefined. With Return last,
  // code that goes on from one instruction to the next meets a Return before it could leave the
  // vector.
  if (code_size == 0 || program.code.back().op != Op::Return) {
    refuse(PyExc_ValueError, "the code must end with Return");
  }
  for (const Instruction& in : program.code) {
    bool valid = true;
    switch (in.op) {
      case Op::Constant:
        valid = within_frame(in.a) && in.b < program.constants.size();
        break;
      case Op::Read:
        valid = within_frame(in.a) && variable(in.b);
        break;
      case Op::Add:
      case Op::Subtract:
      case Op::Multiply:
      case Op::Divide:
      case Op::Equals:
      case Op::Greater:
      case Op::Less:
        valid = within_frame(in.a) && within_frame(in.b) && within_frame(in.c);
        break;
      case Op::Not:
        valid = within_frame(in.a) && within_frame(in.b);
        break;
      case Op::Call:
        valid = within_frame(in.a) && within_frame(in.b) && variable(in.c);
        break;
      case Op::Vector:
        // An empty vector reads no registers, so b is not checked when c is 0. Otherwise the whole
        // run of c registers must lie among the frame's temporaries: with 3 variables and a frame
        // size of 4, b = 5 and c = 2 pass (7 <= 7), while c = 3 does not.
        valid =
            within_frame(in.a) && (in.c == 0 || (in.b >= variables && within_frame(in.b, in.c)));
        break;
      case Op::Let:
        valid = variable(in.a) && within_frame(in.b);
        break;
      case Op::Fn:
        valid = variable(in.a) && in.b < program.hosts.size();
        break;
      case Op::Branch:
        // b is an index into the code, not a register. It is compared with the code's size, as it
        // is for Jump and Enter.
        valid = within_frame(in.a) && in.b < code_size;
        break;
      case Op::Jump:
        valid = in.b < code_size;
        break;
      case Op::Enter:
        // Unlike the other ops that take a frame register in a, Enter does not accept a variable
        // there: a must be a temporary.
        valid = in.a >= variables && within_frame(in.a) && in.b < code_size;
        break;
      case Op::Return:
        break;
    }
    if (!valid) refuse(PyExc_ValueError, "an instruction names what the program does not have");
  }
}

// Program(code, constants, variable_names, hosts, inputs, outputs, prebound, frame_size,
//         frame_depth)
PyObject* program_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The work runs inside call_boundary because its helpers report errors by throwing, and a C++
  // exception must not unwind through the interpreter's C frames. The parts are read in an order
  // of need: names, constants, hosts and code come before check_program, which compares them with
  // one another, and the bindings come last, as they are checked against the finished program.
  return tolm::call_boundary([&]() -> PyRef {
    // Every part by its name: a program has many, of like kinds.
    static constexpr tolm::KeywordOnly parts[] = {
        {"code", true},     {"constants", true},  {"variable_names", true},
        {"hosts", true},    {"inputs", true},     {"outputs", true},
        {"prebound", true}, {"frame_size", true}, {"frame_depth", true}};
    static constexpr tolm::ArgumentSpec spec{.class_name = "Program",
                                             .function_name = "__new__",
                                             .positional_names = {},
                                             .keyword_only = parts};
    // The slots follow the order of `parts`. They are borrowed from the call's arguments and need
    // no release.
    PyObject* slots[9] = {};
    tolm::parse_arguments(spec, args, kwargs, slots);
    PyObject* code = slots[0];
    PyObject* constants = slots[1];
    PyObject* names = slots[2];
    PyObject* hosts = slots[3];
    PyObject* inputs = slots[4];
    PyObject* outputs = slots[5];
    PyObject* prebound = slots[6];
    PyObject* frame_size = slots[7];
    PyObject* frame_depth = slots[8];
    auto program = std::make_unique<FlatProgram>();
    PyRef items = sequence_argument(names, "variable_names");
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      program->variable_names.push_back(
          tolm::identifier_from_python(PySequence_Fast_GET_ITEM(items.get(), i)));
    }
    items = sequence_argument(constants, "constants");
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      program->constants.push_back(constant_from_python(PySequence_Fast_GET_ITEM(items.get(), i)));
    }
    items = sequence_argument(hosts, "hosts");
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      PyObject* host = PySequence_Fast_GET_ITEM(items.get(), i);
      // The size is tested before items 0 and 1 are read, because PyTuple_GET_ITEM does no bounds
      // check of its own. The entries and the default of a four-item host are left to
      // lookup_table_from_python.
      if (!PyTuple_Check(host) || (PyTuple_GET_SIZE(host) != 2 && PyTuple_GET_SIZE(host) != 4) ||
          !PyUnicode_Check(PyTuple_GET_ITEM(host, 0)) ||
          !PyCallable_Check(PyTuple_GET_ITEM(host, 1))) {
        refuse(PyExc_TypeError,
               "a host is a tuple (name, callable), or (name, callable, entries, default) for a "
               "lookup");
      }
      // The text belongs to the str object, which the host tuple keeps alive through `items`. The
      // call fails for a str that has no UTF-8 form, such as one with a lone surrogate.
      const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(host, 0));
      if (!name) throw tolm::PythonErrorSet{};
      PyObject* callable = PyTuple_GET_ITEM(host, 1);
      std::shared_ptr<const LookupTable> table;
      if (PyTuple_GET_SIZE(host) == 4) {
        table = lookup_table_from_python(PyTuple_GET_ITEM(host, 2), PyTuple_GET_ITEM(host, 3));
      }
      // host_tables runs parallel to hosts: entry i belongs to host i and is null for a plain
      // callable. The raw pointer is taken here because the move below empties `table`, whose
      // ownership passes on to the LookupFunction.
      program->host_tables.push_back(table.get());
      // The test is on the table, not on the tuple's size: a four-item host for which no table
      // came back is also treated as a plain callable and sets calls_hosts.
      if (table) {
        program->hosts.push_back(kiv::Value::function(
            kiv::make_ref<const LookupFunction>(name, callable, std::move(table))));
      } else {
        program->calls_hosts = true;
        program->hosts.push_back(
            kiv::Value::function(kiv::make_ref<const HostFunction>(name, callable)));
      }
    }
    items = sequence_argument(code, "code");
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      program->code.push_back(instruction_from_python(PySequence_Fast_GET_ITEM(items.get(), i)));
    }
    const std::uint32_t frame = index_argument(frame_size, "frame_size");
    program->frame_depth = index_argument(frame_depth, "frame_depth");
    // The variables exist once and the temporaries once for each depth from 0 to frame_depth. With
    // 3 variables, a frame of 2 and a depth of 4 that makes 3 + 2 * 5 = 13 registers. The sum
    // cannot overflow 64 bits, since both factors are below 2^32 by index_argument's bound, so the
    // comparison that follows sees the true count.
    const std::uint64_t registers =
        std::uint64_t{program->variables()} + std::uint64_t{frame} * (program->frame_depth + 1);
    if (registers > 0xffffffffu) refuse(PyExc_MemoryError, "the program needs too many registers");
    program->register_count = static_cast<std::uint32_t>(registers);
    // Must come after the names, constants, hosts and code are all in place, and before the object
    // exists, so that no Program with unchecked code can reach a caller.
    check_program(*program, frame);

    // Reads pairs of (key, variable) in the order given. That order matters later: a RunFailure
    // names an input or output by its index in these lists.
    auto read_bindings = [&](PyObject* object, const char* name) {
      auto bindings = std::make_unique<std::vector<Binding>>();
      PyRef list = sequence_argument(object, name);
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(list.get()); ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(list.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
          refuse(PyExc_TypeError, "a binding is a tuple (key, variable)");
        }
        const std::uint32_t variable = index_argument(PyTuple_GET_ITEM(pair, 1), "variable");
        if (variable >= program->variables()) refuse(PyExc_ValueError, "no such variable");
        // The binding takes its own reference to the key, since the list it came from is dropped
        // at the end of this lambda. The key may be any object; it is used as it is to look up
        // inputs and to fill the outputs dict.
        bindings->push_back({tolm::owning(PyTuple_GET_ITEM(pair, 0)), variable});
      }
      return bindings;
    };
    auto input_bindings = read_bindings(inputs, "inputs");
    auto output_bindings = read_bindings(outputs, "outputs");
    auto prebound_pairs = std::make_unique<std::vector<std::pair<std::uint32_t, std::uint32_t>>>();
    items = sequence_argument(prebound, "prebound");
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        refuse(PyExc_TypeError, "a prebound function is a tuple (variable, host)");
      }
      const std::uint32_t variable = index_argument(PyTuple_GET_ITEM(pair, 0), "variable");
      const std::uint32_t host = index_argument(PyTuple_GET_ITEM(pair, 1), "host");
      // prepare indexes the hosts and binds the variable without further checks, so both numbers
      // must be proved here.
      if (variable >= program->variables() || host >= program->hosts.size()) {
        refuse(PyExc_ValueError, "no such variable or host");
      }
      prebound_pairs->emplace_back(variable, host);
    }

    // The parts stay in unique_ptrs until the object exists, so a failure up to here frees them.
    // From the first release() on, `self` owns them: tp_alloc returns zeroed memory, so if `new
    // RunLimits` throws, program_dealloc deletes the parts already set and finds null for the
    // rest.
    PyRef self = require(type->tp_alloc(type, 0));
    auto* object = reinterpret_cast<PyProgram*>(self.get());
    object->program = program.release();
    object->inputs = input_bindings.release();
    object->outputs = output_bindings.release();
    object->prebound = prebound_pairs.release();
    object->default_limits = new RunLimits();
    object->hooks = nullptr;
    return self;
  });
}

void program_dealloc(PyObject* self) {
  tolm::call_boundary([self] {
    auto* object = reinterpret_cast<PyProgram*>(self);
    {
      // The scope covers the deletion of the program alone, and ends before the bindings' keys and
      // the hooks are dropped.
      const kiv::ReleaseNow release_now;
      delete object->program;
    }
    delete object->inputs;
    delete object->outputs;
    delete object->prebound;
    delete object->default_limits;
    // Dropping the hooks can run Python code. The field is emptied first, and the local holding
    // the reference outlives free_instance, so that code runs when this instance is already gone.
    PyRef hooks = tolm::consuming(std::exchange(object->hooks, nullptr));
    tolm::free_instance(self);
  });
}

}  // namespace

// Hands back a refusal as data instead of raising it, so the caller can say which input it was
// about. The converter may report one in two ways, in the returned Extracted or as a pending
// Python exception, and both end up as an Extracted with no value and an error.
tolm::Extracted<tolm::PyValue> input_value(PyObject* item, tolm::Missing missing) {
  try {
    return tolm::py_value_from_python(item, tolm::Nesting::HeightOnly, missing);
  } catch (const tolm::PythonErrorSet&) {
    // The nesting guard's RecursionError is this value's refusal; a Ctrl-C or an exit request
    // ends the operation as itself.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    return {std::nullopt, tolm::fetch_exception()};
  }
}

// The conversion for a value looked up in an inputs mapping. It differs from what `canonical` does
// in asking for pandas' markers of a missing value to be handled as well.
tolm::Extracted<tolm::PyValue> record_input_value(PyObject* item) {
  return input_value(item, tolm::Missing::PandasMarkers);
}

// Returns the exception to raise and does not raise it: canonical raises it directly, while
// bind_inputs stores it as the cause of an input failure. Errors other than TypeError pass through
// unchanged.
PyRef refusal_of(PyObject* item, PyRef error) {
  // The height bound's RecursionError says all there is to say; the enumeration of every kind
  // tried is the cause of a plainer sentence.
  if (!PyErr_GivenExceptionMatches(error.get(), PyExc_TypeError)) return error;
  PyRef name = require(PyType_GetQualName(Py_TYPE(item)));
  PyRef refusal = require(PyObject_CallFunction(
      PyExc_TypeError, "O", require(PyUnicode_FromFormat(kRefusalText, name.get())).get()));
  // PyException_SetCause steals the reference it is given, hence release() and not get().
  PyException_SetCause(refusal.get(), error.release());
  return refusal;
}

namespace {

// Refuses a sequence (a text, a list, a tuple), which a numeric name could subscript and so be
// read as inputs by position. Anything else that looks names up is taken as a mapping, as a
// duck-typed one may be.
void refuse_sequence(PyObject* candidate, const char* what) {
  static PyObject* sequence = nullptr;
  // The class is looked up once and kept for the life of the process. The static is set after both
  // steps have succeeded, so a failed import is tried again on the next call.
  if (!sequence) {
    PyRef abc = require(PyImport_ImportModule("collections.abc"));
    sequence = require(PyObject_GetAttrString(abc.get(), "Sequence")).release();
  }
  // The check can run Python code, through the class's own instance hooks, and may fail with -1,
  // which must not be read as a yes.
  const int is_sequence = PyObject_IsInstance(candidate, sequence);
  tolm::require_status(is_sequence);
  if (is_sequence == 1) {
    PyErr_Format(PyExc_TypeError, "%s must be a mapping of input name to value, not %.200s", what,
                 Py_TYPE(candidate)->tp_name);
    throw tolm::PythonErrorSet{};
  }
}

// Binds the inputs of `inputs` (a mapping): the missing ones raise Failure("missing", [...]), one
// that cannot be converted Failure("input", index, exception).
void bind_inputs(const PyProgram& self, PyObject* inputs, Registers& registers) {
  // A plain dict cannot override its lookup, so it can be read directly and needs no sequence
  // check. A subclass of dict takes the slower way, which respects its own __getitem__ and
  // __missing__.
  const bool plain = PyDict_CheckExact(inputs);
  if (!plain) refuse_sequence(inputs, "inputs");
  std::vector<std::uint32_t> missing;
  for (std::uint32_t i = 0; i < self.inputs->size(); ++i) {
    const Binding& binding = (*self.inputs)[i];
    PyRef item;
    if (plain) {
      // The lookup returns a borrowed reference, and null both for an absent key and for an error,
      // such as a key's __eq__ that raised; PyErr_Occurred tells these apart. Taking a reference
      // keeps the item alive if its conversion runs code that changes the dict.
      item = tolm::owning(PyDict_GetItemWithError(inputs, binding.key.get()));
      if (!item && PyErr_Occurred()) throw tolm::PythonErrorSet{};
    } else {
      item = tolm::consuming(PyObject_GetItem(inputs, binding.key.get()));
      if (!item) {
        // KeyError is how a mapping says that it lacks the name. Any other exception is the
        // mapping's own trouble and goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw tolm::PythonErrorSet{};
        PyErr_Clear();
      }
    }
    if (!item) {
      missing.push_back(i);
      continue;
    }
    // Once one input is missing, the rest are looked up to complete the list but not converted. So
    // the order decides the report: with a missing and b unconvertible the failure is missing [a],
    // but with a unconvertible and b missing it is the input failure for a, raised before b is
    // looked up.
    if (!missing.empty()) continue;
    // Takes the short way for simple scalars. An empty result means that the full conversion below
    // has to decide, not that the value is refused.
    if (std::optional<tolm::PyValue> value = tolm::plain_scalar(item.get())) {
      registers.bind(binding.variable, *std::move(value));
      continue;
    }
    tolm::Extracted<tolm::PyValue> extracted = record_input_value(item.get());
    if (!extracted.value) {
      RunFailure failure;
      failure.kind = RunFailure::Kind::Input;
      failure.index = i;
      failure.exception = refusal_of(item.get(), std::move(extracted.error));
      // raise_failure throws, so the code below runs with a value present.
      raise_failure(self, failure);
    }
    registers.bind(binding.variable, std::move(*extracted.value));
  }
  if (!missing.empty()) {
    PyRef keys = require(PyList_New(0));
    for (std::uint32_t i : missing) {
      tolm::require_status(PyList_Append(keys.get(), (*self.inputs)[i].key.get()));
    }
    raise_record(failure_record({.kind = "missing", .name = keys.get()}));
  }
}

// Long runs and walks on the thread that handles signals give way to Ctrl-C.
void look_and_check_signals() {
  // There is no current run when a walk happens outside an ActiveRun scope; then signals alone are
  // checked.
  if (RunControl* run = ActiveRun::current()) run->look();
  tolm::check_signals();
}

// The outputs of a finished run as a dict; those left unset are left out. Converting them is
// part of the run: `control`'s deadline and flag bound it too.
PyRef read_outputs(const PyProgram& self, const Registers& registers, RunControl& control) {
  PyRef outputs = require(PyDict_New());
  for (std::uint32_t i = 0; i < self.outputs->size(); ++i) {
    const Binding& binding = (*self.outputs)[i];
    // A run need not set every output, as a branch may skip one. Such an output has no key in the
    // dict, which a caller can tell from a key whose value is None.
    if (!registers.is_set(binding.variable)) continue;
    const kiv::Value& result = registers[binding.variable];
    PyRef value;
    // Numbers and booleans are converted at once, without the scopes that output_to_python sets up
    // for values whose conversion may be long or may fail.
    if (result.kind() == kiv::Value::Kind::Number || result.kind() == kiv::Value::Kind::Boolean) {
      value = tolm::value_to_python(result);  // a scalar always has a Python value
    } else {
      RunFailure failure;
      value = output_to_python(result, i, control, failure);
      if (!value) raise_failure(self, failure);
    }
    tolm::require_status(PyDict_SetItem(outputs.get(), binding.key.get(), value.get()));
  }
  return outputs;
}

// One evaluation on `registers`: the inputs bound from the mapping `inputs`, then the run under
// `control`, its long walks giving way to Ctrl-C on the thread that handles signals. True when
// it ran to its end; false with `failure` filled when it failed.
bool run_once(const PyProgram& program, PyObject* inputs, RunControl& control, Registers& registers,
              RunFailure& failure, Trace* trace = nullptr) {
  // The prebound functions go in before the inputs, so if an input names the same variable it is
  // bound last. Trouble with the inputs does not come back as false: bind_inputs throws it as a
  // Python exception, and `failure` reports on the run itself.
  prepare(program, registers);
  bind_inputs(program, inputs, registers);
  const kiv::PeriodicCheckScope checks(kiv::work_meter(), look_and_check_signals);
  return run_row(*program.program, registers, control, failure, trace);
}

// The arguments of evaluate and explain: (inputs, limits=None, cancel=None).
constexpr const char* kRunParameters[] = {"inputs", "limits", "cancel"};

// The references are borrowed from the call's arguments, which outlive the call. An omitted limits
// or cancel is stored as None, so the users need not test for null.
struct RunArguments {
  PyObject* inputs;
  PyObject* limits;
  PyObject* cancel;
};

RunArguments run_arguments(const tolm::ArgumentSpec& spec, PyObject* const* arguments,
                           Py_ssize_t count, PyObject* keywords) {
  PyObject* slots[3] = {};
  // PyVectorcall_NARGS strips the flag bit that a vectorcall count may carry. A slot left null by
  // the parser means that the argument was not given.
  tolm::parse_arguments(spec, arguments, PyVectorcall_NARGS(count), keywords, slots);
  return {slots[0], slots[1] ? slots[1] : Py_None, slots[2] ? slots[2] : Py_None};
}

// evaluate(inputs, limits=None, cancel=None): the outputs as a dict, or Failure raised.
PyObject* program_evaluate(PyObject* self, PyObject* const* arguments, Py_ssize_t count,
                           PyObject* keywords) {
  return tolm::call_boundary([&]() -> PyRef {
    static constexpr tolm::ArgumentSpec spec{.class_name = "Program",
                                             .function_name = "evaluate",
                                             .positional_names = kRunParameters,
                                             .required_count = 1};
    const RunArguments given = run_arguments(spec, arguments, count, keywords);
    const auto& program = *reinterpret_cast<PyProgram*>(self);
    Registers registers(*program.program);
    RunFailure failure;
    // The flag is a pointer into the CancelFlag object, kept alive by the call's arguments. One
    // control serves both the run and read_outputs, so the outputs are converted within what is
    // left of the same limits.
    RunControl control(limits_from_python(given.limits), flag_from_python(given.cancel),
                       tolm::check_signals);
    if (!run_once(program, given.inputs, control, registers, failure)) {
      raise_failure(program, failure);
    }
    return read_outputs(program, registers, control);
  });
}

// explain(inputs, limits=None, cancel=None): (outputs or None, failure record or None, steps,
// frames), where each step is (instruction, frame, kind, value) with kind 0 for a value, 1 for a
// function and 2 for a value that cannot come back (its value is then the reason), and each
// frame is (parent frame or -1, the instruction that entered it or -1).
PyObject* program_explain(PyObject* self, PyObject* const* arguments, Py_ssize_t count,
                          PyObject* keywords) {
  return tolm::call_boundary([&]() -> PyRef {
    static constexpr tolm::ArgumentSpec spec{.class_name = "Program",
                                             .function_name = "explain",
                                             .positional_names = kRunParameters,
                                             .required_count = 1};
    const RunArguments given = run_arguments(spec, arguments, count, keywords);
    const auto& program = *reinterpret_cast<PyProgram*>(self);
    Registers registers(*program.program);
    RunFailure failure;
    Trace trace;
    PyRef outputs = tolm::owning(Py_None);
    PyRef failed = tolm::owning(Py_None);
    RunControl control(limits_from_python(given.limits), flag_from_python(given.cancel),
                       tolm::check_signals);
    // The run itself stands outside the try: a missing or unconvertible input is raised as
    // Failure, as in evaluate, and gives no explanation. A failure during the run or while reading
    // the outputs becomes the second item of the result, and the steps traced so far are still
    // returned.
    if (run_once(program, given.inputs, control, registers, failure, &trace)) {
      try {
        outputs = read_outputs(program, registers, control);
      } catch (const tolm::PythonErrorSet&) {
        // When an output fails, `outputs` stays None because the assignment never took place. A
        // Failure without a record was not made by raise_record, so it is raised again as it is.
        if (!PyErr_ExceptionMatches(failure_type)) throw;
        PyRef error = tolm::fetch_exception();
        PyObject* record = record_of(error.get());
        if (record == nullptr) tolm::raise_exception(std::move(error));
        failed = tolm::owning(record);
      }
    } else {
      failed = failure_record_of(program, failure);
    }
    PyRef steps = require(PyList_New(0));
    for (const Trace::Step& step : trace.steps) {
      int kind = 0;
      PyRef value;
      if (step.value.kind() == kiv::Value::Kind::Function) {
        kind = 1;
        value = tolm::owning(Py_None);
      } else {
        // Index 0 is a filler: of this failure the code uses the message, or the limit and
        // cancellation parts, whose records do not read the index.
        RunFailure unreadable;
        try {
          value = output_to_python(step.value, 0, control, unreadable);
        } catch (const std::bad_alloc& error) {
          unreadable.message = dynamic_cast<const kiv::MemoryLimitExceeded*>(&error)
                                   ? error.what()
                                   : "out of memory";
        }
        // The call's time ran out, or its token was cancelled, while the values came back:
        // the explanation fails as a whole, as an evaluation would.
        if (unreadable.kind == RunFailure::Kind::Limit ||
            unreadable.kind == RunFailure::Kind::Cancelled) {
          raise_failure(program, unreadable);
        }
        if (!value) {
          kind = 2;
          value = require(PyUnicode_FromStringAndSize(
              unreadable.message.data(), static_cast<Py_ssize_t>(unreadable.message.size())));
        }
      }
      PyRef entry =
          require(Py_BuildValue("(IIiO)", step.instruction, step.frame, kind, value.get()));
      tolm::require_status(PyList_Append(steps.get(), entry.get()));
    }
    PyRef frames = require(PyList_New(0));
    for (const Trace::Frame& frame : trace.frames) {
      // The numbers are widened to long long so that -1 can stand for kNoSite beside the full
      // range of 32-bit indices.
      PyRef entry = require(Py_BuildValue(
          "(LL)", frame.parent == kNoSite ? -1LL : static_cast<long long>(frame.parent),
          frame.entered_at == kNoSite ? -1LL : static_cast<long long>(frame.entered_at)));
      tolm::require_status(PyList_Append(frames.get(), entry.get()));
    }
    return require(PyTuple_Pack(4, outputs.get(), failed.get(), steps.get(), frames.get()));
  });
}

// set_hooks(default_limits, hooks): see PyProgram.
PyObject* program_set_hooks(PyObject* self, PyObject* const* arguments, Py_ssize_t count,
                            PyObject* keywords) {
  return tolm::call_boundary([&]() -> PyRef {
    static constexpr const char* parameters[] = {"default_limits", "hooks"};
    static constexpr tolm::ArgumentSpec spec{.class_name = "Program",
                                             .function_name = "set_hooks",
                                             .positional_names = parameters,
                                             .required_count = 2};
    PyObject* slots[2] = {};
    tolm::parse_arguments(spec, arguments, PyVectorcall_NARGS(count), keywords, slots);
    // The limits are converted before anything is replaced: if that fails, both the old limits and
    // the old hooks stay in force.
    auto& program = *reinterpret_cast<PyProgram*>(self);
    *program.default_limits = limits_from_python(slots[0]);
    // The hooks they replace go after the new ones are in place: dropping them can run code.
    PyRef previous =
        tolm::consuming(std::exchange(program.hooks, tolm::owning(slots[1]).release()));
    return tolm::owning(Py_None);
  });
}

// The exception kivkit raises for the failure pending as Failure: set as the current one.
[[noreturn]] void raise_through_hooks(const PyProgram& program, PyObject* cancel) {
  // Must be called while a Python error is pending. Whatever is not a Failure, such as
  // KeyboardInterrupt or a TypeError from refuse_sequence, goes on untouched.
  if (!PyErr_ExceptionMatches(failure_type)) throw tolm::PythonErrorSet{};
  PyRef failure = tolm::fetch_exception();
  // User code (a mapping's __getitem__) may raise a Failure of its own: that one goes on as it is.
  PyObject* record = record_of(failure.get());
  if (record == nullptr) tolm::raise_exception(std::move(failure));
  // The hook returns the exception and does not raise it. If the hook itself raises, `require`
  // throws with that exception pending, and it takes the place of the failure.
  PyRef error = require(PyObject_CallMethod(program.hooks, "error", "OO", record, cancel));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw tolm::PythonErrorSet{};
}

// run(inputs, *, limits=None, cancel=None): evaluate as kivkit's Compiled.evaluate, in one call.
PyObject* program_run(PyObject* self, PyObject* const* arguments, Py_ssize_t count,
                      PyObject* keywords) {
  return tolm::call_boundary([&]() -> PyRef {
    const auto& program = *reinterpret_cast<PyProgram*>(self);
    // Checked before the arguments are parsed, since the hooks and the default limits that this
    // method uses are set together by set_hooks.
    if (!program.hooks) refuse(PyExc_RuntimeError, "run needs set_hooks first");
    // Compiled.evaluate's own signature, which this method takes the place of.
    static constexpr const char* positional[] = {"inputs"};
    static constexpr tolm::KeywordOnly named[] = {{"limits", false}, {"cancel", false}};
    static constexpr tolm::ArgumentSpec spec{.class_name = nullptr,
                                             .function_name = "evaluate",
                                             .positional_names = positional,
                                             .required_count = 1,
                                             .keyword_only = named};
    // Positional names fill the slots first and keyword-only ones follow: inputs, limits, cancel.
    // Unlike evaluate, this method does not take limits or cancel by position.
    PyObject* slots[3] = {};
    tolm::parse_arguments(spec, arguments, PyVectorcall_NARGS(count), keywords, slots);
    PyObject* inputs = slots[0];
    PyObject* limits = slots[1] ? slots[1] : Py_None;
    PyObject* cancel = slots[2] ? slots[2] : Py_None;
    // A copy, because code called during the run could call set_hooks and overwrite the program's
    // own limits.
    RunLimits bounds = *program.default_limits;
    const std::atomic<bool>* flag = nullptr;
    // Holds the flag the run watches for as long as it runs, whatever happens to the token.
    PyRef prepared;
    // With neither argument given, the default limits apply, no flag is watched, and the call into
    // Python for `prepare` is saved.
    if (limits != Py_None || cancel != Py_None) {
      prepared = require(PyObject_CallMethod(program.hooks, "prepare", "OO", limits, cancel));
      if (!PyTuple_Check(prepared.get()) || PyTuple_GET_SIZE(prepared.get()) != 2) {
        refuse(PyExc_TypeError, "prepare must return (limits, flag)");
      }
      // Both items are borrowed from `prepared`. The flag points into the second one, so
      // `prepared` is declared outside this block and lives until the method returns.
      bounds = limits_from_python(PyTuple_GET_ITEM(prepared.get(), 0));
      flag = flag_from_python(PyTuple_GET_ITEM(prepared.get(), 1));
    }
    // Errors from `prepare` arise before the try and so do not pass through the `error` hook. The
    // registers are local to the try block, so they are destroyed before the hook runs.
    try {
      Registers registers(*program.program);
      RunFailure failure;
      RunControl control(bounds, flag, tolm::check_signals);
      if (!run_once(program, inputs, control, registers, failure)) {
        raise_failure(program, failure);
      }
      return read_outputs(program, registers, control);
    } catch (const tolm::PythonErrorSet&) {
      raise_through_hooks(program, cancel);
    }
  });
}

// The functions take more parameters than a PyCFunction, so they are cast by way of a plain
// function pointer. The flags tell CPython the real signature and must match it: without
// METH_KEYWORDS, for instance, the last argument would not be passed. The null entry ends the
// table.
PyMethodDef program_methods[] = {
    {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(program_evaluate)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"explain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(program_explain)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"evaluate_columns",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluate_columns)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"set_hooks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(program_set_hooks)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(program_run)),
     METH_FASTCALL | METH_KEYWORDS,
     "run($self, inputs, *, limits=None, cancel=None)\n--\n\nEvaluates the program on inputs."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* cancel_flag_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tolm::call_boundary([&]() -> PyRef {
    if (kwargs || PyTuple_GET_SIZE(args) != 0) refuse(PyExc_TypeError, "CancelFlag()");
    PyRef self = require(type->tp_alloc(type, 0));
    // tp_alloc gives zeroed bytes, not a constructed object. The placement new starts the atomic's
    // lifetime, which must happen before another thread may load or store it.
    new (&reinterpret_cast<PyCancelFlag*>(self.get())->raised) std::atomic<bool>(false);
    return self;
  });
}

// std::atomic<bool> has a trivial destructor, so there is nothing to undo before the memory is
// freed. A run watches the flag by raw pointer, which is why its caller must hold the object until
// the run ends.
void cancel_flag_dealloc(PyObject* self) {
  tolm::free_instance(self);
}

// Relaxed order is enough because the flag stands for nothing but itself: no other data is
// published through it. The class has no method to lower it, so a raised flag also cancels later
// runs that are given it, and a new run needs a new flag.
PyObject* cancel_flag_raise(PyObject* self, PyObject*) {
  reinterpret_cast<PyCancelFlag*>(self)->raised.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef cancel_flag_methods[] = {
    {"raise_flag", cancel_flag_raise, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// canonical(obj): `obj` as the Kiv value tolm makes of it, in kivkit's canonical form. Raises
// kivkit's TypeError (tolm's list of every kind tried is its cause) for an object no Kiv value
// fits, and RecursionError for one nested deeper than a value may be.
PyObject* canonical(PyObject*, PyObject* object) {
  return tolm::call_boundary([&]() -> PyRef {
    tolm::Extracted<tolm::PyValue> extracted = input_value(object);
    // The refusal is raised as itself, not wrapped in Failure: there is no program here, and so no
    // input name to report.
    if (!extracted.value) tolm::raise_exception(refusal_of(object, std::move(extracted.error)));
    return tolm::value_to_canonical(*extracted.value);
  });
}

// The Arrow functions are registered without METH_KEYWORDS, so CPython refuses keywords for them
// before they are called.
PyMethodDef module_methods[] = {
    {"canonical", canonical, METH_O,
     "canonical(obj, /)\n--\n\nobj as the Kiv value tolm makes of it, in canonical form."},
    {"arrow_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_table)),
     METH_FASTCALL,
     "arrow_table(table, threads=1, /)\n--\n\nThe columns of an Arrow table's exporter, by "
     "name."},
    {"arrow_column", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_column)),
     METH_FASTCALL,
     "arrow_column(column, threads=1, /)\n--\n\nOne Arrow column's exporter as an "
     "ArrowColumn."},
    {nullptr, nullptr, 0, nullptr},
};

// The module keeps no state of its own, as m_size 0 says; the classes live in this file's globals.
// With a size of 0 CPython may call the init function again on a repeated import, which
// `initialise` allows for.
PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kivkit._engine",
    .m_doc = "kivkit's native engine (private)",
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyTypeObject* make_class(const char* name, int size, PyMethodDef* methods, void* constructor,
                         void* deallocate) {
  // PyType_FromSpec copies the slots, so this array may be local. The method table is kept by
  // pointer and must outlive the class, which the static tables do.
  PyType_Slot slots[] = {
      {Py_tp_methods, methods},
      {Py_tp_new, constructor},
      {Py_tp_dealloc, deallocate},
      {0, nullptr},
  };
  // Without Py_TPFLAGS_BASETYPE the classes cannot be subclassed, so an instance has exactly the
  // layout that the casts to PyProgram and PyCancelFlag expect.
  PyType_Spec spec = {name, size, 0, Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&spec)).release());
}

PyRef initialise() {
  // A second call returns the same module, so classes and the objects made from them keep their
  // identity. The static is set at the very end, so a call that failed halfway is not mistaken for
  // a finished one.
  static PyObject* made = nullptr;
  if (made) return tolm::owning(made);
  tolm::prepare_module_lifecycle();
  PyRef module = require(PyModule_Create(&module_definition));
  failure_type = require(PyErr_NewException("kivkit._engine.Failure", nullptr, nullptr)).release();
  program_type =
      make_class("kivkit._engine.Program", sizeof(PyProgram), program_methods,
                 reinterpret_cast<void*>(program_new), reinterpret_cast<void*>(program_dealloc));
  cancel_flag_type = make_class("kivkit._engine.CancelFlag", sizeof(PyCancelFlag),
                                cancel_flag_methods, reinterpret_cast<void*>(cancel_flag_new),
                                reinterpret_cast<void*>(cancel_flag_dealloc));
  make_row_buffer_class();
  // PyModule_AddObjectRef takes a reference of its own, so the globals keep theirs even if someone
  // deletes the attribute from the module.
  tolm::require_status(PyModule_AddObjectRef(module.get(), "Failure", failure_type));
  tolm::require_status(
      PyModule_AddObjectRef(module.get(), "Program", reinterpret_cast<PyObject*>(program_type)));
  tolm::require_status(PyModule_AddObjectRef(module.get(), "CancelFlag",
                                             reinterpret_cast<PyObject*>(cancel_flag_type)));
  // Gives Python the number of each op by name, so that whoever builds the code need not repeat
  // the numbering. Since instruction_from_python casts such a number straight to Op, kOpcodeNames
  // must stay in the order of the enum.
  PyRef opcodes = require(PyDict_New());
  for (std::size_t op = 0; op < std::size(kOpcodeNames); ++op) {
    tolm::require_status(PyDict_SetItemString(opcodes.get(), kOpcodeNames[op],
                                              require(PyLong_FromSize_t(op)).get()));
  }
  tolm::require_status(PyModule_AddObjectRef(module.get(), "OPCODES", opcodes.get()));
  add_protocol_classes(module.get());
  add_arrow_classes(module.get());
  // One reference is kept here for good, and the other goes to the caller.
  made = tolm::owning(module.get()).release();
  return module;
}

}  // namespace

// This and the two functions below return borrowed pointers, which are null until `initialise` has
// made the classes.
PyTypeObject* program_class() {
  return program_type;
}
PyTypeObject* cancel_flag_class() {
  return cancel_flag_type;
}
PyObject* failure_class() {
  return failure_type;
}

// Returns an int between 0 and `most`, both included. A bool is accepted as well, being a subclass
// of int, so True counts as 1. No Python error may be pending on entry, or a good value would be
// refused.
std::uint64_t count_argument(PyObject* object, const char* name, std::uint64_t most) {
  if (!PyLong_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int", name);
    throw tolm::PythonErrorSet{};
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // A negative int, or one above 64 bits, makes the conversion set OverflowError. It is cleared so
  // that every number out of range gives the same ValueError: -1 is reported just like `most` + 1.
  if (PyErr_Occurred() || value > most) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s is out of range", name);
    throw tolm::PythonErrorSet{};
  }
  return value;
}

// Null means that there is no flag to watch. Otherwise the result points into `cancel` and takes
// no reference, so the caller must keep that object alive for as long as the pointer is used.
const std::atomic<bool>* flag_from_python(PyObject* cancel) {
  if (cancel == Py_None) return nullptr;
  if (!PyObject_TypeCheck(cancel, cancel_flag_type)) {
    refuse(PyExc_TypeError, "cancel must be None or a CancelFlag");
  }
  return &reinterpret_cast<PyCancelFlag*>(cancel)->raised;
}

void prepare(const PyProgram& self, Registers& registers) {
  // The indices are used unchecked, as program_new refused any pair outside the variables or the
  // hosts.
  for (const auto& [variable, host] : *self.prebound) {
    registers.bind(variable, self.program->hosts[host]);
  }
}

PyRef output_to_python(const kiv::Value& value, std::uint32_t index, RunControl& control,
                       RunFailure& failure) {
  // The failure is filled in before the outcome is known, so the handlers below change just what
  // differs. On success its contents mean nothing; the caller goes by whether a value came back.
  failure.kind = RunFailure::Kind::Output;
  failure.index = index;
  if (value.kind() == kiv::Value::Kind::Function) {
    failure.message = "holds a Kiv function, which has no Python value";
    return {};
  }
  try {
    const kiv::SilentFailureReports silent;
    // The run is made current before the periodic checks start, because look_and_check_signals
    // finds it through ActiveRun::current(). The scopes end in reverse order, so no check runs
    // after the run is withdrawn.
    const ActiveRun active(control);
    const kiv::PeriodicCheckScope checks(kiv::work_meter(), look_and_check_signals);
    return tolm::value_to_python(value);
  } catch (const kiv::KivError& error) {
    failure.message = error.message();
  } catch (LimitReached& limit) {
    failure.kind = RunFailure::Kind::Limit;
    failure.limit = limit.limit;
    failure.reached = limit.reached;
    failure.allowed = limit.allowed;
  } catch (const Cancelled&) {
    failure.kind = RunFailure::Kind::Cancelled;
  }
  // An empty result comes with `failure` filled and is not itself a Python error. Exceptions not
  // caught here, such as PythonErrorSet for a Ctrl-C or std::bad_alloc, pass through to the
  // caller.
  return {};
}

PyRef failure_record_of(const PyProgram& self, RunFailure& failure) {
  PyRef location = require(PyTuple_New(static_cast<Py_ssize_t>(failure.location.size())));
  for (std::size_t i = 0; i < failure.location.size(); ++i) {
    // PyTuple_SET_ITEM steals the reference, hence release(). If a number cannot be made halfway,
    // the unfilled places are null, which the tuple's deallocation allows.
    PyTuple_SET_ITEM(location.get(), static_cast<Py_ssize_t>(i),
                     require(PyLong_FromUnsignedLong(failure.location[i])).release());
  }
  PyRef message = require(PyUnicode_FromStringAndSize(
      failure.message.data(), static_cast<Py_ssize_t>(failure.message.size())));
  // Borrowed from `failure`, and null when the failure carries no exception.
  PyObject* cause = failure.exception.get();
  switch (failure.kind) {
    case RunFailure::Kind::Evaluation:
      return failure_record(
          {.kind = "evaluation", .message = message.get(), .location = location.get()});
    case RunFailure::Kind::HostRaised:
      return failure_record({.kind = "host",
                             .host = failure.host.c_str(),
                             .cause = cause,
                             .location = location.get()});
    case RunFailure::Kind::HostResult:
      return failure_record({.kind = "result",
                             .message = message.get(),
                             .host = failure.host.c_str(),
                             .cause = cause,
                             .location = location.get()});
    case RunFailure::Kind::Limit: {
      // What was reached is not known for every limit; None then stands in the record.
      PyRef reached =
          failure.reached ? require(PyLong_FromLongLong(*failure.reached)) : tolm::owning(Py_None);
      PyRef allowed = require(PyFloat_FromDouble(failure.allowed));
      return failure_record({.kind = "limit",
                             .host = failure.host.c_str(),
                             .limit = failure.limit,
                             .reached = reached.get(),
                             .allowed = allowed.get(),
                             .location = location.get()});
    }
    case RunFailure::Kind::Cancelled:
      return failure_record({.kind = "cancelled", .location = location.get()});
    case RunFailure::Kind::Input:
      // `index` counts in the list that the kind refers to: the inputs here, the outputs for
      // Kind::Output. Reading it for another kind would name an unrelated binding.
      return failure_record(
          {.kind = "input", .name = (*self.inputs)[failure.index].key.get(), .cause = cause});
    case RunFailure::Kind::Output:
      return failure_record({.kind = "output",
                             .name = (*self.outputs)[failure.index].key.get(),
                             .message = message.get()});
    case RunFailure::Kind::Deferred:
      break;  // a batch runs the row again; it never reaches a record
  }
  refuse(PyExc_SystemError, "unknown failure");
}

void raise_record(PyRef record) {
  // As the one argument of Failure: a record is a tuple, which would be taken for the
  // arguments themselves.
  PyRef args = require(PyTuple_Pack(1, record.get()));
  // Given a tuple as the value, PyErr_SetObject would spread a record (a, b) into Failure(a, b).
  // Packed once more it becomes Failure((a, b)), so args[0] is the whole record.
  PyErr_SetObject(failure_type, args.get());
  throw tolm::PythonErrorSet{};
}

// Never returns normally. Callers count on that, for they go on to use a value that is absent when
// there was a failure.
void raise_failure(const PyProgram& self, RunFailure& failure) {
  raise_record(failure_record_of(self, failure));
}

}  // namespace kivkit_engine

// CPython names the init function after the module, underscore and all.
PyMODINIT_FUNC PyInit__engine() {  // NOLINT(bugprone-reserved-identifier)
  return tolm::call_boundary([] { return kivkit_engine::initialise(); });
}
