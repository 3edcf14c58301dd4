// Memory the core keeps once the work that needed it is over: the slots of variables, which are
// never freed, count against the limit for values; the queue of a wide release is given back.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "kiv/memory.hpp"
#include "kiv/ref.hpp"
#include "test_support.hpp"

namespace kiv {
namespace {

using namespace test;

// Held and freed out of line: inlined into a large test body, UndefinedBehaviorSanitizer's null
// check of the thread's balance can come out as a flag test after an `add` of its TLS offset,
// which the linker turns into a `lea` in an executable, leaving the flags stale.
[[gnu::noinline]] void hold(std::size_t bytes) {
  hold_memory(bytes);
}
[[gnu::noinline]] void release(std::size_t bytes) noexcept {
  free_memory(bytes);
}

// Counts all but about `room` bytes of the memory limit as held, for the life of the object.
// This thread's balance not yet folded in (under kFoldBytes) makes the room that much smaller.
class LimitNearlyReached {
 public:
  explicit LimitNearlyReached(std::uint64_t room)
      : held_(memory_limit() -
              static_cast<std::uint64_t>(std::max<std::int64_t>(memory_in_use(), 0)) - room) {
    hold(held_);
  }
  ~LimitNearlyReached() { release(held_); }
  LimitNearlyReached(const LimitNearlyReached&) = delete;
  LimitNearlyReached& operator=(const LimitNearlyReached&) = delete;

 private:
  std::size_t held_;
};

// Assigns U(0), U(1), ... up to `most` variables, and return how many were made before the
// first failure, with its message ("<no failure>" when none failed).
std::pair<std::uint64_t, std::string> assign_until_failure(Machine& machine, std::uint64_t most) {
  for (std::uint64_t n = 0; n < most; ++n) {
    const std::string failure = failure_of(
        [&] { machine.run(Program{let(U(n), lit(integer(static_cast<std::int64_t>(n))))}); });
    if (failure != "<no failure>") return {n, failure};
  }
  return {most, "<no failure>"};
}

std::string rendered(const Machine& machine, std::uint64_t n) {
  return outcome([&] { return machine.get(U(n)); });
}

TEST(MemoryKept, VariablesPastTheLimitFailWithItsMessageAndLeaveTheStoreAsItWas) {
  // 1 MiB of room is about 22,000 slots, past the free ones earlier tests left in the pool; far
  // fewer than the most this test tries when slots are not counted at all.
  constexpr std::uint64_t kMostTried = std::uint64_t{1} << 20;
  std::uint64_t made = 0;
  {
    const LimitNearlyReached limit(std::uint64_t{1} << 20);
    {
      Machine machine;
      std::string failure;
      std::tie(made, failure) = assign_until_failure(machine, kMostTried);
      EXPECT_EQ(failure, MemoryLimitExceeded().what());
      ASSERT_GT(made, 0u);
      ASSERT_LT(made, kMostTried);
      // The assignment that failed made nothing; those before it all stand.
      EXPECT_EQ(rendered(machine, made),
                fails("Value cannot be found: U(" + std::to_string(made) + ")"));
      EXPECT_EQ(rendered(machine, made - 1), "Number(Int(" + std::to_string(made - 1) + "))");
    }
    // A new store takes the slots of the one that is gone: as many variables need no new room.
    Machine again;
    EXPECT_EQ(assign_until_failure(again, made).second, "<no failure>");
  }
  // With the room back, the pool grows as before.
  Machine after;
  EXPECT_EQ(assign_until_failure(after, made + 1).second, "<no failure>");
  EXPECT_EQ(rendered(after, made), "Number(Int(" + std::to_string(made) + "))");
}

TEST(MemoryKept, WideReleaseGivesItsQueueBackAndNarrowOneKeepsIt) {
  const struct {
    std::size_t width;
    bool queue_kept;
  } releases[] = {{100000, false}, {1000, true}};
  // On a thread of its own, whose queue only these releases used.
  std::thread([&] {
    for (const auto& release : releases) {
      SCOPED_TRACE(release.width);
      {
        VectorItems items;
        // Each element is a vector of its own, so that releasing the outer one queues them all.
        for (std::size_t i = 0; i < release.width; ++i) items.push_back(vec({integer(1)}));
        const Value wide = Value::vector(std::move(items), 2);
      }
      const std::size_t room = detail::reclaim_queue_capacity();
      if (release.queue_kept) {
        EXPECT_GE(room, release.width);
      } else {
        EXPECT_LE(room, 4096u);
      }
    }
  }).join();
}

// Host code run from inside a release (a finalizer) frees what it drops before it returns,
// rather than leaving it queued until the release that ran it goes on; the objects that release
// had queued still wait for it.
TEST(MemoryKept, HostCodeInsideAReleaseFreesWhatItDropsAtOnce) {
  const struct {
    const char* name;
    bool release_now;
  } cases[] = {{"queued behind the running release", false}, {"freed at once", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool inner_freed_in_time = false;
    bool sibling_freed = false;
    bool sibling_freed_during_hook = true;
    {
      const auto identity = [](Value v) { return v; };
      const auto outer_hook = [&] {
        std::optional<ReleaseNow> now;
        if (c.release_now) now.emplace();
        bool inner_freed = false;
        {
          const FunctionRef inner = scripted("inner", identity, [&] { inner_freed = true; });
        }
        inner_freed_in_time = inner_freed;
        sibling_freed_during_hook = sibling_freed;
      };
      // Held by one vector alone: releasing it queues both, and frees the outer one first.
      const Value both =
          vec({Value::function(scripted("sibling", identity, [&] { sibling_freed = true; })),
               Value::function(scripted("outer", identity, outer_hook))});
    }
    EXPECT_EQ(inner_freed_in_time, c.release_now);
    EXPECT_FALSE(sibling_freed_during_hook);
    EXPECT_TRUE(sibling_freed);
  }
}

}  // namespace
}  // namespace kiv
