// count(*) or count(n) of a plain label scan, answered from the node counts.

#include "query/exec/walker/walker_ops.h"

namespace velk::exec::walker {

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
  std::optional<std::string_view> label;
  if (scan->label) label = *scan->label;
  const uint64_t n = VELK_TRY(from_storage(env.snapshot.count_nodes(label, env.limits)));
  if (n > static_cast<uint64_t>(INT64_MAX)) {
    return std::unexpected(ExecError::runtime("node count exceeds Cypher INTEGER range"));
  }
  Row row;
  row.insert(node.aggregates.front().alias, RuntimeValue::integer(static_cast<int64_t>(n)));
  return std::optional<Rows>(Rows{std::move(row)});
}

}  // namespace velk::exec::walker
