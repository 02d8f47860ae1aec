// Lookup rewrites: unique / indexed / composite / id lookups, the correlated
// form, and reverse expansion from a looked-up far end.
#include <gtest/gtest.h>

#include "optimize_test_util.h"
#include "query/optimize/reverse_expand.h"
#include "query/optimize/unique_lookup.h"

namespace velk::plan {
namespace {

using testing::lowered;

PlannerStatistics lookup_stats() {
  testing::StatsBuilder b;
  b.label("Person", 100).unique("Person", "email").indexed("Person", "city").unique("Person", "code");
  b.label("L", 10).label("M", 10).indexed("M", "a");
  b.s.constraints.push_back(Constraint{"ab", "L", {"a", "b"}});
  b.s.constraints.push_back(Constraint{"abc", "L", {"a", "b", "c"}});
  b.s.constraints.push_back(Constraint{"ba", "L", {"b", "a"}});
  b.s.indexes.push_back(IndexDef{"m_ab", "M", {"a", "b"}});
  b.s.indexes.push_back(IndexDef{"m_a", "M", {"a"}});
  return b.build();
}

std::string rewritten(std::string_view query) {
  static const PlannerStatistics stats = lookup_stats();
  return unique_lookup::rewrite_unique_lookups(lowered(query), stats).debug();
}

TEST(UniqueLookup, PlanShapes) {
  struct Case {
    const char* query;
    const char* plan;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:Person) WHERE n.email = $e RETURN n",
            "Project{n}(NodeByPropertyValue{n:Person.email=$e}(Empty))"},
           // Unique beats indexed in either order; the rest stays as residual.
           {"MATCH (n:Person) WHERE n.city = 'Oslo' AND n.email = 'x' RETURN n",
            "Project{n}(Filter{(n.city = 'Oslo')}(NodeByPropertyValue{n:Person.email='x'}(Empty)))"},
           {"MATCH (n:Person) WHERE n.email = 'x' AND n.city = 'Oslo' RETURN n",
            "Project{n}(Filter{(n.city = 'Oslo')}(NodeByPropertyValue{n:Person.email='x'}(Empty)))"},
           {"MATCH (n:Person) WHERE n.code = 1 AND n.email = 'x' RETURN n",
            "Project{n}(Filter{(n.email = 'x')}(NodeByPropertyValue{n:Person.code=1}(Empty)))"},
           {"MATCH (n:Person) WHERE 'x' = n.email RETURN n",
            "Project{n}(NodeByPropertyValue{n:Person.email='x'}(Empty))"},
           {"MATCH (n:Person) WHERE n.city = 'Oslo' RETURN n",
            "Project{n}(NodeByPropertyValue{n:Person.city='Oslo' multiple}(Empty))"},
           {"MATCH (n) WHERE n.city = 1 RETURN n", "Project{n}(NodeByPropertyValue{n:.city=1 multiple}(Empty))"},
           // Not candidates: another variable, an undeclared property, a label without statistics.
           {"MATCH (n:Person) WHERE n.email = n.code RETURN n",
            "Project{n}(Filter{(n.email = n.code)}(NodeScan{n:Person}))"},
           {"MATCH (n:Person) WHERE n.age = 1 RETURN n", "Project{n}(Filter{(n.age = 1)}(NodeScan{n:Person}))"},
           {"MATCH (n:Nope) WHERE n.email = 1 RETURN n", "Project{n}(Filter{(n.email = 1)}(NodeScan{n:Nope}))"},
           // Composite constraints: the first equality per key, the largest covered constraint.
           {"MATCH (n:L) WHERE n.a = 1 AND n.a = 2 AND n.b = 3 RETURN n",
            "Project{n}(Filter{(n.a = 2)}(NodeByPropertyTuple{n:L (a, b)=(1, 3)}(Empty)))"},
           {"MATCH (n:L) WHERE n.c = 3 AND n.b = 2 AND n.a = 1 RETURN n",
            "Project{n}(NodeByPropertyTuple{n:L (a, b, c)=(1, 2, 3)}(Empty))"},
           {"MATCH (n:L) WHERE n.a = 1 AND n.c = 2 RETURN n",
            "Project{n}(Filter{((n.a = 1) AND (n.c = 2))}(NodeScan{n:L}))"},
           // Declared composite index definitions when no constraint covers; an indexed
           // single property loses to them; one equality never gives a tuple.
           {"MATCH (n:M) WHERE n.b = 2 AND n.a = 1 RETURN n", "Project{n}(NodeByPropertyTuple{n:M (a, b)=(1, 2)}(Empty))"},
           {"MATCH (n:M) WHERE n.a = 1 RETURN n", "Project{n}(NodeByPropertyValue{n:M.a=1 multiple}(Empty))"},
           // Ids.
           {"MATCH (n:Person) WHERE id(n) = 42 RETURN n", "Project{n}(NodeById{n:Person id=42}(Empty))"},
           {"MATCH (n) WHERE 7 = ElementId(n) RETURN n", "Project{n}(NodeById{n id=7}(Empty))"},
           {"MATCH (n) WHERE id(n) = 42 AND n.x = 1 RETURN n",
            "Project{n}(Filter{((id(n) = 42) AND (n.x = 1))}(NodeScan{n}))"},
           {"MATCH (n) WHERE id(n) = n.ref RETURN n", "Project{n}(Filter{(id(n) = n.ref)}(NodeScan{n}))"},
           // Correlated: the right scan of a cross product, keyed from the left input.
           {"MATCH (m:Person), (n:Person) WHERE n.code = m.code RETURN n",
            "Project{n}(NodeByPropertyValue{n:Person.code=m.code}(NodeScan{m:Person}))"},
           {"MATCH (m:Person), (n:Person) WHERE n.city = m.city AND m.x = 1 RETURN n",
            "Project{n}(Filter{(m.x = 1)}(NodeByPropertyValue{n:Person.city=m.city multiple}(NodeScan{m:Person})))"},
           {"MATCH (m), (n:L) WHERE n.a = 1 AND n.b = 2 RETURN n",
            "Project{n}(Filter{((n.a = 1) AND (n.b = 2))}(CrossProduct(NodeScan{m}, NodeScan{n:L})))"},
       }) {
    EXPECT_EQ(rewritten(c.query), c.plan) << c.query;
  }
}

TEST(UniqueLookup, LeavesNonBareScansAndKeepsPlansWithoutFilters) {
  const PlannerStatistics stats = lookup_stats();
  LogicalPlan scan = testing::scan("n", "Person");
  scan.as<NodeScan>()->projected_properties = std::vector<std::string>{"email"};
  LogicalPlan plan = testing::filter(std::move(scan), "n.email = 'x'");
  EXPECT_EQ(unique_lookup::rewrite_unique_lookups(plan, stats), plan);
  LogicalPlan plain = lowered("MATCH (n:Person)-[:R]->(m) RETURN n, m");
  EXPECT_EQ(unique_lookup::rewrite_unique_lookups(plain, stats), plain);
  // Residuals keep the spans of the surviving terms.
  Expr p = testing::expr("n.a = 1 AND n.b = 2 AND n.c = 3");
  auto r = unique_lookup::remove_conjuncts(p, {1});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_string(), "((n.a = 1) AND (n.c = 3))");
  EXPECT_EQ(r->span, p.span);
  EXPECT_FALSE(unique_lookup::remove_conjuncts(testing::expr("n.a = 1"), {0}));
}

std::string reversed(std::string_view query, const PlannerStatistics& stats) {
  return optimize::reverse_expand_from_lookup(lowered(query), stats).debug();
}

TEST(ReverseExpand, Rules) {
  testing::StatsBuilder b;
  b.label("A", 10).label("B", 100).unique("B", "email").indexed("B", "city").label("S", 5).indexed("S", "city");
  b.label("E", 10).indexed("E", "city");
  const PlannerStatistics stats = b.build();
  struct Case {
    const char* query;
    const char* plan;
  };
  for (const Case& c : std::vector<Case>{
           // Unique: always, even when B has more nodes than A.
           {"MATCH (a:A)-[r:R]->(b:B) WHERE b.email = 'x' RETURN a",
            "Project{a}(Expand{b<-[r:R]-a:A}(NodeByPropertyValue{b:B.email='x'}(Empty)))"},
           {"MATCH (a:A)-[r:R]->(b:B) WHERE b.email = 'x' AND r.since > 2000 RETURN a",
            "Project{a}(Filter{(r.since > 2000)}(Expand{b<-[r:R]-a:A}(NodeByPropertyValue{b:B.email='x'}(Empty))))"},
           {"MATCH (a:A)<-[:R]-(b:B) WHERE b.email = 'x' RETURN a",
            "Project{a}(Expand{b-[:R]->a:A}(NodeByPropertyValue{b:B.email='x'}(Empty)))"},
           {"MATCH (a:A)-[:R]-(b:B) WHERE b.email = 'x' RETURN a",
            "Project{a}(Expand{b-[:R]-a:A}(NodeByPropertyValue{b:B.email='x'}(Empty)))"},
           // Indexed only: count(B) <= count(A), equal counts included.
           {"MATCH (a:A)-[:R]->(b:S) WHERE b.city = 'x' RETURN a",
            "Project{a}(Expand{b<-[:R]-a:A}(NodeByPropertyValue{b:S.city='x' multiple}(Empty)))"},
           {"MATCH (a:A)-[:R]->(b:E) WHERE b.city = 'x' RETURN a",
            "Project{a}(Expand{b<-[:R]-a:A}(NodeByPropertyValue{b:E.city='x' multiple}(Empty)))"},
           {"MATCH (a:A)-[:R]->(b:B) WHERE b.city = 'x' RETURN a",
            "Project{a}(Filter{(b.city = 'x')}(Expand{a-[:R]->b:B}(NodeScan{a:A})))"},
           {"MATCH (a)-[:R]->(b:S) WHERE b.city = 'x' RETURN a",
            "Project{a}(Filter{(b.city = 'x')}(Expand{a-[:R]->b:S}(NodeScan{a})))"},
           {"MATCH (a:Z)-[:R]->(b:S) WHERE b.city = 'x' RETURN a",
            "Project{a}(Filter{(b.city = 'x')}(Expand{a-[:R]->b:S}(NodeScan{a:Z})))"},
           // Shapes that never turn.
           {"MATCH (a:A)-[:R]->(b:B) WHERE b.email = a.email RETURN a",
            "Project{a}(Filter{(b.email = a.email)}(Expand{a-[:R]->b:B}(NodeScan{a:A})))"},
           {"MATCH (a:A)-[:R*1..2]->(b:B) WHERE b.email = 'x' RETURN a",
            "Project{a}(Filter{(b.email = 'x')}(Expand{a-[:R*1..2]->b:B}(NodeScan{a:A})))"},
       }) {
    EXPECT_EQ(reversed(c.query, stats), c.plan) << c.query;
  }
  // An optional expansion and a far end with two labels stay.
  for (const char* q : {"MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:B) WHERE b.email = 'x' RETURN a",
                        "MATCH (a:A)-[:R]->(b:B:S) WHERE b.email = 'x' RETURN a"}) {
    LogicalPlan p = lowered(q);
    EXPECT_EQ(optimize::reverse_expand_from_lookup(p, stats), p) << q;
  }
}

}  // namespace
}  // namespace velk::plan
