// The plan walker: entry, dispatch over the plan variants, the limit checks
// around every operator, and the operators that transform one input.

#include "query/exec/walker/walker.h"

#include <fmt/format.h>

#include "core/env.h"
#include "core/profile.h"
#include "query/exec/functions/aggregates.h"
#include "query/exec/eval.h"
#include "query/exec/row.h"
#include "query/exec/walker/factor.h"
#include "query/exec/walker/walker_expand.h"
#include "query/exec/walker/walker_flat_scan.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"
#include "query/exec/walker/walker_stream.h"
#include "query/procedures/call_procedure.h"

namespace velk::exec::walker {

namespace {

constexpr std::string_view kMultiwayRefused =
    "MultiwayJoin requires the factorised executor; set VELKDB_FACTORIZE=1 (RFC-024)";

std::vector<Projection> bind_projections(const std::vector<plan::ProjectionItem>& items, const ExecEnv& env) {
  std::vector<Projection> projections;
  projections.reserve(items.size());
  for (const auto& item : items) projections.push_back(Projection{item.alias, expr::bind_expression(item.expr, env.params)});
  return projections;
}

ExecResult<Rows> run_input(const plan::PlanBox& input, const ExecEnv& env, const Row* outer) {
  return execute_plan(*input, env, outer);
}

ExecResult<Rows> execute_filter(const plan::Filter& node, const ExecEnv& env, const Row* outer) {
  return filter_rows(VELK_TRY(run_input(node.input, env, outer)), node, env);
}

// Over a cross product only the pairs that pass are made.
ExecResult<Rows> execute_filtered_product(const FilteredProduct& product, const ExecEnv& env, const Row* outer) {
  Rows out;
  HeldRows held(env);
  VELK_TRY(visit_product(product, env, outer, [&](const Row& row) -> ExecResult<void> {
    out.push_back(row);
    return held.grown(out);
  }));
  return out;
}

ExecResult<Rows> execute_project(const plan::Project& node, const ExecEnv& env, const Row* outer) {
  if (auto rows = VELK_TRY(execute_flat_project(node, env))) return std::move(*rows);
  if (node.distinct) {
    if (auto rows = VELK_TRY(execute_distinct_targets(std::nullopt, *node.input, node.items, node.replace, env, outer))) {
      return std::move(*rows);
    }
  }
  Rows projected;
  if (auto product = filtered_product(*node.input, env)) {
    // Each passing pair is projected where it stands, never copied whole.
    const std::vector<Projection> projections = bind_projections(node.items, env);
    HeldRows held(env);
    VELK_TRY(visit_product(*product, env, outer, [&](const Row& row) -> ExecResult<void> {
      projected.push_back(VELK_TRY(eval_row(row, projections, node.replace)));
      return held.grown(projected);
    }));
  } else {
    Rows rows = VELK_TRY(run_input(node.input, env, outer));
    projected = VELK_TRY(project_rows(rows, node.items, node.replace, env));
  }
  if (node.distinct) return dedup_rows(std::move(projected));
  return projected;
}

ExecResult<Rows> execute_unwind(const plan::Unwind& node, const ExecEnv& env, const Row* outer) {
  return unwind_rows(node, VELK_TRY(run_input(node.input, env, outer)), env);
}

}  // namespace

ExecResult<Rows> unwind_rows(const plan::Unwind& node, const Rows& rows, const ExecEnv& env) {
  expr::EvalContext ctx;
  Rows out;
  HeldRows held(env);
  for (const Row& row : rows) {
    RuntimeValue v = VELK_TRY(expr::evaluate_for_row(node.expr, row, env.params, ctx));
    if (v.is_null()) continue;
    const auto* items = v.as_list();
    if (!items) return std::unexpected(ExecError::runtime(fmt::format("UNWIND requires a list; got {}", v.type_name())));
    for (const auto& item : *items) {
      Row copy = row;
      copy.insert(node.alias, item);
      out.push_back(std::move(copy));
      VELK_TRY(held.grown(out));
    }
  }
  return out;
}

namespace {

ExecResult<Rows> execute_expand_operator(const plan::Expand& node, const ExecEnv& env, const Row* outer) {
  Rows rows = VELK_TRY(run_input(node.input, env, outer));
  ExpandSpec spec = VELK_TRY(prepare_expand(node, env));
  return execute_expand(std::move(rows), spec, env);
}

ExecResult<Rows> dispatch(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer) {
  return std::visit(
      [&](const auto& node) -> ExecResult<Rows> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, plan::NodeScan>) {
          return execute_node_scan(node, env);
        } else if constexpr (std::is_same_v<T, plan::NodeById>) {
          return execute_node_by_id(node, VELK_TRY(run_input(node.input, env, outer)), env);
        } else if constexpr (std::is_same_v<T, plan::NodeByPropertyValue>) {
          return execute_node_by_property_value(node, VELK_TRY(run_input(node.input, env, outer)), env);
        } else if constexpr (std::is_same_v<T, plan::NodeByPropertyTuple>) {
          return execute_node_by_property_tuple(node, VELK_TRY(run_input(node.input, env, outer)), env);
        } else if constexpr (std::is_same_v<T, plan::Expand>) {
          return execute_expand_operator(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::Filter>) {
          if (auto product = filtered_product(plan, env)) return execute_filtered_product(*product, env, outer);
          return execute_filter(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::Project>) {
          return execute_project(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::DiscardResult>) {
          VELK_TRY(run_input(node.input, env, outer));
          return Rows{};
        } else if constexpr (std::is_same_v<T, plan::Aggregate>) {
          if (auto counted = VELK_TRY(execute_node_count(node, env))) return std::move(*counted);
          if (auto counted = VELK_TRY(execute_streamed_count(node, env, outer))) return std::move(*counted);
          if (auto grouped = VELK_TRY(execute_flat_aggregate(node, env))) return std::move(*grouped);
          if (auto grouped = VELK_TRY(execute_streamed_aggregate(node, env, outer))) return std::move(*grouped);
          return aggregate_rows(VELK_TRY(run_input(node.input, env, outer)), node, env);
        } else if constexpr (std::is_same_v<T, plan::TopN>) {
          return execute_top_n_operator(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::Distinct>) {
          return dedup_rows(VELK_TRY(run_input(node.input, env, outer)));
        } else if constexpr (std::is_same_v<T, plan::Union>) {
          Rows left = VELK_TRY(execute_plan(*node.left, env, outer));
          Rows right = VELK_TRY(execute_plan(*node.right, env, outer));
          extend_rows(left, std::move(right));
          return node.all ? std::move(left) : dedup_rows(std::move(left));
        } else if constexpr (std::is_same_v<T, plan::Unwind>) {
          return execute_unwind(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::Empty>) {
          return Rows{Row{}};
        } else if constexpr (std::is_same_v<T, plan::CrossProduct>) {
          return execute_cross_product(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::HashJoin>) {
          return execute_hash_join(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::HashSemiJoin>) {
          return execute_hash_semi_join(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::Argument>) {
          return execute_argument(node, outer);
        } else if constexpr (std::is_same_v<T, plan::SemiApply>) {
          return execute_semi_apply(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::Apply>) {
          return execute_apply(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::PatternList>) {
          return execute_pattern_list(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::MultiwayJoin>) {
          return std::unexpected(ExecError::runtime(std::string(kMultiwayRefused)));
        } else if constexpr (std::is_same_v<T, plan::EdgeTypeCount>) {
          return execute_edge_type_count(node, env);
        } else if constexpr (std::is_same_v<T, plan::VectorSearch>) {
          return execute_vector_search(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::CallProcedure>) {
          return execute_call_procedure(node, env);
        } else {
          // Create, Merge, Set, Remove, Delete, Foreach.
          return std::unexpected(write_operators_refused());
        }
      },
      plan.node);
}

}  // namespace

ExecResult<Rows> execute_call_procedure(const plan::CallProcedure& node, const ExecEnv& env) {
  // Yielded nodes read only for their ids come without their properties.
  procedure::CallReads reads;
  reads.bounded_only = env.context.bounded_only;
  for (const auto& [name, alias] : node.yields) {
    if (env.context.id_only_variables.contains(alias)) reads.ids_only.insert(name);
  }
  Rows rows = VELK_TRY(procedure::call_procedure(node, env.snapshot, env.params, env.limits, reads));
  std::set<std::string> read = env.context.referenced_variables_on;
  read.insert(env.context.result_node_variables.begin(), env.context.result_node_variables.end());
  for (const auto& alias : env.context.id_only_variables) read.erase(alias);
  VELK_TRY(load_nodes_by_id(rows, read, env.snapshot, env.limits));
  return rows;
}

ExecResult<Rows> project_rows(const Rows& rows, const std::vector<plan::ProjectionItem>& items, bool replace,
                              const ExecEnv& env) {
  return eval_row_expressions(rows, bind_projections(items, env), replace);
}

ExecResult<Rows> filter_rows(Rows rows, const plan::Filter& node, const ExecEnv& env) {
  expr::EvalContext ctx;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    RuntimeValue v = VELK_TRY(expr::evaluate_for_row(node.predicate, rows[i], env.params, ctx));
    const bool* b = v.as_bool();
    if (!b || !*b) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return rows;
}

AggregateItems aggregate_items(const plan::Aggregate& node, const ExecEnv& env) {
  using aggregate::Function;
  std::vector<GroupingItem> keys;
  for (const auto& k : node.group_keys) keys.push_back(GroupingItem{k.alias, expr::bind_expression(k.expr, env.params)});
  std::vector<AggregateItem> aggregates;
  for (const auto& a : node.aggregates) {
    AggregateItem item;
    item.alias = a.alias;
    std::visit(
        [&](const auto& call) {
          using C = std::decay_t<decltype(call)>;
          if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
            item.fn = call.expr ? Function::Count : Function::CountStar;
            item.distinct = call.distinct;
            if (call.expr) item.arg = expr::bind_expression(*call.expr, env.params);
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Sum>) {
            item.fn = Function::Sum;
            item.distinct = call.distinct;
            item.arg = expr::bind_expression(call.expr, env.params);
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Avg>) {
            item.fn = Function::Avg;
            item.distinct = call.distinct;
            item.arg = expr::bind_expression(call.expr, env.params);
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Min>) {
            item.fn = Function::Min;
            item.arg = expr::bind_expression(call.expr, env.params);
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Max>) {
            item.fn = Function::Max;
            item.arg = expr::bind_expression(call.expr, env.params);
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Collect>) {
            item.fn = Function::Collect;
            item.distinct = call.distinct;
            item.arg = expr::bind_expression(call.expr, env.params);
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::StDev>) {
            item.fn = call.population ? Function::StDevP : Function::StDev;
            item.distinct = call.distinct;
            item.arg = expr::bind_expression(call.expr, env.params);
          } else {
            item.fn = call.continuous ? Function::PercentileCont : Function::PercentileDisc;
            item.arg = expr::bind_expression(call.value, env.params);
            item.percentile = expr::bind_expression(call.percentile, env.params);
          }
        },
        a.call.kind);
    aggregates.push_back(std::move(item));
  }
  return AggregateItems{std::move(keys), std::move(aggregates)};
}

ExecResult<Rows> aggregate_rows(Rows rows, const plan::Aggregate& node, const ExecEnv& env) {
  AggregateItems items = aggregate_items(node, env);
  return execute_aggregate(std::move(rows), items.keys, items.aggregates);
}

ExecError write_operators_refused() {
  return ExecError::runtime("write operators require execute_write(plan, &mut WriterSession, params)");
}


ExecResult<const Row*> require_outer_row(const Row* outer) {
  if (!outer) {
    return std::unexpected(
        ExecError::runtime("Argument operator requires an outer row from a containing SemiApply / PatternList"));
  }
  return outer;
}

ExecResult<Rows> execute_plan(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer) {
  VELK_TRY(check_deadline(env));
  Rows rows;
  {
    // The children's rows are gone once the node has made its own.
    MemoryScope scope(env);
    rows = VELK_TRY(dispatch(plan, env, outer));
  }
  VELK_TRY(check_row_cap(env, rows.size()));
  VELK_TRY(charge_memory(env, batch_bytes(rows)));
  return rows;
}

namespace {

Executor resolve(Executor executor) {
  if (executor != Executor::FromEnvironment) return executor;
  return env::switch_on("VELKDB_FACTORIZE") ? Executor::Factorized : Executor::Rows;
}

ExecResult<Rows> execute_in(const plan::LogicalPlan& plan, const ExecEnv& env, Executor executor) {
  if (executor == Executor::Rows) return execute_plan(plan, env, nullptr);
  FactorizedResult result = VELK_TRY(factor::execute(plan, env, nullptr));
  // One row per leaf: the cap is tested before the rows are built.
  VELK_TRY(check_row_cap(env, result.leaves.size()));
  Rows rows = result.to_rows();
  VELK_TRY(charge_memory(env, batch_bytes(rows)));
  return rows;
}

}  // namespace

ExecResult<Rows> execute(const plan::LogicalPlan& plan, const Snapshot& snapshot, const Params& params,
                         const runtime::QueryContext* limits, Executor executor) {
  profile::TimedScope timed("walker::execute");
  const plan::ExecContext context = plan::build_exec_context(plan);
  const ExecEnv env{snapshot, params, context, limits};
  // The result leaves the executor: the context can serve another run.
  MemoryScope scope(env);
  return execute_in(plan, env, resolve(executor));
}

namespace {

ExecResult<ResultTable> execute_table_in(const plan::LogicalPlan& plan, const plan::ExecContext& context,
                                         const Snapshot& snapshot, const Params& params,
                                         std::span<const std::string> columns, const runtime::QueryContext* limits,
                                         Executor executor) {
  const ExecEnv env{snapshot, params, context, limits};
  MemoryScope scope(env);
  executor = resolve(executor);
  // A projection streamed from a label scan fills the columns as it goes;
  // every other plan makes its rows, which then move into columns.
  if (const auto* project = plan.as<plan::Project>(); project && executor == Executor::Rows) {
    VELK_TRY(check_deadline(env));
    std::optional<ResultTable> table;
    {
      MemoryScope inner(env);
      table = VELK_TRY(execute_flat_project_table(*project, env, columns));
    }
    if (table) {
      VELK_TRY(charge_memory(env, table_bytes(*table)));
      return std::move(*table);
    }
  }
  return ResultTable::from_rows(columns, VELK_TRY(execute_in(plan, env, executor)));
}

}  // namespace

ExecResult<ResultTable> execute_table(const plan::LogicalPlan& plan, const Snapshot& snapshot, const Params& params,
                                      std::span<const std::string> columns, const runtime::QueryContext* limits,
                                      Executor executor) {
  profile::TimedScope timed("walker::execute");
  const plan::ExecContext context = plan::build_exec_context(plan);
  return execute_table_in(plan, context, snapshot, params, columns, limits, executor);
}

ExecResult<ResultTable> execute_table(const plan::LogicalPlan& plan, const plan::ExecContext& context,
                                      const Snapshot& snapshot, const Params& params,
                                      std::span<const std::string> columns, const runtime::QueryContext* limits) {
  profile::TimedScope timed("walker::execute");
  return execute_table_in(plan, context, snapshot, params, columns, limits, Executor::FromEnvironment);
}

}  // namespace velk::exec::walker
