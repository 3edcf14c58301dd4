#include "lifecycle.hpp"

#include <Python.h>

#include "boundary.hpp"
#include "kiv/work.hpp"
#include "reference.hpp"

namespace tolm {
namespace {

// The exit function: atexit runs it on the thread that ends the interpreter, before CPython
// starts to end the daemon threads, which may be anywhere in the module at that moment.
PyObject* interpreter_ending(PyObject*, PyObject*) {
  mark_interpreter_ending();
  return owning(Py_None).release();
}

PyMethodDef interpreter_ending_definition = {"_tolm_interpreter_ending", interpreter_ending,
                                             METH_NOARGS, nullptr};

}  // namespace

void prepare_module_lifecycle() {
  PyRef atexit = require(PyImport_ImportModule("atexit"));
  PyRef function = require(PyCFunction_New(&interpreter_ending_definition, nullptr));
  PyRef registered = require(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
  kiv::set_default_periodic_check(check_signals);
}

void free_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Instances of heap types own a reference to their type.
  PyRef type_reference = consuming(reinterpret_cast<PyObject*>(type));
}

}  // namespace tolm
