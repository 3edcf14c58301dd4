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
#include "convert.hpp"
#include "function.hpp"
#include "sequence.hpp"
#include "syntax.hpp"

namespace tolm {
namespace {

using kiv::ExprRef;
using kiv::StatementRef;

// Binds a fast call's arguments to the N parameters of `spec`.
template <std::size_t N>
std::array<PyObject*, N> bind(const ArgumentSpec& spec, PyObject* const* arguments,
                              Py_ssize_t positional_count, PyObject* keyword_names) {
  std::array<PyObject*, N> slots{};
  parse_arguments(spec, arguments, positional_count, keyword_names, slots);
  return slots;
}

// Refuses a node that would be taller than any walk may go, or larger than a copy may be.
void check_bounds(const kiv::Bounds& bounds) {
  if (bounds.too_tall()) {
    PyErr_Format(PyExc_RecursionError, "Kiv syntax tree would nest deeper than %u levels",
                 static_cast<unsigned>(kiv::kMaxHeight));
    throw PythonErrorSet{};
  }
  if (bounds.too_large()) {
    PyErr_SetString(PyExc_MemoryError, "Kiv syntax tree would unfold to more than 2**32 nodes");
    throw PythonErrorSet{};
  }
}

// A new instance of `type` whose `field` holds a node made of `node`.
template <class Tree, class Instance>
PyRef new_instance(PyTypeObject* type, typename Tree::Node&& node,
                   kiv::Ref<const Tree> Instance::*field) {
  const kiv::Bounds bounds = Tree::bounds_of(node);
  check_bounds(bounds);
  PyRef object = require(type->tp_alloc(type, 0));
  std::construct_at(&(reinterpret_cast<Instance*>(object.get())->*field),
                    Tree::make(std::move(node), bounds));
  return object;
}

kiv::Identifier identifier_argument(const char* name, PyObject* object) {
  return convert_argument(name, [object] { return identifier_from_python(object); });
}

ExprRef expr_argument(const char* name, PyObject* object) {
  return convert_argument(name, [object] { return expr_from_python(object); });
}

std::vector<StatementRef> statements_argument(const char* name, PyObject* object) {
  return convert_argument(name, [object] { return statement_list_from_python(object); });
}

#define TOLM_PARAMETERS(name, ...)                      \
  constexpr const char* name##_names[] = {__VA_ARGS__}; \
  constexpr std::size_t name##_count = std::size(name##_names)

// --- Statement ---------------------------------------------------------------------------

TOLM_PARAMETERS(let, "ident", "pxpr");
constexpr ArgumentSpec kLetSpec{"Statement", "let", let_names, 0, let_count};

PyObject* statement_let(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    const auto slots = bind<let_count>(kLetSpec, args, nargs, kwnames);
    kiv::Identifier ident = identifier_argument("ident", slots[0]);
    ExprRef expr = expr_argument("pxpr", slots[1]);
    return new_statement_object(kiv::stmt::Let{std::move(ident), std::move(expr)});
  });
}

TOLM_PARAMETERS(if, "pxpr", "then", "otherwise");
constexpr ArgumentSpec kIfSpec{"Statement", "if_", if_names, 0, if_count};

PyObject* statement_if(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    const auto slots = bind<if_count>(kIfSpec, args, nargs, kwnames);
    ExprRef condition = expr_argument("pxpr", slots[0]);
    std::vector<StatementRef> then = statements_argument("then", slots[1]);
    std::vector<StatementRef> otherwise = statements_argument("otherwise", slots[2]);
    return new_statement_object(
        kiv::stmt::If(std::move(condition), std::move(then), std::move(otherwise)));
  });
}

TOLM_PARAMETERS(fn, "ident", "item");
constexpr ArgumentSpec kFnSpec{"Statement", "fn", fn_names, 0, fn_count};

PyObject* statement_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    const auto slots = bind<fn_count>(kFnSpec, args, nargs, kwnames);
    kiv::Identifier ident = identifier_argument("ident", slots[0]);
    PyObject* item = slots[1];
    // Only plain functions: their calling convention and lifetime are what the bridge expects.
    if (Py_TYPE(item) != &PyFunction_Type) {
      convert_argument("item", [item]() -> int { raise_type_mismatch(item, "PyFunction"); });
    }
    kiv::FunctionRef function = kiv::make_ref<const PyKivFn>(item);
    return new_statement_object(kiv::stmt::Fn{std::move(ident), std::move(function)});
  });
}

// --- Expr --------------------------------------------------------------------------------

TOLM_PARAMETERS(literal, "value");
constexpr ArgumentSpec kLiteralSpec{"Expr", "literal", literal_names, 0, literal_count};

PyObject* expr_literal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    const auto slots = bind<literal_count>(kLiteralSpec, args, nargs, kwnames);
    kiv::ValueRef value = convert_argument("value", [&] { return value_from_python(slots[0]); });
    return new_expr_object(kiv::expr::Literal{std::move(value)});
  });
}

TOLM_PARAMETERS(ident, "id");
constexpr ArgumentSpec kIdentSpec{"Expr", "ident", ident_names, 0, ident_count};

PyObject* expr_ident(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    const auto slots = bind<ident_count>(kIdentSpec, args, nargs, kwnames);
    return new_expr_object(kiv::expr::Ident{identifier_argument("id", slots[0])});
  });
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
  PyErr_SetString(PyExc_ValueError, "Expected one of: +, -, *, /");
  throw PythonErrorSet{};
}

TOLM_PARAMETERS(binary_op, "a", "o", "b");
constexpr ArgumentSpec kBinaryOpSpec{"Expr", "binary_op", binary_op_names, 0, binary_op_count};

PyObject* expr_binary_op(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    const auto slots = bind<binary_op_count>(kBinaryOpSpec, args, nargs, kwnames);
    ExprRef left = expr_argument("a", slots[0]);
    const std::string_view text = convert_argument("o", [&] {
      if (!PyUnicode_Check(slots[1])) raise_type_mismatch(slots[1], "PyString");
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(slots[1], &size);
      if (!utf8) raise_pending();
      return std::string_view(utf8, static_cast<std::size_t>(size));
    });
    ExprRef right = expr_argument("b", slots[2]);
    // The text is examined only once every parameter has converted.
    const kiv::BinaryOperator op = binary_operator(text);
    return new_expr_object(kiv::expr::BinaryOp{std::move(left), op, std::move(right)});
  });
}

// The four constructors whose node is two operands.
template <class Node>
PyObject* two_operands(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return call_boundary([&] {
    const auto slots = bind<2>(spec, args, nargs, kwnames);
    ExprRef left = expr_argument("a", slots[0]);
    ExprRef right = expr_argument("b", slots[1]);
    return new_expr_object(Node{std::move(left), std::move(right)});
  });
}

constexpr const char* operand_names[] = {"a", "b"};
constexpr ArgumentSpec kEqualsSpec{"Expr", "equals", operand_names, 0, 2};
constexpr ArgumentSpec kGreaterThanSpec{"Expr", "greater_than", operand_names, 0, 2};
constexpr ArgumentSpec kLessThanSpec{"Expr", "less_than", operand_names, 0, 2};

PyObject* expr_equals(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return two_operands<kiv::expr::Equals>(kEqualsSpec, args, nargs, kwnames);
}

PyObject* expr_greater_than(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return two_operands<kiv::expr::GreaterThan>(kGreaterThanSpec, args, nargs, kwnames);
}

PyObject* expr_less_than(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return two_operands<kiv::expr::LessThan>(kLessThanSpec, args, nargs, kwnames);
}

TOLM_PARAMETERS(not, "item");
constexpr ArgumentSpec kNotSpec{"Expr", "not_", not_names, 0, not_count};

PyObject* expr_not(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    const auto slots = bind<not_count>(kNotSpec, args, nargs, kwnames);
    return new_expr_object(kiv::expr::Not{expr_argument("item", slots[0])});
  });
}

TOLM_PARAMETERS(call, "ident", "args");
constexpr ArgumentSpec kCallSpec{"Expr", "call", call_names, 0, call_count};

PyObject* expr_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    const auto slots = bind<call_count>(kCallSpec, args, nargs, kwnames);
    kiv::Identifier ident = identifier_argument("ident", slots[0]);
    ExprRef argument = expr_argument("args", slots[1]);
    return new_expr_object(kiv::expr::Call{std::move(ident), std::move(argument)});
  });
}

TOLM_PARAMETERS(vector, "items");
constexpr ArgumentSpec kVectorSpec{"Expr", "vector", vector_names, 0, vector_count};

PyObject* expr_vector(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&] {
    const auto slots = bind<vector_count>(kVectorSpec, args, nargs, kwnames);
    std::vector<ExprRef> items =
        convert_argument("items", [&] { return expr_list_from_python(slots[0]); });
    return new_expr_object(kiv::expr::Vector{std::move(items)});
  });
}

#undef TOLM_PARAMETERS

constexpr int kStaticFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

#define TOLM_STATIC_METHOD(name, function, signature)                                          \
  {                                                                                            \
    name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), kStaticFlags, \
        signature "\n--\n\n"                                                                   \
  }

PyMethodDef statement_methods[] = {
    TOLM_STATIC_METHOD("let", statement_let, "let(ident, pxpr)"),
    TOLM_STATIC_METHOD("if_", statement_if, "if_(pxpr, then, otherwise)"),
    TOLM_STATIC_METHOD("fn", statement_fn, "fn(ident, item)"),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef expr_methods[] = {
    TOLM_STATIC_METHOD("literal", expr_literal, "literal(value)"),
    TOLM_STATIC_METHOD("ident", expr_ident, "ident(id)"),
    TOLM_STATIC_METHOD("binary_op", expr_binary_op, "binary_op(a, o, b)"),
    TOLM_STATIC_METHOD("equals", expr_equals, "equals(a, b)"),
    TOLM_STATIC_METHOD("not_", expr_not, "not_(item)"),
    TOLM_STATIC_METHOD("greater_than", expr_greater_than, "greater_than(a, b)"),
    TOLM_STATIC_METHOD("less_than", expr_less_than, "less_than(a, b)"),
    TOLM_STATIC_METHOD("call", expr_call, "call(ident, args)"),
    TOLM_STATIC_METHOD("vector", expr_vector, "vector(items)"),
    {nullptr, nullptr, 0, nullptr},
};

#undef TOLM_STATIC_METHOD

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
    .methods = statement_methods,
    .constructor = nullptr,
    .representation = nullptr,
    .deallocate = statement_deallocate,
    .documented = false,
};

const ClassDefinition kExprClass{
    .name = "Expr",
    .basic_size = sizeof(PyExpr),
    .methods = expr_methods,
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

kiv::StatementRef statement_from_python(PyObject* object) {
  if (!PyObject_TypeCheck(object, statement_class()) ||
      !reinterpret_cast<PyStatement*>(object)->statement) {
    raise_type_mismatch(object, "Statement");
  }
  return reinterpret_cast<PyStatement*>(object)->statement;
}

std::vector<kiv::StatementRef> statement_list_from_python(PyObject* object) {
  return list_from_python<kiv::StatementRef>(object, statement_from_python);
}

std::vector<kiv::ExprRef> expr_list_from_python(PyObject* object) {
  return list_from_python<kiv::ExprRef>(object, expr_from_python);
}

PyRef new_expr_object(kiv::Expr::Node node) {
  return new_instance<kiv::Expr>(expr_class(), std::move(node), &PyExpr::tree);
}

PyRef new_statement_object(kiv::Statement::Node node) {
  return new_instance<kiv::Statement>(statement_class(), std::move(node), &PyStatement::statement);
}

}  // namespace tolm
