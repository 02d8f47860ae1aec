#pragma once

// A flat hash table from node id to a small value, for the per-node answers
// a walk keeps (counts, far-end states): one probe into one array instead of
// a node-based map's allocation and pointer chase per entry.

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/node_id.h"
#include "core/pmap/seeded_hash.h"

namespace velk::exec::walker {

template <class V>
class NodeTable {
 public:
  NodeTable() : seed_(pmap::random_seed() | 1) {}

  // The value of `id`, or null.
  const V* find(const NodeId& id) const {
    if (slots_.empty()) return nullptr;
    const Words w = words(id);
    for (size_t i = slot_of(w);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.hi == w.hi && s.lo == w.lo) return &s.value;
    }
  }

  // The value of `id`, default-constructed when new; `fresh` tells which.
  V& get(const NodeId& id, bool& fresh) {
    if ((size_ + 1) * 2 > slots_.size()) grow(slots_.empty() ? 64 : slots_.size() * 2);
    const Words w = words(id);
    size_t i = slot_of(w);
    for (;; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) break;
      if (s.hi == w.hi && s.lo == w.lo) {
        fresh = false;
        return s.value;
      }
    }
    Slot& s = slots_[i];
    s.used = true;
    s.hi = w.hi;
    s.lo = w.lo;
    s.value = V{};
    ++size_;
    fresh = true;
    return s.value;
  }

  size_t size() const { return size_; }

  // Room for `n` entries without growing on the way.
  void reserve(size_t n) {
    size_t want = slots_.empty() ? 64 : slots_.size();
    while (n * 2 > want) want *= 2;
    if (want > slots_.size()) grow(want);
  }

 private:
  struct Words {
    uint64_t hi, lo;
  };
  struct Slot {
    uint64_t hi = 0, lo = 0;
    V value{};
    bool used = false;
  };

  static Words words(const NodeId& id) {
    Words w;
    std::memcpy(&w.hi, id.bytes().data(), 8);
    std::memcpy(&w.lo, id.bytes().data() + 8, 8);
    return w;
  }
  // Ids are stored data: the seed keeps prepared collisions out. Every bit
  // of both halves reaches the low bits the mask keeps.
  static uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
  }
  size_t slot_of(const Words& w) const { return static_cast<size_t>(mix(mix(w.hi ^ seed_) ^ w.lo)) & mask(); }
  size_t mask() const { return slots_.size() - 1; }

  void grow(size_t to) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(to, Slot{});
    for (Slot& s : old) {
      if (!s.used) continue;
      size_t i = slot_of(Words{s.hi, s.lo});
      while (slots_[i].used) i = (i + 1) & mask();
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  uint64_t seed_;
};

}  // namespace velk::exec::walker
