#pragma once

// Single-source shortest paths over the projection: Dijkstra by weight or
// breadth-first by edge count.

#include <cstdint>
#include <optional>
#include <vector>

#include "query/procedures/algo_graph.h"

namespace velk::algo {

using procedure::AlgoGraph;
using procedure::DeadlinePoll;

// By dense position; only reached positions hold a distance and hops.
struct ShortestPaths {
  std::vector<bool> reached;
  std::vector<double> distance;
  std::vector<uint64_t> hops;
};

// A source outside the projection reaches nothing.
std::optional<ShortestPaths> shortest_path(const AlgoGraph& graph, const NodeId& source, bool weighted,
                                           DeadlinePoll deadline);

}  // namespace velk::algo
