#pragma once

// The operator bodies the plan walker dispatches to, one family per file.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "query/exec/eval_context.h"
#include "query/exec/functions/aggregates.h"
#include "query/exec/walker/walker.h"

namespace velk::exec::walker {

using Rows = std::vector<Row>;

ExecResult<Rows> execute_node_scan(const plan::NodeScan& scan, const ExecEnv& env);
ExecResult<Rows> execute_node_by_id(const plan::NodeById& node, Rows input, const ExecEnv& env);
ExecResult<Rows> execute_node_by_property_value(const plan::NodeByPropertyValue& node, Rows input,
                                                const ExecEnv& env);
ExecResult<Rows> execute_node_by_property_tuple(const plan::NodeByPropertyTuple& node, Rows input,
                                                const ExecEnv& env);
ExecResult<Rows> execute_edge_type_count(const plan::EdgeTypeCount& node, const ExecEnv& env);
// Lookups by a query value: strings through the text lookups, numbers,
// Bool, Date, DateTime and Bytes through the indexes (numbers of both kinds
// under the query equality), anything else, or what no index covers, by a
// scan compared with the query equality. NULL finds nothing.
// VELKDB_PROPERTY_LOOKUP_SCAN=1 sends every lookup by value or tuple to the
// scan: the road whose answers the indexes must reproduce.
bool property_lookups_scan();
ExecResult<std::optional<StoredNode>> node_by_property_value(const Snapshot& snap, std::string_view label,
                                                             std::string_view property, const RuntimeValue& value);
ExecResult<std::vector<StoredNode>> nodes_by_property_value(const Snapshot& snap, std::string_view label,
                                                            std::string_view property, const RuntimeValue& value);

// Joins and correlated sub-plans (walker_join.cc).
ExecResult<Rows> execute_cross_product(const plan::CrossProduct& node, const ExecEnv& env, const Row* outer);
// A cross product under zero or more filters (outermost first).
struct FilteredProduct {
  std::vector<const plan::Filter*> filters;
  const plan::CrossProduct* product = nullptr;
};
// Nothing unless `plan` is a cross product under filters only, and no row cap
// is in force (the cap is tested on the whole product before it is walked).
std::optional<FilteredProduct> filtered_product(const plan::LogicalPlan& plan, const ExecEnv& env);
// Hands each row of the product that passes its filters to `visit`, in the
// product's order, without making the rows that fail: each pair is built in
// one reused row, valid only during the call.
using ProductVisit = std::function<ExecResult<void>(const Row&)>;
ExecResult<void> visit_product(const FilteredProduct& product, const ExecEnv& env, const Row* outer,
                               const ProductVisit& visit);
ExecResult<Rows> execute_hash_join(const plan::HashJoin& node, const ExecEnv& env, const Row* outer);
ExecResult<Rows> execute_hash_semi_join(const plan::HashSemiJoin& node, const ExecEnv& env, const Row* outer);
ExecResult<Rows> execute_argument(const plan::Argument& node, const Row* outer);
ExecResult<Rows> execute_semi_apply(const plan::SemiApply& node, const ExecEnv& env, const Row* outer);
ExecResult<Rows> execute_apply(const plan::Apply& node, const ExecEnv& env, const Row* outer);
ExecResult<Rows> execute_pattern_list(const plan::PatternList& node, const ExecEnv& env, const Row* outer);

// The bodies of the correlated operators over input rows already run,
// shared by both executors; sub-plans run in the row executor.
ExecResult<Rows> semi_apply_rows(const plan::SemiApply& node, Rows input, const ExecEnv& env);
ExecResult<Rows> apply_rows(const plan::Apply& node, const Rows& input, const ExecEnv& env);
ExecResult<Rows> pattern_list_rows(const plan::PatternList& node, Rows input, const ExecEnv& env);
// A row's join key: the key values' encodings, each behind its length; none
// when a value is NULL. `first` evaluates the first expression of each pair.
ExecResult<std::optional<std::string>> join_key(const std::vector<plan::JoinKey>& keys, bool first, const Row& row,
                                                const ExecEnv& env, expr::EvalContext& ctx);

// Ordering and paging (walker_topn.cc).
ExecResult<Rows> execute_top_n_operator(const plan::TopN& node, const ExecEnv& env, const Row* outer);
// Rows of the first k nodes of a label in a string property's order, or
// nothing when the shape or the index does not allow it.
ExecResult<std::optional<Rows>> top_n_from_ordered_index(const plan::LogicalPlan& input,
                                                         const std::vector<plan::SortKey>& keys, uint64_t k,
                                                         const ExecEnv& env);

// The exact scan, similarity and top-k a VectorSearch stands for
// (walker_vector.cc).
ExecResult<Rows> execute_vector_search(const plan::VectorSearch& node, const ExecEnv& env, const Row* outer);
// A CALL's rows, with the yielded nodes that later steps read given their
// labels and properties.
ExecResult<Rows> execute_call_procedure(const plan::CallProcedure& node, const ExecEnv& env);

// Shortcuts (walker_limited.cc, walker_count.cc).
// Declines (nothing) unless the input is a variable-length expansion read
// for its far ends only.
ExecResult<std::optional<Rows>> execute_distinct_targets(std::optional<uint64_t> budget,
                                                         const plan::LogicalPlan& input,
                                                         const std::vector<plan::ProjectionItem>& items, bool replace,
                                                         const ExecEnv& env, const Row* outer);
ExecResult<std::optional<Rows>> execute_node_count(const plan::Aggregate& node, const ExecEnv& env);
// Declines unless the aggregate is a lone count(*) over a cross product or an
// expansion; counts those without holding their rows.
ExecResult<std::optional<Rows>> execute_streamed_count(const plan::Aggregate& node, const ExecEnv& env,
                                                       const Row* outer);

// Row operators shared by the executors (walker.cc).
ExecResult<Rows> unwind_rows(const plan::Unwind& node, const Rows& rows, const ExecEnv& env);
ExecResult<Rows> project_rows(const Rows& rows, const std::vector<plan::ProjectionItem>& items, bool replace,
                              const ExecEnv& env);
ExecResult<Rows> aggregate_rows(Rows rows, const plan::Aggregate& node, const ExecEnv& env);
ExecResult<Rows> filter_rows(Rows rows, const plan::Filter& node, const ExecEnv& env);
// The grouping items and aggregates of an Aggregate, bound to the parameters.
struct AggregateItems {
  std::vector<GroupingItem> keys;
  std::vector<AggregateItem> aggregates;
};
AggregateItems aggregate_items(const plan::Aggregate& node, const ExecEnv& env);

// Fetches the first error of a storage result as an ExecError.
template <class T>
ExecResult<T> from_storage(StorageResult<T> r) {
  if (!r) return std::unexpected(ExecError(std::move(r).error()));
  return std::move(*r);
}

}  // namespace velk::exec::walker
