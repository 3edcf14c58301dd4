// The engine's executors and bounds, without Python: many threads running one shared program
// over shared values (what a batch of columns does with the GIL released), the block executor
// against the row executor, and the bounds a run counts as it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block_executor.hpp"
#include "flat_program.hpp"
#include "kiv/error.hpp"
#include "run_control.hpp"

namespace kivkit_engine {
namespace {

// The one site that in() gives to each instruction except Return, which gets kNoSite.
constexpr std::uint32_t kSite = 0;

// Operands left out stay 0. In the programs below, `a` names the register written, while `b` and
// `c` name the registers read, or for Constant, `b` is an index into `constants`.
Instruction in(Op op, std::uint32_t a = 0, std::uint32_t b = 0, std::uint32_t c = 0) {
  return {op, op == Op::Return ? kNoSite : kSite, a, b, c};
}

// r = x * 2 + y > 10, over variables x (0), y (1), r (2) and temporaries from 3.
FlatProgram rule() {
  // Registers 3 and 4 are reused as the sum goes along. With x = 9 and y = 0, register 3 holds 9,
  // then 18, 18 again after adding y, and at last true for 18 > 10, which Let stores in register
  // 2.
  FlatProgram program;
  program.variable_names = {kiv::Identifier::text("x"), kiv::Identifier::text("y"),
                            kiv::Identifier::text("r")};
  program.constants = {kiv::Value::integer(2), kiv::Value::integer(10)};
  program.code = {in(Op::Read, 3, 0),       in(Op::Constant, 4, 0), in(Op::Multiply, 3, 3, 4),
                  in(Op::Read, 4, 1),       in(Op::Add, 3, 3, 4),   in(Op::Constant, 4, 1),
                  in(Op::Greater, 3, 3, 4), in(Op::Let, 2, 3),      in(Op::Return)};
  // Three variables and two temporaries.
  program.register_count = 5;
  return program;
}

// s = x + "!", with x a text every thread shares.
FlatProgram joined() {
  FlatProgram program;
  program.variable_names = {kiv::Identifier::text("x"), kiv::Identifier::text("s")};
  program.constants = {kiv::Value::string("!")};
  program.code = {in(Op::Read, 2, 0), in(Op::Constant, 3, 0), in(Op::Add, 2, 2, 3),
                  in(Op::Let, 1, 2), in(Op::Return)};
  program.register_count = 4;
  return program;
}

// Builds fresh registers and a fresh control for each call, so concurrent callers share just the
// program, the values and the `cancel` flag they pass in. `output` is a register number, and a
// failed run leaves by exception, before anything is read from it.
kiv::Value run(const FlatProgram& program, std::vector<kiv::Value> inputs, std::uint32_t output,
               const RunLimits& limits = {}, const std::atomic<bool>* cancel = nullptr) {
  Registers registers(program);
  // Input i lands in register i, so inputs must follow the order of `variable_names`; variables
  // past the last input stay unbound.
  for (std::uint32_t i = 0; i < inputs.size(); ++i) registers.bind(i, std::move(inputs[i]));
  RunControl control(limits, cancel);
  Location failed_at;
  execute(program, registers, control, failed_at);
  return registers[output];
}

TEST(EngineThreads, ManyThreadsRunOneProgramOverSharedValues) {
  const FlatProgram rules = rule();
  const FlatProgram joins = joined();
  const kiv::Value shared = kiv::Value::string("a text every thread holds at once");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs. The
    // other captures are references, which hold because every thread is joined before the test
    // returns.
    threads.emplace_back([&, t] {
      for (std::int64_t i = 0; i < 5000; ++i) {
        // The range spans both outcomes: for t = 0, x = 5 gives 10 > 10, false, and x = 6 gives 12
        // > 10, true.
        const std::int64_t x = i - 2500 + t;
        const kiv::Value r = run(rules, {kiv::Value::integer(x), kiv::Value::integer(t)}, 2);
        if (r.as_boolean() != (x * 2 + t > 10)) ++wrong;
        const kiv::Value s = run(joins, {shared}, 1);
        if (s.as_string() != shared.as_string() + "!") ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(EngineBlocks, TheBlockExecutorGivesWhatEachRowGives) {
  const FlatProgram program = rule();
  std::uint64_t steps = 0;
  ASSERT_TRUE(runs_in_blocks(program, steps));
  EXPECT_EQ(steps, 8u);
  // A fixed seed, so every run of the test draws the same rows.
  std::mt19937_64 random(7);
  const std::int64_t edges[] = {0, 1, -1, std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min()};
  // On several threads at once, each with its own executor, as a batch runs them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The seed is drawn here on the spawning thread, so `random` is never shared and each worker
    // has its own sequence.
    threads.emplace_back([&, seed = random()] {
      std::mt19937_64 draw(seed);
      BlockExecutor blocks(program);
      LaneColumn xs;
      LaneColumn ys;
      for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < kBlockRows; ++i) {
          // About a third of the rows take an edge value. Doubling the largest Int wraps to -2, so
          // with y = 20 the sum is 18 and the rule holds; both executors must wrap alike.
          xs.ints[i] = draw() % 3 == 0 ? edges[draw() % 5] : static_cast<std::int64_t>(draw());
          // Cast before subtracting, so that y runs from -50 to 49 instead of wrapping as
          // unsigned.
          ys.ints[i] = static_cast<std::int64_t>(draw() % 100) - 50;
        }
        blocks.clear();
        LaneColumn& x = blocks.input(0);
        LaneColumn& y = blocks.input(1);
        x = xs;
        y = ys;
        // Set after the copies, since assigning a whole column replaces its lane too.
        x.lane = y.lane = Lane::Int;
        // No step of this rule can fail on Ints, so a refused block counts as an error, and its
        // output is not compared.
        if (!blocks.run(kBlockRows)) {
          ++wrong;
          continue;
        }
        for (std::size_t i = 0; i < kBlockRows; ++i) {
          const kiv::Value r =
              run(program, {kiv::Value::integer(xs.ints[i]), kiv::Value::integer(ys.ints[i])}, 2);
          // The block holds its Boolean result as an integer, nonzero for true.
          if ((blocks.column(2).ints[i] != 0) != r.as_boolean()) ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(EngineBlocks, ABlockMeetingAFailureGoesBackToRows) {
  FlatProgram program = rule();
  // Index 2 is the Multiply in rule(), so this edit depends on the order of instructions there.
  program.code[2].op = Op::Divide;  // x / 2 ... then a zero divisor below
  program.constants[0] = kiv::Value::integer(0);
  BlockExecutor blocks(program);
  LaneColumn& x = blocks.input(0);
  LaneColumn& y = blocks.input(1);
  x.lane = y.lane = Lane::Int;
  // The divisor is zero in every row, so the division fails whatever x holds. The block reports
  // that by returning false, not by throwing.
  EXPECT_FALSE(blocks.run(4));
}

TEST(EngineBounds, StepsAreCountedAsTheyAreTaken) {
  const FlatProgram program = rule();
  const kiv::SilentFailureReports silent;
  RunLimits limits;
  limits.max_steps = 8;  // exactly what the rule takes
  // 9 * 2 + 0 is 18, above 10, so the run must both finish within the bound and yield true.
  EXPECT_TRUE(
      run(program, {kiv::Value::integer(9), kiv::Value::integer(0)}, 2, limits).as_boolean());
  limits.max_steps = 7;
  EXPECT_THROW(run(program, {kiv::Value::integer(9), kiv::Value::integer(0)}, 2, limits),
               LimitReached);
}

TEST(EngineBounds, AFlagRaisedFromAnotherThreadEndsALongRun) {
  // A million additions in a row: far more than one look's worth of steps.
  FlatProgram program;
  program.variable_names = {kiv::Identifier::text("n")};
  program.constants = {kiv::Value::integer(1)};
  program.code.push_back(in(Op::Constant, 1, 0));
  // Each addition doubles register 1. Int addition wraps, so the value reaches 0 after 64
  // doublings and no step fails by overflow.
  for (int i = 0; i < 1'000'000; ++i) program.code.push_back(in(Op::Add, 1, 1, 1));
  program.code.push_back(in(Op::Let, 0, 1));
  program.code.push_back(in(Op::Return));
  program.register_count = 2;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] { cancel.store(true); });
  // Joining before the run starts means the flag is already up, so the outcome does not hang on
  // thread timing.
  canceller.join();
  EXPECT_THROW(run(program, {}, 0, {}, &cancel), Cancelled);
}

}  // namespace
}  // namespace kivkit_engine
