#include "query/exec/write/write_merge_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/profile.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/write/write_lookup.h"
#include "query/exec/write/writer.h"
#include "storage/snapshot/snapshot.h"

namespace velk::writer {

namespace {

using NodeSpec = plan::CreateItem::Node;
using RelSpec = plan::CreateItem::Relationship;

// Batch preparations test the deadline once every this many rows.
constexpr size_t kDeadlineStride = 1024;

bool has_unique_definition(const Schema& schema, std::span<const std::string> labels) {
  for (const std::string& label : labels) {
    if (std::any_of(schema.constraints.begin(), schema.constraints.end(),
                    [&](const Constraint& c) { return c.label == label; })) {
      return true;
    }
  }
  for (const std::string& label : labels) {
    const LabelDef* def = schema.label(label);
    if (def && std::any_of(def->properties.begin(), def->properties.end(), [](const PropertyDef& p) { return p.unique; })) {
      return true;
    }
  }
  return false;
}

bool keeps_node(const NodeValue& node, std::span<const std::string> labels, const MergeNodeKey& key) {
  for (const std::string& l : labels) {
    if (!std::binary_search(node.labels.begin(), node.labels.end(), l)) return false;
  }
  if (key.id && node.id != *key.id) return false;
  return properties_match(key.runtime, &node.properties);
}

}  // namespace

std::optional<std::tuple<std::string, std::string, std::string>> single_string_unique_key(
    const Schema& schema, std::span<const std::string> labels, const PropertyMap& stored) {
  for (CoveredKey& key : covered_unique_keys(schema, labels, stored)) {
    if (key.pairs.size() != 1) continue;
    const std::string* text = key.pairs[0].second.as_str();
    if (!text) continue;
    return std::make_tuple(std::move(key.label), std::move(key.pairs[0].first), *text);
  }
  return std::nullopt;
}

ExecResult<std::optional<SingleNodeMergeBatch>> prepare_single_node_merge_batch(
    std::span<const plan::CreateItem> pattern, std::span<const Row> rows, WriterSession& session, const Params& params,
    WriteContext& ctx) {
  using Out = std::optional<SingleNodeMergeBatch>;
  profile::TimedScope timed("writer::prepare_single_node_merge_batch");
  if (pattern.size() != 1) return Out();
  const auto* node = std::get_if<NodeSpec>(&pattern.front().kind);
  if (!node || rows.empty() || node->labels.empty()) return Out();
  const Schema& schema = session.manifest().schema;
  if (!has_unique_definition(schema, node->labels)) return Out();

  SingleNodeMergeBatch batch;
  batch.keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % kDeadlineStride == 0) VELK_TRY(check_deadline(ctx));
    batch.keys.push_back(VELK_TRY(eval_pattern_properties(node->properties, node->properties_param, rows[i], params)));
  }

  // Rows keyed by one string unique property are looked up by group.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
  for (const MergeNodeKey& key : batch.keys) {
    if (key.id) continue;
    if (auto picked = single_string_unique_key(schema, node->labels, key.stored)) {
      auto& [label, property, text] = *picked;
      groups[{std::move(label), std::move(property)}].push_back(std::move(text));
    }
  }
  for (const auto& [group, values] : groups) {
    // Keys the unique index already decides (a table filled by an earlier
    // statement) need no lookup: the probe below finds their owners.
    if (VELK_TRY(unique_index_decides(session, group.first, group.second, values))) continue;
    auto answers = VELK_TRY(session.resolve_merge_batch(group.first, group.second, values));
    ++ctx.batched_lookups;
    if (answers.size() != values.size()) {
      return std::unexpected(ExecError::runtime(
          fmt::format("batch property lookup returned {} results for {} values", answers.size(), values.size())));
    }
    uint64_t found = 0;
    for (auto& answer : answers) {
      if (!answer) continue;
      ++found;
      NodeId id = answer->id;
      batch.resolved.insert_or_assign(id, exec::walker::node_from_record(std::move(*answer)));
    }
    ctx.batch_max_found = std::max(ctx.batch_max_found, found);
  }

  // The keys the groups did not cover (integers, composites) through the
  // unique index, then one read per label of the owners not yet known.
  std::map<std::string, std::set<NodeId>> candidates;
  for (const MergeNodeKey& key : batch.keys) {
    if (key.id) continue;
    if (auto owners = VELK_TRY(resolve_unique_candidates(session, node->labels, key.stored))) {
      candidates[owners->label].insert(owners->ids.begin(), owners->ids.end());
    }
  }
  if (!candidates.empty()) {
    const Snapshot snap = Snapshot::capture_for_write(session);
    for (const auto& [label, ids] : candidates) {
      std::vector<NodeId> wanted;
      for (const NodeId& id : ids) {
        if (!batch.resolved.contains(id)) wanted.push_back(id);
      }
      if (wanted.empty()) continue;
      auto found = VELK_TRY(snap.batch_lookup_nodes(label, wanted));
      if (found.size() != wanted.size()) {
        return std::unexpected(ExecError::runtime(
            fmt::format("batch MERGE hydration returned {} results for {} ids", found.size(), wanted.size())));
      }
      for (size_t i = 0; i < wanted.size(); ++i) {
        if (found[i]) batch.resolved.insert_or_assign(wanted[i], exec::walker::node_from_record(std::move(*found[i])));
      }
    }
  }
  return Out(std::move(batch));
}

ExecResult<std::optional<BoundRelationshipMergeBatch>> prepare_bound_relationship_merge_batch(
    std::span<const plan::CreateItem> pattern, std::span<const Row> rows, WriterSession& session,
    WriteContext& ctx) {
  using Out = std::optional<BoundRelationshipMergeBatch>;
  profile::TimedScope timed("writer::prepare_bound_relationship_merge_batch");
  if (rows.empty()) return Out();
  const RelSpec* rel = nullptr;
  std::set<std::string, std::less<>> node_variables;
  for (const plan::CreateItem& item : pattern) {
    if (const auto* n = std::get_if<NodeSpec>(&item.kind)) {
      node_variables.insert(n->variable);
    } else if (rel) {
      return Out();
    } else {
      rel = &std::get<RelSpec>(item.kind);
    }
  }
  if (!rel || node_variables.contains(rel->from) || node_variables.contains(rel->to)) return Out();
  if (rel->direction != plan::kOutgoing && rel->direction != plan::kIncoming) return Out();

  BoundRelationshipMergeBatch batch;
  batch.keys.reserve(rows.size());
  std::vector<EdgePointKey> pairs;
  pairs.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % kDeadlineStride == 0) VELK_TRY(check_deadline(ctx));
    const Row& row = rows[i];
    if (row.empty()) return Out();
    const RuntimeValue* left = row.get(rel->from);
    const RuntimeValue* right = row.get(rel->to);
    if (!left || !left->as_node() || !right || !right->as_node()) return Out();
    const NodeId& l = left->as_node()->id;
    const NodeId& r = right->as_node()->id;
    const bool forward = rel->direction == plan::kOutgoing;
    batch.keys.push_back(EdgeMergeKey{rel->edge_type, forward ? l : r, forward ? r : l});
    pairs.push_back(EdgePointKey{batch.keys.back().from, batch.keys.back().to});
  }

  EdgePointResults found;
  {
    const Snapshot snap = Snapshot::capture_for_write(session);
    found = VELK_TRY(snap.batch_edge_point_lookup_via_sst(rel->edge_type, pairs, true));
  }
  ++ctx.batched_lookups;
  if (found.size() != pairs.size()) {
    return std::unexpected(ExecError::runtime(fmt::format(
        "batch relationship MERGE returned {} results for {} endpoint pairs", found.size(), pairs.size())));
  }
  batch.existing.resize(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i]) batch.existing[i] = exec::walker::rel_from_record(std::move(*found[i]));
  }
  return Out(std::move(batch));
}

ExecResult<std::vector<NodeValue>> match_prepared_node(const WriterSession& session,
                                                       std::span<const std::string> labels,
                                                       const NodeMergeBatchRow& batch) {
  const MergeNodeKey& key = *batch.key;
  if (key.id) return find_merge_candidates(session, labels, key);
  auto owners = VELK_TRY(resolve_unique_candidates(session, labels, key.stored));
  if (!owners) return find_merge_candidates(session, labels, key);

  // Owners in id order, as a read of them all would answer.
  std::vector<std::optional<NodeValue>> slots;
  std::vector<NodeId> unread;
  std::vector<size_t> unread_slots;
  for (const NodeId& id : owners->ids) {
    auto staged = VELK_TRY(session.staged_node(id));
    if (staged.present()) {
      if (staged.value->labels.contains(owners->label)) {
        slots.push_back(node_value_from_staged(*staged.value));
      }
      continue;
    }
    if (staged.deleted()) continue;
    if (auto it = batch.resolved->find(id); it != batch.resolved->end()) {
      slots.push_back(it->second);
      continue;
    }
    unread.push_back(id);
    unread_slots.push_back(slots.size());
    slots.emplace_back();
  }
  if (!unread.empty()) {
    const Snapshot snap = Snapshot::capture_for_write(session);
    auto found = VELK_TRY(snap.batch_lookup_nodes(owners->label, unread));
    for (size_t i = 0; i < found.size() && i < unread.size(); ++i) {
      if (found[i]) slots[unread_slots[i]] = exec::walker::node_from_record(std::move(*found[i]));
    }
  }
  std::vector<NodeValue> out;
  for (auto& slot : slots) {
    if (slot && keeps_node(*slot, labels, key)) out.push_back(std::move(*slot));
  }
  return out;
}

ExecResult<std::optional<RelValue>> current_prepared_edge(const WriterSession& session,
                                                          const EdgeMergeBatchRow& batch) {
  using Out = std::optional<RelValue>;
  const EdgeMergeKey& key = *batch.key;
  auto staged = VELK_TRY(session.staged_edge(key.edge_type, key.from, key.to));
  if (staged.deleted()) return Out();
  if (staged.present()) {
    return Out(rel_value_from_staged(*staged.value));
  }
  if (batch.existing) return *batch.existing;
  const Snapshot snap = Snapshot::capture_for_write(session);
  auto edge = VELK_TRY(snap.lookup_edge(key.edge_type, key.from, key.to));
  if (!edge) return Out();
  return Out(exec::walker::rel_from_record(std::move(*edge)));
}

}  // namespace velk::writer
