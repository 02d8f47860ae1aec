#pragma once

// The in-memory graph every graph algorithm reads: the projected nodes in
// insertion order and, per node, its out-entries in the order the edges were
// added. Nodes are held at dense positions (their index in `nodes`), so the
// algorithms index flat arrays instead of hashing ids in their inner loops.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "core/runtime/runtime.h"

namespace velk::procedure {

// Per-instance random seed: projected ids come from stored data.
struct NodeIdHash {
  NodeIdHash();
  size_t operator()(const NodeId& id) const;
  uint64_t seed;
};

enum class ProjectionDirection : uint8_t { Natural = 0, Reverse = 1, Undirected = 2 };

class AlgoGraph {
 public:
  struct Entry {
    uint32_t target;  // dense position of the target
    double weight;
  };

  // Appends the id with an empty adjacency list unless it is already a
  // member; returns its dense position either way.
  uint32_t add_node(const NodeId& id);
  // Adds both ends, then appends (to, weight or 1.0) to from's list.
  void add_edge(const NodeId& from, const NodeId& to, std::optional<double> weight);
  // Lays the edges out per node (insertion order kept); adjacency() reads
  // only a finished graph, and add_edge reopens it.
  void finish();
  // Some entry's weight is below 0.0 (-0.0 and NaN are not).
  bool has_negative_weight() const;

  size_t size() const { return nodes_.size(); }
  uint64_t entry_count() const { return targets_.size(); }
  const std::vector<NodeId>& nodes() const { return nodes_; }
  bool contains(const NodeId& id) const { return position(id).has_value(); }
  std::optional<uint32_t> position(const NodeId& id) const;
  std::span<const Entry> adjacency(uint32_t position) const;

 private:
  void grow();

  std::vector<NodeId> nodes_;
  // Open addressing over dense positions + 1 (0 is an empty slot).
  std::vector<uint32_t> slots_;
  NodeIdHash hash_;
  // Edges in insertion order, then per source after finish().
  std::vector<uint32_t> sources_, targets_;
  std::vector<double> weights_;
  std::vector<uint64_t> offsets_;
  std::vector<Entry> entries_;
  bool finished_ = true;
};

// The deadline (and the query's cancellation) as the algorithms poll it: at
// fixed step counts, never per step. A null context has neither.
class DeadlinePoll {
 public:
  static constexpr uint32_t kInterval = 4096;
  explicit DeadlinePoll(const runtime::QueryContext* ctx) : ctx_(ctx) {}
  bool passed() const { return ctx_ && ctx_->should_stop(); }
  // The same deadline with its step count restarted.
  DeadlinePoll fresh() const { return DeadlinePoll(ctx_); }
  // Counts one step; true when this was the interval's last step and the
  // deadline has passed.
  bool step() {
    if (++count_ < kInterval) return false;
    count_ = 0;
    return passed();
  }

 private:
  const runtime::QueryContext* ctx_;
  uint32_t count_ = 0;
};

}  // namespace velk::procedure
