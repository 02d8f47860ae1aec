// Hash joins and the product on the factorised form: the build side is
// flattened and hashed, the probe side stays factorised and a match is one
// new tuple under the probe leaf.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/pmap/seeded_hash.h"
#include "query/exec/eval.h"
#include "query/exec/walker/factor_ops.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::factor {

namespace {

using walker::join_key;

ExecResult<bool> holds(const plan::Expr& predicate, const Row& row, const ExecEnv& env, expr::EvalContext& ctx) {
  RuntimeValue v = VELK_TRY(expr::evaluate_for_row(predicate, row, env.params, ctx));
  const bool* b = v.as_bool();
  return b && *b;
}

using KeyedRows = std::unordered_map<std::string, std::vector<Row>, pmap::SeededHash, std::equal_to<>>;

// The build side as rows, refused when it alone passes the row cap.
ExecResult<std::vector<Row>> build_rows(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer) {
  std::vector<Row> rows = VELK_TRY(execute_rows(plan, env, outer));
  VELK_TRY(walker::check_row_cap(env, rows.size()));
  return rows;
}

}  // namespace

ExecResult<FactorizedResult> hash_join(const plan::HashJoin& node, const ExecEnv& env, const Row* outer) {
  expr::EvalContext ctx;
  KeyedRows table;
  for (Row& row : VELK_TRY(build_rows(*node.left, env, outer))) {
    auto key = VELK_TRY(join_key(node.keys, true, row, env, ctx));
    if (key) table[std::move(*key)].push_back(std::move(row));
  }

  FactorizedResult probe = VELK_TRY(execute(*node.right, env, outer));
  std::vector<uint32_t> leaves;
  // Names shared by every tuple of the join.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> names;
  auto handle = [&](const std::string& name) {
    auto& h = names[name];
    if (!h) h = std::make_shared<const std::string>(name);
    return h;
  };
  for (const uint32_t leaf : probe.leaves) {
    const Row row = FactorizedResult::row_at(probe.tuples, leaf);
    auto key = VELK_TRY(join_key(node.keys, false, row, env, ctx));
    if (!key) continue;
    auto it = table.find(*key);
    if (it == table.end()) continue;
    for (const Row& b : it->second) {
      std::vector<FactorBinding> bindings;
      // The probe side's value wins on a shared name.
      for (const auto& [name, value] : b) {
        if (!row.contains(name)) bindings.push_back(FactorBinding{value, handle(name)});
      }
      const uint32_t t = probe.push(std::move(bindings), leaf);
      if (!node.residual || VELK_TRY(holds(*node.residual, FactorizedResult::row_at(probe.tuples, t), env, ctx))) {
        leaves.push_back(t);
      }
    }
  }
  probe.leaves = std::move(leaves);
  return probe;
}

ExecResult<FactorizedResult> hash_semi_join(const plan::HashSemiJoin& node, const ExecEnv& env, const Row* outer) {
  expr::EvalContext ctx;
  std::unordered_set<std::string, pmap::SeededHash, std::equal_to<>> keys;
  KeyedRows build;
  for (Row& row : VELK_TRY(build_rows(*node.right, env, outer))) {
    auto key = VELK_TRY(join_key(node.keys, true, row, env, ctx));
    if (!key) continue;
    if (node.residual) build[*key].push_back(std::move(row));
    keys.insert(std::move(*key));
  }

  FactorizedResult probe = VELK_TRY(execute(*node.left, env, outer));
  size_t kept = 0;
  for (size_t i = 0; i < probe.leaves.size(); ++i) {
    const Row row = FactorizedResult::row_at(probe.tuples, probe.leaves[i]);
    auto key = VELK_TRY(join_key(node.keys, false, row, env, ctx));
    bool match = false;
    if (key && !node.residual) {
      match = keys.contains(*key);
    } else if (key) {
      if (auto it = build.find(*key); it != build.end()) {
        for (const Row& b : it->second) {
          Row combined = b;
          for (const auto& [name, value] : row) combined.insert(name, value);
          if (VELK_TRY(holds(*node.residual, combined, env, ctx))) {
            match = true;
            break;
          }
        }
      }
    }
    if (match == node.anti) continue;
    probe.leaves[kept++] = probe.leaves[i];
  }
  probe.leaves.resize(kept);
  return probe;
}

ExecResult<FactorizedResult> cross_product(FactorizedResult left, FactorizedResult right,
                                           std::optional<uint64_t> cap) {
  const uint64_t n = left.leaves.size(), m = right.leaves.size();
  if (n == 0 || m == 0) {
    left.leaves.clear();
    return left;
  }
  if (cap && walker::saturating_mul(n, m) > *cap) return std::unexpected(ExecError::row_cap(*cap));
  // Each right row is built once and shared by every left leaf; names keep
  // one handle each.
  std::vector<std::vector<FactorBinding>> right_rows;
  right_rows.reserve(m);
  std::unordered_map<std::string, std::shared_ptr<const std::string>> names;
  for (const uint32_t r : right.leaves) {
    std::vector<FactorBinding> bindings;
    for (auto& [name, value] : FactorizedResult::row_at(right.tuples, r)) {
      auto& h = names[name];
      if (!h) h = std::make_shared<const std::string>(name);
      bindings.push_back(FactorBinding{std::move(value), h});
    }
    right_rows.push_back(std::move(bindings));
  }
  right = FactorizedResult{};
  std::vector<uint32_t> leaves;
  leaves.reserve(static_cast<size_t>(std::min<uint64_t>(walker::saturating_mul(n, m), uint64_t{1} << 24)));
  // The right row's bindings are nearest the new leaf, so they win on a
  // shared name.
  for (const uint32_t l : left.leaves) {
    for (const auto& bindings : right_rows) leaves.push_back(left.push(bindings, l));
  }
  left.leaves = std::move(leaves);
  return left;
}

}  // namespace velk::exec::factor
