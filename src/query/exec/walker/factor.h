#pragma once

// The factorised executor of read plans: results pass between operators as
// a forest of small tuples sharing their prefixes (row.h). Scans, lookups,
// Filter, the hash joins, expansion, product, top-k and the multiway join
// work on that form; every other operator flattens its input, reuses the
// row executor's body and rebuilds a one-level result.

#include <cstdint>
#include <optional>

#include "query/exec/row.h"
#include "query/exec/walker/walker.h"

namespace velk::exec::factor {

using walker::ExecEnv;

// One plan node and, recursively, its inputs. Checks the deadline before
// any input starts. `outer` is the row of a correlated sub-plan (null at the
// root).
ExecResult<FactorizedResult> execute(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer);

// The rows of a plan run here: execute, then flatten.
ExecResult<std::vector<Row>> execute_rows(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer);

// Heap bytes a result holds, for the memory budget: its vectors, and one
// sampled tuple's bindings for every tuple.
uint64_t result_bytes(const FactorizedResult& result);

// Every left row paired with every right row, left-major. On a name bound on
// both sides the right value wins, as in the row executor's product. RowCap
// when the product exceeds `cap`, before any tuple is added.
ExecResult<FactorizedResult> cross_product(FactorizedResult left, FactorizedResult right,
                                           std::optional<uint64_t> cap);

}  // namespace velk::exec::factor
