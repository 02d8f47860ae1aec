#pragma once

// A graph as dense arrays: every node id it names (node keys and edge
// endpoints) gets an index in id order, and the edges of each type are
// partner lists per node and direction. Expansions over many nodes read it
// instead of seeking the map or the tables once per node and edge. It is
// built either from one published memtable map version alone, or from the
// node and edge tables of a manifest version merged with a memtable version
// (newest version wins); each is built once and shared by every reader of
// that version.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/memtable/memtable.h"

namespace velk {

class MemtableAdjacency {
 public:
  // No node has this index.
  static constexpr uint32_t kNone = UINT32_MAX;

  // One edge entry of the map seen from one of its endpoints.
  struct Partner {
    uint32_t node = kNone;  // the other endpoint's index
    bool live = false;      // false for a tombstone
    uint64_t lsn = 0;
  };

  // One pass over the map. Indexes and offsets are 32-bit: a memtable holds
  // far fewer entries.
  static std::shared_ptr<const MemtableAdjacency> build(const MemtableMap::Tree& tree);

  // Every version of every node and edge gathered from tables and a
  // memtable, in any order. `source` ranks where a version was read: on
  // equal LSNs the lower rank wins.
  struct Versions {
    struct Node {
      NodeId id;
      uint64_t lsn = 0;
      uint32_t source = 0;
      bool live = false;
      // The node's label ids: `label_count` entries of `label_pool` from
      // `label_at`.
      uint32_t label_at = 0;
      uint32_t label_count = 0;
    };
    struct Edge {
      NodeId src;
      NodeId dst;
      uint64_t lsn = 0;
      uint32_t source = 0;
      bool live = false;
    };
    std::vector<Node> nodes;
    std::vector<uint32_t> label_pool;
    std::vector<std::string> types;
    std::vector<std::vector<Edge>> edges;  // per entry of types
  };
  // The newest version of each node and edge wins; tombstoned nodes and
  // edges stay out of the partner lists and the live set. `tree` is the
  // memtable version the versions were read from, kept to recognise it.
  // None once `stop` (asked between steps and every few thousand edges)
  // answers true.
  static std::shared_ptr<const MemtableAdjacency> merge(Versions versions, const MemtableMap::Tree& tree,
                                                        const std::function<bool()>& stop = nullptr);

  // Whether this adjacency was built from the map version `tree`.
  bool built_from(const MemtableMap::Tree& tree) const { return tree_.same_root(tree); }

  // Distinct ids the map names, ascending; indexes are positions here.
  uint32_t node_count() const { return static_cast<uint32_t>(ids_.size()); }
  const NodeId& id(uint32_t node) const { return ids_[node]; }
  // The index of `id`, or kNone when the map names it nowhere.
  uint32_t find(const NodeId& id) const;
  // `out[i]` = find(ids[i]); the probes of a block of ids are fetched
  // before the first is compared, so that their cache misses overlap.
  void find_many(std::span<const NodeId> ids, std::span<uint32_t> out) const;

  // The node's own entry in the map (an upsert or a tombstone), or null
  // when the map names the node only as an edge endpoint.
  // Null too in a merged adjacency, which reads no node's entry.
  const MemtableEntry* node_entry(uint32_t node) const {
    return node_entries_.empty() ? nullptr : node_entries_[node];
  }
  // Whether the node's newest version is an upsert.
  bool node_upserted(uint32_t node) const { return upserted_[node] != 0; }
  // The live node's label ids when the adjacency carries labels (a merged
  // one does); none otherwise, and the caller peeks at the node's entry.
  std::optional<std::span<const uint32_t>> labels(uint32_t node) const {
    if (label_offsets_.empty()) return std::nullopt;
    return std::span<const uint32_t>(label_ids_.data() + label_offsets_[node],
                                     label_offsets_[node + 1] - label_offsets_[node]);
  }

  // The index of an edge type the map holds edges of, or none.
  std::optional<uint32_t> find_type(std::string_view edge_type) const;
  const std::vector<std::string>& types() const { return types_; }

  // The entries of the type at the node, ascending by partner id (one per
  // partner: the map holds one version per key). `outgoing` walks the
  // node's edges as source, otherwise as destination.
  std::span<const Partner> partners(uint32_t type, uint32_t node, bool outgoing) const {
    const Csr& c = outgoing ? by_type_[type].out : by_type_[type].in;
    if (c.offsets.empty()) return {};
    return std::span<const Partner>(c.partners.data() + c.offsets[node], c.offsets[node + 1] - c.offsets[node]);
  }

  // Edge entries (tombstones too) of the map.
  uint64_t edge_entries() const { return edge_entries_; }
  // Bytes held, for budgets and tests.
  uint64_t bytes() const;

 private:
  struct Csr {
    std::vector<uint32_t> offsets;  // node_count + 1 entries, or none without edges
    std::vector<Partner> partners;
  };
  struct TypeEdges {
    Csr out;
    Csr in;
  };
  // One edge while the arrays are built: endpoints as indexes.
  struct RawEdge {
    uint32_t src;
    uint32_t dst;
    bool live;
    uint64_t lsn;
  };

  std::vector<NodeId> ids_;
  std::vector<const MemtableEntry*> node_entries_;
  std::vector<uint8_t> upserted_;
  // Labels per node, as offsets into label_ids_; empty unless merged.
  std::vector<uint32_t> label_offsets_;
  std::vector<uint32_t> label_ids_;
  // Open addressing over ids_ positions, seeded per instance.
  std::vector<uint32_t> slots_;
  uint64_t seed_ = 0;
  std::vector<std::string> types_;
  std::vector<TypeEdges> by_type_;
  uint64_t edge_entries_ = 0;
  // Keeps the entries node_entries_ points into alive.
  MemtableMap::Tree tree_;

  size_t slot_of(const NodeId& id) const;
  // Fills slots_ for ids_, sized for `expected` ids.
  void index_ids(size_t expected);
  // The index of `id`, appended to ids_ when new.
  uint32_t index_or_add(const NodeId& id);
  // Puts ids_ back in id order after appends, renumbering `raw` to match;
  // the old index of each new one.
  std::vector<uint32_t> sort_ids(std::vector<std::vector<RawEdge>>& raw);
  // The partner lists from edges ordered by (src, dst) per type.
  void fill_partners(const std::vector<std::vector<RawEdge>>& raw);
};

// Where copies of one memtable map share the adjacency built for them. It
// remembers the map version it was built from, so a map that has changed
// since gets a fresh build and never a stale one.
class MemtableAdjacencySlot {
 public:
  // The adjacency of `tree` when one was built for this very version.
  std::shared_ptr<const MemtableAdjacency> built(const MemtableMap::Tree& tree) const;
  // The adjacency of `tree`, built now unless this version has one.
  std::shared_ptr<const MemtableAdjacency> get_or_build(const MemtableMap::Tree& tree);

 private:
  mutable std::mutex mu_;
  // The version the adjacency was built from; holding it keeps its root
  // from being reused by a later version.
  std::optional<MemtableMap::Tree> version_;
  std::shared_ptr<const MemtableAdjacency> adjacency_;
  // Serialises builds so concurrent readers of one version build it once.
  std::mutex build_mu_;
};

}  // namespace velk
