// CREATE, MERGE, SET, REMOVE, DELETE and FOREACH.
#include <fmt/format.h>

#include "query/plan/lower.h"

namespace velk::plan::lower {

namespace {

std::unexpected<LowerError> not_bound(const ast::Ident& v) {
  return lower_fail(LowerErrorKind::BindingNotFound, fmt::format("binding `{}` is not in scope", v.name), v.span);
}

LowerResult<void> require_bound(const ast::Ident& v, const LowerScope& scope) {
  if (!scope.is_bound(v.name)) return not_bound(v);
  return {};
}

// The variable of `v.key`; the parser always builds a plain variable base.
LowerResult<const ast::Ident*> property_target(const ast::PropertyRef& p, Span target_span) {
  const auto* v = p.object ? p.object->as<ast::Variable>() : nullptr;
  if (!v) {
    return lower_fail(LowerErrorKind::UnsupportedFeature,
                      "SET target must be a direct binding property (e.g. `a.prop = ...`)", target_span);
  }
  return &v->ident;
}

std::vector<std::string> names(const std::vector<ast::Ident>& ids) {
  std::vector<std::string> out;
  for (const auto& i : ids) out.push_back(i.name);
  return out;
}

}  // namespace

namespace {

LowerResult<void> refuse_property_aggregates(const ast::PropertySource& properties) {
  if (const auto* m = std::get_if<ast::MapLiteral>(&properties.value)) {
    for (const auto& e : m->entries) VELK_TRY(refuse_aggregates(*e.value));
  }
  return {};
}

}  // namespace

PropertyParts lower_pattern_properties(const ast::PropertySource& properties) {
  PropertyParts out;
  if (const auto* m = std::get_if<ast::MapLiteral>(&properties.value)) {
    for (const auto& e : m->entries) out.first.emplace_back(e.key.name, e.value->clone());
  } else if (const auto* p = std::get_if<ast::ParameterSource>(&properties.value)) {
    out.second = Expr(ast::Parameter{p->name}, p->span);
  }
  return out;
}

LowerResult<std::string> lower_create_node(const ast::NodePattern& node, std::vector<CreateItem>& items,
                                           LowerScope& scope) {
  if (node.variable && scope.is_bound(node.variable->name)) {
    // Labels or properties here would be dropped, not written: refuse them.
    if (!node.labels.empty() || !node.properties.is_none()) {
      return lower_fail(LowerErrorKind::InvalidPattern,
                        fmt::format("`{}` is already bound; labels and properties cannot be written on a bound "
                                    "node in a pattern (use SET)",
                                    node.variable->name),
                        node.span);
    }
    return node.variable->name;
  }
  std::string name = node.variable ? node.variable->name : fresh_alias(scope);
  if (!scope.bind(name)) return double_binding(name, node.span);
  if (node.labels.empty()) {
    return lower_fail(LowerErrorKind::InvalidPattern, "CREATE node must carry at least one label", node.span);
  }
  VELK_TRY(refuse_property_aggregates(node.properties));
  auto [props, param] = lower_pattern_properties(node.properties);
  items.push_back(CreateItem{CreateItem::Node{name, names(node.labels), std::move(props), std::move(param)}});
  return name;
}

LowerResult<void> lower_create_pattern(const ast::PathPattern& pattern, std::vector<CreateItem>& items,
                                       LowerScope& scope) {
  std::string left = VELK_TRY(lower_create_node(pattern.chain.start, items, scope));
  for (const auto& step : pattern.chain.steps) {
    std::string right = VELK_TRY(lower_create_node(step.node, items, scope));
    const auto& rel = step.relationship;
    if (rel.variable && !scope.bind(rel.variable->name)) return double_binding(rel.variable->name, rel.variable->span);
    if (rel.types.size() != 1) {
      return lower_fail(LowerErrorKind::InvalidPattern, "CREATE relationship must have exactly one type", rel.span);
    }
    if (rel.direction == ast::Direction::Undirected) {
      return lower_fail(LowerErrorKind::InvalidPattern, "CREATE relationship must be directed (use `->` or `<-`)",
                        rel.span);
    }
    if (rel.length) {
      return lower_fail(LowerErrorKind::InvalidPattern, "CREATE does not accept variable-length patterns", rel.span);
    }
    VELK_TRY(refuse_property_aggregates(rel.properties));
    auto [props, param] = lower_pattern_properties(rel.properties);
    CreateItem::Relationship r;
    r.edge_type = rel.types.front().name;
    r.from = left;
    r.to = right;
    r.properties = std::move(props);
    if (rel.variable) r.variable = rel.variable->name;
    r.properties_param = std::move(param);
    r.direction = rel.direction == ast::Direction::Incoming ? kIncoming : kOutgoing;
    items.push_back(CreateItem{std::move(r)});
    left = std::move(right);
  }
  return {};
}

namespace {

Expr* set_value(SetItem& item) {
  return std::visit(
      [](auto& k) -> Expr* {
        if constexpr (requires { k.value; }) {
          return &k.value;
        } else {
          return nullptr;
        }
      },
      item.kind);
}

// ON CREATE / ON MATCH values run against the merged row, which no sub-plan
// over the MERGE input can see.
LowerResult<void> refuse_pattern_predicates(const Expr& value, const LowerScope& scope) {
  LowerScope scratch = scope;
  LogicalPlan probe(Empty{});
  VELK_TRY(hoist_pattern_predicates(value, probe, scratch));
  if (scratch.next_hidden != scope.next_hidden) {
    return lower_fail(LowerErrorKind::UnsupportedFeature,
                      "pattern predicates and EXISTS are not supported in MERGE ON CREATE / ON MATCH values",
                      value.span);
  }
  return {};
}

}  // namespace

LowerResult<LogicalPlan> lower_create(const ast::CreateClause& clause, LogicalPlan input, LowerScope& scope) {
  std::vector<CreateItem> items;
  for (const auto& pattern : clause.patterns) {
    if (pattern.variable) {
      return lower_fail(LowerErrorKind::UnsupportedFeature, "path bindings inside CREATE are not yet supported",
                        pattern.span);
    }
    VELK_TRY(lower_create_pattern(pattern, items, scope));
  }
  return LogicalPlan(Create{box(std::move(input)), std::move(items)});
}

LowerResult<LogicalPlan> lower_merge(const ast::MergeClause& clause, LogicalPlan input, LowerScope& scope) {
  if (clause.pattern.variable) {
    return lower_fail(LowerErrorKind::UnsupportedFeature, "path bindings inside MERGE are not yet supported",
                      clause.pattern.span);
  }
  Merge merge;
  VELK_TRY(lower_create_pattern(clause.pattern, merge.pattern, scope));
  for (const auto& action : clause.actions) {
    for (const auto& item : action.items) {
      SetItem s = VELK_TRY(lower_set_item(item, scope));
      if (const Expr* value = set_value(s)) VELK_TRY(refuse_pattern_predicates(*value, scope));
      (action.on_create ? merge.on_create : merge.on_match).push_back(std::move(s));
    }
  }
  merge.input = box(std::move(input));
  return LogicalPlan(std::move(merge));
}

LowerResult<SetItem> lower_set_item(const ast::SetItem& item, const LowerScope& scope) {
  if (const auto* p = std::get_if<ast::SetProperty>(&item)) {
    const ast::Ident* v = VELK_TRY(property_target(p->property, p->property.span));
    VELK_TRY(require_bound(*v, scope));
    VELK_TRY(check_expr_bound(p->value, scope));
    VELK_TRY(refuse_aggregates(p->value));
    return SetItem{SetItem::Property{v->name, p->property.key.name, p->value.clone()}};
  }
  if (const auto* r = std::get_if<ast::SetAllProperties>(&item)) {
    VELK_TRY(require_bound(r->variable, scope));
    VELK_TRY(check_expr_bound(r->value, scope));
    VELK_TRY(refuse_aggregates(r->value));
    return SetItem{SetItem::ReplaceProperties{r->variable.name, r->value.clone()}};
  }
  if (const auto* m = std::get_if<ast::MergeProperties>(&item)) {
    VELK_TRY(require_bound(m->variable, scope));
    VELK_TRY(check_expr_bound(m->value, scope));
    VELK_TRY(refuse_aggregates(m->value));
    return SetItem{SetItem::MergeProperties{m->variable.name, m->value.clone()}};
  }
  const auto& l = std::get<ast::SetLabels>(item);
  VELK_TRY(require_bound(l.variable, scope));
  return SetItem{SetItem::Labels{l.variable.name, names(l.labels)}};
}

LowerResult<LogicalPlan> lower_set(const ast::SetClause& clause, LogicalPlan input, LowerScope& scope) {
  std::vector<SetItem> items;
  for (const auto& item : clause.items) {
    SetItem s = VELK_TRY(lower_set_item(item, scope));
    // Pattern predicates in a value become per-row results of the input.
    if (Expr* value = set_value(s)) *value = VELK_TRY(hoist_pattern_predicates(*value, input, scope));
    items.push_back(std::move(s));
  }
  return LogicalPlan(Set{box(std::move(input)), std::move(items)});
}

LowerResult<LogicalPlan> lower_remove(const ast::RemoveClause& clause, LogicalPlan input, LowerScope& scope) {
  std::vector<RemoveItem> items;
  for (const auto& item : clause.items) {
    if (const auto* l = std::get_if<ast::RemoveLabels>(&item)) {
      VELK_TRY(require_bound(l->variable, scope));
      items.push_back(RemoveItem{RemoveItem::Labels{l->variable.name, names(l->labels)}});
      continue;
    }
    const auto& p = std::get<ast::PropertyRef>(item);
    const ast::Ident* v = VELK_TRY(property_target(p, p.span));
    VELK_TRY(require_bound(*v, scope));
    items.push_back(RemoveItem{RemoveItem::Property{v->name, p.key.name}});
  }
  return LogicalPlan(Remove{box(std::move(input)), std::move(items)});
}

LowerResult<LogicalPlan> lower_delete(const ast::DeleteClause& clause, LogicalPlan input, LowerScope& scope) {
  for (const auto& e : clause.exprs) {
    VELK_TRY(check_expr_bound(e, scope));
    VELK_TRY(refuse_aggregates(e));
  }
  return LogicalPlan(Delete{box(std::move(input)), clause.exprs, clause.detach});
}

LowerResult<LogicalPlan> lower_foreach(const ast::ForeachClause& clause, LogicalPlan input, LowerScope& scope) {
  VELK_TRY(check_expr_bound(clause.list, scope));
  VELK_TRY(refuse_aggregates(clause.list));
  Argument arg{std::vector<std::string>(scope.bound.begin(), scope.bound.end())};
  arg.variables.push_back(clause.variable.name);
  bool was_bound = !scope.bind(clause.variable.name);
  LogicalPlan body(std::move(arg));
  for (const ast::Clause& c : clause.body) {
    if (const auto* x = c.as<ast::CreateClause>()) {
      body = VELK_TRY(lower_create(*x, std::move(body), scope));
    } else if (const auto* x = c.as<ast::MergeClause>()) {
      body = VELK_TRY(lower_merge(*x, std::move(body), scope));
    } else if (const auto* x = c.as<ast::SetClause>()) {
      body = VELK_TRY(lower_set(*x, std::move(body), scope));
    } else if (const auto* x = c.as<ast::RemoveClause>()) {
      body = VELK_TRY(lower_remove(*x, std::move(body), scope));
    } else if (const auto* x = c.as<ast::DeleteClause>()) {
      body = VELK_TRY(lower_delete(*x, std::move(body), scope));
    } else if (const auto* x = c.as<ast::ForeachClause>()) {
      body = VELK_TRY(lower_foreach(*x, std::move(body), scope));
    } else {
      return lower_fail(LowerErrorKind::UnsupportedFeature,
                        "FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH",
                        c.span());
    }
  }
  if (!was_bound) scope.bound.erase(clause.variable.name);
  return LogicalPlan(Foreach{box(std::move(input)), clause.variable.name, clause.list, box(std::move(body))});
}

}  // namespace velk::plan::lower
