#include "query/procedures/call_procedure.h"

#include <fmt/format.h>

#include "query/procedures/algo_frame.h"
#include "query/procedures/search_procedures.h"
#include "query/procedures/vector_index_query.h"

namespace velk::procedure {

ExecResult<std::vector<Row>> call_procedure(const plan::CallProcedure& call, const Snapshot& snapshot,
                                            const Params& params, const runtime::QueryContext* limits,
                                            const CallReads& reads) {
  if (!call.namespace_ || *call.namespace_ == "algo") {
    return call_algo(call.name, call.args, call.yields, snapshot, params, limits);
  }
  if (*call.namespace_ == "search") return call_search(call, snapshot, params, limits, reads);
  if (*call.namespace_ == "db.index.vector") return call_vector_index(call, snapshot, params, limits);
  return std::unexpected(argument_error(fmt::format(
      "unknown procedure namespace `{}` (supported: `algo`, `search`, `db.index.vector`)", *call.namespace_)));
}

ExecResult<std::vector<Row>> call_search(const plan::CallProcedure& call, const Snapshot& snapshot,
                                         const Params& params, const runtime::QueryContext* limits,
                                         const CallReads& reads) {
  return call_search(call.name, call.args, call.yields, snapshot, params, limits, reads.ids_only.contains("node"),
                     reads.bounded_only);
}

ExecResult<std::vector<Row>> call_vector_index(const plan::CallProcedure& call, const Snapshot& snapshot,
                                               const Params& params, const runtime::QueryContext* limits) {
  return call_vector_index(call.name, call.args, call.yields, snapshot, params, limits);
}

}  // namespace velk::procedure
