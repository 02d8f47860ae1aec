// The entry of lowering: one statement with its UNION branches.
#include <fmt/format.h>

#include "query/plan/lower.h"

namespace velk::plan::lower {

namespace {

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

LowerResult<LogicalPlan> lower_union(const ast::Statement& statement, bool top_level) {
  const ast::Query& first = statement.query;
  bool rows = returns_rows(first);
  for (const auto& part : statement.unions) {
    if (returns_rows(part.query) != rows) {
      return lower_fail(LowerErrorKind::InvalidUnion,
                        "UNION branches must either all expose result rows or all be write-only", statement.span);
    }
  }
  if (rows) {
    if (auto first_columns = output_columns(first.clauses)) {
      for (const auto& part : statement.unions) {
        auto columns = output_columns(part.query.clauses);
        if (!columns || *columns == *first_columns) continue;
        return lower_fail(LowerErrorKind::InvalidUnion,
                          fmt::format("UNION branches must return the same column names in the same order: first "
                                      "branch returns [{}], a later branch returns [{}]",
                                      join_names(*first_columns), join_names(*columns)),
                          part.query.span);
      }
    }
  }
  LowerScope scope;
  LogicalPlan plan = VELK_TRY(lower_single_query(first.clauses, scope, std::nullopt, first.span));
  bool dedup = false;
  for (const auto& part : statement.unions) {
    LowerScope branch_scope;
    LogicalPlan right = VELK_TRY(lower_single_query(part.query.clauses, branch_scope, std::nullopt, part.query.span));
    plan = LogicalPlan(Union{box(std::move(plan)), box(std::move(right)), part.all});
    dedup = dedup || !part.all;
  }
  if (dedup) plan = LogicalPlan(Distinct{box(std::move(plan))});
  if (top_level && !rows && plan.contains_writes()) return LogicalPlan(DiscardResult{box(std::move(plan))});
  return plan;
}

}  // namespace velk::plan::lower
