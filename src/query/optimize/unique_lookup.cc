#include "query/optimize/unique_lookup.h"

#include <map>

#include "core/result.h"
#include "query/optimize/walk.h"
#include "query/plan/predicates.h"

namespace velk::plan::unique_lookup {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool mentions_no_variable(const Expr& e) {
  VarSet v;
  mentioned_variables(e, v);
  return v.empty();
}

bool is_id_call(const Expr& e, const std::string& variable) {
  const auto* f = e.as<ast::FunctionCall>();
  if (!f || f->args.size() != 1) return false;
  std::string name;
  for (size_t i = 0; i < f->name.size(); ++i) {
    if (i) name += '.';
    name += f->name[i].name;
  }
  name = lower_ascii(std::move(name));
  if (name != "id" && name != "elementid") return false;
  const auto* v = f->args[0].as<ast::Variable>();
  return v && v->ident.name == variable;
}

// Rebuilds the AND tree without the removed leaves; `pos` numbers leaves.
std::optional<Expr> remove_walk(const Expr& e, const std::set<size_t>& positions, size_t& pos) {
  if (const auto* b = e.as<ast::BinaryExpr>(); b && b->op == ast::BinaryOp::And) {
    auto l = remove_walk(*b->lhs, positions, pos);
    auto r = remove_walk(*b->rhs, positions, pos);
    if (l && r) {
      return Expr(ast::BinaryExpr{ast::BinaryOp::And, ast::Box<Expr>(std::move(*l)), ast::Box<Expr>(std::move(*r))},
                  e.span);
    }
    return l ? std::move(l) : std::move(r);
  }
  if (positions.count(pos++)) return std::nullopt;
  return e;
}

LogicalPlan with_residual(LogicalPlan lookup, std::optional<Expr> residual) {
  if (!residual) return lookup;
  return LogicalPlan(Filter{box(std::move(lookup)), std::move(*residual)});
}

LogicalPlan rewrite(LogicalPlan plan, const PlannerStatistics& stats);

// Filter directly over a bare scan.
std::optional<LogicalPlan> rewrite_scan_filter(const Filter& f, const NodeScan& scan, const PlannerStatistics& stats) {
  auto candidate = find_property_lookup(f.predicate, scan.variable, scan.label, stats, nullptr);
  if (candidate && !candidate->multiple) return build_property_lookup(std::move(*candidate), scan.variable);
  if (scan.label) {
    if (auto t = find_tuple_lookup(f.predicate, scan.variable, *scan.label, stats)) {
      NodeByPropertyTuple node{box(LogicalPlan(Empty{})), *scan.label, scan.variable, std::move(t->properties),
                               std::move(t->values)};
      return with_residual(LogicalPlan(std::move(node)), std::move(t->residual));
    }
  }
  if (candidate) return build_property_lookup(std::move(*candidate), scan.variable);
  if (auto id = find_id_lookup(f.predicate, scan.variable)) {
    return LogicalPlan(NodeById{box(LogicalPlan(Empty{})), scan.label, scan.variable, std::move(*id)});
  }
  return std::nullopt;
}

LogicalPlan rewrite(LogicalPlan plan, const PlannerStatistics& stats) {
  if (auto* f = plan.as<Filter>()) {
    if (is_bare_scan(*f->input)) {
      if (auto r = rewrite_scan_filter(*f, *f->input->as<NodeScan>(), stats)) return std::move(*r);
    } else if (auto* cp = f->input->as<CrossProduct>(); cp && is_bare_scan(*cp->right)) {
      const NodeScan& scan = *cp->right->as<NodeScan>();
      VarSet outer;
      cp->left->bound_variables(outer);
      if (auto c = find_property_lookup(f->predicate, scan.variable, scan.label, stats, &outer)) {
        VELK_ASSERT(f->input->as<CrossProduct>(),
                    "internal error: entered unreachable code: correlated lookup was matched as CrossProduct");
        LogicalPlan left = rewrite(std::move(*cp->left), stats);
        NodeByPropertyValue node{box(std::move(left)), std::move(c->label), scan.variable, std::move(c->property),
                                 std::move(c->value), c->multiple};
        return with_residual(LogicalPlan(std::move(node)), std::move(c->residual));
      }
    }
  }
  optimize::rewrite_children(
      plan, [&](LogicalPlan c) { return rewrite(std::move(c), stats); }, {.subqueries = true});
  return plan;
}

}  // namespace

bool is_bare_scan(const LogicalPlan& plan) {
  const auto* s = plan.as<NodeScan>();
  return s && s->predicates.empty() && !s->projected_properties;
}

std::optional<std::pair<std::string, Expr>> match_property_equality(const Expr& conjunct, const std::string& variable) {
  const auto* b = conjunct.as<ast::BinaryExpr>();
  if (!b || b->op != ast::BinaryOp::Eq) return std::nullopt;
  auto key_of = [&](const Expr& side) -> const std::string* {
    const auto* p = side.as<ast::PropertyRef>();
    if (!p) return nullptr;
    const auto* v = p->object->as<ast::Variable>();
    return v && v->ident.name == variable ? &p->key.name : nullptr;
  };
  if (const std::string* k = key_of(*b->lhs)) return std::make_pair(*k, *b->rhs);
  if (const std::string* k = key_of(*b->rhs)) return std::make_pair(*k, *b->lhs);
  return std::nullopt;
}

std::optional<Expr> remove_conjuncts(const Expr& predicate, const std::set<size_t>& positions) {
  size_t pos = 0;
  return remove_walk(predicate, positions, pos);
}

std::optional<PropertyLookup> find_property_lookup(const Expr& predicate, const std::string& variable,
                                                   const std::optional<std::string>& label,
                                                   const PlannerStatistics& statistics, const VarSet* outer) {
  std::vector<const Expr*> conjuncts;
  collect_conjunct_refs(predicate, conjuncts);
  std::optional<PropertyLookup> best;
  size_t best_pos = 0;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    auto m = match_property_equality(*conjuncts[i], variable);
    if (!m) continue;
    VarSet mentioned;
    mentioned_variables(m->second, mentioned);
    if (outer ? !is_subset(mentioned, *outer) : !mentioned.empty()) continue;
    bool multiple;
    std::string cand_label;
    if (label) {
      const PropertyStatistics* p = statistics.property(*label, m->first);
      if (!p || !(p->unique || p->indexed)) continue;
      multiple = !p->unique;
      cand_label = *label;
    } else {
      bool any = false;
      for (const auto& [name, l] : statistics.labels) {
        const PropertyStatistics* p = l.property(m->first);
        if (p && (p->unique || p->indexed)) {
          any = true;
          break;
        }
      }
      if (!any) continue;
      multiple = true;
    }
    if (!best || (best->multiple && !multiple)) {
      best = PropertyLookup{std::move(cand_label), std::move(m->first), std::move(m->second), multiple, std::nullopt};
      best_pos = i;
    }
  }
  if (best) best->residual = remove_conjuncts(predicate, {best_pos});
  return best;
}

std::optional<TupleLookup> find_tuple_lookup(const Expr& predicate, const std::string& variable,
                                             const std::string& label, const PlannerStatistics& statistics) {
  std::vector<const Expr*> conjuncts;
  collect_conjunct_refs(predicate, conjuncts);
  std::map<std::string, std::pair<Expr, size_t>> recorded;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    auto m = match_property_equality(*conjuncts[i], variable);
    if (!m || !mentions_no_variable(m->second)) continue;
    recorded.try_emplace(std::move(m->first), std::move(m->second), i);
  }
  if (recorded.size() < 2) return std::nullopt;

  auto covered = [&](const std::string& on_label, const std::vector<std::string>& props) {
    if (on_label != label || props.empty()) return false;
    for (const auto& p : props) {
      if (!recorded.count(p)) return false;
    }
    return true;
  };
  const std::vector<std::string>* chosen = nullptr;
  for (const Constraint& c : statistics.constraints) {
    if (covered(c.label, c.properties) && (!chosen || c.properties.size() > chosen->size())) chosen = &c.properties;
  }
  if (!chosen) {
    for (const IndexDef& d : statistics.indexes) {
      if (d.properties.size() >= 2 && covered(d.label, d.properties) && (!chosen || d.properties.size() > chosen->size())) {
        chosen = &d.properties;
      }
    }
  }
  if (!chosen) return std::nullopt;
  TupleLookup out;
  std::set<size_t> used;
  for (const auto& p : *chosen) {
    auto it = recorded.find(p);
    VELK_ASSERT(it != recorded.end(), "no entry found for key");
    out.properties.push_back(p);
    out.values.push_back(it->second.first);
    used.insert(it->second.second);
  }
  out.residual = remove_conjuncts(predicate, used);
  return out;
}

std::optional<Expr> find_id_lookup(const Expr& predicate, const std::string& variable) {
  const auto* b = predicate.as<ast::BinaryExpr>();
  if (!b || b->op != ast::BinaryOp::Eq) return std::nullopt;
  const Expr* other = nullptr;
  if (is_id_call(*b->lhs, variable)) {
    other = b->rhs.get();
  } else if (is_id_call(*b->rhs, variable)) {
    other = b->lhs.get();
  }
  // A value read from a row cannot drive a lookup that starts from nothing.
  if (!other || !mentions_no_variable(*other)) return std::nullopt;
  return *other;
}

LogicalPlan build_property_lookup(PropertyLookup lookup, const std::string& variable) {
  NodeByPropertyValue node{box(LogicalPlan(Empty{})), std::move(lookup.label), variable, std::move(lookup.property),
                           std::move(lookup.value), lookup.multiple};
  return with_residual(LogicalPlan(std::move(node)), std::move(lookup.residual));
}

LogicalPlan rewrite_unique_lookups(LogicalPlan plan, const PlannerStatistics& statistics) {
  return rewrite(std::move(plan), statistics);
}

}  // namespace velk::plan::unique_lookup
