// Statement text -> plan shape, through the parser and lower_union.
#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace velk::plan {
namespace {

using testing::lower_plan;
using testing::lower_text;

struct ShapeCase {
  const char* query;
  const char* shape;
};

void expect_shapes(const std::vector<ShapeCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(lower_text(c.query), c.shape) << c.query;
}

TEST(LowerMatch, PatternShapes) {
  expect_shapes({
      {"MATCH (a), (b) RETURN a, b", "Project{a, b}(CrossProduct(NodeScan{a}, NodeScan{b}))"},
      {"MATCH (n:A:B {x: 1}) RETURN n",
       "Project{n}(Filter{__label_eq(n, 'B')}(Filter{(n.x = 1)}(NodeScan{n:A})))"},
      {"MATCH (n:A|B) RETURN n", "Project{n}(Filter{(__label_eq(n, 'A') OR __label_eq(n, 'B'))}(NodeScan{n}))"},
      {"MATCH (n:P {_id: $id, name: 'x'}) RETURN n",
       "Project{n}(Filter{(n.name = 'x')}(NodeById{n:P id=$id}(Empty)))"},
      {"MATCH (n:P:Q {_id: 7}) RETURN n", "Project{n}(Filter{__label_eq(n, 'Q')}(NodeById{n:P id=7}(Empty)))"},
      {"MATCH ()-->() RETURN 1", "Project{1}(Expand{__anon0->__anon1}(NodeScan{__anon0}))"},
      {"MATCH (a)-->()-->(c) RETURN c",
       "Project{c}(Expand{__anon0->c}(Expand{a->__anon0}(NodeScan{a})))"},
      {"MATCH (a)-->(a) RETURN a", "Project{a}(Expand{a->a bound}(NodeScan{a}))"},
      {"MATCH (a)<-[r:T|U*2..$hi]-(b:B:C) RETURN b",
       "Project{b}(Expand{a<-[r:T|U*2..$hi]-b:B:C}(NodeScan{a}))"},
      // One bound start and one plain step: the OptionalExpand alone.
      {"MATCH (a) OPTIONAL MATCH (a)-[:R]-(b:B) RETURN b", "Project{b}(OptionalExpand{a-[:R]-b:B}(NodeScan{a}))"},
      // Anything more runs per input row: the clause's match, or one row of
      // NULLs for every variable it introduces when the match finds nothing.
      // The sub-plan takes only the bound variables the clause reads.
      {"MATCH (a), (x), (y) OPTIONAL MATCH (a)-[:R]-(b:B) WHERE b.x = y.x RETURN b",
       "Project{b}(Apply(CrossProduct(CrossProduct(NodeScan{a}, NodeScan{x}), NodeScan{y}), UnionAll("
       "Filter{(b.x = y.x)}(Expand{a-[:R]-b:B}(Argument{a, y})), Project{keep NULL AS b}(AntiSemiApply("
       "Argument{a, y}, Filter{(b.x = y.x)}(Expand{a-[:R]-b:B}(Argument{a, y})))))))"},
      {"MATCH (a) OPTIONAL MATCH (a)-[r {w: 1}]->()-->(c {k: 2}) RETURN c",
       "Project{c}(Apply(NodeScan{a}, UnionAll(Filter{(c.k = 2)}(Expand{__anon0->c}(Filter{(r.w = 1)}("
       "Expand{a-[r]->__anon0}(Argument{a})))), Project{keep NULL AS __anon0, NULL AS c, NULL AS r}(AntiSemiApply("
       "Argument{a}, Filter{(c.k = 2)}(Expand{__anon0->c}(Filter{(r.w = 1)}(Expand{a-[r]->__anon0}(Argument{a})))))))"
       "))"},
      {"MATCH (n {k: $p}) RETURN n", "Project{n}(Filter{(n.k = $p)}(NodeScan{n}))"},
      // Named paths: " anon{}" for the unnamed elements, __path over them.
      {"MATCH p = (a)-->(b) RETURN p",
       "Project{p}(Project{keep __path(a,  anon0, b) AS p}(Expand{a-[ anon0]->b}(NodeScan{a})))"},
      {"MATCH p = (a)-[*1..3]->(b) RETURN p", "Project{p}(Expand{a-[ anon0*1..3]->b path=p}(NodeScan{a}))"},
      // With several legs and a variable one, every Expand extends one hidden
      // path, and the path is named only above the last leg; an Expand of an
      // earlier pattern is left alone.
      {"MATCH (x)-->(y), p = (a)-->(b {k: 1})-[*0..2]->(c) RETURN p",
       "Project{p}(Project{keep __anon0 AS p}(Expand{b-[ anon1*0..2]->c path=__anon0}(Filter{(b.k = 1)}("
       "Expand{a-[ anon0]->b path=__anon0}(CrossProduct(Expand{x->y}(NodeScan{x}), NodeScan{a}))))))"},
      {"MATCH p = (a)-[*1..2]->(b)-->(c) RETURN *",
       "Project{a, b, c, p}(Project{keep __anon0 AS p}(Expand{b-[ anon1]->c path=__anon0}("
       "Expand{a-[ anon0*1..2]->b path=__anon0}(NodeScan{a}))))"},
      {"MATCH (a) OPTIONAL MATCH p = (a)-->(b) RETURN p",
       "Project{p}(Project{keep __anon0 AS p}(OptionalExpand{a-[ anon0]->b path=__anon0}(NodeScan{a})))"},
      {"OPTIONAL MATCH p = (a) RETURN p",
       "Project{p}(Apply(Empty, UnionAll(Project{keep __path(a) AS p}(NodeScan{a}), "
       "Project{keep NULL AS a, NULL AS p}(AntiSemiApply(Empty, Project{keep __path(a) AS p}(NodeScan{a}))))))"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..15]-(b)) RETURN p",
       "Project{p}(Expand{a-[*1..15]-b bound path=p shortest=1}(CrossProduct(NodeScan{a}, NodeScan{b})))"},
      {"MATCH (a), (b) MATCH p = allShortestPaths((a)-[*$lo..5]->(b)) RETURN p",
       "Project{p}(Expand{a-[*$lo..5]->b bound path=p shortest=2}(CrossProduct(NodeScan{a}, NodeScan{b})))"},
  });
}

void collect_expands(const LogicalPlan& p, std::vector<const Expand*>& out) {
  for (const LogicalPlan* c : p.children()) collect_expands(*c, out);
  if (const auto* e = p.as<Expand>()) out.push_back(e);
}

TEST(LowerMatch, RelationshipsBindOncePerMatch) {
  auto plan = lower_plan("MATCH (a)-[:T|:T]->(b)-[*1..2]-(c), (d)-->(e) MATCH (f)-->(g)-->(h) RETURN a");
  ASSERT_TRUE(plan);
  std::vector<const Expand*> expands;
  collect_expands(*plan, expands);
  ASSERT_EQ(expands.size(), 5u) << plan->debug();
  using Names = std::vector<std::string>;
  // Every step but the last of its MATCH records its relationships; every
  // step avoids those of the steps before it in the same MATCH.
  EXPECT_EQ(expands[0]->edge_types, Names{"T"});
  EXPECT_EQ(expands[0]->rel_key, " rel0");
  EXPECT_EQ(expands[0]->distinct_from, Names{});
  EXPECT_EQ(expands[1]->rel_key, " rel1");
  EXPECT_EQ(expands[1]->distinct_from, Names{" rel0"});
  EXPECT_EQ(expands[2]->rel_key, std::nullopt);
  EXPECT_EQ(expands[2]->distinct_from, (Names{" rel0", " rel1"}));
  EXPECT_EQ(expands[3]->rel_key, " rel2");
  EXPECT_EQ(expands[3]->distinct_from, Names{});
  EXPECT_EQ(expands[4]->rel_key, std::nullopt);
  EXPECT_EQ(expands[4]->distinct_from, Names{" rel2"});
  // A single step has nothing to compare.
  auto one = lower_plan("MATCH (a)-->(b) RETURN a");
  ASSERT_TRUE(one);
  expands.clear();
  collect_expands(*one, expands);
  ASSERT_EQ(expands.size(), 1u);
  EXPECT_EQ(expands[0]->rel_key, std::nullopt);
  EXPECT_TRUE(expands[0]->distinct_from.empty());
}

TEST(LowerMatch, FreshAliasTakesFirstFreeNumber) {
  lower::LowerScope scope;
  EXPECT_EQ(lower::fresh_alias(scope), "__anon0");
  scope.bind("__anon0");
  scope.bind("__anon2");
  EXPECT_EQ(lower::fresh_alias(scope), "__anon1");
  EXPECT_EQ(scope.bound.size(), 2u);  // fresh_alias does not bind
}

// Inline constraints the plain pattern rules would drop.
TEST(LowerMatch, InlineConstraintsAreKept) {
  expect_shapes({
      {"MATCH (a)-[r {w: 1}]->(b) RETURN *", "Project{a, b, r}(Filter{(r.w = 1)}(Expand{a-[r]->b}(NodeScan{a})))"},
      // A hidden relationship name carries the filter and stays out of `*`.
      {"MATCH (a)-[{w: 1}]->(b) RETURN *", "Project{a, b}(Filter{(__anon0.w = 1)}(Expand{a-[__anon0]->b}(NodeScan{a})))"},
      {"MATCH (a)-[*1..3 {w: 1}]->(b) RETURN b",
       "Project{b}(Filter{all(__rel IN __anon0 WHERE (__rel.w = 1))}(Expand{a-[__anon0*1..3]->b}(NodeScan{a})))"},
      {"MATCH (a) MATCH (a:X {k: 2})-->(b) RETURN b",
       "Project{b}(Expand{a->b}(Filter{__label_eq(a, 'X')}(Filter{(a.k = 2)}(NodeScan{a}))))"},
      {"MATCH (a) MATCH (a:X|Y) RETURN a",
       "Project{a}(Filter{(__label_eq(a, 'X') OR __label_eq(a, 'Y'))}(NodeScan{a}))"},
      {"MATCH (a) WHERE (a:X)-->() RETURN a",
       "Project{a}(SemiApply(NodeScan{a}, Expand{a->__anon0}(Filter{__label_eq(a, 'X')}(Argument{a}))))"},
  });
}

TEST(LowerWhere, HoistingShapes) {
  expect_shapes({
      {"MATCH (a), (b) WHERE a.x = 1 AND b.y = 2 RETURN a",
       "Project{a}(Filter{((a.x = 1) AND (b.y = 2))}(CrossProduct(NodeScan{a}, NodeScan{b})))"},
      {"MATCH (a) WHERE (a)-->(:B) AND a.x > 1 RETURN a",
       "Project{a}(Filter{(a.x > 1)}(SemiApply(NodeScan{a}, Expand{a->__anon0:B}(Argument{a}))))"},
      {"MATCH (a) WHERE NOT EXISTS { MATCH (a)-[:R]->() } RETURN a",
       "Project{a}(AntiSemiApply(NodeScan{a}, Expand{a-[:R]->__anon0}(Argument{a})))"},
      {"MATCH (a) WHERE exists((a)-->()) RETURN a",
       "Project{a}(SemiApply(NodeScan{a}, Expand{a->__anon0}(Argument{a})))"},
      // Deeper in a conjunct, a pattern predicate is one row of its sub-plan
      // per input row, read as a hidden list.
      {"MATCH (a) WHERE (a)-->() OR a.x = 1 RETURN a",
       "Project{a}(Filter{((size( exists0) > 0) OR (a.x = 1))}(PatternList{TRUE AS  exists0}(NodeScan{a}, "
       "TopN{; limit 1}(Expand{a->__anon0}(Argument{a})))))"},
      {"MATCH (a) RETURN exists((a)-[:R]->()) AS r ORDER BY r",
       "Project{(size( exists0) > 0) AS r}(TopN{(size( exists0) > 0)}(PatternList{TRUE AS  exists0}(NodeScan{a}, "
       "TopN{; limit 1}(Expand{a-[:R]->__anon0}(Argument{a})))))"},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE b.z = 1 } RETURN a",
       "Project{a}(SemiApply(NodeScan{a}, Filter{(b.z = 1)}(Expand{a->b}(Argument{a}))))"},
      {"MATCH (a) WHERE (a)-[:X]->() AND (a)-[:Y]->() RETURN a",
       "Project{a}(SemiApply(SemiApply(NodeScan{a}, Expand{a-[:X]->__anon0}(Argument{a})), "
       "Expand{a-[:Y]->__anon0}(Argument{a})))"},
  });
  // The body's names stay inside the subplan.
  EXPECT_EQ(lower_text("MATCH (a) WHERE EXISTS { MATCH (a)-->(b) } RETURN b"),
            "BindingNotFound: binding `b` is not in scope at [50..51)");
}

// Subplans start from every outer variable the pattern or its WHERE mentions.
TEST(LowerWhere, SubplanArgumentListsAllOuterVariables) {
  expect_shapes({
      {"MATCH (a:P), (b:P) WHERE (a)-[:KNOWS]->(b) RETURN a, b",
       "Project{a, b}(SemiApply(CrossProduct(NodeScan{a:P}, NodeScan{b:P}), "
       "Expand{a-[:KNOWS]->b bound}(Argument{a, b})))"},
      {"MATCH (c) WHERE EXISTS { MATCH (a)-->(x) WHERE x.k = c.k } RETURN c",
       "Project{c}(SemiApply(NodeScan{c}, Filter{(x.k = c.k)}(Expand{a->x}(CrossProduct(Argument{c}, NodeScan{a})))))"},
      {"MATCH (b), (a) WHERE NOT (a)-->(b) RETURN a",
       "Project{a}(AntiSemiApply(CrossProduct(NodeScan{b}, NodeScan{a}), Expand{a->b bound}(Argument{a, b})))"},
  });
}

TEST(LowerProjection, ProjectionShapes) {
  expect_shapes({
      {"RETURN 1", "Project{1}(Empty)"},
      {"UNWIND [1, 2] AS x RETURN x", "Project{x}(Unwind{[1, 2] AS x}(Empty))"},
      {"MATCH (b), (a), () RETURN *, a.name", "Project{a, b, a.name}(CrossProduct(CrossProduct(NodeScan{b}, NodeScan{a}), NodeScan{__anon0}))"},
      {"MATCH p = (a)-->(b) RETURN *",
       "Project{a, b, p}(Project{keep __path(a,  anon0, b) AS p}(Expand{a-[ anon0]->b}(NodeScan{a})))"},
      {"MATCH (n) RETURN n.name AS name", "Project{n.name AS name}(NodeScan{n})"},
      {"MATCH (n) RETURN size(collect(n)) + count(*)",
       "Project{(size(__agg0) + __agg1) AS (size(collect(n)) + count(*))}(Aggregate{keys: ; aggs: __agg0=collect(n), "
       "__agg1=count(*)}(NodeScan{n}))"},
      {"MATCH (n) RETURN count(*) + 1 AS c, sum(n.x) AS s",
       "Project{(__agg0 + 1) AS c, __agg1 AS s}(Aggregate{keys: ; aggs: __agg0=count(*), __agg1=sum(n.x)}(NodeScan{n}))"},
      {"MATCH (n) RETURN n.city, count(*)",
       "Project{n.city, __agg0 AS count(*)}(Aggregate{keys: n.city; aggs: __agg0=count(*)}(NodeScan{n}))"},
      {"MATCH (n) RETURN {total: count(*)} AS m",
       "Project{{total: __agg0} AS m}(Aggregate{keys: ; aggs: __agg0=count(*)}(NodeScan{n}))"},
      // The three TopN / Project shapes.
      {"MATCH (n) RETURN n.name AS name ORDER BY name DESC LIMIT 3",
       "Project{n.name AS name}(TopN{n.name DESC; limit 3}(NodeScan{n}))"},
      {"MATCH (n), (m) RETURN n.name AS name ORDER BY m.age", "Project{n.name AS name}(TopN{m.age}(CrossProduct(NodeScan{n}, NodeScan{m})))"},
      {"MATCH (n) RETURN DISTINCT n.name AS name ORDER BY name SKIP 1",
       "TopN{name; skip 1}(ProjectDistinct{n.name AS name}(NodeScan{n}))"},
      {"MATCH (n) RETURN DISTINCT n.name ORDER BY n.name", "ProjectDistinct{n.name}(TopN{n.name}(NodeScan{n}))"},
      {"MATCH (n) RETURN n LIMIT 0", "Project{n}(TopN{; limit 0}(NodeScan{n}))"},
      {"MATCH (n) RETURN n SKIP $s LIMIT $k", "Project{n}(TopN{; skip $s; limit $k}(NodeScan{n}))"},
      {"MATCH (n) RETURN n SKIP 0", "Project{n}(NodeScan{n})"},
      {"MATCH (n) WITH n WHERE n.y > 1 RETURN n", "Project{n}(Filter{(n.y > 1)}(Project{n}(NodeScan{n})))"},
      {"MATCH (a) RETURN [(a)-->(b) | b.name] AS names",
       "Project{__pc0 AS names}(PatternList{b.name AS __pc0}(NodeScan{a}, Expand{a->b}(Argument{a})))"},
      {"MATCH (a) RETURN [(a)-->(b) WHERE b.x > 1 | b], [(a)<--(c) | c]",
       "Project{__pc0, __pc1}(PatternList{c AS __pc1}(PatternList{b AS __pc0}(NodeScan{a}, "
       "Filter{(b.x > 1)}(Expand{a->b}(Argument{a}))), Expand{a<-c}(Argument{a})))"},
  });
}

TEST(LowerProjection, LimitDefaultsToLargestUnsigned) {
  auto plan = lower_plan("MATCH (n) RETURN n ORDER BY n.x");
  ASSERT_TRUE(plan);
  const TopN* top = plan->as<Project>()->input->as<TopN>();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->skip, RowCount::literal(0));
  EXPECT_EQ(top->limit, RowCount::literal(18446744073709551615ull));
}

// ORDER BY an expression that is also projected reads the projected column
// once rows have been aggregated or de-duplicated.
TEST(LowerProjection, OrderByProjectedExpressionReadsItsColumn) {
  auto sort_key = [](const char* q) -> Expr {
    auto plan = lower_plan(q);
    EXPECT_TRUE(plan) << q;
    const LogicalPlan* p = &*plan;
    while (!p->as<TopN>()) p = p->children().front();
    return p->as<TopN>()->sort_keys.front().expr;
  };
  Expr city = sort_key("MATCH (n) RETURN n.city, count(*) ORDER BY n.city");
  ASSERT_NE(city.as<ast::Variable>(), nullptr);
  EXPECT_EQ(city.as<ast::Variable>()->ident.name, "n.city");

  Expr count = sort_key("MATCH (n) RETURN n.city, count(*) ORDER BY count(*) DESC");
  ASSERT_NE(count.as<ast::Variable>(), nullptr);
  EXPECT_EQ(count.as<ast::Variable>()->ident.name, "__agg0");

  Expr grouped = sort_key("MATCH (a) RETURN a AS b, count(*) ORDER BY a");
  ASSERT_NE(grouped.as<ast::Variable>(), nullptr);
  EXPECT_EQ(grouped.as<ast::Variable>()->ident.name, "b");

  Expr distinct = sort_key("MATCH (n) RETURN DISTINCT n.name ORDER BY n.name LIMIT 3");
  ASSERT_NE(distinct.as<ast::Variable>(), nullptr);
  EXPECT_EQ(distinct.as<ast::Variable>()->ident.name, "n.name");
}

TEST(LowerProjection, ScopeAfterWithHoldsOnlyColumns) {
  auto stmt = parser::parse_text("MATCH (a), (b) WITH a, b AS c, a.x");
  ASSERT_TRUE(stmt);
  lower::LowerScope scope;
  auto plan = lower::lower_single_query(stmt->query.clauses, scope, std::nullopt, stmt->query.span);
  ASSERT_TRUE(plan);
  EXPECT_EQ(scope.bound, (VarSet{"a", "a.x", "c"}));
  EXPECT_EQ(plan->as<Project>()->items.size(), 3u);
}

TEST(LowerWrite, WriteShapes) {
  expect_shapes({
      {"CREATE (a:Person {name: 'x'})-[:KNOWS]->(b:Person)",
       "DiscardResult(Create{(a:Person {name: 'x'}), (b:Person), (a)-[:KNOWS]->(b)}(Empty))"},
      {"MATCH (a:A) CREATE (a)<-[r:R $p]-(b:B)",
       "DiscardResult(Create{(b:B), (a)<-[r:R $p]-(b)}(NodeScan{a:A}))"},
      // Labels on a bound node would be dropped: refused.
      {"MATCH (a) CREATE (a:Extra)",
       "InvalidPattern: `a` is already bound; labels and properties cannot be written on a bound node in a pattern "
       "(use SET) at [17..26)"},
      {"CREATE (a:A)-[:R]->(a)", "DiscardResult(Create{(a:A), (a)-[:R]->(a)}(Empty))"},
      {"CREATE (a:A $props)", "DiscardResult(Create{(a:A $props)}(Empty))"},
      {"CREATE (a:A {k: b.x})", "DiscardResult(Create{(a:A {k: b.x})}(Empty))"},
      {"MERGE (a:A {id: 1}) ON MATCH SET a.seen = a.seen + 1 ON CREATE SET a.new = true",
       "DiscardResult(Merge{(a:A {id: 1}); on_match: a.seen = (a.seen + 1); on_create: a.new = TRUE}(Empty))"},
      {"MATCH (n) SET n.x = 1, n = {a: 1}, n += {a: 1}, n:L:M",
       "DiscardResult(Set{n.x = 1, n = {a: 1}, n += {a: 1}, n:L:M}(NodeScan{n}))"},
      {"MATCH (n) REMOVE n.x, n:Old", "DiscardResult(Remove{n.x, n:Old}(NodeScan{n}))"},
      {"MATCH (n)-[r]->() DETACH DELETE n, r", "DiscardResult(DetachDelete{n, r}(Expand{n-[r]->__anon0}(NodeScan{n})))"},
      {"MATCH (n) SET n.x = 1 RETURN n", "Project{n}(Set{n.x = 1}(NodeScan{n}))"},
      {"MATCH (n) WITH n", "Project{n}(NodeScan{n})"},
      {"FOREACH (x IN [1, 2] | CREATE (:N {v: x}))",
       "DiscardResult(Foreach{x IN [1, 2]}(Empty, Create{(__anon0:N {v: x})}(Argument{x})))"},
      {"MATCH (x), (y) FOREACH (x IN [1] | SET y.v = x)",
       "DiscardResult(Foreach{x IN [1]}(CrossProduct(NodeScan{x}, NodeScan{y}), Set{y.v = x}(Argument{x, y, x})))"},
  });
}

TEST(LowerWrite, ForeachScope) {
  auto stmt = parser::parse_text("FOREACH (x IN [1] | CREATE (:N {v: x}))");
  ASSERT_TRUE(stmt);
  lower::LowerScope scope;
  ASSERT_TRUE(lower::lower_single_query(stmt->query.clauses, scope, std::nullopt, stmt->query.span));
  EXPECT_EQ(scope.bound, (VarSet{"__anon0"}));  // the loop variable is gone, the created node stays
}

TEST(LowerQuery, CallShapes) {
  expect_shapes({
      {"CALL db.labels() YIELD label AS l RETURN l",
       "Project{l}(CallProcedure{db.labels() YIELD label AS l})"},
      {"CALL algo.x.run(1, $p)", "CallProcedure{algo.x.run(1, $p)}"},
      {"MATCH (a) CALL { WITH a MATCH (a)-->(b) RETURN b } RETURN a, b",
       "Project{a, b}(Apply(NodeScan{a}, Project{b}(Expand{a->b}(Argument{a}))))"},
      {"MATCH (a) CALL { MATCH (b) RETURN b } RETURN a, b",
       "Project{a, b}(CrossProduct(NodeScan{a}, Project{b}(NodeScan{b})))"},
      {"MATCH (a) CALL { WITH a }", "Apply(NodeScan{a}, Argument{a})"},
      {"CALL { RETURN 1 AS x UNION RETURN 2 AS x } RETURN x",
       "Project{x}(Distinct(Union(Project{1 AS x}(Empty), Project{2 AS x}(Empty))))"},
      {"MATCH (a) CALL { WITH a CREATE (a)-[:R]->(:B) } RETURN a",
       "Project{a}(Apply(NodeScan{a}, Create{(__anon0:B), (a)-[:R]->(__anon0)}(Argument{a})))"},
  });
  // Outer names are invisible in an uncorrelated body; a body without RETURN exports nothing.
  EXPECT_EQ(lower_text("MATCH (a) CALL { MATCH (b) RETURN a } RETURN a"),
            "BindingNotFound: binding `a` is not in scope at [34..35)");
  EXPECT_EQ(lower_text("MATCH (a) CALL { WITH a MATCH (a)-->(b) } RETURN b"),
            "BindingNotFound: binding `b` is not in scope at [49..50)");
}

TEST(LowerUnion, UnionShapes) {
  expect_shapes({
      {"RETURN 1 AS x UNION RETURN 2 AS x", "Distinct(Union(Project{1 AS x}(Empty), Project{2 AS x}(Empty)))"},
      {"RETURN 1 AS x UNION ALL RETURN 2 AS x", "UnionAll(Project{1 AS x}(Empty), Project{2 AS x}(Empty))"},
      {"RETURN 1 AS x UNION ALL RETURN 2 AS x UNION RETURN 3 AS x",
       "Distinct(Union(UnionAll(Project{1 AS x}(Empty), Project{2 AS x}(Empty)), Project{3 AS x}(Empty)))"},
      {"MATCH (n) RETURN n.name UNION MATCH (n) RETURN n.name",
       "Distinct(Union(Project{n.name}(NodeScan{n}), Project{n.name}(NodeScan{n})))"},
      {"RETURN 1 AS a UNION CALL db.labels()", "Distinct(Union(Project{1 AS a}(Empty), CallProcedure{db.labels()}))"},
      {"CREATE (:A) UNION CREATE (:B)",
       "DiscardResult(Distinct(Union(Create{(__anon0:A)}(Empty), Create{(__anon0:B)}(Empty))))"},
      {"MATCH (n)", "NodeScan{n}"},
  });
}

}  // namespace
}  // namespace velk::plan
