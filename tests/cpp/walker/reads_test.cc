// Scans, filters, projections, UNWIND, ordering, paging, UNION and
// aggregation through lowered Cypher.

#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

class Reads : public ::testing::Test {
 protected:
  void SetUp() override {
    g.node("Person", PropertyMap{{"name", Value::str("ann")}, {"age", Value::i64(30)}});
    g.node("Person", PropertyMap{{"name", Value::str("bob")}, {"age", Value::i64(25)}});
    g.node("Person", PropertyMap{{"name", Value::str("cid")}});
    g.node("City", named("oslo"));
    g.commit();
  }
  Graph g;
};

TEST_F(Reads, QueriesWithoutStorage) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"RETURN 1 AS x", {"x=Integer(1)"}},
      {"UNWIND NULL AS x RETURN x", {}},
      {"UNWIND [] AS x RETURN x", {}},
      {"UNWIND [1, 2] AS x RETURN x", {"x=Integer(1)", "x=Integer(2)"}},
      {"UNWIND 5 AS x RETURN x", {"error: UNWIND requires a list; got INTEGER"}},
      {"UNWIND [1, 'a', 2] AS x WITH x WHERE 'yes' RETURN x", {}},
      {"UNWIND [1, 1, 2] AS x RETURN x UNION RETURN 2 AS x", {"x=Integer(1)", "x=Integer(2)"}},
      {"UNWIND [1, 1] AS x RETURN x UNION ALL RETURN 3 AS x", {"x=Integer(1)", "x=Integer(1)", "x=Integer(3)"}},
      {"UNWIND [1, 1.0, 1] AS x RETURN DISTINCT x", {"x=Integer(1)"}},
      {"UNWIND [2, NULL, 1] AS x RETURN x ORDER BY x", {"x=Integer(1)", "x=Integer(2)", "x=Null"}},
      {"UNWIND [2, NULL, 1] AS x RETURN x ORDER BY x DESC", {"x=Null", "x=Integer(2)", "x=Integer(1)"}},
      {"UNWIND range(1, 10) AS x RETURN x ORDER BY x SKIP 8", {"x=Integer(9)", "x=Integer(10)"}},
      {"UNWIND range(1, 10) AS x RETURN x ORDER BY x DESC SKIP 2 LIMIT 2", {"x=Integer(8)", "x=Integer(7)"}},
      {"UNWIND [1, 2, 3] AS x RETURN x SKIP 5 LIMIT 10", {}},
      {"UNWIND [1, 2, 3] AS x RETURN x ORDER BY x SKIP 1 LIMIT 10", {"x=Integer(2)", "x=Integer(3)"}},
      {"UNWIND [1, 2, 3] AS x RETURN x ORDER BY x LIMIT 0", {}},
      {"UNWIND [1, 2, 3] AS x RETURN count(*) AS c, sum(x) AS s", {"c=Integer(3), s=Integer(6)"}},
      {"UNWIND [] AS x RETURN count(*) AS c", {"c=Integer(0)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(run(g, c.query)), c.rows) << c.query;
}

TEST_F(Reads, ScansFiltersAndOrdering) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"MATCH (n:Person) RETURN n.name AS name", {"name=String(\"ann\")", "name=String(\"bob\")", "name=String(\"cid\")"}},
      {"MATCH (n:Nobody) RETURN n", {}},
      {"MATCH (n:Person) WHERE n.age > 26 RETURN n.name AS name", {"name=String(\"ann\")"}},
      // A predicate that is NULL or not a boolean drops the row.
      {"MATCH (n:Person) WHERE n.age RETURN n.name AS name", {}},
      {"MATCH (n:Person) RETURN n.name AS name ORDER BY n.age DESC",
       {"name=String(\"cid\")", "name=String(\"ann\")", "name=String(\"bob\")"}},
      {"MATCH (n) RETURN count(*) AS c", {"c=Integer(4)"}},
      {"MATCH (n:Person) RETURN count(n.age) AS c", {"c=Integer(2)"}},
      {"MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c ORDER BY l",
       {"c=Integer(1), l=String(\"City\")", "c=Integer(3), l=String(\"Person\")"}},
      {"MATCH (n:Person {name: 'bob'}) RETURN n.age AS a", {"a=Integer(25)"}},
      {"MATCH (a:Person), (c:City) WHERE a.name = 'ann' RETURN a.name AS a, c.name AS c",
       {"a=String(\"ann\"), c=String(\"oslo\")"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(run(g, c.query)), c.rows) << c.query;
}

TEST_F(Reads, PagingParametersAreResolvedAndChecked) {
  Params p;
  p.insert("n", RuntimeValue::integer(2));
  EXPECT_EQ(lines(run(g, "MATCH (n:Person) RETURN n.name AS x ORDER BY x LIMIT $n", p)).size(), 2u);
  EXPECT_EQ(error_text(run(g, "MATCH (n:Person) RETURN n LIMIT $missing", p)),
            "LIMIT parameter `$missing` not provided");
  p.insert("neg", RuntimeValue::integer(-1));
  EXPECT_EQ(error_text(run(g, "MATCH (n:Person) RETURN n SKIP $neg", p)), "SKIP parameter `$neg` must be non-negative");
}

TEST(Refusals, WriteOperatorsAndMultiwayJoinAreRefused) {
  Graph g;
  g.commit();
  auto create = run(g, "CREATE (n:X)");
  EXPECT_EQ(error_text(create), "write operators require execute_write(plan, &mut WriterSession, params)");
  // Nested below a read operator, refused when the recursion reaches it.
  auto nested = run(g, "MATCH (n:X) SET n.a = 1 RETURN n");
  EXPECT_EQ(error_text(nested), "write operators require execute_write(plan, &mut WriterSession, params)");
  auto multiway = exec::walker::execute(plan::LogicalPlan(plan::MultiwayJoin{}), g.snap(), {}, nullptr, Executor::Rows);
  EXPECT_EQ(error_text(multiway), "MultiwayJoin requires the factorised executor; set VELKDB_FACTORIZE=1 (RFC-024)");
}

TEST(WriteSnapshot, StagedNodesAreVisible) {
  Graph g;
  g.node("P", named("committed"));
  g.commit();
  g.node("P", named("staged"));
  auto rows = run_on(g.write_snap(), "MATCH (n:P) RETURN n.name AS name");
  EXPECT_EQ(lines(rows), (std::vector<std::string>{"name=String(\"committed\")", "name=String(\"staged\")"}));
  EXPECT_EQ(lines(run(g, "MATCH (n:P) RETURN n.name AS name")),
            (std::vector<std::string>{"name=String(\"committed\")"}));
}

}  // namespace
}  // namespace velk::walker_test
