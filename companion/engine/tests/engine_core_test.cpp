// The engine's executors and bounds, without Python: many threads running one shared program
// over shared values (what a batch of columns does with the GIL released), the block executor
// against the row executor, and the bounds a run counts as it goes.
#include <gtest/gtest.h>

#include <algorithm>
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
  std::mt19937_64 random(7);
  const std::int64_t edges[] = {0, 1, -1, std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min()};
  // On several threads at once, each with its own executor, as a batch runs them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, seed = random()] {
      std::mt19937_64 draw(seed);
      BlockExecutor blocks(program);
      std::vector<std::int64_t> ys(kBlockRows);
      for (int round = 0; round < 50; ++round) {
        blocks.clear();
        // x in the executor's own storage, y read where it lies, as a batch gives them.
        std::int64_t* xs = blocks.input_storage(0, Lane::Int);
        for (std::size_t i = 0; i < kBlockRows; ++i) {
          xs[i] = draw() % 3 == 0 ? edges[draw() % 5] : static_cast<std::int64_t>(draw());
          ys[i] = static_cast<std::int64_t>(draw() % 100) - 50;
        }
        const std::vector<std::int64_t> x_rows(xs, xs + kBlockRows);
        blocks.input_in_place(1, Lane::Int, ys.data());
        if (!blocks.run(kBlockRows)) {
          ++wrong;
          continue;
        }
        const LaneView r = blocks.column(2);
        if (r.lane != Lane::Bool) ++wrong;
        for (std::size_t i = 0; i < kBlockRows; ++i) {
          const kiv::Value row =
              run(program, {kiv::Value::integer(x_rows[i]), kiv::Value::integer(ys[i])}, 2);
          if ((r.data[i] != 0) != row.as_boolean()) ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A block's registers point at each other's rows instead of copying them: a variable read into
// another, then written, must leave the other as it was, and an input written over must leave
// the rows it came from alone.
TEST(EngineBlocks, VariablesKeepTheirRowsWhileOthersChange) {
  // a = x; x = x * 3; b = a + x; a = 7; c = a + b, over x (0), a (1), b (2), c (3).
  FlatProgram program;
  program.variable_names = {kiv::Identifier::text("x"), kiv::Identifier::text("a"),
                            kiv::Identifier::text("b"), kiv::Identifier::text("c")};
  program.constants = {kiv::Value::integer(3), kiv::Value::integer(7)};
  program.code = {in(Op::Read, 4, 0),
                  in(Op::Let, 1, 4),
                  in(Op::Read, 4, 0),
                  in(Op::Constant, 5, 0),
                  in(Op::Multiply, 4, 4, 5),
                  in(Op::Let, 0, 4),
                  in(Op::Read, 4, 1),
                  in(Op::Read, 5, 0),
                  in(Op::Add, 4, 4, 5),
                  in(Op::Let, 2, 4),
                  in(Op::Constant, 4, 1),
                  in(Op::Let, 1, 4),
                  in(Op::Read, 4, 1),
                  in(Op::Read, 5, 2),
                  in(Op::Add, 4, 4, 5),
                  in(Op::Let, 3, 4),
                  in(Op::Return)};
  program.register_count = 6;
  std::uint64_t steps = 0;
  ASSERT_TRUE(runs_in_blocks(program, steps));
  std::vector<std::int64_t> xs(kBlockRows);
  for (std::size_t i = 0; i < kBlockRows; ++i) xs[i] = static_cast<std::int64_t>(i) * 37 - 4000;
  const std::vector<std::int64_t> given = xs;
  BlockExecutor blocks(program);
  for (int round = 0; round < 2; ++round) {  // the second round reuses what the first left
    blocks.clear();
    blocks.input_in_place(0, Lane::Int, xs.data());
    ASSERT_TRUE(blocks.run(kBlockRows));
    EXPECT_EQ(xs, given);
    for (std::size_t i = 0; i < kBlockRows; ++i) {
      for (std::uint32_t v = 0; v < 4; ++v) {
        const kiv::Value row = run(program, {kiv::Value::integer(xs[i])}, v);
        ASSERT_EQ(blocks.column(v).data[i], row.as_int()) << "variable " << v << ", row " << i;
      }
    }
  }
}

// r = x op y, over variables x (0), y (1), r (2) and temporaries from 3.
FlatProgram operation(Op op) {
  FlatProgram program;
  program.variable_names = {kiv::Identifier::text("x"), kiv::Identifier::text("y"),
                            kiv::Identifier::text("r")};
  program.code = {in(Op::Read, 3, 0), in(Op::Read, 4, 1), in(op, 3, 3, 4), in(Op::Let, 2, 3),
                  in(Op::Return)};
  program.register_count = 5;
  return program;
}

// The block executor computes every operator by the core's rules: on the edges of Ints and
// Floats (wrapping, the division refusals, NaN payloads, signed zeros, Ints past 2^53 against
// Floats), each lane it gives is the row executor's value, and a block it gives up has a row
// that fails on its own.
TEST(EngineBlocks, EveryOperatorOnEveryPairOfLanesIsTheCoresOnEdgeNumbers) {
  const kiv::SilentFailureReports silent;  // the rows that fail are expected to
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<kiv::Value> ints = {
      kiv::Value::integer(0),
      kiv::Value::integer(1),
      kiv::Value::integer(-1),
      kiv::Value::integer(7),
      kiv::Value::integer((std::int64_t{1} << 53) + 1),
      kiv::Value::integer(std::numeric_limits<std::int64_t>::max()),
      kiv::Value::integer(std::numeric_limits<std::int64_t>::min())};
  const std::vector<kiv::Value> floats = {
      kiv::Value::floating(0.0),
      kiv::Value::floating(-0.0),
      kiv::Value::floating(1.5),
      kiv::Value::floating(9007199254740992.0),
      kiv::Value::floating(nan),
      kiv::Value::floating(-nan),
      kiv::Value::floating(std::numeric_limits<double>::infinity())};
  const std::vector<kiv::Value> booleans = {kiv::Value::boolean(false), kiv::Value::boolean(true)};
  const std::vector<const std::vector<kiv::Value>*> kinds = {&ints, &floats, &booleans};
  for (const Op op :
       {Op::Add, Op::Subtract, Op::Multiply, Op::Divide, Op::Equals, Op::Greater, Op::Less}) {
    const FlatProgram program = operation(op);
    for (const auto* left : kinds) {
      for (const auto* right : kinds) {
        // Every pair of the two kinds' values, a row each.
        std::vector<kiv::Value> xs;
        std::vector<kiv::Value> ys;
        for (const kiv::Value& x : *left) {
          for (const kiv::Value& y : *right) {
            xs.push_back(x);
            ys.push_back(y);
          }
        }
        BlockExecutor blocks(program);
        std::int64_t* x_rows = blocks.input_storage(0, Lane::Other);
        std::int64_t* y_rows = blocks.input_storage(1, Lane::Other);
        const Lane x_lane = lane_of(xs[0], x_rows[0]);
        const Lane y_lane = lane_of(ys[0], y_rows[0]);
        for (std::size_t i = 0; i < xs.size(); ++i) {
          lane_of(xs[i], x_rows[i]);
          lane_of(ys[i], y_rows[i]);
        }
        blocks.input_storage(0, x_lane);
        blocks.input_storage(1, y_lane);
        const bool ran = blocks.run(xs.size());
        bool every_row_failed = true;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          SCOPED_TRACE(kiv::render(xs[i]) + " op " + std::to_string(static_cast<int>(op)) + " " +
                       kiv::render(ys[i]));
          kiv::Value row;
          try {
            row = run(program, {xs[i], ys[i]}, 2);
          } catch (const kiv::KivError&) {
            // A row that fails alone is left to run alone.
            EXPECT_TRUE(!ran || blocks.marked()[i]);
            continue;
          }
          every_row_failed = false;
          ASSERT_TRUE(ran);
          EXPECT_FALSE(blocks.marked()[i]);
          std::int64_t bits = 0;
          const Lane lane = lane_of(row, bits);
          EXPECT_EQ(blocks.column(2).lane, lane);
          EXPECT_EQ(blocks.column(2).data[i], bits);
        }
        EXPECT_EQ(ran, !every_row_failed);
      }
    }
  }
}

TEST(EngineBlocks, ARowFailingInABlockIsLeftToRunAloneAndTheRestGoOn) {
  FlatProgram program = rule();
  program.code[2].op = Op::Divide;  // r = x / y + y > 10, the constant 2 read as y
  program.code[1] = in(Op::Read, 4, 1);
  BlockExecutor blocks(program);
  std::int64_t* x = blocks.input_storage(0, Lane::Int);
  std::int64_t* y = blocks.input_storage(1, Lane::Int);
  for (std::size_t i = 0; i < 4; ++i) {
    x[i] = 100;
    y[i] = static_cast<std::int64_t>(i);  // row 0 divides by zero
  }
  ASSERT_TRUE(blocks.run(4));
  EXPECT_EQ(std::vector<std::uint8_t>(blocks.marked(), blocks.marked() + 4),
            (std::vector<std::uint8_t>{1, 0, 0, 0}));
  const LaneView r = blocks.column(2);
  EXPECT_EQ(std::vector<std::int64_t>(r.data + 1, r.data + 4),
            (std::vector<std::int64_t>{1, 1, 1}));
  // Every row failing: the block gives up.
  blocks.clear();
  std::fill_n(blocks.input_storage(0, Lane::Int), 4, 1);
  std::fill_n(blocks.input_storage(1, Lane::Int), 4, 0);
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
