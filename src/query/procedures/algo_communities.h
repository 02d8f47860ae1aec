#pragma once

// Community detection: label propagation and Louvain. Edges count without
// direction; numbers are dense from 0 by first appearance in projection
// order; nothing means the deadline passed.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/procedures/algo_graph.h"
#include "query/procedures/algo_options.h"

namespace velk::algo {

using procedure::AlgoGraph;
using procedure::DeadlinePoll;

std::optional<std::vector<uint64_t>> label_propagation(const AlgoGraph& graph, uint64_t max_iterations,
                                                       DeadlinePoll deadline);

std::optional<std::vector<uint64_t>> louvain(const AlgoGraph& graph, const procedure::LouvainOptions& options,
                                             DeadlinePoll deadline);

// Sum over communities of in[c] / m - (tot[c] / 2m)^2.
double modularity(std::span<const double> internal, std::span<const double> total, double m);

}  // namespace velk::algo
