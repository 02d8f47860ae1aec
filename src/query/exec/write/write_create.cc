#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "query/exec/write/write_checks.h"
#include "query/exec/write/write_merge_match.h"
#include "query/exec/write/write_staging.h"
#include "query/exec/write/writer.h"
#include "storage/snapshot/snapshot.h"

namespace velk::writer {

namespace {

constexpr std::string_view kRelIdRefusal = "_id is not valid on a relationship CREATE";

ExecResult<void> create_node(const plan::CreateItem::Node& item, Row& row, WriterSession& session,
                             const Params& params, WriteContext& ctx) {
  if (row.contains(item.variable)) return {};
  PendingNode node = VELK_TRY(prepare_created_node(item, row, session, params));
  VELK_TRY(stage_node_write(session, node.labels, node.id, node.properties,
                            node.generated_id ? UniqueKeys::NewNode : UniqueKeys::Recheck));
  ++ctx.nodes_created;
  row.insert(item.variable, RuntimeValue::node(NodeValue{node.id, std::move(node.labels), std::move(node.runtime)}));
  return {};
}

// An endpoint this statement already deleted would leave a dangling edge.
ExecResult<void> check_not_deleted(const WriterSession& session, const std::string& name, const NodeId& id) {
  // Reading the staged batch back costs more than staging the edge.
  if (!session.node_tombstone_staged()) return {};
  auto staged = VELK_TRY(session.staged_node(id));
  if (staged.deleted()) {
    return std::unexpected(
        ExecError::runtime(fmt::format("CREATE/MERGE source/target `{}` was deleted earlier in this transaction", name)));
  }
  return {};
}

ExecResult<void> create_relationship(const plan::CreateItem::Relationship& item, Row& row, WriterSession& session,
                                     const Params& params, WriteContext& ctx) {
  const NodeId head = VELK_TRY(bound_node_id(row, item.from));
  const NodeId tail = VELK_TRY(bound_node_id(row, item.to));
  VELK_TRY(check_not_deleted(session, item.from, head));
  VELK_TRY(check_not_deleted(session, item.to, tail));
  NodeId src;
  NodeId dst;
  if (item.direction == plan::kOutgoing) {
    src = head;
    dst = tail;
  } else if (item.direction == plan::kIncoming) {
    src = tail;
    dst = head;
  } else {
    return std::unexpected(ExecError::runtime("CREATE relationship must be directed"));
  }
  MergeNodeKey props =
      VELK_TRY(eval_relationship_properties(item.properties, item.properties_param, row, params, kRelIdRefusal));
  VELK_TRY(stage_edge_write(session, item.edge_type, src, dst, props.stored));
  ++ctx.relationships_created;
  if (item.variable) row.insert(*item.variable, RuntimeValue::rel(RelValue{item.edge_type, src, dst, std::move(props.runtime)}));
  return {};
}

}  // namespace

ExecResult<PendingNode> prepare_created_node(const plan::CreateItem::Node& item, const Row& row,
                                             WriterSession& session, const Params& params,
                                             const KnownFreeKey* known_free) {
  MergeNodeKey props = VELK_TRY(eval_pattern_properties(item.properties, item.properties_param, row, params));
  NodeId id;
  if (props.id) {
    Snapshot snap = Snapshot::capture_for_write(session);
    if (VELK_TRY(snap.lookup_node_by_id(*props.id))) {
      return std::unexpected(ExecError::constraint_violation(
          fmt::format("CREATE with _id {} conflicts with an existing node", props.id->to_string())));
    }
    id = *props.id;
  } else {
    id = NodeId::generate();
  }
  const Schema& schema = session.manifest().schema;
  for (const std::string& label : item.labels) {
    const LabelDef* def = schema.label(label);
    if (!def) continue;
    for (const PropertyDef& p : def->properties) {
      if (!p.unique) continue;
      const Value* v = props.stored.get(p.name);
      if (!v) continue;
      if (known_free && known_free->label == label && known_free->property == p.name) continue;
      if (VELK_TRY(find_unique_holder(session, label, p.name, *v, std::nullopt))) {
        return std::unexpected(ExecError::constraint_violation(
            fmt::format("{}.{} = {} already exists (unique constraint)", label, p.name, text::clip_input(v->fmt_debug()))));
      }
    }
  }
  VELK_TRY(check_composite_unique(session, item.labels, props.stored, std::nullopt));
  VELK_TRY(check_not_null(session, item.labels, props.stored));
  VELK_TRY(check_vector_dimension(session, item.labels, props.stored));
  std::vector<std::string> labels = item.labels;
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return PendingNode{id, std::move(labels), std::move(props.stored), std::move(props.runtime), !props.id};
}

ExecResult<void> check_pattern_names(std::span<const plan::CreateItem> pattern) {
  for (const plan::CreateItem& item : pattern) {
    if (const auto* node = std::get_if<plan::CreateItem::Node>(&item.kind)) {
      VELK_TRY(check_label_names(node->labels));
    } else {
      VELK_TRY(check_edge_type_name(std::get<plan::CreateItem::Relationship>(item.kind).edge_type));
    }
  }
  return {};
}

ExecResult<Row> execute_create(std::span<const plan::CreateItem> pattern, Row row, WriterSession& session,
                               const Params& params, WriteContext& ctx) {
  VELK_TRY(check_pattern_names(pattern));
  for (const plan::CreateItem& item : pattern) {
    if (const auto* node = std::get_if<plan::CreateItem::Node>(&item.kind)) {
      VELK_TRY(create_node(*node, row, session, params, ctx));
    } else {
      VELK_TRY(create_relationship(std::get<plan::CreateItem::Relationship>(item.kind), row, session, params, ctx));
    }
  }
  return row;
}

}  // namespace velk::writer
