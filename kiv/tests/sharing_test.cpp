// Trees, values and function objects are immutable and shared: copying one is a count
// increment, evaluation hands out existing values instead of copies, and the unfolded size of
// a tree counts every shared subtree as often as it occurs.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/machine.hpp"
#include "kiv/syntax.hpp"
#include "test_support.hpp"

namespace {

// Allocations made through operator new while a test counts. Replacing the global operators
// here counts every allocation of the test binary, the core's included.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

void* counted_allocation(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* counted_aligned_allocation(std::size_t size, std::align_val_t alignment) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_allocation(size);
}
void* operator new[](std::size_t size) {
  return counted_allocation(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_aligned_allocation(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted_aligned_allocation(size, alignment);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}

namespace kiv {
namespace {

using namespace test;

// The number of allocations `action` makes. No assertion may run inside: gtest allocates.
template <class Action>
std::size_t allocations_during(Action&& action) {
  allocations = 0;
  counting = true;
  action();
  counting = false;
  return allocations;
}

TEST(Sharing, CopyingTreeAllocatesNothing) {
  std::vector<ExprRef> items;
  for (int i = 0; i < 1000; ++i) {
    items.push_back(binop(var(U(static_cast<std::uint64_t>(i))), BinaryOperator::Add,
                          lit(vec({integer(i), str("item")}))));
  }
  ExprRef deep = lit(boolean(true));
  for (int i = 0; i < 500; ++i) deep = not_(deep);
  items.push_back(deep);
  const ExprRef tree = vector_of(std::move(items));
  const StatementRef program = if_(
      equals(tree, tree), {let(S("a"), tree), fn(U(1), scripted("f", [](Value v) { return v; }))},
      {let(S("b"), tree)});
  const Identifier name = S("a name long enough not to fit in any small-string buffer");

  ExprRef tree_copy;
  StatementRef program_copy;
  std::optional<Identifier> name_copy;
  const std::size_t made = allocations_during([&] {
    tree_copy = tree;
    program_copy = program;
    name_copy.emplace(name);
  });
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(tree_copy.get(), tree.get());
  EXPECT_EQ(program_copy.get(), program.get());
  EXPECT_EQ(*name_copy, name);
}

// Evaluation hands out values that already exist: literals and variables are the stored
// objects, and scalars live inside their values, so arithmetic allocates nothing either.
TEST(Sharing, EvaluationAllocatesNothingForScalarsAndSharesTheRest) {
  Machine machine;
  const Value stored = vec({integer(1), integer(2)});
  machine.run(Program{let(S("x"), lit(stored))});
  const Value literal = str("a literal long enough not to fit in any small-string buffer");

  const struct {
    const char* name;
    ExprRef expr;
    std::size_t most;
    const HeapValue* result_is;
  } cases[] = {
      {"literal", lit(literal), 0, literal.heap()},
      {"variable", var(S("x")), 0, stored.heap()},
      {"equals", equals(var(S("x")), var(S("x"))), 0, nullptr},
      {"not", not_(lit(boolean(false))), 0, nullptr},
      {"comparison", less(lit(integer(1)), lit(floating(2.0))), 0, nullptr},
      {"arithmetic", binop(lit(integer(1)), BinaryOperator::Add, lit(integer(2))), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine.eval(*c.expr);  // the first evaluation may set up thread and singleton state
    Value result;
    const std::size_t made = allocations_during([&] { result = machine.eval(*c.expr); });
    EXPECT_LE(made, c.most);
    if (c.result_is) {
      EXPECT_EQ(result.heap(), c.result_is);
    }
  }

  // Replacing an existing variable with an existing value costs nothing either.
  const Program replace{let(S("x"), lit(literal))};
  machine.run(replace);
  EXPECT_EQ(allocations_during([&] { machine.run(replace); }), 0u);
  EXPECT_EQ(machine.get(S("x")).heap(), literal.heap());
}

// One value as the literal of several nodes: every use hands out that same object.
TEST(Sharing, LiteralValueSharedBetweenTrees) {
  Machine machine;
  const Value shared = vec({str("element")});
  const Value first = machine.eval(*vector_of({lit(shared), lit(shared)}));
  const Value second = machine.eval(*equals(lit(shared), lit(shared)));
  EXPECT_EQ(first.as_vector().at(0).heap(), shared.heap());
  EXPECT_EQ(first.as_vector().at(1).heap(), shared.heap());
  EXPECT_TRUE(second.as_boolean());
}

// Every run of one Fn statement, on any machine, stores the statement's own function object;
// the machines let go of it when they are destroyed.
TEST(Sharing, FnStatementSharesOneFunctionObject) {
  const FunctionRef function = scripted("shared", [](Value v) { return v; });
  const Program program{fn(S("f"), function)};
  const std::uint32_t holders_before = function->use_count();
  {
    Machine a;
    Machine b;
    a.run(program);
    a.run(program);
    b.run(program);
    EXPECT_EQ(&a.get(S("f")).as_function(), function.get());
    EXPECT_EQ(&b.get(S("f")).as_function(), function.get());
    EXPECT_EQ(outcome([&] { return b.eval(*call(S("f"), lit(integer(4)))); }), "Number(Int(4))");
  }
  EXPECT_EQ(function->use_count(), holders_before);
}

// A small program can describe a huge tree by sharing: `e = Equals(e, e)` forty times is 41
// nodes in memory and 2^41 - 1 unfolded.
TEST(Sharing, UnfoldedSizeCountsSharedSubtrees) {
  ExprRef e = lit(integer(1));
  for (int level = 1; level <= 40; ++level) e = equals(e, e);
  EXPECT_EQ(e->bounds().height, 41u);
  EXPECT_EQ(e->bounds().size, (std::uint64_t{1} << 41) - 1);
  EXPECT_TRUE(e->bounds().too_large());
  EXPECT_FALSE(e->bounds().too_tall());

  // Past 2^64 the size sticks at the largest value instead of wrapping to something small.
  for (int level = 41; level <= 70; ++level) e = equals(e, e);
  EXPECT_EQ(e->bounds().size, UINT64_MAX);
  EXPECT_TRUE(e->bounds().too_large());
  EXPECT_EQ(Expr::bounds_of(expr::Vector{{e, e, lit(null())}}).size, UINT64_MAX);
  EXPECT_EQ(Statement::bounds_of(stmt::Let{S("x"), e}).size, UINT64_MAX);
}

TEST(Sharing, TooLargeStartsJustPastLimit) {
  ExprRef e = lit(integer(1));
  for (int level = 1; level <= 31; ++level) e = equals(e, e);
  ASSERT_EQ(e->bounds().size, kMaxUnfoldedSize - 1);
  EXPECT_FALSE(e->bounds().too_large());

  const Bounds at_limit = Statement::bounds_of(stmt::Let{S("x"), e});
  EXPECT_EQ(at_limit.size, kMaxUnfoldedSize);
  EXPECT_FALSE(at_limit.too_large());

  const Bounds past_limit = Statement::bounds_of(stmt::Let{S("x"), not_(e)});
  EXPECT_EQ(past_limit.size, kMaxUnfoldedSize + 1);
  EXPECT_TRUE(past_limit.too_large());
}

TEST(Sharing, StatementSizeCountsEveryBranchEntry) {
  const StatementRef small = let(S("x"), not_(lit(null())));   // 3 nodes
  const ExprRef condition = equals(lit(null()), lit(null()));  // 3 nodes
  const Bounds bounds = Statement::bounds_of(stmt::If(condition, {small, small}, {small}));
  EXPECT_EQ(bounds.size, 1u + 3u + 3u * 3u);
  EXPECT_EQ(bounds.height, 4u);
}

// Values may be held anywhere, in thread-local and static storage too. Releasing one while
// its thread or the process shuts down must still free it and everything it holds, even after
// the thread's own bookkeeping for releases has been torn down.
TEST(Lifetime, ValueInThreadLocalFreedAtThreadExit) {
  bool freed = false;
  std::thread([&freed] {
    // Made before this thread releases anything, so it is destroyed after whatever the
    // releases set up for the thread.
    thread_local Value held;
    held = vec({vec({Value::function(scripted(
        "f", [](Value v) { return v; }, [&freed] { freed = true; }))})});
    { const Value nested = vec({vec({integer(1)})}); }
  }).join();
  EXPECT_TRUE(freed);
}

// A release after the thread's queue is gone (from the destructor of a key made later than the
// queue's, which runs after it) frees at once: it must not queue into a fresh queue that nothing
// would ever work off.
TEST(Lifetime, ValueReleasedAfterTheThreadsQueueIsGoneIsFreed) {
  // The queue's key exists once any release has nested.
  { const Value nested = vec({vec({integer(1)})}); }
  static bool freed = false;
  freed = false;
  pthread_key_t later{};
  ASSERT_EQ(pthread_key_create(&later, [](void* held) { delete static_cast<Value*>(held); }), 0);
  std::thread([later] {
    { const Value nested = vec({vec({integer(1)})}); }  // this thread's queue, made now
    auto* held = new Value(vec({vec({Value::function(scripted(
        "f", [](Value v) { return v; }, [] { freed = true; }))})}));
    pthread_setspecific(later, held);
  }).join();
  pthread_key_delete(later);
  EXPECT_TRUE(freed);
}

TEST(LifetimeDeathTest, ValueInStaticFreedAtProcessExit) {
  EXPECT_EXIT(
      {
        static const Value held = vec({vec({str("held until exit")})});
        { const Value nested = vec({vec({integer(1)})}); }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv
