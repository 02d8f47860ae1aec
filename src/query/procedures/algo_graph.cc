#include "query/procedures/algo_graph.h"

#include <xxhash.h>

#include "core/pmap/seeded_hash.h"
#include "core/result.h"

namespace velk::procedure {

NodeIdHash::NodeIdHash() : seed(pmap::random_seed()) {}

size_t NodeIdHash::operator()(const NodeId& id) const {
  return XXH3_64bits_withSeed(id.bytes().data(), id.bytes().size(), seed);
}

std::optional<uint32_t> AlgoGraph::position(const NodeId& id) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash_(id) & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0) return std::nullopt;
    if (nodes_[s - 1] == id) return s - 1;
  }
}

void AlgoGraph::grow() {
  std::vector<uint32_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t p = 0; p < nodes_.size(); ++p) {
    size_t i = hash_(nodes_[p]) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = p + 1;
  }
  slots_.swap(slots);
}

uint32_t AlgoGraph::add_node(const NodeId& id) {
  // At most half full, so probes stay short.
  if ((nodes_.size() + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = hash_(id) & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    if (nodes_[slots_[i] - 1] == id) return slots_[i] - 1;
  }
  VELK_ASSERT(nodes_.size() < UINT32_MAX, "projection holds at most 2^32 - 1 nodes");
  const auto p = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(id);
  slots_[i] = p + 1;
  finished_ = false;
  return p;
}

void AlgoGraph::add_edge(const NodeId& from, const NodeId& to, std::optional<double> weight) {
  const uint32_t f = add_node(from);
  const uint32_t t = add_node(to);
  sources_.push_back(f);
  targets_.push_back(t);
  weights_.push_back(weight.value_or(1.0));
  finished_ = false;
}

void AlgoGraph::finish() {
  if (finished_) return;
  // A counting sort by source keeps each node's edges in insertion order.
  offsets_.assign(nodes_.size() + 1, 0);
  for (uint32_t s : sources_) ++offsets_[s + 1];
  for (size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
  entries_.resize(sources_.size());
  std::vector<uint64_t> next(offsets_.begin(), offsets_.end() - 1);
  for (size_t e = 0; e < sources_.size(); ++e) entries_[next[sources_[e]]++] = Entry{targets_[e], weights_[e]};
  finished_ = true;
}

std::span<const AlgoGraph::Entry> AlgoGraph::adjacency(uint32_t position) const {
  VELK_ASSERT(finished_, "AlgoGraph read before finish()");
  if (offsets_.empty()) return {};
  return std::span<const Entry>(entries_.data() + offsets_[position], offsets_[position + 1] - offsets_[position]);
}

bool AlgoGraph::has_negative_weight() const {
  for (double w : weights_) {
    if (w < 0.0) return true;
  }
  return false;
}

}  // namespace velk::procedure
