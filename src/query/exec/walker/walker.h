#pragma once

// The row executor of read plans: runs a LogicalPlan over one Snapshot and
// returns the result rows. Every operator runs its children to completion
// and hands its whole output up as one list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "query/exec/query_error.h"
#include "query/exec/result_table.h"
#include "query/exec/values/value.h"
#include "query/plan/analyses.h"
#include "query/plan/logical_plan.h"
#include "storage/snapshot/snapshot.h"

namespace velk::exec::walker {

// What one execution borrows for its whole run. `limits` carries the query
// deadline and row cap; null means neither is in force.
struct ExecEnv {
  const Snapshot& snapshot;
  const Params& params;
  const plan::ExecContext& context;
  const runtime::QueryContext* limits = nullptr;
};

// Which executor runs a read plan. FromEnvironment reads VELKDB_FACTORIZE
// once per query; tests name the executor instead.
enum class Executor : uint8_t { FromEnvironment, Rows, Factorized };

// Runs a read plan from its root and returns its rows; the row cap applies
// to the rows returned. The row executor refuses write operators and
// MultiwayJoin with their messages; the factorised one refuses writes.
ExecResult<std::vector<Row>> execute(const plan::LogicalPlan& plan, const Snapshot& snapshot, const Params& params,
                                     const runtime::QueryContext* limits = nullptr,
                                     Executor executor = Executor::FromEnvironment);

// The same run with the result by column: column c holds each row's
// binding of `columns[c]` (NULL where a row has none).
ExecResult<ResultTable> execute_table(const plan::LogicalPlan& plan, const Snapshot& snapshot, const Params& params,
                                      std::span<const std::string> columns,
                                      const runtime::QueryContext* limits = nullptr,
                                      Executor executor = Executor::FromEnvironment);

// The same with the plan's analyses (build_exec_context of `plan`) made
// beforehand, for a plan that runs many times.
ExecResult<ResultTable> execute_table(const plan::LogicalPlan& plan, const plan::ExecContext& context,
                                      const Snapshot& snapshot, const Params& params,
                                      std::span<const std::string> columns, const runtime::QueryContext* limits);

// "write operators require execute_write(...)" and the procedure refusal,
// shared by both executors.
ExecError write_operators_refused();

// One plan node: deadline check, the operator, row-cap check. `outer` is the
// row a correlated sub-plan runs for (null at the root).
ExecResult<std::vector<Row>> execute_plan(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer);

// Rows of the plan's result, at least `budget` of them or all when there are
// fewer; stops reading early where the plan shape allows.
ExecResult<std::vector<Row>> execute_plan_limited(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer,
                                                  uint64_t budget);

ExecResult<const Row*> require_outer_row(const Row* outer);

}  // namespace velk::exec::walker
