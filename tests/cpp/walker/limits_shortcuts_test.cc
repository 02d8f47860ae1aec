// Query limits through an injected context, and the shortcuts that answer
// without the general path: each must give the general path's rows.

#include <chrono>

#include "core/profile.h"
#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) g.node("A");
    for (int i = 0; i < 3; ++i) g.node("B");
    g.commit();
  }
  Graph g;
};

TEST_F(Limits, PastDeadlineFailsTheFirstOperator) {
  runtime::QueryContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto rows = run(g, "RETURN 1 AS x", {}, &ctx);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), ExecError::Kind::Timeout);
  EXPECT_EQ(rows.error().to_string(), "query exceeded the configured timeout");
  EXPECT_TRUE(run(g, "RETURN 1 AS x", {}, nullptr).has_value());
}

TEST_F(Limits, RowCapIsTestedOnEveryOperatorsOutput) {
  runtime::QueryContext ctx;
  ctx.row_cap = 3;
  EXPECT_EQ(lines(run(g, "UNWIND [1, 2, 3] AS x RETURN x", {}, &ctx)).size(), 3u);
  // The UNWIND produces 4 rows before the LIMIT would cut them.
  EXPECT_EQ(error_text(run(g, "UNWIND [1, 2, 3, 4] AS x RETURN x ORDER BY x LIMIT 1", {}, &ctx)),
            "query exceeded the configured row cap of 3");
  EXPECT_EQ(error_text(run(g, "MATCH (a:A) RETURN a", {}, &ctx)), "query exceeded the configured row cap of 3");
  ctx.row_cap = 10;
  EXPECT_EQ(error_text(run(g, "MATCH (a:A), (b:B) RETURN a, b", {}, &ctx)),
            "query exceeded the configured row cap of 10");
}

TEST_F(Limits, MemoryBudgetStopsGrowingOperatorsAndIsGivenBackAfterEachRun) {
  runtime::QueryContext ctx;
  ctx.memory_budget = 64 << 10;
  const char* over[] = {
      "UNWIND range(1, 100000) AS x RETURN x",                            // one unwind's growth
      "UNWIND range(1, 300) AS x UNWIND range(1, 300) AS y RETURN x, y",  // rows of rows
      "UNWIND range(1, 3000) AS x MATCH (a:A) RETURN x, a",               // a product, before it is built
      "MATCH (a:A) UNWIND range(1, 1000) AS y RETURN a, y",
  };
  for (const char* q : over) {
    auto rows = run(g, q, {}, &ctx);
    ASSERT_FALSE(rows.has_value()) << q;
    EXPECT_EQ(rows.error().kind(), ExecError::Kind::MemoryBudget) << q;
    EXPECT_EQ(ctx.memory_held, 0u) << q;
  }
  EXPECT_EQ(error_text(run(g, over[0], {}, &ctx)),
            "query would hold more than its memory budget of 65536 bytes (VELKDB_QUERY_MEMORY_BYTES)");
  // Within the budget the rows are those of a run without one, and a count
  // over a large product holds none of them.
  for (const char* q : {"MATCH (a:A), (b:B) RETURN a, b", "UNWIND range(1, 50) AS x RETURN x",
                        "UNWIND range(1, 100) AS x MATCH (a:A), (b:B), (c:A), (d:B) RETURN count(*) AS n"}) {
    EXPECT_EQ(lines(run(g, q, {}, &ctx)), lines(run(g, q, {}, nullptr))) << q;
    EXPECT_EQ(ctx.memory_held, 0u) << q;
  }
  // Not streamed, the same product is past the budget.
  EXPECT_EQ(error_text(run(g, "UNWIND range(1, 100) AS x MATCH (a:A), (b:B), (c:A), (d:B) RETURN count(d) AS n", {}, &ctx)),
            "query would hold more than its memory budget of 65536 bytes (VELKDB_QUERY_MEMORY_BYTES)");
}

TEST_F(Limits, StorageDeadlineBecomesTheQueryTimeout) {
  runtime::QueryContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  Snapshot snap = g.snap();
  auto read = snap.read_projected_node_properties(std::nullopt, {}, std::nullopt, 2, &ctx);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(ExecError(read.error()).to_string(), "query exceeded the configured timeout");
}

TEST(Shortcuts, LimitOverAScanReadsOnlyKNodes) {
  MemtableGraph g;  // counts the memtable scan's nodes
  for (int i = 0; i < 20; ++i) g.node(i % 2 ? "P" : "Q", PropertyMap{{"i", Value::i64(i)}});
  g.commit();
  const uint64_t before = profile_count("Snapshot::read_projected_node_properties.node");
  auto limited = run(g, "MATCH (n) RETURN n.i AS i LIMIT 3");
  EXPECT_EQ(profile_count("Snapshot::read_projected_node_properties.node") - before, 3u);
  EXPECT_EQ(lines(limited), (Lines{"i=Integer(0)", "i=Integer(1)", "i=Integer(2)"}));
  // With a label and a LIMIT past the label's size, the rows are the scan's.
  auto all = run(g, "MATCH (n:P) RETURN n.i AS i");
  EXPECT_EQ(lines(run(g, "MATCH (n:P) RETURN n.i AS i LIMIT 100")), lines(all));
  EXPECT_EQ(lines(run(g, "MATCH (n:P) RETURN n.i AS i SKIP 1 LIMIT 2")), (Lines{"i=Integer(3)", "i=Integer(5)"}));
  EXPECT_EQ(lines(run(g, "MATCH (n) RETURN n LIMIT 0")), Lines{});
}

TEST(Shortcuts, NodeCountIsServedFromTheCacheOnTheSecondCall) {
  Graph g;
  for (int i = 0; i < 5; ++i) g.node("P", named("p"));
  for (int i = 0; i < 2; ++i) g.node("Q");
  g.commit();
  // The first count may scan (or find counts the commit carried forward);
  // from then on the generation's cell answers.
  EXPECT_EQ(lines(run(g, "MATCH (n:P) RETURN count(n) AS c")), (Lines{"c=Integer(5)"}));
  const uint64_t hits = profile_count("Snapshot::count_nodes.cache");
  EXPECT_EQ(lines(run(g, "MATCH (n:P) RETURN count(*) AS c")), (Lines{"c=Integer(5)"}));
  EXPECT_EQ(lines(run(g, "MATCH (n:Q) RETURN count(n) AS c")), (Lines{"c=Integer(2)"}));
  EXPECT_EQ(lines(run(g, "MATCH (n:Nobody) RETURN count(n) AS c")), (Lines{"c=Integer(0)"}));
  EXPECT_EQ(lines(run(g, "MATCH (n) RETURN count(*) AS c")), (Lines{"c=Integer(7)"}));
  EXPECT_EQ(profile_count("Snapshot::count_nodes.cache"), hits + 4);
  // Declined shapes run the general aggregation with the same answer.
  EXPECT_EQ(lines(run(g, "MATCH (n:P) RETURN count(n.name) AS c")), (Lines{"c=Integer(5)"}));

  // A staged node counts on the write snapshot and never reaches the cache.
  g.node("P");
  EXPECT_EQ(lines(run_on(g.write_snap(), "MATCH (n:P) RETURN count(n) AS c")), (Lines{"c=Integer(6)"}));
  EXPECT_EQ(lines(run(g, "MATCH (n:P) RETURN count(n) AS c")), (Lines{"c=Integer(5)"}));
  g.commit();
  EXPECT_EQ(lines(run(g, "MATCH (n:P) RETURN count(n) AS c")), (Lines{"c=Integer(6)"}));
}

TEST(Shortcuts, WriteSnapshotWithOnlyStagedEdgesStillCountsWithoutCaching) {
  Graph g;
  NodeId a = g.node("P"), b = g.node("P");
  g.commit();
  g.edge("T", a, b);
  EXPECT_EQ(lines(run_on(g.write_snap(), "MATCH (n:P) RETURN count(n) AS c")), (Lines{"c=Integer(2)"}));
}

TEST(Shortcuts, OrderedTopNFallsBackToTheGeneralSort) {
  Graph g;
  for (const char* n : {"d", "b", "e", "a", "c"}) g.node("P", named(n));
  g.node("P");
  g.commit();
  EXPECT_EQ(lines(run(g, "MATCH (n:P) RETURN n.name AS x ORDER BY n.name LIMIT 3")),
            (Lines{"x=String(\"a\")", "x=String(\"b\")", "x=String(\"c\")"}));
  EXPECT_EQ(lines(run(g, "MATCH (n:P) RETURN n.name AS x ORDER BY n.name SKIP 4 LIMIT 3")),
            (Lines{"x=String(\"e\")", "x=Null"}));
}

TEST(Shortcuts, DistinctTargetsMatchTheGeneralProjection) {
  Graph g;
  // A dense little graph where many paths reach the same nodes.
  std::vector<NodeId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(g.node("N", PropertyMap{{"i", Value::i64(i)}}));
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      if (i != j && (i + j) % 3 != 0) g.edge("T", ids[i], ids[j]);
    }
  }
  g.commit();
  for (const char* range : {"*1..3", "*0..2", "*2..3", "*1..1"}) {
    const std::string shortcut =
        std::string("MATCH (a:N {i: 0})-[:T") + range + "]->(b) RETURN DISTINCT b.i AS i";
    const std::string general = std::string("MATCH (a:N {i: 0})-[:T") + range + "]->(b) WITH b RETURN DISTINCT b.i AS i";
    EXPECT_EQ(lines(run(g, shortcut)), lines(run(g, general))) << range;
    const std::string ordered =
        std::string("MATCH (a:N)-[:T") + range + "]->(b) RETURN DISTINCT b.i AS i ORDER BY i DESC";
    const std::string ordered_general =
        std::string("MATCH (a:N)-[:T") + range + "]->(b) WITH b RETURN DISTINCT b.i AS i ORDER BY i DESC";
    EXPECT_EQ(lines(run(g, ordered)), lines(run(g, ordered_general))) << range;
    // Under a LIMIT the shortcut gets no row budget, so no row goes missing.
    EXPECT_EQ(lines(run(g, ordered + " LIMIT 4")), lines(run(g, ordered_general + " LIMIT 4"))) << range;
    EXPECT_EQ(lines(run(g, shortcut + " LIMIT 4")).size(), std::min<size_t>(4, lines(run(g, general)).size())) << range;
  }
}

}  // namespace
}  // namespace velk::walker_test
