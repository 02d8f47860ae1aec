#include "query/procedures/algo_paths.h"

#include <bit>
#include <limits>
#include <queue>

namespace velk::algo {

namespace {

// IEEE total order of doubles as signed integers.
int64_t total_order_key(double d) {
  int64_t bits = std::bit_cast<int64_t>(d);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::optional<ShortestPaths> shortest_path(const AlgoGraph& graph, const NodeId& source, bool weighted,
                                           DeadlinePoll deadline) {
  const size_t n = graph.size();
  ShortestPaths out{std::vector<bool>(n, false), std::vector<double>(n, std::numeric_limits<double>::infinity()),
                    std::vector<uint64_t>(n, 0)};
  auto start = graph.position(source);
  if (!start) return out;
  out.reached[*start] = true;
  out.distance[*start] = 0.0;

  if (!weighted) {
    std::vector<uint32_t> queue{*start};
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t v = queue[head];
      for (const auto& e : graph.adjacency(v)) {
        if (!out.reached[e.target]) {
          out.reached[e.target] = true;
          out.distance[e.target] = out.distance[v] + 1.0;
          out.hops[e.target] = out.hops[v] + 1;
          queue.push_back(e.target);
        }
        if (deadline.step()) return std::nullopt;
      }
    }
    return out;
  }

  const auto& ids = graph.nodes();
  struct Item {
    double distance;
    uint32_t node;
  };
  // priority_queue pops the largest: "larger" here means later.
  auto later = [&](const Item& a, const Item& b) {
    const int64_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
    if (ka != kb) return ka > kb;
    return ids[b.node] < ids[a.node];
  };
  std::priority_queue<Item, std::vector<Item>, decltype(later)> heap(later);
  heap.push(Item{0.0, *start});
  while (!heap.empty()) {
    const Item top = heap.top();
    heap.pop();
    if (top.distance > out.distance[top.node]) continue;
    const uint64_t h = out.hops[top.node] + 1;
    for (const auto& e : graph.adjacency(top.node)) {
      if (e.weight < 0.0) continue;
      const double candidate = e.weight + top.distance;
      if (out.distance[e.target] > candidate) {
        out.distance[e.target] = candidate;
        out.hops[e.target] = h;
        out.reached[e.target] = true;
        heap.push(Item{candidate, e.target});
      }
      if (deadline.step()) return std::nullopt;
    }
  }
  return out;
}

}  // namespace velk::algo
