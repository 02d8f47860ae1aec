#pragma once

// The topology of one edge type in one direction as the edge tables of one
// manifest version record it, in compressed sparse row form: every key with
// at least one stored edge, its partners ascending, and for each edge the
// LSN and tombstone flag of its newest stored version. Holds no properties
// and nothing of the memtable; immutable once built.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/record/read_types.h"
#include "storage/storage_error.h"

namespace velk {

struct CsrNeighbors {
  std::span<const NodeId> partners;
  std::span<const uint64_t> lsns;
  std::span<const uint8_t> tombstones;
};

struct CsrAdjacency {
  std::string edge_type;
  std::vector<NodeId> node_ids;
  std::vector<uint32_t> row_offsets{0};
  std::vector<NodeId> partner_ids;
  std::vector<uint64_t> edge_lsns;
  std::vector<uint8_t> edge_tombstones;
  uint64_t manifest_version = 0;
  EdgeDirection direction = EdgeDirection::Outgoing;

  // The node's edges, borrowed; none when the node is not listed.
  std::optional<CsrNeighbors> neighbors(const NodeId& node) const;
  uint64_t edge_count() const { return partner_ids.size(); }
};

namespace adjacency {

// Row offsets are 32-bit: one more edge than this cannot be addressed.
inline constexpr uint64_t kMaxEdges = 4294967295ULL;

// Collects the edges of the tables one table at a time and keeps, per
// (key, partner), the version with the greatest LSN; on equal LSNs the one
// added first. Tables should come in the SST index's order.
class AdjacencyBuilder {
 public:
  // Adds one edge of the current table.
  void add(const NodeId& key, const NodeId& partner, uint64_t lsn, bool tombstone);
  // Closes the current table and folds it into what earlier tables gave.
  void end_table();
  // The adjacency of everything added; Invariant when it has more edges
  // than 32-bit offsets address.
  StorageResult<CsrAdjacency> finish(std::string edge_type, uint64_t manifest_version, EdgeDirection direction,
                                     uint64_t max_edges = kMaxEdges);

 private:
  struct Item {
    NodeId key;
    NodeId partner;
    uint64_t lsn;
    bool tombstone;
  };
  // Ascending by (key, partner), one item per pair.
  std::vector<Item> merged_;
  std::vector<Item> table_;
};

}  // namespace adjacency
}  // namespace velk
