// Lowering of MATCH patterns: scans, id lookups, expansions, inline filters,
// named paths and the shortest-path forms.
#include <algorithm>

#include <fmt/format.h>

#include "query/plan/expr_util.h"
#include "query/plan/lower.h"
#include "query/plan/predicates.h"

namespace velk::plan::lower {

namespace {

constexpr std::string_view kParamsSpread =
    "$params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE";

bool is_disjunction(const ast::NodePattern& n) { return n.labels_any && n.labels.size() > 1; }

uint8_t direction_byte(ast::Direction d) {
  switch (d) {
    case ast::Direction::Outgoing: return kOutgoing;
    case ast::Direction::Incoming: return kIncoming;
    default: return kEither;
  }
}

Span entry_span(const ast::PropertyEntry& e) { return Span{e.key.span.start, e.value->span.end}; }

// Property filters for every entry of an inline map.
LogicalPlan map_filters(LogicalPlan plan, const std::string& variable, const ast::MapLiteral& map) {
  for (const auto& e : map.entries) plan = property_equals(std::move(plan), variable, e.key, *e.value, entry_span(e));
  return plan;
}

LowerResult<const ast::MapLiteral*> inline_map(const ast::PropertySource& p) {
  if (const auto* param = std::get_if<ast::ParameterSource>(&p.value)) {
    return lower_fail(LowerErrorKind::UnsupportedFeature, std::string(kParamsSpread), param->span);
  }
  return std::get_if<ast::MapLiteral>(&p.value);
}

// Inline properties of a relationship: every hop of a variable-length one must
// carry them.
LogicalPlan relationship_filters(LogicalPlan plan, const std::string& rel, const ast::RelationshipPattern& r,
                                 const ast::MapLiteral& map) {
  if (!r.length) return map_filters(std::move(plan), rel, map);
  for (const auto& e : map.entries) {
    Span s = entry_span(e);
    const std::string hop = "__rel";
    Expr test = make_binary(ast::BinaryOp::Eq, make_property(make_variable(hop, s), e.key.name, e.key.span, s),
                            e.value->clone(), s);
    ast::QuantifierExpr all{ast::QuantifierKind::All, ast::Ident{hop, s, false},
                            ast::Box<Expr>(make_variable(rel, r.span)), ast::Box<Expr>(std::move(test)), s};
    plan = LogicalPlan(Filter{box(std::move(plan)), Expr(std::move(all), s)});
  }
  return plan;
}

// Labels and properties written on a node that an earlier clause bound.
LowerResult<LogicalPlan> bound_node_filters(LogicalPlan plan, const std::string& variable,
                                            const ast::NodePattern& node) {
  if (node.labels.empty() && node.properties.is_none()) return plan;
  if (const ast::MapLiteral* map = VELK_TRY(inline_map(node.properties))) {
    plan = map_filters(std::move(plan), variable, *map);
  }
  if (is_disjunction(node)) {
    return LogicalPlan(Filter{box(std::move(plan)), label_disjunction(variable, node.labels, node.span)});
  }
  for (const auto& l : node.labels) {
    plan = LogicalPlan(Filter{box(std::move(plan)), label_test(variable, l, node.span)});
  }
  return plan;
}

LowerResult<LogicalPlan> lower_start_node(const ast::NodePattern& node, OptPlan input, bool optional,
                                          LowerScope& scope, std::string& variable) {
  if (node.variable && scope.is_bound(node.variable->name)) {
    variable = node.variable->name;
    LogicalPlan plan = input ? std::move(*input) : LogicalPlan(Argument{{variable}});
    return bound_node_filters(std::move(plan), variable, node);
  }
  variable = node.variable ? node.variable->name : fresh_alias(scope);
  scope.bind(variable);
  const ast::MapLiteral* map = VELK_TRY(inline_map(node.properties));
  bool disjunction = is_disjunction(node);
  std::optional<std::string> first_label;
  if (!disjunction && !node.labels.empty()) first_label = node.labels.front().name;

  const ast::PropertyEntry* id_entry = nullptr;
  if (map) {
    for (const auto& e : map->entries) {
      if (e.key.name == "_id") {
        id_entry = &e;
        break;
      }
    }
  }
  if (id_entry) {
    if (!first_label) {
      return lower_fail(LowerErrorKind::UnsupportedFeature,
                        "_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)", node.span);
    }
    LogicalPlan plan = LogicalPlan(NodeById{box(input ? std::move(*input) : LogicalPlan(Empty{})), first_label,
                                            variable, id_entry->value->clone()});
    for (const auto& e : map->entries) {
      if (e.key.name == "_id") continue;
      plan = property_equals(std::move(plan), variable, e.key, *e.value, entry_span(e));
    }
    for (size_t i = 1; i < node.labels.size(); ++i) {
      plan = LogicalPlan(Filter{box(std::move(plan)), label_test(variable, node.labels[i], node.span)});
    }
    return plan;
  }
  LogicalPlan plan = cross_join(std::move(input), LogicalPlan(NodeScan{first_label, variable, {}, std::nullopt}));
  if (map) plan = map_filters(std::move(plan), variable, *map);
  return apply_label_filters(std::move(plan), variable, node);
}

// Lowers a chain; with a path variable every Expand records the path in it.
LowerResult<LogicalPlan> lower_chain(const ast::PatternChain& chain, OptPlan input, bool optional, uint8_t shortest,
                                     LowerScope& scope, const std::string* path_variable);

Expr path_call(const ast::PathPattern& p) {
  std::vector<Expr> args;
  const auto& c = p.chain;
  args.push_back(make_variable(c.start.variable->name, c.start.variable->span));
  for (const auto& s : c.steps) {
    args.push_back(make_variable(s.relationship.variable->name, s.relationship.variable->span));
    args.push_back(make_variable(s.node.variable->name, s.node.variable->span));
  }
  return make_call("__path", std::move(args), p.span);
}

LowerResult<LogicalPlan> lower_named_path(const ast::PathPattern& pattern, OptPlan input, bool optional,
                                          LowerScope& scope) {
  ast::PathPattern copy = pattern;
  auto name = [&](std::optional<ast::Ident>& v, Span span) {
    if (!v) v = ast::Ident{fmt::format(" anon{}", scope.next_anon++), span, false};
  };
  name(copy.chain.start.variable, copy.chain.start.span);
  for (auto& s : copy.chain.steps) {
    name(s.relationship.variable, s.relationship.span);
    name(s.node.variable, s.node.span);
  }
  bool var_length = false;
  for (const auto& s : copy.chain.steps) var_length = var_length || s.relationship.length.has_value();
  const ast::Ident& path = *pattern.variable;
  const size_t legs = copy.chain.steps.size();
  if (legs > 0 && (var_length ? legs > 1 : optional)) {
    // Every leg's Expand extends one hidden path, so a variable-length leg
    // keeps the legs before it and an optional leg that finds nothing leaves
    // the whole path NULL. The path is exposed under its own name only above
    // the last leg, so a filter on it cannot sink below a partial path.
    std::string whole = fresh_alias(scope);
    scope.bind(whole);
    LogicalPlan plan = VELK_TRY(lower_chain(copy.chain, std::move(input), optional, kNotShortest, scope, &whole));
    if (!scope.bind(path.name)) return double_binding(path.name, path.span);
    Project project{box(std::move(plan)), {}, false, false};
    project.items.push_back(ProjectionItem{make_variable(whole, path.span), path.name});
    return LogicalPlan(std::move(project));
  }
  LogicalPlan plan = VELK_TRY(lower_pattern_part(copy, std::move(input), optional, kNotShortest, scope));
  if (!scope.bind(path.name)) return double_binding(path.name, path.span);
  if (var_length) return attach_path_variable(std::move(plan), path.name);
  Project project{box(std::move(plan)), {}, false, false};
  project.items.push_back(ProjectionItem{path_call(copy), path.name});
  return LogicalPlan(std::move(project));
}

LowerResult<LogicalPlan> lower_shortest(const ast::PathPattern& pattern, OptPlan input, bool optional,
                                        LowerScope& scope) {
  if (!pattern.variable) {
    return lower_fail(LowerErrorKind::UnsupportedFeature,
                      "shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = shortestPath(...)`)",
                      pattern.span);
  }
  const auto& chain = pattern.chain;
  if (chain.steps.size() != 1) {
    return lower_fail(LowerErrorKind::UnsupportedFeature,
                      "shortestPath accepts a single relationship hop; split multi-leg paths across separate MATCH "
                      "clauses",
                      pattern.span);
  }
  const auto& rel = chain.steps[0].relationship;
  if (!rel.length || rel.length->max_param || rel.length->max == ast::kUnboundedHops) {
    return lower_fail(LowerErrorKind::UnsupportedFeature,
                      "shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is rejected",
                      rel.span);
  }
  if (!chain.start.variable) {
    return lower_fail(LowerErrorKind::UnsupportedFeature,
                      "shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) MATCH p "
                      "= shortestPath((a)-[*..15]-(b))`)",
                      chain.start.span);
  }
  const auto& target = chain.steps[0].node;
  if (!target.variable) {
    return lower_fail(LowerErrorKind::UnsupportedFeature, "shortestPath target must reference a previously bound node",
                      target.span);
  }
  for (const ast::Ident* v : {&*chain.start.variable, &*target.variable}) {
    if (!scope.is_bound(v->name)) {
      return lower_fail(LowerErrorKind::UnsupportedFeature,
                        fmt::format("shortestPath endpoint `{}` must be bound by a previous MATCH in v0 (e.g. `MATCH "
                                    "(a:...), (b:...) MATCH p = shortestPath((a)-[*..15]-(b))`)",
                                    v->name),
                        v->span);
    }
  }
  if (!scope.bind(pattern.variable->name)) return double_binding(pattern.variable->name, pattern.variable->span);
  uint8_t mode = pattern.kind == ast::PathKind::ShortestPath ? kShortest : kAllShortest;
  LogicalPlan plan = VELK_TRY(lower_pattern_part(pattern, std::move(input), optional, mode, scope));
  return attach_path_variable(std::move(plan), pattern.variable->name);
}

}  // namespace

std::string fresh_alias(const LowerScope& scope) {
  for (uint64_t n = 0;; ++n) {
    std::string name = fmt::format("__anon{}", n);
    if (!scope.is_bound(name)) return name;
    VELK_ASSERT(n != UINT64_MAX, "fresh alias counter exhausted");
  }
}

LogicalPlan cross_join(OptPlan current, LogicalPlan next) {
  if (!current || current->as<Empty>()) return next;
  if (next.as<Empty>()) return std::move(*current);
  return LogicalPlan(CrossProduct{box(std::move(*current)), box(std::move(next))});
}

LogicalPlan property_equals(LogicalPlan input, const std::string& variable, const ast::Ident& key, const Expr& value,
                            Span span) {
  Expr lhs = make_property(make_variable(variable, span), key.name, key.span, span);
  return LogicalPlan(Filter{box(std::move(input)), make_binary(ast::BinaryOp::Eq, std::move(lhs), value.clone(), span)});
}

Expr label_test(const std::string& variable, const ast::Ident& label, Span span) {
  std::vector<Expr> args;
  args.push_back(make_variable(variable, span));
  args.push_back(make_string(label.name, label.span));
  return make_call("__label_eq", std::move(args), span);
}

Expr label_disjunction(const std::string& variable, const std::vector<ast::Ident>& labels, Span span) {
  VELK_ASSERT(!labels.empty(), "a label disjunction has at least one label");
  Expr acc = label_test(variable, labels.front(), span);
  for (size_t i = 1; i < labels.size(); ++i) {
    acc = make_binary(ast::BinaryOp::Or, std::move(acc), label_test(variable, labels[i], span), span);
  }
  return acc;
}

LogicalPlan apply_label_filters(LogicalPlan input, const std::string& variable, const ast::NodePattern& node) {
  if (is_disjunction(node)) {
    return LogicalPlan(Filter{box(std::move(input)), label_disjunction(variable, node.labels, node.span)});
  }
  for (size_t i = 1; i < node.labels.size(); ++i) {
    input = LogicalPlan(Filter{box(std::move(input)), label_test(variable, node.labels[i], node.span)});
  }
  return input;
}

LogicalPlan attach_path_variable(LogicalPlan plan, const std::string& name) {
  if (auto* e = plan.as<Expand>()) {
    e->path_variable = name;
  } else if (auto* f = plan.as<Filter>()) {
    *f->input = attach_path_variable(std::move(*f->input), name);
  }
  return plan;
}

LowerResult<LogicalPlan> lower_pattern_part(const ast::PathPattern& pattern, OptPlan input, bool optional,
                                            uint8_t shortest, LowerScope& scope) {
  return lower_pattern_chain(pattern.chain, std::move(input), optional, shortest, scope);
}

LowerResult<LogicalPlan> lower_pattern_chain(const ast::PatternChain& chain, OptPlan input, bool optional,
                                             uint8_t shortest, LowerScope& scope) {
  return lower_chain(chain, std::move(input), optional, shortest, scope, nullptr);
}

namespace {

LowerResult<LogicalPlan> lower_chain(const ast::PatternChain& chain, OptPlan input, bool optional, uint8_t shortest,
                                     LowerScope& scope, const std::string* path_variable) {
  std::string from;
  const bool start_bound = chain.start.variable && scope.is_bound(chain.start.variable->name);
  LogicalPlan plan = VELK_TRY(lower_start_node(chain.start, std::move(input), optional, scope, from));
  // A lone bound node that an earlier OPTIONAL MATCH left NULL matches
  // nothing; steps and label tests already drop it on their own.
  if (start_bound && chain.steps.empty() && !optional && chain.start.labels.empty() &&
      chain.start.properties.is_none()) {
    Expr not_null(ast::IsNullExpr{ast::Box<Expr>(make_variable(from, chain.start.span)), true}, chain.start.span);
    plan = LogicalPlan(Filter{box(std::move(plan)), std::move(not_null)});
  }
  for (const auto& step : chain.steps) {
    const auto& rel = step.relationship;
    const auto& node = step.node;
    Expand e;
    e.from = from;
    if (!rel.types.empty()) {
      e.edge_types.emplace();
      // A type written twice is still one alternative; listing it twice would
      // expand each relationship twice.
      for (const auto& t : rel.types) {
        if (std::find(e.edge_types->begin(), e.edge_types->end(), t.name) == e.edge_types->end()) {
          e.edge_types->push_back(t.name);
        }
      }
    }
    if (rel.variable) {
      if (!scope.bind(rel.variable->name)) return double_binding(rel.variable->name, rel.span);
      e.rel_variable = rel.variable->name;
    }
    const ast::MapLiteral* rel_map = nullptr;
    if (!rel.properties.is_none()) {
      rel_map = VELK_TRY(inline_map(rel.properties));
      if (!e.rel_variable) {
        // A hidden name, so the filter can reach the relationship.
        e.rel_variable = fresh_alias(scope);
        scope.bind(*e.rel_variable);
      }
    }
    e.to = node.variable ? node.variable->name : fresh_alias(scope);
    e.to_bound = !scope.bind(e.to);
    bool disjunction = is_disjunction(node);
    if (!disjunction) {
      for (const auto& l : node.labels) e.to_labels.push_back(l.name);
    }
    e.var_length = rel.length;
    e.optional = optional;
    e.direction = direction_byte(rel.direction);
    e.shortest = shortest;
    if (shortest == kNotShortest && scope.match_steps_left > 0) {
      e.distinct_from = scope.match_rel_keys;
      if (--scope.match_steps_left > 0) {
        e.rel_key = fmt::format(" rel{}", scope.next_hidden++);
        scope.match_rel_keys.push_back(*e.rel_key);
      }
    }
    if (path_variable) e.path_variable = *path_variable;
    std::string rel_variable = e.rel_variable.value_or("");
    std::string to = e.to;
    e.input = box(std::move(plan));
    plan = LogicalPlan(std::move(e));
    if (rel_map) plan = relationship_filters(std::move(plan), rel_variable, rel, *rel_map);
    if (!optional) {
      if (const ast::MapLiteral* map = VELK_TRY(inline_map(node.properties))) {
        plan = map_filters(std::move(plan), to, *map);
      }
      if (disjunction) plan = LogicalPlan(Filter{box(std::move(plan)), label_disjunction(to, node.labels, node.span)});
    }
    from = to;
  }
  return plan;
}

}  // namespace

namespace {

// One bound start node and one step with nothing to filter: the step's
// OptionalExpand alone gives the clause's rows, NULL target included.
bool single_optional_step(const ast::MatchClause& match, const LowerScope& scope) {
  if (match.where_ || match.patterns.size() != 1) return false;
  const auto& chain = match.patterns.front().chain;
  if (chain.steps.size() != 1 || !chain.start.variable || !scope.is_bound(chain.start.variable->name)) return false;
  const auto& step = chain.steps.front();
  return step.relationship.properties.is_none() && step.node.properties.is_none() && !is_disjunction(step.node) &&
         chain.start.labels.empty() && chain.start.properties.is_none();
}

// The refusals the OptionalExpand form makes, kept for the general form.
LowerResult<void> check_optional_patterns(const ast::MatchClause& match, LowerScope scope) {
  for (const auto& pattern : match.patterns) {
    const auto& start = pattern.chain.start;
    if (start.variable && scope.is_bound(start.variable->name) &&
        (!start.labels.empty() || !start.properties.is_none())) {
      return lower_fail(LowerErrorKind::UnsupportedFeature,
                        "labels or properties on an already bound node of an OPTIONAL MATCH are not supported yet",
                        start.span);
    }
    if (start.variable) scope.bind(start.variable->name);
    for (const auto& step : pattern.chain.steps) {
      if (is_disjunction(step.node)) {
        return lower_fail(LowerErrorKind::UnsupportedFeature,
                          "a `|` label disjunction on the target of an OPTIONAL MATCH is not supported yet",
                          step.node.span);
      }
      if (step.node.variable) scope.bind(step.node.variable->name);
    }
  }
  return {};
}

// The bound variables the clause reads: its pattern elements, the values of
// its inline properties and its WHERE.
std::vector<std::string> clause_inputs(const ast::MatchClause& match, const LowerScope& scope) {
  VarSet mentioned;
  auto properties = [&](const ast::PropertySource& p) {
    if (const auto* map = std::get_if<ast::MapLiteral>(&p.value)) {
      for (const auto& e : map->entries) mentioned_variables(*e.value, mentioned);
    }
  };
  auto node = [&](const ast::NodePattern& n) {
    if (n.variable) mentioned.insert(n.variable->name);
    properties(n.properties);
  };
  for (const auto& pattern : match.patterns) {
    if (pattern.variable) mentioned.insert(pattern.variable->name);
    node(pattern.chain.start);
    for (const auto& step : pattern.chain.steps) {
      if (step.relationship.variable) mentioned.insert(step.relationship.variable->name);
      properties(step.relationship.properties);
      node(step.node);
    }
  }
  if (match.where_) mentioned_variables(*match.where_, mentioned);
  std::vector<std::string> out;
  for (const auto& name : mentioned) {
    if (scope.is_bound(name)) out.push_back(name);
  }
  return out;
}

// OPTIONAL MATCH keeps each input row once with every variable it introduces
// NULL unless the whole clause, WHERE included, matches. Chained
// OptionalExpands cannot say that (a later step failing would keep the
// earlier step's bindings, and a WHERE above them would drop the row), so the
// clause runs as a correlated sub-plan per input row:
//   Apply(input, UnionAll(M, Project{new = NULL}(AntiSemiApply(Argument, M))))
LowerResult<LogicalPlan> lower_optional_apply(const ast::MatchClause& match, OptPlan input, LowerScope& scope) {
  VELK_TRY(check_optional_patterns(match, scope));
  ast::MatchClause required = match;
  required.optional = false;
  const std::vector<std::string> outer = clause_inputs(match, scope);
  auto row = [&] { return outer.empty() ? LogicalPlan(Empty{}) : LogicalPlan(Argument{outer}); };
  const VarSet before = scope.bound;
  LowerScope probe_scope = scope;
  LogicalPlan matched = VELK_TRY(lower_match(required, row(), scope));
  LogicalPlan probe = VELK_TRY(lower_match(required, row(), probe_scope));
  Project nulls{box(LogicalPlan(SemiApply{box(row()), box(std::move(probe)), true})), {}, false, false};
  for (const auto& name : scope.bound) {
    if (!before.count(name)) nulls.items.push_back(ProjectionItem{Expr(), name});
  }
  LogicalPlan either(Union{box(std::move(matched)), box(LogicalPlan(std::move(nulls))), true});
  LogicalPlan outer_plan = input ? std::move(*input) : LogicalPlan(Empty{});
  return LogicalPlan(Apply{box(std::move(outer_plan)), box(std::move(either))});
}

}  // namespace

LowerResult<LogicalPlan> lower_match(const ast::MatchClause& match, OptPlan input, LowerScope& scope) {
  VELK_ASSERT(!match.patterns.empty() || input, "MATCH must have ≥ 1 pattern part");
  if (match.optional && !single_optional_step(match, scope)) {
    return lower_optional_apply(match, std::move(input), scope);
  }
  // No relationship binds twice in one MATCH: every plain step but the last
  // records its relationships for the steps after it.
  scope.match_steps_left = 0;
  scope.match_rel_keys.clear();
  for (const auto& pattern : match.patterns) {
    if (pattern.kind == ast::PathKind::Plain) scope.match_steps_left += pattern.chain.steps.size();
  }
  OptPlan plan = std::move(input);
  for (const auto& pattern : match.patterns) {
    if (pattern.kind != ast::PathKind::Plain) {
      plan = VELK_TRY(lower_shortest(pattern, std::move(plan), match.optional, scope));
    } else if (pattern.variable) {
      plan = VELK_TRY(lower_named_path(pattern, std::move(plan), match.optional, scope));
    } else {
      plan = VELK_TRY(lower_pattern_part(pattern, std::move(plan), match.optional, kNotShortest, scope));
    }
  }
  scope.match_steps_left = 0;
  scope.match_rel_keys.clear();
  if (match.where_) {
    VELK_TRY(check_expr_bound(*match.where_, scope));
    return attach_where(std::move(*plan), *match.where_, scope);
  }
  return std::move(*plan);
}

}  // namespace velk::plan::lower
