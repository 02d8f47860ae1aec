// Expansion over relationships: directions, fixed and variable length,
// OPTIONAL, zero hops, bound far ends and the shortest-path modes.

#include "query/exec/walker/walker_expand.h"
#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

TEST(Expand, DirectionsAndSelfLoops) {
  Graph g;
  NodeId a = g.node("N", named("a")), b = g.node("N", named("b")), c = g.node("N", named("c"));
  g.edge("T", a, a);
  g.edge("T", a, b);
  g.edge("T", c, a);
  g.commit();
  // Outgoing first (self-loop once), then incoming.
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'a'})-[:T]-(y) RETURN y.name AS y")),
            (Lines{"y=String(\"a\")", "y=String(\"b\")", "y=String(\"c\")"}));
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'a'})<-[r:T]-(y) RETURN y.name AS y")),
            (Lines{"y=String(\"a\")", "y=String(\"c\")"}));
  // A relationship keeps its stored endpoints whatever the direction walked.
  auto rows = run(g, "MATCH (x:N {name: 'b'})<-[r:T]-(y) RETURN r");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto* rel = (*rows)[0].get("r")->as_rel();
  EXPECT_EQ(rel->src, a);
  EXPECT_EQ(rel->dst, b);
}

TEST(Expand, ReciprocalEdgesBothComeOutOutgoingFirst) {
  Graph g;
  NodeId a = g.node("N", named("a")), b = g.node("N", named("b"));
  g.edge("T", b, a, PropertyMap{{"w", Value::i64(2)}});
  g.edge("T", a, b, PropertyMap{{"w", Value::i64(1)}});
  g.commit();
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'a'})-[r:T]-(y) RETURN r.w AS w, y.name AS y")),
            (Lines{"w=Integer(1), y=String(\"b\")", "w=Integer(2), y=String(\"b\")"}));
}

class Chains : public ::testing::Test {
 protected:
  void SetUp() override {
    // Triangle a -> b -> c -> a, and an isolated node z.
    a = g.node("N", named("a"));
    b = g.node("N", named("b"));
    c = g.node("N", named("c"));
    g.node("N", named("z"));
    g.edge("T", a, b);
    g.edge("T", b, c);
    g.edge("T", c, a);
    g.commit();
  }
  Graph g;
  NodeId a, b, c;
};

TEST_F(Chains, VariableLengthPathsNeverReuseARelationship) {
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'a'})-[r:T*1..5]->(y) RETURN y.name AS y, size(r) AS n")),
            (Lines{"n=Integer(1), y=String(\"b\")", "n=Integer(2), y=String(\"c\")", "n=Integer(3), y=String(\"a\")"}));
}

TEST_F(Chains, ZeroHopRowComesFirstAndBindsTheOneNodePath) {
  EXPECT_EQ(lines(run(g, "MATCH p = (x:N {name: 'a'})-[*0..2]->(y) RETURN p")),
            (Lines{"p=<(a)>", "p=<(a),[T],(b)>", "p=<(a),[T],(b),[T],(c)>"}));
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'z'})-[r*0..2]->(y) RETURN y.name AS y, r")),
            (Lines{"r=[], y=String(\"z\")"}));
}

TEST_F(Chains, OptionalWithoutMatchBindsNulls) {
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'z'}) OPTIONAL MATCH (x)-[r:T]->(y) RETURN r, y")),
            (Lines{"r=Null, y=Null"}));
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'z'}) OPTIONAL MATCH p = (x)-[:T*1..2]->(y) RETURN p, y")),
            (Lines{"p=Null, y=Null"}));
}

TEST_F(Chains, BoundFarEnd) {
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'a'}), (y:N {name: 'b'}) MATCH (x)-[r:T]->(y) RETURN type(r) AS t")),
            (Lines{"t=String(\"T\")"}));
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'b'}), (y:N {name: 'a'}) MATCH (x)-[r:T]->(y) RETURN type(r) AS t")),
            Lines{});
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'a'}), (y:N {name: 'a'}) MATCH (x)-[:T*1..3]->(y) RETURN y.name AS y")),
            (Lines{"y=String(\"a\")"}));
}

TEST_F(Chains, HopRangeErrorsAndLimits) {
  Params p;
  p.insert("hi", RuntimeValue::integer(5000000000));
  p.insert("lo", RuntimeValue::integer(3));
  p.insert("two", RuntimeValue::integer(2));
  EXPECT_EQ(error_text(run(g, "MATCH (x:N)-[:T*1..$hi]->(y) RETURN y", p)),
            "variable-length bound `$hi` must be at most 4294967295");
  EXPECT_EQ(error_text(run(g, "MATCH (x:N)-[:T*$lo..$two]->(y) RETURN y", p)),
            "variable-length range resolves to *3..2 (max < min)");
}

TEST(Expand, UnboundedStarStopsAt64Hops) {
  Graph g;
  NodeId prev = g.node("N", named("n0"));
  for (int i = 1; i < 70; ++i) {
    NodeId next = g.node("N");
    g.edge("T", prev, next);
    prev = next;
  }
  g.commit();
  EXPECT_EQ(lines(run(g, "MATCH (x:N {name: 'n0'})-[:T*]->(y) RETURN count(*) AS c")), (Lines{"c=Integer(64)"}));
}

TEST(Expand, LabelledFarEndsAndAllTypes) {
  Graph g;
  NodeId a = g.node("P", named("a")), b = g.node("P", named("b")), c = g.node("C", named("c"));
  g.edge("KNOWS", a, b);
  g.edge("LIVES", a, c);
  g.commit();
  // The far end is only tested for its label here.
  EXPECT_EQ(lines(run(g, "MATCH (x:P {name: 'a'})-->(:C) RETURN count(*) AS n")), (Lines{"n=Integer(1)"}));
  EXPECT_EQ(lines(run(g, "MATCH (x:P {name: 'a'})-[r]->(y) RETURN type(r) AS t, y.name AS y")),
            (Lines{"t=String(\"KNOWS\"), y=String(\"b\")", "t=String(\"LIVES\"), y=String(\"c\")"}));
}

TEST(Expand, NullSourceFindsNothing) {
  Graph g;
  g.commit();
  plan::Project p{plan::box(plan::LogicalPlan(plan::Empty{})), {}, false, true};
  p.items.push_back(plan::ProjectionItem{ast::Expr(ast::Literal{ast::NullValue{}}, {}), "x"});
  plan::Expand e;
  e.input = plan::box(plan::LogicalPlan(std::move(p)));
  e.from = "x";
  e.to = "y";
  // A MATCH from a NULL an OPTIONAL MATCH left behind: no rows, no error.
  auto rows = exec::walker::execute(plan::LogicalPlan(std::move(e)), g.snap(), {});
  ASSERT_TRUE(rows) << error_text(rows);
  EXPECT_TRUE(rows->empty());
}

class Shortest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a -> x -> d and a -> y -> d (equal length), a -> p -> q -> d longer;
    // s -> t -> u -> v is three hops long.
    for (const char* n : {"a", "x", "y", "d", "p", "q", "s", "t", "u", "v"}) ids[n] = g.node("N", named(n));
    for (auto [f, t] : std::vector<std::pair<const char*, const char*>>{
             {"a", "x"}, {"x", "d"}, {"a", "y"}, {"y", "d"}, {"a", "p"}, {"p", "q"}, {"q", "d"},
             {"s", "t"}, {"t", "u"}, {"u", "v"}}) {
      g.edge("T", ids[f], ids[t]);
    }
    g.commit();
  }
  Graph g;
  std::map<std::string, NodeId> ids;
};

TEST_F(Shortest, AllShortestPathsGivesEveryPathOfTheLeastLength) {
  EXPECT_EQ(lines(run(g, "MATCH (a:N {name: 'a'}), (d:N {name: 'd'}) MATCH p = allShortestPaths((a)-[:T*..5]->(d)) "
                         "RETURN p")),
            (Lines{"p=<(a),[T],(x),[T],(d)>", "p=<(a),[T],(y),[T],(d)>"}));
  EXPECT_EQ(lines(run(g, "MATCH (a:N {name: 'a'}), (d:N {name: 'd'}) MATCH p = shortestPath((a)-[:T*..5]->(d)) "
                         "RETURN length(p) AS n")),
            (Lines{"n=Integer(2)"}));
}

TEST_F(Shortest, BidirectionalSearchRespectsMaxHops) {
  const auto q = [](int max) {
    return "MATCH (a:N {name: 's'}), (d:N {name: 'v'}) MATCH p = shortestPath((a)-[:T*.." + std::to_string(max) +
           "]->(d)) RETURN p";
  };
  EXPECT_EQ(lines(run(g, q(2))), Lines{});
  EXPECT_EQ(lines(run(g, q(3))), (Lines{"p=<(s),[T],(t),[T],(u),[T],(v)>"}));
  // Following relationships backwards keeps their stored endpoints.
  EXPECT_EQ(lines(run(g, "MATCH (a:N {name: 'v'}), (d:N {name: 's'}) MATCH p = shortestPath((a)<-[:T*..3]-(d)) "
                         "RETURN p")),
            (Lines{"p=<(v),[T],(u),[T],(t),[T],(s)>"}));
}

TEST_F(Shortest, UnboundFarEndGivesOneRowPerInputRow) {
  // Hand-built: lowering only produces shortest paths between bound nodes.
  plan::Expand e;
  // Only a and s, through a property predicate pushed into the scan.
  plan::NodeScan scan{std::string("N"), "a",
                      {plan::Predicate{plan::Predicate::Op::In, "name", {StatScalar{StatScalar::Utf8{"a"}}, StatScalar{StatScalar::Utf8{"s"}}}}},
                      std::nullopt};
  e.input = plan::box(plan::LogicalPlan(scan));
  e.from = "a";
  e.to = "b";
  e.edge_types = std::vector<std::string>{"T"};
  e.var_length = ast::VarLength{1, 3, std::nullopt, std::nullopt};
  e.shortest = plan::kShortest;
  e.rel_variable = "r";
  auto rows = exec::walker::execute(plan::LogicalPlan(e), g.snap(), {});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // Partners come in id order: x is the first node a reaches.
  EXPECT_EQ(lines(rows), (Lines{"a=(a), b=(x), r=[[T]]", "a=(s), b=(t), r=[[T]]"}));

  e.shortest = plan::kAllShortest;
  auto all = exec::walker::execute(plan::LogicalPlan(e), g.snap(), {});
  EXPECT_EQ(lines(all), (Lines{"a=(a), b=(x), r=[[T]]", "a=(a), b=(y), r=[[T]]", "a=(a), b=(p), r=[[T]]",
                               "a=(s), b=(t), r=[[T]]"}));
}

TEST_F(Shortest, BidirectionalFunctionDirectly) {
  plan::ExecContext ctx;
  Snapshot snap = g.snap();
  exec::walker::ExecEnv env{snap, {}, ctx, nullptr};
  const std::vector<std::string> types{"T"};
  auto two = exec::walker::bidirectional_shortest_path(std::nullopt, std::nullopt, snap, types, ids["s"], ids["v"], 2,
                                                       false, plan::kOutgoing, exec::walker::RelReadMode::Full, env);
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(two->has_value());
  auto three = exec::walker::bidirectional_shortest_path(std::nullopt, std::nullopt, snap, types, ids["s"], ids["v"], 3,
                                                         false, plan::kOutgoing, exec::walker::RelReadMode::Full, env);
  ASSERT_TRUE(three.has_value() && three->has_value());
  EXPECT_EQ((*three)->second.size(), 3u);
  EXPECT_TRUE((*three)->first.empty());
}

}  // namespace
}  // namespace velk::walker_test
