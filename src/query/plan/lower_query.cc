// Lowering of one query's clause sequence, UNWIND, CALL and CALL subqueries.
#include <type_traits>

#include <fmt/format.h>

#include "query/plan/lower.h"

namespace velk::plan::lower {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Clang before 17 does not deduce aggregate template arguments.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

LogicalPlan or_empty(OptPlan& p) {
  if (!p) return LogicalPlan(Empty{});
  LogicalPlan out = std::move(*p);
  p.reset();
  return out;
}

OptPlan take(OptPlan& p) {
  OptPlan out = std::move(p);
  p.reset();
  return out;
}

std::string_view schema_command_message(const ast::ClauseKind& k) {
  switch (k.index()) {
    case 9: return "CREATE VECTOR INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan";
    case 10: return "CREATE FULLTEXT INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan";
    case 11: return "DROP VECTOR INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan";
    case 12: return "DROP INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan";
    case 13: return "CREATE CONSTRAINT is a schema command and must be the sole statement; it cannot be lowered to a query plan";
    case 14: return "CREATE INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan";
    case 15: return "SHOW CONSTRAINTS / SHOW INDEXES is a schema command and must be the sole statement; it cannot be lowered to a query plan";
    default: return {};
  }
}

const ast::Variable* bare_variable(const ast::ProjectionItem& item) { return item.expr.as<ast::Variable>(); }

bool is_correlated(const ast::Statement& body, const LowerScope& scope) {
  const auto& clauses = body.query.clauses;
  if (clauses.empty()) return false;
  const auto* with = clauses.front().as<ast::WithClause>();
  if (!with || with->projection.items.empty() || scope.bound.empty()) return false;
  for (const auto& item : with->projection.items) {
    if (const auto* v = bare_variable(item); v && scope.is_bound(v->ident.name)) return true;
  }
  return false;
}

LowerResult<LogicalPlan> lower_call_subquery(const ast::CallSubquery& call, OptPlan current, LowerScope& scope) {
  const ast::Statement& body = *call.statement;
  bool correlated = is_correlated(body, scope);
  LogicalPlan body_plan;
  std::vector<std::string> exports;
  if (correlated) {
    if (!body.unions.empty()) {
      return lower_fail(LowerErrorKind::UnsupportedFeature,
                        "a correlated CALL subquery (importing WITH) cannot use UNION yet", call.span);
    }
    const ast::Clause& with_clause = body.query.clauses.front();
    const ast::Projection& with = with_clause.as<ast::WithClause>()->projection;
    bool plain = !with.where_ && with.order_by.empty() && !with.skip && !with.limit && !with.distinct;
    for (const auto& item : with.items) plain = plain && !item.alias && bare_variable(item);
    if (!plain) {
      return lower_fail(LowerErrorKind::UnsupportedFeature,
                        "the importing WITH of a correlated CALL subquery may only list already-bound variables (no "
                        "aliases, WHERE, ORDER BY, SKIP, LIMIT or DISTINCT)",
                        with_clause.span());
    }
    LowerScope inner;
    std::vector<std::string> imports;
    for (const auto& item : with.items) {
      const std::string& name = bare_variable(item)->ident.name;
      if (!scope.is_bound(name)) {
        return lower_fail(LowerErrorKind::InvalidPattern,
                          "CALL subquery imports a variable that is not bound in the outer query", with_clause.span());
      }
      imports.push_back(name);
      inner.bind(name);
    }
    std::span<const ast::Clause> rest(body.query.clauses.data() + 1, body.query.clauses.size() - 1);
    body_plan = VELK_TRY(lower_single_query(rest, inner, LogicalPlan(Argument{imports}), call.span));
    exports = subquery_exports(body.query.clauses, body_plan);
  } else {
    body_plan = VELK_TRY(lower_union(body, false));
    const auto& clauses = body.query.clauses;
    if (!clauses.empty() && clauses.back().as<ast::ReturnClause>()) {
      VarSet names;
      body_plan.bound_variables(names);
      exports.assign(names.begin(), names.end());
    }
  }
  for (const auto& name : exports) scope.bind(name);
  if (!current) return body_plan;
  if (correlated) return LogicalPlan(Apply{box(std::move(*current)), box(std::move(body_plan))});
  return LogicalPlan(CrossProduct{box(std::move(*current)), box(std::move(body_plan))});
}

LowerResult<LogicalPlan> lower_call_procedure(const ast::CallProcedure& call, Span span, const OptPlan& current,
                                              LowerScope& scope) {
  if (current) return lower_fail(LowerErrorKind::InvalidPattern, "CALL must be the first clause in a query", span);
  CallProcedure out;
  out.namespace_ = call.namespace_;
  out.name = call.name;
  out.args = call.args;
  for (const auto& y : call.yield_items) {
    std::string output = y.alias ? y.alias->name : y.name.name;
    if (!scope.bind(output)) return double_binding(output, span);
    out.yields.emplace_back(y.name.name, std::move(output));
  }
  return LogicalPlan(std::move(out));
}

LowerResult<LogicalPlan> lower_unwind(const ast::UnwindClause& u, OptPlan& current, LowerScope& scope) {
  VELK_TRY(check_expr_bound(u.expr, scope));
  VELK_TRY(refuse_aggregates(u.expr));
  if (!scope.bind(u.alias.name)) return double_binding(u.alias.name, u.alias.span);
  return LogicalPlan(Unwind{box(or_empty(current)), u.expr, u.alias.name});
}

}  // namespace

std::unexpected<LowerError> double_binding(const std::string& name, Span span) {
  return lower_fail(LowerErrorKind::DoubleBinding, fmt::format("binding `{}` is already in scope", name), span);
}

LowerResult<LogicalPlan> lower_single_query(std::span<const ast::Clause> clauses, LowerScope& scope, OptPlan input,
                                            Span span) {
  OptPlan current = std::move(input);
  for (const ast::Clause& clause : clauses) {
    auto needs_input = [&]() -> LowerResult<LogicalPlan> {
      if (!current) {
        return lower_fail(LowerErrorKind::InvalidPattern, "this clause requires a preceding MATCH/WITH/UNWIND",
                          clause.span());
      }
      return or_empty(current);
    };
    LowerResult<LogicalPlan> next = std::visit(
        overloaded{
            [&](const ast::MatchClause& m) { return lower_match(m, take(current), scope); },
            [&](const ast::ReturnClause& r) -> LowerResult<LogicalPlan> {
              return lower_projection(r.projection, nullptr, or_empty(current), scope);
            },
            [&](const ast::WithClause& w) -> LowerResult<LogicalPlan> {
              return lower_projection(w.projection, w.projection.where_.get(), or_empty(current), scope);
            },
            [&](const ast::UnwindClause& u) { return lower_unwind(u, current, scope); },
            [&](const ast::CreateClause& c) { return lower_create(c, or_empty(current), scope); },
            [&](const ast::MergeClause& m) { return lower_merge(m, or_empty(current), scope); },
            [&](const ast::SetClause& s) -> LowerResult<LogicalPlan> {
              return lower_set(s, VELK_TRY(needs_input()), scope);
            },
            [&](const ast::RemoveClause& r) -> LowerResult<LogicalPlan> {
              return lower_remove(r, VELK_TRY(needs_input()), scope);
            },
            [&](const ast::DeleteClause& d) -> LowerResult<LogicalPlan> {
              return lower_delete(d, VELK_TRY(needs_input()), scope);
            },
            [&](const ast::ForeachClause& f) { return lower_foreach(f, or_empty(current), scope); },
            [&](const ast::CallSubquery& c) { return lower_call_subquery(c, take(current), scope); },
            [&](const ast::CallProcedure& c) { return lower_call_procedure(c, clause.span(), current, scope); },
            [&](const auto&) -> LowerResult<LogicalPlan> {
              return lower_fail(LowerErrorKind::UnsupportedFeature, std::string(schema_command_message(clause.kind)),
                                clause.span());
            },
        },
        clause.kind);
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  if (!current) return lower_fail(LowerErrorKind::InvalidPattern, "query produced no operators", span);
  return std::move(*current);
}

LowerResult<void> check_expr_bound(const Expr& e, const LowerScope& scope) {
  auto check = [&](const ast::Box<Expr>& b) -> LowerResult<void> {
    if (b) return check_expr_bound(*b, scope);
    return {};
  };
  return std::visit(
      [&](const auto& k) -> LowerResult<void> {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ast::Variable>) {
          if (!scope.is_bound(k.ident.name)) {
            return lower_fail(LowerErrorKind::BindingNotFound,
                              fmt::format("binding `{}` is not in scope", k.ident.name), k.ident.span);
          }
        } else if constexpr (std::is_same_v<T, ast::PropertyRef>) {
          return check(k.object);
        } else if constexpr (std::is_same_v<T, ast::IndexExpr>) {
          VELK_TRY(check(k.object));
          return check(k.index);
        } else if constexpr (std::is_same_v<T, ast::BinaryExpr> || std::is_same_v<T, ast::StringMatchExpr>) {
          VELK_TRY(check(k.lhs));
          return check(k.rhs);
        } else if constexpr (std::is_same_v<T, ast::InExpr>) {
          VELK_TRY(check(k.lhs));
          return check(k.list);
        } else if constexpr (std::is_same_v<T, ast::SliceExpr>) {
          VELK_TRY(check(k.object));
          VELK_TRY(check(k.from));
          return check(k.to);
        } else if constexpr (std::is_same_v<T, ast::UnaryExpr> || std::is_same_v<T, ast::IsNullExpr>) {
          return check(k.operand);
        } else if constexpr (std::is_same_v<T, ast::FunctionCall>) {
          for (const auto& a : k.args) VELK_TRY(check_expr_bound(a, scope));
        } else if constexpr (std::is_same_v<T, ast::CaseExpr>) {
          VELK_TRY(check(k.operand));
          for (const auto& w : k.whens) {
            VELK_TRY(check(w.when));
            VELK_TRY(check(w.then));
          }
          return check(k.else_);
        } else if constexpr (std::is_same_v<T, ast::ListExpr>) {
          for (const auto& a : k.items) VELK_TRY(check_expr_bound(a, scope));
        } else if constexpr (std::is_same_v<T, ast::MapLiteral>) {
          for (const auto& en : k.entries) VELK_TRY(check(en.value));
        } else if constexpr (std::is_same_v<T, ast::ListComprehension> || std::is_same_v<T, ast::QuantifierExpr>) {
          return check(k.list);
        } else if constexpr (std::is_same_v<T, ast::ReduceExpr>) {
          VELK_TRY(check(k.init));
          return check(k.list);
        }
        return {};
      },
      e.kind);
}

bool returns_rows(const ast::Query& query) {
  if (query.clauses.empty()) return false;
  const ast::Clause& last = query.clauses.back();
  if (last.as<ast::ReturnClause>() || last.as<ast::CallProcedure>()) return true;
  if (const auto* sub = last.as<ast::CallSubquery>()) return returns_rows(*sub->statement);
  return false;
}

bool returns_rows(const ast::Statement& statement) {
  if (!returns_rows(statement.query)) return false;
  for (const auto& u : statement.unions) {
    if (!returns_rows(u.query)) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> output_columns(std::span<const ast::Clause> clauses) {
  if (clauses.empty()) return std::nullopt;
  const ast::Clause& last = clauses.back();
  std::vector<std::string> out;
  if (const auto* r = last.as<ast::ReturnClause>()) {
    for (const auto& item : r->projection.items) out.push_back(item.alias ? item.alias->name : item.expr.to_string());
    return out;
  }
  if (const auto* c = last.as<ast::CallProcedure>(); c && !c->yield_items.empty()) {
    for (const auto& y : c->yield_items) out.push_back(y.alias ? y.alias->name : y.name.name);
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> subquery_exports(std::span<const ast::Clause> clauses, const LogicalPlan& plan) {
  if (clauses.empty() || !clauses.back().as<ast::ReturnClause>()) return {};
  VarSet names;
  plan.bound_variables(names);
  return {names.begin(), names.end()};
}

}  // namespace velk::plan::lower
