#include "query/procedures/algo_components.h"

#include <limits>
#include <unordered_map>

#include "core/result.h"

namespace velk::algo {

namespace {

uint64_t find_root(std::vector<uint64_t>& parent, uint64_t x) {
  while (x != parent[x]) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

std::optional<std::vector<uint64_t>> wcc(const AlgoGraph& graph, DeadlinePoll deadline) {
  const size_t n = graph.size();
  std::vector<uint64_t> parent(n);
  std::vector<uint8_t> rank(n, 0);
  for (size_t i = 0; i < n; ++i) parent[i] = i;
  for (uint32_t s = 0; s < n; ++s) {
    for (const auto& e : graph.adjacency(s)) {
      const uint64_t rs = find_root(parent, s), rt = find_root(parent, e.target);
      if (rs != rt) {
        if (rank[rs] == rank[rt]) {
          parent[rt] = rs;
          ++rank[rs];
        } else if (rank[rs] > rank[rt]) {
          parent[rt] = rs;
        } else {
          parent[rs] = rt;
        }
      }
      if (deadline.step()) return std::nullopt;
    }
  }
  // Roots are dense positions, so their numbers fit a flat array.
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> root_number(n, kNone);
  std::vector<uint64_t> out(n);
  uint64_t next = 0;
  DeadlinePoll nodes = deadline.fresh();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = find_root(parent, i);
    if (root_number[r] == kNone) root_number[r] = next++;
    out[i] = root_number[r];
    if (nodes.step()) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<uint64_t>> scc(const AlgoGraph& graph, DeadlinePoll deadline) {
  const size_t n = graph.size();
  constexpr uint64_t kUnvisited = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> index(n, kUnvisited), lowlink(n, 0), component(n, 0);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint32_t> stack;
  struct Frame {
    uint32_t node;
    uint64_t pos;
  };
  std::vector<Frame> frames;
  uint64_t next_index = 0, next_component = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (index[i] != kUnvisited) continue;
    frames.push_back(Frame{i, 0});
    while (!frames.empty()) {
      Frame& top = frames.back();
      const uint32_t v = top.node;
      if (top.pos == 0) {
        index[v] = lowlink[v] = next_index++;
        stack.push_back(v);
        on_stack[v] = 1;
      }
      if (deadline.step()) return std::nullopt;
      auto list = graph.adjacency(v);
      if (top.pos < list.size()) {
        const uint32_t w = list[top.pos++].target;
        if (index[w] == kUnvisited) {
          frames.push_back(Frame{w, 0});
        } else if (on_stack[w]) {
          lowlink[v] = std::min(lowlink[v], index[w]);
        }
        continue;
      }
      if (lowlink[v] == index[v]) {
        for (;;) {
          VELK_ASSERT(!stack.empty(), "scc stack non-empty at root");
          const uint32_t x = stack.back();
          stack.pop_back();
          on_stack[x] = 0;
          component[x] = next_component;
          if (x == v) break;
        }
        ++next_component;
      }
      frames.pop_back();
      if (!frames.empty()) {
        const uint32_t parent = frames.back().node;
        lowlink[parent] = std::min(lowlink[parent], lowlink[v]);
      }
    }
  }
  return component;
}

}  // namespace velk::algo
