// WHERE predicates: plain conjuncts become one Filter; pattern predicates and
// EXISTS subqueries are hoisted into SemiApply subplans.
#include <fmt/format.h>

#include "query/plan/expr_util.h"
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

// Rewrites pattern predicates below `e` in place; `locals` are the names
// that enclosing comprehensions bind, which a sub-plan cannot see, and
// `dropped` (when set) the names a projection no longer carries.
LowerResult<void> hoist_in(Expr& e, LogicalPlan& plan, LowerScope& scope, const VarSet& locals,
                           const VarSet* dropped = nullptr) {
  if (is_hoistable(e)) {
    VarSet mentioned;
    mentioned_variables(e, mentioned);
    for (const auto& name : locals) {
      if (mentioned.count(name)) {
        return lower_fail(LowerErrorKind::UnsupportedFeature,
                          fmt::format("a pattern predicate cannot use the comprehension variable `{}`", name), e.span);
      }
    }
    if (dropped) {
      for (const auto& name : mentioned) {
        if (!scope.is_bound(name) && dropped->count(name)) {
          return lower_fail(LowerErrorKind::InvalidPattern,
                            fmt::format("`{}` is not a projected column; a pattern predicate sorting grouped or "
                                        "DISTINCT rows reads only the projected columns",
                                        name),
                            e.span);
        }
      }
    }
    LogicalPlan sub = VELK_TRY(lower_hoisted(e, scope));
    // Existence needs one row of the sub-plan.
    LogicalPlan one(TopN{box(std::move(sub)), {}, RowCount::literal(0), RowCount::literal(1)});
    std::string name = fmt::format(" exists{}", scope.next_hidden++);
    const Span span = e.span;
    plan = LogicalPlan(PatternList{box(std::move(plan)), box(std::move(one)), Expr(ast::Literal{true}, span), name});
    std::vector<Expr> args;
    args.push_back(make_variable(name, span));
    e = Expr(ast::BinaryExpr{ast::BinaryOp::Gt, ast::Box<Expr>(make_call("size", std::move(args), span)),
                             ast::Box<Expr>(Expr(ast::Literal{int64_t{0}}, span))},
             span);
    return {};
  }
  auto one = [&](ast::Box<Expr>& b, const VarSet& names) -> LowerResult<void> {
    if (b) VELK_TRY(hoist_in(*b, plan, scope, names, dropped));
    return {};
  };
  auto with = [&](std::initializer_list<const ast::Ident*> ids) {
    VarSet out = locals;
    for (const ast::Ident* id : ids) out.insert(id->name);
    return out;
  };
  return std::visit(
      [&](auto& k) -> LowerResult<void> {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ast::PropertyRef>) {
          return one(k.object, locals);
        } else if constexpr (std::is_same_v<T, ast::IndexExpr>) {
          VELK_TRY(one(k.object, locals));
          return one(k.index, locals);
        } else if constexpr (std::is_same_v<T, ast::SliceExpr>) {
          VELK_TRY(one(k.object, locals));
          VELK_TRY(one(k.from, locals));
          return one(k.to, locals);
        } else if constexpr (std::is_same_v<T, ast::UnaryExpr> || std::is_same_v<T, ast::IsNullExpr>) {
          return one(k.operand, locals);
        } else if constexpr (std::is_same_v<T, ast::BinaryExpr> || std::is_same_v<T, ast::StringMatchExpr>) {
          VELK_TRY(one(k.lhs, locals));
          return one(k.rhs, locals);
        } else if constexpr (std::is_same_v<T, ast::InExpr>) {
          VELK_TRY(one(k.lhs, locals));
          return one(k.list, locals);
        } else if constexpr (std::is_same_v<T, ast::FunctionCall> || std::is_same_v<T, ast::ListExpr>) {
          auto& items = [&]() -> std::vector<Expr>& {
            if constexpr (std::is_same_v<T, ast::FunctionCall>) {
              return k.args;
            } else {
              return k.items;
            }
          }();
          for (auto& a : items) VELK_TRY(hoist_in(a, plan, scope, locals, dropped));
        } else if constexpr (std::is_same_v<T, ast::CaseExpr>) {
          VELK_TRY(one(k.operand, locals));
          for (auto& w : k.whens) {
            VELK_TRY(one(w.when, locals));
            VELK_TRY(one(w.then, locals));
          }
          return one(k.else_, locals);
        } else if constexpr (std::is_same_v<T, ast::MapLiteral>) {
          for (auto& en : k.entries) VELK_TRY(one(en.value, locals));
        } else if constexpr (std::is_same_v<T, ast::ListComprehension>) {
          VELK_TRY(one(k.list, locals));
          const VarSet inner = with({&k.variable});
          VELK_TRY(one(k.where_, inner));
          return one(k.map, inner);
        } else if constexpr (std::is_same_v<T, ast::QuantifierExpr>) {
          VELK_TRY(one(k.list, locals));
          return one(k.predicate, with({&k.variable}));
        } else if constexpr (std::is_same_v<T, ast::ReduceExpr>) {
          VELK_TRY(one(k.init, locals));
          VELK_TRY(one(k.list, locals));
          return one(k.expr, with({&k.accumulator, &k.variable}));
        }
        return {};
      },
      e.kind);
}

}  // namespace

LowerResult<Expr> hoist_pattern_predicates(const Expr& e, LogicalPlan& plan, LowerScope& scope) {
  Expr out = e.clone();
  VELK_TRY(hoist_in(out, plan, scope, VarSet{}));
  return out;
}

LowerResult<Expr> hoist_over_columns(const Expr& e, LogicalPlan& plan, LowerScope& scope, const VarSet& columns) {
  Expr out = e.clone();
  VarSet before = std::move(scope.bound);
  scope.bound = columns;
  LowerResult<void> done = hoist_in(out, plan, scope, VarSet{}, &before);
  scope.bound = std::move(before);
  VELK_TRY(done);
  return out;
}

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

LowerResult<LogicalPlan> attach_where(LogicalPlan input, const Expr& predicate, LowerScope& scope) {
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
      // Pattern predicates deeper in the conjunct (under OR, in a function)
      // become per-row results of their own sub-plans.
      residual.push_back(VELK_TRY(hoist_pattern_predicates(c, plan, scope)));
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
