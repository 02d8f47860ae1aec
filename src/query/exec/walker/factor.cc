// The factorised executor's dispatch, and the operators without a
// factorised form: they flatten their input, run the row executor's body and
// rebuild a one-level result.

#include "query/exec/walker/factor.h"

#include "core/profile.h"
#include "query/procedures/call_procedure.h"
#include "query/exec/walker/chain_count.h"
#include "query/exec/walker/factor_ops.h"
#include "query/exec/walker/leapfrog.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::factor {

namespace {

using Rows = std::vector<Row>;

ExecResult<Rows> flatten(const plan::PlanBox& input, const ExecEnv& env, const Row* outer) {
  return execute_rows(*input, env, outer);
}

FactorizedResult rebuild(Rows rows) { return FactorizedResult::from_rows(std::move(rows)); }

ExecResult<FactorizedResult> expand(const plan::Expand& node, const ExecEnv& env, const Row* outer) {
  FactorizedResult input = VELK_TRY(execute(*node.input, env, outer));
  walker::ExpandSpec spec = VELK_TRY(walker::prepare_expand(node, env));
  if (walker::expand_is_factorisable(node, spec)) return walker::execute_expand_factor(std::move(input), spec, env);
  return rebuild(VELK_TRY(walker::execute_expand(input.to_rows(), spec, env)));
}

ExecResult<FactorizedResult> project(const plan::Project& node, const ExecEnv& env, const Row* outer) {
  if (node.distinct) {
    if (auto rows = VELK_TRY(
            walker::execute_distinct_targets(std::nullopt, *node.input, node.items, node.replace, env, outer))) {
      return rebuild(std::move(*rows));
    }
  }
  Rows projected = VELK_TRY(walker::project_rows(VELK_TRY(flatten(node.input, env, outer)), node.items, node.replace, env));
  if (node.distinct) projected = dedup_rows(std::move(projected));
  return rebuild(std::move(projected));
}

ExecError count_out_of_range() { return ExecError::runtime("row count exceeds Cypher INTEGER range"); }

// The rows a chain of expansions makes from the leaves of its input, never
// built: RowCap once they pass the cap, as if they were.
ExecResult<uint64_t> count_chain(walker::ChainCounter& chain, const ExecEnv& env, const Row* outer) {
  profile::TimedScope timed("walker::count_expand_chain_factor");
  if (auto n = VELK_TRY(chain.count_label_scan())) return *n;
  const FactorizedResult input = VELK_TRY(execute(chain.input(), env, outer));
  const auto cap = walker::current_row_cap(env);
  uint64_t n = 0;
  for (const uint32_t leaf : input.leaves) {
    const RuntimeValue* source = FactorizedResult::lookup(input.tuples, leaf, chain.source_name());
    if (!source) return std::unexpected(walker::expand_source_unbound_error(chain.source_name()));
    const uint64_t more = VELK_TRY(chain.count(
        *source, [&](std::string_view name) { return FactorizedResult::lookup(input.tuples, leaf, name); }));
    if (__builtin_add_overflow(n, more, &n)) return std::unexpected(count_out_of_range());
    if (cap && n > *cap) return std::unexpected(ExecError::row_cap(*cap));
  }
  return n;
}

// The number of rows `plan` yields: a product multiplies its sides' counts
// and an expansion counts one input leaf's matches at a time, so neither is
// built.
ExecResult<uint64_t> count_leaves(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer) {
  VELK_TRY(walker::check_deadline(env));
  if (const auto* product = plan.as<plan::CrossProduct>()) {
    const uint64_t left = VELK_TRY(count_leaves(*product->left, env, outer));
    if (left == 0) return uint64_t{0};
    const uint64_t right = VELK_TRY(count_leaves(*product->right, env, outer));
    uint64_t n;
    if (__builtin_mul_overflow(left, right, &n)) return std::unexpected(count_out_of_range());
    return n;
  }
  if (const auto* e = plan.as<plan::Expand>()) {
    if (auto chain = VELK_TRY(walker::ChainCounter::prepare(*e, env))) return count_chain(*chain, env, outer);
    walker::ExpandSpec spec = VELK_TRY(walker::prepare_expand(*e, env));
    if (walker::expand_is_factorisable(*e, spec)) {
      FactorizedResult input = VELK_TRY(execute(*e->input, env, outer));
      return walker::count_expand_factor(std::move(input), spec, env);
    }
  }
  return static_cast<uint64_t>(VELK_TRY(execute(plan, env, outer)).leaves.size());
}

// A lone count(*) needs the number of rows only.
ExecResult<std::optional<uint64_t>> leaf_count(const plan::Aggregate& node, const ExecEnv& env, const Row* outer) {
  if (!node.group_keys.empty() || node.aggregates.size() != 1) return std::optional<uint64_t>();
  const auto* count = std::get_if<plan::AggregateCall::Count>(&node.aggregates.front().call.kind);
  if (!count || count->expr || count->distinct) return std::optional<uint64_t>();
  return std::optional<uint64_t>(VELK_TRY(count_leaves(*node.input, env, outer)));
}

ExecResult<FactorizedResult> aggregate(const plan::Aggregate& node, const ExecEnv& env, const Row* outer) {
  if (auto counted = VELK_TRY(walker::execute_node_count(node, env))) return rebuild(std::move(*counted));
  if (auto n = VELK_TRY(leaf_count(node, env, outer))) {
    if (*n > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(count_out_of_range());
    Row row;
    row.insert(node.aggregates.front().alias, RuntimeValue::integer(static_cast<int64_t>(*n)));
    return rebuild(Rows{std::move(row)});
  }
  return rebuild(VELK_TRY(walker::aggregate_rows(VELK_TRY(flatten(node.input, env, outer)), node, env)));
}

ExecResult<FactorizedResult> unwind(const plan::Unwind& node, const ExecEnv& env, const Row* outer) {
  Rows out = VELK_TRY(walker::unwind_rows(node, VELK_TRY(flatten(node.input, env, outer)), env));
  VELK_TRY(walker::check_row_cap(env, out.size()));
  return rebuild(std::move(out));
}

// A product is held against the memory budget before it is built: one new
// tuple per pair, each holding a copy of its right row's bindings.
ExecResult<void> charge_product(const FactorizedResult& left, const FactorizedResult& right, const ExecEnv& env) {
  if (!env.limits || !env.limits->memory_budget || left.leaves.empty() || right.leaves.empty()) return {};
  const Row sample = FactorizedResult::row_at(right.tuples, right.leaves[right.leaves.size() / 2]);
  const uint64_t one = sizeof(FactorTuple) + sizeof(uint32_t) + walker::row_bytes(sample);
  return walker::charge_memory(
      env, walker::saturating_mul(walker::saturating_mul(left.leaves.size(), right.leaves.size()), one));
}

ExecResult<FactorizedResult> multiway_join(const plan::MultiwayJoin& node, const ExecEnv& env, const Row* outer) {
  if (!node.factorize_required) {
    return std::unexpected(ExecError::runtime("MultiwayJoin v0 requires factorize_required=true"));
  }
  if (outer) {
    return std::unexpected(ExecError::runtime(
        "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip subtrees referenced from "
        "Argument"));
  }
  return walker::execute_multiway_join_factor(node, env);
}

ExecResult<FactorizedResult> dispatch(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer) {
  return std::visit(
      [&](const auto& node) -> ExecResult<FactorizedResult> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, plan::NodeScan>) {
          return node_scan(node, env);
        } else if constexpr (std::is_same_v<T, plan::NodeById>) {
          return node_by_id(node, VELK_TRY(execute(*node.input, env, outer)), env);
        } else if constexpr (std::is_same_v<T, plan::NodeByPropertyValue>) {
          return node_by_property_value(node, VELK_TRY(execute(*node.input, env, outer)), env);
        } else if constexpr (std::is_same_v<T, plan::NodeByPropertyTuple>) {
          return rebuild(VELK_TRY(walker::execute_plan(plan, env, outer)));
        } else if constexpr (std::is_same_v<T, plan::Expand>) {
          return expand(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::Filter>) {
          return filter(node, VELK_TRY(execute(*node.input, env, outer)), env);
        } else if constexpr (std::is_same_v<T, plan::Project>) {
          return project(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::DiscardResult>) {
          VELK_TRY(execute(*node.input, env, outer));
          return rebuild(Rows{});
        } else if constexpr (std::is_same_v<T, plan::Aggregate>) {
          return aggregate(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::TopN>) {
          return top_n(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::Distinct>) {
          return rebuild(dedup_rows(VELK_TRY(flatten(node.input, env, outer))));
        } else if constexpr (std::is_same_v<T, plan::Union>) {
          Rows left = VELK_TRY(flatten(node.left, env, outer));
          walker::extend_rows(left, VELK_TRY(flatten(node.right, env, outer)));
          return rebuild(node.all ? std::move(left) : dedup_rows(std::move(left)));
        } else if constexpr (std::is_same_v<T, plan::Unwind>) {
          return unwind(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::Empty>) {
          return FactorizedResult::unit();
        } else if constexpr (std::is_same_v<T, plan::CrossProduct>) {
          FactorizedResult left = VELK_TRY(execute(*node.left, env, outer));
          FactorizedResult right = VELK_TRY(execute(*node.right, env, outer));
          VELK_TRY(charge_product(left, right, env));
          return cross_product(std::move(left), std::move(right), walker::current_row_cap(env));
        } else if constexpr (std::is_same_v<T, plan::HashJoin>) {
          return hash_join(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::HashSemiJoin>) {
          return hash_semi_join(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::Argument>) {
          return rebuild(VELK_TRY(walker::execute_argument(node, outer)));
        } else if constexpr (std::is_same_v<T, plan::SemiApply>) {
          // The correlated sub-plans run in the row executor, once per row.
          return rebuild(VELK_TRY(walker::semi_apply_rows(node, VELK_TRY(flatten(node.input, env, outer)), env)));
        } else if constexpr (std::is_same_v<T, plan::Apply>) {
          return rebuild(VELK_TRY(walker::apply_rows(node, VELK_TRY(flatten(node.input, env, outer)), env)));
        } else if constexpr (std::is_same_v<T, plan::PatternList>) {
          return rebuild(VELK_TRY(walker::pattern_list_rows(node, VELK_TRY(flatten(node.input, env, outer)), env)));
        } else if constexpr (std::is_same_v<T, plan::MultiwayJoin>) {
          return multiway_join(node, env, outer);
        } else if constexpr (std::is_same_v<T, plan::EdgeTypeCount>) {
          return rebuild(VELK_TRY(walker::execute_edge_type_count(node, env)));
        } else if constexpr (std::is_same_v<T, plan::VectorSearch>) {
          return rebuild(VELK_TRY(walker::execute_vector_search(node, env, outer)));
        } else if constexpr (std::is_same_v<T, plan::CallProcedure>) {
          return rebuild(VELK_TRY(walker::execute_call_procedure(node, env)));
        } else {
          // Create, Merge, Set, Remove, Delete, Foreach.
          return std::unexpected(walker::write_operators_refused());
        }
      },
      plan.node);
}

}  // namespace

uint64_t result_bytes(const FactorizedResult& result) {
  uint64_t bytes = result.tuples.capacity() * sizeof(FactorTuple) + result.leaves.capacity() * sizeof(uint32_t);
  if (result.tuples.size() < 2) return bytes;
  const FactorTuple& sample = result.tuples[result.tuples.size() / 2];
  uint64_t one = sample.bindings.capacity() * sizeof(FactorBinding);
  for (const auto& b : sample.bindings) one += walker::value_bytes(b.value);
  return bytes + walker::saturating_mul(one, result.tuples.size() - 1);
}

ExecResult<FactorizedResult> execute(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer) {
  VELK_TRY(walker::check_deadline(env));
  FactorizedResult result;
  {
    // What the inputs held is given back once this node has its result.
    walker::MemoryScope scope(env);
    result = VELK_TRY(dispatch(plan, env, outer));
  }
  if (env.limits && env.limits->memory_budget) VELK_TRY(walker::charge_memory(env, result_bytes(result)));
  return result;
}

ExecResult<std::vector<Row>> execute_rows(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer) {
  return VELK_TRY(execute(plan, env, outer)).to_rows();
}

}  // namespace velk::exec::factor
