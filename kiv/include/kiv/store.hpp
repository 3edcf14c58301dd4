// VariableStore: the concurrent map from identifiers to values behind a Machine.
//
// Each variable lives in a Slot, made the first time its name is assigned and kept for as long
// as the store lives: Kiv never deletes a variable, so a slot, once found, stays the place of
// that name. Syntax nodes that name a variable remember the slot their name resolved to
// (SlotCache), so running the same program again on the same store reads and writes variables
// without hashing, probing or locking the map.
//
// Finding a slot by name goes through a fixed number of shards, each a reader-writer lock
// (shard_lock.hpp) over a flat hash set of slots. One hash of the identifier, mixed with a
// per-store key (one random seed per process, mixed with a count of stores made), picks both the
// shard and the bucket, so the order in which a store lists its variables differs between
// stores. A shard's lock is held for one lookup, one insertion or one listing of its slots.
//
// A slot's value is two words behind a sequence count. Reading a scalar takes no lock: the
// reader copies the words and checks that no writer came in between. Reading a string, vector
// or function holds the slot for the moment it takes to count the reference, so that no writer
// can release the value under it. No lock is held across an evaluation, a call or the release of
// a value: releasing a value can run host code (a function's last reference, a finalizer) that
// re-enters the same store, so an assignment swaps the old value out and drops it afterwards.
//
// Slots are never returned to the system: a store's slots go back to a process-wide pool when it
// is destroyed and are handed to later stores. That keeps a node's remembered slot safe to look
// at even after its store is gone: the node checks that the slot now belongs to the store that
// runs it, under its name, before using it.
//
// What that costs, for the life of the process: the most variables ever alive at once, in all
// stores together, times sizeof(Slot) (48 bytes on 64-bit builds), made in blocks of 256 (about
// 480 MB after a program with 10 million variables). The pool's blocks count against the memory
// limit for values (memory.hpp) from the moment they are made, and stay counted once their
// stores are gone, so an assignment that needs a new block past the limit throws
// MemoryLimitExceeded (a run reports it as its failure) and leaves the store as it was. Later
// stores reuse the pooled slots before the pool grows again. The hash sets that index a store's
// slots are freed with the store and are not counted.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kiv/identifier.hpp"
#include "kiv/shard_lock.hpp"
#include "kiv/slot_cache.hpp"
#include "kiv/value.hpp"

namespace kiv {

class Slot final {
 public:
  // Lets tests stand for many writes at once; nothing else reaches a slot's count.
  friend struct SlotSequenceForTesting;

  // Return a copy of the value held; `sequence`, when given, receives the slot's sequence count
  // as it stands once the value is read.
  Value read(std::uint64_t* sequence = nullptr) const noexcept;
  // Whether nothing wrote the slot since read() gave `sequence`: it still holds the same value.
  bool unchanged_since(std::uint64_t sequence) const noexcept {
    return sequence_.load(std::memory_order_acquire) == sequence;
  }
  // Stores `value` and return the value it replaces, for the caller to release.
  Value exchange(Value value) noexcept;

 private:
  friend class VariableStore;
  friend class SlotPool;

  // The id of the store that holds the slot; 0 while it is in the pool. `ident` is written only
  // while the slot is in the pool, before a store publishes it by setting `owner`.
  std::atomic<std::uint64_t> owner_{0};
  Identifier ident_ = Identifier::number(0);
  // Odd while a writer, or a reader counting a heap value, holds the slot. 64 bits, so that it
  // never comes back to a value a reader remembers: at 2^32 it would, after 2^31 writes.
  mutable std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> tag_{0};
  std::atomic<std::uint64_t> payload_{0};
};

class VariableStore final {
 public:
  VariableStore();
  ~VariableStore();
  VariableStore(const VariableStore&) = delete;
  VariableStore& operator=(const VariableStore&) = delete;

  // Return the value stored under `ident`, or nothing. `cache`, when given, belongs to the node
  // that names `ident`.
  std::optional<Value> find(const Identifier& ident, const SlotCache* cache = nullptr) const {
    if (const Slot* slot = cached(ident, cache)) return slot->read();
    return find_slow(ident, cache);
  }

  // The slot of `ident`, or null when it was never assigned.
  const Slot* find_slot(const Identifier& ident, const SlotCache* cache = nullptr) const {
    if (const Slot* slot = cached(ident, cache)) return slot;
    return find_slot_slow(ident, cache);
  }

  // Stores `value` under `ident`; the value it replaces is released after every lock is dropped.
  void assign(const Identifier& ident, Value value, const SlotCache* cache = nullptr) {
    Slot* slot = cached(ident, cache);
    if (!slot) slot = slot_for(ident, cache);
    // The replaced value is released here, with nothing held.
    slot->exchange(std::move(value));
  }

  // Return every entry, in the store's own order.
  std::vector<std::pair<Identifier, Value>> entries() const;

 private:
  static constexpr std::size_t kShardBits = 4;

  // The hash computed once and carried into the set for lookups.
  struct Keyed {
    const Identifier& ident;
    std::size_t hash;
  };
  struct Hasher {
    using is_transparent = void;
    std::uint64_t key;
    std::size_t operator()(const Identifier& ident) const noexcept;
    std::size_t operator()(const Slot* slot) const noexcept { return (*this)(slot->ident_); }
    std::size_t operator()(const Keyed& keyed) const noexcept { return keyed.hash; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const Slot* a, const Slot* b) const noexcept { return a->ident_ == b->ident_; }
    bool operator()(const Slot* a, const Keyed& b) const noexcept { return a->ident_ == b.ident; }
    bool operator()(const Keyed& a, const Slot* b) const noexcept { return a.ident == b->ident_; }
  };
  struct Shard {
    mutable ShardLock mutex;
    absl::flat_hash_set<Slot*, Hasher, Equal> slots;
  };

  // The slot `cache` remembers, when it is this store's slot for `ident`.
  Slot* cached(const Identifier& ident, const SlotCache* cache) const noexcept {
    if (!cache) return nullptr;
    // Acquire, pairing with the release that published the pointer, and again on the owner: a
    // slot that a store just took from the pool was named before it was published.
    Slot* slot = cache->slot_.load(std::memory_order_acquire);
    if (slot && slot->owner_.load(std::memory_order_acquire) == id_ && slot->ident_ == ident) {
      return slot;
    }
    return nullptr;
  }

  std::optional<Value> find_slow(const Identifier& ident, const SlotCache* cache) const;
  const Slot* find_slot_slow(const Identifier& ident, const SlotCache* cache) const;
  // The slot of `ident`, made if there is none yet.
  Slot* slot_for(const Identifier& ident, const SlotCache* cache);

  Keyed keyed(const Identifier& ident) const noexcept { return {ident, Hasher{key_}(ident)}; }
  Shard& shard_for(std::size_t hash) const noexcept { return shards_[hash >> (64 - kShardBits)]; }

  std::uint64_t id_;  // unique in the process, never 0
  std::uint64_t key_;
  mutable std::array<Shard, std::size_t{1} << kShardBits> shards_;
};

inline Value Slot::read(std::uint64_t* sequence) const noexcept {
  for (unsigned attempt = 0;; ++attempt) {
    std::uint64_t seen = sequence_.load(std::memory_order_acquire);
    if ((seen & 1) == 0) {
      // Acquire loads, so that the second look at the sequence cannot come before them.
      const Value::Words words{tag_.load(std::memory_order_acquire),
                               payload_.load(std::memory_order_acquire)};
      if (!Value::words_on_heap(words)) {
        if (sequence_.load(std::memory_order_relaxed) == seen) {
          if (sequence) *sequence = seen;
          return Value::from_words(words);
        }
      } else if (sequence_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) {
        // Held: no writer can replace the value, and so release it, while it is counted.
        Value copy = Value::copy_of_words(
            {tag_.load(std::memory_order_relaxed), payload_.load(std::memory_order_relaxed)});
        sequence_.store(seen + 2, std::memory_order_release);
        if (sequence) *sequence = seen + 2;
        return copy;
      }
    }
    ShardLock::back_off(attempt);
  }
}

inline Value Slot::exchange(Value value) noexcept {
  const Value::Words words = std::move(value).into_words();
  std::uint64_t seen = 0;
  for (unsigned attempt = 0;; ++attempt) {
    seen = sequence_.load(std::memory_order_relaxed);
    if ((seen & 1) == 0 &&
        sequence_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) {
      break;
    }
    ShardLock::back_off(attempt);
  }
  const Value::Words old{tag_.load(std::memory_order_relaxed),
                         payload_.load(std::memory_order_relaxed)};
  // Release stores: a reader that sees either word also sees the sequence made odd above, and
  // so tries again.
  tag_.store(words.tag, std::memory_order_release);
  payload_.store(words.payload, std::memory_order_release);
  sequence_.store(seen + 2, std::memory_order_release);
  return Value::from_words(old);
}

}  // namespace kiv
