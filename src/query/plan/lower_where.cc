// WHERE predicates: plain conjuncts become one Filter; pattern predicates and
// EXISTS subqueries are hoisted into SemiApply subplans.
#include "query/plan/lower.h"
#include "query/plan/predicates.h"

namespace velk::plan::lower {

namespace {

bool is_hoistable(const Expr& e) { return e.as<ast::ExistsSubquery>() || e.as<ast::PatternPredicate>(); }

LowerResult<LogicalPlan> lower_hoisted(const Expr& e, const LowerScope& scope) {
  LowerScope sub;
  sub.bound = scope.bound;
  OptPlan input = outer_argument(e, scope);
  if (const auto* ex = e.as<ast::ExistsSubquery>()) return lower_match(ex->match, std::move(input), sub);
  const auto& chain = e.as<ast::PatternPredicate>()->chain;
  return lower_pattern_chain(chain, std::move(input), false, kNotShortest, sub);
}

}  // namespace

// The subplan starts from every outer variable the predicate mentions, so a
// pattern that joins two bound nodes, or a body filter on an outer variable,
// reads them from the outer row.
OptPlan outer_argument(const Expr& e, const LowerScope& scope) {
  VarSet mentioned;
  mentioned_variables(e, mentioned);
  Argument arg;
  for (const auto& name : mentioned) {
    if (scope.is_bound(name)) arg.variables.push_back(name);
  }
  if (arg.variables.empty()) return std::nullopt;
  return LogicalPlan(std::move(arg));
}

std::vector<Expr> collect_conjuncts(const Expr& predicate) {
  std::vector<Expr> out;
  split_conjuncts(predicate, out);
  return out;
}

LowerResult<LogicalPlan> attach_where(LogicalPlan input, const Expr& predicate, const LowerScope& scope) {
  VELK_TRY(refuse_aggregates(predicate));
  LogicalPlan plan = std::move(input);
  std::vector<Expr> residual;
  for (Expr& c : collect_conjuncts(predicate)) {
    const Expr* hoisted = nullptr;
    bool anti = false;
    if (is_hoistable(c)) {
      hoisted = &c;
    } else if (const auto* u = c.as<ast::UnaryExpr>(); u && u->op == ast::UnaryOp::Not && is_hoistable(*u->operand)) {
      hoisted = u->operand.get();
      anti = true;
    }
    if (!hoisted) {
      residual.push_back(std::move(c));
      continue;
    }
    LogicalPlan subplan = VELK_TRY(lower_hoisted(*hoisted, scope));
    plan = LogicalPlan(SemiApply{box(std::move(plan)), box(std::move(subplan)), anti});
  }
  if (auto joined = conjoin(std::move(residual))) {
    plan = LogicalPlan(Filter{box(std::move(plan)), std::move(*joined)});
  }
  return plan;
}

}  // namespace velk::plan::lower
