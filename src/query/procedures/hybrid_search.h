#pragma once

// search.hybrid: a dense (vector) leg and a sparse (text) leg, fused by
// reciprocal rank or by weighted normalised scores, then read back node by
// node until k rows pass the filter.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/query_error.h"
#include "query/exec/values/value.h"
#include "query/exec/walker/walker.h"
#include "query/procedures/procedure_output.h"
#include "query/procedures/search_args.h"

namespace velk::procedure {

// The options search.hybrid accepts, in the order its usage lists them.
inline constexpr std::array<std::string_view, 15> kHybridOptionKeys = {
    "label", "query_text", "text_property", "text_properties", "query_vector", "vector_property", "k", "k_dense",
    "k_sparse", "ef", "fusion", "rrf_k", "alpha", "metric", "filter"};

struct HybridSearchRequest {
  // The single map argument, its keys already checked against kHybridOptionKeys.
  const exec::ValueMap* options = nullptr;
  // The `metric` and `filter` readers shared by every search procedure.
  std::function<exec::ExecResult<VectorMetric>(const exec::ValueMap&)> parse_metric;
  std::function<exec::ExecResult<SearchFilter>(const exec::ValueMap&)> parse_filter;
  const exec::walker::ExecEnv* env = nullptr;
  YieldItems yields;
};

// Rows of `node` and `score`, best fused first, at most k.
exec::ExecResult<std::vector<exec::Row>> search_hybrid(const HybridSearchRequest& request);

bool has_option(const exec::ValueMap& options, std::string_view key);
// Absent: nothing; INTEGER or FLOAT: as f64; else "search.hybrid `{key}` must be a number".
exec::ExecResult<std::optional<double>> number_option(const exec::ValueMap& options, std::string_view key);
// Absent: nothing; an INTEGER of 0 or more; else "... must be a non-negative integer".
exec::ExecResult<std::optional<uint64_t>> non_negative_option(const exec::ValueMap& options, std::string_view key);
std::string fusion_or_default(const std::optional<std::string>& fusion);
exec::ExecResult<std::vector<std::string>> hybrid_text_properties(const exec::ValueMap& options);
// (id, score) of the rows whose `node` is a node and whose `score` a number.
std::vector<ScoredNode> collect_scored_nodes(const std::vector<exec::Row>& rows);

}  // namespace velk::procedure
