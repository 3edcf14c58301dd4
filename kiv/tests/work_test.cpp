// Long steps count their work toward the periodic check, so that the host can interrupt them:
// a comparison, a join or a rendering of many elements runs the check on the way, and whatever
// the check throws ends the step.
#include "kiv/work.hpp"

#include <string>

#include <gtest/gtest.h>

#include "kiv/machine.hpp"
#include "test_support.hpp"

namespace kiv {
namespace {

using namespace test;

// Stands for the host's Ctrl-C.
struct Interrupted {};

int checks_run = 0;
void interrupt() {
  ++checks_run;
  throw Interrupted{};
}

// A vector of `count` numbers, each a distinct object from the vectors of other calls.
Value numbers(std::size_t count) {
  VectorItems items(count, integer(7));
  return Value::vector(std::move(items), 2);
}

// Long steps, each well past the steps between two checks, none of them an evaluation step
// count: the walk inside is one step of the run.
TEST(Work, LongStepsInsideARunRunTheMachinesCheck) {
  const std::size_t many = std::size_t{4} * kStepsBetweenChecks;
  const std::string long_text(many * 64, 'x');
  const struct {
    const char* name;
    ExprRef expr;
  } cases[] = {
      {"equality", equals(lit(numbers(many)), lit(numbers(many)))},
      {"join", binop(lit(str(long_text)), BinaryOperator::Add, lit(str(long_text)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine(interrupt);
    checks_run = 0;
    EXPECT_THROW(machine.run(Program{let(S("r"), c.expr)}), Interrupted);
    EXPECT_EQ(checks_run, 1);
    // The same step without a check to run completes.
    Machine unchecked;
    unchecked.run(Program{let(S("r"), c.expr)});
  }
}

TEST(Work, RenderingOutsideARunRunsTheDefaultCheck) {
  Machine machine;
  machine.run(Program{let(S("v"), lit(numbers(std::size_t{4} * kStepsBetweenChecks)))});
  set_default_periodic_check(interrupt);
  checks_run = 0;
  EXPECT_THROW((void)machine.render(), Interrupted);
  set_default_periodic_check(nullptr);
  EXPECT_EQ(checks_run, 1);
  EXPECT_FALSE(machine.render().empty());
}

}  // namespace
}  // namespace kiv
