#pragma once

// Aggregates and projections fed straight by a label scan read for some of
// its properties: each node is decoded into one reused row and consumed at
// once, so the scan never holds its rows, and the nodes' labels (which no
// expression of such a plan can read) are never built.

#include <optional>
#include <span>
#include <string>

#include "query/exec/result_table.h"

#include "query/exec/walker/walker_ops.h"

namespace velk::exec::walker {

// Declines (nothing) unless the input is such a scan, through filters.
ExecResult<std::optional<Rows>> execute_flat_aggregate(const plan::Aggregate& node, const ExecEnv& env);
// The same for a projection that replaces its input's bindings.
ExecResult<std::optional<Rows>> execute_flat_project(const plan::Project& node, const ExecEnv& env);
// That projection written straight into a table of `columns`, each the
// value of the item of that alias (the last, as a later alias wins);
// declines as well when a column names no item.
ExecResult<std::optional<ResultTable>> execute_flat_project_table(const plan::Project& node, const ExecEnv& env,
                                                                  std::span<const std::string> columns);

}  // namespace velk::exec::walker
