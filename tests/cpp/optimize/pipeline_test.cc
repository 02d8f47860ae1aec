// The optimiser pipeline: edge-type counts, rounds, switches, result columns.
#include <gtest/gtest.h>

#include <cstdlib>

#include "optimize_test_util.h"
#include "query/optimize/pipeline.h"

namespace velk::plan {
namespace {

using testing::lowered;

TEST(Pipeline, EdgeTypeCountRewrite) {
  struct Case {
    const char* query;
    const char* plan;  // nullptr: unchanged
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH ()-[r:T]->() RETURN count(*) AS c", "Project{__agg0 AS c}(EdgeTypeCount{T AS __agg0})"},
           {"MATCH ()-[r:T]->() RETURN count(r) AS c", "Project{__agg0 AS c}(EdgeTypeCount{T AS __agg0})"},
           {"MATCH ()<-[:T|U]-() RETURN count(*) AS c", "Project{__agg0 AS c}(EdgeTypeCount{T|U AS __agg0})"},
           {"MATCH ()-[:T]->() RETURN count(*) AS c ORDER BY c LIMIT 1",
            "Project{__agg0 AS c}(TopN{__agg0; limit 1}(EdgeTypeCount{T AS __agg0}))"},
           {"MATCH (:A)-[:T]->() RETURN count(*) AS c", nullptr},
           {"MATCH ()-[:T]->(:B) RETURN count(*) AS c", nullptr},
           {"MATCH ()-[:T]-() RETURN count(*) AS c", nullptr},
           {"MATCH ()-[]->() RETURN count(*) AS c", nullptr},
           {"MATCH ()-[:T*1..2]->() RETURN count(*) AS c", nullptr},
           {"MATCH (a) OPTIONAL MATCH (a)-[:T]->() RETURN count(*) AS c", nullptr},
           {"MATCH (a)-[r:T]->() WHERE r.w = 1 RETURN count(*) AS c", nullptr},
           {"MATCH (a)-[r:T]->() RETURN a, count(*) AS c", nullptr},
           {"MATCH ()-[r:T]->() RETURN count(*) AS c, count(r) AS d", nullptr},
           {"MATCH (a)-[r:T]->() RETURN count(a) AS c", nullptr},
           {"MATCH ()-[r:T]->() RETURN sum(1) AS c", nullptr},
       }) {
    LogicalPlan in = lowered(c.query);
    EXPECT_EQ(optimize::rewrite_edge_type_count(in).debug(), c.plan ? c.plan : in.debug()) << c.query;
  }
}

TEST(Pipeline, RoundsStopAtAFixedPointOrAfterEight) {
  size_t rounds = 0;
  PlannerStatistics stats;
  LogicalPlan stable = lowered("MATCH (n) RETURN n");
  LogicalPlan out = optimize::run_rounds(
      stable, [&](LogicalPlan p) { return optimize::run_round(std::move(p), stats); }, &rounds);
  EXPECT_EQ(rounds, 1u);
  EXPECT_EQ(out, stable);

  // A pass that flips a flag every time never settles.
  size_t calls = 0;
  out = optimize::run_rounds(
      lowered("MATCH (n) RETURN n"),
      [&](LogicalPlan p) {
        ++calls;
        p.as<Project>()->distinct = !p.as<Project>()->distinct;
        return p;
      },
      &rounds);
  EXPECT_EQ(rounds, 8u);
  EXPECT_EQ(calls, 8u);
  EXPECT_FALSE(out.as<Project>()->distinct);  // the eighth round's output

  // A plan that settles after two rounds: pushdown then projection lists.
  out = optimize::run_rounds(
      lowered("MATCH (n:Person) WHERE n.age > 3 RETURN n.name"),
      [&](LogicalPlan p) { return optimize::run_round(std::move(p), stats); }, &rounds);
  EXPECT_EQ(rounds, 2u);
  const auto* scan = out.as<Project>()->input->as<NodeScan>();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->projected_properties, (std::vector<std::string>{"age", "name"}));
}

struct EnvVar {
  const char* name;
  explicit EnvVar(const char* n) : name(n) {}
  void set(const char* v) { v ? setenv(name, v, 1) : unsetenv(name); }
  ~EnvVar() { unsetenv(name); }
};

TEST(Pipeline, Switches) {
  EnvVar wcoj("VELKDB_WCOJ");
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : std::vector<Case>{{"  TRUE  ", true}, {"Yes", true}, {"1", true}, {"on", true},
                                          {"2", false}, {"", false}, {"enabled", false}, {"y", false},
                                          {nullptr, false}}) {
    wcoj.set(c.value);
    EXPECT_EQ(optimize::wcoj_enabled(), c.on) << (c.value ? c.value : "unset");
  }

  // The multiway rewrite needs both; factorize is not read while wcoj is off.
  EnvVar factorize("VELKDB_FACTORIZE");
  PlannerStatistics stats;
  LogicalPlan triangle = lowered("MATCH (a:A)-[:X]->(b:B)-[:Y]->(c:C)-[:Z]->(a) RETURN a");
  size_t factorize_reads = 0;
  optimize::Switches counting{optimize::wcoj_enabled, [&] {
                                ++factorize_reads;
                                return optimize::factorize_enabled();
                              }};
  auto multiway = [&](const LogicalPlan& p) {
    return optimize::run_round(p, stats, counting).as<Project>()->input->as<MultiwayJoin>() != nullptr;
  };
  factorize.set("1");
  wcoj.set(nullptr);
  EXPECT_FALSE(multiway(triangle));
  EXPECT_EQ(factorize_reads, 0u);
  wcoj.set("1");
  factorize.set("0");
  EXPECT_FALSE(multiway(triangle));
  EXPECT_EQ(factorize_reads, 1u);
  factorize.set(" On ");
  EXPECT_TRUE(multiway(triangle));
}

TEST(Pipeline, WholePipelineAndResultColumns) {
  testing::StatsBuilder b;
  b.label("Person", 100).unique("Person", "email");
  size_t collected = 0;
  auto collect = [&] {
    ++collected;
    return b.build();
  };
  auto stmt = parser::parse_text("MATCH (n:Person) WHERE n.email = 'x' AND n.age > 3 RETURN n.name AS name");
  ASSERT_TRUE(stmt);
  auto plan = optimize::optimize_plan(*stmt, collect);
  ASSERT_TRUE(plan);
  EXPECT_EQ(collected, 1u);
  EXPECT_EQ(plan->debug(),
            "Project{n.name AS name}(Filter{(n.age > 3)}(NodeByPropertyValue{n:Person.email='x'}(Empty)))");
  EXPECT_EQ(optimize::result_column_names(*plan), (std::vector<std::string>{"name"}));

  auto bad = parser::parse_text("MATCH (n) RETURN m");
  ASSERT_TRUE(bad);
  auto err = optimize::optimize_plan(*bad, collect);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, exec::LowerErrorKind::BindingNotFound);

  struct Case {
    const char* query;
    std::optional<std::vector<std::string>> columns;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (n) RETURN n.x AS a ORDER BY a LIMIT 1", std::vector<std::string>{"a"}},
           {"MATCH (n) RETURN DISTINCT n.x AS a, n.y", std::vector<std::string>{"a", "n.y"}},
           {"MATCH (n) SET n.x = 1", std::nullopt},
       }) {
    auto s = parser::parse_text(c.query);
    ASSERT_TRUE(s);
    auto p = optimize::optimize_with_statistics(*s, PlannerStatistics{});
    ASSERT_TRUE(p) << c.query;
    EXPECT_EQ(optimize::result_column_names(*p), c.columns) << c.query;
  }
}

}  // namespace
}  // namespace velk::plan
