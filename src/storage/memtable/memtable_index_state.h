#pragma once

// Derived read state of the memtable: property lookup caches, node counts
// and the equality registry, all valid for one generation. Every committed
// batch with node mutations and every schema change advances the
// generation; a result computed at an older generation is neither found nor
// stored.
//
// Lock order: update_mutex, then the count slot, then the registry slot.
// A cell's own lock and a registry's own lock are taken only after those are
// released (except while apply shares the old registry's entries). Each
// lookup cache's lock is taken alone.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/pmap/map.h"
#include "core/pmap/set.h"
#include "core/pmap/seeded_hash.h"

namespace velk {

// Equality key text -> the one node of a label holding that value.
using PropertyLookup = std::unordered_map<std::string, NodeId, pmap::SeededHash, std::equal_to<>>;
// Equality key text -> the nodes of any label holding that value.
using AnyLabelPropertyLookup = std::unordered_map<std::string, std::vector<NodeId>, pmap::SeededHash, std::equal_to<>>;

using PerLabelCounts = std::unordered_map<std::string, uint64_t, pmap::SeededHash, std::equal_to<>>;

// Live node counts; immutable once shared. Only labels counted at least
// once are present, and no count exceeds `total`.
struct LabelCounts {
  PerLabelCounts per_label;
  uint64_t total = 0;
};

// Node counts of one generation, shared with the snapshots taken at it.
class CountCell {
 public:
  std::shared_ptr<const LabelCounts> counts() const {
    std::shared_lock g(mu_);
    return counts_;
  }

 private:
  friend class MemtableIndexState;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const LabelCounts> counts_;
};

struct CountLookup {
  bool hit = false;
  uint64_t count = 0;
  bool operator==(const CountLookup&) const = default;
};

using LabelProperty = std::pair<std::string, std::string>;
using NodeIdSet = pmap::Set<NodeId>;

// The nodes under one equality key, ascending. Most keys (every key of a
// unique property) hold one node, kept inline: a set's leaf costs about a
// KiB, which a memtable of many keys would pay per key.
class MemtablePostings {
 public:
  class const_iterator {
   public:
    using value_type = NodeId;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const NodeId& operator*() const { return one_ ? *one_ : *it_; }
    const NodeId* operator->() const { return &**this; }
    const_iterator& operator++() {
      if (one_) {
        one_ = nullptr;
      } else {
        ++it_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto c = *this;
      ++*this;
      return c;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.one_ == b.one_ && a.it_ == b.it_;
    }

   private:
    friend class MemtablePostings;
    const_iterator(const NodeId* one, NodeIdSet::const_iterator it) : one_(one), it_(it) {}
    const NodeId* one_ = nullptr;
    NodeIdSet::const_iterator it_;
  };

  MemtablePostings() = default;
  explicit MemtablePostings(const NodeId& one) : one_(one), has_one_(true) {}
  // `ids` ascending and each once.
  static MemtablePostings from_sorted(std::vector<NodeId>&& ids) {
    if (ids.size() == 1) return MemtablePostings(ids[0]);
    MemtablePostings p;
    p.set_.insert_sorted(std::move(ids));
    return p;
  }

  std::size_t size() const { return has_one_ ? 1 : set_.size(); }
  bool empty() const { return size() == 0; }
  bool contains(const NodeId& id) const { return has_one_ ? one_ == id : set_.contains(id); }
  // True when the id was new.
  bool insert(const NodeId& id) {
    if (has_one_) {
      if (one_ == id) return false;
      set_.insert(one_);
      has_one_ = false;
      return set_.insert(id);
    }
    if (set_.empty()) {
      one_ = id;
      has_one_ = true;
      return true;
    }
    return set_.insert(id);
  }
  // True when the id was present.
  bool erase(const NodeId& id) {
    if (has_one_) {
      if (one_ != id) return false;
      has_one_ = false;
      return true;
    }
    if (!set_.erase(id)) return false;
    if (set_.size() == 1) {
      one_ = *set_.begin();
      has_one_ = true;
      set_ = NodeIdSet();
    }
    return true;
  }
  const_iterator begin() const {
    return has_one_ ? const_iterator(&one_, set_.end()) : const_iterator(nullptr, set_.begin());
  }
  const_iterator end() const { return const_iterator(nullptr, set_.end()); }

  friend bool operator==(const MemtablePostings& a, const MemtablePostings& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  NodeId one_;
  bool has_one_ = false;
  NodeIdSet set_;
};

// Equality key text -> the nodes whose property has that key.
using MemtableEqualityIndex = pmap::Map<std::string, MemtablePostings>;

// The index of (key, node) pairs gathered in node order (a walk of the
// memtable); a pair seen twice is held once.
MemtableEqualityIndex build_equality_index(std::vector<std::pair<std::string, NodeId>>&& collected);

// The memtable's own equality index per (label, property) pair. Readers add
// pairs as they build them; commits replace the registry as a whole.
class MemtableEqualityRegistry {
 public:
  using Entries = pmap::Map<LabelProperty, std::shared_ptr<const MemtableEqualityIndex>>;

  MemtableEqualityRegistry() = default;
  explicit MemtableEqualityRegistry(Entries entries) : entries_(std::move(entries)) {}

  // The entries as they are now (a structural share).
  Entries entries() const {
    std::shared_lock g(mu_);
    return entries_;
  }
  std::shared_ptr<const MemtableEqualityIndex> get(const LabelProperty& pair) const {
    std::shared_lock g(mu_);
    const auto* p = entries_.find(pair);
    return p ? *p : nullptr;
  }
  void insert(LabelProperty pair, std::shared_ptr<const MemtableEqualityIndex> postings) {
    std::unique_lock g(mu_);
    entries_.insert_or_assign(std::move(pair), std::move(postings));
  }

 private:
  mutable std::shared_mutex mu_;
  Entries entries_;
};

// One node mutation's label sets: before (none when the node had no live
// version) and after (none for a tombstone).
struct LabelClaimChange {
  std::optional<std::set<std::string, std::less<>>> before;
  std::optional<std::set<std::string, std::less<>>> after;
};

struct EqualityChange {
  std::optional<std::string> old_key;
  NodeId node;
  std::optional<std::string> new_key;
};

struct EqualityRegistryDelta {
  // The pairs the registry held when the commit began computing the delta.
  std::set<LabelProperty> tracked;
  std::map<LabelProperty, std::vector<EqualityChange>> changes;
};

// The derived-state change of one committed batch. An absent part could
// not be computed and invalidates what it would have carried forward.
struct MemtableDelta {
  std::optional<std::vector<LabelClaimChange>> label_claims;
  std::optional<EqualityRegistryDelta> equality;
};

// What a snapshot keeps of the derived state when it is taken.
struct MemtableDerivedView {
  uint64_t generation = 0;
  std::shared_ptr<CountCell> cell;
  std::shared_ptr<MemtableEqualityRegistry> registry;
};

class MemtableIndexState {
 public:
  explicit MemtableIndexState(uint64_t generation);

  MemtableIndexState(const MemtableIndexState&) = delete;
  MemtableIndexState& operator=(const MemtableIndexState&) = delete;

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Generation-checked caches; callable without update_mutex.
  std::shared_ptr<const PropertyLookup> cached_property_lookup(std::string_view label, std::string_view property,
                                                               uint64_t generation) const;
  void store_property_lookup(std::string_view label, std::string_view property,
                             std::shared_ptr<const PropertyLookup> result, uint64_t generation);
  std::shared_ptr<const AnyLabelPropertyLookup> cached_any_label_lookup(std::string_view property,
                                                                        uint64_t generation) const;
  void cache_property_lookup(std::string_view property, std::shared_ptr<const AnyLabelPropertyLookup> result,
                             uint64_t generation);

  // Count of `label`, or the total without one; a miss when the cell holds
  // no counts.
  static CountLookup cached_count(const CountCell& cell, std::optional<std::string_view> label);
  // Replaces the cell's counts; a count of 0 or above `total` empties it.
  static void store_count(CountCell& cell, uint64_t total, PerLabelCounts per_label);
  void cache_count(uint64_t generation, uint64_t total, PerLabelCounts per_label);

  // The generation with its count cell (installing an empty one when the
  // current cell belongs to an older generation) and the current registry.
  MemtableDerivedView attach();

  std::shared_ptr<MemtableEqualityRegistry> registry() const;
  // A flush empties the registry without advancing the generation.
  void reset_registry();

  // Advances the generation and carries counts and registry forward by the
  // batch's delta.
  void apply(const MemtableDelta& delta);
  // After a schema change: advances the generation, clears the caches and
  // the registry, and keeps the counts.
  void invalidate_derived();

 private:
  struct LabelKey {
    std::string label;
    uint64_t generation;
    std::string property;
    bool operator==(const LabelKey&) const = default;
  };
  struct AnyKey {
    uint64_t generation;
    std::string property;
    bool operator==(const AnyKey&) const = default;
  };
  struct KeyHash {
    pmap::SeededHash h;
    std::size_t operator()(const LabelKey& k) const;
    std::size_t operator()(const AnyKey& k) const;
  };
  using LabelCache = std::unordered_map<LabelKey, std::shared_ptr<const PropertyLookup>, KeyHash>;
  using AnyCache = std::unordered_map<AnyKey, std::shared_ptr<const AnyLabelPropertyLookup>, KeyHash>;

  std::shared_ptr<CountCell> current_cell_locked(uint64_t generation);

  std::mutex update_mutex_;
  std::atomic<uint64_t> generation_;

  mutable std::shared_mutex label_mu_;
  LabelCache label_cache_;
  mutable std::shared_mutex any_mu_;
  AnyCache any_cache_;

  mutable std::shared_mutex count_mu_;
  uint64_t count_tag_;
  std::shared_ptr<CountCell> count_cell_;

  mutable std::shared_mutex registry_mu_;
  std::shared_ptr<MemtableEqualityRegistry> registry_;
};

}  // namespace velk
