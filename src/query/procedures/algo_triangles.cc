#include "query/procedures/algo_triangles.h"

#include <algorithm>
#include <numeric>

namespace velk::algo {

std::vector<std::vector<uint32_t>> neighbour_sets(const AlgoGraph& graph) {
  const size_t n = graph.size();
  std::vector<std::vector<uint32_t>> sets(n);
  for (uint32_t u = 0; u < n; ++u) {
    for (const auto& e : graph.adjacency(u)) {
      if (e.target == u) continue;
      sets[u].push_back(e.target);
      sets[e.target].push_back(u);
    }
  }
  for (auto& s : sets) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    s.shrink_to_fit();
  }
  return sets;
}

std::optional<Triangles> triangle_count(const AlgoGraph& graph, DeadlinePoll deadline) {
  const size_t n = graph.size();
  auto sets = neighbour_sets(graph);
  // Keys (K, index) are unique, so any sort gives the same order.
  std::vector<uint32_t> by_rank(n);
  std::iota(by_rank.begin(), by_rank.end(), 0u);
  std::sort(by_rank.begin(), by_rank.end(), [&](uint32_t a, uint32_t b) {
    if (sets[a].size() != sets[b].size()) return sets[a].size() < sets[b].size();
    return a < b;
  });
  std::vector<uint32_t> rank(n);
  for (uint32_t r = 0; r < n; ++r) rank[by_rank[r]] = r;
  // Oriented lists hold ranks, ascending, so each intersection is one merge.
  std::vector<std::vector<uint32_t>> oriented(n);
  for (uint32_t v = 0; v < n; ++v) {
    for (uint32_t x : sets[v]) {
      if (rank[v] < rank[x]) oriented[v].push_back(rank[x]);
    }
    std::sort(oriented[v].begin(), oriented[v].end());
  }
  std::vector<uint64_t> count(n, 0);
  for (uint32_t v = 0; v < n; ++v) {
    const auto& lv = oriented[v];
    for (uint32_t ur : lv) {
      if (deadline.step()) return std::nullopt;
      const uint32_t u = by_rank[ur];
      const auto& lu = oriented[u];
      size_t i = 0, j = 0;
      while (i < lv.size() && j < lu.size()) {
        if (lv[i] == lu[j]) {
          ++count[v];
          ++count[u];
          ++count[by_rank[lv[i]]];
          ++i;
          ++j;
        } else if (lv[i] < lu[j]) {
          ++i;
        } else {
          ++j;
        }
        if (deadline.step()) return std::nullopt;
      }
    }
  }
  Triangles out{std::move(count), std::vector<double>(n, 0.0)};
  for (size_t v = 0; v < n; ++v) {
    const double k = static_cast<double>(sets[v].size());
    if (sets[v].size() < 2) continue;
    const double t = static_cast<double>(out.triangles[v]);
    out.coefficient[v] = (t + t) / ((k - 1.0) * k);
  }
  return out;
}

}  // namespace velk::algo
