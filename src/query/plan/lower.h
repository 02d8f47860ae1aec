#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "query/exec/query_error.h"
#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

// Lowering of the syntax tree of one statement into a LogicalPlan.
namespace velk::plan::lower {

using ast::Span;
using exec::LowerError;
using exec::LowerErrorKind;

template <class T>
using LowerResult = Result<T, LowerError>;
using OptPlan = std::optional<LogicalPlan>;

// The lowering state threaded through the clauses of one query.
struct LowerScope {
  VarSet bound;
  // Numbers the " anon{}" names of named-path elements.
  uint64_t next_anon = 0;
  // The MATCH clause being lowered: its relationship steps still to come and
  // the hidden entries of those already lowered (see Expand::rel_key).
  size_t match_steps_left = 0;
  std::vector<std::string> match_rel_keys;
  // Numbers hidden row entries (relationship records, predicate results).
  uint64_t next_hidden = 0;

  bool is_bound(const std::string& name) const { return bound.count(name) > 0; }
  // True when the name was not bound before.
  bool bind(const std::string& name) { return bound.insert(name).second; }
};

inline std::unexpected<LowerError> lower_fail(LowerErrorKind kind, std::string message, Span span) {
  return std::unexpected(LowerError{std::move(message), span, kind});
}
std::unexpected<LowerError> double_binding(const std::string& name, Span span);

// ---- the query and its clause sequence ----

LowerResult<LogicalPlan> lower_single_query(std::span<const ast::Clause> clauses, LowerScope& scope, OptPlan input,
                                            Span span);
LowerResult<void> check_expr_bound(const Expr& e, const LowerScope& scope);
bool returns_rows(const ast::Query& query);
bool returns_rows(const ast::Statement& statement);
std::optional<std::vector<std::string>> output_columns(std::span<const ast::Clause> clauses);
std::vector<std::string> subquery_exports(std::span<const ast::Clause> clauses, const LogicalPlan& plan);

// ---- MATCH patterns ----

LowerResult<LogicalPlan> lower_match(const ast::MatchClause& match, OptPlan input, LowerScope& scope);
LowerResult<LogicalPlan> lower_pattern_part(const ast::PathPattern& pattern, OptPlan input, bool optional,
                                            uint8_t shortest, LowerScope& scope);
LowerResult<LogicalPlan> lower_pattern_chain(const ast::PatternChain& chain, OptPlan input, bool optional,
                                             uint8_t shortest, LowerScope& scope);
std::string fresh_alias(const LowerScope& scope);
LogicalPlan cross_join(OptPlan current, LogicalPlan next);
LogicalPlan property_equals(LogicalPlan input, const std::string& variable, const ast::Ident& key, const Expr& value,
                            Span span);
Expr label_test(const std::string& variable, const ast::Ident& label, Span span);
Expr label_disjunction(const std::string& variable, const std::vector<ast::Ident>& labels, Span span);
LogicalPlan apply_label_filters(LogicalPlan input, const std::string& variable, const ast::NodePattern& node);
LogicalPlan attach_path_variable(LogicalPlan plan, const std::string& name);

// ---- WHERE ----

LowerResult<LogicalPlan> attach_where(LogicalPlan input, const Expr& predicate, LowerScope& scope);
// Replaces each pattern predicate and EXISTS subquery inside `e` by a test of
// a hidden entry that a PatternList over `plan` fills per row from at most
// one row of the predicate's sub-plan.
LowerResult<Expr> hoist_pattern_predicates(const Expr& e, LogicalPlan& plan, LowerScope& scope);
// The same over rows that carry only `columns` (grouped or DISTINCT rows);
// a predicate naming a variable the projection dropped fails.
LowerResult<Expr> hoist_over_columns(const Expr& e, LogicalPlan& plan, LowerScope& scope, const VarSet& columns);
std::vector<Expr> collect_conjuncts(const Expr& predicate);
// The Argument a nested pattern's subplan starts from: every outer-bound
// variable the expression mentions, in byte order; none when it mentions none.
OptPlan outer_argument(const Expr& e, const LowerScope& scope);

// ---- aggregates ----

LowerResult<std::optional<AggregateCall>> aggregate_call(const Expr& e);
LowerResult<Expr> split_aggregates(const Expr& e, std::vector<AggregateItem>& aggregates);
bool references_aggregate(const Expr& e);
// `e` with every sub-expression shaped like a grouping key's expression read
// from that key's column instead, as the grouped rows hold only the keys.
Expr replace_grouping_keys(const Expr& e, const std::vector<std::pair<const Expr*, std::string>>& keys);
// The first aggregate call anywhere in `e`, or null.
const Expr* find_aggregate_call(const Expr& e);
// Fails when `e` holds an aggregate call anywhere (WHERE, write values).
LowerResult<void> refuse_aggregates(const Expr& e);

// ---- WITH / RETURN ----

// `where` is the WITH's predicate; RETURN passes none.
LowerResult<LogicalPlan> lower_projection(const ast::Projection& projection, const Expr* where, LogicalPlan input,
                                          LowerScope& scope);
LowerResult<RowCount> lower_row_count(const Expr* e, uint64_t default_value);
void replace_scope_with_columns(LowerScope& scope, const std::vector<std::string>& columns);

// ---- writes ----

using PropertyParts = std::pair<PropertyInits, std::optional<Expr>>;

LowerResult<LogicalPlan> lower_create(const ast::CreateClause& clause, LogicalPlan input, LowerScope& scope);
LowerResult<LogicalPlan> lower_merge(const ast::MergeClause& clause, LogicalPlan input, LowerScope& scope);
LowerResult<LogicalPlan> lower_set(const ast::SetClause& clause, LogicalPlan input, LowerScope& scope);
LowerResult<LogicalPlan> lower_remove(const ast::RemoveClause& clause, LogicalPlan input, LowerScope& scope);
LowerResult<LogicalPlan> lower_delete(const ast::DeleteClause& clause, LogicalPlan input, LowerScope& scope);
LowerResult<LogicalPlan> lower_foreach(const ast::ForeachClause& clause, LogicalPlan input, LowerScope& scope);
LowerResult<void> lower_create_pattern(const ast::PathPattern& pattern, std::vector<CreateItem>& items,
                                       LowerScope& scope);
LowerResult<std::string> lower_create_node(const ast::NodePattern& node, std::vector<CreateItem>& items,
                                           LowerScope& scope);
PropertyParts lower_pattern_properties(const ast::PropertySource& properties);
LowerResult<SetItem> lower_set_item(const ast::SetItem& item, const LowerScope& scope);

// ---- UNION ----

// The entry of lowering; `top_level` is false for the body of a CALL subquery.
LowerResult<LogicalPlan> lower_union(const ast::Statement& statement, bool top_level);

}  // namespace velk::plan::lower
