#pragma once

// The argument checks of the graph-algorithm procedures. Each parser
// evaluates the single map argument against an empty row and the query
// parameters and reads its own keys in a fixed order; the first bad key
// decides the message. Projection keys are left to the frame.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "query/parser/ast.h"
#include "query/procedures/procedure_output.h"

namespace velk::procedure {

using Args = std::vector<ast::Expr>;

struct PageRankOptions {
  double damping = 0.85;
  uint64_t max_iterations = 100;
  double tolerance = 0.000001;
};

struct LouvainOptions {
  uint64_t max_levels = 10;
  uint64_t max_iterations = 10;
  double tolerance = 0.0001;
};

// The weight of the vectors after 0, 1, 2, ... propagation iterations:
// either a given list or 0.0 followed by `ones` times 1.0 (kept as a count so
// a huge `iterations` costs no memory).
struct IterationWeights {
  bool listed = false;
  std::vector<float> values;
  uint64_t ones = 3;

  uint64_t size() const { return listed ? values.size() : ones + 1; }
  float at(uint64_t i) const { return listed ? values[i] : (i == 0 ? 0.0f : 1.0f); }
};

struct FastRpOptions {
  uint64_t dimension = 256;
  float normalization_strength = 0.0f;
  uint64_t seed = 42;
  IterationWeights iteration_weights;
};

struct ShortestPathOptions {
  NodeId source;
  bool weighted = false;
};

// The five procedures without options of their own: none or one map whose
// keys are projection keys only.
ExecResult<void> eval_projection_argument(std::string_view name, const Args& args, const Params& params);
ExecResult<PageRankOptions> parse_pagerank_options(const Args& args, const Params& params);
ExecResult<LouvainOptions> parse_louvain_options(const Args& args, const Params& params);
ExecResult<uint64_t> parse_label_propagation_options(const Args& args, const Params& params);
ExecResult<FastRpOptions> parse_fast_rp_options(const Args& args, const Params& params);
ExecResult<ShortestPathOptions> parse_shortest_path_options(const Args& args, const Params& params);

}  // namespace velk::procedure
