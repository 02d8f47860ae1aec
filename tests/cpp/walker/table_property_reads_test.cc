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

}  // namespace
}  // namespace velk::walker_test
