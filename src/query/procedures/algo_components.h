#pragma once

// Weakly (union-find) and strongly (iterative Tarjan) connected components.
// Numbers are dense from 0, by dense position; nothing means the deadline
// passed.

#include <cstdint>
#include <optional>
#include <vector>

#include "query/procedures/algo_graph.h"

namespace velk::algo {

using procedure::AlgoGraph;
using procedure::DeadlinePoll;

// Numbered by each component's first node in projection order.
std::optional<std::vector<uint64_t>> wcc(const AlgoGraph& graph, DeadlinePoll deadline);
// Numbered in completion order: a component before every component that
// reaches it.
std::optional<std::vector<uint64_t>> scc(const AlgoGraph& graph, DeadlinePoll deadline);

}  // namespace velk::algo
