// The classes Expr and Statement: twelve static constructors that build one syntax node each.
//
// Trees are immutable and shared: a constructor holds on to its argument trees instead of
// copying them, so nesting costs one increment per child and an argument can be used again any
// number of times. Bounds are checked before a node is made, so nothing too tall to walk, or too
// large to copy out, is ever built.
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "arguments.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "extract.hpp"
#include "function.hpp"
#include "operations.hpp"
#include "sequence.hpp"
#include "syntax.hpp"
#include "texts.hpp"

namespace tolm {
namespace {

using kiv::ExprRef;
using kiv::StatementRef;

// Refuses a node that would be taller than any walk may go, or larger than a copy may be.
void check_bounds(const kiv::Bounds& bounds) {
  if (bounds.too_tall()) {
    PyErr_Format(PyExc_RecursionError, texts::kTreeTooTall, static_cast<unsigned>(kiv::kMaxHeight));
    throw PythonErrorSet{};
  }
  if (bounds.too_large()) {
    PyErr_SetString(PyExc_MemoryError, texts::kTreeTooLarge);
    throw PythonErrorSet{};
  }
}

// A new instance of `type` whose `field` holds a node made of `node`.
template <class Tree, class Instance>
PyRef new_instance(PyTypeObject* type, typename Tree::Node&& node,
                   kiv::Ref<const Tree> Instance::*field) {
  const kiv::Bounds bounds = Tree::bounds_of(node);
  check_bounds(bounds);
  kiv::Ref<const Tree> tree = Tree::make(std::move(node), bounds);
  // The instance is made only once the node is: from here on nothing can fail half-way, so the
  // instance needs no zeroed memory to be released safely (the classes keep CPython's default
  // allocation: not collected, freed with PyObject_Free).
  PyObject* memory =
      static_cast<PyObject*>(PyObject_Malloc(static_cast<size_t>(type->tp_basicsize)));
  if (!memory) {
    PyErr_NoMemory();
    throw PythonErrorSet{};
  }
  PyRef object = consuming(PyObject_Init(memory, type));
  std::construct_at(&(reinterpret_cast<Instance*>(object.get())->*field), std::move(tree));
  return object;
}

// --- Statement ---------------------------------------------------------------------------

[[gnu::always_inline]] inline PyRef statement_let(PyObject*, const Arguments& arguments) {
  kiv::Identifier ident = arguments.convert(0, identifier_from_python);
  ExprRef expr = arguments.convert(1, expr_from_python);
  return new_statement_object(kiv::stmt::Let{std::move(ident), std::move(expr)});
}

[[gnu::always_inline]] inline PyRef statement_if(PyObject*, const Arguments& arguments) {
  ExprRef condition = arguments.convert(0, expr_from_python);
  std::vector<StatementRef> then = arguments.convert(1, statement_list_from_python);
  std::vector<StatementRef> otherwise = arguments.convert(2, statement_list_from_python);
  return new_statement_object(
      kiv::stmt::If(std::move(condition), std::move(then), std::move(otherwise)));
}

// Only plain functions: their calling convention and lifetime are what the bridge expects.
kiv::FunctionRef function_from_python(PyObject* item) {
  if (Py_TYPE(item) != &PyFunction_Type) raise_type_mismatch(item, "PyFunction");
  return kiv::make_ref<const PyKivFn>(item);
}

[[gnu::always_inline]] inline PyRef statement_fn(PyObject*, const Arguments& arguments) {
  kiv::Identifier ident = arguments.convert(0, identifier_from_python);
  kiv::FunctionRef function = arguments.convert(1, function_from_python);
  return new_statement_object(kiv::stmt::Fn{std::move(ident), std::move(function)});
}

constexpr Operation kStatementOperations[] = {
    {"Statement", "let", {"ident", "pxpr"}, Binding::kStatic, statement_let},
    {"Statement", "if_", {"pxpr", "then", "otherwise"}, Binding::kStatic, statement_if},
    {"Statement", "fn", {"ident", "item"}, Binding::kStatic, statement_fn},
};

// --- Expr --------------------------------------------------------------------------------

[[gnu::always_inline]] inline PyRef expr_literal(PyObject*, const Arguments& arguments) {
  kiv::Value value = arguments.convert(0, value_from_python);
  return new_expr_object(kiv::expr::Literal{std::move(value)});
}

[[gnu::always_inline]] inline PyRef expr_ident(PyObject*, const Arguments& arguments) {
  return new_expr_object(kiv::expr::Ident{arguments.convert(0, identifier_from_python)});
}

// The text of an operator argument, examined only once every parameter has converted.
std::string_view operator_text(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_type_mismatch(object, "PyString");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (!utf8) raise_pending();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// Return the operator named by a one-byte text, or throw the ValueError (never prefixed).
kiv::BinaryOperator binary_operator(std::string_view text) {
  if (text.size() == 1) {
    switch (text[0]) {
      case '+':
        return kiv::BinaryOperator::Add;
      case '-':
        return kiv::BinaryOperator::Subtract;
      case '*':
        return kiv::BinaryOperator::Multiply;
      case '/':
        return kiv::BinaryOperator::Divide;
      default:
        break;
    }
  }
  PyErr_SetString(PyExc_ValueError, texts::kUnknownOperator);
  throw PythonErrorSet{};
}

[[gnu::always_inline]] inline PyRef expr_binary_op(PyObject*, const Arguments& arguments) {
  ExprRef left = arguments.convert(0, expr_from_python);
  const std::string_view text = arguments.convert(1, operator_text);
  ExprRef right = arguments.convert(2, expr_from_python);
  const kiv::BinaryOperator op = binary_operator(text);
  return new_expr_object(kiv::expr::BinaryOp{std::move(left), op, std::move(right)});
}

// The constructors whose node is two operands.
template <class Node>
[[gnu::always_inline]] inline PyRef two_operands(PyObject*, const Arguments& arguments) {
  ExprRef left = arguments.convert(0, expr_from_python);
  ExprRef right = arguments.convert(1, expr_from_python);
  return new_expr_object(Node{std::move(left), std::move(right)});
}

[[gnu::always_inline]] inline PyRef expr_not(PyObject*, const Arguments& arguments) {
  return new_expr_object(kiv::expr::Not{arguments.convert(0, expr_from_python)});
}

[[gnu::always_inline]] inline PyRef expr_call(PyObject*, const Arguments& arguments) {
  kiv::Identifier ident = arguments.convert(0, identifier_from_python);
  ExprRef argument = arguments.convert(1, expr_from_python);
  return new_expr_object(kiv::expr::Call{std::move(ident), std::move(argument)});
}

[[gnu::always_inline]] inline PyRef expr_vector(PyObject*, const Arguments& arguments) {
  return new_expr_object(kiv::expr::Vector{arguments.convert(0, expr_list_from_python)});
}

constexpr Operation kExprOperations[] = {
    {"Expr", "literal", {"value"}, Binding::kStatic, expr_literal},
    {"Expr", "ident", {"id"}, Binding::kStatic, expr_ident},
    {"Expr", "binary_op", {"a", "o", "b"}, Binding::kStatic, expr_binary_op},
    {"Expr", "equals", {"a", "b"}, Binding::kStatic, two_operands<kiv::expr::Equals>},
    {"Expr", "not_", {"item"}, Binding::kStatic, expr_not},
    {"Expr", "greater_than", {"a", "b"}, Binding::kStatic, two_operands<kiv::expr::GreaterThan>},
    {"Expr", "less_than", {"a", "b"}, Binding::kStatic, two_operands<kiv::expr::LessThan>},
    {"Expr", "call", {"ident", "args"}, Binding::kStatic, expr_call},
    {"Expr", "vector", {"items"}, Binding::kStatic, expr_vector},
};

void expr_deallocate(PyObject* self) {
  call_boundary([self] {
    std::destroy_at(&reinterpret_cast<PyExpr*>(self)->tree);
    free_instance(self);
  });
}

void statement_deallocate(PyObject* self) {
  call_boundary([self] {
    std::destroy_at(&reinterpret_cast<PyStatement*>(self)->statement);
    free_instance(self);
  });
}

}  // namespace

const ClassDefinition kStatementClass{
    .name = "Statement",
    .basic_size = sizeof(PyStatement),
    .methods = method_table<kStatementOperations>(),
    .constructor = nullptr,
    .representation = nullptr,
    .deallocate = statement_deallocate,
    .documented = false,
};

const ClassDefinition kExprClass{
    .name = "Expr",
    .basic_size = sizeof(PyExpr),
    .methods = method_table<kExprOperations>(),
    .constructor = nullptr,
    .representation = nullptr,
    .deallocate = expr_deallocate,
    .documented = false,
};

kiv::ExprRef expr_from_python(PyObject* object) {
  if (!PyObject_TypeCheck(object, expr_class()) || !reinterpret_cast<PyExpr*>(object)->tree) {
    raise_type_mismatch(object, "Expr");
  }
  return reinterpret_cast<PyExpr*>(object)->tree;
}

const kiv::Statement* statement_from_python_borrowed(PyObject* object) {
  if (!PyObject_TypeCheck(object, statement_class()) ||
      !reinterpret_cast<PyStatement*>(object)->statement) {
    raise_type_mismatch(object, "Statement");
  }
  return reinterpret_cast<PyStatement*>(object)->statement.get();
}

kiv::StatementRef statement_from_python(PyObject* object) {
  return kiv::StatementRef(statement_from_python_borrowed(object));
}

std::vector<kiv::StatementRef> statement_list_from_python(PyObject* object) {
  return list_from_python<std::vector<kiv::StatementRef>>(object, statement_from_python);
}

RunStatements run_statements_from_python(PyObject* object) {
  return list_from_python<RunStatements>(object, [](PyObject* item) {
    return RunStatements::Held{owning(item), statement_from_python_borrowed(item)};
  });
}

std::vector<kiv::ExprRef> expr_list_from_python(PyObject* object) {
  return list_from_python<std::vector<kiv::ExprRef>>(object, expr_from_python);
}

PyRef new_expr_object(kiv::Expr::Node node) {
  return new_instance<kiv::Expr>(expr_class(), std::move(node), &PyExpr::tree);
}

PyRef new_statement_object(kiv::Statement::Node node) {
  return new_instance<kiv::Statement>(statement_class(), std::move(node), &PyStatement::statement);
}

}  // namespace tolm
