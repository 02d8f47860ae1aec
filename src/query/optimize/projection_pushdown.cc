#include "query/optimize/projection_pushdown.h"

#include <algorithm>

#include "query/optimize/walk.h"
#include "query/plan/expr_util.h"

namespace velk::plan::optimize {

void PropertyReferences::add(const std::string& variable, const std::string& property) {
  auto it = entries.find(variable);
  if (it == entries.end()) {
    entries.emplace(variable, PropertyUse{std::set<std::string>{property}});
    return;
  }
  if (auto* s = std::get_if<std::set<std::string>>(&it->second.use)) s->insert(property);
}

void PropertyReferences::mark_all(const std::string& variable) { entries[variable] = PropertyUse{PropertyUse::All{}}; }

namespace {

void pattern_references(const ast::PatternChain& chain, PropertyReferences& refs) {
  std::vector<std::string> names;
  pattern_variables(chain, names);
  for (const auto& n : names) refs.mark_all(n);
  for_each_pattern_expr(chain, [&](const Expr& e) { collect_expression_references(e, refs); });
}

void search(const ast::Box<Expr>& e, PropertyReferences& refs) {
  if (e) collect_expression_references(*e, refs);
}

void create_references(const std::vector<CreateItem>& items, PropertyReferences& refs) {
  for (const auto& item : items) {
    if (const auto* n = std::get_if<CreateItem::Node>(&item.kind)) {
      for (const auto& [k, v] : n->properties) collect_expression_references(v, refs);
    } else {
      const auto& r = std::get<CreateItem::Relationship>(item.kind);
      refs.mark_all(r.from);
      refs.mark_all(r.to);
      for (const auto& [k, v] : r.properties) collect_expression_references(v, refs);
    }
  }
}

void aggregate_references(const AggregateCall& call, PropertyReferences& refs) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AggregateCall::Count>) {
          if (c.expr) collect_expression_references(*c.expr, refs);
        } else if constexpr (std::is_same_v<T, AggregateCall::Percentile>) {
          collect_expression_references(c.value, refs);
          collect_expression_references(c.percentile, refs);
        } else {
          collect_expression_references(c.expr, refs);
        }
      },
      call.kind);
}

}  // namespace

void collect_expression_references(const Expr& e, PropertyReferences& refs) {
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ast::Variable>) {
          refs.mark_all(k.ident.name);
        } else if constexpr (std::is_same_v<T, ast::PropertyRef>) {
          if (const auto* v = k.object->template as<ast::Variable>()) {
            refs.add(v->ident.name, k.key.name);
          } else {
            collect_expression_references(*k.object, refs);
          }
        } else if constexpr (std::is_same_v<T, ast::PatternPredicate>) {
          pattern_references(k.chain, refs);
        } else if constexpr (std::is_same_v<T, ast::PatternComprehension>) {
          pattern_references(k.chain, refs);
          search(k.where_, refs);
          search(k.map, refs);
        } else if constexpr (std::is_same_v<T, ast::ExistsSubquery>) {
          for (const auto& p : k.match.patterns) pattern_references(p.chain, refs);
          search(k.match.where_, refs);
        } else if constexpr (std::is_same_v<T, ast::ListComprehension>) {
          search(k.list, refs);
          search(k.where_, refs);
          search(k.map, refs);
        } else if constexpr (std::is_same_v<T, ast::QuantifierExpr>) {
          search(k.list, refs);
          search(k.predicate, refs);
        } else if constexpr (std::is_same_v<T, ast::ReduceExpr>) {
          search(k.init, refs);
          search(k.list, refs);
          search(k.expr, refs);
        } else {
          for_each_child(e, [&](const Expr& c) { collect_expression_references(c, refs); });
        }
      },
      e.kind);
}

void collect_set_action_references(const SetItem& action, PropertyReferences& refs) {
  refs.mark_all(action.variable());
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (!std::is_same_v<T, SetItem::Labels>) collect_expression_references(a.value, refs);
      },
      action.kind);
}

namespace {

using ZeroHops = std::vector<std::pair<std::string, std::string>>;

void collect_plan_references(const LogicalPlan& plan, PropertyReferences& refs, ZeroHops& zero_hops) {
  auto ex = [&](const Expr& e) { collect_expression_references(e, refs); };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, NodeScan>) {
          for (const auto& p : n.predicates) refs.add(n.variable, p.property);
        } else if constexpr (std::is_same_v<T, NodeById>) {
          ex(n.id);
        } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
          refs.add(n.variable, n.property);
          ex(n.value);
        } else if constexpr (std::is_same_v<T, NodeByPropertyTuple>) {
          for (const auto& p : n.properties) refs.add(n.variable, p);
          for (const auto& v : n.values) ex(v);
        } else if constexpr (std::is_same_v<T, Expand>) {
          refs.add(n.from, "id");
          // A path holds both endpoints as whole nodes, and a bound far end
          // goes into it as the row carries it.
          if (n.path_variable) {
            refs.mark_all(n.from);
            refs.mark_all(n.to);
          }
          // A range that can start at 0 binds the far end to the source
          // itself, so the source is read as the far end is used.
          if (n.var_length && !n.to_bound && (n.var_length->min_param || n.var_length->min == 0)) {
            zero_hops.emplace_back(n.from, n.to);
          }
        } else if constexpr (std::is_same_v<T, Filter>) {
          ex(n.predicate);
        } else if constexpr (std::is_same_v<T, Project>) {
          for (const auto& c : n.items) ex(c.expr);
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          for (const auto& k : n.group_keys) ex(k.expr);
          for (const auto& a : n.aggregates) aggregate_references(a.call, refs);
        } else if constexpr (std::is_same_v<T, TopN>) {
          for (const auto& k : n.sort_keys) ex(k.expr);
        } else if constexpr (std::is_same_v<T, Unwind>) {
          ex(n.expr);
        } else if constexpr (std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
          for (const auto& k : n.keys) {
            ex(k.first);
            ex(k.second);
          }
          if (n.residual) ex(*n.residual);
        } else if constexpr (std::is_same_v<T, PatternList>) {
          ex(n.expr);
        } else if constexpr (std::is_same_v<T, Create>) {
          create_references(n.items, refs);
        } else if constexpr (std::is_same_v<T, Merge>) {
          create_references(n.pattern, refs);
          for (const auto& a : n.on_match) collect_set_action_references(a, refs);
          for (const auto& a : n.on_create) collect_set_action_references(a, refs);
        } else if constexpr (std::is_same_v<T, Set>) {
          for (const auto& a : n.items) collect_set_action_references(a, refs);
        } else if constexpr (std::is_same_v<T, Remove>) {
          for (const auto& a : n.items) refs.mark_all(a.variable());
        } else if constexpr (std::is_same_v<T, Delete>) {
          for (const auto& e : n.exprs) ex(e);
        } else if constexpr (std::is_same_v<T, Foreach>) {
          ex(n.list);
        } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
          for (const auto& v : n.vars) {
            refs.add(v.variable, "id");
            for (const auto& p : v.predicates) refs.add(v.variable, p.property);
          }
        }
      },
      plan.node);
  for (const LogicalPlan* c : plan.children()) collect_plan_references(*c, refs, zero_hops);
}

}  // namespace

void collect_property_references(const LogicalPlan& plan, PropertyReferences& refs) {
  ZeroHops zero_hops;
  collect_plan_references(plan, refs, zero_hops);
  // Top-down order: a later step's far end reaches its source before that
  // source is passed on to the step below.
  for (const auto& [from, to] : zero_hops) {
    auto it = refs.entries.find(to);
    if (it == refs.entries.end()) continue;
    if (it->second.is_all()) {
      refs.mark_all(from);
    } else {
      const auto names = std::get<std::set<std::string>>(it->second.use);
      for (const auto& name : names) refs.add(from, name);
    }
  }
}

std::vector<std::string> intersect_property_lists(const std::vector<std::string>& old, const std::set<std::string>& next) {
  std::vector<std::string> out;
  for (const auto& n : next) {
    if (std::find(old.begin(), old.end(), n) != old.end()) out.push_back(n);
  }
  return out;
}

LogicalPlan push_down_property_projections(LogicalPlan plan, const PropertyReferences& refs) {
  if (auto* s = plan.as<NodeScan>()) {
    auto it = refs.entries.find(s->variable);
    if (it == refs.entries.end() || it->second.is_all()) return plan;
    const auto& names = std::get<std::set<std::string>>(it->second.use);
    if (!s->projected_properties) {
      s->projected_properties = std::vector<std::string>(names.begin(), names.end());
    } else {
      s->projected_properties = intersect_property_lists(*s->projected_properties, names);
    }
    return plan;
  }
  rewrite_children(
      plan, [&](LogicalPlan c) { return push_down_property_projections(std::move(c), refs); },
      {.subqueries = true});
  return plan;
}

}  // namespace velk::plan::optimize
