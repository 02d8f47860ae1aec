// Every lowering refusal: kind, exact message and the span it points at.
#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace velk::plan {
namespace {

using exec::LowerErrorKind;
using K = LowerErrorKind;
using ast::Span;

struct ErrorCase {
  const char* query;
  LowerErrorKind kind;
  std::string message;
  // The span is the first occurrence of this text in the query (the whole
  // query when empty).
  std::string at;
  size_t occurrence = 0;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    std::string q = c.query;
    auto stmt = parser::parse_text(q);
    ASSERT_TRUE(stmt) << q << ": " << stmt.error().message;
    auto plan = lower::lower_union(*stmt, true);
    ASSERT_FALSE(plan) << q << " lowered to " << plan->debug();
    const auto& e = plan.error();
    EXPECT_EQ(e.kind, c.kind) << q;
    EXPECT_EQ(e.message, c.message) << q;
    size_t pos = 0;
    size_t len = q.size();
    if (!c.at.empty()) {
      pos = q.find(c.at);
      for (size_t i = 0; i < c.occurrence; ++i) pos = q.find(c.at, pos + 1);
      ASSERT_NE(pos, std::string::npos) << c.at;
      len = c.at.size();
    }
    EXPECT_EQ(e.span, (Span{pos, pos + len})) << q << " -> " << e.to_string();
  }
}

TEST(LowerErrors, QueryLevel) {
  const std::string schema = " is a schema command and must be the sole statement; it cannot be lowered to a query plan";
  expect_errors({
      {"SET n.x = 1", K::InvalidPattern, "this clause requires a preceding MATCH/WITH/UNWIND", "SET n.x = 1"},
      {"DETACH DELETE n", K::InvalidPattern, "this clause requires a preceding MATCH/WITH/UNWIND", "DETACH DELETE n"},
      {"REMOVE n:L", K::InvalidPattern, "this clause requires a preceding MATCH/WITH/UNWIND", "REMOVE n:L"},
      {"MATCH (n) CALL db.labels() YIELD label RETURN label", K::InvalidPattern,
       "CALL must be the first clause in a query", "CALL db.labels() YIELD label"},
      {"MATCH (a) CALL { WITH a CALL db.labels() YIELD label RETURN label } RETURN a", K::InvalidPattern,
       "CALL must be the first clause in a query", "CALL db.labels() YIELD label"},
      {"CALL p() YIELD a, a", K::DoubleBinding, "binding `a` is already in scope", "CALL p() YIELD a, a"},
      {"UNWIND x AS x RETURN x", K::BindingNotFound, "binding `x` is not in scope", "x"},
      {"WITH 1 AS x UNWIND [1] AS x RETURN x", K::DoubleBinding, "binding `x` is already in scope", "x", 1},
      {"MATCH (n) WITH n CREATE INDEX FOR (p:P) ON (p.x)", K::UnsupportedFeature, "CREATE INDEX" + schema,
       "CREATE INDEX FOR (p:P) ON (p.x)"},
      {"MATCH (n) SHOW INDEXES", K::UnsupportedFeature, "SHOW CONSTRAINTS / SHOW INDEXES" + schema, "SHOW INDEXES"},
      {"MATCH (n) DROP INDEX foo", K::UnsupportedFeature, "DROP INDEX" + schema, "DROP INDEX foo"},
      {"MATCH (a) CALL { WITH a MATCH (b) RETURN b UNION RETURN 1 AS b } RETURN a", K::UnsupportedFeature,
       "a correlated CALL subquery (importing WITH) cannot use UNION yet",
       "CALL { WITH a MATCH (b) RETURN b UNION RETURN 1 AS b }"},
      {"MATCH (a) CALL { WITH a AS x RETURN x } RETURN x", K::UnsupportedFeature,
       "the importing WITH of a correlated CALL subquery may only list already-bound variables (no aliases, WHERE, "
       "ORDER BY, SKIP, LIMIT or DISTINCT)",
       "WITH a AS x"},
      {"MATCH (a) CALL { WITH a WHERE a.x = 1 RETURN a.y AS y } RETURN y", K::UnsupportedFeature,
       "the importing WITH of a correlated CALL subquery may only list already-bound variables (no aliases, WHERE, "
       "ORDER BY, SKIP, LIMIT or DISTINCT)",
       "WITH a WHERE a.x = 1"},
      {"MATCH (a) CALL { WITH a, c RETURN a AS z } RETURN z", K::InvalidPattern,
       "CALL subquery imports a variable that is not bound in the outer query", "WITH a, c"},
  });
}

TEST(LowerErrors, EmptyClauseListProducesNoOperators) {
  lower::LowerScope scope;
  auto r = lower::lower_single_query({}, scope, std::nullopt, Span{3, 9});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "InvalidPattern: query produced no operators at [3..9)");
}

TEST(LowerErrors, Match) {
  const std::string endpoint =
      "` must be bound by a previous MATCH in v0 (e.g. `MATCH (a:...), (b:...) MATCH p = "
      "shortestPath((a)-[*..15]-(b))`)";
  const std::string bound = "shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is rejected";
  expect_errors({
      {"MATCH (n {_id: 1}) RETURN n", K::UnsupportedFeature,
       "_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)", "(n {_id: 1})"},
      {"MATCH (n:A|B {_id: 1}) RETURN n", K::UnsupportedFeature,
       "_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)", "(n:A|B {_id: 1})"},
      {"MATCH (n:A $props) RETURN n", K::UnsupportedFeature,
       "$params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE", "$props"},
      {"MATCH (a)-->(b $props) RETURN b", K::UnsupportedFeature,
       "$params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE", "$props"},
      {"MATCH (a)-[r]->(b) MATCH (c)-[r]->(d) RETURN c", K::DoubleBinding, "binding `r` is already in scope", "-[r]->",
       1},
      {"MATCH (a)-->(b) MATCH p = (a)-->(c), p = (b)-->(d) RETURN p", K::DoubleBinding,
       "binding `p` is already in scope", "p", 1},
      {"OPTIONAL MATCH (a)-->(b:X|Y) RETURN b", K::UnsupportedFeature,
       "a `|` label disjunction on the target of an OPTIONAL MATCH is not supported yet", "(b:X|Y)"},
      {"MATCH (a) WHERE a.x = b RETURN a", K::BindingNotFound, "binding `b` is not in scope", "b"},
      // shortestPath checks, in order.
      {"MATCH (a), (b) MATCH shortestPath((a)-[*..5]-(b)) RETURN a", K::UnsupportedFeature,
       "shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = shortestPath(...)`)",
       // A path pattern's span ends where its node chain ends.
       "shortestPath((a)-[*..5]-(b)"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..5]-()-->(b)) RETURN p", K::UnsupportedFeature,
       "shortestPath accepts a single relationship hop; split multi-leg paths across separate MATCH clauses",
       "p = shortestPath((a)-[*..5]-()-->(b)"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*]-(b)) RETURN p", K::UnsupportedFeature, bound, "-[*]-"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..$max]-(b)) RETURN p", K::UnsupportedFeature, bound,
       "-[*..$max]-"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[:R]-(b)) RETURN p", K::UnsupportedFeature, bound, "-[:R]-"},
      {"MATCH (b) MATCH p = shortestPath(()-[*..3]-(b)) RETURN p", K::UnsupportedFeature,
       "shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) MATCH p = "
       "shortestPath((a)-[*..15]-(b))`)",
       "()"},
      {"MATCH (a) MATCH p = shortestPath((a)-[*..3]-()) RETURN p", K::UnsupportedFeature,
       "shortestPath target must reference a previously bound node", "()"},
      {"MATCH (a) MATCH p = shortestPath((a)-[*..15]-(b)) RETURN p", K::UnsupportedFeature,
       "shortestPath endpoint `b" + endpoint, "b", 0},
      {"MATCH (x) MATCH p = shortestPath((a)-[*..15]-(b)) RETURN p", K::UnsupportedFeature,
       "shortestPath endpoint `a" + endpoint, "a", 1},
      {"MATCH (a) OPTIONAL MATCH (a:X)-->(b) RETURN b", K::UnsupportedFeature,
       "labels or properties on an already bound node of an OPTIONAL MATCH are not supported yet", "(a:X)"},
      // The refusals hold in the general OPTIONAL form too.
      {"MATCH (a) OPTIONAL MATCH (a)-->(c), (a {k: 1})-->(b) RETURN b", K::UnsupportedFeature,
       "labels or properties on an already bound node of an OPTIONAL MATCH are not supported yet", "(a {k: 1})"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(c)-->(b:X|Y) WHERE c.k = 1 RETURN b", K::UnsupportedFeature,
       "a `|` label disjunction on the target of an OPTIONAL MATCH is not supported yet", "(b:X|Y)"},
      // Errors of a hoisted subplan surface unchanged.
      {"MATCH (a)-[r]->(b) WHERE (a)-[r]->() RETURN a", K::DoubleBinding, "binding `r` is already in scope", "-[r]->",
       1},
  });
}

TEST(LowerErrors, Projection) {
  const std::string paging = "SKIP / LIMIT must be a non-negative integer literal or a $parameter";
  expect_errors({
      {"MATCH (a) RETURN * AS x", K::InvalidPattern, "`*` projection cannot carry an alias", "*"},
      {"MATCH () RETURN *", K::InvalidPattern, "`*` projection requires at least one named binding in scope", "*"},
      {"CREATE (:Tag) RETURN *", K::InvalidPattern, "`*` projection requires at least one named binding in scope",
       "*"},
      {"MATCH (a) RETURN size([(a)-->(b) | b])", K::UnsupportedFeature,
       "pattern comprehensions are only supported as top-level projection items in v0", "[(a)-->(b) | b]"},
      {"MATCH (a) RETURN count(a, a)", K::InvalidPattern, "count takes 0 or 1 argument", "count(a, a)"},
      {"MATCH (a) RETURN Sum(a, a)", K::InvalidPattern, "Sum takes exactly 1 argument", "Sum(a, a)"},
      {"MATCH (a) RETURN 1 + MIN(a, a)", K::InvalidPattern, "MIN takes exactly 1 argument", "MIN(a, a)"},
      {"MATCH (a) RETURN percentileCont(a.x)", K::InvalidPattern, "percentileCont takes exactly 2 arguments",
       "percentileCont(a.x)"},
      {"MATCH (a) RETURN a LIMIT -1", K::InvalidPattern, paging, "-1"},
      {"MATCH (a) RETURN a LIMIT 1.5", K::InvalidPattern, paging, "1.5"},
      {"MATCH (a) RETURN a SKIP 'x' LIMIT 2 + 3", K::InvalidPattern, paging, "'x'"},
      {"MATCH (a) RETURN a LIMIT 2 + 3", K::InvalidPattern, paging, "2 + 3"},
      {"MATCH (n) WITH n.x AS x WHERE n.y > 1 RETURN x", K::BindingNotFound, "binding `n` is not in scope", "n", 2},
      {"MATCH (n) RETURN m.name", K::BindingNotFound, "binding `m` is not in scope", "m"},
  });
}

TEST(LowerErrors, Writes) {
  expect_errors({
      {"CREATE p = (a:A)", K::UnsupportedFeature, "path bindings inside CREATE are not yet supported", "p = (a:A)"},
      {"MERGE p = (a:A)", K::UnsupportedFeature, "path bindings inside MERGE are not yet supported", "p = (a:A)"},
      {"CREATE (a:A)-[r:R]->(b:B), (c:C)-[r:R]->(d:D)", K::DoubleBinding, "binding `r` is already in scope", "r", 1},
      {"CREATE (a:A)-[:R|S]->(b:B)", K::InvalidPattern, "CREATE relationship must have exactly one type",
       "-[:R|S]->"},
      {"CREATE (a:A)-[]->(b:B)", K::InvalidPattern, "CREATE relationship must have exactly one type", "-[]->"},
      {"CREATE (a:A)-[:R]-(b:B)", K::InvalidPattern, "CREATE relationship must be directed (use `->` or `<-`)",
       "-[:R]-"},
      {"CREATE (a:A)-[:R*1..2]->(b:B)", K::InvalidPattern, "CREATE does not accept variable-length patterns",
       "-[:R*1..2]->"},
      {"CREATE (n)", K::InvalidPattern, "CREATE node must carry at least one label", "(n)"},
      {"MERGE (a:A)-[:R]-(b:B)", K::InvalidPattern, "CREATE relationship must be directed (use `->` or `<-`)",
       "-[:R]-"},
      {"MATCH (n) SET m.x = 1", K::BindingNotFound, "binding `m` is not in scope", "m"},
      {"MATCH (n) SET n.x = m.y", K::BindingNotFound, "binding `m` is not in scope", "m"},
      {"MATCH (n) SET m:L", K::BindingNotFound, "binding `m` is not in scope", "m"},
      {"MATCH (n) REMOVE m.x", K::BindingNotFound, "binding `m` is not in scope", "m"},
      {"MATCH (n) DELETE n, m", K::BindingNotFound, "binding `m` is not in scope", "m"},
      {"MERGE (a:A) ON CREATE SET b.x = 1", K::BindingNotFound, "binding `b` is not in scope", "b"},
      {"FOREACH (x IN undefined | CREATE (:N))", K::BindingNotFound, "binding `undefined` is not in scope",
       "undefined"},
      {"FOREACH (x IN [1] | MATCH (n) SET n.x = x)", K::UnsupportedFeature,
       "FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH", "MATCH (n)"},
  });
}

TEST(LowerErrors, Union) {
  expect_errors({
      {"RETURN 1 AS a UNION CREATE (:A)", K::InvalidUnion,
       "UNION branches must either all expose result rows or all be write-only", ""},
      // The shape check runs before any branch is lowered.
      {"RETURN x AS a UNION CREATE (:A)", K::InvalidUnion,
       "UNION branches must either all expose result rows or all be write-only", ""},
      {"RETURN 1 AS a UNION RETURN 2 AS b", K::InvalidUnion,
       "UNION branches must return the same column names in the same order: first branch returns [a], a later "
       "branch returns [b]",
       "RETURN 2 AS b"},
      {"RETURN 1 AS a, 2 AS b UNION RETURN 2 AS b, 1 AS a", K::InvalidUnion,
       "UNION branches must return the same column names in the same order: first branch returns [a, b], a later "
       "branch returns [b, a]",
       "RETURN 2 AS b, 1 AS a"},
      {"MATCH (n) RETURN n.name UNION MATCH (m) RETURN m.name", K::InvalidUnion,
       "UNION branches must return the same column names in the same order: first branch returns [n.name], a later "
       "branch returns [m.name]",
       "MATCH (m) RETURN m.name"},
      {"RETURN 1 AS a UNION ALL RETURN b AS a", K::BindingNotFound, "binding `b` is not in scope", "b"},
  });
}

TEST(LowerErrors, SilentLossesAreRefused) {
  const std::string agg = " is not allowed here: aggregates belong in RETURN or WITH items, outside WHERE, write "
                          "clauses, comprehension bodies and other aggregates";
  expect_errors({
      {"RETURN 1 AS a, 2 AS a", K::InvalidPattern, "column name `a` is projected more than once", "2 AS a"},
      {"MATCH (n) WITH n.x, n.x RETURN 1 AS one", K::InvalidPattern, "column name `n.x` is projected more than once",
       "n.x", 1},
      {"MATCH (a:A) CREATE (a:Z {x: 5})-[:R]->(:C)", K::InvalidPattern,
       "`a` is already bound; labels and properties cannot be written on a bound node in a pattern (use SET)",
       "(a:Z {x: 5})"},
      {"MATCH (a), (b) MERGE (a)-[:R]->(b {x: 1})", K::InvalidPattern,
       "`b` is already bound; labels and properties cannot be written on a bound node in a pattern (use SET)",
       "(b {x: 1})"},
      {"MATCH (n) WHERE count(n) > 1 RETURN n", K::InvalidPattern, "aggregate function `count`" + agg, "count(n)"},
      {"MATCH (n) RETURN [x IN [1] WHERE sum(x) > 0]", K::InvalidPattern, "aggregate function `sum`" + agg,
       "sum(x)"},
      {"MATCH (n) RETURN max(min(n.x))", K::InvalidPattern, "aggregate function `min`" + agg, "min(n.x)"},
      {"MATCH (n) SET n.x = collect(n)", K::InvalidPattern, "aggregate function `collect`" + agg, "collect(n)"},
      {"MATCH (n) RETURN all(x IN [n] WHERE (x)-->())", K::UnsupportedFeature,
       "a pattern predicate cannot use the comprehension variable `x`", "(x)-->()"},
  });
}

}  // namespace
}  // namespace velk::plan
