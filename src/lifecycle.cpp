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

#if PY_VERSION_HEX >= 0x030D0000
namespace {
// The main thread's identifier, as the threading module tells it: CPython 3.13 keeps its own
// test (_PyOS_IsMainThread) to itself.
unsigned long main_thread_ident = 0;
}  // namespace
#endif

bool on_main_thread() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThread_get_thread_ident() == main_thread_ident;
#else
  return _PyOS_IsMainThread() != 0;
#endif
}

void prepare_module_lifecycle() {
#if PY_VERSION_HEX >= 0x030D0000
  PyRef threading = require(PyImport_ImportModule("threading"));
  PyRef main = require(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  PyRef ident = require(PyObject_GetAttrString(main.get(), "ident"));
  main_thread_ident = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) throw PythonErrorSet{};
#endif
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
