#pragma once

// Scores per node: PageRank, degree counts and betweenness. Results are held
// by dense position (index in AlgoGraph::nodes); nothing means the query
// deadline passed.

#include <cstdint>
#include <optional>
#include <vector>

#include "query/procedures/algo_graph.h"
#include "query/procedures/algo_options.h"

namespace velk::algo {

using procedure::AlgoGraph;
using procedure::DeadlinePoll;

std::optional<std::vector<double>> pagerank(const AlgoGraph& graph, const procedure::PageRankOptions& options,
                                            DeadlinePoll deadline);

struct Degrees {
  std::vector<uint64_t> in;
  std::vector<uint64_t> out;
};
std::optional<Degrees> degree(const AlgoGraph& graph, DeadlinePoll deadline);

// Brandes' accumulation over unweighted BFS from every source.
std::optional<std::vector<double>> betweenness(const AlgoGraph& graph, DeadlinePoll deadline);

}  // namespace velk::algo
