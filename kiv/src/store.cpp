#include "kiv/store.hpp"

#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>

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

// A key drawn for each store: the process draws one random seed from the system, and each store
// mixes a fresh count into it. Asking the system for every store would cost microseconds each.
std::uint64_t random_key() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> stores{0};
  return mix(seed + 0x9e3779b97f4a7c15ULL * stores.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

std::size_t VariableStore::Hasher::operator()(const Identifier& ident) const noexcept {
  return mix(ident.unkeyed_hash() ^ key);
}

VariableStore::VariableStore() : key_(random_key()) {
  for (Shard& shard : shards_) {
    shard.map = decltype(shard.map)(0, Hasher{key_}, Equal{});
  }
}

std::optional<Value> VariableStore::find(const Identifier& ident) const {
  const Keyed k = keyed(ident);
  Shard& shard = shard_for(k.hash);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(k);
  if (found == shard.map.end()) return std::nullopt;
  return found->second;
}

void VariableStore::assign(const Identifier& ident, Value value) {
  const Keyed k = keyed(ident);
  Shard& shard = shard_for(k.hash);
  {
    std::unique_lock lock(shard.mutex);
    const auto [slot, inserted] = shard.map.try_emplace(ident);
    // `value` now holds the replaced value (or nothing) and releases it below, unlocked.
    slot->second.swap(value);
  }
}

std::vector<std::pair<Identifier, Value>> VariableStore::entries() const {
  std::vector<std::pair<Identifier, Value>> all;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    all.reserve(all.size() + shard.map.size());
    for (const auto& [ident, value] : shard.map) all.emplace_back(ident, value);
  }
  return all;
}

}  // namespace kiv
