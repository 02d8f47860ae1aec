#pragma once

// The frame of the graph-algorithm procedures: reads the projection options,
// projects the snapshot into an AlgoGraph, matches the name, lets the
// algorithm read its own options, runs it and returns its rows in the
// procedure's fixed order through the YIELD projection.

#include <string_view>

#include "core/runtime/runtime.h"
#include "query/procedures/algo_graph.h"
#include "query/procedures/algo_options.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

struct AlgoProjectionOptions {
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<std::string>> edge_types;
  ProjectionDirection direction = ProjectionDirection::Natural;
};

// Options from a single map argument; defaults for anything else (the
// procedure's own check reports that later).
ExecResult<AlgoProjectionOptions> parse_projection_options(const Args& args, const Params& params);

ExecResult<AlgoGraph> build_projection(const AlgoProjectionOptions& options, const Snapshot& snapshot,
                                       const runtime::QueryContext* limits);

// `name` is the procedure name after "algo.", as written.
ExecResult<std::vector<Row>> call_algo(std::string_view name, const Args& args, const YieldItems& yields,
                                       const Snapshot& snapshot, const Params& params,
                                       const runtime::QueryContext* limits);

}  // namespace velk::procedure
