/*
 * Builds the two Python classes through which a run's bounds come in and failure reports go out,
 * and converts between them and the engine's C++ structs. add_protocol_classes must run first,
 * because it sets the two type pointers that the other functions check against or allocate from.
 * Bounds are validated once, when a Limits is constructed, so limits_from_python only checks the
 * type and copies the struct out. Failures go the other way: failure_record packs C++ fields into
 * a struct sequence, and record_of finds that record again in an exception's args.
 */
#include "protocol.hpp"

#include <cmath>
#include <cstddef>
#include <new>

#include "arguments.hpp"
#include "boundary.hpp"
#include "lifecycle.hpp"

namespace kivkit_engine {
namespace {

using tolm::PyRef;
using tolm::require;

struct PyLimits {
  PyObject_HEAD RunLimits limits;
};

// Both stay null until add_protocol_classes runs, and each then holds a reference of its own.
PyTypeObject* limits_type = nullptr;
PyTypeObject* failure_record_type = nullptr;

// A bound given as None (none) or a whole number of at least 0.
std::int64_t bound_from_python(PyObject* bound, const char* name) {
  // An omitted argument leaves its slot null, so it counts the same as None.
  if (bound == nullptr || bound == Py_None) return kNoLimit;
  const long long value = PyLong_AsLongLong(bound);
  // -1 is both a possible value and the error marker, so only a pending exception tells them
  // apart. A genuine -1 falls through and is refused below; otherwise it would be taken for
  // kNoLimit.
  if (value == -1 && PyErr_Occurred()) {
    tolm::argument_failure(name);
    throw tolm::PythonErrorSet{};
  }
  // 0 is a real bound: with max_steps=0 RunControl grants a budget of 1, and the first step brings
  // the steps left to -1 and raises the limit.
  if (value < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be at least 0 or None", name);
    throw tolm::PythonErrorSet{};
  }
  return value;
}

// Limits(*, max_steps=None, max_host_calls=None, max_value_size=None,
// max_host_result_size=None, timeout=None): each None for no bound.
PyObject* limits_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tolm::call_boundary([&]() -> PyRef {
    static constexpr tolm::KeywordOnly named[] = {{"max_steps", false},
                                                  {"max_host_calls", false},
                                                  {"max_value_size", false},
                                                  {"max_host_result_size", false},
                                                  {"timeout", false}};
    static constexpr tolm::ArgumentSpec spec{.class_name = "Limits",
                                             .function_name = "__new__",
                                             .positional_names = {},
                                             .keyword_only = named};
    // Filled in the order of `named`, so the indexes below must follow that list.
    PyObject* slots[5] = {};
    tolm::parse_arguments(spec, args, kwargs, slots);
    RunLimits limits;
    limits.max_steps = bound_from_python(slots[0], "max_steps");
    limits.max_host_calls = bound_from_python(slots[1], "max_host_calls");
    limits.max_value_size = bound_from_python(slots[2], "max_value_size");
    limits.max_host_result_size = bound_from_python(slots[3], "max_host_result_size");
    if (slots[4] != nullptr && slots[4] != Py_None) {
      limits.timeout = PyFloat_AsDouble(slots[4]);
      if (limits.timeout == -1.0 && PyErr_Occurred()) {
        tolm::argument_failure("timeout");
        throw tolm::PythonErrorSet{};
      }
      // No deadline for a timeout that can never pass.
      if (!(limits.timeout > 0) || std::isinf(limits.timeout)) limits.timeout = 0;
    }
    // Allocated only after every argument has converted, so a bad one leaves no half-made object
    // behind.
    PyRef self = require(type->tp_alloc(type, 0));
    // tp_alloc gives zeroed memory in which no RunLimits has been constructed yet; left as zeros,
    // its integer bounds would read as 0 rather than as no limit.
    new (&reinterpret_cast<PyLimits*>(self.get())->limits) RunLimits(limits);
    return self;
  });
}

// RunLimits holds only integers and a double, so it needs no destructor call here.
void limits_dealloc(PyObject* self) {
  tolm::free_instance(self);
}

// failure_record fills these by index, so the order here, its items array and n_in_sequence must
// change together.
PyStructSequence_Field failure_fields[] = {
    {"kind", "what failed: evaluation, host, result, limit, cancelled, input, output, missing"},
    {"name", "the input or output (for missing: the list of inputs)"},
    {"message", "tolm's message, or what is wrong with an output or a host's result"},
    {"host", "the host function that raised, returned the result or passed the limit"},
    {"cause", "the exception behind the failure"},
    {"limit", "the limit passed, as kivkit's Limits names it"},
    {"reached", "the amount the run reached, when it is known"},
    {"allowed", "the amount the limit allows"},
    {"location", "the instructions entered, then the one that failed"},
    {nullptr, nullptr},
};

PyStructSequence_Desc failure_description = {
    .name = "kivkit._engine.FailureRecord",
    .doc = "The report of a failed evaluation: the fields of its kind, None for the others.",
    .fields = failure_fields,
    .n_in_sequence = 9,
};

PyRef text_or_none(const char* text) {
  return text ? require(PyUnicode_FromString(text)) : tolm::owning(Py_None);
}

PyRef object_or_none(PyObject* object) {
  return tolm::owning(object ? object : Py_None);
}

}  // namespace

void add_protocol_classes(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(limits_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(limits_dealloc)},
      {Py_tp_doc, const_cast<char*>("The bounds of a run, each None for no bound.")},
      {0, nullptr},
  };
  PyType_Spec spec = {"kivkit._engine.Limits", sizeof(PyLimits), 0, Py_TPFLAGS_DEFAULT, slots};
  // The released reference stays with the global, since PyModule_AddObjectRef takes another for
  // the module; removing the module's attribute does not invalidate the pointer.
  limits_type = reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&spec)).release());
  failure_record_type = PyStructSequence_NewType(&failure_description);
  if (failure_record_type == nullptr) throw tolm::PythonErrorSet{};
  tolm::require_status(
      PyModule_AddObjectRef(module, "Limits", reinterpret_cast<PyObject*>(limits_type)));
  tolm::require_status(PyModule_AddObjectRef(module, "FailureRecord",
                                             reinterpret_cast<PyObject*>(failure_record_type)));
}

// Reads args straight from the exception struct, so `failure` must be an exception instance. The
// result is borrowed from that tuple and is valid only while the tuple holds it.
PyObject* record_of(PyObject* failure) {
  PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(failure)->args;
  if (args == nullptr || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1) return nullptr;
  PyObject* record = PyTuple_GET_ITEM(args, 0);
  return PyObject_TypeCheck(record, failure_record_type) ? record : nullptr;
}

RunLimits limits_from_python(PyObject* limits) {
  if (limits == Py_None) return {};
  // This check must precede the cast below, which would otherwise read another object's memory as
  // bounds.
  if (!PyObject_TypeCheck(limits, limits_type)) {
    PyErr_Format(PyExc_TypeError, "limits must be None or a kivkit._engine.Limits, not %s",
                 Py_TYPE(limits)->tp_name);
    throw tolm::PythonErrorSet{};
  }
  return reinterpret_cast<PyLimits*>(limits)->limits;
}

PyRef failure_record(const FailureFields& fields) {
  PyRef record = require(PyStructSequence_New(failure_record_type));
  // All nine references are made before any is placed: if one conversion throws, the PyRefs
  // already built release theirs and the record still has only empty slots.
  PyRef items[] = {text_or_none(fields.kind),      object_or_none(fields.name),
                   object_or_none(fields.message), text_or_none(fields.host),
                   object_or_none(fields.cause),   text_or_none(fields.limit),
                   object_or_none(fields.reached), object_or_none(fields.allowed),
                   object_or_none(fields.location)};
  for (std::size_t i = 0; i < std::size(items); ++i) {
    // PyStructSequence_SetItem steals the reference, hence the release.
    PyStructSequence_SetItem(record.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  // A record made this way is not tracked by the cycle collector, and its cause's traceback
  // holds the frames that hold the record: tracked, the cycle is collected.
  if (!PyObject_GC_IsTracked(record.get())) PyObject_GC_Track(record.get());
  return record;
}

}  // namespace kivkit_engine
