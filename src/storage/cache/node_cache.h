#pragma once

// Decoded nodes, and the knowledge that a node does not exist, keyed by
// (namespace, generation, label, id). Each snapshot has its own cache and the
// engine may share one more between all snapshots. A new generation makes
// older entries unreachable; they are the first to be evicted.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/record/read_types.h"
#include "storage/record/value.h"

namespace velk {

class NodeCacheKey {
 public:
  NodeCacheKey(std::shared_ptr<const std::string> ns, uint64_t generation, std::string label, const NodeId& id)
      : ns_(std::move(ns)), generation_(generation), label_(std::move(label)), id_(id) {}

  const std::string& ns() const { return *ns_; }
  uint64_t generation() const { return generation_; }
  const std::string& label() const { return label_; }
  const NodeId& node_id() const { return id_; }

  friend bool operator==(const NodeCacheKey& a, const NodeCacheKey& b) {
    return a.generation_ == b.generation_ && a.id_ == b.id_ && a.label_ == b.label_ &&
           (a.ns_ == b.ns_ || *a.ns_ == *b.ns_);
  }

 private:
  std::shared_ptr<const std::string> ns_;
  uint64_t generation_;
  std::string label_;
  NodeId id_;
};

struct NodeCacheCounters {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> inserts{0};
  std::atomic<uint64_t> evictions{0};
};

// A probe's answer: a miss, or a hit carrying the node or its known absence.
struct NodeCacheAnswer {
  bool hit = false;
  std::optional<StoredNode> node;
};

// Bytes charged for one entry (saturating).
uint64_t node_cache_value_charge(const Value& value);
uint64_t node_cache_charge(const NodeCacheKey& key, const std::optional<StoredNode>& node);

class NodeCache {
 public:
  explicit NodeCache(uint64_t budget_bytes);

  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  NodeCacheAnswer get(const NodeCacheKey& key) const;
  std::vector<NodeCacheAnswer> get_many(std::span<const NodeCacheKey> keys) const;
  // Entries larger than the budget are counted as inserts but not kept. A
  // present key is replaced and moves to the end of the eviction order.
  void insert(NodeCacheKey key, std::optional<StoredNode> node);

  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t used_bytes() const;
  size_t entry_count() const;
  const NodeCacheCounters& counters() const { return *counters_; }
  // Misses answered without a probe, by a caller that knows the cache is
  // empty.
  void count_misses(uint64_t n) const { counters_->misses.fetch_add(n, std::memory_order_relaxed); }

 private:
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const NodeCacheKey& k) const;
  };
  struct Slot {
    std::optional<StoredNode> node;
    uint64_t seq = 0;
    uint64_t charge = 0;
  };

  // Copies the answer out; the caller holds the mutex.
  NodeCacheAnswer probe_locked(const NodeCacheKey& key) const;

  std::shared_ptr<NodeCacheCounters> counters_;
  mutable std::mutex mu_;
  std::unordered_map<NodeCacheKey, Slot, KeyHash> index_;
  std::map<std::pair<uint64_t, uint64_t>, NodeCacheKey> order_;  // (generation, seq)
  uint64_t next_seq_ = 0;
  uint64_t used_bytes_ = 0;
  const uint64_t budget_bytes_;
};

}  // namespace velk
