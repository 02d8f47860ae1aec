// ORDER BY, SKIP and LIMIT over the leaves of a factorised input: sort keys
// from a row of only the variables they read, the bounded top-k or the
// stable full sort of the row executor, and full rows only for the leaves
// that are returned.

#include <algorithm>

#include "query/exec/eval.h"
#include "query/exec/values/ordering.h"
#include "query/exec/walker/factor_ops.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::factor {

namespace {

ExecResult<uint64_t> resolve_count(const plan::RowCount& count, const Params& params, std::string_view label) {
  if (const auto* lit = std::get_if<plan::RowCount::Literal>(&count.value)) return lit->value;
  return map_get_required(std::get<plan::RowCount::Parameter>(count.value).name, params, label);
}

// The input in one of the row executor's ways: an ordered index, a limited
// run, or a full run here.
ExecResult<FactorizedResult> top_n_input(const plan::TopN& node, bool unlimited, uint64_t k, const ExecEnv& env,
                                         const Row* outer) {
  if (!node.sort_keys.empty() && !unlimited) {
    if (auto indexed = VELK_TRY(walker::top_n_from_ordered_index(*node.input, node.sort_keys, k, env))) {
      return FactorizedResult::from_rows(std::move(*indexed));
    }
  } else if (node.sort_keys.empty() && !unlimited) {
    return FactorizedResult::from_rows(VELK_TRY(walker::execute_plan_limited(*node.input, env, outer, k)));
  }
  return execute(*node.input, env, outer);
}

}  // namespace

ExecResult<FactorizedResult> top_n(const plan::TopN& node, const ExecEnv& env, const Row* outer) {
  const uint64_t skip = VELK_TRY(resolve_count(node.skip, env.params, "SKIP"));
  const uint64_t limit = VELK_TRY(resolve_count(node.limit, env.params, "LIMIT"));
  const bool unlimited = limit == plan::kNoLimit;
  const uint64_t k = (unlimited || skip > plan::kNoLimit - limit) ? plan::kNoLimit : skip + limit;
  FactorizedResult input = VELK_TRY(top_n_input(node, unlimited, k, env, outer));

  // Positions in input.leaves, in selection order.
  std::vector<size_t> order;
  if (node.sort_keys.empty()) {
    for (size_t i = 0; i < input.leaves.size(); ++i) order.push_back(i);
  } else {
    std::vector<bool> descending;
    std::vector<const ast::Expr*> exprs;
    plan::VarSet referenced;
    for (const auto& key : node.sort_keys) {
      descending.push_back(key.descending);
      exprs.push_back(&key.expr);
      plan::collect_variables(key.expr, referenced);
    }
    walker::SortKeyFn keys_of = expr::bind_sort_keys(std::move(exprs), env.params);
    auto keys_at = [&](size_t i) {
      return keys_of(FactorizedResult::row_of(input.tuples, input.leaves[i], referenced));
    };
    if (k != plan::kNoLimit && k > 0 && k < input.leaves.size()) {
      // The selector carries rows; each carries only its leaf's position.
      walker::TopKSelector selector(descending, k, input.leaves.size());
      for (size_t i = 0; i < input.leaves.size(); ++i) {
        Row position;
        position.insert("", RuntimeValue::integer(static_cast<int64_t>(i)));
        selector.push(VELK_TRY(keys_at(i)), std::move(position));
      }
      for (const Row& r : std::move(selector).finish()) order.push_back(static_cast<size_t>(*r.get("")->as_integer()));
    } else {
      auto shared = std::make_shared<const std::vector<bool>>(std::move(descending));
      std::vector<TopNEntry> entries;
      entries.reserve(input.leaves.size());
      for (size_t i = 0; i < input.leaves.size(); ++i) entries.push_back(TopNEntry{VELK_TRY(keys_at(i)), shared, i, Row{}});
      stable_merge_sort(entries, [](const TopNEntry& a, const TopNEntry& b) {
        return order_by_compare(a, b) == Ordering::Less;
      });
      for (const auto& e : entries) order.push_back(static_cast<size_t>(e.seq));
    }
  }

  std::vector<Row> rows;
  if (skip < order.size()) {
    const uint64_t take = std::min<uint64_t>(order.size() - skip, limit);
    rows.reserve(static_cast<size_t>(take));
    for (uint64_t i = 0; i < take; ++i) {
      rows.push_back(FactorizedResult::row_at(input.tuples, input.leaves[order[skip + i]]));
    }
  }
  return FactorizedResult::from_rows(std::move(rows));
}

}  // namespace velk::exec::factor
