#include <fmt/format.h>

#include <map>
#include <vector>

#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/write/write_merge_batch.h"
#include "query/exec/write/write_merge_match.h"
#include "query/exec/write/writer.h"
#include "storage/snapshot/snapshot.h"

namespace velk::writer {

namespace {

using NodeSpec = plan::CreateItem::Node;
using RelSpec = plan::CreateItem::Relationship;

constexpr std::string_view kRelIdRefusal = "_id is not valid on a relationship MERGE";

bool has_all_labels(const NodeValue& node, std::span<const std::string> labels) {
  return std::all_of(labels.begin(), labels.end(), [&](const std::string& l) {
    return std::binary_search(node.labels.begin(), node.labels.end(), l);
  });
}

// The existing nodes a node pattern matches for this row.
ExecResult<std::vector<NodeValue>> match_node(const NodeSpec& spec, const Row& row, const WriterSession& session,
                                              const Params& params, const MergeBatchRow* batch) {
  if (batch) {
    if (const auto* prepared = std::get_if<NodeMergeBatchRow>(&batch->kind)) {
      return match_prepared_node(session, spec.labels, *prepared);
    }
  }
  return merge_match_node(spec, row, params, session);
}

ExecResult<std::vector<Row>> head_rows(const std::string& head, const std::map<std::string, const NodeSpec*>& specs,
                                       const Row& row, const WriterSession& session, const Params& params) {
  std::vector<Row> out;
  if (auto it = specs.find(head); it != specs.end()) {
    for (NodeValue& node : VELK_TRY(merge_match_node(*it->second, row, params, session))) {
      Row r = row;
      r.insert(head, RuntimeValue::node(std::move(node)));
      out.push_back(std::move(r));
    }
    return out;
  }
  const RuntimeValue* bound = row.get(head);
  if (!bound || !bound->as_node()) {
    return std::unexpected(ExecError::runtime(fmt::format("MERGE head `{}` not found in pattern or outer scope", head)));
  }
  out.push_back(row);
  return out;
}

// The rows one relationship extends `current` to.
ExecResult<std::vector<Row>> match_relationship(const RelSpec& rel, const std::vector<Row>& current,
                                                const std::map<std::string, const NodeSpec*>& specs,
                                                const Row& input, std::optional<Snapshot>& snapshot,
                                                const Params& params, const WriterSession& session,
                                                const EdgeMergeBatchRow* prepared) {
  // A prepared row needs no snapshot of its own.
  auto snap_of = [&]() -> const Snapshot& {
    if (!snapshot) snapshot.emplace(Snapshot::capture_for_write(session));
    return *snapshot;
  };
  const NodeSpec* fresh = nullptr;
  const NodeValue* bound_tail = nullptr;
  if (auto it = specs.find(rel.to); it != specs.end()) {
    fresh = it->second;
  } else if (const RuntimeValue* v = input.get(rel.to); v && v->as_node()) {
    bound_tail = v->as_node();
  } else {
    return std::unexpected(ExecError::runtime(fmt::format("MERGE tail `{}` not found in pattern or outer scope", rel.to)));
  }
  std::vector<Row> out;
  for (const Row& row : current) {
    MergeNodeKey rel_props =
        VELK_TRY(eval_relationship_properties(rel.properties, rel.properties_param, row, params, kRelIdRefusal));
    std::optional<MergeNodeKey> tail_props;
    if (fresh) tail_props = VELK_TRY(eval_pattern_properties(fresh->properties, fresh->properties_param, row, params));
    const RuntimeValue* head_value = row.get(rel.from);
    if (!head_value || !head_value->as_node()) continue;
    const NodeId head = head_value->as_node()->id;
    if (rel.direction != plan::kOutgoing && rel.direction != plan::kIncoming) {
      return std::unexpected(ExecError::runtime("MERGE relationship must be directed"));
    }
    const bool out_dir = rel.direction == plan::kOutgoing;
    auto emit = [&](RuntimeValue tail, std::optional<EdgeRecord> edge) {
      Row r = row;
      r.insert(rel.to, std::move(tail));
      if (rel.variable && edge) r.insert(*rel.variable, exec::walker::rel_value(std::move(*edge)));
      out.push_back(std::move(r));
    };
    if (fresh) {
      const std::string label = fresh->labels.empty() ? std::string() : fresh->labels.front();
      const Snapshot& snap = snap_of();
      auto edges = VELK_TRY(
          snap.edge_lookup_via_sst(rel.edge_type, head, out_dir ? EdgeDirection::Outgoing : EdgeDirection::Incoming));
      for (EdgeRecord& edge : edges) {
        const NodeId far = out_dir ? edge.dst : edge.src;
        auto stored = VELK_TRY(snap.lookup_node(label, far));
        if (!stored) continue;
        NodeValue node = exec::walker::node_from_record(std::move(*stored));
        if (!has_all_labels(node, fresh->labels)) continue;
        if (tail_props->id && node.id != *tail_props->id) continue;
        if (!properties_match(tail_props->runtime, &node.properties)) continue;
        RelValue value = exec::walker::rel_from_record(edge);
        if (!properties_match(rel_props.runtime, &value.properties)) continue;
        emit(RuntimeValue::node(std::move(node)), std::move(edge));
      }
      continue;
    }
    const NodeId src = out_dir ? head : bound_tail->id;
    const NodeId dst = out_dir ? bound_tail->id : head;
    if (prepared && prepared->key->from == src && prepared->key->to == dst) {
      auto edge = VELK_TRY(current_prepared_edge(session, *prepared));
      if (!edge || !properties_match(rel_props.runtime, &edge->properties)) continue;
      Row r = row;
      r.insert(rel.to, RuntimeValue::node(*bound_tail));
      if (rel.variable) r.insert(*rel.variable, RuntimeValue::rel(std::move(*edge)));
      out.push_back(std::move(r));
      continue;
    }
    const Snapshot& snap = snap_of();
    if (!rel.variable && rel_props.runtime.empty()) {
      if (VELK_TRY(snap.edge_point_lookup(rel.edge_type, src, dst))) emit(RuntimeValue::node(*bound_tail), std::nullopt);
      continue;
    }
    auto edge = VELK_TRY(snap.lookup_edge(rel.edge_type, src, dst));
    if (!edge) continue;
    RelValue value = exec::walker::rel_from_record(*edge);
    if (!properties_match(rel_props.runtime, &value.properties)) continue;
    emit(RuntimeValue::node(*bound_tail), std::move(*edge));
  }
  return out;
}

}  // namespace

ExecResult<std::vector<Row>> execute_merge(std::span<const plan::CreateItem> pattern, const Row& row,
                                           const WriterSession& session, const Params& params,
                                           const MergeBatchRow* batch) {
  // Before matching: an empty label would match any node.
  VELK_TRY(check_pattern_names(pattern));
  std::map<std::string, const NodeSpec*> specs;
  std::vector<const RelSpec*> rels;
  for (const plan::CreateItem& item : pattern) {
    if (const auto* node = std::get_if<NodeSpec>(&item.kind)) {
      specs[node->variable] = node;
    } else {
      rels.push_back(&std::get<RelSpec>(item.kind));
    }
  }
  if (rels.empty()) {
    if (specs.size() != 1) return std::unexpected(ExecError::runtime("MERGE pattern must contain at least one node"));
    const NodeSpec& spec = *specs.begin()->second;
    std::vector<Row> out;
    for (NodeValue& node : VELK_TRY(match_node(spec, row, session, params, batch))) {
      Row r = row;
      r.insert(spec.variable, RuntimeValue::node(std::move(node)));
      out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<Row> current = VELK_TRY(head_rows(rels.front()->from, specs, row, session, params));
  std::optional<Snapshot> snap;
  const EdgeMergeBatchRow* prepared = batch ? std::get_if<EdgeMergeBatchRow>(&batch->kind) : nullptr;
  for (const RelSpec* rel : rels) {
    if (current.empty()) break;
    current = VELK_TRY(match_relationship(*rel, current, specs, row, snap, params, session, prepared));
  }
  return current;
}

ExecResult<std::vector<Row>> execute_merge_clause(std::span<const plan::CreateItem> pattern,
                                                  std::span<const plan::SetItem> on_match,
                                                  std::span<const plan::SetItem> on_create, const Row& row,
                                                  WriterSession& session, const Params& params, WriteContext& ctx,
                                                  const MergeBatchRow* batch) {
  std::vector<Row> matched = VELK_TRY(execute_merge(pattern, row, session, params, batch));
  std::vector<Row> out;
  if (!matched.empty()) {
    out.reserve(matched.size());
    for (Row& m : matched) out.push_back(VELK_TRY(execute_set_clause(on_match, std::move(m), session, params, ctx)));
    return out;
  }
  Row created = VELK_TRY(execute_create(pattern, row, session, params, ctx));
  out.push_back(VELK_TRY(execute_set_clause(on_create, std::move(created), session, params, ctx)));
  return out;
}

}  // namespace velk::writer
