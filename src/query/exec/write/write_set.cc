#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <variant>
#include <vector>

#include "query/exec/eval.h"
#include "query/exec/write/write_checks.h"
#include "query/exec/write/write_staging.h"
#include "query/exec/write/writer.h"
#include "query/plan/expr_util.h"

namespace velk::writer {

namespace {

// Whether evaluating `e` can read a binding of the row.
bool reads_row(const ast::Expr& e) {
  if (e.as<ast::Variable>() || e.as<ast::PatternPredicate>() || e.as<ast::ExistsSubquery>() ||
      e.as<ast::PatternComprehension>()) {
    return true;
  }
  bool found = false;
  plan::for_each_child(e, [&](const ast::Expr& c) { found = found || reads_row(c); });
  return found;
}

// Whether evaluating `e` can read the binding `name`; a pattern or a
// subquery may read any.
bool reads_variable(const ast::Expr& e, std::string_view name) {
  if (const auto* v = e.as<ast::Variable>()) return v->ident.name == name;
  if (e.as<ast::PatternPredicate>() || e.as<ast::ExistsSubquery>() || e.as<ast::PatternComprehension>()) return true;
  bool found = false;
  plan::for_each_child(e, [&](const ast::Expr& c) { found = found || reads_variable(c, name); });
  return found;
}

ExecResult<RuntimeValue> eval(const ast::Expr& expr, const Row& row, const Params& params) {
  auto v = exec::expr::evaluate(expr, row, params);
  if (!v) return std::unexpected(ExecError(std::move(v.error())));
  return std::move(*v);
}

// The node or relationship bound to `name`, copied.
ExecResult<RuntimeValue> set_target(const Row& row, const std::string& name) {
  const RuntimeValue* v = row.get(name);
  if (!v) return std::unexpected(ExecError::runtime(fmt::format("SET target `{}` is not bound", name)));
  if (!v->as_node() && !v->as_rel()) {
    return std::unexpected(ExecError::runtime(
        fmt::format("SET target `{}` must be a Node or Relationship, got {}", name, v->type_name())));
  }
  return *v;
}

ExecResult<Row> set_property(const plan::SetItem::Property& item, Row row, WriterSession& session,
                             const Params& params, WriteContext& ctx) {
  RuntimeValue value = VELK_TRY(eval(item.value, row, params));
  auto stored = to_storable_value(value, item.value);
  if (!stored) return std::unexpected(ExecError::runtime(std::move(stored.error())));
  RuntimeValue target = VELK_TRY(set_target(row, item.variable));
  const std::string key[] = {item.property};
  if (const NodeValue* node = target.as_node()) {
    VELK_TRY(check_unique_property(session, node->labels, item.property, *stored, node->id));
    if (stored->is_null()) {
      if (auto label = not_null_label_for(session, node->labels, item.property)) {
        return std::unexpected(ExecError::constraint_violation(fmt::format(
            "{}.{} is declared NOT NULL and cannot be set to null (not-null constraint)", *label, item.property)));
      }
    }
    PropertyMap props = VELK_TRY(to_storable_properties(node->properties));
    props.insert(item.property, std::move(*stored));
    VELK_TRY(check_composite_unique(session, node->labels, props, node->id, key));
    VELK_TRY(check_vector_dimension(session, node->labels, props, key));
    VELK_TRY(stage_node_write(session, node->labels, node->id, props));
    ++ctx.properties_set;
    replace_node_in_row(row, NodeValue{node->id, node->labels, runtime_properties(props)});
    return row;
  }
  RelValue rel = *target.as_rel();
  PropertyMap props = VELK_TRY(to_storable_properties(rel.properties));
  props.insert(item.property, std::move(*stored));
  VELK_TRY(stage_edge_write(session, rel.edge_type, rel.src, rel.dst, props));
  rel.properties.insert(item.property, std::move(value));
  ++ctx.properties_set;
  replace_rel_in_row(row, rel);
  return row;
}

ExecResult<Row> set_labels(const plan::SetItem::Labels& item, Row row, WriterSession& session, WriteContext& ctx) {
  const RuntimeValue* bound = row.get(item.variable);
  if (!bound || !bound->as_node()) {
    return std::unexpected(ExecError::runtime(
        fmt::format("SET {}:Label target must be a Node, got {}", item.variable, optional_debug(bound))));
  }
  VELK_TRY(check_label_names(item.labels));
  NodeValue node = *bound->as_node();
  const std::vector<std::string> added = add_labels(item.labels, node.labels);
  PropertyMap props = VELK_TRY(to_storable_properties(node.properties));
  VELK_TRY(check_not_null(session, added, props));
  VELK_TRY(check_vector_dimension(session, added, props));
  for (const auto& [name, value] : props) VELK_TRY(check_unique_property(session, added, name, value, node.id));
  VELK_TRY(check_composite_unique(session, added, props, node.id));
  VELK_TRY(stage_node_write(session, node.labels, node.id, props));
  ctx.labels_changed += added.size();
  node.properties = runtime_properties(props);
  replace_node_in_row(row, node);
  return row;
}

}  // namespace

bool set_items_read_row(std::span<const plan::SetItem> items) {
  return std::any_of(items.begin(), items.end(), [](const plan::SetItem& item) {
    const auto* p = std::get_if<plan::SetItem::Property>(&item.kind);
    return !p || reads_row(p->value);
  });
}

bool set_items_read_variable(std::span<const plan::SetItem> items, std::string_view variable) {
  return std::any_of(items.begin(), items.end(), [&](const plan::SetItem& item) {
    const auto* p = std::get_if<plan::SetItem::Property>(&item.kind);
    return !p || reads_variable(p->value, variable);
  });
}

ExecResult<void> set_node_properties(std::span<const plan::SetItem> items, const std::string& variable, Row& row,
                                     PropertyMap& properties, WriterSession& session, const Params& params,
                                     WriteContext& ctx, bool row_current, bool sole_binding) {
  // Whether the row's binding already shows `properties`.
  bool fresh = true;
  for (const plan::SetItem& set_item : items) {
    const auto* item = std::get_if<plan::SetItem::Property>(&set_item.kind);
    if (!item || item->variable != variable) {
      return std::unexpected(ExecError::runtime(fmt::format("SET of `{}` expects property items only", variable)));
    }
    if (!fresh && (sole_binding ? reads_variable(item->value, variable) : reads_row(item->value))) {
      const NodeValue* stale = row.get(variable)->as_node();
      replace_node_in_row(row, NodeValue{stale->id, stale->labels, runtime_properties(properties)});
      fresh = true;
    }
    RuntimeValue value = VELK_TRY(eval(item->value, row, params));
    auto stored = to_storable_value(value, item->value);
    if (!stored) return std::unexpected(ExecError::runtime(std::move(stored.error())));
    const RuntimeValue* bound = row.get(variable);
    const NodeValue* node = bound ? bound->as_node() : nullptr;
    if (!node) return std::unexpected(ExecError::runtime(fmt::format("SET target `{}` is not bound", variable)));
    VELK_TRY(check_unique_property(session, node->labels, item->property, *stored, node->id));
    if (stored->is_null()) {
      if (auto label = not_null_label_for(session, node->labels, item->property)) {
        return std::unexpected(ExecError::constraint_violation(fmt::format(
            "{}.{} is declared NOT NULL and cannot be set to null (not-null constraint)", *label, item->property)));
      }
    }
    properties.insert(item->property, std::move(*stored));
    const std::string key[] = {item->property};
    VELK_TRY(check_composite_unique(session, node->labels, properties, node->id, key));
    VELK_TRY(check_vector_dimension(session, node->labels, properties, key));
    ++ctx.properties_set;
    fresh = false;
  }
  if (!fresh && row_current) {
    const NodeValue* node = row.get(variable)->as_node();
    replace_node_in_row(row, NodeValue{node->id, node->labels, runtime_properties(properties)});
  }
  return {};
}

ExecResult<Row> execute_set_map(const std::string& target_name, bool replace, const ast::Expr& expr, Row row,
                                WriterSession& session, const Params& params, WriteContext& ctx) {
  RuntimeValue value = VELK_TRY(eval(expr, row, params));
  std::vector<ValueMap::Entry> assigned;
  if (const ValueMap* m = value.as_map()) {
    assigned = m->entries();
  } else if (const NodeValue* n = value.as_node()) {
    assigned = n->properties.entries();
  } else if (const RelValue* r = value.as_rel()) {
    assigned = r->properties.entries();
  } else if (value.is_null()) {
    if (!replace) return row;
  } else {
    return std::unexpected(ExecError::runtime(fmt::format("SET {} {} requires a map, node, or relationship, got {}",
                                                          target_name, replace ? "=" : "+=", value.type_name())));
  }
  RuntimeValue target = VELK_TRY(set_target(row, target_name));
  const NodeValue* node = target.as_node();
  const RelValue* rel = target.as_rel();
  ValueMap updated = replace ? ValueMap() : (node ? node->properties : rel->properties);
  std::vector<std::string> names;
  names.reserve(assigned.size());
  for (auto& [key, item] : assigned) {
    names.push_back(key);
    if (item.is_null()) {
      updated.remove(key);
    } else {
      updated.insert(key, std::move(item));
    }
  }
  PropertyMap props = VELK_TRY(to_round_trip_map(updated));
  if (node) {
    for (const std::string& name : names) {
      if (const Value* v = props.get(name)) VELK_TRY(check_unique_property(session, node->labels, name, *v, node->id));
    }
    VELK_TRY(check_composite_unique(session, node->labels, props, node->id, names));
    VELK_TRY(check_not_null(session, node->labels, props));
    VELK_TRY(check_vector_dimension(session, node->labels, props, names));
    VELK_TRY(stage_node_write(session, node->labels, node->id, props));
    ctx.properties_set += names.size();
    replace_node_in_row(row, NodeValue{node->id, node->labels, runtime_properties(props)});
    return row;
  }
  VELK_TRY(stage_edge_write(session, rel->edge_type, rel->src, rel->dst, props));
  ctx.properties_set += names.size();
  replace_rel_in_row(row, RelValue{rel->edge_type, rel->src, rel->dst, std::move(updated)});
  return row;
}

ExecResult<Row> execute_set(const plan::SetItem& item, Row row, WriterSession& session, const Params& params,
                            WriteContext& ctx) {
  // A target an OPTIONAL MATCH left NULL has nothing to change.
  if (const RuntimeValue* t = row.get(item.variable()); t && t->is_null()) return row;
  VELK_TRY(refresh_staged_target(session, row, item.variable()));
  return std::visit(
      [&](const auto& it) -> ExecResult<Row> {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, plan::SetItem::Property>) {
          return set_property(it, std::move(row), session, params, ctx);
        } else if constexpr (std::is_same_v<T, plan::SetItem::Labels>) {
          return set_labels(it, std::move(row), session, ctx);
        } else {
          constexpr bool kReplace = std::is_same_v<T, plan::SetItem::ReplaceProperties>;
          return execute_set_map(it.variable, kReplace, it.value, std::move(row), session, params, ctx);
        }
      },
      item.kind);
}

namespace {

// Runs of property items on one node longer than this are staged once.
constexpr size_t kBatchedSetItems = 8;

// `SET n.a = .., n.b = .., ...` on one node: the same checks item by item,
// but the node's properties are converted and staged once for the run
// rather than once per item, which made a long SET quadratic. The row is
// brought up to date only before a value that reads it.
ExecResult<Row> set_node_property_run(std::span<const plan::SetItem> run, Row row, WriterSession& session,
                                      const Params& params, WriteContext& ctx) {
  const std::string& name = run.front().variable();
  if (const RuntimeValue* t = row.get(name); t && t->is_null()) return row;
  VELK_TRY(refresh_staged_target(session, row, name));
  RuntimeValue target = VELK_TRY(set_target(row, name));
  if (!target.as_node()) {
    for (const plan::SetItem& item : run) row = VELK_TRY(execute_set(item, std::move(row), session, params, ctx));
    return row;
  }
  const NodeValue node = *target.as_node();
  PropertyMap props = VELK_TRY(to_storable_properties(node.properties));
  bool row_current = true;
  for (const plan::SetItem& set_item : run) {
    const auto& item = std::get<plan::SetItem::Property>(set_item.kind);
    if (!row_current && reads_row(item.value)) {
      replace_node_in_row(row, NodeValue{node.id, node.labels, runtime_properties(props)});
      row_current = true;
    }
    RuntimeValue value = VELK_TRY(eval(item.value, row, params));
    auto stored = to_storable_value(value, item.value);
    if (!stored) return std::unexpected(ExecError::runtime(std::move(stored.error())));
    VELK_TRY(check_unique_property(session, node.labels, item.property, *stored, node.id));
    if (stored->is_null()) {
      if (auto label = not_null_label_for(session, node.labels, item.property)) {
        return std::unexpected(ExecError::constraint_violation(fmt::format(
            "{}.{} is declared NOT NULL and cannot be set to null (not-null constraint)", *label, item.property)));
      }
    }
    props.insert(item.property, std::move(*stored));
    const std::string key[] = {item.property};
    VELK_TRY(check_composite_unique(session, node.labels, props, node.id, key));
    VELK_TRY(check_vector_dimension(session, node.labels, props, key));
    ++ctx.properties_set;
    row_current = false;
  }
  VELK_TRY(stage_node_write(session, node.labels, node.id, props));
  replace_node_in_row(row, NodeValue{node.id, node.labels, runtime_properties(props)});
  return row;
}

}  // namespace

ExecResult<Row> execute_set_clause(std::span<const plan::SetItem> items, Row row, WriterSession& session,
                                   const Params& params, WriteContext& ctx) {
  size_t i = 0;
  while (i < items.size()) {
    size_t j = i + 1;
    if (std::holds_alternative<plan::SetItem::Property>(items[i].kind)) {
      while (j < items.size() && std::holds_alternative<plan::SetItem::Property>(items[j].kind) &&
             items[j].variable() == items[i].variable()) {
        ++j;
      }
    }
    if (j - i > kBatchedSetItems) {
      row = VELK_TRY(set_node_property_run(items.subspan(i, j - i), std::move(row), session, params, ctx));
    } else {
      for (size_t k = i; k < j; ++k) row = VELK_TRY(execute_set(items[k], std::move(row), session, params, ctx));
    }
    i = j;
  }
  return row;
}

}  // namespace velk::writer
