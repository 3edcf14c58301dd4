// Helpers shared by the core's tests: short builders for values and trees, a scriptable KivFn,
// a way to state a failure as a text, and a runner that executes a body on a thread with a
// stack of a chosen size.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/error.hpp"
#include "kiv/machine.hpp"
#include "kiv/syntax.hpp"
#include "kiv/value.hpp"

namespace kiv::test {

inline Identifier S(std::string text) {
  return Identifier::text(std::move(text));
}
inline Identifier U(std::uint64_t n) {
  return Identifier::number(n);
}

inline Value null() {
  return Value::null();
}
inline Value boolean(bool b) {
  return Value::boolean(b);
}
inline Value str(std::string text) {
  return Value::string(std::move(text));
}
inline Value integer(std::int64_t n) {
  return Value::integer(n);
}
inline Value floating(double x) {
  return Value::floating(x);
}
inline Value vec(std::initializer_list<Value> items) {
  VectorItems list(items);
  const std::uint32_t height = Value::vector_height(list);
  return Value::vector(std::move(list), height);
}

inline ExprRef lit(Value value) {
  return Expr::make(expr::Literal{std::move(value)});
}
inline ExprRef var(Identifier ident) {
  return Expr::make(expr::Ident{std::move(ident)});
}
inline ExprRef binop(ExprRef left, BinaryOperator op, ExprRef right) {
  return Expr::make(expr::BinaryOp{std::move(left), op, std::move(right)});
}
inline ExprRef equals(ExprRef left, ExprRef right) {
  return Expr::make(expr::Equals{std::move(left), std::move(right)});
}
inline ExprRef not_(ExprRef item) {
  return Expr::make(expr::Not{std::move(item)});
}
inline ExprRef greater(ExprRef left, ExprRef right) {
  return Expr::make(expr::GreaterThan{std::move(left), std::move(right)});
}
inline ExprRef less(ExprRef left, ExprRef right) {
  return Expr::make(expr::LessThan{std::move(left), std::move(right)});
}
inline ExprRef call(Identifier ident, ExprRef args) {
  return Expr::make(expr::Call{std::move(ident), std::move(args)});
}
inline ExprRef vector_of(std::vector<ExprRef> items) {
  return Expr::make(expr::Vector{std::move(items)});
}

using Program = std::vector<StatementRef>;

inline StatementRef let(Identifier ident, ExprRef value) {
  return Statement::make(stmt::Let{std::move(ident), std::move(value)});
}
inline StatementRef if_(ExprRef condition, Program then, Program otherwise) {
  return Statement::make(stmt::If(std::move(condition), std::move(then), std::move(otherwise)));
}
inline StatementRef fn(Identifier ident, FunctionRef function) {
  return Statement::make(stmt::Fn{std::move(ident), std::move(function)});
}

// A KivFn whose behaviour each test writes as a lambda; an optional hook runs when the object
// is destroyed, which lets tests see exactly when the last holder lets go.
class ScriptedFn final : public KivFn {
 public:
  using Body = std::function<Value(Value)>;
  using Hook = std::function<void()>;

  ScriptedFn(std::string name, Body body, Hook on_destroy = {})
      : name_(std::move(name)), body_(std::move(body)), on_destroy_(std::move(on_destroy)) {}
  ~ScriptedFn() override {
    if (on_destroy_) on_destroy_();
  }

  void debug(std::string& out) const override { out += name_; }
  Value call(Value argument) const override { return body_(std::move(argument)); }

 private:
  std::string name_;
  Body body_;
  Hook on_destroy_;
};

inline FunctionRef scripted(std::string name, ScriptedFn::Body body,
                            ScriptedFn::Hook on_destroy = {}) {
  return make_ref<const ScriptedFn>(std::move(name), std::move(body), std::move(on_destroy));
}

// A function that appends `<name>(<argument rendering>)` to `log` and returns its argument.
inline FunctionRef recorder(std::string name, std::vector<std::string>& log) {
  return scripted(name, [name, &log](Value argument) {
    log.push_back(name + "(" + render(argument) + ")");
    return argument;
  });
}

inline std::string fails(std::string_view message) {
  return "KivError: " + std::string(message);
}

// The rendering of what `produce` returns, or fails(message) when it raises a KivError, so a
// table can state either outcome as one text.
template <class Produce>
std::string outcome(Produce&& produce) {
  try {
    return render(produce());
  } catch (const KivError& error) {
    return fails(error.message());
  }
}

// The message of the KivError that `action` raises, or a marker that no message can equal.
template <class Action>
std::string failure_of(Action&& action) {
  try {
    action();
  } catch (const KivError& error) {
    return error.message();
  }
  return "<no failure>";
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime keeps about 770 KiB of per-thread state in static TLS, which glibc
// carves out of the top of each thread's own stack: a test thread gets that much more, so that
// the walks keep the room the test asked for.
inline constexpr std::size_t kStackOverhead = 1024 * 1024;
#else
inline constexpr std::size_t kStackOverhead = 0;
#endif

// Runs `body` on a new thread with `stack_size` bytes of stack to use and waits for it. An
// exception escaping the body is raised again on the calling thread, so the test reports it.
inline void run_on_stack(std::size_t stack_size, std::function<void()> body) {
  struct Task {
    std::function<void()> body;
    std::exception_ptr failure;
  } task{std::move(body), nullptr};

  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_size + kStackOverhead), 0);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* raw) -> void* {
        auto* task = static_cast<Task*>(raw);
        try {
          task->body();
        } catch (...) {
          task->failure = std::current_exception();
        }
        return nullptr;
      },
      &task);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  if (task.failure) std::rethrow_exception(task.failure);
}

inline constexpr std::size_t kOneMiB = 1024 * 1024;

}  // namespace kiv::test
