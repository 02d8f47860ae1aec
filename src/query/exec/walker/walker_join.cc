// Operators that combine two row streams or run a sub-plan once per row.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/pmap/seeded_hash.h"
#include "query/exec/eval.h"
#include "query/exec/row.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::walker {

// The encodings of the key values, joined into one byte string with each
// part's length in front so that no two key lists collide. None when a
// key value is NULL.
ExecResult<std::optional<std::string>> join_key(const std::vector<plan::JoinKey>& keys, bool first, const Row& row,
                                                const ExecEnv& env, expr::EvalContext& ctx) {
  std::string key;
  std::string part;
  for (const auto& k : keys) {
    RuntimeValue v = VELK_TRY(expr::evaluate_for_row(first ? k.first : k.second, row, env.params, ctx));
    if (v.is_null()) return std::optional<std::string>();
    part.clear();
    v.encode_key(part);
    key += std::to_string(part.size());
    key.push_back(':');
    key += part;
  }
  return std::optional<std::string>(std::move(key));
}

namespace {

Row merged(const Row& a, const Row& b) {
  Row out = a;
  for (const auto& [name, value] : b) out.insert(name, value);
  return out;
}

ExecResult<bool> residual_holds(const std::optional<plan::Expr>& residual, const Row& row, const ExecEnv& env,
                                expr::EvalContext& ctx) {
  if (!residual) return true;
  RuntimeValue v = VELK_TRY(expr::evaluate_for_row(*residual, row, env.params, ctx));
  const bool* b = v.as_bool();
  return b && *b;
}

using KeyedRows = std::unordered_map<std::string, std::vector<Row>, pmap::SeededHash, std::equal_to<>>;

}  // namespace

std::optional<FilteredProduct> filtered_product(const plan::LogicalPlan& plan, const ExecEnv& env) {
  if (current_row_cap(env)) return std::nullopt;
  FilteredProduct out;
  const plan::LogicalPlan* at = &plan;
  while (const auto* f = at->as<plan::Filter>()) {
    out.filters.push_back(f);
    at = f->input.get();
  }
  out.product = at->as<plan::CrossProduct>();
  if (!out.product) return std::nullopt;
  return out;
}

namespace {

// Pairs walked between looks at Ctrl-C and the deadline: a pair costs well
// under a microsecond, so a stop is seen within a few milliseconds.
constexpr uint64_t kPairsPerCheck = 4096;

bool same_names(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first) return false;
  }
  return true;
}

// Walks the pairs of `left` and `right`; `filters` outermost first.
ExecResult<void> walk_pairs(Rows left, Rows right, const std::vector<const plan::Filter*>& filters,
                            const ExecEnv& env, const ProductVisit& visit) {
  if (left.empty() || right.empty()) return {};
  expr::EvalContext ctx;
  // Innermost filter first, as the filters would run one over another.
  auto passes = [&](const Row& row) -> ExecResult<bool> {
    for (auto f = filters.rbegin(); f != filters.rend(); ++f) {
      RuntimeValue v = VELK_TRY(expr::evaluate_for_row((*f)->predicate, row, env.params, ctx));
      const bool* b = v.as_bool();
      if (!b || !*b) return false;
    }
    return true;
  };
  uint64_t pairs = 0;
  auto pair = [&](const Row& row) -> ExecResult<void> {
    if (++pairs % kPairsPerCheck == 0) VELK_TRY(check_deadline(env));
    if (VELK_TRY(passes(row))) VELK_TRY(visit(row));
    return {};
  };
  const bool uniform = std::all_of(right.begin(), right.end(), [&](const Row& r) { return same_names(r, right.front()); });
  if (!uniform) {
    for (const Row& l : left) {
      for (const Row& r : right) {
        Row combined = l;
        for (const auto& [name, value] : r) combined.insert(name, value);
        VELK_TRY(pair(combined));
      }
    }
    return {};
  }
  // Every right row binds the same names: each left row is taken whole into
  // one row, and each right row's values are swapped into their places for
  // the pair and back, so no pair copies a value. The right side's binding
  // wins on a shared name, as it does in a built product.
  std::vector<size_t> slots;
  for (Row& l : left) {
    Row scratch = std::move(l);
    for (const auto& [name, value] : right.front()) {
      if (!scratch.contains(name)) scratch.insert(name, RuntimeValue());
    }
    slots.clear();
    for (const auto& [name, value] : right.front()) {
      const auto at = std::find_if(scratch.begin(), scratch.end(), [&](const Row::Entry& e) { return e.first == name; });
      slots.push_back(static_cast<size_t>(at - scratch.begin()));
    }
    const auto swap_in = [&](Row& r) {
      auto value = r.begin();
      for (size_t slot : slots) std::swap((scratch.begin() + slot)->second, (value++)->second);
    };
    for (Row& r : right) {
      swap_in(r);
      auto done = pair(scratch);
      // Swapped back even on failure: the right rows serve every left row.
      swap_in(r);
      if (!done) return std::unexpected(std::move(done).error());
    }
  }
  return {};
}

}  // namespace

ExecResult<void> visit_product(const FilteredProduct& product, const ExecEnv& env, const Row* outer,
                               const ProductVisit& visit) {
  Rows left = VELK_TRY(execute_plan(*product.product->left, env, outer));
  Rows right = VELK_TRY(execute_plan(*product.product->right, env, outer));
  return walk_pairs(std::move(left), std::move(right), product.filters, env, visit);
}

ExecResult<Rows> execute_cross_product(const plan::CrossProduct& node, const ExecEnv& env, const Row* outer) {
  Rows left = VELK_TRY(execute_plan(*node.left, env, outer));
  Rows right = VELK_TRY(execute_plan(*node.right, env, outer));
  if (auto cap = current_row_cap(env)) {
    const uint64_t l = left.size(), r = right.size();
    const uint64_t n = (r != 0 && l > UINT64_MAX / r) ? UINT64_MAX : l * r;
    if (n > *cap) return std::unexpected(ExecError::row_cap(*cap));
  }
  // The product is charged before it is built: each of its rows copies one
  // row of either side.
  if (!left.empty() && !right.empty()) {
    const uint64_t per_row = sizeof(Row) + row_bytes(left[left.size() / 2]) + row_bytes(right[right.size() / 2]);
    VELK_TRY(charge_memory(env, saturating_mul(saturating_mul(left.size(), right.size()), per_row)));
  }
  Rows out;
  out.reserve(left.size() * right.size());
  VELK_TRY(walk_pairs(std::move(left), std::move(right), {}, env, [&](const Row& row) -> ExecResult<void> {
    out.push_back(row);
    return {};
  }));
  return out;
}

ExecResult<Rows> execute_hash_join(const plan::HashJoin& node, const ExecEnv& env, const Row* outer) {
  expr::EvalContext ctx;
  KeyedRows table;
  {
    Rows left = VELK_TRY(execute_plan(*node.left, env, outer));
    for (Row& row : left) {
      auto key = VELK_TRY(join_key(node.keys, true, row, env, ctx));
      if (key) table[std::move(*key)].push_back(std::move(row));
    }
  }
  Rows right = VELK_TRY(execute_plan(*node.right, env, outer));
  Rows out;
  HeldRows held(env);
  for (const Row& row : right) {
    auto key = VELK_TRY(join_key(node.keys, false, row, env, ctx));
    if (!key) continue;
    auto it = table.find(*key);
    if (it == table.end()) continue;
    for (const Row& l : it->second) {
      Row m = merged(l, row);
      if (VELK_TRY(residual_holds(node.residual, m, env, ctx))) {
        out.push_back(std::move(m));
        VELK_TRY(held.grown(out));
      }
    }
  }
  return out;
}

ExecResult<Rows> execute_hash_semi_join(const plan::HashSemiJoin& node, const ExecEnv& env, const Row* outer) {
  expr::EvalContext ctx;
  std::unordered_set<std::string, pmap::SeededHash, std::equal_to<>> keys;
  KeyedRows inner_rows;
  {
    Rows inner = VELK_TRY(execute_plan(*node.right, env, outer));
    for (Row& row : inner) {
      auto key = VELK_TRY(join_key(node.keys, true, row, env, ctx));
      if (!key) continue;
      if (node.residual) inner_rows[*key].push_back(std::move(row));
      keys.insert(std::move(*key));
    }
  }
  Rows left = VELK_TRY(execute_plan(*node.left, env, outer));
  size_t kept = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    auto key = VELK_TRY(join_key(node.keys, false, left[i], env, ctx));
    bool match = false;
    if (key && !node.residual) {
      match = keys.contains(*key);
    } else if (key) {
      if (auto it = inner_rows.find(*key); it != inner_rows.end()) {
        for (const Row& in : it->second) {
          if (VELK_TRY(residual_holds(node.residual, merged(in, left[i]), env, ctx))) {
            match = true;
            break;
          }
        }
      }
    }
    if (match == node.anti) continue;
    if (kept != i) left[kept] = std::move(left[i]);
    ++kept;
  }
  left.resize(kept);
  return left;
}

ExecResult<Rows> execute_argument(const plan::Argument& node, const Row* outer) {
  const Row* row = VELK_TRY(require_outer_row(outer));
  Row out;
  for (const auto& name : node.variables) {
    if (const RuntimeValue* v = row->get(name)) out.insert(name, *v);
  }
  return Rows{std::move(out)};
}

ExecResult<Rows> execute_semi_apply(const plan::SemiApply& node, const ExecEnv& env, const Row* outer) {
  return semi_apply_rows(node, VELK_TRY(execute_plan(*node.input, env, outer)), env);
}

ExecResult<Rows> semi_apply_rows(const plan::SemiApply& node, Rows input, const ExecEnv& env) {
  size_t kept = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    MemoryScope scope(env);
    // Only emptiness matters: one row is enough.
    const bool any = !VELK_TRY(execute_plan_limited(*node.subplan, env, &input[i], 1)).empty();
    if (any == node.anti) continue;
    if (kept != i) input[kept] = std::move(input[i]);
    ++kept;
  }
  input.resize(kept);
  return input;
}

ExecResult<Rows> execute_apply(const plan::Apply& node, const ExecEnv& env, const Row* outer) {
  return apply_rows(node, VELK_TRY(execute_plan(*node.input, env, outer)), env);
}

ExecResult<Rows> apply_rows(const plan::Apply& node, const Rows& input, const ExecEnv& env) {
  Rows out;
  HeldRows held(env);
  for (const Row& row : input) {
    MemoryScope scope(env);
    Rows sub = VELK_TRY(execute_plan(*node.subplan, env, &row));
    for (const Row& s : sub) {
      out.push_back(merged(row, s));
      VELK_TRY(held.grown(out));
    }
  }
  return out;
}

ExecResult<Rows> execute_pattern_list(const plan::PatternList& node, const ExecEnv& env, const Row* outer) {
  return pattern_list_rows(node, VELK_TRY(execute_plan(*node.input, env, outer)), env);
}

ExecResult<Rows> pattern_list_rows(const plan::PatternList& node, Rows input, const ExecEnv& env) {
  expr::EvalContext ctx;
  HeldRows held(env);
  uint64_t lists = 0;
  for (Row& row : input) {
    MemoryScope scope(env);
    Rows sub = VELK_TRY(execute_plan(*node.subplan, env, &row));
    std::vector<RuntimeValue> values;
    values.reserve(sub.size());
    for (const Row& s : sub) values.push_back(VELK_TRY(expr::evaluate_for_row(node.expr, s, env.params, ctx)));
    RuntimeValue list = RuntimeValue::list(std::move(values));
    // The lists grow rows already charged with the input.
    lists += value_bytes(list);
    VELK_TRY(held.update(lists));
    row.insert(node.alias, std::move(list));
  }
  return input;
}

}  // namespace velk::exec::walker
