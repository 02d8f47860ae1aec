#pragma once

// The memtable's graph as dense arrays: every node id the map names (node
// keys and edge endpoints) gets an index in id order, and the edges of each
// type are partner lists per node and direction. Expansions over many nodes
// read it instead of seeking the map once per node and edge; it is built
// from one published map version, once, and shared by every reader of that
// version.

#include <cstdint>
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

  // One pass over the map. Fails only when the map holds more than 2^32 - 1
  // distinct ids or edges of one direction, which no memtable reaches.
  static std::shared_ptr<const MemtableAdjacency> build(const MemtableMap::Tree& tree);

  // Distinct ids the map names, ascending; indexes are positions here.
  uint32_t node_count() const { return static_cast<uint32_t>(ids_.size()); }
  const NodeId& id(uint32_t node) const { return ids_[node]; }
  // The index of `id`, or kNone when the map names it nowhere.
  uint32_t find(const NodeId& id) const;

  // The node's own entry in the map (an upsert or a tombstone), or null
  // when the map names the node only as an edge endpoint.
  const MemtableEntry* node_entry(uint32_t node) const { return node_entries_[node]; }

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

  std::vector<NodeId> ids_;
  std::vector<const MemtableEntry*> node_entries_;
  // Open addressing over ids_ positions, seeded per instance.
  std::vector<uint32_t> slots_;
  uint64_t seed_ = 0;
  std::vector<std::string> types_;
  std::vector<TypeEdges> by_type_;
  uint64_t edge_entries_ = 0;
  // Keeps the entries node_entries_ points into alive.
  MemtableMap::Tree tree_;

  size_t slot_of(const NodeId& id) const;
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
