// The class Kiv: one interpreter per instance, with run, get and its representation.
//
// No operation needs the Machine to itself: run changes only the store, which locks one shard for
// one lookup or insertion at a time, so calls may nest
// (a bound function that runs programs on the same interpreter) or overlap on threads while a
// called function has released the GIL, and none ever fails because the instance is in use.
#include <memory>
#include <new>

#include "arguments.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "extract.hpp"
#include "kiv/memory.hpp"
#include "operations.hpp"
#include "syntax.hpp"
#include "to_python.hpp"

namespace tolm {
namespace {

constexpr ArgumentSpec kNewSpec{"Kiv", "__new__", {}, 0, 0};

PyObject* kiv_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    parse_arguments(kNewSpec, args, kwargs, {});
    PyRef object = require(type->tp_alloc(type, 0));
    PyKiv* kiv = reinterpret_cast<PyKiv*>(object.get());
    std::construct_at(&kiv->machine, check_signals);
    kiv->ready = true;
    return object;
  });
}

// The receiver, kept alive for the whole call even if the call drops every other reference.
PyRef receiver(PyObject* self) {
  if (!PyObject_TypeCheck(self, kiv_class()) || !reinterpret_cast<PyKiv*>(self)->ready) {
    raise_type_mismatch(self, "Kiv");
  }
  return owning(self);
}

kiv::Machine& machine_of(const PyRef& self) {
  return reinterpret_cast<PyKiv*>(self.get())->machine;
}

[[gnu::always_inline]] inline PyRef kiv_run(PyObject* self, const Arguments& arguments) {
  const PyRef kiv = receiver(self);
  // Every statement is taken out, its object held, before any runs: what the running program's
  // functions do to the list or its items changes nothing here.
  const RunStatements program = arguments.convert(0, run_statements_from_python);
  machine_of(kiv).run(program.statements);
  return owning(Py_None);
}

[[gnu::always_inline]] inline PyRef kiv_get(PyObject* self, const Arguments& arguments) {
  const PyRef kiv = receiver(self);
  const VariableName name = arguments.convert(0, variable_name_from_python);
  const kiv::Value value = machine_of(kiv).get(name.ident, name.slot);
  return value_to_python(value);
}

constexpr Operation kKivOperations[] = {
    {"Kiv", "run", {"stmts"}, Binding::kInstance, kiv_run},
    {"Kiv", "get", {"ident"}, Binding::kInstance, kiv_get},
};

PyObject* kiv_repr(PyObject* self) {
  return call_boundary([&] {
    const PyRef kiv = receiver(self);
    const std::string text = machine_of(kiv).render();
    // The str takes up to four bytes a character beside the text.
    kiv::ensure_memory_for(kiv::saturating_add(text.size(), python_str_size(text)));
    return require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

void kiv_deallocate(PyObject* self) {
  call_boundary([self] {
    PyKiv* kiv = reinterpret_cast<PyKiv*>(self);
    if (kiv->ready) std::destroy_at(&kiv->machine);
    free_instance(self);
  });
}

}  // namespace

const ClassDefinition kKivClass{
    .name = "Kiv",
    .basic_size = sizeof(PyKiv),
    .methods = method_table<kKivOperations>(),
    .constructor = kiv_new,
    .representation = kiv_repr,
    .deallocate = kiv_deallocate,
    .documented = true,
};

}  // namespace tolm
