#pragma once

// Routes a CALL by its namespace: the graph algorithms (no namespace or
// `algo`), the search procedures and the vector index queries.

#include <set>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "query/plan/logical_plan.h"
#include "query/procedures/procedure_output.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

// How the caller reads a call's rows.
struct CallReads {
  // Output columns whose nodes are read only for their ids: a procedure
  // may give them without their properties.
  std::set<std::string> ids_only;
  // The call runs where an interrupt waits for it (ExecContext::bounded_only).
  bool bounded_only = false;
};

ExecResult<std::vector<Row>> call_procedure(const plan::CallProcedure& call, const Snapshot& snapshot,
                                            const Params& params, const runtime::QueryContext* limits,
                                            const CallReads& reads = {});

// The search namespaces.
ExecResult<std::vector<Row>> call_search(const plan::CallProcedure& call, const Snapshot& snapshot,
                                         const Params& params, const runtime::QueryContext* limits,
                                         const CallReads& reads = {});
ExecResult<std::vector<Row>> call_vector_index(const plan::CallProcedure& call, const Snapshot& snapshot,
                                               const Params& params, const runtime::QueryContext* limits);

}  // namespace velk::procedure
