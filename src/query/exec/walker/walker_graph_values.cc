#include "query/exec/walker/walker_graph_values.h"

#include "query/exec/walker/walker_ops.h"

namespace velk::exec::walker {

namespace {

// The stored map is already in name order, so the converted one is built
// in that order without re-sorting.
ValueMap convert_properties(const PropertyMap& props) {
  std::vector<ValueMap::Entry> entries;
  entries.reserve(props.size());
  for (const auto& [name, value] : props) entries.emplace_back(name, into_runtime(value));
  return ValueMap::from_sorted(std::move(entries));
}

}  // namespace

NodeValue node_from_record(StoredNode node) {
  NodeValue v;
  v.id = node.id;
  v.labels.reserve(node.labels.size());
  for (auto it = node.labels.begin(); it != node.labels.end();) v.labels.push_back(std::move(node.labels.extract(it++).value()));
  v.properties = convert_properties(node.properties);
  return v;
}

void refill_properties(ValueMap& target, const PropertyMap& props) {
  bool same = target.size() == props.size();
  auto at = target.begin();
  for (auto it = props.begin(); same && it != props.end(); ++it, ++at) same = at->first == it->first;
  if (!same) {
    target = convert_properties(props);
    return;
  }
  at = target.begin();
  for (const auto& [name, value] : props) (at++)->second = into_runtime(value);
}

RelValue rel_from_record(EdgeRecord edge) {
  RelValue v;
  v.edge_type = std::move(edge.edge_type);
  v.src = edge.src;
  v.dst = edge.dst;
  v.properties = convert_properties(edge.properties);
  return v;
}

ExecResult<void> load_nodes_by_id(std::vector<Row>& rows, const std::set<std::string>& read, const Snapshot& snap,
                                  const runtime::QueryContext* limits) {
  std::vector<NodeValue*> pending;
  for (Row& row : rows) {
    for (auto& [name, value] : row) {
      NodeValue* n = value.as_node_mut();
      if (n != nullptr && n->by_id && read.contains(name)) pending.push_back(n);
    }
  }
  if (pending.empty()) return {};
  std::vector<NodeId> ids;
  ids.reserve(pending.size());
  for (const NodeValue* n : pending) ids.push_back(n->id);
  auto found = VELK_TRY(from_storage(snap.batch_lookup_nodes("", ids, limits)));
  for (size_t i = 0; i < pending.size() && i < found.size(); ++i) {
    if (found[i]) *pending[i] = node_from_record(std::move(*found[i]));
  }
  return {};
}

ExecResult<std::optional<NodeValue>> node_by_id_with_label(const Snapshot& snap, const NodeId& id,
                                                           std::string_view label) {
  auto found = VELK_TRY(from_storage(snap.lookup_node_labels(id)));
  if (!found || (!label.empty() && !found->has_label(label))) return std::optional<NodeValue>();
  NodeValue v = node_from_record(std::move(*found));
  v.by_id = true;
  return std::optional<NodeValue>(std::move(v));
}

}  // namespace velk::exec::walker
