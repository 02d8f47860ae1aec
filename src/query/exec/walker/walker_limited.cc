// Row-limited execution for a LIMIT without ORDER BY, and the distinct
// far-end shortcut of a DISTINCT projection over a variable-length
// expansion.

#include <algorithm>

#include "query/exec/eval.h"
#include "query/exec/row.h"
#include "query/exec/walker/walker_expand.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::walker {

namespace {

ExecResult<Rows> limited_scan(const plan::NodeScan& scan, const ExecEnv& env, uint64_t budget) {
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
  auto nodes = VELK_TRY(from_storage(
      env.snapshot.read_projected_node_properties(label, scan.predicates, scan.projected_properties, budget, env.limits)));
  Rows out;
  out.reserve(nodes.size());
  for (auto& n : nodes) {
    Row row;
    row.insert(scan.variable, node_value(std::move(n)));
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<Value> index_form(const RuntimeValue& v) {
  if (auto* s = v.as_string()) return Value::str(*s);
  if (auto* i = v.as_integer()) return Value::i64(*i);
  if (auto* f = v.as_float()) return Value::f64(*f);
  if (auto* b = v.as_bool()) return Value::boolean(*b);
  if (auto* d = v.as_date()) return Value::date(d->days);
  if (auto* t = v.as_datetime()) return Value::datetime(t->micros);
  if (auto* b = v.as_bytes()) return Value::bytes(*b);
  return std::nullopt;
}

ExecResult<Rows> limited_lookup(const plan::NodeByPropertyValue& node, const ExecEnv& env, const Row* outer,
                                uint64_t budget) {
  const Snapshot& snap = env.snapshot;
  Rows input = VELK_TRY(execute_plan(*node.input, env, outer));
  expr::EvalContext ctx;
  Rows out;
  out.reserve(std::min<uint64_t>(input.size(), budget));
  for (const Row& row : input) {
    if (out.size() >= budget) break;
    RuntimeValue v = VELK_TRY(expr::evaluate_for_row(node.value, row, env.params, ctx));
    const uint64_t remaining = budget - out.size();
    std::vector<StoredNode> found;
    bool fallback = true;
    if (v.is_null()) {
      fallback = false;
    } else if (auto key = property_lookups_scan() ? std::nullopt : index_form(v)) {
      uint64_t cutoff = remaining;
      for (;;) {
        auto ids = VELK_TRY(from_storage(snap.indexed_node_ids_query_equal(node.label, node.property, *key,
                                                                           remaining, std::nullopt, cutoff)));
        if (ids.kind == IndexedNodeIds::Kind::Ids) {
          if (!node.label.empty()) {
            for (auto& n : VELK_TRY(from_storage(snap.batch_lookup_nodes(node.label, ids.ids)))) {
              if (n) found.push_back(std::move(*n));
            }
          } else {
            for (const NodeId& id : ids.ids) {
              if (auto n = VELK_TRY(from_storage(snap.lookup_node_by_id(id)))) found.push_back(std::move(*n));
            }
          }
          fallback = false;
          break;
        }
        if (ids.kind == IndexedNodeIds::Kind::NotIndexed) break;
        const uint64_t grown = cutoff >= (uint64_t{1} << 62) ? UINT64_MAX : cutoff * 4;
        if (grown <= cutoff) break;
        cutoff = grown;
      }
    }
    if (fallback) {
      found = VELK_TRY(nodes_by_property_value(snap, node.label, node.property, v));
      if (found.size() > remaining) found.resize(remaining);
    }
    for (auto& n : found) {
      Row copy = row;
      copy.insert(node.variable, node_value(std::move(n)));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

ExecResult<Rows> limited_expand(const plan::Expand& node, const ExecEnv& env, const Row* outer, uint64_t budget) {
  Rows input = VELK_TRY(execute_plan(*node.input, env, outer));
  ExpandSpec spec = VELK_TRY(prepare_expand(node, env));
  spec.row_limit = budget;
  return execute_expand(std::move(input), spec, env);
}

ExecResult<Rows> limited_dispatch(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer,
                                  uint64_t budget) {
  if (const auto* scan = plan.as<plan::NodeScan>()) return limited_scan(*scan, env, budget);
  if (const auto* lookup = plan.as<plan::NodeByPropertyValue>(); lookup && lookup->multiple) {
    return limited_lookup(*lookup, env, outer, budget);
  }
  if (const auto* expand = plan.as<plan::Expand>()) return limited_expand(*expand, env, outer, budget);
  if (const auto* project = plan.as<plan::Project>()) {
    if (!project->distinct) {
      Rows rows = VELK_TRY(execute_plan_limited(*project->input, env, outer, budget));
      return project_rows(rows, project->items, project->replace, env);
    }
    // The distinct shortcut runs without the budget: cutting its expansion
    // short could leave fewer distinct rows than the LIMIT asks for.
    if (auto rows = VELK_TRY(
            execute_distinct_targets(std::nullopt, *project->input, project->items, project->replace, env, outer))) {
      return std::move(*rows);
    }
  }
  return execute_plan(plan, env, outer);
}

}  // namespace

ExecResult<Rows> execute_plan_limited(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer,
                                      uint64_t budget) {
  VELK_TRY(check_deadline(env));
  Rows rows = VELK_TRY(limited_dispatch(plan, env, outer, budget));
  VELK_TRY(check_row_cap(env, rows.size()));
  return rows;
}

ExecResult<std::optional<Rows>> execute_distinct_targets(std::optional<uint64_t> budget,
                                                         const plan::LogicalPlan& input,
                                                         const std::vector<plan::ProjectionItem>& items, bool replace,
                                                         const ExecEnv& env, const Row* outer) {
  const plan::LogicalPlan* e_plan = &input;
  const std::vector<plan::SortKey>* sort_keys = nullptr;
  if (const auto* top = input.as<plan::TopN>(); top && !top->sort_keys.empty() &&
                                                  top->skip == plan::RowCount::literal(0) &&
                                                  top->limit == plan::RowCount::literal(plan::kNoLimit)) {
    if (budget) return std::optional<Rows>();
    e_plan = top->input.get();
    sort_keys = &top->sort_keys;
  }
  const auto* e = e_plan->as<plan::Expand>();
  if (!e || e->optional || e->to_bound || e->shortest != plan::kNotShortest || e->path_variable || !e->var_length) {
    return std::optional<Rows>();
  }
  plan::VarSet names;
  for (const auto& item : items) plan::collect_variables(item.expr, names);
  if (sort_keys) {
    for (const auto& k : *sort_keys) plan::collect_variables(k.expr, names);
  }
  if (names.empty()) return std::optional<Rows>();
  for (const auto& n : names) {
    if (n != e->to) return std::optional<Rows>();
  }
  ExpandSpec spec = VELK_TRY(prepare_expand(*e, env));
  const auto [min_hops, max_hops] = hop_bounds(spec.range);
  if (min_hops > 1 || (spec.range->max != ast::kUnboundedHops && spec.range->max < 2)) return std::optional<Rows>();
  (void)max_hops;

  Rows rows = VELK_TRY(execute_plan(*e->input, env, outer));
  spec.far_by_labels = false;
  spec.distinct_targets = true;
  spec.row_limit.reset();
  rows = VELK_TRY(execute_expand(std::move(rows), spec, env));
  if (sort_keys) {
    std::vector<bool> descending;
    std::vector<const ast::Expr*> exprs;
    for (const auto& key : *sort_keys) {
      descending.push_back(key.descending);
      exprs.push_back(&key.expr);
    }
    VELK_TRY(execute_top_n(rows, descending, expr::bind_sort_keys(std::move(exprs), env.params)));
  }
  Rows projected = VELK_TRY(project_rows(rows, items, replace, env));
  return std::optional<Rows>(dedup_rows(std::move(projected)));
}

}  // namespace velk::exec::walker
