#include "kiv/store.hpp"

#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "kiv/memory.hpp"

namespace kiv {
namespace {

// A strong 64-bit finaliser: every bit of the key and of the hash reaches the top bits that pick
// the shard.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::atomic<std::uint64_t> stores_made{0};

// A key drawn for each store: the process draws one random seed from the system, and each store
// mixes its own number into it. Asking the system for every store would cost microseconds each.
std::uint64_t random_key(std::uint64_t store_number) {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return mix(seed + 0x9e3779b97f4a7c15ULL * store_number);
}

}  // namespace

// The slots of stores that are gone, for stores to come. Slots are made in blocks and never
// freed, so that a pointer to one stays safe to read for as long as the process runs. The pool
// itself is never destroyed either: a store may die during process exit. Each block counts
// against the memory limit for values from the moment it is made, for good, since it is never
// given back: a program that makes more variables than the limit leaves room for fails with the
// limit's message instead of taking the machine's memory.
class SlotPool final {
 public:
  static SlotPool& instance() {
    static SlotPool* const pool = new SlotPool;
    return *pool;
  }

  // A free slot, named `ident` and not yet published to any store. Throws MemoryLimitExceeded
  // (or std::bad_alloc) when the pool must grow and cannot, with the pool as it was.
  Slot* take(const Identifier& ident) {
    Slot* slot = nullptr;
    {
      const std::scoped_lock lock(mutex_);
      if (!free_) grow();
      slot = free_;
      free_ = next_of(slot);
    }
    slot->payload_.store(0, std::memory_order_relaxed);
    slot->ident_ = ident;
    return slot;
  }

  // Takes back a slot whose store is gone or never published it: empty, owned by no store.
  void give_back(Slot* slot) noexcept {
    slot->ident_ = Identifier::number(0);
    const std::scoped_lock lock(mutex_);
    link(slot, free_);
    free_ = slot;
  }

 private:
  static constexpr std::size_t kBlock = 256;

  // A free slot holds Null, so its payload word is free to link it to the next free slot.
  static Slot* next_of(const Slot* slot) noexcept {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the word holds a pointer we stored in link().
    return reinterpret_cast<Slot*>(slot->payload_.load(std::memory_order_relaxed));
  }
  static void link(Slot* slot, Slot* next) noexcept {
    slot->payload_.store(reinterpret_cast<std::uintptr_t>(next), std::memory_order_relaxed);
  }

  // Adds a block of free slots; throws, counting and changing nothing, when there is no room.
  void grow() {
    constexpr std::size_t kBlockBytes = sizeof(Slot) * kBlock;
    hold_memory(kBlockBytes);
    Slot* block = nullptr;
    try {
      // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never freed, on purpose (see above).
      block = new Slot[kBlock];
    } catch (...) {
      free_memory(kBlockBytes);
      throw;
    }
    for (std::size_t i = 0; i < kBlock; ++i) {
      link(&block[i], free_);
      free_ = &block[i];
    }
  }

  std::mutex mutex_;
  Slot* free_ = nullptr;
};

std::size_t VariableStore::Hasher::operator()(const Identifier& ident) const noexcept {
  return mix(ident.unkeyed_hash() ^ key);
}

VariableStore::VariableStore()
    : id_(stores_made.fetch_add(1, std::memory_order_relaxed) + 1), key_(random_key(id_)) {
  for (Shard& shard : shards_) {
    shard.slots = decltype(shard.slots)(0, Hasher{key_}, Equal{});
  }
}

VariableStore::~VariableStore() {
  // Nobody can reach the store any more, so nothing that releasing a value runs can come back
  // into it.
  for (Shard& shard : shards_) {
    for (Slot* slot : shard.slots) {
      slot->exchange(Value());
      slot->owner_.store(0, std::memory_order_release);
      SlotPool::instance().give_back(slot);
    }
  }
}

std::optional<Value> VariableStore::find_slow(const Identifier& ident,
                                              const SlotCache* cache) const {
  const Slot* slot = find_slot_slow(ident, cache);
  if (!slot) return std::nullopt;
  return slot->read();
}

const Slot* VariableStore::find_slot_slow(const Identifier& ident, const SlotCache* cache) const {
  const Keyed k = keyed(ident);
  Shard& shard = shard_for(k.hash);
  Slot* slot = nullptr;
  {
    std::shared_lock lock(shard.mutex);
    const auto found = shard.slots.find(k);
    if (found == shard.slots.end()) return nullptr;
    slot = *found;
  }
  if (cache) cache->slot_.store(slot, std::memory_order_release);
  return slot;
}

Slot* VariableStore::slot_for(const Identifier& ident, const SlotCache* cache) {
  const Keyed k = keyed(ident);
  Shard& shard = shard_for(k.hash);
  Slot* slot = nullptr;
  {
    std::shared_lock lock(shard.mutex);
    const auto found = shard.slots.find(k);
    if (found != shard.slots.end()) slot = *found;
  }
  if (!slot) {
    Slot* fresh = SlotPool::instance().take(ident);
    std::unique_lock lock(shard.mutex);
    // Another thread may have made it meanwhile.
    bool inserted = false;
    try {
      const auto place = shard.slots.insert(fresh);
      slot = *place.first;
      inserted = place.second;
    } catch (...) {
      lock.unlock();
      SlotPool::instance().give_back(fresh);
      throw;
    }
    if (inserted) {
      fresh->owner_.store(id_, std::memory_order_release);
    } else {
      lock.unlock();
      SlotPool::instance().give_back(fresh);
    }
  }
  if (cache) cache->slot_.store(slot, std::memory_order_release);
  return slot;
}

std::vector<std::pair<Identifier, Value>> VariableStore::entries() const {
  std::vector<std::pair<Identifier, Value>> all;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    all.reserve(all.size() + shard.slots.size());
    for (const Slot* slot : shard.slots) all.emplace_back(slot->ident_, slot->read());
  }
  return all;
}

}  // namespace kiv
