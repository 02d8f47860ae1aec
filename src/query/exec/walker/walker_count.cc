// count(*) answered without holding the rows it counts: from the node counts
// of a plain label scan, as the product of the two sides' counts over a cross
// product, and chunk by chunk over an expansion.

#include <deque>

#include "query/exec/walker/chain_count.h"
#include "query/exec/walker/walker_expand.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"
#include "query/exec/walker/walker_stream.h"

namespace velk::exec::walker {

namespace {

// Input rows expanded at a time when an expansion is only counted.
constexpr size_t kCountChunkRows = 256;

ExecError count_out_of_range() { return ExecError::runtime("row count exceeds Cypher INTEGER range"); }

ExecResult<std::optional<uint64_t>> plain_scan_count(const plan::NodeScan& scan, const ExecEnv& env) {
  if (!scan.predicates.empty()) return std::optional<uint64_t>();
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
  return std::optional<uint64_t>(VELK_TRY(from_storage(env.snapshot.count_nodes(label, env.limits))));
}

ExecResult<uint64_t> count_chain(ChainCounter& chain, const ExecEnv& env, const Row* outer) {
  if (auto n = VELK_TRY(chain.count_label_scan())) return *n;
  uint64_t n = 0;
  VELK_TRY(stream_rows(chain.input(), env, outer, [&](Rows input) -> ExecResult<void> {
    for (const Row& row : input) {
      const RuntimeValue* source = row.get(chain.source_name());
      if (!source) return std::unexpected(expand_source_error(chain.source_name()));
      const uint64_t more = VELK_TRY(chain.count(*source, [&](std::string_view name) { return row.get(name); }));
      if (__builtin_add_overflow(n, more, &n)) return std::unexpected(count_out_of_range());
    }
    return {};
  }));
  return n;
}

// The number of rows `plan` yields for `outer`.
ExecResult<uint64_t> count_rows(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer) {
  VELK_TRY(check_deadline(env));
  if (const auto* scan = plan.as<plan::NodeScan>()) {
    if (auto n = VELK_TRY(plain_scan_count(*scan, env))) return *n;
  }
  if (const auto* product = plan.as<plan::CrossProduct>()) {
    const uint64_t left = VELK_TRY(count_rows(*product->left, env, outer));
    if (left == 0) return uint64_t{0};
    const uint64_t right = VELK_TRY(count_rows(*product->right, env, outer));
    uint64_t n;
    if (__builtin_mul_overflow(left, right, &n)) return std::unexpected(count_out_of_range());
    return n;
  }
  if (const auto* expand = plan.as<plan::Expand>()) {
    // One-hop steps are counted per node they reach, never per row; a range
    // below them is left to the walk that counts it with them.
    if (!current_row_cap(env)) {
      if (auto chain = VELK_TRY(ChainCounter::prepare(*expand, env))) {
        const auto* below = chain->input().as<plan::Expand>();
        if (!below || below->to != chain->source_name()) return count_chain(*chain, env, outer);
      }
    }
    ExpandSpec spec = VELK_TRY(prepare_expand(*expand, env));
    // Walks that look across input rows must see them all at once.
    if (!spec.distinct_targets && !spec.row_limit && expand->shortest == plan::kNotShortest) {
      // The steps of one pattern below this one are walked from their
      // starts, each far end counting what the next step makes of it.
      std::deque<ExpandSpec> specs{spec};
      std::deque<ExpansionCounter> counters;
      counters.emplace_back(specs.back(), env);
      const plan::Expand* bottom = expand;
      while (const auto* inner = bottom->input->as<plan::Expand>()) {
        if (!feeds_count(*inner, *bottom) || !counters.back().walkable()) break;
        ExpandSpec inner_spec = VELK_TRY(prepare_expand(*inner, env));
        if (inner_spec.distinct_targets || inner_spec.row_limit) break;
        specs.push_back(inner_spec);
        counters.emplace_back(specs.back(), env, &counters.back());
        if (!counters.back().walkable()) {
          counters.pop_back();
          specs.pop_back();
          break;
        }
        bottom = inner;
      }
      ExpansionCounter& counter = counters.back();
      if (const auto* scan = bottom->input->as<plan::NodeScan>(); scan && !outer) {
        if (auto all = VELK_TRY(counter.count_all_nodes(*scan))) return *all;
      }
      uint64_t n = 0;
      VELK_TRY(stream_rows(*bottom->input, env, outer, [&](Rows input) -> ExecResult<void> {
        for (size_t at = 0; at < input.size(); at += kCountChunkRows) {
          const size_t end = std::min(input.size(), at + kCountChunkRows);
          Rows chunk(std::make_move_iterator(input.begin() + at), std::make_move_iterator(input.begin() + end));
          const uint64_t more = VELK_TRY(counter.count(std::move(chunk)));
          if (__builtin_add_overflow(n, more, &n)) return std::unexpected(count_out_of_range());
        }
        return {};
      }));
      return n;
    }
  }
  MemoryScope scope(env);
  return static_cast<uint64_t>(VELK_TRY(execute_plan(plan, env, outer)).size());
}

// count(v) of an expansion's far end counts its rows: a MATCH step binds
// its unbound far end to a node in every row it makes. (Not under the plain
// road, which counts the rows it builds.)
bool counts_every_row(const ast::Expr& arg, const plan::LogicalPlan& input, const ExecEnv& env) {
  const auto* var = arg.as<ast::Variable>();
  const auto* e = input.as<plan::Expand>();
  return var && e && !e->optional && !e->to_bound && e->to == var->ident.name &&
         !env.snapshot.reader_cache_limits().simple_expand;
}

Row count_row(const plan::Aggregate& node, uint64_t n) {
  Row row;
  row.insert(node.aggregates.front().alias, RuntimeValue::integer(static_cast<int64_t>(n)));
  return row;
}

}  // namespace

ExecResult<std::optional<Rows>> execute_node_count(const plan::Aggregate& node, const ExecEnv& env) {
  if (!node.group_keys.empty() || node.aggregates.size() != 1) return std::optional<Rows>();
  const auto* scan = node.input->as<plan::NodeScan>();
  if (!scan || !scan->predicates.empty()) return std::optional<Rows>();
  const auto* count = std::get_if<plan::AggregateCall::Count>(&node.aggregates.front().call.kind);
  if (!count) return std::optional<Rows>();
  if (count->expr) {
    const auto* var = count->expr->as<ast::Variable>();
    if (!var || var->ident.name != scan->variable) return std::optional<Rows>();
  }
  const uint64_t n = *VELK_TRY(plain_scan_count(*scan, env));
  if (n > static_cast<uint64_t>(INT64_MAX)) {
    return std::unexpected(ExecError::runtime("node count exceeds Cypher INTEGER range"));
  }
  return std::optional<Rows>(Rows{count_row(node, n)});
}

ExecResult<std::optional<Rows>> execute_streamed_count(const plan::Aggregate& node, const ExecEnv& env,
                                                       const Row* outer) {
  if (!node.group_keys.empty() || node.aggregates.size() != 1) return std::optional<Rows>();
  const auto* count = std::get_if<plan::AggregateCall::Count>(&node.aggregates.front().call.kind);
  if (!count || count->distinct) return std::optional<Rows>();
  if (!node.input->as<plan::CrossProduct>() && !node.input->as<plan::Expand>()) return std::optional<Rows>();
  if (count->expr && !counts_every_row(*count->expr, *node.input, env)) return std::optional<Rows>();
  const uint64_t n = VELK_TRY(count_rows(*node.input, env, outer));
  if (n > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(count_out_of_range());
  return std::optional<Rows>(Rows{count_row(node, n)});
}

}  // namespace velk::exec::walker
