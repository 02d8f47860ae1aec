#include "query/procedures/call_procedure.h"

#include <fmt/format.h>

#include "query/procedures/algo_frame.h"

namespace velk::procedure {

namespace {

constexpr std::string_view kSearchMissing = "procedure calls are not available in this build";

}  // namespace

ExecResult<std::vector<Row>> call_procedure(const plan::CallProcedure& call, const Snapshot& snapshot,
                                            const Params& params, const runtime::QueryContext* limits) {
  if (!call.namespace_ || *call.namespace_ == "algo") {
    return call_algo(call.name, call.args, call.yields, snapshot, params, limits);
  }
  if (*call.namespace_ == "search") return call_search(call, snapshot, params, limits);
  if (*call.namespace_ == "db.index.vector") return call_vector_index(call, snapshot, params, limits);
  return std::unexpected(argument_error(fmt::format(
      "unknown procedure namespace `{}` (supported: `algo`, `search`, `db.index.vector`)", *call.namespace_)));
}

ExecResult<std::vector<Row>> call_search(const plan::CallProcedure&, const Snapshot&, const Params&,
                                         const runtime::QueryContext*) {
  return std::unexpected(ExecError::runtime(std::string(kSearchMissing)));
}

ExecResult<std::vector<Row>> call_vector_index(const plan::CallProcedure&, const Snapshot&, const Params&,
                                               const runtime::QueryContext*) {
  return std::unexpected(ExecError::runtime(std::string(kSearchMissing)));
}

}  // namespace velk::procedure
