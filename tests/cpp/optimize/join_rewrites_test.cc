// Hash joins, decorrelation, the multiway join and projection pushdown.
#include <gtest/gtest.h>

#include "optimize_test_util.h"
#include "query/optimize/decorrelation.h"
#include "query/optimize/hash_join.h"
#include "query/optimize/multiway_join.h"
#include "query/optimize/projection_pushdown.h"

namespace velk::plan {
namespace {

using testing::expr;
using testing::filter;
using testing::lowered;
using testing::scan;

LogicalPlan cross(LogicalPlan l, LogicalPlan r) { return LogicalPlan(CrossProduct{box(std::move(l)), box(std::move(r))}); }

TEST(HashJoin, KeysResidualsAndOrientation) {
  testing::StatsBuilder b;
  b.label("Small", 10).label("Big", 1000).label("Same", 10);
  const PlannerStatistics stats = b.build();
  struct Case {
    const char* predicate;
    const char* left_label;
    const char* right_label;
    const char* plan;
  };
  for (const Case& c : std::vector<Case>{
           {"a.id = b.ref", "Small", "Big", "HashJoin{a.id=b.ref}(NodeScan{a:Small}, NodeScan{b:Big})"},
           {"b.ref = a.id", "Small", "Big", "HashJoin{a.id=b.ref}(NodeScan{a:Small}, NodeScan{b:Big})"},
           // The smaller estimate goes left, and every key turns with it.
           {"a.id = b.ref", "Big", "Small", "HashJoin{b.ref=a.id}(NodeScan{b:Small}, NodeScan{a:Big})"},
           {"a.id = b.ref", "Same", "Small", "HashJoin{a.id=b.ref}(NodeScan{a:Same}, NodeScan{b:Small})"},
           {"a.x = b.y AND a.z = b.w AND a.n > 1", "Small", "Big",
            "HashJoin{a.x=b.y, a.z=b.w; (a.n > 1)}(NodeScan{a:Small}, NodeScan{b:Big})"},
           {"a.x = b.y AND a.z > b.w", "Small", "Big",
            "HashJoin{a.x=b.y; (a.z > b.w)}(NodeScan{a:Small}, NodeScan{b:Big})"},
           // Only residual terms: the filter stays over the cross product.
           {"a.x = 5 AND a.x = a.y AND (a.x + b.y) = 3 AND a.x < b.y AND a.x <> b.y AND (a.x = b.y OR a.z = b.w) "
            "AND $p = b.y AND [v IN a.list | v] = b.list",
            "Small", "Big", nullptr},
       }) {
    LogicalPlan in = filter(cross(scan("a", c.left_label), scan("b", c.right_label)), c.predicate);
    EXPECT_EQ(optimize::plan_hash_joins(in, stats).debug(), c.plan ? c.plan : in.debug()) << c.predicate;
  }

  // Ordering pass: swaps a larger left input, leaves equal estimates, enters subqueries.
  LogicalPlan join(HashJoin{box(scan("a", "Big")), box(scan("b", "Small")), {JoinKey{expr("a.x"), expr("b.y")}},
                            expr("a.z > b.w")});
  EXPECT_EQ(optimize::order_hash_join_sides(join, stats).debug(),
            "HashJoin{b.y=a.x; (a.z > b.w)}(NodeScan{b:Small}, NodeScan{a:Big})");
  LogicalPlan even(HashJoin{box(scan("a", "Same")), box(scan("b", "Small")), {JoinKey{expr("a.x"), expr("b.y")}},
                            std::nullopt});
  EXPECT_EQ(optimize::order_hash_join_sides(even, stats), even);
  LogicalPlan nested(SemiApply{box(scan("n")), box(join), false});
  EXPECT_EQ(optimize::order_hash_join_sides(nested, stats).as<SemiApply>()->subplan->as<HashJoin>()->left->debug(),
            "NodeScan{b:Small}");
  // A filtered cross product inside a correlated subquery is not joined.
  LogicalPlan in_sub(SemiApply{box(scan("n")), box(filter(cross(scan("a"), scan("b")), "a.x = b.y")), false});
  EXPECT_EQ(optimize::plan_hash_joins(in_sub, stats), in_sub);
}

TEST(Decorrelation, RewritesAndRefusals) {
  struct Case {
    const char* query;
    const char* plan;  // nullptr: unchanged
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (a:Person) WHERE (a)-[:KNOWS]->() RETURN a",
            "Project{a}(HashSemiJoin{a._id=a._id}(NodeScan{a:Person}, "
            "Expand{a-[:KNOWS]->__anon0}(NodeScan{a:Person})))"},
           {"MATCH (a:Person) WHERE NOT (a)-[:KNOWS]->() RETURN a",
            "Project{a}(AntiHashSemiJoin{a._id=a._id}(NodeScan{a:Person}, "
            "Expand{a-[:KNOWS]->__anon0}(NodeScan{a:Person})))"},
           {"MATCH (a) WHERE (a)-[:KNOWS]->() RETURN a", nullptr},
           {"MATCH (a:P), (b:P) WHERE (a)-->(b) RETURN a", nullptr},
       }) {
    LogicalPlan in = lowered(c.query);
    EXPECT_EQ(decorrelation::decorrelate(in).debug(), c.plan ? c.plan : in.debug()) << c.query;
  }

  auto semi = [](LogicalPlan outer, LogicalPlan sub) {
    return LogicalPlan(SemiApply{box(std::move(outer)), box(std::move(sub)), false});
  };
  auto arg = [] { return LogicalPlan(Argument{{"a"}}); };
  // Refused subqueries, and operators replace_argument cannot rebuild, leave
  // the SemiApply as it was instead of aborting.
  for (const LogicalPlan& sub : {LogicalPlan(Aggregate{box(arg()), {}, {}}), LogicalPlan(Distinct{box(arg())}),
                                 LogicalPlan(DiscardResult{box(arg())}),
                                 LogicalPlan(Apply{box(arg()), box(LogicalPlan(Empty{}))}),
                                 LogicalPlan(Foreach{box(arg()), "x", expr("[1]"), box(LogicalPlan(Empty{}))}),
                                 LogicalPlan(Argument{{"a", "b"}}), cross(arg(), arg())}) {
    LogicalPlan in = semi(scan("a", "P"), sub);
    EXPECT_EQ(decorrelation::decorrelate(in), in) << sub.debug();
  }
  // A lookup built from an unlabelled scan carries the empty label: refused.
  LogicalPlan unlabelled(NodeByPropertyValue{box(LogicalPlan(Empty{})), "", "a", "k", expr("1"), true});
  EXPECT_EQ(decorrelation::decorrelate(semi(unlabelled, arg())), semi(unlabelled, arg()));
  // The far end of an expansion with several labels is scanned by the first.
  Expand e;
  e.input = box(scan("s"));
  e.from = "s";
  e.to = "a";
  e.to_labels = {"A", "B"};
  LogicalPlan out = decorrelation::decorrelate(semi(LogicalPlan(e), arg()));
  ASSERT_NE(out.as<HashSemiJoin>(), nullptr);
  EXPECT_EQ(out.as<HashSemiJoin>()->right->debug(), "NodeScan{a:A}");
  EXPECT_EQ(out.as<HashSemiJoin>()->keys[0].first, out.as<HashSemiJoin>()->keys[0].second);
  EXPECT_EQ(out.as<HashSemiJoin>()->keys[0].first.span, (ast::Span{0, 0}));
}

const MultiwayJoin* find_multiway(const LogicalPlan& p) {
  if (const auto* m = p.as<MultiwayJoin>()) return m;
  for (const LogicalPlan* c : p.children()) {
    if (const auto* m = find_multiway(*c)) return m;
  }
  return nullptr;
}

TEST(MultiwayJoin, CyclesBecomeJoins) {
  LogicalPlan tri = multiway_join::rewrite_multiway_joins(
      lowered("MATCH (a:A)-[:X]->(b:B)-[:Y]->(c:C)-[:Z]->(a) RETURN a"));
  EXPECT_EQ(tri.debug(), "Project{a}(MultiwayJoin{a:A, b:B, c:C; 3 edges})");
  const MultiwayJoin* m = find_multiway(tri);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ordering, (std::vector<uint64_t>{0, 1, 2}));
  ASSERT_EQ(m->edges.size(), 3u);
  // Topmost Expand first; each edge lists the earlier steps of the MATCH
  // whose relationship it must not bind again.
  EXPECT_EQ(m->edges[0], (JoinEdge{{"Z"}, 2, 0, kOutgoing, {2, 1}}));
  EXPECT_EQ(m->edges[1], (JoinEdge{{"Y"}, 1, 2, kOutgoing, {2}}));
  EXPECT_EQ(m->edges[2], (JoinEdge{{"X"}, 0, 1, kOutgoing, {}}));
  // The same across the patterns of one MATCH.
  LogicalPlan split = multiway_join::rewrite_multiway_joins(
      lowered("MATCH (a:A)-[:X]->(b:B), (b)-[:Y]->(c:C)-[:Z]->(a) RETURN a"));
  const MultiwayJoin* s = find_multiway(split);
  ASSERT_NE(s, nullptr) << split.debug();
  EXPECT_EQ(s->edges, m->edges);
  EXPECT_TRUE(m->factorize_required);

  // Degree ranking, restricted to nodes adjacent to those already placed.
  const LogicalPlan chain = multiway_join::rewrite_multiway_joins(
      lowered("MATCH (h:H)-[:T]->(a:A)-[:T]->(b:B)-[:T]->(x:X)-[:T]->(y:Y)-[:T]->(x) RETURN h"));
  const MultiwayJoin* order = find_multiway(chain);
  ASSERT_NE(order, nullptr);
  std::vector<std::string> names;
  for (uint64_t i : order->ordering) names.push_back(order->vars[i].variable);
  EXPECT_EQ(names, (std::vector<std::string>{"h", "a", "b", "x", "y"}));

  // Two relationships between the same pair form a cycle.
  EXPECT_NE(find_multiway(multiway_join::rewrite_multiway_joins(lowered("MATCH (a:A)-[:X]->(b:B)-[:Y]->(a) RETURN a"))),
            nullptr);
  for (const char* q : {"MATCH (a:A)-[:X]->(b:B)-[:Y]->(c:C) RETURN a",
                        "MATCH (a)-[:X]->(b:B)-[:Y]->(a) RETURN a",
                        "MATCH (a:A)-[r:X]->(b:B)-[:Y]->(a) RETURN a",
                        "MATCH (a:A)-[:X]-(b:B)-[:Y]->(a) RETURN a",
                        "MATCH (a:A)-[]->(b:B)-[:Y]->(a) RETURN a",
                        "MATCH (a:A)-[:X*1..2]->(b:B)-[:Y]->(a) RETURN a",
                        "MATCH (a:A)-[:X]->(b)-[:Y]->(a) RETURN a",
                        "MATCH (a:A) WHERE (a)-[:X]->(:B)-[:Y]->(a) RETURN a"}) {
    EXPECT_EQ(find_multiway(multiway_join::rewrite_multiway_joins(lowered(q))), nullptr) << q;
  }
}

std::optional<std::vector<std::string>> projected(std::string_view query, const std::string& variable) {
  LogicalPlan p = lowered(query);
  optimize::PropertyReferences refs;
  optimize::collect_property_references(p, refs);
  LogicalPlan out = optimize::push_down_property_projections(std::move(p), refs);
  std::function<const NodeScan*(const LogicalPlan&)> find = [&](const LogicalPlan& n) -> const NodeScan* {
    if (const auto* s = n.as<NodeScan>(); s && s->variable == variable) return s;
    for (const LogicalPlan* c : n.children()) {
      if (const auto* s = find(*c)) return s;
    }
    return nullptr;
  };
  const NodeScan* s = find(out);
  EXPECT_NE(s, nullptr) << query;
  return s ? s->projected_properties : std::nullopt;
}

TEST(ProjectionPushdown, ScanPropertyLists) {
  using L = std::vector<std::string>;
  struct Case {
    const char* query;
    std::optional<L> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:Person) RETURN n.name, n.age", L{"age", "name"}},
           {"MATCH (n:Person) RETURN n", std::nullopt},
           {"MATCH (n:Person) WHERE n.age > 30 RETURN count(*)", L{"age"}},
           {"MATCH (n:Person) WHERE n.age > 30 RETURN count(n)", std::nullopt},
           {"MATCH (n)-[:KNOWS]->(m) RETURN m.name", L{"id"}},
           {"MATCH (n), (m) MATCH p = shortestPath((n)-[*..5]->(m)) RETURN m", std::nullopt},
           {"MATCH (n) SET n.x = 1", std::nullopt},
           {"MATCH (n) REMOVE n.x", std::nullopt},
           {"MATCH (n) RETURN 1", std::nullopt},
           {"MATCH (n:A) RETURN n.a AS v UNION MATCH (n:B) RETURN n.b AS v", L{"a", "b"}},
           {"MATCH (n) RETURN [n IN [1] | n.z] AS zs, n.y", L{"y", "z"}},
           {"MATCH (n) WHERE (n)-->() RETURN n.y", L{"id", "y"}},  // the subquery expands from n
       }) {
    EXPECT_EQ(projected(c.query, "n"), c.expected) << c.query;
  }

  // A list from an earlier round only shrinks.
  auto with_list = [](L list) {
    LogicalPlan s = scan("n");
    s.as<NodeScan>()->projected_properties = std::move(list);
    return LogicalPlan(Project{box(std::move(s)), {{expr("n.b"), "b"}, {expr("n.c"), "c"}}, false, true});
  };
  for (const auto& [before, after] : std::vector<std::pair<L, L>>{{{"a", "b"}, {"b"}}, {{"a"}, {}}}) {
    LogicalPlan p = with_list(before);
    optimize::PropertyReferences refs;
    optimize::collect_property_references(p, refs);
    p = optimize::push_down_property_projections(std::move(p), refs);
    EXPECT_EQ(p.as<Project>()->input->as<NodeScan>()->projected_properties, after);
  }
}

TEST(ProjectionPushdown, PathEndsBoundEarlierAreReadWhole) {
  using L = std::vector<std::string>;
  const std::string ends = "MATCH (n), (m) WHERE m.name = 'x' ";
  for (const auto& [query, expected] : std::vector<std::pair<std::string, std::optional<L>>>{
           {ends + "MATCH p = shortestPath((n)-[*..5]->(m)) RETURN p", std::nullopt},
           {ends + "MATCH p = allShortestPaths((n)-[*..5]->(m)) RETURN p", std::nullopt},
           {ends + "MATCH p = (n)-[*1..3]->(m) RETURN p", std::nullopt},
           {ends + "OPTIONAL MATCH p = (n)-[*1..3]->(m) RETURN p", std::nullopt},
           {ends + "MATCH (n)-[*1..3]->(m) RETURN count(*)", L{"name"}},  // no path: m is only tested
       }) {
    EXPECT_EQ(projected(query, "m"), expected) << query;
  }
}

}  // namespace
}  // namespace velk::plan
