#pragma once

// FastRP embeddings: sparse random vectors from a counter-based generator,
// propagated along undirected edges with degree normalisation and summed by
// the iteration weights.

#include <cstdint>
#include <optional>
#include <vector>

#include "query/procedures/algo_graph.h"
#include "query/procedures/algo_options.h"

namespace velk::algo {

using procedure::AlgoGraph;
using procedure::DeadlinePoll;

// Bytes of the three working vector sets, or nothing when that does not fit
// in 64 bits.
std::optional<uint64_t> fast_rp_bytes(uint64_t nodes, uint64_t dimension);

// Element j of the random vector of the node at dense position l, before
// scaling to unit length.
float fast_rp_random_element(uint64_t seed, uint64_t l, uint64_t j);

// The embeddings, `dimension` floats per dense position, one after another.
std::optional<std::vector<float>> fast_rp(const AlgoGraph& graph, const procedure::FastRpOptions& options,
                                          DeadlinePoll deadline);

}  // namespace velk::algo
