#include "query/procedures/algo_graph.h"

#include <xxhash.h>

#include "core/pmap/seeded_hash.h"

namespace velk::procedure {

NodeIdHash::NodeIdHash() : seed(pmap::random_seed()) {}

size_t NodeIdHash::operator()(const NodeId& id) const {
  return XXH3_64bits_withSeed(id.bytes().data(), id.bytes().size(), seed);
}

uint32_t AlgoGraph::add_node(const NodeId& id) {
  auto [it, fresh] = members_.try_emplace(id, static_cast<uint32_t>(nodes_.size()));
  if (fresh) {
    nodes_.push_back(id);
    adjacency_.emplace_back();
  }
  return it->second;
}

void AlgoGraph::add_edge(const NodeId& from, const NodeId& to, std::optional<double> weight) {
  const uint32_t f = add_node(from);
  const uint32_t t = add_node(to);
  adjacency_[f].push_back(Entry{t, weight.value_or(1.0)});
  ++entries_;
}

bool AlgoGraph::has_negative_weight() const {
  for (const auto& list : adjacency_) {
    for (const Entry& e : list) {
      if (e.weight < 0.0) return true;
    }
  }
  return false;
}

std::optional<uint32_t> AlgoGraph::position(const NodeId& id) const {
  auto it = members_.find(id);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velk::procedure
