#include "query/procedures/algo_communities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "query/procedures/algo_triangles.h"

namespace velk::algo {

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// Dense numbers by first appearance of each value in position order.
std::vector<uint64_t> number_by_first_appearance(const std::vector<uint64_t>& values, size_t domain) {
  std::vector<uint64_t> number(domain, kNone), out(values.size());
  uint64_t next = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t& slot = number[values[i]];
    if (slot == kNone) slot = next++;
    out[i] = slot;
  }
  return out;
}

struct LevelGraph {
  std::vector<std::vector<std::pair<uint32_t, double>>> lists;
  std::vector<double> self_loop;
};

}  // namespace

std::optional<std::vector<uint64_t>> label_propagation(const AlgoGraph& graph, uint64_t max_iterations,
                                                       DeadlinePoll deadline) {
  const size_t n = graph.size();
  auto sets = neighbour_sets(graph);
  std::vector<uint64_t> label(n);
  for (size_t i = 0; i < n; ++i) label[i] = i;
  // Labels are positions, so counts fit a flat array cleared after use.
  std::vector<uint64_t> counts(n, 0);
  for (uint64_t r = 1; max_iterations > 0; ++r) {
    bool changed = false;
    for (size_t k = 0; k < n; ++k) {
      const auto& neighbours = sets[k];
      if (neighbours.empty()) continue;
      uint64_t top = 0;
      for (uint32_t x : neighbours) top = std::max(top, ++counts[label[x]]);
      if (counts[label[k]] != top) {
        uint64_t best = kNone;
        for (uint32_t x : neighbours) {
          if (counts[label[x]] == top) best = std::min(best, label[x]);
        }
        label[k] = best;
        changed = true;
      }
      for (uint32_t x : neighbours) counts[label[x]] = 0;
      counts[label[k]] = 0;
      if (deadline.step()) return std::nullopt;
    }
    if (!changed || r >= max_iterations) break;
  }
  return number_by_first_appearance(label, n);
}

double modularity(std::span<const double> internal, std::span<const double> total, double m) {
  double q = 0.0;
  for (size_t c = 0; c < internal.size(); ++c) {
    const double share = total[c] / (2.0 * m);
    q += internal[c] / m - share * share;
  }
  return q;
}

std::optional<std::vector<uint64_t>> louvain(const AlgoGraph& graph, const procedure::LouvainOptions& options,
                                             DeadlinePoll deadline) {
  const size_t n = graph.size();
  LevelGraph level{std::vector<std::vector<std::pair<uint32_t, double>>>(n), std::vector<double>(n, 0.0)};
  double m = 0.0;
  for (uint32_t s = 0; s < n; ++s) {
    for (const auto& e : graph.adjacency(s)) {
      m += e.weight;
      if (e.target == s) {
        level.self_loop[s] += e.weight;
      } else {
        level.lists[s].emplace_back(e.target, e.weight);
        level.lists[e.target].emplace_back(s, e.weight);
      }
    }
  }
  std::vector<uint64_t> mapping(n);
  for (size_t i = 0; i < n; ++i) mapping[i] = i;
  if (n == 0 || !(m > 0.0)) return mapping;

  const double two_m = 2.0 * m;
  const uint64_t max_levels = std::max<uint64_t>(options.max_levels, 1);
  const uint64_t max_passes = std::max<uint64_t>(options.max_iterations, 1);
  double previous = -std::numeric_limits<double>::infinity();
  std::vector<double> neighbour_weight;
  std::vector<uint32_t> touched;
  std::vector<uint8_t> seen;
  for (uint64_t lvl = 1;; ++lvl) {
    const size_t count = level.lists.size();
    std::vector<double> k(count), tot(count);
    std::vector<uint32_t> comm(count);
    for (size_t i = 0; i < count; ++i) {
      double s = 0.0;
      for (const auto& [j, w] : level.lists[i]) s += w;
      k[i] = s + 2.0 * level.self_loop[i];
      comm[i] = static_cast<uint32_t>(i);
      tot[i] = k[i];
    }
    neighbour_weight.assign(count, 0.0);
    seen.assign(count, 0);
    bool moved_in_level = false;
    for (uint64_t pass = 0; pass < max_passes; ++pass) {
      bool moved = false;
      for (size_t i = 0; i < count; ++i) {
        const auto& list = level.lists[i];
        if (list.empty()) continue;
        touched.clear();
        for (const auto& [j, w] : list) {
          const uint32_t c = comm[j];
          if (!seen[c]) {
            seen[c] = 1;
            touched.push_back(c);
          }
          neighbour_weight[c] += w;
          if (deadline.step()) return std::nullopt;
        }
        const uint32_t c = comm[i];
        tot[c] -= k[i];
        uint32_t best = c;
        double best_gain = neighbour_weight[c] - tot[c] * k[i] / two_m;
        std::sort(touched.begin(), touched.end());
        for (uint32_t d : touched) {
          if (d == c) continue;
          const double gain = neighbour_weight[d] - tot[d] * k[i] / two_m;
          if (gain - best_gain > std::numeric_limits<double>::epsilon()) {
            best = d;
            best_gain = gain;
          }
        }
        tot[best] += k[i];
        if (best != c) {
          comm[i] = best;
          moved = true;
          moved_in_level = true;
        }
        for (uint32_t d : touched) {
          neighbour_weight[d] = 0.0;
          seen[d] = 0;
        }
      }
      if (!moved) break;
    }

    // Dense renumbering by first appearance.
    std::vector<uint64_t> comm64(comm.begin(), comm.end());
    std::vector<uint64_t> renumbered = number_by_first_appearance(comm64, count);
    size_t communities = 0;
    for (uint64_t r : renumbered) communities = std::max<size_t>(communities, r + 1);
    for (auto& entry : mapping) entry = renumbered[entry];

    std::vector<double> ctot(communities, 0.0), cin(communities, 0.0);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t c = renumbered[i];
      ctot[c] += k[i];
      cin[c] += level.self_loop[i];
      for (const auto& [j, w] : level.lists[i]) {
        if (renumbered[j] == c) cin[c] += w * 0.5;
      }
    }
    const double q = modularity(cin, ctot, m);
    if (!moved_in_level || communities == count) break;
    if (options.tolerance > q - previous) break;
    previous = q;

    // Aggregate: one node per community, edges summed per neighbour
    // community, listed by community ascending.
    LevelGraph next{std::vector<std::vector<std::pair<uint32_t, double>>>(communities), std::move(cin)};
    std::vector<std::unordered_map<uint32_t, double>> sums(communities);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t c = renumbered[i];
      for (const auto& [j, w] : level.lists[i]) {
        const uint64_t d = renumbered[j];
        if (d != c) sums[c][static_cast<uint32_t>(d)] += w;
      }
    }
    for (size_t c = 0; c < communities; ++c) {
      auto& list = next.lists[c];
      list.assign(sums[c].begin(), sums[c].end());
      std::sort(list.begin(), list.end());
    }
    level = std::move(next);
    if (lvl >= max_levels) break;
  }
  return number_by_first_appearance(mapping, n);
}

}  // namespace velk::algo
