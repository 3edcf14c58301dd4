// The module's three classes: their instance structures, how each is defined, and the
// accessors that create each class object on first need.
#pragma once

#include <Python.h>

#include "lifecycle.hpp"

#include "kiv/machine.hpp"
#include "kiv/syntax.hpp"

namespace tolm {

// Each instance structure starts with the object header (what PyObject_HEAD declares).
//
// Python code can replace a class's __new__ with one that makes instances through object.__new__,
// skipping ours: such an instance is all zeroes. An empty tree handle marks it for Expr and
// Statement, `ready` for Kiv, and the conversions refuse it instead of using it.

// An Expr instance: one shared, immutable expression tree.
struct PyExpr {
  PyObject ob_base;
  kiv::ExprRef tree;
};

// A Statement instance: one shared, immutable statement.
struct PyStatement {
  PyObject ob_base;
  kiv::StatementRef statement;
};

// A Kiv instance: one interpreter with its variable store, built once `ready` is set.
struct PyKiv {
  PyObject ob_base;
  bool ready;
  kiv::Machine machine;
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

}  // namespace tolm
