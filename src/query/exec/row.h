#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "query/exec/query_error.h"
#include "query/exec/values/value.h"

namespace velk::exec {

// Removes rows whose bindings encode alike; first occurrences stay, in order.
std::vector<Row> dedup_rows(std::vector<Row> rows);
// The row's DISTINCT key: name "=" encoding ";" per binding, in name order.
void encode_row_key(std::string& out, const Row& row);

// Resolves a SKIP / LIMIT / k count given as a parameter name. `label` is
// "SKIP" or "LIMIT".
ExecResult<uint64_t> map_get_required(std::string_view param, const Params& params, std::string_view label);

// A variable-length bound given as a parameter name.
ExecResult<uint32_t> resolve_var_length_bound(std::string_view param, const Params& params);

struct VarLengthBounds {
  uint32_t min = 0;
  uint32_t max = 0;
};
// Each bound is a literal or, when the parameter name is present, that
// parameter's value; fails when max < min.
ExecResult<VarLengthBounds> resolve_var_length_range(const std::optional<std::string>& min_param, uint32_t min,
                                                     const std::optional<std::string>& max_param, uint32_t max,
                                                     const Params& params);

ExecResult<NodeId> node_id_from_value(const RuntimeValue& value, Span span);

namespace walker {

// Evaluates one projection item against an input row.
using ProjectFn = std::function<ExecResult<RuntimeValue>(const Row&)>;
struct Projection {
  std::string alias;
  ProjectFn eval;
};
// The output row of one input row; items see the input row, a later alias
// wins.
ExecResult<Row> eval_row(const Row& row, const std::vector<Projection>& items, bool replace);
// One output row per input row, as eval_row.
ExecResult<std::vector<Row>> eval_row_expressions(const std::vector<Row>& rows, const std::vector<Projection>& items,
                                                  bool replace);

// Left-major product; the right side's binding wins on a shared name.
std::vector<Row> cross_product_rows(std::vector<Row> left, std::vector<Row> right);
void extend_rows(std::vector<Row>& target, std::vector<Row> appended);

}  // namespace walker

// Results of the factorised executor: a forest of small tuples.
struct FactorBinding {
  RuntimeValue value;
  std::shared_ptr<const std::string> name;
};

struct FactorTuple {
  std::vector<FactorBinding> bindings;
  std::optional<uint32_t> parent;
};

// A tuple holds only what its operator bound; the rest of its row lives in
// its ancestors. Tuple 0 is the root (no bindings, no parent), and a parent
// always precedes its children. A leaf may be listed more than once: each
// listing is one row.
struct FactorizedResult {
  std::vector<FactorTuple> tuples;
  std::vector<uint32_t> leaves;

  // One root and one leaf at it: one empty row.
  static FactorizedResult unit();
  // Root plus one child per row, in row order; equal names share one handle.
  static FactorizedResult from_rows(std::vector<Row> rows);
  // Appends a child of the root; returns its index and the new tuple count.
  std::pair<uint32_t, uint32_t> push_child_of_root(std::vector<FactorBinding> bindings);
  // Appends a tuple; returns its index.
  uint32_t push(std::vector<FactorBinding> bindings, uint32_t parent);
  // Bindings nearest the leaf win.
  static Row row_at(const std::vector<FactorTuple>& tuples, uint32_t leaf);
  // The nearest binding of `name` on the chain from `leaf` to the root.
  static const RuntimeValue* lookup(const std::vector<FactorTuple>& tuples, uint32_t leaf, std::string_view name);
  // Only the bindings of `names` (nearest wins); others are left out.
  static Row row_of(const std::vector<FactorTuple>& tuples, uint32_t leaf, const std::set<std::string>& names);
  std::vector<Row> to_rows() const;
  // Drops the tuples no leaf reaches, keeping the order of the others (so a
  // parent still precedes its children); the rows do not change.
  void compact();
};

}  // namespace velk::exec
