#pragma once

// Expansion over relationships: one output row per matching relationship,
// or per path for a variable-length pattern, with the shortest-path modes
// whose far end is not bound yet.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/row.h"
#include "query/exec/walker/walker.h"
#include "query/exec/walker/walker_fetch.h"

namespace velk::exec::walker {

// Hops taken by an unbounded `*`.
inline constexpr uint32_t kDefaultMaxHops = 64;

// An Expand node with everything resolved that the walk needs.
struct ExpandSpec {
  const plan::Expand* node = nullptr;
  // The resolved hop range; an upper bound of ast::kUnboundedHops is absent.
  std::optional<VarLengthBounds> range;
  bool far_by_labels = false;
  // The far end is never read: it is carried by id and checked for its
  // existence and labels alone.
  bool far_by_id = false;
  RelReadMode mode = RelReadMode::Endpoints;
  bool distinct_targets = false;
  // No further input row starts once the output holds this many rows.
  std::optional<uint64_t> row_limit;
};

// The identity of a relationship, without its properties: a walk keeps
// these to take no relationship twice.
struct EdgeKey {
  std::string type;
  NodeId src;
  NodeId dst;
  bool operator==(const EdgeKey&) const = default;
};

// What a step records under its rel_key for the later steps of its MATCH:
// the relationship's identity, or the list of them for a range.
RuntimeValue recorded_keys_value(const std::vector<EdgeKey>& keys, bool as_list);
// Appends the relationships a rel_key value records (NULL records none).
void append_recorded_keys(const RuntimeValue& recorded, std::vector<EdgeKey>& out);
// The relationships the earlier steps of the MATCH recorded under `names`,
// as seen by `get` (a name to its value, or null).
template <class Get>
void collect_recorded_keys(const std::vector<std::string>& names, Get&& get, std::vector<EdgeKey>& out) {
  out.clear();
  for (const auto& name : names) {
    if (const RuntimeValue* v = get(name)) append_recorded_keys(*v, out);
  }
}

// Far ends are needed only for their labels: an unbound far end with
// labels, no path, not read beyond its identity, and at most one hop.
bool far_end_labels_only(bool far_read, size_t to_label_count, bool has_path,
                         const std::optional<VarLengthBounds>& range, bool to_bound);

// Whether a node carries every label of `want`; a node carried by id has its
// labels read from the snapshot when they are not known.
ExecResult<bool> node_has_labels(const NodeValue& node, const std::vector<std::string>& want, const Snapshot& snap);

// Resolves the hop range and derives the far-end and read modes as the plan
// walker does.
ExecResult<ExpandSpec> prepare_expand(const plan::Expand& node, const ExecEnv& env);

// The hop bounds the walk uses: (1, 1) without a range; an absent upper
// bound becomes kDefaultMaxHops.
std::pair<uint32_t, uint32_t> hop_bounds(const std::optional<VarLengthBounds>& range);

ExecResult<std::vector<Row>> execute_expand(std::vector<Row> rows, const ExpandSpec& spec, const ExecEnv& env);

// The relationship types to follow: the pattern's, or every type the
// snapshot knows.
ExecResult<std::vector<std::string>> expand_type_list(const plan::Expand& node, const Snapshot& snap);

// Shortest paths between endpoints both bound by the input rows.
ExecResult<std::vector<Row>> execute_expand_shortest_grouped(std::vector<Row> rows, const plan::Expand& node,
                                                             const std::vector<std::string>& types, uint32_t min_hops,
                                                             uint32_t max_hops, RelReadMode mode,
                                                             const ExecEnv& env);

// One shortest path between two nodes, growing the smaller of two
// breadth-first searches: (path elements, relationships), or none.
using PathAndRels = std::pair<std::vector<RuntimeValue>, std::vector<RuntimeValue>>;
ExecResult<std::optional<PathAndRels>> bidirectional_shortest_path(
    const std::optional<NodeValue>& target_node, const std::optional<RuntimeValue>& source_value,
    const Snapshot& snap, const std::vector<std::string>& types, const NodeId& source, const NodeId& target,
    uint32_t max_hops, bool build_path, Direction direction, RelReadMode mode, const ExecEnv& env);

// The first row binding `var` to a Node with that id.
std::optional<NodeValue> find_bound_node(std::span<const Row> rows, const std::string& var, const NodeId& id);

// "Expand source `{}` is not a Node"
ExecError expand_source_error(const std::string& var);
// "Expand back-reference target `{}` is not a Node (got {})"
ExecError expand_target_error(const std::string& var, const RuntimeValue* value);

}  // namespace velk::exec::walker
