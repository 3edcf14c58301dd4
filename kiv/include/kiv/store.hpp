// VariableStore: the concurrent map from identifiers to values behind a Machine.
//
// A fixed number of shards, each a reader-writer lock (shard_lock.hpp) over a flat hash map. One
// hash of the identifier, mixed with a per-store key (one random seed per process, mixed with a
// count of stores made), picks both the shard and the bucket, so the order in which a store lists
// its variables differs between stores.
//
// A lock is held for one lookup, one insertion or the copy of one shard's handles for a listing,
// never across an evaluation, a call or
// the release of a value: releasing a value can run host code (a function's last reference, a
// finalizer) that re-enters the same store. So an insertion swaps the old value out and drops it
// after unlocking, and a listing copies handles out under the lock and lets the caller work on
// them afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kiv/identifier.hpp"
#include "kiv/shard_lock.hpp"
#include "kiv/value.hpp"

namespace kiv {

class VariableStore final {
 public:
  VariableStore();

  // Return the value stored under `ident`, or nothing.
  std::optional<Value> find(const Identifier& ident) const;

  // Stores `value` under `ident`; the value it replaces is released after the lock is dropped.
  void assign(const Identifier& ident, Value value);

  // Return every entry, in the store's own order.
  std::vector<std::pair<Identifier, Value>> entries() const;

 private:
  static constexpr std::size_t kShardBits = 4;

  // The hash computed once and carried into the map for lookups. assign() hashes twice, since
  // try_emplace needs a real Identifier as its key (cheap: a text's hash is cached, only the
  // store's key is mixed in).
  struct Keyed {
    const Identifier& ident;
    std::size_t hash;
  };
  struct Hasher {
    using is_transparent = void;
    std::uint64_t key;
    std::size_t operator()(const Identifier& ident) const noexcept;
    std::size_t operator()(const Keyed& keyed) const noexcept { return keyed.hash; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const Identifier& a, const Identifier& b) const noexcept { return a == b; }
    bool operator()(const Identifier& a, const Keyed& b) const noexcept { return a == b.ident; }
    bool operator()(const Keyed& a, const Identifier& b) const noexcept { return a.ident == b; }
  };
  struct Shard {
    mutable ShardLock mutex;
    absl::flat_hash_map<Identifier, Value, Hasher, Equal> map;
  };

  Keyed keyed(const Identifier& ident) const noexcept { return {ident, Hasher{key_}(ident)}; }
  Shard& shard_for(std::size_t hash) const noexcept { return shards_[hash >> (64 - kShardBits)]; }

  std::uint64_t key_;
  mutable std::array<Shard, std::size_t{1} << kShardBits> shards_;
};

}  // namespace kiv
