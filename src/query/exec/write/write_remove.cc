#include <fmt/format.h>

#include <algorithm>

#include "query/exec/write/write_staging.h"
#include "query/exec/write/writer.h"

namespace velk::writer {

namespace {

ExecResult<void> remove_labels(const plan::RemoveItem::Labels& item, Row& row, WriterSession& session,
                               WriteContext& ctx) {
  const RuntimeValue* bound = row.get(item.variable);
  if (!bound || !bound->as_node()) {
    return std::unexpected(ExecError::runtime(
        fmt::format("REMOVE {}:Label target must be a Node, got {}", item.variable, optional_debug(bound))));
  }
  NodeValue node = *bound->as_node();
  uint64_t removed = 0;
  for (const std::string& label : item.labels) {
    auto it = std::find(node.labels.begin(), node.labels.end(), label);
    if (it == node.labels.end()) continue;
    node.labels.erase(it);
    ++removed;
  }
  PropertyMap props = VELK_TRY(to_storable_properties(node.properties));
  VELK_TRY(stage_node_write(session, node.labels, node.id, props));
  ctx.labels_changed += removed;
  replace_node_in_row(row, node);
  return {};
}

ExecResult<void> remove_property(const plan::RemoveItem::Property& item, Row& row, WriterSession& session,
                                 WriteContext& ctx) {
  const RuntimeValue* bound = row.get(item.variable);
  if (bound && bound->as_node()) {
    NodeValue node = *bound->as_node();
    const Schema& schema = session.manifest().schema;
    for (const std::string& label : node.labels) {
      const LabelDef* def = schema.label(label);
      if (!def) continue;
      for (const PropertyDef& p : def->properties) {
        if (p.name == item.property && !p.nullable) {
          return std::unexpected(ExecError::constraint_violation(fmt::format(
              "{}.{} is declared NOT NULL and cannot be removed (not-null constraint)", label, item.property)));
        }
      }
    }
    PropertyMap props = VELK_TRY(to_storable_properties(node.properties));
    props.remove(item.property);
    VELK_TRY(stage_node_write(session, node.labels, node.id, props));
    node.properties.remove(item.property);
    ++ctx.properties_set;
    replace_node_in_row(row, node);
    return {};
  }
  if (bound && bound->as_rel()) {
    RelValue rel = *bound->as_rel();
    PropertyMap props = VELK_TRY(to_storable_properties(rel.properties));
    props.remove(item.property);
    VELK_TRY(stage_edge_write(session, rel.edge_type, rel.src, rel.dst, props));
    rel.properties.remove(item.property);
    ++ctx.properties_set;
    replace_rel_in_row(row, rel);
    return {};
  }
  return std::unexpected(ExecError::runtime(fmt::format("REMOVE target `{}` must be a Node or Relationship, got {}",
                                                        item.variable, optional_debug(bound))));
}

}  // namespace

ExecResult<Row> execute_remove(std::span<const plan::RemoveItem> items, Row row, WriterSession& session,
                               WriteContext& ctx) {
  for (const plan::RemoveItem& item : items) {
    // A target an OPTIONAL MATCH left NULL has nothing to change.
    if (const RuntimeValue* t = row.get(item.variable()); t && t->is_null()) continue;
    VELK_TRY(refresh_staged_target(session, row, item.variable()));
    if (const auto* labels = std::get_if<plan::RemoveItem::Labels>(&item.kind)) {
      VELK_TRY(remove_labels(*labels, row, session, ctx));
    } else {
      VELK_TRY(remove_property(std::get<plan::RemoveItem::Property>(item.kind), row, session, ctx));
    }
  }
  return row;
}

}  // namespace velk::writer
