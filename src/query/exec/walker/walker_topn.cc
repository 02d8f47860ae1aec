// ORDER BY, SKIP and LIMIT: count resolution, the input strategy (ordered
// index, limited run, full run), top-k or full sort, then the cut.

#include <algorithm>

#include "query/exec/eval.h"
#include "query/exec/values/ordering.h"
#include "query/exec/row.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::walker {

namespace {

ExecResult<uint64_t> resolve_count(const plan::RowCount& count, const Params& params, std::string_view label) {
  if (const auto* lit = std::get_if<plan::RowCount::Literal>(&count.value)) return lit->value;
  return map_get_required(std::get<plan::RowCount::Parameter>(count.value).name, params, label);
}

}  // namespace

ExecResult<std::optional<Rows>> top_n_from_ordered_index(const plan::LogicalPlan& input,
                                                         const std::vector<plan::SortKey>& keys, uint64_t k,
                                                         const ExecEnv& env) {
  if (keys.size() != 1 || keys.front().descending) return std::optional<Rows>();
  const auto* scan = input.as<plan::NodeScan>();
  if (!scan || !scan->label || !scan->predicates.empty()) return std::optional<Rows>();
  const auto* prop = keys.front().expr.as<ast::PropertyRef>();
  const auto* base = prop && prop->object ? prop->object->as<ast::Variable>() : nullptr;
  if (!base || base->ident.name != scan->variable) return std::optional<Rows>();

  auto ids = VELK_TRY(from_storage(env.snapshot.ordered_node_ids_by_string_property(*scan->label, prop->key.name, k, env.limits)));
  if (!ids) return std::optional<Rows>();
  auto nodes = VELK_TRY(from_storage(env.snapshot.batch_lookup_nodes(*scan->label, *ids, env.limits)));
  // Never a partial answer: an id without a live node sends the query to
  // the general path.
  for (const auto& n : nodes) {
    if (!n) return std::optional<Rows>();
  }
  Rows rows;
  rows.reserve(nodes.size());
  for (auto& n : nodes) {
    if (scan->projected_properties) {
      std::vector<PropertyMap::Entry> kept;
      for (const auto& entry : n->properties) {
        const auto& names = *scan->projected_properties;
        if (std::find(names.begin(), names.end(), entry.first) != names.end()) kept.push_back(entry);
      }
      n->properties = PropertyMap::from_entries(std::move(kept));
    }
    Row row;
    row.insert(scan->variable, node_value(std::move(*n)));
    rows.push_back(std::move(row));
  }
  return std::optional<Rows>(std::move(rows));
}

ExecResult<Rows> execute_top_n_operator(const plan::TopN& node, const ExecEnv& env, const Row* outer) {
  const uint64_t skip = VELK_TRY(resolve_count(node.skip, env.params, "SKIP"));
  const uint64_t limit = VELK_TRY(resolve_count(node.limit, env.params, "LIMIT"));
  const bool unlimited = limit == plan::kNoLimit;
  const uint64_t k = (unlimited || skip > plan::kNoLimit - limit) ? plan::kNoLimit : skip + limit;

  Rows rows;
  bool have_rows = false;
  if (!node.sort_keys.empty() && !unlimited) {
    if (auto indexed = VELK_TRY(top_n_from_ordered_index(*node.input, node.sort_keys, k, env))) {
      rows = std::move(*indexed);
      have_rows = true;
    }
  } else if (node.sort_keys.empty() && !unlimited) {
    rows = VELK_TRY(execute_plan_limited(*node.input, env, outer, k));
    have_rows = true;
  }
  if (!have_rows) rows = VELK_TRY(execute_plan(*node.input, env, outer));

  if (!node.sort_keys.empty()) {
    std::vector<bool> descending;
    std::vector<const ast::Expr*> exprs;
    for (const auto& key : node.sort_keys) {
      descending.push_back(key.descending);
      exprs.push_back(&key.expr);
    }
    SortKeyFn keys = expr::bind_sort_keys(std::move(exprs), env.params);
    if (k == plan::kNoLimit || k >= rows.size()) {
      VELK_TRY(execute_top_n(rows, descending, keys));
    } else {
      rows = VELK_TRY(execute_top_k(std::move(rows), descending, keys, k));
    }
  }

  if (skip >= rows.size()) return Rows{};
  const uint64_t available = rows.size() - skip;
  const uint64_t take = std::min<uint64_t>(available, limit);
  Rows out;
  out.reserve(std::min<uint64_t>(take, 64));
  for (uint64_t i = 0; i < take; ++i) out.push_back(std::move(rows[skip + i]));
  return out;
}

}  // namespace velk::exec::walker
