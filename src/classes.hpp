// The module's three classes: their instance structures, how each is defined, and the
// accessors that create each class object on first need.
#pragma once

#include <Python.h>

#include "kiv/machine.hpp"
#include "kiv/syntax.hpp"

namespace tolm {

// An Expr instance: one shared, immutable expression tree.
struct PyExpr {
  PyObject_HEAD kiv::ExprRef tree;
};

// A Statement instance: one shared, immutable statement.
struct PyStatement {
  PyObject_HEAD kiv::StatementRef statement;
};

// A Kiv instance: one interpreter with its variable store.
struct PyKiv {
  PyObject_HEAD kiv::Machine machine;
};

// What differs between the three classes; everything else about them is the same.
struct ClassDefinition {
  const char* name;
  int basic_size;
  PyMethodDef* methods;
  newfunc constructor;      // nullptr: the class has none and refuses to be called
  reprfunc representation;  // nullptr: object's
  destructor deallocate;
  bool documented;  // The class docstring is its text signature, "<name>()".
};

extern const ClassDefinition kKivClass;
extern const ClassDefinition kStatementClass;
extern const ClassDefinition kExprClass;

// The class objects, created the first time each is needed; throw PythonErrorSet (a
// RuntimeError) when a class cannot be made.
PyTypeObject* kiv_class();
PyTypeObject* statement_class();
PyTypeObject* expr_class();

// Frees an instance's memory through its type and drops the instance's reference to the type.
void free_instance(PyObject* self) noexcept;

}  // namespace tolm
