// The class Kiv: one interpreter per instance, with run, get and its representation.
//
// Every operation only reads the Machine; the store synchronises itself, so calls may nest
// (a bound function that runs programs on the same interpreter) or overlap on threads while a
// called function has released the GIL, and none ever fails because the instance is in use.
#include <memory>
#include <new>

#include "arguments.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "syntax.hpp"

namespace tolm {
namespace {

constexpr ArgumentSpec kNewSpec{"Kiv", "__new__", {}, 0, 0};

PyObject* kiv_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    parse_arguments(kNewSpec, args, kwargs, {});
    PyRef object = require(type->tp_alloc(type, 0));
    PyKiv* kiv = reinterpret_cast<PyKiv*>(object.get());
    std::construct_at(&kiv->machine);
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

constexpr const char* run_names[] = {"stmts"};
constexpr ArgumentSpec kRunSpec{"Kiv", "run", run_names, 0, 1};

PyObject* kiv_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    PyObject* stmts = nullptr;
    parse_arguments(kRunSpec, args, nargs, kwnames, std::span(&stmts, 1));
    const PyRef kiv = receiver(self);
    // Every statement is taken out, as a counted handle, before any runs: what the running
    // program's functions do to the list or its items changes nothing here.
    const std::vector<kiv::StatementRef> statements =
        convert_argument("stmts", [stmts] { return statement_list_from_python(stmts); });
    machine_of(kiv).run(statements);
    return owning(Py_None);
  });
}

constexpr const char* get_names[] = {"ident"};
constexpr ArgumentSpec kGetSpec{"Kiv", "get", get_names, 0, 1};

PyObject* kiv_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    PyObject* ident = nullptr;
    parse_arguments(kGetSpec, args, nargs, kwnames, std::span(&ident, 1));
    const PyRef kiv = receiver(self);
    const kiv::ValueRef value = machine_of(kiv).get(
        convert_argument("ident", [ident] { return identifier_from_python(ident); }));
    return value_to_python(*value);
  });
}

PyObject* kiv_repr(PyObject* self) {
  return call_boundary([&] {
    const PyRef kiv = receiver(self);
    const std::string text = machine_of(kiv).render();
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

constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kiv_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kiv_run)), kMethodFlags,
     "run($self, stmts)\n--\n\n"},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kiv_get)), kMethodFlags,
     "get($self, ident)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ClassDefinition kKivClass{
    .name = "Kiv",
    .basic_size = sizeof(PyKiv),
    .methods = kiv_methods,
    .constructor = kiv_new,
    .representation = kiv_repr,
    .deallocate = kiv_deallocate,
    .documented = true,
};

}  // namespace tolm
