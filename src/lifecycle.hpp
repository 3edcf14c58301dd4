// What every module built on the binding layer arranges once, when it is first imported, and
// what its classes' instances need when they go.
#pragma once

#include <Python.h>

namespace tolm {

// Registers the exit function that records which thread ends the interpreter (so that no other
// thread touches Python from then on), and makes long walks outside a run (a conversion, a
// rendering) give way to Ctrl-C as runs do.
void prepare_module_lifecycle();

// Frees an instance's memory through its type and drops the instance's reference to the type.
void free_instance(PyObject* self) noexcept;

// Whether this thread is the interpreter's main thread: the one that handles signals, and
// that ends the interpreter. Requires the GIL.
bool on_main_thread() noexcept;

}  // namespace tolm
