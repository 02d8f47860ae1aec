#include "query/optimize/filter_pushdown.h"

#include "query/plan/predicates.h"

namespace velk::plan::optimize {

namespace {

VarSet variables_of(const Expr& e) {
  VarSet v;
  mentioned_variables(e, v);
  return v;
}

bool shares(const VarSet& a, const VarSet& b) {
  for (const auto& n : a) {
    if (b.count(n)) return true;
  }
  return false;
}

LogicalPlan place_above(LogicalPlan node, std::vector<Expr> terms) {
  auto predicate = conjoin(std::move(terms));
  if (!predicate) return node;
  return LogicalPlan(Filter{box(std::move(node)), std::move(*predicate)});
}

// `v.key` -> key.
const std::string* property_of(const Expr& e, const std::string& variable) {
  const auto* p = e.as<ast::PropertyRef>();
  if (!p) return nullptr;
  const auto* v = p->object->as<ast::Variable>();
  return v && v->ident.name == variable ? &p->key.name : nullptr;
}

std::optional<PredicateValue> literal_value(const Expr& e) {
  const auto* l = e.as<ast::Literal>();
  if (!l) return std::nullopt;
  using S = StatScalar;
  if (const auto* i = std::get_if<int64_t>(&l->value)) return S{S::Int64{*i}};
  if (const auto* d = std::get_if<double>(&l->value)) return S{S::Float64{*d}};
  if (const auto* s = std::get_if<std::string>(&l->value)) return S{S::Utf8{*s}};
  if (const auto* b = std::get_if<bool>(&l->value)) return S{S::Bool{*b}};
  return std::nullopt;  // null
}

std::optional<Predicate::Op> comparison_op(ast::BinaryOp op, bool property_on_left) {
  using O = Predicate::Op;
  switch (op) {
    case ast::BinaryOp::Eq: return O::Eq;
    case ast::BinaryOp::Lt: return property_on_left ? O::Lt : O::Gt;
    case ast::BinaryOp::Gt: return property_on_left ? O::Gt : O::Lt;
    case ast::BinaryOp::Le: return property_on_left ? O::Le : O::Ge;
    case ast::BinaryOp::Ge: return property_on_left ? O::Ge : O::Le;
    default: return std::nullopt;
  }
}

// Splits terms by a predicate on their variable sets: (go below, stay above).
template <class F>
std::pair<std::vector<Expr>, std::vector<Expr>> split(std::vector<Expr> terms, F&& goes_below) {
  std::pair<std::vector<Expr>, std::vector<Expr>> out;
  for (auto& t : terms) (goes_below(variables_of(t)) ? out.first : out.second).push_back(std::move(t));
  return out;
}

LogicalPlan push(LogicalPlan plan, std::vector<Expr> pending);

// The single-input node binds `names`: terms free of them go below.
template <class N>
LogicalPlan binder(N node, std::vector<Expr> pending, const VarSet& names) {
  auto [below, above] = split(std::move(pending), [&](const VarSet& v) { return !shares(v, names); });
  *node.input = push(std::move(*node.input), std::move(below));
  return place_above(LogicalPlan(std::move(node)), std::move(above));
}

template <class N>
LogicalPlan barrier(N node, std::vector<Expr> pending) {
  *node.input = push(std::move(*node.input), {});
  return place_above(LogicalPlan(std::move(node)), std::move(pending));
}

LogicalPlan push(LogicalPlan plan, std::vector<Expr> pending) {
  return std::visit(
      [&](auto& node) -> LogicalPlan {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Filter>) {
          split_conjuncts(node.predicate, pending);
          return push(std::move(*node.input), std::move(pending));
        } else if constexpr (std::is_same_v<T, NodeScan>) {
          std::vector<Expr> above;
          for (auto& t : pending) {
            if (auto p = term_to_predicate(t, node.variable)) {
              node.predicates.push_back(std::move(*p));
            } else {
              above.push_back(std::move(t));
            }
          }
          return place_above(LogicalPlan(std::move(node)), std::move(above));
        } else if constexpr (std::is_same_v<T, NodeById> || std::is_same_v<T, NodeByPropertyValue> ||
                             std::is_same_v<T, NodeByPropertyTuple>) {
          const VarSet names{node.variable};
          return binder(std::move(node), std::move(pending), names);
        } else if constexpr (std::is_same_v<T, Expand>) {
          VarSet names{node.to};
          if (node.rel_variable) names.insert(*node.rel_variable);
          if (node.path_variable) names.insert(*node.path_variable);
          return binder(std::move(node), std::move(pending), names);
        } else if constexpr (std::is_same_v<T, Unwind> || std::is_same_v<T, PatternList>) {
          const VarSet names{node.alias};
          return binder(std::move(node), std::move(pending), names);
        } else if constexpr (std::is_same_v<T, Project>) {
          VarSet passthrough;
          for (const auto& c : node.items) {
            if (const auto* v = c.expr.template as<ast::Variable>(); v && v->ident.name == c.alias) {
              passthrough.insert(c.alias);
            }
          }
          auto [below, above] =
              split(std::move(pending), [&](const VarSet& v) { return is_subset(v, passthrough); });
          *node.input = push(std::move(*node.input), std::move(below));
          return place_above(LogicalPlan(std::move(node)), std::move(above));
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          VarSet keys, outputs;
          for (const auto& k : node.group_keys) {
            if (const auto* v = k.expr.template as<ast::Variable>(); v && v->ident.name == k.alias) keys.insert(k.alias);
          }
          for (const auto& a : node.aggregates) outputs.insert(a.alias);
          // Without grouping keys the aggregate yields a row even from no
          // input, so a constant term must stay above it.
          const bool grouped = !node.group_keys.empty();
          auto [below, above] = split(std::move(pending), [&](const VarSet& v) {
            if (v.empty()) return grouped;
            return is_subset(v, keys) && !shares(v, outputs);
          });
          *node.input = push(std::move(*node.input), std::move(below));
          return place_above(LogicalPlan(std::move(node)), std::move(above));
        } else if constexpr (std::is_same_v<T, CrossProduct> || std::is_same_v<T, HashJoin>) {
          VarSet lv, rv;
          node.left->bound_variables(lv);
          node.right->bound_variables(rv);
          std::vector<Expr> left, right, above;
          for (auto& t : pending) {
            const VarSet v = variables_of(t);
            const bool l = shares(v, lv), r = shares(v, rv);
            if (l && !r) {
              left.push_back(std::move(t));
            } else if (r && !l) {
              right.push_back(std::move(t));
            } else {
              above.push_back(std::move(t));
            }
          }
          *node.left = push(std::move(*node.left), std::move(left));
          *node.right = push(std::move(*node.right), std::move(right));
          return place_above(LogicalPlan(std::move(node)), std::move(above));
        } else if constexpr (std::is_same_v<T, HashSemiJoin>) {
          VarSet lv;
          node.left->bound_variables(lv);
          auto [below, above] = split(std::move(pending), [&](const VarSet& v) { return is_subset(v, lv); });
          *node.left = push(std::move(*node.left), std::move(below));
          return place_above(LogicalPlan(std::move(node)), std::move(above));
        } else if constexpr (std::is_same_v<T, Union>) {
          VarSet lv, rv, both;
          node.left->bound_variables(lv);
          node.right->bound_variables(rv);
          for (const auto& n : lv) {
            if (rv.count(n)) both.insert(n);
          }
          auto [below, above] = split(std::move(pending), [&](const VarSet& v) { return is_subset(v, both); });
          std::vector<Expr> copies = below;
          *node.left = push(std::move(*node.left), std::move(copies));
          *node.right = push(std::move(*node.right), std::move(below));
          return place_above(LogicalPlan(std::move(node)), std::move(above));
        } else if constexpr (std::is_same_v<T, SemiApply>) {
          *node.input = push(std::move(*node.input), std::move(pending));
          return LogicalPlan(std::move(node));
        } else if constexpr (std::is_same_v<T, TopN> || std::is_same_v<T, Distinct> ||
                             std::is_same_v<T, DiscardResult> || std::is_same_v<T, Apply> ||
                             std::is_same_v<T, Create> || std::is_same_v<T, Merge> || std::is_same_v<T, Set> ||
                             std::is_same_v<T, Remove> || std::is_same_v<T, Delete> || std::is_same_v<T, Foreach>) {
          return barrier(std::move(node), std::move(pending));
        } else {
          return place_above(LogicalPlan(std::move(node)), std::move(pending));
        }
      },
      plan.node);
}

}  // namespace

std::optional<Predicate> term_to_predicate(const Expr& term, const std::string& variable) {
  if (const auto* n = term.as<ast::IsNullExpr>()) {
    const std::string* key = property_of(*n->operand, variable);
    if (!key) return std::nullopt;
    return Predicate{n->negated ? Predicate::Op::IsNotNull : Predicate::Op::IsNull, *key, {}};
  }
  if (const auto* in = term.as<ast::InExpr>()) {
    const std::string* key = property_of(*in->lhs, variable);
    const auto* list = in->list->as<ast::ListExpr>();
    if (!key || !list) return std::nullopt;
    Predicate p{Predicate::Op::In, *key, {}};
    for (const auto& item : list->items) {
      auto v = literal_value(item);
      if (!v) return std::nullopt;
      p.values.push_back(std::move(*v));
    }
    return p;
  }
  if (const auto* b = term.as<ast::BinaryExpr>()) {
    const std::string* key = property_of(*b->lhs, variable);
    const bool on_left = key != nullptr;
    if (!key) key = property_of(*b->rhs, variable);
    if (!key) return std::nullopt;
    auto v = literal_value(on_left ? *b->rhs : *b->lhs);
    auto op = comparison_op(b->op, on_left);
    if (!v || !op) return std::nullopt;
    return Predicate{*op, *key, {std::move(*v)}};
  }
  return std::nullopt;
}

LogicalPlan push_down_filters(LogicalPlan plan, std::vector<Expr> pending) {
  return push(std::move(plan), std::move(pending));
}

}  // namespace velk::plan::optimize
