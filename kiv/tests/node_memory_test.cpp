// Freed syntax nodes wait in their thread's list for the next node. Sanitizer builds run the
// same lists as release builds, and under AddressSanitizer a node used after it was freed is
// still reported while its block waits.
#include "kiv/node_memory.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kiv {
namespace {

using namespace test;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kWaitingBlocksPoisoned = true;
#else
constexpr bool kWaitingBlocksPoisoned = false;
#endif

// Reads a byte through a stale pointer, as code holding a freed node would.
[[gnu::noinline]] char read_byte(const void* place) {
  return *static_cast<const volatile char*>(place);
}

TEST(NodeMemory, FreedNodeIsPoisonedWhileItWaitsAndServesTheNextNode) {
  ExprRef node = lit(integer(1));
  const void* place = node.get();
  node = nullptr;
  if (kWaitingBlocksPoisoned) {
    EXPECT_DEATH(read_byte(place), "use-after-poison");
  }
  const ExprRef next = lit(integer(2));
  EXPECT_EQ(static_cast<const void*>(next.get()), place);
  Machine machine;
  EXPECT_EQ(render(machine.eval(*next)), "Number(Int(2))");
}

TEST(NodeMemory, NodeFreedOnAnotherThreadServesThatThread) {
  ExprRef node = lit(integer(1));
  const void* place = node.get();
  std::thread([&] {
    node = nullptr;
    const ExprRef next = lit(integer(2));
    EXPECT_EQ(static_cast<const void*>(next.get()), place);
    Machine machine;
    EXPECT_EQ(render(machine.eval(*next)), "Number(Int(2))");
  }).join();
}

}  // namespace
}  // namespace kiv
