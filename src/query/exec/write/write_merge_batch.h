#pragma once

// MERGE over many input rows with the storage reads done up front: a single
// uniquely keyed node resolves the existing nodes of all rows in a few
// batched lookups, a relationship between bound endpoints answers every
// endpoint pair in one edge point lookup. The rows are then merged one by one
// in input order, each handed its prepared key and the shared answers.
//
// The prepared answers describe the data as it stood before the first row
// ran. A row therefore always asks the staged batch first: a node or edge an
// earlier row created, changed or deleted is taken from there, never from the
// prepared map.

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "query/exec/write/write_context.h"
#include "query/exec/write/write_merge_match.h"
#include "storage/session/writer_session.h"
#include "storage/index/unique_index.h"

namespace velk::writer {

// Every existing node the preparation found, by id.
using ResolvedNodes = std::unordered_map<NodeId, NodeValue, UniqueNodeIdHash>;

struct EdgeMergeKey {
  std::string edge_type;
  NodeId from;
  NodeId to;
  friend auto operator<=>(const EdgeMergeKey&, const EdgeMergeKey&) = default;
  friend bool operator==(const EdgeMergeKey&, const EdgeMergeKey&) = default;
};

// The edge each row's endpoint pair held before the first row, or none; one
// per input row, aligned with the rows' keys.
using ExistingEdges = std::vector<std::optional<RelValue>>;

// What one row of a batched MERGE receives.
struct NodeMergeBatchRow {
  const MergeNodeKey* key = nullptr;
  const ResolvedNodes* resolved = nullptr;
};
struct EdgeMergeBatchRow {
  const EdgeMergeKey* key = nullptr;
  const std::optional<RelValue>* existing = nullptr;  // this row's prepared answer
};
struct MergeBatchRow {
  std::variant<NodeMergeBatchRow, EdgeMergeBatchRow> kind;
};

struct SingleNodeMergeBatch {
  std::vector<MergeNodeKey> keys;  // one per input row
  ResolvedNodes resolved;
};
struct BoundRelationshipMergeBatch {
  std::vector<EdgeMergeKey> keys;  // one per input row
  ExistingEdges existing;
};

// (label, property, text) of the first covered unique key made of one string
// property.
std::optional<std::tuple<std::string, std::string, std::string>> single_string_unique_key(
    const Schema& schema, std::span<const std::string> labels, const PropertyMap& stored);

// None when the pattern is not one node with a uniquely keyed label, or there
// are no rows. Nothing is staged.
ExecResult<std::optional<SingleNodeMergeBatch>> prepare_single_node_merge_batch(
    std::span<const plan::CreateItem> pattern, std::span<const Row> rows, WriterSession& session, const Params& params,
    WriteContext& ctx);

// None unless the pattern is one directed relationship whose endpoints every
// row binds to nodes. Nothing is staged.
ExecResult<std::optional<BoundRelationshipMergeBatch>> prepare_bound_relationship_merge_batch(
    std::span<const plan::CreateItem> pattern, std::span<const Row> rows, WriterSession& session,
    WriteContext& ctx);

// The existing nodes a single-node MERGE matches for one prepared row.
ExecResult<std::vector<NodeValue>> match_prepared_node(const WriterSession& session,
                                                       std::span<const std::string> labels,
                                                       const NodeMergeBatchRow& batch);

// The current edge of a prepared endpoint pair: the staged one when this
// batch touched it, else the prepared answer (or a lookup when the pair was
// not prepared).
ExecResult<std::optional<RelValue>> current_prepared_edge(const WriterSession& session,
                                                          const EdgeMergeBatchRow& batch);

}  // namespace velk::writer
