// Taking syntax trees out of Expr and Statement instances, and wrapping new ones.
#pragma once

#include <Python.h>

#include <vector>

#include "absl/container/inlined_vector.h"
#include "kiv/syntax.hpp"
#include "reference.hpp"

namespace tolm {

// The tree held by an Expr / Statement instance (shared, not copied), or a type-mismatch
// TypeError thrown as PythonErrorSet.
kiv::ExprRef expr_from_python(PyObject* object);
kiv::StatementRef statement_from_python(PyObject* object);
// The tree held by a Statement instance, valid while the instance lives.
const kiv::Statement* statement_from_python_borrowed(PyObject* object);

// The trees of a sequence of instances, in iteration order; a str is refused.
std::vector<kiv::ExprRef> expr_list_from_python(PyObject* object);
std::vector<kiv::StatementRef> statement_list_from_python(PyObject* object);
// A program to run, held while it runs through the Statement objects themselves: a reference
// to each object keeps its tree alive, whatever a called function does to the list, and takes
// no atomic count (the GIL is held). A short program needs no allocation.
struct RunStatements {
  struct Held {
    PyRef object;
    const kiv::Statement* statement;
  };
  // What list_from_python fills it with.
  void reserve(std::size_t size) {
    if (size <= 8) return;  // The inline room holds it.
    objects.reserve(size);
    statements.reserve(size);
  }
  void push_back(Held held) {
    statements.push_back(held.statement);
    objects.push_back(std::move(held.object));
  }

  absl::InlinedVector<PyRef, 8> objects;
  absl::InlinedVector<const kiv::Statement*, 8> statements;
};
RunStatements run_statements_from_python(PyObject* object);

// A new instance holding a node made of `node`; RecursionError or MemoryError when the node
// would be past the bounds of a tree.
PyRef new_expr_object(kiv::Expr::Node node);
PyRef new_statement_object(kiv::Statement::Node node);

}  // namespace tolm
