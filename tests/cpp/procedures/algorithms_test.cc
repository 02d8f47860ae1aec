// Known answers of the graph algorithms on hand-built projections, one table
// per family, and their deadline polls.

#include <cmath>

#include "procedures/procedures_fixture.h"
#include "query/procedures/algo_centrality.h"
#include "query/procedures/algo_communities.h"
#include "query/procedures/algo_components.h"
#include "query/procedures/algo_fast_rp.h"
#include "query/procedures/algo_paths.h"
#include "query/procedures/algo_triangles.h"

namespace velk::procedures_test {
namespace {

using Edges = std::vector<std::pair<uint32_t, uint32_t>>;
using Numbers = std::vector<uint64_t>;

TEST(Components, KnownNumbering) {
  struct Case {
    std::string name;
    uint32_t n;
    Edges edges;
    bool both_ways;
    Numbers wcc, scc;
  };
  const std::vector<Case> cases = {
      {"empty", 0, {}, false, {}, {}},
      {"isolated", 2, {}, false, {0, 1}, {0, 1}},
      {"c->d, b->a", 4, {{2, 3}, {1, 0}}, false, {0, 0, 1, 1}, {0, 1, 3, 2}},
      {"chain a->b->c", 3, {{0, 1}, {1, 2}}, false, {0, 0, 0}, {2, 1, 0}},
      {"cycle plus d->a", 4, {{0, 1}, {1, 2}, {2, 0}, {3, 0}}, false, {0, 0, 0, 0}, {0, 0, 0, 1}},
      {"self-loop and parallel edge", 3, {{0, 0}, {0, 1}, {0, 1}}, false, {0, 0, 1}, {1, 0, 2}},
      // Held both ways, SCC gives the weak partition in first-node order.
      {"undirected", 4, {{2, 3}, {1, 0}}, true, {0, 0, 1, 1}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    auto g = c.both_ways ? undirected(c.n, c.edges) : graph_of(c.n, c.edges);
    EXPECT_EQ(*algo::wcc(g, no_deadline()), c.wcc) << c.name;
    EXPECT_EQ(*algo::scc(g, no_deadline()), c.scc) << c.name;
  }
}

TEST(PageRank, KnownScores) {
  procedure::PageRankOptions defaults;
  EXPECT_TRUE(algo::pagerank(graph_of(0, {}), defaults, no_deadline())->empty());
  EXPECT_DOUBLE_EQ((*algo::pagerank(graph_of(1, {}), defaults, no_deadline()))[0], 1.0);
  const auto cycle = *algo::pagerank(graph_of(3, {{0, 1}, {1, 2}, {2, 0}}), defaults, no_deadline());
  for (double s : cycle) EXPECT_NEAR(s, 1.0 / 3.0, 1e-15);
  procedure::PageRankOptions none{0.85, 0, 1e-6};
  const auto initial = *algo::pagerank(graph_of(4, {{0, 1}}), none, no_deadline());
  EXPECT_EQ(initial, std::vector<double>(4, 0.25));

  // u -> v once and u -> x twice: after one iteration x gains twice v's share.
  procedure::PageRankOptions one{0.85, 1, 0.0};
  auto r = *algo::pagerank(graph_of(3, {{0, 1}, {0, 2}, {0, 2}}), one, no_deadline());
  const double base = r[0];
  EXPECT_NEAR(r[2] - base, 2 * (r[1] - base), 1e-15);
  // Zero weights leave a node dangling: its mass spreads over all nodes.
  auto dangling = *algo::pagerank(graph_of(2, {{0, 1}}, 0.0), defaults, no_deadline());
  EXPECT_DOUBLE_EQ(dangling[0], 0.5);
  EXPECT_DOUBLE_EQ(dangling[1], 0.5);
}

TEST(Degree, CountsFollowTheProjection) {
  auto d = *algo::degree(graph_of(4, {{0, 0}, {1, 2}, {1, 2}}), no_deadline());
  EXPECT_EQ(d.in, (Numbers{1, 0, 2, 0}));
  EXPECT_EQ(d.out, (Numbers{1, 2, 0, 0}));
  auto u = *algo::degree(undirected(3, {{0, 1}, {1, 2}}), no_deadline());
  EXPECT_EQ(u.in[1], 2u);
  EXPECT_EQ(u.out[1], 2u);
}

TEST(Betweenness, KnownScores) {
  struct Case {
    std::string name;
    procedure::AlgoGraph graph;
    std::vector<double> want;
  };
  std::vector<Case> cases;
  cases.push_back({"no edges", graph_of(2, {}), {0, 0}});
  cases.push_back({"path a->b->c", graph_of(3, {{0, 1}, {1, 2}}), {0, 1, 0}});
  cases.push_back({"parallel b->c", graph_of(3, {{0, 1}, {1, 2}, {1, 2}}), {0, 1, 0}});
  cases.push_back({"undirected path (before halving)", undirected(3, {{0, 1}, {1, 2}}), {0, 2, 0}});
  cases.push_back({"undirected star of 4 leaves", undirected(5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}), {12, 0, 0, 0, 0}});
  cases.push_back({"self-loop", graph_of(3, {{1, 1}, {0, 1}, {1, 2}}), {0, 1, 0}});
  for (const auto& c : cases) EXPECT_EQ(*algo::betweenness(c.graph, no_deadline()), c.want) << c.name;
}

TEST(ShortestPath, HopAndWeightRules) {
  // a -> b (1), a -> c (0.5), c -> b (0.5): b is reached at 1.0 twice; the
  // path relaxed first (from a, popped first) keeps its single hop.
  procedure::AlgoGraph g;
  for (uint32_t i = 0; i < 4; ++i) g.add_node(make_id(i));
  g.add_edge(make_id(0), make_id(1), 1.0);
  g.add_edge(make_id(0), make_id(2), 0.5);
  g.add_edge(make_id(2), make_id(1), 0.5);
  g.add_edge(make_id(1), make_id(3), 0.0);
  g.finish();
  auto w = *algo::shortest_path(g, make_id(0), true, no_deadline());
  EXPECT_EQ(w.distance[1], 1.0);
  EXPECT_EQ(w.hops[1], 1u);
  EXPECT_EQ(w.distance[3], 1.0);  // a zero weight adds a hop, not distance
  EXPECT_EQ(w.hops[3], 2u);

  auto u = *algo::shortest_path(g, make_id(0), false, no_deadline());
  EXPECT_EQ(u.distance, (std::vector<double>{0, 1, 1, 2}));
  EXPECT_EQ(u.hops, (Numbers{0, 1, 1, 2}));
  // A source outside the projection reaches nothing; one without out-entries
  // only itself.
  auto outside = *algo::shortest_path(g, make_id(99), false, no_deadline());
  EXPECT_EQ(std::count(outside.reached.begin(), outside.reached.end(), true), 0);
  auto sink = *algo::shortest_path(g, make_id(3), true, no_deadline());
  EXPECT_EQ(std::count(sink.reached.begin(), sink.reached.end(), true), 1);

  EXPECT_TRUE(graph_of(2, {{0, 1}}, -1.0).has_negative_weight());
  EXPECT_FALSE(graph_of(2, {{0, 1}}, -0.0).has_negative_weight());
  EXPECT_FALSE(graph_of(2, {{0, 1}}, std::nan("")).has_negative_weight());
}

TEST(ShortestPath, NegativeWeightsThroughTheFrame) {
  Graph g;
  NodeId a = g.node("A"), b = g.node("A"), c = g.node("A"), d = g.node("A");
  g.edge("R", a, b);
  g.edge("R", c, d, PropertyMap::from_entries({{"weight", Value::f64(-1.0)}}));  // unreachable from a
  g.commit();
  auto q = [&](std::string weighted) {
    return "CALL algo.shortest_path({source: '" + a.to_string() + "', weighted: " + weighted +
           "}) YIELD node_id, distance RETURN distance";
  };
  auto weighted = run(g, q("true"));
  EXPECT_EQ(error_of(weighted),
            eval_text("algo.shortest_path with weighted:true does not support negative edge weights"));
  auto plain = run(g, q("false"));
  ASSERT_TRUE(plain) << error_of(plain);
  EXPECT_EQ(plain->size(), 2u);
}

TEST(Triangles, KnownCounts) {
  struct Case {
    std::string name;
    procedure::AlgoGraph graph;
    Numbers triangles;
    std::vector<double> coefficient;
  };
  std::vector<Case> cases;
  cases.push_back({"isolated", graph_of(1, {}), {0}, {0.0}});
  cases.push_back({"a->b, b->c, a->c", graph_of(3, {{0, 1}, {1, 2}, {0, 2}}), {1, 1, 1}, {1, 1, 1}});
  cases.push_back({"K4", graph_of(4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}), {3, 3, 3, 3}, {1, 1, 1, 1}});
  cases.push_back({"loops and duplicates change nothing",
                   graph_of(3, {{0, 1}, {1, 0}, {1, 2}, {0, 2}, {0, 2}, {2, 2}}), {1, 1, 1}, {1, 1, 1}});
  cases.push_back({"star", graph_of(4, {{0, 1}, {0, 2}, {0, 3}}), {0, 0, 0, 0}, {0, 0, 0, 0}});
  // Triangle a, b, c with a tail c - d: c has 3 neighbours, 1 triangle.
  cases.push_back({"triangle with tail", graph_of(4, {{0, 1}, {1, 2}, {2, 0}, {2, 3}}), {1, 1, 1, 0},
                   {1, 1, 1.0 / 3.0, 0}});
  for (const auto& c : cases) {
    auto t = *algo::triangle_count(c.graph, no_deadline());
    EXPECT_EQ(t.triangles, c.triangles) << c.name;
    EXPECT_EQ(t.coefficient, c.coefficient) << c.name;
  }
}

TEST(Communities, LabelPropagationAndLouvain) {
  struct Case {
    std::string name;
    procedure::AlgoGraph graph;
    Numbers label_propagation, louvain;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", graph_of(0, {}), {}, {}});
  cases.push_back({"no edges", graph_of(3, {}), {0, 1, 2}, {0, 1, 2}});
  cases.push_back({"single edge", graph_of(2, {{0, 1}}), {0, 0}, {0, 0}});
  cases.push_back({"path a-b-c", graph_of(3, {{0, 1}, {1, 2}}), {0, 0, 0}, {0, 0, 0}});
  cases.push_back({"two edges", graph_of(4, {{0, 1}, {2, 3}}), {0, 0, 1, 1}, {0, 0, 1, 1}});
  cases.push_back({"triangle", graph_of(3, {{0, 1}, {1, 2}, {2, 0}}), {0, 0, 0}, {0, 0, 0}});
  cases.push_back({"two disconnected triangles", graph_of(6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}}),
                   {0, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 1}});
  cases.push_back({"two triangles joined by an edge",
                   graph_of(6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}}),
                   // Label 1 wins every tie in the first pass and floods the bridge.
                   {0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 1, 1}});
  for (const auto& c : cases) {
    EXPECT_EQ(*algo::label_propagation(c.graph, 10, no_deadline()), c.label_propagation) << c.name;
    EXPECT_EQ(*algo::louvain(c.graph, {}, no_deadline()), c.louvain) << c.name;
  }
  // No iteration: every node its own community.
  EXPECT_EQ(*algo::label_propagation(graph_of(3, {{0, 1}, {1, 2}}), 0, no_deadline()), (Numbers{0, 1, 2}));
  // Zero levels and passes act as one.
  EXPECT_EQ(*algo::louvain(graph_of(2, {{0, 1}}), {0, 0, 0.0001}, no_deadline()), (Numbers{0, 0}));
  // Weights summing to zero: singletons.
  EXPECT_EQ(*algo::louvain(graph_of(2, {{0, 1}}, 0.0), {}, no_deadline()), (Numbers{0, 1}));

  // One community holding everything: internal m, total 2m.
  const double in[] = {3.0}, tot[] = {6.0};
  EXPECT_DOUBLE_EQ(algo::modularity(in, tot, 3.0), 0.0);
}

TEST(FastRp, DeterministicAndWeighted) {
  auto g = graph_of(5, {{0, 1}, {1, 2}, {2, 0}, {3, 3}});
  procedure::FastRpOptions o;
  o.dimension = 16;
  auto first = *algo::fast_rp(g, o, no_deadline());
  EXPECT_EQ(first, *algo::fast_rp(g, o, no_deadline()));
  procedure::FastRpOptions other = o;
  other.seed = 7;
  EXPECT_NE(first, *algo::fast_rp(g, other, no_deadline()));
  // Node 4 has no edges: its propagated vectors are zero.
  for (size_t j = 0; j < 16; ++j) EXPECT_EQ(first[4 * 16 + j], 0.0f);

  // Weights [1.0]: each node's normalised random vector.
  procedure::FastRpOptions random = o;
  random.iteration_weights.listed = true;
  random.iteration_weights.values = {1.0f};
  auto r = *algo::fast_rp(g, random, no_deadline());
  for (size_t l = 0; l < 5; ++l) {
    float sum = 0;
    for (size_t j = 0; j < 16; ++j) sum += algo::fast_rp_random_element(42, l, j) * algo::fast_rp_random_element(42, l, j);
    for (size_t j = 0; j < 16; ++j) {
      EXPECT_EQ(r[l * 16 + j], sum > 0 ? algo::fast_rp_random_element(42, l, j) / std::sqrt(sum) : 0.0f);
    }
  }
  // `iterations` 0: the weights [0.0], every embedding zero.
  procedure::FastRpOptions zero = o;
  zero.iteration_weights.ones = 0;
  const auto zeros = *algo::fast_rp(g, zero, no_deadline());
  EXPECT_EQ(zeros, std::vector<float>(5 * 16, 0.0f));

  EXPECT_EQ(algo::fast_rp_bytes(3, uint64_t{1} << 62), std::nullopt);
  EXPECT_EQ(algo::fast_rp_bytes(10, 256), 10u * 256u * 12u);
}

TEST(Deadline, PastDeadlineStopsLongRunsOnly) {
  PastDeadline past;
  // PageRank and betweenness poll at once.
  EXPECT_FALSE(algo::pagerank(graph_of(2, {{0, 1}}), {}, past.poll()));
  EXPECT_FALSE(algo::betweenness(graph_of(2, {{0, 1}}), past.poll()));
  // Fewer than 4096 steps never read the deadline.
  auto small = graph_of(11, Edges{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}});
  EXPECT_TRUE(algo::wcc(small, past.poll()));
  EXPECT_TRUE(algo::scc(small, past.poll()));
  Edges many;
  for (uint32_t i = 0; i < 5000; ++i) many.emplace_back(i, i + 1);
  auto big = graph_of(5001, many);
  EXPECT_FALSE(algo::wcc(big, past.poll()));
  EXPECT_FALSE(algo::scc(big, past.poll()));
  EXPECT_FALSE(algo::louvain(big, {}, past.poll()));

  // Through the frame the run fails with the query timeout.
  Graph g;
  NodeId a = g.node("A"), b = g.node("A");
  g.edge("R", a, b);
  g.commit();
  auto r = run(g, "CALL algo.pagerank() YIELD node_id RETURN node_id", {}, &past.ctx);
  EXPECT_EQ(error_of(r), "query exceeded the configured timeout");
}

TEST(Deadline, CancelledQueryStopsWhereAPastDeadlineWould) {
  runtime::QueryContext cancelled;
  cancelled.cancel.cancel();
  const procedure::DeadlinePoll poll(&cancelled);
  EXPECT_FALSE(algo::pagerank(graph_of(2, {{0, 1}}), {}, poll));
  EXPECT_FALSE(algo::betweenness(graph_of(2, {{0, 1}}), poll));
  Edges many;
  for (uint32_t i = 0; i < 5000; ++i) many.emplace_back(i, i + 1);
  EXPECT_FALSE(algo::wcc(graph_of(5001, many), poll));

  Graph g;
  NodeId a = g.node("A"), b = g.node("A");
  g.edge("R", a, b);
  g.commit();
  EXPECT_EQ(error_of(run(g, "CALL algo.pagerank() YIELD node_id RETURN node_id", {}, &cancelled)),
            "query exceeded the configured timeout");
  // The same statement without the cancel runs.
  EXPECT_EQ(error_of(run(g, "CALL algo.pagerank() YIELD node_id RETURN node_id", {}, nullptr)), "");
}

TEST(OptionParsers, CheckOrderAndMessages) {
  Graph g;
  g.node("A");
  g.commit();
  struct Case {
    std::string call;
    std::string error;  // empty: runs
  };
  const std::vector<Case> cases = {
      {"algo.pagerank({damping: 2, tolerance: 0})", ""},
      {"algo.pagerank({damping: null})", "algo.pagerank `damping` must be a number"},
      {"algo.pagerank({max_iterations: 10.0})", "algo.pagerank `max_iterations` must be a non-negative integer"},
      {"algo.pagerank({tolerance: 'x'})", "algo.pagerank `tolerance` must be a number"},
      {"algo.pagerank([1])", "algo.pagerank expects a single map argument, e.g. {damping: 0.9}"},
      {"algo.pagerank({}, {})", "algo.pagerank takes at most one (map) argument"},
      {"algo.louvain({max_levels: 1.5, tolerance: 'x'})", "algo.louvain `max_levels` must be a non-negative integer"},
      {"algo.louvain({max_iterations: -1})", "algo.louvain `max_iterations` must be a non-negative integer"},
      {"algo.louvain({tolerance: 2})", ""},
      {"algo.louvain(1)", "algo.louvain expects a single map argument, e.g. {max_levels: 5}"},
      {"algo.label_propagation({max_iterations: 2.5})",
       "algo.label_propagation `max_iterations` must be a non-negative integer"},
      {"algo.label_propagation([])",
       "algo.label_propagation expects a single map argument, e.g. {max_iterations: 20}"},
      {"algo.label_propagation({}, 1)", "algo.label_propagation takes at most one (map) argument"},
      {"algo.fastRP({dimension: 0, seed: -1})", "algo.fastRP `seed` must be a non-negative integer"},
      {"algo.fastRP({dimension: 0})", "algo.fastRP `dimension` must be >= 1"},
      {"algo.fastRP({dimension: -1})", "algo.fastRP `dimension` must be a non-negative integer"},
      {"algo.fastRP({normalization_strength: 'a'})", "algo.fastRP `normalization_strength` must be a number"},
      {"algo.fastRP({iterations: -1, iteration_weights: [1.0]})",
       "algo.fastRP `iterations` must be a non-negative integer"},
      {"algo.fastRP({iteration_weights: [1, 'x']})", "algo.fastRP `iteration_weights` must be a list of numbers"},
      {"algo.fastRP({iteration_weights: []})", "algo.fastRP `iteration_weights` must be non-empty"},
      {"algo.fastRP({iterations: 1000000000000, iteration_weights: [2]})", ""},
      {"algo.fastRP('x')", "algo.fastRP expects a single map argument, e.g. {dimension: 256}"},
      {"algo.shortest_path()",
       "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"},
      {"algo.shortest_path(1)", "algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}"},
      {"algo.shortest_path({})", "algo.shortest_path requires a `source` (node-id string or node)"},
      {"algo.shortest_path({source: 'nope', weighted: 1})", "algo.shortest_path `source` is not a valid node id: nope"},
      {"algo.shortest_path({source: null})", "algo.shortest_path `source` must be a node-id string or a node"},
      {"algo.shortest_path({source: '" + make_id(1).to_string() + "', weighted: 1})",
       "algo.shortest_path `weighted` must be a boolean"},
      {"algo.shortest_path({source: '" + make_id(1).to_string() + "'})", ""},
  };
  for (const auto& c : cases) {
    auto r = run(g, "CALL " + c.call + " YIELD node_id RETURN node_id");
    EXPECT_EQ(error_of(r), c.error.empty() ? "" : eval_text(c.error)) << c.call;
  }
}

}  // namespace
}  // namespace velk::procedures_test

namespace velk::procedures_test {
namespace {

TEST(AlgoGraphLayout, InsertionOrderAcrossGrowth) {
  procedure::AlgoGraph g;
  // Enough nodes to regrow the id table several times.
  for (uint32_t i = 0; i < 3000; ++i) EXPECT_EQ(g.add_node(make_id(2999 - i)), i);
  EXPECT_EQ(g.add_node(make_id(2999)), 0u);
  g.add_edge(make_id(5), make_id(7), std::nullopt);
  g.add_edge(make_id(7), make_id(5), 2.0);
  g.add_edge(make_id(5), make_id(9), 3.0);
  g.add_edge(make_id(5), make_id(7), std::nullopt);  // parallel edges stay
  g.add_edge(make_id(5000), make_id(5000), 1.5);     // a new node, as a self-loop
  g.finish();
  EXPECT_EQ(g.size(), 3001u);
  const uint32_t five = *g.position(make_id(5)), seven = *g.position(make_id(7)), nine = *g.position(make_id(9));
  auto list = g.adjacency(five);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].target, seven);
  EXPECT_EQ(list[0].weight, 1.0);
  EXPECT_EQ(list[1].target, nine);
  EXPECT_EQ(list[2].target, seven);
  EXPECT_EQ(g.adjacency(seven).size(), 1u);
  EXPECT_EQ(g.adjacency(3000)[0].target, 3000u);
  EXPECT_TRUE(g.adjacency(0).empty());
  EXPECT_FALSE(g.position(make_id(4000)));
}

}  // namespace
}  // namespace velk::procedures_test
