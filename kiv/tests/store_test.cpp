// Programs remember where their variables live in the store that ran them last. These tests run
// one program on several machines, in turns and at once, and on machines that reuse the places
// of machines that are gone: every read must still find its own machine's variable.
#include "kiv/store.hpp"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/machine.hpp"
#include "test_support.hpp"

namespace kiv {
namespace {

using namespace test;

std::string rendered(const Machine& machine, const Identifier& ident) {
  return outcome([&] { return machine.get(ident); });
}

TEST(Store, ProgramSharedByMachinesReadsAndWritesEachMachinesOwn) {
  // `y = x + 1` with a different x in each machine, run in turns so that every run finds the
  // other machine's places remembered.
  const Program program{let(S("y"), binop(var(S("x")), BinaryOperator::Add, lit(integer(1)))),
                        let(U(7), var(S("y")))};
  Machine a;
  Machine b;
  a.run(Program{let(S("x"), lit(integer(10)))});
  for (int turn = 0; turn < 3; ++turn) {
    b.run(Program{let(S("x"), lit(str("not a number")))});
    a.run(program);
    EXPECT_EQ(failure_of([&] { b.run(program); }), "Binary operator for unknown type");
    EXPECT_EQ(rendered(a, U(7)), "Number(Int(11))");
    if (turn == 0) {
      EXPECT_EQ(rendered(b, S("y")), fails(R"(Value cannot be found: S("y"))"));
    }
    b.run(Program{let(S("x"), lit(integer(100 + turn)))});
    b.run(program);
    EXPECT_EQ(rendered(b, U(7)), "Number(Int(" + std::to_string(101 + turn) + "))");
    EXPECT_EQ(rendered(a, U(7)), "Number(Int(11))");
  }
}

TEST(Store, PlacesReusedFromGoneMachinesNeverAnswerForAnotherName) {
  const ExprRef read_p = var(S("p"));
  const Program write_p{let(S("p"), lit(integer(1)))};
  for (int round = 0; round < 4; ++round) {
    {
      Machine gone;
      gone.run(write_p);
      ASSERT_EQ(render(gone.eval(*read_p)), "Number(Int(1))");
    }
    // The new machine takes the freed places for other names; the nodes still remember them.
    Machine fresh;
    fresh.run(Program{let(S("q"), lit(integer(2))), let(U(0), lit(integer(3)))});
    EXPECT_EQ(failure_of([&] { fresh.eval(*read_p); }), R"(Value cannot be found: S("p"))");
    fresh.run(write_p);
    EXPECT_EQ(render(fresh.eval(*read_p)), "Number(Int(1))");
    EXPECT_EQ(rendered(fresh, S("q")), "Number(Int(2))");
  }
}

TEST(Store, ThreadsRunningOneProgramOnSeveralMachinesKeepThemApart) {
  // Each thread has a machine of its own and shares one with the others; the program and its
  // remembered places are shared by all of them.
  constexpr int kThreads = 4;
  constexpr int kRuns = 2000;
  const Program count{let(S("n"), binop(var(S("n")), BinaryOperator::Add, lit(integer(1)))),
                      let(S("s"), var(S("label")))};
  Machine shared;
  shared.run(Program{let(S("n"), lit(integer(0))), let(S("label"), lit(str("shared")))});
  std::vector<std::string> own_results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Machine own;
      own.run(Program{let(S("n"), lit(integer(t * 1000000))),
                      let(S("label"), lit(str("own " + std::to_string(t))))});
      for (int i = 0; i < kRuns; ++i) {
        own.run(count);
        shared.run(Program{let(U(static_cast<std::uint64_t>(t)), var(S("label")))});
      }
      own_results[static_cast<std::size_t>(t)] =
          rendered(own, S("n")) + " " + rendered(own, S("s"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(own_results[static_cast<std::size_t>(t)],
              "Number(Int(" + std::to_string(t * 1000000 + kRuns) + ")) String(\"own " +
                  std::to_string(t) + "\")");
    EXPECT_EQ(rendered(shared, U(static_cast<std::uint64_t>(t))), R"(String("shared"))");
  }
  EXPECT_EQ(rendered(shared, S("n")), "Number(Int(0))");
}

}  // namespace

struct SlotSequenceForTesting {
  // What `writes` more writes do to the count, without storing anything.
  static void advance(Slot& slot, std::uint64_t writes) {
    slot.sequence_.fetch_add(2 * writes, std::memory_order_relaxed);
  }
};

namespace {

// A reader (the last function a run called) remembers a slot's count and trusts the value it
// read while the count is unchanged: no number of writes may bring the count back to it.
TEST(Store, SlotCountNeverComesBackToOneAReaderRemembers) {
  Slot slot;
  (void)slot.exchange(integer(1));
  std::uint64_t seen = 0;
  (void)slot.read(&seen);
  // Each write adds two: 2^31 writes take a 32-bit count once round.
  SlotSequenceForTesting::advance(slot, std::uint64_t{1} << 31);
  EXPECT_FALSE(slot.unchanged_since(seen));
  SlotSequenceForTesting::advance(slot, 1);
  EXPECT_FALSE(slot.unchanged_since(seen));
}

}  // namespace
}  // namespace kiv
