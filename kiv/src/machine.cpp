#include "kiv/machine.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/error.hpp"
#include "kiv/limits.hpp"
#include "kiv/memory.hpp"
#include "kiv/operators.hpp"
#include "kiv/step_failures.hpp"

namespace kiv {

namespace {

// Return the value stored under `ident`, or fail as not found. Inline: every variable read of a
// run comes through here.
[[gnu::always_inline]] inline Value stored_value(const VariableStore& vars, const Identifier& ident,
                                                 const SlotCache* cache = nullptr) {
  std::optional<Value> value = vars.find(ident, cache);
  if (!value) fail_value_not_found(ident);
  return *std::move(value);
}

// One top-level run or eval over a store. Each step costs one compare against the stack limit it
// carries and one count towards the next periodic check.
class Evaluation {
 public:
  Evaluation(VariableStore& vars, PeriodicCheck periodic_check)
      : vars_(vars),
        meter_(work_meter()),
        check_in_force_(meter_, periodic_check),
        stack_limit_(stack_limit()) {}

  // `Handle` is a StatementRef or a plain pointer that someone else keeps valid.
  template <class Handle>
  void run(std::span<const Handle> statements) {
    for (const Handle& statement : statements) execute(*statement);
  }

  Value eval(const Expr& expr) {
    check_stack();
    return std::visit([this](const auto& node) { return eval_node(node); }, expr.node());
  }

 private:
  void check_stack() {
    if (--meter_.until_check == 0 || stack_exhausted(stack_limit_)) between_steps();
  }

  // The periodic check, when it is due, and the stack check against the limit in force.
  [[gnu::noinline]] void between_steps() {
    if (meter_.until_check == 0) detail::run_periodic_check(meter_);
    if (stack_exhausted(stack_limit_)) {
      ensure_stack_headroom();
      stack_limit_ = stack_limit();
    }
  }

  void execute(const Statement& statement) {
    check_stack();
    std::visit([this](const auto& node) { execute_node(node); }, statement.node());
  }

  [[gnu::noinline]] void execute_node(const stmt::Let& let) {
    vars_.assign(let.ident, eval(*let.expr), &let.slot);
  }

  [[gnu::noinline]] void execute_node(const stmt::If& branch) {
    const Value condition = eval(*branch.condition());
    if (condition.kind() != Value::Kind::Boolean) fail_condition_not_boolean();
    run(condition.as_boolean() ? branch.then() : branch.otherwise());
  }

  [[gnu::noinline]] void execute_node(const stmt::Fn& fn) {
    vars_.assign(fn.ident, Value::function(fn.function), &fn.slot);
  }

  [[gnu::noinline]] Value eval_node(const expr::Literal& literal) { return literal.value; }

  [[gnu::noinline]] Value eval_node(const expr::Ident& ident) {
    return stored_value(vars_, ident.ident, &ident.slot);
  }

  [[gnu::noinline]] Value eval_node(const expr::BinaryOp& op) {
    const Value left = eval(*op.left);
    const Value right = eval(*op.right);
    return binary_operation(left, op.op, right);
  }

  [[gnu::noinline]] Value eval_node(const expr::Equals& equals) {
    const Value left = eval(*equals.left);
    const Value right = eval(*equals.right);
    return Value::boolean(values_equal(left, right));
  }

  [[gnu::noinline]] Value eval_node(const expr::Not& negation) {
    return logical_not(eval(*negation.item));
  }

  [[gnu::noinline]] Value eval_node(const expr::GreaterThan& comparison) {
    const Value left = eval(*comparison.left);
    const Value right = eval(*comparison.right);
    return Value::boolean(greater_than(left, right));
  }

  [[gnu::noinline]] Value eval_node(const expr::LessThan& comparison) {
    const Value left = eval(*comparison.left);
    const Value right = eval(*comparison.right);
    return Value::boolean(less_than(left, right));
  }

  [[gnu::noinline]] Value eval_node(const expr::Call& call) {
    // The argument comes first: its failure wins over an undefined name.
    Value argument = eval(*call.args);
    const Value& callee = callee_of(call);
    if (callee.kind() != Value::Kind::Function) fail_callee_not_function();
    return callee.as_function().call(std::move(argument));
  }

  // The value `call` names, as the store holds it now. The evaluation keeps its own copy of the
  // value it called last, and uses it again while the slot it came from is unchanged: a program
  // that calls one function many times counts it once, not once per call. The copy also keeps
  // the function alive while it runs, even if the call replaces the variable that held it; a
  // function replaced so is released at the next call through its slot, or when the run ends.
  const Value& callee_of(const expr::Call& call) {
    const Slot* slot = vars_.find_slot(call.ident, &call.slot);
    if (!slot) fail_value_not_found(call.ident);
    if (slot != last_callee_.slot || !slot->unchanged_since(last_callee_.sequence)) {
      std::uint64_t sequence = 0;
      Value value = slot->read(&sequence);
      // The value it replaces goes after the entry is whole: releasing it can run host code.
      last_callee_.slot = slot;
      last_callee_.sequence = sequence;
      last_callee_.value.swap(value);
    }
    return last_callee_.value;
  }

  [[gnu::noinline]] Value eval_node(const expr::Vector& vector) {
    VectorItems items(vector.items.size());
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = eval(*vector.items[i]);
    return vector_of(std::move(items));
  }

  struct LastCallee {
    const Slot* slot = nullptr;
    std::uint64_t sequence = 0;
    Value value;
  };

  VariableStore& vars_;
  LastCallee last_callee_;
  // Steps count on the thread's meter, which the walks inside a step (comparing, joining) share.
  detail::WorkMeter& meter_;
  const PeriodicCheckScope check_in_force_;
  std::uintptr_t stack_limit_;
};

}  // namespace

void Machine::run(std::span<const StatementRef> statements) {
  try {
    Evaluation(vars_, periodic_check_).run(statements);
  } catch (const std::bad_alloc& failure) {
    fail_out_of_memory(failure);
  }
}

void Machine::run(std::span<const Statement* const> statements) {
  try {
    Evaluation(vars_, periodic_check_).run(statements);
  } catch (const std::bad_alloc& failure) {
    fail_out_of_memory(failure);
  }
}

Value Machine::eval(const Expr& expr) {
  try {
    return Evaluation(vars_, periodic_check_).eval(expr);
  } catch (const std::bad_alloc& failure) {
    fail_out_of_memory(failure);
  }
}

Value Machine::get(const Identifier& ident, const SlotCache* cache) const {
  return stored_value(vars_, ident, cache);
}

std::string Machine::render() const {
  static constexpr std::string_view kOpen = "Machine { vars: {";
  static constexpr std::string_view kClose = "} }";
  static constexpr std::string_view kBetween = ", ";
  static constexpr std::string_view kNameEnd = ": ";
  const auto entries = vars_.entries();
  // Measured and refused before anything is written when the text could never be held: values
  // shared many times over render to far more than they hold. The text is then made in one
  // allocation of exactly its size.
  std::uint64_t size = kOpen.size() + kClose.size();
  for (const auto& [ident, value] : entries) {
    std::string name;
    kiv::render(ident, name);
    size = saturating_add(size, name.size() + kNameEnd.size() + kBetween.size());
    size = saturating_add(size, rendered_size(value));
  }
  ensure_memory_for(size);
  std::string out;
  out.reserve(size);
  out += kOpen;
  bool first = true;
  for (const auto& [ident, value] : entries) {
    if (!first) out += kBetween;
    first = false;
    kiv::render(ident, out);
    out += kNameEnd;
    kiv::render(value, out);
  }
  out += kClose;
  return out;
}

}  // namespace kiv
