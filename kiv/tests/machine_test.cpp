// The machine: the store, statement execution, evaluation order, failures, calls into host
// functions and re-entry from them.
#include "kiv/machine.hpp"

#include <atomic>
#include <limits>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kiv {
namespace {

using namespace test;

ExprRef one() {
  return lit(integer(1));
}

// The rendering of a variable, or the failure of reading it.
std::string value_of(const Machine& machine, const Identifier& ident) {
  return outcome([&] { return machine.get(ident); });
}

// Takes the identifier as the machine renders it, such as S("x") with its quotes, and gives the
// text outcome yields for a failed read. Tests that use failure_of compare the bare message
// instead, without fails around it.
std::string missing(std::string_view rendered_ident) {
  return fails("Value cannot be found: " + std::string(rendered_ident));
}

// Serves where a test needs some function value and its effect does not matter.
Value echo(Value argument) {
  return argument;
}

// ---------------------------------------------------------------------------------------------
// Store and rendering

TEST(Machine, EmptyRunLeavesEmptyStore) {
  Machine machine;
  machine.run(Program{});
  EXPECT_EQ(machine.render(), "Machine { vars: {} }");
}

TEST(Machine, RendersEntries) {
  Machine machine;
  machine.run(Program{let(S("x"), one())});
  EXPECT_EQ(machine.render(), R"(Machine { vars: {S("x"): Number(Int(1))} })");

  Machine other;
  // The rendering shows the name given to scripted, "host", and not the variable the function is
  // stored under.
  other.run(Program{fn(U(3), scripted("host", echo))});
  EXPECT_EQ(other.render(), "Machine { vars: {U(3): Function(host)} }");
}

TEST(Machine, RendersEveryEntryOnce) {
  Machine machine;
  Program program;
  // Entry i holds the number i, so a value attached to the wrong name shows up as a missing entry.
  // The checks below look entries up by text and assume no order among them.
  for (std::uint64_t i = 0; i < 40; ++i) program.push_back(let(U(i), lit(integer(i))));
  machine.run(program);
  const std::string text = machine.render();
  for (std::uint64_t i = 0; i < 40; ++i) {
    const std::string entry =
        "U(" + std::to_string(i) + "): Number(Int(" + std::to_string(i) + "))";
    // Equal first and last positions mean at most one occurrence, but they are also equal when
    // both are npos, so the next check has to rule that out. The closing parenthesis keeps U(1)
    // from matching inside U(11).
    EXPECT_EQ(text.find(entry), text.rfind(entry)) << entry;
    EXPECT_NE(text.find(entry), std::string::npos) << entry;
  }
  std::size_t separators = 0;
  // The rendered numbers contain no ", " of their own, so each hit lies between two entries: 40
  // entries give 39 separators.
  for (std::size_t at = text.find(", "); at != std::string::npos; at = text.find(", ", at + 1)) {
    ++separators;
  }
  EXPECT_EQ(separators, 39u);
  EXPECT_TRUE(text.starts_with("Machine { vars: {U("));
  EXPECT_TRUE(text.ends_with(")} }"));
}

TEST(Machine, LetReplacesValueOfAnyVariant) {
  Machine machine;
  machine.run(Program{let(S("x"), one()), let(S("x"), lit(str("now text")))});
  EXPECT_EQ(value_of(machine, S("x")), R"(String("now text"))");
}

TEST(Machine, LetSeesPreviousValueAndProgramRunsAgain) {
  Machine machine;
  machine.run(Program{let(S("x"), one())});
  // The same Program object runs twice on one store. Each run reads the old x before replacing it,
  // so x goes from 1 to 2 to 3, which also shows that running a program does not use it up.
  const Program increment{let(S("x"), binop(var(S("x")), BinaryOperator::Add, one()))};
  machine.run(increment);
  machine.run(increment);
  EXPECT_EQ(value_of(machine, S("x")), "Number(Int(3))");
}

TEST(Machine, GetHandsOutStoredObject) {
  Machine machine;
  // The test keeps its own handle, so the object stays alive and its address can be compared with
  // what get returns. Equal content would not be enough here: a deep copy would render the same.
  const Value value = vec({integer(1)});
  machine.run(Program{let(S("x"), lit(value))});
  const Value first = machine.get(S("x"));
  const Value second = machine.get(S("x"));
  EXPECT_EQ(first.heap(), second.heap());
  EXPECT_EQ(first.heap(), value.heap());
}

TEST(Machine, NumberAndTextNamesAreDistinct) {
  Machine machine;
  machine.run(Program{let(U(7), one())});
  // The name 7 exists only as a number at this point, so the text "7" must fail. Once both are
  // stored, each must still give its own value.
  EXPECT_EQ(value_of(machine, S("7")), missing(R"(S("7"))"));
  EXPECT_EQ(value_of(machine, U(8)), missing("U(8)"));
  machine.run(Program{let(S("7"), lit(str("seven")))});
  EXPECT_EQ(value_of(machine, U(7)), "Number(Int(1))");
  EXPECT_EQ(value_of(machine, S("7")), R"(String("seven"))");
}

TEST(Machine, TextNamesAreNotNormalised) {
  Machine machine;
  // This is the composed form of an accented letter in UTF-8, and the lookup below uses the plain
  // letter followed by a combining accent. Unicode treats the two as equivalent, but the store
  // compares them as different names. The combining mark appears escaped in the message.
  machine.run(Program{let(S("\xc3\xa9"), one())});
  EXPECT_EQ(value_of(machine, S("e\xcc\x81")), missing(R"(S("e\u{301}"))"));
}

TEST(Machine, ServesSeveralThreads) {
  Machine machine;
  machine.run(Program{let(S("shared"), lit(str("s")))});
  constexpr int kThreads = 4;
  constexpr int kSteps = 2000;
  // Threads only count bad reads, and the test checks the total after joining them.
  std::atomic<int> bad_reads = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread owns the names U(t) and U(100 + t), so no two threads write the same variable.
      // They share the store itself and the variable "shared", which is only read once the threads
      // have started.
      const Identifier mine = U(static_cast<std::uint64_t>(t));
      machine.run(Program{let(mine, lit(integer(0)))});
      // One step increments the thread's own counter and copies the shared value to a second name,
      // mixing reads of a common entry with writes to separate ones.
      const Program step{let(mine, binop(var(mine), BinaryOperator::Add, one())),
                         let(U(100 + t), var(S("shared")))};
      for (int i = 0; i < kSteps; ++i) {
        machine.run(step);
        if (machine.get(S("shared")).as_string() != "s") ++bad_reads;
      }
    });
  }
  // The threads use machine, bad_reads and the constants of this scope by reference, so they must
  // be joined before the results are read and before the scope ends.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad_reads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // A lost or misplaced write would leave a counter below 2000, since each step adds one to what
    // the previous step stored.
    EXPECT_EQ(value_of(machine, U(t)), "Number(Int(" + std::to_string(kSteps) + "))");
  }
}

// ---------------------------------------------------------------------------------------------
// Evaluation

TEST(Evaluation, EachExpressionKindAppliesItsOperator) {
  Machine machine;
  machine.run(Program{let(S("x"), lit(integer(5)))});
  const struct {
    ExprRef expr;
    // Either a rendered value or the text of a failure, since outcome turns both into a string.
    std::string expected;
  } cases[] = {
      {lit(str("lit")), R"(String("lit"))"},
      {var(S("x")), "Number(Int(5))"},
      // Operands keep their sides: 5 - 3, not 3 - 5.
      {binop(var(S("x")), BinaryOperator::Subtract, lit(integer(3))), "Number(Int(2))"},
      {binop(var(S("x")), BinaryOperator::Divide, lit(integer(2))), "Number(Int(2))"},
      {equals(var(S("x")), lit(integer(5))), "Boolean(true)"},
      {equals(var(S("x")), lit(floating(5.0))), "Boolean(false)"},
      {not_(lit(boolean(true))), "Boolean(false)"},
      {not_(lit(boolean(false))), "Boolean(true)"},
      {greater(var(S("x")), lit(integer(3))), "Boolean(true)"},
      {less(var(S("x")), lit(integer(3))), "Boolean(false)"},
      {vector_of({var(S("x")), lit(str("a"))}), R"(Vector([Number(Int(5)), String("a")]))"},
      {vector_of({}), "Vector([])"},
      {not_(lit(null())), fails("The not expression must be used on a boolean value")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return machine.eval(*c.expr); }), c.expected);
  }
}

// The four kinds of expression that evaluate two operands, built from those operands.
const struct {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing. Add stands in
  // for the binary operators: the tests that use this table are about operand order, not
  // arithmetic.
  ExprRef (*make)(ExprRef, ExprRef);
} kTwoOperandKinds[] = {
    {"BinaryOp", [](ExprRef l, ExprRef r) { return binop(l, BinaryOperator::Add, r); }},
    {"Equals", [](ExprRef l, ExprRef r) { return equals(l, r); }},
    {"GreaterThan", [](ExprRef l, ExprRef r) { return greater(l, r); }},
    {"LessThan", [](ExprRef l, ExprRef r) { return less(l, r); }},
};

TEST(Evaluation, LeftOperandBeforeRight) {
  for (const auto& kind : kTwoOperandKinds) {
    SCOPED_TRACE(kind.name);
    // Declared before the machine, so it outlives the recorders stored there that write to it.
    std::vector<std::string> log;
    Machine machine;
    machine.run(
        Program{fn(S("left"), recorder("left", log)), fn(S("right"), recorder("right", log))});
    // The arguments 1 and 2 differ so that each log entry can be tied to its side. The call is not
    // wrapped in outcome, so a KivError from any of the four kinds would fail the test.
    machine.eval(*kind.make(call(S("left"), one()), call(S("right"), lit(integer(2)))));
    EXPECT_EQ(log, (std::vector<std::string>{"left(Number(Int(1)))", "right(Number(Int(2)))"}));
  }
}

TEST(Evaluation, FailingLeftOperandSkipsRight) {
  for (const auto& kind : kTwoOperandKinds) {
    SCOPED_TRACE(kind.name);
    std::vector<std::string> log;
    Machine machine;
    machine.run(Program{fn(S("right"), recorder("right", log))});
    EXPECT_EQ(
        outcome([&] { return machine.eval(*kind.make(var(S("nope")), call(S("right"), one()))); }),
        missing(R"(S("nope"))"));
    // The message alone would not prove that the right side was skipped: it could have run before
    // the left failure was reported. The recorder would have left an entry.
    EXPECT_TRUE(log.empty());
  }
}

// Operators look at no value before both are evaluated: a right operand that fails is reported
// even when the left value alone would already make the operator fail.
TEST(Evaluation, BothOperandsEvaluatedBeforeOperator) {
  for (const auto& kind : kTwoOperandKinds) {
    SCOPED_TRACE(kind.name);
    Machine machine;
    machine.run(Program{fn(S("f"), scripted("f", echo))});
    // The left value is a function because that makes Equals fail too: comparing functions is an
    // error, whereas other mismatched kinds may simply be unequal. An operator that checked its
    // left value early would report that error instead of the missing name.
    EXPECT_EQ(outcome([&] { return machine.eval(*kind.make(var(S("f")), var(S("nope")))); }),
              missing(R"(S("nope"))"));
  }
}

TEST(Evaluation, VectorItemsFirstToLastUntilFailure) {
  std::vector<std::string> log;
  Machine machine;
  machine.run(Program{fn(S("r"), recorder("r", log))});
  EXPECT_EQ(outcome([&] {
              return machine.eval(*vector_of({call(S("r"), one()), call(S("r"), lit(integer(2)))}));
            }),
            "Vector([Number(Int(1)), Number(Int(2))])");
  EXPECT_EQ(log, (std::vector<std::string>{"r(Number(Int(1)))", "r(Number(Int(2)))"}));

  // Without this the two entries of the first evaluation would still be in the log compared below.
  log.clear();
  // The failing item stands in the middle: the first must have run, and the third would log
  // r(Number(Int(3))) if evaluation went on past the failure.
  EXPECT_EQ(outcome([&] {
              return machine.eval(
                  *vector_of({call(S("r"), one()), var(S("nope")), call(S("r"), lit(integer(3)))}));
            }),
            missing(R"(S("nope"))"));
  EXPECT_EQ(log, (std::vector<std::string>{"r(Number(Int(1)))"}));
}

// Reading the same variable twice compares two reads of one object, by content.
TEST(Evaluation, VariableComparedWithItselfByContent) {
  Machine machine;
  machine.run(
      Program{let(S("nan"), vector_of({lit(floating(std::numeric_limits<double>::quiet_NaN()))})),
              fn(S("f"), scripted("f", echo)), let(S("fns"), vector_of({var(S("f"))}))});
  // Both reads give the same heap object, so a shortcut that took identical objects as equal would
  // answer true. The comparison must reach the NaN inside, which is not equal to itself.
  EXPECT_EQ(outcome([&] { return machine.eval(*equals(var(S("nan")), var(S("nan")))); }),
            "Boolean(false)");
  // The same shortcut would hide this failure: the function inside the vector has to be reached
  // and refused even though both sides are one object.
  EXPECT_EQ(outcome([&] { return machine.eval(*equals(var(S("fns")), var(S("fns")))); }),
            fails("Cannot perform PartialEq for Value::Fn"));
}

// ---------------------------------------------------------------------------------------------
// Statements and failures

TEST(Run, FailureKeepsEarlierEffectsAndSkipsLaterStatements) {
  Machine machine;
  EXPECT_EQ(
      failure_of([&] {
        // The failing statement stands between two good ones. Nothing is rolled back, so a stays,
        // while b is never stored and c never runs.
        machine.run(Program{let(S("a"), one()), let(S("b"), var(S("nope"))), let(S("c"), one())});
      }),
      R"(Value cannot be found: S("nope"))");
  EXPECT_EQ(value_of(machine, S("a")), "Number(Int(1))");
  EXPECT_EQ(value_of(machine, S("b")), missing(R"(S("b"))"));
  EXPECT_EQ(value_of(machine, S("c")), missing(R"(S("c"))"));
}

TEST(Run, FailureInsideBranchesSkipsEveryEnclosingList) {
  Machine machine;
  const ExprRef yes = lit(boolean(true));
  // The failure is at d, two branches deep, where not is applied to 1. Before it a, b and c are
  // stored, one on each level. After it e is the rest of the innermost list, f the rest of the
  // outer branch and g the rest of the program, so each level has a statement that would show a
  // run carrying on too far.
  const Program program{
      let(S("a"), one()),
      if_(yes,
          {let(S("b"), one()),
           if_(yes, {let(S("c"), one()), let(S("d"), not_(one())), let(S("e"), one())}, {}),
           let(S("f"), one())},
          {}),
      let(S("g"), one())};
  EXPECT_EQ(failure_of([&] { machine.run(program); }),
            "The not expression must be used on a boolean value");
  for (const char* kept : {"a", "b", "c"}) {
    EXPECT_EQ(value_of(machine, S(kept)), "Number(Int(1))") << kept;
  }
  for (const char* skipped : {"d", "e", "f", "g"}) {
    EXPECT_EQ(value_of(machine, S(skipped)), missing("S(\"" + std::string(skipped) + "\")"))
        << skipped;
  }
}

TEST(Run, FailingLetLeavesVariableAsItWas) {
  Machine machine;
  machine.run(Program{let(S("x"), one())});
  const Value before = machine.get(S("x"));
  EXPECT_EQ(
      failure_of([&] {
        // The right side is evaluated before the store is touched: adding text to 1 fails in the
        // operator, so the old x is still there.
        machine.run(Program{let(S("x"), binop(var(S("x")), BinaryOperator::Add, lit(str("s"))))});
      }),
      "Binary operator for unknown type");
  EXPECT_EQ(machine.get(S("x")).heap(), before.heap());
}

TEST(Run, LetReadingItsOwnUndefinedNameFails) {
  Machine machine;
  EXPECT_EQ(failure_of([&] {
              // A let does not create its name before evaluating its right side, so reading x
              // there is an ordinary failed lookup. The second check shows that the failure left
              // no placeholder behind.
              machine.run(Program{let(S("x"), binop(var(S("x")), BinaryOperator::Add, one()))});
            }),
            R"(Value cannot be found: S("x"))");
  EXPECT_EQ(value_of(machine, S("x")), missing(R"(S("x"))"));
}

TEST(If, NonBooleanConditionFailsAfterEarlierStatements) {
  // There is no conversion to boolean: a nonzero number, the text "true" and a vector holding true
  // are refused just like null.
  for (const Value& condition : {integer(1), null(), str("true"), vec({boolean(true)})}) {
    SCOPED_TRACE(render(condition));
    Machine machine;
    EXPECT_EQ(failure_of([&] {
                machine.run(Program{
                    let(S("before"), one()),
                    if_(lit(condition), {let(S("then"), one())}, {let(S("otherwise"), one())}),
                    let(S("after"), one())});
              }),
              "Expected deduced condition to be a bool, got other type");
    EXPECT_EQ(value_of(machine, S("before")), "Number(Int(1))");
    // Searching the whole rendering works because the only entry should be "before", and none of
    // the three words occurs in its text.
    EXPECT_EQ(machine.render().find("then"), std::string::npos);
    EXPECT_EQ(machine.render().find("otherwise"), std::string::npos);
    EXPECT_EQ(machine.render().find("after"), std::string::npos);
  }
}

TEST(If, RunsOnlyTheChosenBranchOnTheSameStore) {
  for (const bool condition : {true, false}) {
    SCOPED_TRACE(condition);
    std::vector<std::string> log;
    Machine machine;
    // The recorders hand their argument back, so the chosen branch shows both in the log and in
    // the new value of x.
    machine.run(Program{let(S("x"), one()), fn(S("then"), recorder("then", log)),
                        fn(S("otherwise"), recorder("otherwise", log))});
    // When the condition is true, the branch reads the x set outside it and passes 1 + 1 to
    // "then", so x becomes 2. When it is false, x becomes the text "no". Reading the result
    // outside the branch shows that a branch has no scope of its own.
    machine.run(
        Program{if_(lit(boolean(condition)),
                    {let(S("x"), call(S("then"), binop(var(S("x")), BinaryOperator::Add, one())))},
                    {let(S("x"), call(S("otherwise"), lit(str("no"))))})});
    if (condition) {
      EXPECT_EQ(log, std::vector<std::string>{"then(Number(Int(2)))"});
      EXPECT_EQ(value_of(machine, S("x")), "Number(Int(2))");
    } else {
      EXPECT_EQ(log, std::vector<std::string>{R"(otherwise(String("no")))"});
      EXPECT_EQ(value_of(machine, S("x")), R"(String("no"))");
    }
  }
}

TEST(If, BothBranchesEmptyIsValid) {
  Machine machine;
  // An empty branch must not end the run: the statement after both ifs still has to store its
  // value.
  machine.run(Program{if_(lit(boolean(true)), {}, {}), if_(lit(boolean(false)), {}, {}),
                      let(S("done"), one())});
  EXPECT_EQ(value_of(machine, S("done")), "Number(Int(1))");
}

// ---------------------------------------------------------------------------------------------
// Calls

TEST(Call, PassesArgumentAndReturnsResult) {
  Machine machine;
  // Used only for comparing addresses. The variable x keeps the object alive, so the address
  // cannot be reused by another value before the check.
  const HeapValue* received = nullptr;
  machine.run(Program{let(S("x"), lit(vec({integer(1)}))),
                      fn(S("wrap"), scripted("wrap", [&](Value argument) {
                           received = argument.heap();
                           return vec({argument, str("!")});
                         }))});
  machine.run(Program{let(S("r"), call(S("wrap"), var(S("x"))))});
  EXPECT_EQ(value_of(machine, S("r")), R"(Vector([Vector([Number(Int(1))]), String("!")]))");
  // The function receives the variable's value itself, not a copy.
  EXPECT_EQ(received, machine.get(S("x")).heap());
}

TEST(Call, ArgumentFailureWinsOverNameFailures) {
  Machine machine;
  machine.run(Program{let(S("plain"), one())});
  // One name does not exist and the other holds a number, so both calls would fail on their own.
  // The missing argument is reported in both cases because it is evaluated before the name is
  // looked at.
  for (const char* name : {"undefined", "plain"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome([&] { return machine.eval(*call(S(name), var(S("nope")))); }),
              missing(R"(S("nope"))"));
  }
  // With an argument that succeeds, the failure of the name itself comes through.
  EXPECT_EQ(outcome([&] { return machine.eval(*call(S("undefined"), one())); }),
            missing(R"(S("undefined"))"));
}

// The argument runs first, so it may define the very function it is passed to.
TEST(Call, ArgumentEvaluatedBeforeNameLookedUp) {
  Machine machine;
  machine.run(Program{fn(S("define"), scripted("define", [&machine](Value argument) {
                           // This nested run stores "late" while the outer call to "late" is still
                           // evaluating its argument. Looking the name up first would fail with a
                           // missing value; looking it up afterwards finds the function, which
                           // wraps the 1 passed on by "define".
                           machine.run(Program{
                               fn(S("late"), scripted("late", [](Value a) { return vec({a}); }))});
                           return argument;
                         }))});
  EXPECT_EQ(outcome([&] { return machine.eval(*call(S("late"), call(S("define"), one()))); }),
            "Vector([Number(Int(1))])");
}

TEST(Call, NameReplacedByPlainValueIsNotCallable) {
  Machine machine;
  EXPECT_EQ(failure_of([&] {
              // The second let overwrites the function, so the name is found but holds a number.
              // That gives a different message from the one for an undefined name.
              machine.run(Program{fn(S("f"), scripted("f", echo)), let(S("f"), one()),
                                  let(S("r"), call(S("f"), one()))});
            }),
            "Expected a function value to call, but it is absent");
  EXPECT_EQ(value_of(machine, S("f")), "Number(Int(1))");
  EXPECT_EQ(value_of(machine, S("r")), missing(R"(S("r"))"));
}

// A run keeps the function it called last for its next call through the same name: every way
// of replacing that name in between, by the program, by the function itself or by another
// thread, must still be seen by the next call.
TEST(Call, EveryCallSeesTheNameAsItIsThen) {
  Machine machine;
  // The result carries the tag of the function that produced it, so a call that used a stale
  // function gives a visibly different vector.
  const auto tagged = [](std::string tag) {
    return scripted(tag, [tag](Value argument) { return vec({str(tag), argument}); });
  };
  std::thread other;
  // The call in progress must finish with this function and return its argument. Only the next
  // call through f may reach the replacement.
  const FunctionRef rebinds_itself = scripted("self", [&](Value argument) {
    machine.run(Program{fn(S("f"), tagged("set by the call"))});
    return argument;
  });
  const FunctionRef rebinds_on_a_thread = scripted("thread", [&](Value argument) {
    // Joined inside the call, so the other thread's write is complete before the function returns
    // and the next call has to see it. This would hang if the run held a lock on the store during
    // a host call.
    other = std::thread([&] { machine.run(Program{fn(S("f"), tagged("set by a thread"))}); });
    other.join();
    return argument;
  });
  // The calls at U(1) and U(2) see what the program itself bound. U(3) runs the function that
  // rebinds f, and U(4) must reach the one it set. U(5) and U(6) repeat this with the change
  // coming from another thread.
  machine.run(Program{fn(S("f"), tagged("first")), let(U(1), call(S("f"), one())),
                      fn(S("f"), tagged("second")), let(U(2), call(S("f"), one())),
                      fn(S("f"), rebinds_itself), let(U(3), call(S("f"), one())),
                      let(U(4), call(S("f"), one())), fn(S("f"), rebinds_on_a_thread),
                      let(U(5), call(S("f"), one())), let(U(6), call(S("f"), one()))});
  const char* expected[] = {
      R"(Vector([String("first"), Number(Int(1))]))",
      R"(Vector([String("second"), Number(Int(1))]))",
      "Number(Int(1))",
      R"(Vector([String("set by the call"), Number(Int(1))]))",
      "Number(Int(1))",
      R"(Vector([String("set by a thread"), Number(Int(1))]))",
  };
  // Variables count from 1 and the array from 0, hence the shift by one.
  for (std::uint64_t i = 1; i <= 6; ++i) EXPECT_EQ(value_of(machine, U(i)), expected[i - 1]) << i;
}

TEST(Call, HostFailurePassesThroughUnchanged) {
  Machine machine;
  // Taken here so that the error carries a line known to the test. Finding the same line in the
  // caught error shows that the machine passed it on instead of raising its own.
  const std::source_location origin = std::source_location::current();
  // The return type has to be written out: the body only throws, so it would otherwise be deduced
  // as void.
  machine.run(Program{fn(S("fail"), scripted("fail", [origin](Value) -> Value {
                           throw KivError::resumed("host said no", origin);
                         }))});
  try {
    machine.run(
        Program{let(S("a"), one()), let(S("b"), call(S("fail"), one())), let(S("c"), one())});
    // Reached only when nothing was thrown; without it a run that swallowed the failure would skip
    // the checks in the handler unnoticed.
    ADD_FAILURE() << "the run did not fail";
  } catch (const KivError& error) {
    EXPECT_EQ(error.message(), "host said no");
    EXPECT_EQ(error.where().line(), origin.line());
  }
  EXPECT_EQ(value_of(machine, S("a")), "Number(Int(1))");
  EXPECT_EQ(value_of(machine, S("b")), missing(R"(S("b"))"));
  EXPECT_EQ(value_of(machine, S("c")), missing(R"(S("c"))"));
}

// ---------------------------------------------------------------------------------------------
// Re-entry: host code that runs on the same machine while the machine is busy calling it or
// releasing a value.

TEST(Reentrancy, FunctionReplacesVariablesAndItsOwnNameWhileRunning) {
  bool destroyed = false;
  // Starts as true so that the check below also fails if the function never gets as far as setting
  // it.
  bool destroyed_during_call = true;
  std::string self_seen;
  Machine machine;
  machine.run(Program{let(S("x"), lit(integer(10))),
                      fn(S("self"), scripted(
                                        "self",
                                        [&](Value argument) {
                                          // During its own call the function is still found under
                                          // its name, so a call does not take it out of the store.
                                          self_seen = render(machine.get(S("self")));
                                          // This handle keeps the old value 10 usable after the
                                          // nested run has put 11 into x.
                                          const Value x = machine.get(S("x"));
                                          // The store held the only other handle to this function:
                                          // replacing it leaves the call's own handle as the last
                                          // one.
                                          machine.run(
                                              Program{let(S("x"), lit(argument)),
                                                      let(S("self"), lit(str("replaced")))});
                                          // Read after the nested run has replaced "self". The
                                          // lambda still uses its captures here, so the function
                                          // object must not be gone yet.
                                          destroyed_during_call = destroyed;
                                          return x;
                                        },
                                        [&] { destroyed = true; }))});

  // The function returns the old x, so r becomes 10 while x holds the argument 11.
  machine.run(Program{let(S("r"), call(S("self"), lit(integer(11))))});
  EXPECT_EQ(self_seen, "Function(self)");
  EXPECT_FALSE(destroyed_during_call);
  // By the end of the run the call's handle must be released too, including the one a run keeps
  // for its next call through the same name.
  EXPECT_TRUE(destroyed) << "the function outlived its last holder";
  EXPECT_EQ(value_of(machine, S("r")), "Number(Int(10))");
  EXPECT_EQ(value_of(machine, S("x")), "Number(Int(11))");
  EXPECT_EQ(value_of(machine, S("self")), R"(String("replaced"))");
}

TEST(Reentrancy, ReleasedFunctionReentersMachineFromItsDestructor) {
  // Limits the re-entry to the release being tested. The flag and both strings are declared before
  // the machine, so they still exist if the callback runs while the machine is being destroyed.
  bool armed = true;
  std::string seen;
  std::string rendering;
  Machine machine;
  machine.run(Program{fn(S("f"), scripted("f", echo, [&] {
                           if (!armed) return;
                           // Reading and rendering from inside the release requires that the store
                           // is not locked by the run that dropped the function; otherwise this
                           // could not return.
                           seen = value_of(machine, S("f"));
                           rendering = machine.render();
                         }))});
  // Replacing f drops the last handle to the function and so runs the callback within this run.
  // The callback must already see 0 under the name, which means the new value is in place before
  // the old one is released.
  machine.run(Program{let(S("f"), lit(integer(0)))});
  // If the function were still alive here, it would be released with the machine, and the callback
  // would then read a machine that is being destroyed.
  armed = false;
  EXPECT_EQ(seen, "Number(Int(0))");
  EXPECT_EQ(rendering, R"(Machine { vars: {S("f"): Number(Int(0))} })");
}

}  // namespace
}  // namespace kiv
