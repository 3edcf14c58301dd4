// The depth guards: no structure taller than kMaxHeight is built, everything up to that height
// works on an ordinary 1 MiB thread stack, and a walk that runs out of stack ends in a KivError
// instead of a crash.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/limits.hpp"
#include "kiv/machine.hpp"
#include "kiv/operators.hpp"
#include "test_support.hpp"

namespace kiv {
namespace {

using namespace test;

// A vector value `height` levels tall with `base` innermost.
Value tower(std::uint32_t height, Value base) {
  Value value = std::move(base);
  while (value.height() < height) {
    VectorItems items{value};
    const std::uint32_t item_height = Value::vector_height(items);
    value = Value::vector(std::move(items), item_height);
  }
  return value;
}

// `base` wrapped by `wrap` until the tree is `height` levels tall.
template <class Wrap>
ExprRef grown(std::uint32_t height, ExprRef base, Wrap wrap) {
  ExprRef tree = std::move(base);
  while (tree->bounds().height < height) tree = wrap(tree);
  return tree;
}

ExprRef wrap_in_vector(ExprRef item) {
  return vector_of({std::move(item)});
}

StatementRef nested_ifs(std::uint32_t height, StatementRef innermost) {
  StatementRef statement = std::move(innermost);
  while (statement->bounds().height < height) {
    statement = if_(lit(boolean(true)), {statement}, {});
  }
  return statement;
}

// The rendering of tower(height, <a value rendered as `innermost`>).
std::string tower_text(std::uint32_t height, std::string_view innermost) {
  std::string out;
  for (std::uint32_t i = 1; i < height; ++i) out += "Vector([";
  out += innermost;
  for (std::uint32_t i = 1; i < height; ++i) out += "])";
  return out;
}

bool is_depth_failure(const std::string& message) {
  return message.starts_with("Nesting too deep");
}

TEST(Depth, TallestValueIsStoredRenderedAndCompared) {
  run_on_stack(kOneMiB, [] {
    const Value tallest = tower(kMaxHeight, integer(0));
    ASSERT_EQ(tallest.height(), kMaxHeight);

    Machine machine;
    machine.run(Program{let(S("t"), lit(tallest))});
    EXPECT_EQ(machine.get(S("t")).heap(), tallest.heap());

    const std::string text = tower_text(kMaxHeight, "Number(Int(0))");
    EXPECT_EQ(outcome([&] { return machine.get(S("t")); }), text);
    EXPECT_EQ(machine.render(), R"(Machine { vars: {S("t"): )" + text + "} }");

    EXPECT_EQ(outcome([&] { return machine.eval(*equals(var(S("t")), lit(tallest))); }),
              "Boolean(true)");
    // Equal everywhere but at the bottom: the comparison has to walk all the way down.
    EXPECT_EQ(outcome([&] {
                return machine.eval(*equals(var(S("t")), lit(tower(kMaxHeight, integer(1)))));
              }),
              "Boolean(false)");
  });
}

TEST(Depth, TreesOfTallestHeightEvaluate) {
  run_on_stack(kOneMiB, [] {
    Machine machine;
    machine.run(Program{fn(S("inc"), scripted("inc", [](Value n) {
                             return integer(std::get<Int>(n.as_number()).value + 1);
                           }))});
    // kMaxHeight - 1 inversions of true.
    const bool inverted_odd_times = (kMaxHeight - 1) % 2 == 1;
    const struct {
      const char* name;
      ExprRef tree;
      std::string expected;
    } cases[] = {
        {"Not", grown(kMaxHeight, lit(boolean(true)), not_),
         inverted_odd_times ? "Boolean(false)" : "Boolean(true)"},
        {"LeftDeepSum",
         grown(kMaxHeight, lit(integer(1)),
               [](ExprRef left) { return binop(left, BinaryOperator::Add, lit(integer(1))); }),
         "Number(Int(" + std::to_string(kMaxHeight) + "))"},
        {"RightDeepEquals",
         grown(kMaxHeight, lit(boolean(true)),
               [](ExprRef right) { return equals(lit(boolean(true)), right); }),
         "Boolean(true)"},
        {"Call",
         grown(kMaxHeight, lit(integer(0)), [](ExprRef args) { return call(S("inc"), args); }),
         "Number(Int(" + std::to_string(kMaxHeight - 1) + "))"},
        {"Vector", grown(kMaxHeight, lit(integer(0)), wrap_in_vector),
         tower_text(kMaxHeight, "Number(Int(0))")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(c.tree->bounds().height, kMaxHeight);
      const std::string actual = outcome([&] { return machine.eval(*c.tree); });
      // A tall rendering would bury the failure: show only its start.
      EXPECT_TRUE(actual == c.expected) << actual.substr(0, 200);
    }

    const StatementRef ifs = nested_ifs(kMaxHeight, let(S("deep"), lit(integer(1))));
    ASSERT_EQ(ifs->bounds().height, kMaxHeight);
    EXPECT_EQ(outcome([&] {
                machine.run(Program{ifs});
                return machine.get(S("deep"));
              }),
              "Number(Int(1))");
  });
}

TEST(Depth, VectorTallerThanLimitFailsWithKivError) {
  run_on_stack(kOneMiB, [] {
    Machine machine;
    machine.run(Program{let(S("t"), lit(tower(kMaxHeight, integer(0))))});
    const ExprRef too_tall[] = {
        vector_of({var(S("t"))}),
        // The tallest item decides, wherever it stands.
        vector_of({lit(integer(1)), var(S("t")), lit(vec({}))}),
        // Built up one level at a time within one evaluation.
        grown(kMaxHeight, lit(vec({integer(1)})), wrap_in_vector),
    };
    for (const ExprRef& expr : too_tall) {
      const std::string message = failure_of([&] { machine.run(Program{let(S("v"), expr)}); });
      EXPECT_TRUE(message.starts_with("Vector value would nest deeper")) << message;
      EXPECT_EQ(outcome([&] { return machine.get(S("v")); }),
                fails(R"(Value cannot be found: S("v"))"));
    }
  });
}

// Every kind of parent counts every child: a child of height h makes a parent of h + 1, which
// is too tall exactly when it passes kMaxHeight.
TEST(Depth, BoundsReportTooTallPastLimit) {
  const ExprRef short_expr = lit(integer(1));
  const StatementRef short_statement = let(S("s"), short_expr);
  const struct {
    const char* name;
    std::function<Bounds(std::uint32_t)> bounds_with_child_of_height;
  } positions[] = {
      {"NotItem",
       [](std::uint32_t h) {
         return Expr::bounds_of(expr::Not{grown(h, lit(boolean(true)), not_)});
       }},
      {"BinaryOpLeft",
       [&](std::uint32_t h) {
         return Expr::bounds_of(
             expr::BinaryOp{grown(h, short_expr, not_), BinaryOperator::Add, short_expr});
       }},
      {"BinaryOpRight",
       [&](std::uint32_t h) {
         return Expr::bounds_of(
             expr::BinaryOp{short_expr, BinaryOperator::Add, grown(h, short_expr, not_)});
       }},
      {"EqualsRight",
       [&](std::uint32_t h) {
         return Expr::bounds_of(expr::Equals{short_expr, grown(h, short_expr, not_)});
       }},
      {"GreaterThanLeft",
       [&](std::uint32_t h) {
         return Expr::bounds_of(expr::GreaterThan{grown(h, short_expr, not_), short_expr});
       }},
      {"LessThanRight",
       [&](std::uint32_t h) {
         return Expr::bounds_of(expr::LessThan{short_expr, grown(h, short_expr, not_)});
       }},
      {"CallArgument",
       [&](std::uint32_t h) {
         return Expr::bounds_of(expr::Call{S("f"), grown(h, short_expr, not_)});
       }},
      {"VectorLastItem",
       [&](std::uint32_t h) {
         return Expr::bounds_of(expr::Vector{{short_expr, grown(h, short_expr, wrap_in_vector)}});
       }},
      {"LetExpression",
       [&](std::uint32_t h) {
         return Statement::bounds_of(stmt::Let{S("x"), grown(h, short_expr, not_)});
       }},
      {"IfCondition",
       [&](std::uint32_t h) {
         return Statement::bounds_of(stmt::If(grown(h, short_expr, not_), {}, {}));
       }},
      {"IfThenAfterShortStatement",
       [&](std::uint32_t h) {
         return Statement::bounds_of(
             stmt::If(short_expr, {short_statement, nested_ifs(h, short_statement)}, {}));
       }},
      {"IfOtherwise",
       [&](std::uint32_t h) {
         return Statement::bounds_of(
             stmt::If(short_expr, {short_statement}, {nested_ifs(h, short_statement)}));
       }},
  };
  for (const auto& position : positions) {
    for (const std::uint32_t child : {kMaxHeight - 1, kMaxHeight}) {
      SCOPED_TRACE(std::string(position.name) + " with a child of height " + std::to_string(child));
      const Bounds bounds = position.bounds_with_child_of_height(child);
      EXPECT_EQ(bounds.height, child + 1);
      EXPECT_EQ(bounds.too_tall(), child + 1 > kMaxHeight);
    }
  }
}

// The last handle to the tallest value is dropped by a function called at the bottom of the
// tallest tree, so the release runs on top of a full-depth evaluation.
TEST(Depth, TallestValueReleasedDuringDeepestEvaluation) {
  run_on_stack(kOneMiB, [] {
    bool released = false;
    bool released_in_call = false;
    Machine machine;
    machine.run(Program{let(S("t"), lit(tower(kMaxHeight, Value::function(scripted(
                                                              "base", [](Value v) { return v; },
                                                              [&released] { released = true; }))))),
                        fn(S("drop"), scripted("drop", [&](Value) {
                             machine.run(Program{let(S("t"), lit(null()))});
                             released_in_call = released;
                             return boolean(true);
                           }))});
    const ExprRef deepest = grown(kMaxHeight, call(S("drop"), lit(null())), not_);
    ASSERT_EQ(deepest->bounds().height, kMaxHeight);
    const Value result = machine.eval(*deepest);
    EXPECT_EQ(result.kind(), Value::Kind::Boolean);
    EXPECT_TRUE(released_in_call);
  });
}

// Recurses until this thread's stack is within `margin` bytes of the depth guards' limit, then
// runs `at_bottom`: the deepest point where a walk still passes its stack check.
[[gnu::noinline]] void descend_to_limit(std::size_t margin,
                                        const std::function<void()>& at_bottom) {
  volatile char pad[64];
  pad[0] = 1;
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > stack_limit() + margin) {
    descend_to_limit(margin, at_bottom);
  } else {
    at_bottom();
  }
  pad[63] = pad[0];  // keeps the frame alive across the call: no tail call
}

// The reserve below the limit is what a release has left when a walk passed its last check.
// Releasing the largest structures must fit in it. The innermost function records how deep
// the release went.
TEST(Depth, ReleasingTallestStructuresFitsInReserve) {
  run_on_stack(kOneMiB, [] {
    std::uintptr_t deepest = 0;
    const auto recording_base = [&deepest] {
      return Value::function(scripted(
          "base", [](Value v) { return v; },
          [&deepest] { deepest = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }));
    };
    const struct {
      const char* name;
      std::function<std::function<void()>()> make_holder;
    } structures[] = {
        {"TallestValue",
         [&] {
           Value held = tower(kMaxHeight, recording_base());
           return [held]() mutable { held = Value(); };
         }},
        {"TallestTreeHoldingTallestLiteral",
         [&] {
           ExprRef held = grown(kMaxHeight, lit(tower(kMaxHeight, recording_base())), not_);
           return [held]() mutable { held = nullptr; };
         }},
        {"TallestStatementHoldingTallestLiteral",
         [&] {
           StatementRef held =
               nested_ifs(kMaxHeight, let(S("x"), lit(tower(kMaxHeight, recording_base()))));
           return [held]() mutable { held = nullptr; };
         }},
    };
    for (const auto& structure : structures) {
      SCOPED_TRACE(structure.name);
      deepest = 0;
      std::function<void()> release = structure.make_holder();
      bool headroom_left = true;
      std::uintptr_t start = 0;
      descend_to_limit(1024, [&] {
        try {
          ensure_stack_headroom();
        } catch (const KivError&) {
          headroom_left = false;
        }
        start = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        release();
      });
      EXPECT_TRUE(headroom_left);
      ASSERT_NE(deepest, 0u) << "the innermost value was not released";
      const std::size_t used = start - deepest;
      RecordProperty(std::string(structure.name) + "StackBytes", std::to_string(used));
      EXPECT_LT(used, stack_reserve());
    }
  });
}

// The reserve scales with the stack: on a 32 KiB thread shallow walks run, and walks that would
// need more stack than there is refuse to go on rather than run off the end.
TEST(Depth, WalksOnSmallStackRunShallowAndRefuseDeep) {
  Machine machine;
  machine.run(Program{let(S("v"), lit(tower(20, integer(0))))});
  const Value tall = tower(kMaxHeight, integer(0));
  const Value tall_too = tower(kMaxHeight, integer(0));
  const ExprRef deep = grown(kMaxHeight, lit(boolean(true)), not_);
  Machine deep_machine;
  deep_machine.run(Program{let(S("v"), lit(tall))});
  // Sanitizers double the frames, and the reserve with them.
  run_on_stack(32 * 1024 * kStackReserveScale, [&] {
    const ExprRef modest = grown(20, lit(boolean(true)), not_);
    const Value a = tower(20, integer(0));
    const Value b = tower(20, integer(0));
    const struct {
      const char* name;
      std::function<void()> shallow;
      std::function<void()> deep;
    } walks[] = {
        {"eval", [&] { machine.eval(*modest); }, [&] { machine.eval(*deep); }},
        {"run", [&] { machine.run(Program{let(S("x"), modest)}); },
         [&] { machine.run(Program{let(S("x"), deep)}); }},
        {"render value", [&] { render(a); }, [&] { render(tall); }},
        {"render machine", [&] { machine.render(); }, [&] { deep_machine.render(); }},
        {"compare", [&] { values_equal(a, b); }, [&] { values_equal(tall, tall_too); }},
    };
    for (const auto& walk : walks) {
      EXPECT_EQ(failure_of(walk.shallow), "<no failure>") << walk.name;
      // ThreadSanitizer's threads are never this small (see kStackOverhead).
      if (kStackOverhead > 0) continue;
      const std::string message = failure_of(walk.deep);
      EXPECT_TRUE(is_depth_failure(message)) << walk.name << ": " << message;
    }
  });
}

// A host function that starts the same program again from inside its call nests without any
// structure growing; the stack check is what stops it.
TEST(Depth, UnboundedRecursionThroughHostEndsInKivError) {
  run_on_stack(kOneMiB, [] {
    Machine machine;
    int depth = 0;
    int deepest = 0;
    machine.run(Program{fn(S("again"), scripted("again", [&](Value argument) {
                             ++depth;
                             deepest = std::max(deepest, depth);
                             struct Leave {
                               int& depth;
                               ~Leave() { --depth; }
                             } leave{depth};
                             machine.run(Program{let(S("r"), call(S("again"), lit(argument)))});
                             return argument;
                           }))});
    const std::string message = failure_of([&] { machine.eval(*call(S("again"), lit(null()))); });
    EXPECT_TRUE(is_depth_failure(message)) << message;
    EXPECT_GT(deepest, 10);
    EXPECT_EQ(depth, 0);
  });
}

}  // namespace
}  // namespace kiv
