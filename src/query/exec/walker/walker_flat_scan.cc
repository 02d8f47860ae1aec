#include "query/exec/walker/walker_flat_scan.h"

#include <functional>

#include "query/exec/eval.h"
#include "query/exec/row.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"

namespace velk::exec::walker {

namespace {

// Nodes between deadline checks.
constexpr uint64_t kCheckEvery = 1024;

// The scan under `input` and the filters above it, bottom first; nothing
// when the rows must be whole: the scan reads every property (an expression
// may read the node itself, its labels included), a write may read them, or
// a row cap counts the scan's rows.
const plan::NodeScan* flat_scan(const plan::LogicalPlan& input, const ExecEnv& env,
                                std::vector<const plan::Filter*>& filters) {
  const plan::LogicalPlan* at = &input;
  while (const auto* f = at->as<plan::Filter>()) {
    filters.insert(filters.begin(), f);
    at = f->input.get();
  }
  const auto* scan = at->as<plan::NodeScan>();
  if (!scan || !scan->projected_properties || env.context.write_operator_flag || current_row_cap(env)) return nullptr;
  return scan;
}

using RowConsumer = std::function<ExecResult<void>(const Row&)>;

// Runs the scan, hands every row that passes the filters to `consume`. The
// row is the same object each time, refilled in place.
ExecResult<void> visit_rows(const plan::NodeScan& scan, const std::vector<const plan::Filter*>& filters,
                            const ExecEnv& env, const RowConsumer& consume) {
  Row row;
  row.insert(scan.variable, RuntimeValue::node(NodeValue{}));
  NodeValue& node = *row.get_mut(scan.variable)->as_node_mut();
  expr::EvalContext ctx;
  uint64_t seen = 0;
  std::optional<ExecError> failed;
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
  auto visited = env.snapshot.visit_node_properties(
      label, scan.projected_properties, scan.predicates, env.limits,
      [&](const NodeId& id, PropertyMap& properties) -> StorageResult<bool> {
        auto step = [&]() -> ExecResult<void> {
          if (++seen % kCheckEvery == 0) VELK_TRY(check_deadline(env));
          node.id = id;
          refill_properties(node.properties, properties);
          for (const plan::Filter* f : filters) {
            RuntimeValue v = VELK_TRY(expr::evaluate_for_row(f->predicate, row, env.params, ctx));
            const bool* b = v.as_bool();
            if (!b || !*b) return {};
          }
          return consume(row);
        };
        if (auto r = step(); !r) {
          failed = std::move(r.error());
          return false;
        }
        return true;
      });
  if (failed) return std::unexpected(std::move(*failed));
  if (!visited) return std::unexpected(ExecError(std::move(visited).error()));
  return {};
}

}  // namespace

ExecResult<std::optional<Rows>> execute_flat_aggregate(const plan::Aggregate& node, const ExecEnv& env) {
  std::vector<const plan::Filter*> filters;
  const plan::NodeScan* scan = flat_scan(*node.input, env, filters);
  if (!scan) return std::optional<Rows>();
  AggregateItems items = aggregate_items(node, env);
  GroupedAggregation groups(std::move(items.keys), std::move(items.aggregates));
  VELK_TRY(visit_rows(*scan, filters, env, [&](const Row& row) { return groups.add(row); }));
  return std::optional<Rows>(VELK_TRY(std::move(groups).finish()));
}

ExecResult<std::optional<Rows>> execute_flat_project(const plan::Project& node, const ExecEnv& env) {
  if (node.distinct || !node.replace) return std::optional<Rows>();
  std::vector<const plan::Filter*> filters;
  const plan::NodeScan* scan = flat_scan(*node.input, env, filters);
  if (!scan) return std::optional<Rows>();
  std::vector<Projection> projections;
  projections.reserve(node.items.size());
  for (const auto& item : node.items) {
    projections.push_back(Projection{item.alias, expr::bind_expression(item.expr, env.params)});
  }
  Rows out;
  HeldRows held(env);
  VELK_TRY(visit_rows(*scan, filters, env, [&](const Row& row) -> ExecResult<void> {
    Row next;
    next.reserve(projections.size());
    for (const auto& p : projections) next.insert(p.alias, VELK_TRY(p.eval(row)));
    out.push_back(std::move(next));
    return held.grown(out);
  }));
  return std::optional<Rows>(std::move(out));
}

}  // namespace velk::exec::walker
