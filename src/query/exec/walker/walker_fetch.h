#pragma once

// Neighbour fetching for the expansion operators: the edges of a node over a
// list of types, the edges between two nodes, and the batched label check
// of one expansion step. Picks the snapshot read by how much of each
// relationship the query looks at.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/pmap/seeded_hash.h"

#include "query/exec/query_error.h"
#include "query/exec/walker/walker.h"

namespace velk::exec::walker {

// Node ids are stored data: every table keyed by them draws its own seed.
struct NodeIdHash {
  pmap::SeededHash h;
  std::size_t operator()(const NodeId& id) const {
    const auto& b = id.bytes();
    return h(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
using NodeIdSet = std::unordered_set<NodeId, NodeIdHash>;
template <class V>
using NodeIdMap = std::unordered_map<NodeId, V, NodeIdHash>;

enum class RelReadMode : uint8_t {
  Endpoints = 0,  // only the endpoints matter
  Full = 1,       // the relationship is read or a path is built
  Identity = 2,   // only deleted: type and endpoints suffice
};

// plan::kOutgoing, kIncoming, kEither.
using Direction = uint8_t;

// Full for a path; Endpoints without a name; else by the context's sets.
RelReadMode rel_read_mode(const plan::ExecContext& context, const std::optional<std::string>& rel_var, bool binds_path);

ExecResult<std::vector<EdgeRecord>> fetch_node_edges(const NodeId& node, std::span<const std::string> types,
                                                     const Snapshot& snap, Direction direction, RelReadMode mode);
ExecResult<std::vector<EdgeRecord>> fetch_edges_of_type(const NodeId& node, const std::string& type,
                                                        const Snapshot& snap, Direction direction, RelReadMode mode);
ExecResult<std::vector<EdgeRecord>> partner_edges(const NodeId& node, const std::string& type, const Snapshot& snap,
                                                  Direction direction);
ExecResult<std::vector<EdgeRecord>> fetch_edges_to_target(const NodeId& node, const NodeId& target,
                                                          std::span<const std::string> types, const Snapshot& snap,
                                                          Direction direction, RelReadMode mode);
ExecResult<std::optional<EdgeRecord>> lookup_edge_between(const std::string& type, const NodeId& src,
                                                          const NodeId& dst, const Snapshot& snap, RelReadMode mode);

using LabelAnswer = NodeIdMap<bool>;
// Labels-only: whether each node carries every label. Otherwise warms the
// node caches with one batched read and answers nothing.
ExecResult<std::optional<LabelAnswer>> check_endpoint_labels(std::span<const std::string> labels,
                                                             std::span<const NodeId> ids, const Snapshot& snap,
                                                             bool labels_only);

// Far ends carried by id, each read once into `live` (no labels asked:
// whether it is a live node) or `labelled` (its newest live version's
// labels) in one batch. The plain road leaves both to the per-node reads.
ExecResult<void> check_far_ends_by_id(std::span<const std::string> labels, std::span<const NodeId> ids,
                                      const Snapshot& snap, NodeIdMap<bool>& live,
                                      NodeIdMap<std::optional<StoredNode>>& labelled);

// The endpoint of `edge` seen from `from` in `direction`; for Both the
// other endpoint (a self-loop leads back).
inline const NodeId& far_end(const EdgeRecord& edge, const NodeId& from, Direction direction) {
  if (direction == plan::kOutgoing) return edge.dst;
  if (direction == plan::kIncoming) return edge.src;
  return edge.src == from ? edge.dst : edge.src;
}

// Each frontier node's edges at one step (only those reaching `target` when
// it is given), and the far ends they reach that `wanted` accepts, first seen
// first: the batch for one label check.
struct FrontierEdges {
  std::vector<std::vector<EdgeRecord>> fetched;
  std::vector<NodeId> far_ids;
};
template <class Entry, class Wanted>
ExecResult<FrontierEdges> fetch_frontier_edges(const std::vector<Entry>& frontier, const NodeId* target,
                                               std::span<const std::string> types, const Snapshot& snap,
                                               Direction direction, RelReadMode mode, bool collect_far,
                                               Wanted wanted) {
  FrontierEdges out;
  out.fetched.reserve(frontier.size());
  NodeIdSet seen;
  for (const auto& entry : frontier) {
    if (target) {
      out.fetched.push_back(VELK_TRY(fetch_edges_to_target(entry.node, *target, types, snap, direction, mode)));
    } else {
      out.fetched.push_back(VELK_TRY(fetch_node_edges(entry.node, types, snap, direction, mode)));
    }
    if (!collect_far) continue;
    for (const auto& edge : out.fetched.back()) {
      const NodeId& f = far_end(edge, entry.node, direction);
      if (wanted(f) && seen.insert(f).second) out.far_ids.push_back(f);
    }
  }
  return out;
}

}  // namespace velk::exec::walker
