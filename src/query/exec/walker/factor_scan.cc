// Node scans, lookups and Filter on the factorised form: a match is a new
// tuple under the leaf it extends; a filter only selects leaves.

#include <algorithm>

#include <fmt/format.h>

#include "query/exec/eval.h"
#include "query/exec/walker/factor_ops.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::factor {

namespace {

using walker::from_storage;
using walker::node_value;

FactorBinding bind(const std::shared_ptr<const std::string>& name, StoredNode node) {
  return FactorBinding{node_value(std::move(node)), name};
}

}  // namespace

ExecResult<FactorizedResult> node_scan(const plan::NodeScan& scan, const ExecEnv& env) {
  // The row scan applies the pushed-down predicates and the projection.
  std::vector<Row> rows = VELK_TRY(walker::execute_node_scan(scan, env));
  FactorizedResult out = FactorizedResult::unit();
  out.leaves.clear();
  out.tuples.reserve(rows.size() + 1);
  out.leaves.reserve(rows.size());
  const auto name = std::make_shared<const std::string>(scan.variable);
  for (Row& row : rows) {
    RuntimeValue* v = row.get_mut(scan.variable);
    VELK_ASSERT(v != nullptr, "scan row binds its variable");
    out.leaves.push_back(out.push({FactorBinding{std::move(*v), name}}, 0));
  }
  return out;
}

ExecResult<FactorizedResult> node_by_id(const plan::NodeById& node, FactorizedResult input, const ExecEnv& env) {
  expr::EvalContext ctx;
  const auto name = std::make_shared<const std::string>(node.variable);
  // Every leaf's id, then one batched lookup with the answers of one lookup
  // per leaf; an id that fails to evaluate is reported after the lookups of
  // the leaves before it.
  std::vector<NodeId> ids;
  ids.reserve(input.leaves.size());
  std::optional<ExecError> failed;
  for (const uint32_t leaf : input.leaves) {
    auto id = [&]() -> ExecResult<NodeId> {
      const Row row = FactorizedResult::row_at(input.tuples, leaf);
      RuntimeValue v = VELK_TRY(expr::evaluate_for_row(node.id, row, env.params, ctx));
      return node_id_from_value(v, node.id.span);
    }();
    if (!id) {
      failed = std::move(id.error());
      break;
    }
    ids.push_back(*id);
  }
  auto found = VELK_TRY(from_storage(env.snapshot.batch_lookup_nodes(node.label.value_or(""), ids)));
  if (failed) return std::unexpected(std::move(*failed));
  std::vector<uint32_t> leaves;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (found[i]) leaves.push_back(input.push({bind(name, std::move(*found[i]))}, input.leaves[i]));
  }
  input.leaves = std::move(leaves);
  return input;
}

ExecResult<FactorizedResult> node_by_property_value(const plan::NodeByPropertyValue& node, FactorizedResult input,
                                                    const ExecEnv& env) {
  const Snapshot& snap = env.snapshot;
  expr::EvalContext ctx;
  std::vector<RuntimeValue> values;
  values.reserve(input.leaves.size());
  for (const uint32_t leaf : input.leaves) {
    values.push_back(
        VELK_TRY(expr::evaluate_for_row(node.value, FactorizedResult::row_at(input.tuples, leaf), env.params, ctx)));
  }

  const bool batched = node.multiple && node.label.empty();
  std::vector<std::vector<StoredNode>> batch;
  if (batched) {
    std::vector<std::string> strings;
    for (const auto& v : values) {
      if (const std::string* s = v.as_string()) strings.push_back(*s);
    }
    if (!strings.empty()) {
      batch = VELK_TRY(from_storage(snap.batch_lookup_nodes_by_property_any_label(node.property, strings)));
      if (batch.size() != strings.size()) {
        return std::unexpected(ExecError::runtime(
            fmt::format("batch property lookup returned {} results for {} values", batch.size(), strings.size())));
      }
    }
  }

  const auto name = std::make_shared<const std::string>(node.variable);
  std::vector<uint32_t> leaves;
  size_t next = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const RuntimeValue& v = values[i];
    std::vector<StoredNode> found;
    if (batched && v.is_null()) continue;
    if (batched && v.as_string()) {
      if (next >= batch.size()) return std::unexpected(ExecError::runtime("batch property lookup result alignment was lost"));
      found = std::move(batch[next++]);
    } else if (node.multiple) {
      found = VELK_TRY(walker::nodes_by_property_value(snap, node.label, node.property, v));
    } else if (auto n = VELK_TRY(walker::node_by_property_value(snap, node.label, node.property, v))) {
      found.push_back(std::move(*n));
    }
    for (auto& n : found) leaves.push_back(input.push({bind(name, std::move(n))}, input.leaves[i]));
  }
  input.leaves = std::move(leaves);
  return input;
}

ExecResult<FactorizedResult> filter(const plan::Filter& node, FactorizedResult input, const ExecEnv& env) {
  expr::EvalContext ctx;
  // The predicate sees only the variables it reads.
  plan::VarSet read;
  plan::collect_variables(node.predicate, read);
  size_t kept = 0;
  for (size_t i = 0; i < input.leaves.size(); ++i) {
    const Row row = FactorizedResult::row_of(input.tuples, input.leaves[i], read);
    RuntimeValue v = VELK_TRY(expr::evaluate_for_row(node.predicate, row, env.params, ctx));
    const bool* b = v.as_bool();
    if (!b || !*b) continue;
    input.leaves[kept++] = input.leaves[i];
  }
  // A selective filter would leave most tuples unreachable: give them back.
  const bool mostly_dropped = kept < input.leaves.size() / 2;
  input.leaves.resize(kept);
  if (mostly_dropped) input.compact();
  return input;
}

}  // namespace velk::exec::factor
