// Generated read queries over random graphs, each checked against a small
// evaluator over the same data written here.

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

struct Model {
  struct N {
    std::string label;
    int64_t v;
  };
  struct E {
    std::string type;
    int src, dst;
    bool operator<(const E& o) const { return std::tie(type, src, dst) < std::tie(o.type, o.src, o.dst); }
  };
  std::vector<N> nodes;
  std::vector<E> edges;  // ordered by (type, src, dst), unique

  // Edges of a node in a direction ("out", "in", "both"): pairs (edge index, far node).
  std::vector<std::pair<int, int>> step(int n, const std::string& type, const std::string& dir) const {
    std::vector<std::pair<int, int>> out;
    for (size_t i = 0; i < edges.size(); ++i) {
      const E& e = edges[i];
      if (e.type != type) continue;
      if (dir != "in" && e.src == n) out.emplace_back(static_cast<int>(i), e.dst);
      if (dir != "out" && e.dst == n && !(dir == "both" && e.src == n)) out.emplace_back(static_cast<int>(i), e.src);
    }
    return out;
  }
};

std::string k(const std::string& name, int64_t v) { return fmt::format("{}=Integer({})", name, v); }

Lines sorted(Lines l) {
  std::sort(l.begin(), l.end());
  return l;
}

class Differential : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Differential, GeneratedQueriesAgreeWithTheModel) {
  std::mt19937 rng(GetParam());
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Graph g;
  Model m;
  std::vector<NodeId> ids;
  const int n_nodes = 24;
  for (int i = 0; i < n_nodes; ++i) {
    m.nodes.push_back({pick(0, 2) == 0 ? "B" : "A", pick(0, 4)});
    ids.push_back(g.node(m.nodes.back().label, PropertyMap{{"k", Value::i64(i)}, {"v", Value::i64(m.nodes.back().v)}}));
  }
  std::set<Model::E> edge_set;
  for (int i = 0; i < 50; ++i) edge_set.insert({pick(0, 1) ? "R" : "S", pick(0, n_nodes - 1), pick(0, n_nodes - 1)});
  for (const auto& e : edge_set) {
    m.edges.push_back(e);
    g.edge(e.type, ids[e.src], ids[e.dst]);
  }
  g.commit();
  Snapshot snap = g.snap();

  const char* labels[] = {"A", "B"};
  const char* types[] = {"R", "S"};
  const char* dirs[] = {"out", "in", "both"};
  auto arrow = [](const std::string& d, const std::string& t) {
    if (d == "out") return "-[:" + t + "]->";
    if (d == "in") return "<-[:" + t + "]-";
    return "-[:" + t + "]-";
  };

  for (int q = 0; q < 100; ++q) {
    std::string query;
    Lines expected;
    bool ordered = false;
    const std::string l1 = labels[pick(0, 1)], l2 = labels[pick(0, 1)], t = types[pick(0, 1)], d = dirs[pick(0, 2)];
    switch (q % 10) {
      case 0: {  // one hop with labels on both ends and a filter
        const int c = pick(0, 4);
        query = fmt::format("MATCH (a:{})" "{}" "(b:{}) WHERE a.v <= {} RETURN a.k AS a, b.k AS b", l1, arrow(d, t), l2, c);
        for (int a = 0; a < n_nodes; ++a) {
          if (m.nodes[a].label != l1 || m.nodes[a].v > c) continue;
          for (auto [e, b] : m.step(a, t, d)) {
            if (m.nodes[b].label == l2) expected.push_back(k("a", a) + ", " + k("b", b));
          }
        }
        break;
      }
      case 1: {  // variable length from one node: trails without a repeated relationship
        const int s = pick(0, n_nodes - 1), lo = pick(0, 2), hi = lo + pick(0, 2);
        query = fmt::format("MATCH (a {{k: {}}}){}(b) RETURN b.k AS b", s,
                            arrow(d, t).replace(arrow(d, t).find(t) + t.size(), 0, fmt::format("*{}..{}", lo, hi)));
        std::function<void(int, int, std::vector<int>&)> walk = [&](int n, int depth, std::vector<int>& used) {
          if (depth >= lo && !(depth == 0 && lo > 0)) expected.push_back(k("b", n));
          if (depth == hi) return;
          for (auto [e, f] : m.step(n, t, d)) {
            if (std::find(used.begin(), used.end(), e) != used.end()) continue;
            used.push_back(e);
            walk(f, depth + 1, used);
            used.pop_back();
          }
        };
        std::vector<int> used;
        walk(s, 0, used);
        break;
      }
      case 2: {  // grouping over an expansion
        query = fmt::format("MATCH (a){}(b) RETURN a.v AS v, count(*) AS c", arrow(d, t));
        std::map<int64_t, int64_t> counts;
        for (int a = 0; a < n_nodes; ++a) counts[m.nodes[a].v] += static_cast<int64_t>(m.step(a, t, d).size());
        for (auto [v, c] : counts) {
          if (c) expected.push_back(k("c", c) + ", " + k("v", v));
        }
        break;
      }
      case 3: {  // two or three hops, any types and directions: no relationship binds twice in one MATCH
        const int hops = pick(2, 3);
        std::vector<std::string> ht, hd;
        std::string pattern = fmt::format("(a:{})", l1);
        const char* names[] = {"b", "c", "d"};
        for (int h = 0; h < hops; ++h) {
          ht.push_back(types[pick(0, 1)]);
          hd.push_back(dirs[pick(0, 2)]);
          pattern += arrow(hd.back(), ht.back()) + "(" + names[h] + ")";
        }
        const std::string last = names[hops - 1];
        query = fmt::format("MATCH {} RETURN a.k AS a, {}.k AS z", pattern, last);
        std::function<void(int, int, int, std::vector<int>&)> walk = [&](int a, int n, int h, std::vector<int>& used) {
          if (h == hops) {
            expected.push_back(k("a", a) + ", " + k("z", n));
            return;
          }
          for (auto [e, f] : m.step(n, ht[h], hd[h])) {
            if (std::find(used.begin(), used.end(), e) != used.end()) continue;
            used.push_back(e);
            walk(a, f, h + 1, used);
            used.pop_back();
          }
        };
        for (int a = 0; a < n_nodes; ++a) {
          if (m.nodes[a].label != l1) continue;
          std::vector<int> used;
          walk(a, a, 0, used);
        }
        break;
      }
      case 4: {  // OPTIONAL MATCH
        query = fmt::format("MATCH (a:{}) OPTIONAL MATCH (a){}(b:{}) RETURN a.k AS a, b.k AS b", l1, arrow(d, t), l2);
        for (int a = 0; a < n_nodes; ++a) {
          if (m.nodes[a].label != l1) continue;
          size_t before = expected.size();
          for (auto [e, b] : m.step(a, t, d)) {
            if (m.nodes[b].label == l2) expected.push_back(k("a", a) + ", " + k("b", b));
          }
          if (expected.size() == before) expected.push_back(k("a", a) + ", b=Null");
        }
        break;
      }
      case 9: {  // OPTIONAL MATCH of two steps and a WHERE: all of it matches, or the row gets NULLs
        const int c = pick(0, 4);
        query = fmt::format(
            "MATCH (a:{}) OPTIONAL MATCH (a)-[:R]->(b)-[:S]->(c) WHERE c.v >= {} RETURN a.k AS a, b.k AS b, c.k AS c",
            l1, c);
        for (int a = 0; a < n_nodes; ++a) {
          if (m.nodes[a].label != l1) continue;
          size_t before = expected.size();
          for (auto [e1, b] : m.step(a, "R", "out")) {
            for (auto [e2, x] : m.step(b, "S", "out")) {
              if (m.nodes[x].v >= c) expected.push_back(k("a", a) + ", " + k("b", b) + ", " + k("c", x));
            }
          }
          if (expected.size() == before) expected.push_back(k("a", a) + ", b=Null, c=Null");
        }
        break;
      }
      case 5: {  // pattern predicate, plain and negated
        const bool negate = pick(0, 1);
        query = fmt::format("MATCH (a:{}) WHERE {}(a){}() RETURN a.k AS a", l1, negate ? "NOT " : "", arrow(d, t));
        for (int a = 0; a < n_nodes; ++a) {
          if (m.nodes[a].label == l1 && m.step(a, t, d).empty() == negate) expected.push_back(k("a", a));
        }
        break;
      }
      case 6: {  // shortest path length between two bound nodes
        const int s = pick(0, n_nodes - 1), e = pick(0, n_nodes - 1);
        query = fmt::format("MATCH (a {{k: {}}}), (b {{k: {}}}) MATCH p = shortestPath((a){}(b)) RETURN length(p) AS n",
                            s, e, arrow(d, t).replace(arrow(d, t).find(t) + t.size(), 0, "*..4"));
        std::map<int, int> dist{{s, 0}};
        std::deque<int> queue{s};
        while (!queue.empty()) {
          int n = queue.front();
          queue.pop_front();
          for (auto [ei, f] : m.step(n, t, d)) {
            if (!dist.count(f)) {
              dist[f] = dist[n] + 1;
              queue.push_back(f);
            }
          }
        }
        if (s != e && dist.count(e) && dist[e] <= 4) expected.push_back(k("n", dist[e]));
        break;
      }
      case 7: {  // counts of a label, through the count shortcut and without it
        const bool shortcut = pick(0, 1);
        query = shortcut ? fmt::format("MATCH (a:{}) RETURN count(a) AS c", l1)
                         : fmt::format("MATCH (a:{}) RETURN count(a.k) AS c", l1);
        expected.push_back(k("c", std::count_if(m.nodes.begin(), m.nodes.end(),
                                                [&](const Model::N& n) { return n.label == l1; })));
        break;
      }
      case 8: {  // ordering with paging
        const int skip = pick(0, 3), limit = pick(0, 6);
        query = fmt::format("MATCH (a:{}) RETURN a.k AS k ORDER BY a.v DESC, a.k SKIP {} LIMIT {}", l1, skip, limit);
        std::vector<int> ks;
        for (int a = 0; a < n_nodes; ++a) {
          if (m.nodes[a].label == l1) ks.push_back(a);
        }
        std::stable_sort(ks.begin(), ks.end(), [&](int x, int y) {
          return m.nodes[x].v != m.nodes[y].v ? m.nodes[x].v > m.nodes[y].v : x < y;
        });
        for (int i = skip; i < static_cast<int>(ks.size()) && i < skip + limit; ++i) expected.push_back(k("k", ks[i]));
        ordered = true;
        break;
      }
    }
    auto got = lines(run_on(snap, query));
    if (ordered) {
      EXPECT_EQ(got, expected) << query;
    } else {
      EXPECT_EQ(sorted(got), sorted(expected)) << query;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Differential, ::testing::Values(1u, 7u, 42u));

}  // namespace
}  // namespace velk::walker_test
