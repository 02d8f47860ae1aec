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
    int64_t w = 0;  // the relationship's one property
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

  // The far end of every trail (no relationship twice) from `start` of
  // `lo` to `hi` hops, zero hops being the start itself.
  void trails(int start, const std::string& type, const std::string& dir, int lo, int hi,
              const std::function<void(int)>& visit) const {
    std::vector<int> used;
    std::function<void(int, int)> walk = [&](int n, int depth) {
      if (depth >= lo && !(depth == 0 && lo > 0)) visit(n);
      if (depth == hi) return;
      for (auto [e, f] : step(n, type, dir)) {
        if (std::find(used.begin(), used.end(), e) != used.end()) continue;
        used.push_back(e);
        walk(f, depth + 1);
        used.pop_back();
      }
    };
    walk(start, 0);
  }
};

std::string k(const std::string& name, int64_t v) { return fmt::format("{}=Integer({})", name, v); }

Lines sorted(Lines l) {
  std::sort(l.begin(), l.end());
  return l;
}

bool contains_multiway_join(const plan::LogicalPlan& p) {
  if (p.as<plan::MultiwayJoin>()) return true;
  bool found = false;
  std::visit(
      [&](const auto& node) {
        if constexpr (requires { node.input; }) found = found || contains_multiway_join(*node.input);
        if constexpr (requires { node.left; }) found = found || contains_multiway_join(*node.left) || contains_multiway_join(*node.right);
      },
      p.node);
  return found;
}

// The row executor, the factorised executor, and the factorised executor on
// the plan rewritten with both join switches on: each gives the model's rows
// (as multisets, or in order for an ORDER BY).
void check_all_executors(const Snapshot& snap, const std::string& query, const Lines& expected, bool ordered) {
  const std::pair<const char*, ExecResult<std::vector<Row>>> runs[] = {
      {"rows", run_on(snap, query, {}, nullptr, Executor::Rows)},
      {"factorised", run_on(snap, query, {}, nullptr, Executor::Factorized)},
      {"factorised+wcoj", run_wcoj(snap, query)},
  };
  for (const auto& [name, result] : runs) {
    auto got = lines(result);
    if (ordered) {
      EXPECT_EQ(got, expected) << name << ": " << query;
    } else {
      EXPECT_EQ(sorted(got), sorted(expected)) << name << ": " << query;
    }
  }
}

// `n` nodes written to `g` and to the model: one in `b_odds` labelled B,
// the rest A, each with its index as k and a random v.
template <class Pick>
std::vector<NodeId> add_nodes(Graph& g, Model& m, int n, int b_odds, Pick& pick) {
  std::vector<NodeId> ids;
  for (int i = 0; i < n; ++i) {
    m.nodes.push_back({pick(0, b_odds - 1) == 0 ? "B" : "A", pick(0, 4)});
    ids.push_back(g.node(m.nodes.back().label, PropertyMap{{"k", Value::i64(i)}, {"v", Value::i64(m.nodes.back().v)}}));
  }
  return ids;
}

class Differential : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Differential, GeneratedQueriesAgreeWithTheModel) {
  std::mt19937 rng(GetParam());
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Graph g;
  Model m;
  const int n_nodes = 24;
  const std::vector<NodeId> ids = add_nodes(g, m, n_nodes, 3, pick);
  // Nodes and the first half of the edges are read from flushed tables, the
  // rest from the memtable.
  g.flush();
  std::set<Model::E> edge_set;
  for (int i = 0; i < 50; ++i) edge_set.insert({pick(0, 1) ? "R" : "S", pick(0, n_nodes - 1), pick(0, n_nodes - 1)});
  size_t written = 0;
  for (auto e : edge_set) {
    e.w = pick(0, 3);
    m.edges.push_back(e);
    g.edge(e.type, ids[e.src], ids[e.dst], PropertyMap{{"w", Value::i64(e.w)}});
    if (++written == edge_set.size() / 2) g.flush();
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

  for (int q = 0; q < 120; ++q) {
    std::string query;
    Lines expected;
    bool ordered = false;
    const std::string l1 = labels[pick(0, 1)], l2 = labels[pick(0, 1)], t = types[pick(0, 1)], d = dirs[pick(0, 2)];
    switch (q % 12) {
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
        m.trails(s, t, d, lo, hi, [&](int n) { expected.push_back(k("b", n)); });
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
      case 10: {  // counts over unlabelled patterns: two hops, a variable length, two hops grouped by the far end
        const int form = pick(0, 2);
        if (form == 0) {
          const std::string d2 = dirs[pick(0, 2)];
          query = fmt::format("MATCH (a){}(b){}(c) RETURN count(*) AS c", arrow(d, "R"), arrow(d2, "S"));
          int64_t n = 0;
          for (int a = 0; a < n_nodes; ++a) {
            for (auto [e1, b] : m.step(a, "R", d)) n += static_cast<int64_t>(m.step(b, "S", d2).size());
          }
          expected.push_back(k("c", n));
        } else if (form == 1) {
          const int lo = pick(0, 2), hi = lo + pick(0, 2);
          query = fmt::format("MATCH (a){}(b) RETURN count(*) AS c",
                              arrow(d, t).replace(arrow(d, t).find(t) + t.size(), 0, fmt::format("*{}..{}", lo, hi)));
          int64_t n = 0;
          for (int a = 0; a < n_nodes; ++a) m.trails(a, t, d, lo, hi, [&](int) { ++n; });
          expected.push_back(k("c", n));
        } else {
          query = fmt::format("MATCH (a)-[:R]->(b)-[:S]->(c) RETURN c.v AS v, count(*) AS n");
          std::map<int64_t, int64_t> counts;
          for (int a = 0; a < n_nodes; ++a) {
            for (auto [e1, b] : m.step(a, "R", "out")) {
              for (auto [e2, c] : m.step(b, "S", "out")) ++counts[m.nodes[c].v];
            }
          }
          for (auto [v, c] : counts) expected.push_back(k("n", c) + ", " + k("v", v));
        }
        break;
      }
      case 11: {  // a relationship's property read after an aggregate
        query = fmt::format("MATCH (a:{}){}(b) WITH r, count(*) AS n RETURN r.w AS w, n", l1,
                            arrow(d, t).replace(arrow(d, t).find('[') + 1, 0, "r"));
        std::map<int, int64_t> per_rel;
        for (int a = 0; a < n_nodes; ++a) {
          if (m.nodes[a].label != l1) continue;
          for (auto [e, b] : m.step(a, t, d)) ++per_rel[e];
        }
        for (auto [e, n] : per_rel) expected.push_back(k("n", n) + ", " + k("w", m.edges[e].w));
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
    check_all_executors(snap, query, expected, ordered);
  }
}

// Cyclic patterns over a denser graph without self-loops or opposite pairs,
// so that no match could use one relationship twice: the plain pattern
// homomorphism is the answer. With both join switches on they run as a
// MultiwayJoin.
TEST_P(Differential, CyclesAgreeWithTheModel) {
  std::mt19937 rng(GetParam());
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Graph g;
  Model m;
  const int n_nodes = 12;
  const std::vector<NodeId> ids = add_nodes(g, m, n_nodes, 4, pick);
  std::set<Model::E> edge_set;
  std::set<std::pair<int, int>> pairs;
  for (int i = 0; i < 60; ++i) {
    const int a = pick(0, n_nodes - 1), b = pick(0, n_nodes - 1);
    if (a == b || pairs.count({b, a})) continue;
    pairs.insert({a, b});
    const int types = pick(0, 3);  // R, S, or both
    if (types != 1) edge_set.insert({"R", a, b});
    if (types != 0) edge_set.insert({"S", a, b});
  }
  auto has = [&](const std::string& t, int a, int b) { return edge_set.count({t, a, b}) ? 1 : 0; };
  for (const auto& e : edge_set) {
    m.edges.push_back(e);
    g.edge(e.type, ids[e.src], ids[e.dst]);
  }
  g.commit();
  Snapshot snap = g.snap();

  for (int q = 0; q < 15; ++q) {
    std::string query;
    Lines expected;
    const int c = pick(0, 4);
    auto row = [&](std::initializer_list<std::pair<const char*, int>> vars) {
      std::string line;
      for (auto [name, n] : vars) line += (line.empty() ? "" : ", ") + k(name, n);
      return line;
    };
    switch (q % 3) {
      case 0: {  // directed triangles of one type, a filter on the first node
        const std::string t = pick(0, 1) ? "R" : "S";
        query = fmt::format("MATCH (a:A {{v: {}}})-[:{}]->(b:A)-[:{}]->(c:A)-[:{}]->(a) RETURN a.k AS a, b.k AS b, c.k AS c",
                            c, t, t, t);
        for (int a = 0; a < n_nodes; ++a) {
          for (int b = 0; b < n_nodes; ++b) {
            for (int x = 0; x < n_nodes; ++x) {
              if (m.nodes[a].label != "A" || m.nodes[b].label != "A" || m.nodes[x].label != "A" || m.nodes[a].v != c) continue;
              if (has(t, a, b) && has(t, b, x) && has(t, x, a)) expected.push_back(row({{"a", a}, {"b", b}, {"c", x}}));
            }
          }
        }
        break;
      }
      case 1: {  // 4-cycles with one reversed step
        const std::string t1 = pick(0, 1) ? "R" : "S", t2 = pick(0, 1) ? "R" : "S";
        query = fmt::format(
            "MATCH (a:A)-[:{0}]->(b:A)-[:{1}]->(c:A)<-[:{0}]-(d:A)-[:{1}]->(a) RETURN a.k AS a, b.k AS b, c.k AS c, d.k AS d",
            t1, t2);
        for (int a = 0; a < n_nodes; ++a) {
          for (int b = 0; b < n_nodes; ++b) {
            for (int x = 0; x < n_nodes; ++x) {
              for (int d = 0; d < n_nodes; ++d) {
                bool labelled = true;
                for (int n : {a, b, x, d}) labelled = labelled && m.nodes[n].label == "A";
                if (labelled && has(t1, a, b) && has(t2, b, x) && has(t1, d, x) && has(t2, d, a)) {
                  expected.push_back(row({{"a", a}, {"b", b}, {"c", x}, {"d", d}}));
                }
              }
            }
          }
        }
        break;
      }
      case 2: {  // triangles over two listed types: one row per relationship combination
        query = "MATCH (a:A)-[:R|S]->(b:A)-[:R|S]->(c:A)-[:R|S]->(a) RETURN a.k AS a, b.k AS b, c.k AS c";
        for (int a = 0; a < n_nodes; ++a) {
          for (int b = 0; b < n_nodes; ++b) {
            for (int x = 0; x < n_nodes; ++x) {
              if (m.nodes[a].label != "A" || m.nodes[b].label != "A" || m.nodes[x].label != "A") continue;
              const int ways = (has("R", a, b) + has("S", a, b)) * (has("R", b, x) + has("S", b, x)) *
                               (has("R", x, a) + has("S", x, a));
              for (int i = 0; i < ways; ++i) expected.push_back(row({{"a", a}, {"b", b}, {"c", x}}));
            }
          }
        }
        break;
      }
    }
    EXPECT_TRUE(contains_multiway_join(optimize_wcoj(query))) << query;
    check_all_executors(snap, query, expected, false);
  }
}

// count(*) over chains of two and three steps on a small dense graph with
// self-loops and both types between the same nodes, where a step taking back
// a relationship an earlier one bound is common: labels and filters on any
// node, a filter tying the first node to the middle one, and OPTIONAL MATCH.
// Half the seeds keep the graph in the memtable alone (read as dense
// arrays), half flush the nodes and edges to two tables, with later edges
// and the deletes in the memtable.
TEST_P(Differential, ChainCountsAgreeWithTheModel) {
  const bool flushed = GetParam() % 2 == 0;
  std::mt19937 rng(GetParam());
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Graph g;
  Model m;
  const int n_nodes = 8;
  const std::vector<NodeId> ids = add_nodes(g, m, n_nodes, 3, pick);
  std::set<Model::E> edge_set{{"R", 0, 0}, {"S", 0, 0}, {"R", 1, 1}};
  for (int i = 0; i < 30; ++i) edge_set.insert({pick(0, 1) ? "R" : "S", pick(0, n_nodes - 1), pick(0, n_nodes - 1)});
  size_t written = 0;
  for (const auto& e : edge_set) {
    m.edges.push_back(e);
    g.edge(e.type, ids[e.src], ids[e.dst]);
    if (flushed && (written + 1 == edge_set.size() / 2 || written + 1 == 3 * edge_set.size() / 4)) g.flush();
    ++written;
  }
  // The last node is deleted with its outgoing relationships; those coming
  // in are left dangling, and no walk may reach it over them. The loop at
  // the second node is deleted too.
  const int gone = n_nodes - 1;
  ASSERT_TRUE(g.session->tombstone_node(ids[gone]).has_value());
  for (const auto& e : edge_set) {
    if (e.src == gone) ASSERT_TRUE(g.session->tombstone_edge(e.type, ids[e.src], ids[e.dst]).has_value());
  }
  ASSERT_TRUE(g.session->tombstone_edge("R", ids[1], ids[1]).has_value());
  std::erase_if(m.edges, [&](const Model::E& e) {
    return e.src == gone || e.dst == gone || (e.type == "R" && e.src == 1 && e.dst == 1);
  });
  g.commit();
  Snapshot snap = g.snap();
  // Flushed seeds answer twice: through the per-node reads, and with the
  // tables and the memtable merged into one dense adjacency.
  std::optional<Snapshot> merged;
  if (flushed) {
    snap.use_table_adjacency_for_test(false);
    merged.emplace(g.snap());
    merged->use_table_adjacency_for_test(true);
    EXPECT_NE(merged->table_adjacency(0).value(), nullptr);
  }

  const char* type_lists[] = {"R", "S", "R|S"};
  const char* dirs[] = {"out", "in", "both"};
  const char* labels[] = {"", "", ":A", ":B"};
  const char* names[] = {"a", "b", "c", "d"};
  int corrected = 0;
  for (int q = 0; q < 40; ++q) {
    const int hops = pick(2, 3), form = pick(0, 4), c = pick(0, 4);
    std::vector<std::string> types, ds, ls;
    std::string pattern;
    for (int h = 0; h <= hops; ++h) {
      ls.push_back(labels[pick(0, 3)]);
      pattern += fmt::format("({}{})", names[h], ls.back());
      if (h == hops) break;
      types.push_back(type_lists[pick(0, 2)]);
      ds.push_back(dirs[pick(0, 2)]);
      const std::string& d = ds.back();
      pattern += (d == "in" ? "<-[:" : "-[:") + types.back() + (d == "out" ? "]->" : "]-");
    }
    const std::string last = names[hops];
    std::string query;
    switch (form) {
      case 0: query = fmt::format("MATCH {} RETURN count(*) AS n", pattern); break;
      case 1: query = fmt::format("MATCH {} WHERE {}.v <= {} RETURN count(*) AS n", pattern, last, c); break;
      case 2: query = fmt::format("MATCH {} WHERE b.v <= {} RETURN count(*) AS n", pattern, c); break;
      case 3: query = fmt::format("MATCH {} WHERE a.v <= b.v RETURN count(*) AS n", pattern); break;
      default:
        query = fmt::format("MATCH (a{}) OPTIONAL MATCH {} RETURN count(*) AS n", ls[0],
                            pattern.substr(pattern.find(')') + 1).insert(0, "(a)"));
    }
    auto has_label = [&](int node, int h) { return ls[h].empty() || ls[h] == ":" + m.nodes[node].label; };
    // Every match from a, with and without the rule that no relationship
    // binds twice.
    auto matches = [&](int a, bool unique) {
      int64_t n = 0;
      std::vector<int> at{a}, used;
      std::function<void(int)> walk = [&](int h) {
        if (h == hops) {
          const int z = at.back();
          const bool pass = form == 1 ? m.nodes[z].v <= c : form == 2 ? m.nodes[at[1]].v <= c
                                                         : form == 3 ? m.nodes[a].v <= m.nodes[at[1]].v
                                                                     : true;
          n += pass;
          return;
        }
        for (const std::string t : {"R", "S"}) {
          if (types[h].find(t) == std::string::npos) continue;
          for (auto [e, f] : m.step(at.back(), t, ds[h])) {
            if (!has_label(f, h + 1) || (unique && std::find(used.begin(), used.end(), e) != used.end())) continue;
            at.push_back(f);
            used.push_back(e);
            walk(h + 1);
            at.pop_back();
            used.pop_back();
          }
        }
      };
      walk(0);
      return n;
    };
    int64_t total = 0, naive = 0;
    for (int a = 0; a < gone; ++a) {
      if (!has_label(a, 0)) continue;
      const int64_t n = matches(a, true);
      total += form == 4 ? std::max<int64_t>(n, 1) : n;
      naive += form == 4 ? std::max<int64_t>(matches(a, false), 1) : matches(a, false);
    }
    corrected += total != naive;
    check_all_executors(snap, query, {k("n", total)}, false);
    if (merged) check_all_executors(*merged, query, {k("n", total)}, false);
  }
  // The graph makes steps take back earlier relationships: a count that
  // forgot them would fail here.
  EXPECT_GT(corrected, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Differential, ::testing::Values(1u, 7u, 42u, 2024u));

}  // namespace
}  // namespace velk::walker_test
