// Nodes the query never reads are carried by id: what is decoded, counted
// through the profiling registry, and the answers that must not change
// (missing far ends, zero hops, paths, labels tested later).

#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

// Records decoded and property values decoded while `run` runs.
template <class F>
std::pair<uint64_t, uint64_t> decodes_during(F&& run) {
  profile::set_dump_for_testing(true);
  const uint64_t records = profile_count("Snapshot::decode_memtable_node");
  const uint64_t values = profile_count("Snapshot::decoded_node_property");
  run();
  profile::set_dump_for_testing(false);
  return {profile_count("Snapshot::decode_memtable_node") - records, profile_count("Snapshot::decoded_node_property") - values};
}

PropertyMap person(const std::string& name, const std::string& city, int64_t age) {
  return PropertyMap{{"age", Value::i64(age)},
                     {"city", Value::str(city)},
                     {"email", Value::str(name + "@example.org")},
                     {"name", Value::str(name)},
                     {"score", Value::f64(1.5)}};
}

class LazyReads : public ::testing::Test {
 protected:
  void SetUp() override {
    a = g.node("X", named("a"));
    b = g.node("", named("b"));
    c = g.node("X", named("c"));
    d = g.node("Y", named("d"));
    g.edge("T", a, b);
    g.edge("T", b, c);
    g.edge("T", b, d);
    g.edge("T", c, d);
    // An edge whose far end was never written: no pattern matches it.
    g.edge("T", b, make_id(900));
    g.commit();
  }
  Graph g;
  NodeId a, b, c, d;
};

TEST_F(LazyReads, UnlabelledTwoHopCountDecodesNoNodeRecord) {
  ExecResult<std::vector<Row>> rows;
  auto [records, values] = decodes_during([&] { rows = run(g, "MATCH (x)-[:T]->(y)-[:T]->(z) RETURN count(*) AS n"); });
  // a-b-c, a-b-d, b-c-d; the missing node ends nothing.
  EXPECT_EQ(lines(rows), (Lines{"n=Integer(3)"}));
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(values, 0u);
}

TEST_F(LazyReads, TwoPropertyAggregationDecodesOnlyThoseProperties) {
  MemtableGraph people;  // counts the memtable's decodes
  const char* cities[] = {"oslo", "lima", "oslo", "pune", "oslo"};
  for (int i = 0; i < 5; ++i) people.node("Person", person("p" + std::to_string(i), cities[i], 20 + i));
  people.node("Other", person("o", "oslo", 99));
  people.commit();
  ExecResult<std::vector<Row>> rows;
  auto [records, values] = decodes_during([&] {
    rows = run_optimized(people, "MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS age");
  });
  EXPECT_EQ(lines(rows), (Lines{"age=Float(21.0), city=String(\"lima\"), n=Integer(1)",
                                "age=Float(22.0), city=String(\"oslo\"), n=Integer(3)",
                                "age=Float(23.0), city=String(\"pune\"), n=Integer(1)"}));
  EXPECT_EQ(records, 5u);
  EXPECT_EQ(values, 10u);
}

TEST_F(LazyReads, FarEndsCarriedByIdKeepTheAnswers) {
  struct Case {
    const char* query;
    Lines want;
  } cases[] = {
      // A missing far end drops its edge, counted or not, one hop or several.
      {"MATCH (x {name: 'b'})-[:T]->(y) RETURN count(*) AS n", {"n=Integer(2)"}},
      {"MATCH (x {name: 'a'})-[:T*1..3]->(y) RETURN count(*) AS n", {"n=Integer(4)"}},
      {"MATCH (x {name: 'b'})-[:T]->(y) RETURN x.name AS x", {"x=String(\"b\")", "x=String(\"b\")"}},
      // Labels of a node carried by id, tested by a later pattern.
      {"MATCH (x)-[:T]->(y) MATCH (y:X)-[:T]->(z) RETURN x.name AS x, z.name AS z",
       {"x=String(\"b\"), z=String(\"d\")"}},
      {"MATCH (x)-[:T]->(y) MATCH (w)-[:T]->(y:Y) RETURN count(*) AS n", {"n=Integer(4)"}},
      // A labelled far end of a variable-length step, nothing read from it.
      {"MATCH (x {name: 'a'})-[:T*1..3]->(y:Y) RETURN count(*) AS n", {"n=Integer(2)"}},
      // The zero-hop row binds the unread start itself to a far end that is read.
      {"MATCH (x:X)-[:T*0..1]->(y) RETURN y.name AS y ORDER BY y.name",
       {"y=String(\"a\")", "y=String(\"b\")", "y=String(\"c\")", "y=String(\"d\")"}},
      // Paths hold whole nodes.
      {"MATCH p = (x:X)-[:T]->(y:Y) RETURN p", {"p=<(c),[T],(d)>"}},
      // Nodes reaching the result whole.
      {"MATCH (x {name: 'c'})-[:T]->(y) RETURN *", {"x=(c), y=(d)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(run(g, c.query)), c.want) << c.query;
}

}  // namespace
}  // namespace velk::walker_test
