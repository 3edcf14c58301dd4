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

// The trees of a sequence of instances, in iteration order; a str is refused.
std::vector<kiv::ExprRef> expr_list_from_python(PyObject* object);
std::vector<kiv::StatementRef> statement_list_from_python(PyObject* object);
// The same for a program to run, held only while it runs: a short one needs no allocation.
using RunStatements = absl::InlinedVector<kiv::StatementRef, 8>;
RunStatements run_statements_from_python(PyObject* object);

// A new instance holding a node made of `node`; RecursionError or MemoryError when the node
// would be past the bounds of a tree.
PyRef new_expr_object(kiv::Expr::Node node);
PyRef new_statement_object(kiv::Statement::Node node);

}  // namespace tolm
