// CALL dispatch, the projection options and the rows of the algorithm
// procedures, run through the row executor.

#include <cmath>

#include "procedures/procedures_fixture.h"

namespace velk::procedures_test {
namespace {

using exec::Row;
using exec::RuntimeValue;

NodeId id_at(const Row& row, std::string_view column = "node_id") {
  const RuntimeValue* v = row.get(column);
  EXPECT_TRUE(v && v->as_node());
  return v && v->as_node() ? v->as_node()->id : NodeId();
}

double float_at(const Row& row, std::string_view column) {
  const RuntimeValue* v = row.get(column);
  EXPECT_TRUE(v && v->as_float()) << column;
  return v && v->as_float() ? *v->as_float() : -1.0;
}

int64_t int_at(const Row& row, std::string_view column) {
  const RuntimeValue* v = row.get(column);
  EXPECT_TRUE(v && v->as_integer()) << column;
  return v && v->as_integer() ? *v->as_integer() : -1;
}

// a:A -> b:A -> c:B, plus d:A alone.
struct Small {
  Graph g;
  NodeId a, b, c, d;
  Small() {
    a = g.node("A");
    b = g.node("A");
    c = g.node("B");
    d = g.node("A");
    g.edge("R", a, b);
    g.edge("R", b, c);
    g.commit();
  }
};

TEST(AlgoFrame, DispatchAndNameErrors) {
  Small s;
  // Without a namespace the algo procedures run, and errors name them so.
  auto plain = run(s.g, "CALL pagerank() YIELD node_id, score RETURN node_id, score");
  ASSERT_TRUE(plain) << error_of(plain);
  EXPECT_EQ(plain->size(), 4u);

  struct Case {
    std::string query;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CALL pagerank() YIELD node_id, nosuch RETURN node_id",
       eval_text("procedure `algo.pagerank` has no output column `nosuch` (available: node_id, score)")},
      {"CALL algo.PageRank() YIELD node_id RETURN node_id",
       eval_text("unknown procedure `algo.PageRank` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, "
                 "algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, algo.shortest_path, "
                 "algo.fastRP)")},
      // Projection options are checked before the name.
      {"CALL algo.nosuch({labels: 5}) YIELD node_id RETURN node_id",
       eval_text("algo projection `labels` must be a non-empty list of strings")},
      {"CALL algo.wcc({labels: []}) YIELD node_id RETURN node_id",
       eval_text("algo projection `labels` must be a non-empty list of strings")},
      {"CALL algo.wcc({labels: ['A', 1]}) YIELD node_id RETURN node_id",
       eval_text("algo projection `labels` must be a non-empty list of strings")},
      {"CALL algo.wcc({edge_types: 'R'}) YIELD node_id RETURN node_id",
       eval_text("algo projection `edge_types` must be a non-empty list of strings")},
      {"CALL algo.wcc({labels: ['X']}) YIELD node_id RETURN node_id",
       eval_text("unknown label `X` in algo projection (known: A, B)")},
      {"CALL algo.wcc({edge_types: ['S']}) YIELD node_id RETURN node_id",
       eval_text("unknown edge type `S` in algo projection (known: R)")},
      {"CALL algo.wcc({direction: 'both'}) YIELD node_id RETURN node_id",
       eval_text("algo projection `direction` must be 'natural', 'reverse', or 'undirected'")},
      {"CALL algo.wcc({direction: ''}) YIELD node_id RETURN node_id",
       eval_text("algo projection `direction` must be 'natural', 'reverse', or 'undirected'")},
      {"CALL algo.wcc({labels: ['A'], foo: 1}) YIELD node_id RETURN node_id",
       eval_text("algo.wcc accepts only projection options (labels, edge_types, direction); unknown option `foo`")},
      {"CALL algo.wcc(5) YIELD node_id RETURN node_id",
       eval_text("algo.wcc accepts only a projection map argument, e.g. {labels: ['Person']}")},
      {"CALL algo.wcc({}, {}) YIELD node_id RETURN node_id", eval_text("algo.wcc takes at most one (map) argument")},
      {"CALL algo.fastRP({dimension: 4611686018427387904}) YIELD node_id RETURN node_id",
       eval_text("algo.fastRP `dimension` 4611686018427387904 is too large for 4 nodes")},
      {"CALL other.thing() YIELD x RETURN x",
       eval_text("unknown procedure namespace `other` (supported: `algo`, `search`, `db.index.vector`)")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(run(s.g, c.query)), c.error) << c.query;

  for (std::string name : {"fastRP", "fastrp", "fast_rp"}) {
    auto r = run(s.g, "CALL algo." + name + "({dimension: 8}) YIELD node_id, embedding RETURN embedding");
    ASSERT_TRUE(r) << name << ": " << error_of(r);
    EXPECT_EQ(r->size(), 4u);
  }
  EXPECT_TRUE(run(s.g, "CALL algo.wcc({direction: 'UNDIRECTED'}) YIELD node_id RETURN node_id"));
}

TEST(AlgoFrame, ProjectionSelection) {
  Small s;
  // With labels, the edge b -> c leaves the set and is dropped.
  auto deg = run(s.g, "CALL algo.degree({labels: ['A']}) YIELD node_id, in_degree, out_degree, degree "
                      "RETURN node_id, in_degree, out_degree, degree");
  ASSERT_TRUE(deg) << error_of(deg);
  ASSERT_EQ(deg->size(), 3u);
  // degree descending, then id: a and b have 1, d has 0.
  EXPECT_EQ(id_at((*deg)[0]), s.a);
  EXPECT_EQ(id_at((*deg)[1]), s.b);
  EXPECT_EQ(id_at((*deg)[2]), s.d);
  EXPECT_EQ(int_at((*deg)[1], "in_degree"), 1);
  EXPECT_EQ(int_at((*deg)[1], "out_degree"), 0);
  EXPECT_EQ(int_at((*deg)[2], "degree"), 0);

  // Without labels too, an edge to a deleted node brings no node in: the
  // projection holds only nodes that exist, as MATCH sees them.
  Graph g;
  NodeId x = g.node("A"), y = g.node("A");
  g.edge("R", x, y);
  g.commit();
  ASSERT_TRUE(g.session->tombstone_node(y).has_value());
  g.commit();
  auto wcc = run(g, "CALL algo.wcc() YIELD node_id, component RETURN node_id, component");
  ASSERT_TRUE(wcc) << error_of(wcc);
  ASSERT_EQ(wcc->size(), 1u);
  EXPECT_EQ(id_at((*wcc)[0]), x);
}

TEST(AlgoFrame, WeightsAndSelfLoops) {
  Graph g;
  NodeId a = g.node("A"), b = g.node("A"), c = g.node("A");
  g.edge("R", a, b, PropertyMap::from_entries({{"weight", Value::str("2")}}));
  g.edge("R", b, c, PropertyMap::from_entries({{"weight", Value::i64(2)}}));
  g.edge("R", c, c);
  g.commit();
  const std::string src = a.to_string();
  auto sp = run(g, "CALL algo.shortest_path({source: '" + src + "', weighted: true}) YIELD node_id, distance, hops "
                   "RETURN node_id, distance, hops");
  ASSERT_TRUE(sp) << error_of(sp);
  ASSERT_EQ(sp->size(), 3u);
  EXPECT_EQ(float_at((*sp)[1], "distance"), 1.0);  // the string weight counts as 1.0
  EXPECT_EQ(float_at((*sp)[2], "distance"), 3.0);  // the integer 2 as 2.0
  EXPECT_EQ(int_at((*sp)[2], "hops"), 2);

  // An undirected self-loop is one adjacency entry: c has in 1 + out 1 from
  // it, plus the edge to b both ways.
  auto deg = run(g, "CALL algo.degree({direction: 'undirected'}) YIELD node_id, in_degree, degree "
                    "RETURN node_id, in_degree, degree");
  ASSERT_TRUE(deg) << error_of(deg);
  for (const auto& row : *deg) {
    if (id_at(row) == c) EXPECT_EQ(int_at(row, "degree"), 4);
  }
}

TEST(AlgoFrame, NanDampingReturnsEveryNodeOnce) {
  Graph g;
  std::vector<NodeId> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(g.node("A"));
  for (int i = 0; i + 1 < 50; i += 3) g.edge("R", ids[i], ids[i + 1]);
  g.commit();
  auto r = run(g, "CALL algo.pagerank({damping: 0.0/0.0}) YIELD node_id, score RETURN node_id, score");
  ASSERT_TRUE(r) << error_of(r);
  std::vector<NodeId> got;
  for (const auto& row : *r) got.push_back(id_at(row));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, ids);
  EXPECT_TRUE(std::isnan(float_at((*r)[0], "score")));
}

TEST(AlgoFrame, YieldBindsAliasesOnly) {
  Small s;
  auto r = run(s.g, "CALL algo.pagerank() YIELD score AS s RETURN s");
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].size(), 1u);
  EXPECT_TRUE((*r)[0].get("s"));
}

}  // namespace
}  // namespace velk::procedures_test
