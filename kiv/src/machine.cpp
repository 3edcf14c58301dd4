#include "kiv/machine.hpp"

#include <cstdint>

#include "kiv/error.hpp"
#include "kiv/limits.hpp"
#include "kiv/operators.hpp"

namespace kiv {

namespace {

[[noreturn]] void not_found(const Identifier& ident) {
  std::string message = "Value cannot be found: ";
  render(ident, message);
  throw KivError(std::move(message));
}

}  // namespace

// One top-level run or eval: carries the stack limit so that each nested step costs one compare.
class Evaluation {
 public:
  explicit Evaluation(Machine& machine) : machine_(machine), stack_limit_(stack_limit()) {}

  void run(std::span<const StatementRef> statements) {
    for (const StatementRef& statement : statements) execute(*statement);
  }

  ValueRef eval(const Expr& expr) {
    check_stack();
    return std::visit([this](const auto& node) { return eval_node(node); }, expr.node());
  }

 private:
  void check_stack() {
    if (stack_exhausted(stack_limit_)) ensure_stack_headroom();
  }

  void execute(const Statement& statement) {
    check_stack();
    std::visit([this](const auto& node) { execute_node(node); }, statement.node());
  }

  void execute_node(const stmt::Let& let) { machine_.vars_.assign(let.ident, eval(*let.expr)); }

  void execute_node(const stmt::If& branch) {
    const ValueRef condition = eval(*branch.condition());
    if (condition->kind() != Value::Kind::Boolean) {
      throw KivError("Expected deduced condition to be a bool, got other type");
    }
    run(condition->as_boolean() ? branch.then() : branch.otherwise());
  }

  void execute_node(const stmt::Fn& fn) {
    machine_.vars_.assign(fn.ident, Value::function(fn.function));
  }

  ValueRef eval_node(const expr::Literal& literal) { return literal.value; }

  ValueRef eval_node(const expr::Ident& ident) { return machine_.get(ident.ident); }

  ValueRef eval_node(const expr::BinaryOp& op) {
    const ValueRef left = eval(*op.left);
    const ValueRef right = eval(*op.right);
    return binary_operation(*left, op.op, *right);
  }

  ValueRef eval_node(const expr::Equals& equals) {
    const ValueRef left = eval(*equals.left);
    const ValueRef right = eval(*equals.right);
    return Value::boolean(values_equal(*left, *right));
  }

  ValueRef eval_node(const expr::Not& negation) { return logical_not(*eval(*negation.item)); }

  ValueRef eval_node(const expr::GreaterThan& comparison) {
    const ValueRef left = eval(*comparison.left);
    const ValueRef right = eval(*comparison.right);
    return Value::boolean(greater_than(*left, *right));
  }

  ValueRef eval_node(const expr::LessThan& comparison) {
    const ValueRef left = eval(*comparison.left);
    const ValueRef right = eval(*comparison.right);
    return Value::boolean(less_than(*left, *right));
  }

  ValueRef eval_node(const expr::Call& call) {
    // The argument comes first: its failure wins over an undefined name.
    ValueRef argument = eval(*call.args);
    // Our own handle keeps the value, and so the function, alive while it runs, even if the
    // call replaces the variable that held it.
    const ValueRef callee = machine_.get(call.ident);
    if (callee->kind() != Value::Kind::Function) {
      throw KivError("Expected a function value to call, but it is absent");
    }
    return callee->as_function().call(std::move(argument));
  }

  ValueRef eval_node(const expr::Vector& vector) {
    VectorItems items;
    items.reserve(vector.items.size());
    for (const ExprRef& item : vector.items) items.push_back(eval(*item));
    const std::uint32_t height = Value::vector_height(items);
    if (height > kMaxHeight) {
      throw KivError("Vector value would nest deeper than the limit of " +
                     std::to_string(kMaxHeight) + " levels");
    }
    return Value::vector(std::move(items), height);
  }

  Machine& machine_;
  std::uintptr_t stack_limit_;
};

void Machine::run(std::span<const StatementRef> statements) {
  Evaluation(*this).run(statements);
}

ValueRef Machine::eval(const Expr& expr) {
  return Evaluation(*this).eval(expr);
}

ValueRef Machine::get(const Identifier& ident) const {
  ValueRef value = vars_.find(ident);
  if (!value) not_found(ident);
  return value;
}

std::string Machine::render() const {
  const auto entries = vars_.entries();
  std::string out = "Machine { vars: {";
  bool first = true;
  for (const auto& [ident, value] : entries) {
    if (!first) out += ", ";
    first = false;
    kiv::render(ident, out);
    out += ": ";
    kiv::render(*value, out);
  }
  out += "} }";
  return out;
}

}  // namespace kiv
