// Aggregates and projections fed straight by a label scan read for a few
// properties take the one-row-at-a-time road: its answers must be those of
// the plain plan (every row built, whole nodes), over the memtable alone and
// over tables with newer versions, relabelled and deleted nodes above them.

#include <chrono>

#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

Lines sorted(Lines l) {
  std::sort(l.begin(), l.end());
  return l;
}

PropertyMap person(int i, const char* city) {
  PropertyMap p{{"age", Value::i64(20 + i * 7 % 10)}, {"city", Value::str(city)}, {"name", Value::str("p" + std::to_string(i))}};
  // Every fourth person has no age: the rows of one scan change shape.
  if (i % 4 == 3) p.remove("age");
  return p;
}

const char* kCities[] = {"oslo", "lima", "pune"};

// 12 people and 3 others; `flushed` puts them in a table, then updates,
// relabels and deletes some of them in the memtable.
void fill(Graph& g, bool flushed) {
  std::vector<NodeId> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(g.node("Person", person(i, kCities[i % 3])));
  for (int i = 0; i < 3; ++i) g.node("Other", person(100 + i, "oslo"));
  g.commit();
  if (!flushed) return;
  g.flush();
  g.upsert(ids[0], "Person", person(50, "rome"));
  g.upsert(ids[1], "Other", person(1, "lima"));
  EXPECT_TRUE(g.session->tombstone_node(ids[2]).has_value());
  g.node("Person", person(60, "oslo"));
  g.commit();
}

const char* kQueries[] = {
    "MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS age",
    "MATCH (p:Person) RETURN p.city AS city, collect(p.name) AS names, min(p.age) AS lo, max(p.age) AS hi",
    "MATCH (p:Person) WHERE p.age > 22 RETURN p.city AS city, count(*) AS n",
    "MATCH (p:Person) WHERE p.city = 'oslo' RETURN count(p.age) AS n, sum(p.age) AS s",
    "MATCH (p:Person) RETURN percentileDisc(p.age, 0.5) AS m",
    "MATCH (p:Person) RETURN count(*) AS n, count(p.age) AS aged",
    "MATCH (p:Person) RETURN p.name AS name, p.age AS age",
    "MATCH (p:Person) WHERE p.age IS NULL RETURN p.name AS name",
    "MATCH (p:Person {city: 'lima'}) RETURN p.name AS name, p.age + 1 AS next",
    "MATCH (p) RETURN p.city AS city, count(*) AS n",
    "MATCH (p:Nobody) RETURN p.city AS city, count(*) AS n",
    "MATCH (p:Nobody) RETURN count(*) AS n, avg(p.age) AS a",
};

// Rows of the lowered plan (no property projection, so whole nodes) and of
// the optimised one.
void expect_same_answers(const Graph& g) {
  for (const char* q : kQueries) {
    const Lines plain = lines(run(g, q));
    if (!plain.empty()) {
      EXPECT_EQ(plain.front().rfind("error", 0), std::string::npos) << q << ": " << plain.front();
    }
    EXPECT_EQ(sorted(lines(run_optimized(g, q))), sorted(plain)) << q;
  }
}

TEST(FlatScan, AnswersOfTheMemtableMatchThePlainPlan) {
  Graph g;
  fill(g, false);
  expect_same_answers(g);
  EXPECT_EQ(sorted(lines(run_optimized(g, kQueries[0]))),
            (Lines{"age=Float(21.666666666666668), city=String(\"oslo\"), n=Integer(4)",
                   "age=Float(25.0), city=String(\"lima\"), n=Integer(4)",
                   "age=Float(25.0), city=String(\"pune\"), n=Integer(4)"}));
}

TEST(FlatScan, AnswersOverTablesAndNewerVersionsMatchThePlainPlan) {
  Graph g;
  fill(g, true);
  expect_same_answers(g);
  // The relabelled and the deleted person are gone, the new one counted.
  EXPECT_EQ(lines(run_optimized(g, "MATCH (p:Person) RETURN count(*) AS n, count(p.city) AS c")),
            (Lines{"c=Integer(11), n=Integer(11)"}));
}

TEST(FlatScan, ErrorsAndLimitsStopTheScan) {
  Graph g;
  fill(g, false);
  // An expression failing on one node fails the statement.
  EXPECT_EQ(lines(run_optimized(g, "MATCH (p:Person) RETURN sum(p.name) AS s")).front().rfind("error", 0), 0u);
  EXPECT_EQ(lines(run_optimized(g, "MATCH (p:Person) RETURN p.age - p.name AS s")).front().rfind("error", 0), 0u);

  auto optimised = [](std::string_view text) {
    auto stmt = parser::parse_text(text);
    return std::move(*plan::optimize::optimize_with_statistics(*stmt, plan::PlannerStatistics{}));
  };
  runtime::QueryContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto late = exec::walker::execute(optimised("MATCH (p:Person) RETURN p.city AS c, count(*) AS n"), g.snap(), {}, &ctx);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), ExecError::Kind::Timeout);

  // A row cap counts the scan's rows as the plain plan does.
  runtime::QueryContext capped;
  capped.row_cap = 5;
  auto rows = exec::walker::execute(optimised("MATCH (p:Person) RETURN p.city AS c, count(*) AS n"), g.snap(), {}, &capped);
  EXPECT_EQ(error_text(rows), "query exceeded the configured row cap of 5");

  runtime::QueryContext small;
  small.memory_budget = 2 << 10;
  auto big = exec::walker::execute(optimised("MATCH (p:Person) RETURN p.name AS a, p.city AS b, p.age AS c"), g.snap(),
                                   {}, &small);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), ExecError::Kind::MemoryBudget);
  EXPECT_EQ(small.memory_held, 0u);
}

plan::LogicalPlan optimised(std::string_view text) {
  auto stmt = parser::parse_text(text);
  return std::move(*plan::optimize::optimize_with_statistics(*stmt, plan::PlannerStatistics{}));
}

// One line per row: "column=<value>" in column order.
Lines table_lines(const exec::ResultTable& t, const std::vector<std::string>& columns) {
  Lines out;
  for (size_t r = 0; r < t.size(); ++r) {
    std::string line;
    for (size_t c = 0; c < columns.size(); ++c) line += (c ? ", " : "") + columns[c] + "=" + show(t.value(r, c));
    out.push_back(line);
  }
  return out;
}

// The scan's projection written straight into columns holds what the plain
// plan's rows hold, moved into the same columns: also for columns in another
// order, a column read twice, an item of the same property twice, the id, an
// evaluated item, a filter and a property no node has.
TEST(FlatScan, ResultColumnsHoldThePlainRows) {
  using Columns = std::vector<std::string>;
  struct Case {
    const char* query;
    Columns columns;
  };
  const Case cases[] = {
      {"MATCH (p:Person) RETURN p.name AS name, p.age AS age", {"name", "age"}},
      {"MATCH (p:Person) RETURN p.name AS name, p.age AS age", {"name", "age", "name"}},
      {"MATCH (p:Person) RETURN p.name AS name, p.age AS age", {"name", "unbound"}},
      {"MATCH (p:Person) RETURN p.name AS a, p.name AS b, p._id AS id, p.age + 1 AS next", {"a", "b", "id", "next"}},
      {"MATCH (p:Person) WHERE p.age > 22 RETURN p.city AS city, p.name AS name", {"city", "name"}},
      {"MATCH (p:Person) RETURN p.missing AS m, p.name AS name", {"m", "name"}},
  };
  for (const bool flushed : {false, true}) {
    Graph g;
    fill(g, flushed);
    for (const Case& c : cases) {
      auto rows = run(g, c.query);
      ASSERT_TRUE(rows.has_value()) << c.query;
      const Lines plain = sorted(table_lines(exec::ResultTable::from_rows(c.columns, std::move(*rows)), c.columns));
      auto table = exec::walker::execute_table(optimised(c.query), g.snap(), {}, c.columns, nullptr, Executor::Rows);
      ASSERT_TRUE(table.has_value()) << c.query;
      EXPECT_EQ(table->width(), c.columns.size());
      EXPECT_EQ(sorted(table_lines(*table, c.columns)), plain) << c.query << (flushed ? " (flushed)" : "");
    }
  }
}

TEST(FlatScan, ResultColumnsKeepTheLimits) {
  Graph g;
  fill(g, false);
  const std::vector<std::string> columns{"a", "b", "c"};
  // Typed columns hold 8 bytes a cell and the text (12 rows of 3 take
  // over 500 bytes).
  runtime::QueryContext small;
  small.memory_budget = 256;
  auto big = exec::walker::execute_table(optimised("MATCH (p:Person) RETURN p.name AS a, p.city AS b, p.age AS c"),
                                         g.snap(), {}, columns, &small, Executor::Rows);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), ExecError::Kind::MemoryBudget);
  EXPECT_EQ(small.memory_held, 0u);

  // An expression failing on one node fails the statement.
  auto failed = exec::walker::execute_table(optimised("MATCH (p:Person) RETURN p.age - p.name AS a"), g.snap(), {},
                                            columns, nullptr, Executor::Rows);
  EXPECT_FALSE(failed.has_value());
}

}  // namespace
}  // namespace velk::walker_test
