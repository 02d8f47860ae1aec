#include "query/procedures/algo_centrality.h"

#include <cmath>

namespace velk::algo {

std::optional<std::vector<double>> pagerank(const AlgoGraph& graph, const procedure::PageRankOptions& options,
                                            DeadlinePoll deadline) {
  const size_t n = graph.size();
  if (n == 0) return std::vector<double>{};
  const double nf = static_cast<double>(n);
  const double d = options.damping;
  std::vector<double> current(n, 1.0 / nf);
  if (options.max_iterations == 0) return current;

  // Out-weights do not change between iterations.
  std::vector<double> out_weight(n, 0.0);
  for (uint32_t u = 0; u < n; ++u) {
    double w = 0.0;
    for (const auto& e : graph.adjacency(u)) w += e.weight > 0.0 ? e.weight : 0.0;
    out_weight[u] = w;
  }
  const double teleport = (1.0 - d) / nf;
  std::vector<double> next(n);
  for (uint64_t i = 1;; ++i) {
    if (deadline.passed()) return std::nullopt;
    double dangling = 0.0;
    for (uint32_t u = 0; u < n; ++u) {
      if (!(out_weight[u] > 0.0)) dangling += current[u];
    }
    const double base = (dangling * d) / nf + teleport;
    std::fill(next.begin(), next.end(), base);
    for (uint32_t u = 0; u < n; ++u) {
      const double w = out_weight[u];
      if (!(w > 0.0)) continue;
      const double share = (current[u] * d) / w;
      for (const auto& e : graph.adjacency(u)) {
        if (!(e.weight > 0.0)) continue;
        next[e.target] = e.weight * share + next[e.target];
      }
    }
    double change = 0.0;
    for (size_t u = 0; u < n; ++u) change += std::fabs(next[u] - current[u]);
    current.swap(next);
    if (options.tolerance > change || i == options.max_iterations) return current;
  }
}

std::optional<Degrees> degree(const AlgoGraph& graph, DeadlinePoll deadline) {
  const size_t n = graph.size();
  Degrees out{std::vector<uint64_t>(n, 0), std::vector<uint64_t>(n, 0)};
  for (uint32_t u = 0; u < n; ++u) {
    auto list = graph.adjacency(u);
    out.out[u] = list.size();
    for (const auto& e : list) {
      ++out.in[e.target];
      if (deadline.step()) return std::nullopt;
    }
  }
  return out;
}

std::optional<std::vector<double>> betweenness(const AlgoGraph& graph, DeadlinePoll deadline) {
  const size_t n = graph.size();
  std::vector<double> centrality(n, 0.0), sigma(n, 0.0), delta(n, 0.0);
  std::vector<int64_t> level(n, -1);
  std::vector<std::vector<uint32_t>> predecessors(n);
  std::vector<uint32_t> queue, stack;
  queue.reserve(n);
  stack.reserve(n);
  for (uint32_t s = 0; s < n; ++s) {
    sigma[s] = 1.0;
    level[s] = 0;
    queue.clear();
    stack.clear();
    queue.push_back(s);
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t v = queue[head];
      stack.push_back(v);
      for (const auto& e : graph.adjacency(v)) {
        const uint32_t w = e.target;
        if (level[w] == -1) {
          level[w] = level[v] + 1;
          queue.push_back(w);
        }
        if (level[w] == level[v] + 1) {
          sigma[w] = sigma[v] + sigma[w];
          predecessors[w].push_back(v);
        }
        if (deadline.step()) return std::nullopt;
      }
    }
    for (size_t k = stack.size(); k-- > 0;) {
      const uint32_t w = stack[k];
      for (uint32_t v : predecessors[w]) delta[v] = (delta[w] + 1.0) * (sigma[v] / sigma[w]) + delta[v];
      if (w != s) centrality[w] = delta[w] + centrality[w];
    }
    // Only what this source reached needs resetting.
    for (uint32_t v : stack) {
      sigma[v] = 0.0;
      level[v] = -1;
      delta[v] = 0.0;
      predecessors[v].clear();
    }
    if (deadline.passed()) return std::nullopt;
  }
  return centrality;
}

}  // namespace velk::algo
