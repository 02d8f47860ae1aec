#include "query/optimize/hash_join.h"

#include <cmath>

#include "query/cost/cardinality.h"
#include "query/optimize/walk.h"
#include "query/plan/predicates.h"

namespace velk::plan::optimize {

namespace {

// Reads at least one variable, and only variables of `side`.
bool reads_only(const Expr& e, const VarSet& side) {
  VarSet v;
  mentioned_variables(e, v);
  return !v.empty() && is_subset(v, side);
}

// True when the left input should move to the right: a strictly larger or
// not-a-number estimate.
bool left_is_larger(const LogicalPlan& left, const LogicalPlan& right, const PlannerStatistics& stats, bool nan_swaps) {
  const double l = cardinality::estimate_plan(left, stats).rows;
  const double r = cardinality::estimate_plan(right, stats).rows;
  if (std::isnan(l) || std::isnan(r)) return nan_swaps;
  return l > r;
}

void swap_sides(PlanBox& left, PlanBox& right, std::vector<JoinKey>& keys) {
  std::swap(left, right);
  for (auto& k : keys) std::swap(k.first, k.second);
}

}  // namespace

LogicalPlan plan_hash_join_node(LogicalPlan node, const PlannerStatistics& statistics) {
  auto* f = node.as<Filter>();
  auto* cp = f ? f->input->as<CrossProduct>() : nullptr;
  if (!cp) return node;
  VarSet lv, rv;
  cp->left->bound_variables(lv);
  cp->right->bound_variables(rv);
  std::vector<Expr> terms;
  split_conjuncts(f->predicate, terms);
  std::vector<JoinKey> keys;
  std::vector<Expr> residual;
  for (auto& t : terms) {
    auto* b = t.as<ast::BinaryExpr>();
    if (b && b->op == ast::BinaryOp::Eq) {
      if (reads_only(*b->lhs, lv) && reads_only(*b->rhs, rv)) {
        keys.push_back(JoinKey{std::move(*b->lhs), std::move(*b->rhs)});
        continue;
      }
      if (reads_only(*b->lhs, rv) && reads_only(*b->rhs, lv)) {
        keys.push_back(JoinKey{std::move(*b->rhs), std::move(*b->lhs)});
        continue;
      }
    }
    residual.push_back(std::move(t));
  }
  if (keys.empty()) return node;
  HashJoin join{std::move(cp->left), std::move(cp->right), std::move(keys), conjoin(std::move(residual))};
  if (left_is_larger(*join.left, *join.right, statistics, true)) swap_sides(join.left, join.right, join.keys);
  return LogicalPlan(std::move(join));
}

LogicalPlan plan_hash_joins(LogicalPlan plan, const PlannerStatistics& statistics) {
  rewrite_children(plan, [&](LogicalPlan c) { return plan_hash_joins(std::move(c), statistics); });
  return plan_hash_join_node(std::move(plan), statistics);
}

LogicalPlan order_hash_join_sides(LogicalPlan plan, const PlannerStatistics& statistics) {
  rewrite_children(
      plan, [&](LogicalPlan c) { return order_hash_join_sides(std::move(c), statistics); }, {.subqueries = true});
  if (auto* j = plan.as<HashJoin>()) {
    if (left_is_larger(*j->left, *j->right, statistics, false)) swap_sides(j->left, j->right, j->keys);
  }
  return plan;
}

}  // namespace velk::plan::optimize
