// Scans that read a few properties over node tables: the same answers as
// over the memtable on every layout (one flushed table, overlapping tables,
// a compacted table), again when the decoded pages come from the cache,
// and no value parsed of a property the query does not read.

#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

// Property values decoded from node property pages while `run` runs.
template <class F>
uint64_t page_values_during(F&& run) {
  profile::set_dump_for_testing(true);
  const uint64_t before = profile_count("NodePropertyPages::decoded_value");
  run();
  profile::set_dump_for_testing(false);
  return profile_count("NodePropertyPages::decoded_value") - before;
}

// Integer and Float ages side by side, nulls, missing properties, another
// label carrying the same properties, and values the queries never read.
PropertyMap person(int i) {
  PropertyMap p{{"name", Value::str("p" + std::to_string(i))},
                {"email", Value::str("p" + std::to_string(i) + "@example.org")},
                {"bio", Value::str(std::string(40, static_cast<char>('a' + i % 26)))}};
  switch (i % 5) {
    case 0: p.insert("age", Value::i64(20 + i)); break;
    case 1: p.insert("age", Value::f64(20.5 + i)); break;
    case 2: p.insert("age", Value::null()); break;
    case 3: break;
    default: p.insert("age", Value::i64(-i)); break;
  }
  if (i % 4 != 3) p.insert("city", Value::str(i % 3 == 0 ? "oslo" : "lima"));
  return p;
}

const char* const kQueries[] = {
    "MATCH (p:Person) RETURN count(*) AS n, min(p.age) AS lo, max(p.age) AS hi, avg(p.age) AS mean",
    "MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS mean, sum(p.age) AS total ORDER BY city",
    "MATCH (p:Person) RETURN p.name AS name, p.age AS age",
    "MATCH (p:Person) WHERE p.age > 24 RETURN p.name AS name, p.city AS city",
    "MATCH (p:Person {city: 'oslo'}) RETURN p.name AS name, p.age AS age",
    "MATCH (p) RETURN p.city AS city, count(*) AS n ORDER BY city",
};

// The same writes into a graph that stays in the memtable and into one
// whose layout each step sets.
struct Twins {
  MemtableGraph memtable;
  MemtableGraph tables;
  std::vector<NodeId> people;

  void upsert(const NodeId& id, const std::string& label, const PropertyMap& props) {
    memtable.upsert(id, label, props);
    tables.upsert(id, label, props);
  }
  void remove(const NodeId& id) {
    ASSERT_TRUE(memtable.session->tombstone_node(id));
    ASSERT_TRUE(tables.session->tombstone_node(id));
  }
  void commit() {
    memtable.commit();
    tables.commit();
  }
  void expect_same(const std::string& layout) {
    for (const char* q : kQueries) {
      const Lines want = lines(run_optimized(memtable, q));
      ASSERT_FALSE(want.empty()) << q;
      EXPECT_EQ(lines(run_optimized(tables, q)), want) << layout << ": " << q;
      // Again, with the pages the first run decoded held by the cache.
      EXPECT_EQ(lines(run_optimized(tables, q)), want) << layout << ", again: " << q;
    }
  }
};

TEST(TablePropertyReads, EveryLayoutAnswersAsTheMemtable) {
  Twins t;
  for (uint32_t i = 0; i < 40; ++i) {
    const NodeId id = make_id(2 * i + 1);
    t.upsert(id, i % 7 == 6 ? "Other" : "Person", person(static_cast<int>(i)));
    t.people.push_back(id);
  }
  t.commit();
  t.tables.flush();
  t.expect_same("one flushed table");

  // Newer versions over the table: deleted nodes, an Integer turned Float,
  // a property dropped, new nodes between the old ones.
  t.remove(t.people[3]);
  t.remove(t.people[10]);
  t.upsert(t.people[0], "Person", PropertyMap{{"name", Value::str("p0")}, {"age", Value::f64(99.5)}});
  t.upsert(t.people[5], "Person", PropertyMap{{"name", Value::str("p5")}, {"city", Value::str("pune")}});
  for (uint32_t i = 0; i < 6; ++i) t.upsert(make_id(2 * i + 2), "Person", person(static_cast<int>(100 + i)));
  t.commit();
  t.expect_same("memtable over a table");
  t.tables.flush();
  t.expect_same("two overlapping tables");
  test::compact_once(*t.tables.session);
  t.expect_same("one compacted table");
}

TEST(TablePropertyReads, TwoPropertyAggregationParsesOnlyThoseValues) {
  MemtableGraph g;
  for (int i = 0; i < 30; ++i) g.node("Person", person(i));
  g.commit();
  g.flush();
  const char* q = "MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS age ORDER BY city";
  ExecResult<std::vector<Row>> first, second;
  // Of 30 rows, 18 store a non-null age (6 a null, 6 none) and 23 a city;
  // name, email and bio are never parsed.
  EXPECT_EQ(page_values_during([&] { first = run_optimized(g, q); }), 18u + 23u);
  EXPECT_EQ(page_values_during([&] { second = run_optimized(g, q); }), 0u) << "the pages are decoded once";
  EXPECT_EQ(lines(second), lines(first));
  EXPECT_EQ(lines(first).size(), 3u);
}

// The column an aggregation keeps is all it keeps: the pages it was built
// from are not kept beside it, and the rows stay those of the row road.
TEST(TablePropertyReads, ColumnAggregationsKeepColumnsNotPages) {
  MemtableGraph g;
  for (int i = 0; i < 30; ++i) g.node("Person", person(i));
  g.commit();
  g.flush();
  auto page_inserts = [&] {
    return g.snap().cache_set()->counters().get(CacheStats::decoded_property_page_inserts);
  };
  const char* q = "MATCH (p:Person) RETURN p.city AS city, count(*) AS n, min(p.age) AS lo, avg(p.age) AS age";
  const uint64_t inserts = page_inserts();
  ExecResult<std::vector<Row>> first, second;
  EXPECT_EQ(page_values_during([&] { first = run_optimized(g, q); }), 18u + 23u);
  EXPECT_EQ(page_inserts(), inserts) << "no page kept";
  EXPECT_EQ(page_values_during([&] { second = run_optimized(g, q); }), 0u) << "the kept columns serve it";
  ::setenv("VELKDB_ROW_AGGREGATE", "1", 1);
  const Lines rows = lines(run_optimized(g, q));
  ::unsetenv("VELKDB_ROW_AGGREGATE");
  EXPECT_EQ(lines(first), rows);
  EXPECT_EQ(lines(second), rows);
  ASSERT_EQ(rows.size(), 3u);
}

// Aggregates over properties of the scanned node skip the evaluator: the
// same statement with each property read through coalesce (which the
// evaluator runs) gives the same rows, over the memtable and over tables.
TEST(TablePropertyReads, PropertyAggregatesMatchTheEvaluatedOnes) {
  MemtableGraph g;
  for (int i = 0; i < 40; ++i) g.node(i % 7 == 6 ? "Other" : "Person", person(i));
  g.commit();
  const std::string direct =
      "MATCH (p:Person) RETURN p.city AS city, count(p.age) AS n, sum(p.age) AS s, min(p.age) AS lo, "
      "max(p.age) AS hi, avg(p.age) AS m, collect(p.age) AS ages, count(DISTINCT p.city) AS d, count(*) AS rows, "
      "min(p.name) AS first, collect(p.name) AS names";
  const std::string evaluated =
      "MATCH (p:Person) RETURN coalesce(p.city, null) AS city, count(coalesce(p.age, null)) AS n, "
      "sum(coalesce(p.age, null)) AS s, min(coalesce(p.age, null)) AS lo, max(coalesce(p.age, null)) AS hi, "
      "avg(coalesce(p.age, null)) AS m, collect(coalesce(p.age, null)) AS ages, "
      "count(DISTINCT coalesce(p.city, null)) AS d, count(*) AS rows, min(coalesce(p.name, null)) AS first, "
      "collect(coalesce(p.name, null)) AS names";
  for (const char* layout : {"memtable", "table"}) {
    if (std::string_view(layout) == "table") g.flush();
    const Lines want = lines(run_optimized(g, evaluated));
    ASSERT_EQ(want.size(), 3u) << layout;
    EXPECT_EQ(lines(run_optimized(g, direct)), want) << layout;
    EXPECT_EQ(lines(run_optimized(g, "MATCH (p) RETURN max(p.age) AS hi, count(*) AS n")),
              lines(run_optimized(g, "MATCH (p) RETURN max(coalesce(p.age, null)) AS hi, count(*) AS n")))
        << layout;
  }
}

// A value of each kind a property may hold where numbers are expected,
// floats whose sum depends on the order they are added in, and group keys
// of mixed kinds (1 and 1.0, strings, booleans, nulls, none).
PropertyMap mixed(int i) {
  PropertyMap p{{"name", Value::str("m" + std::to_string(i))}};
  switch (i % 9) {
    case 0: p.insert("v", Value::f64(1e16)); break;
    case 1: p.insert("v", Value::i64(i)); break;
    case 2: p.insert("v", Value::f64(-1e16)); break;
    case 3: p.insert("v", Value::f64(0.1 * i)); break;
    case 4: p.insert("v", Value::null()); break;
    case 5: break;
    case 6: p.insert("v", Value::i64(-3)); break;
    case 7: p.insert("v", Value::f64(-3.0)); break;
    default: p.insert("v", Value::f64(1.0 / 3)); break;
  }
  switch (i % 7) {
    case 0: p.insert("k", Value::i64(1)); break;
    case 1: p.insert("k", Value::f64(1.0)); break;
    case 2: p.insert("k", Value::str("one")); break;
    case 3: p.insert("k", Value::boolean(i % 2 == 0)); break;
    case 4: p.insert("k", Value::null()); break;
    case 5: break;
    default: p.insert("k", Value::str("")); break;
  }
  // A string among the numbers: min and max order mixed kinds, sum fails.
  p.insert("w", i % 13 == 5 ? Value::str("w" + std::to_string(i)) : Value::i64(i % 17));
  return p;
}

// Aggregates over tables read their values column-wise from the property
// pages; the row road (forced by the switch) must give the same rows,
// values and types, on every layout, and the column road must really run
// where the tables alone hold the nodes.
TEST(TablePropertyReads, ColumnAggregatesEqualTheRowRoad) {
  const char* const queries[] = {
      "MATCH (p:Person) RETURN count(*) AS n, count(p.v) AS c, sum(p.v) AS s, avg(p.v) AS a, min(p.v) AS lo, max(p.v) AS hi",
      "MATCH (p:Person) RETURN p.k AS k, count(*) AS n, sum(p.v) AS s, avg(p.v) AS a, min(p.v) AS lo, max(p.v) AS hi",
      "MATCH (p:Person) RETURN p.k AS k, p.w AS w, count(*) AS n, min(p.w) AS lo, max(p.w) AS hi, collect(p.v) AS vs",
      "MATCH (p:Person) RETURN count(DISTINCT p.k) AS d, sum(DISTINCT p.v) AS s, min(p.name) AS first, max(p.k) AS top",
      "MATCH (p:Person) RETURN sum(p.w) AS s",
      "MATCH (p:Person) RETURN avg(p.w) AS a, count(*) AS n",
      "MATCH (p) RETURN p.k AS k, count(*) AS n, avg(p.v) AS a",
      "MATCH (p:Nobody) RETURN count(*) AS n, avg(p.v) AS a, min(p.v) AS lo",
      "MATCH (p:Nobody) RETURN p.k AS k, count(*) AS n",
  };
  MemtableGraph g;
  std::vector<NodeId> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(g.node(i % 10 == 9 ? "Other" : "Person", mixed(i)));
  g.commit();
  // Deleted before the first flush: the table holds their tombstones.
  ASSERT_TRUE(g.session->tombstone_node(ids[3]));
  ASSERT_TRUE(g.session->tombstone_node(ids[50]));
  g.commit();
  auto check = [&](const std::string& layout, bool columns) {
    for (const char* q : queries) {
      profile::set_dump_for_testing(true);
      const uint64_t before = profile_count("walker::column_aggregate");
      const Lines fast = lines(run_optimized(g, q));
      const uint64_t taken = profile_count("walker::column_aggregate") - before;
      profile::set_dump_for_testing(false);
      ::setenv("VELKDB_ROW_AGGREGATE", "1", 1);
      const Lines rows = lines(run_optimized(g, q));
      ::unsetenv("VELKDB_ROW_AGGREGATE");
      EXPECT_EQ(fast, rows) << layout << ": " << q;
      EXPECT_EQ(taken, columns ? 1u : 0u) << layout << ": " << q;
    }
  };
  check("memtable", false);
  g.flush();
  check("one flushed table", true);
  // Deleted, re-created with other kinds of values, and new nodes above.
  for (int i = 0; i < 120; i += 11) ASSERT_TRUE(g.session->tombstone_node(ids[static_cast<size_t>(i)]));
  g.commit();
  for (int i = 0; i < 120; i += 22) g.upsert(ids[static_cast<size_t>(i)], "Person", mixed(i + 4));
  for (int i = 0; i < 5; ++i) g.node("Person", mixed(1000 + i));
  g.commit();
  check("memtable over a table", false);
  g.flush();
  check("two overlapping tables", false);
  test::compact_once(*g.session);
  check("one compacted table", true);
}

}  // namespace
}  // namespace velk::walker_test
