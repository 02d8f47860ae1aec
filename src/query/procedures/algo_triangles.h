#pragma once

// Triangles and local clustering on the simple undirected graph under the
// projection, and the neighbour sets label propagation shares.

#include <cstdint>
#include <optional>
#include <vector>

#include "query/procedures/algo_graph.h"

namespace velk::algo {

using procedure::AlgoGraph;
using procedure::DeadlinePoll;

// Per dense position, the distinct positions joined to it in either
// direction, itself excluded, ascending.
std::vector<std::vector<uint32_t>> neighbour_sets(const AlgoGraph& graph);

struct Triangles {
  std::vector<uint64_t> triangles;
  std::vector<double> coefficient;
};
std::optional<Triangles> triangle_count(const AlgoGraph& graph, DeadlinePoll deadline);

}  // namespace velk::algo
