#pragma once

// Routes a CALL by its namespace: the graph algorithms (no namespace or
// `algo`), the search procedures and the vector index queries.

#include <vector>

#include "core/runtime/runtime.h"
#include "query/plan/logical_plan.h"
#include "query/procedures/procedure_output.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

ExecResult<std::vector<Row>> call_procedure(const plan::CallProcedure& call, const Snapshot& snapshot,
                                            const Params& params, const runtime::QueryContext* limits);

// The search namespaces.
ExecResult<std::vector<Row>> call_search(const plan::CallProcedure& call, const Snapshot& snapshot,
                                         const Params& params, const runtime::QueryContext* limits);
ExecResult<std::vector<Row>> call_vector_index(const plan::CallProcedure& call, const Snapshot& snapshot,
                                               const Params& params, const runtime::QueryContext* limits);

}  // namespace velk::procedure
