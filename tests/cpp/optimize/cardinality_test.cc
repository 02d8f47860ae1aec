// Predicate selectivity and row-count estimation.
#include <gtest/gtest.h>

#include <cmath>

#include "optimize_test_util.h"
#include "query/cost/cardinality.h"

namespace velk::plan {
namespace {

using testing::expr;
using testing::scan;

StatScalar i64(int64_t v) { return StatScalar{StatScalar::Int64{v}}; }

PlannerStatistics selectivity_stats() {
  testing::StatsBuilder b;
  b.nodes(1000).label("Person", 200);
  b.prop("Person", "age").distinct_count = 50;
  b.prop("Person", "noinfo");
  b.prop("Person", "zero").distinct_count = 0;
  auto& x = b.prop("Person", "x");
  x.min = i64(0);
  x.max = i64(100);
  auto& y = b.prop("Person", "y");
  y.min = i64(7);
  y.max = i64(7);
  auto& s = b.prop("Person", "name");
  s.min = StatScalar{StatScalar::Utf8{"a"}};
  s.max = StatScalar{StatScalar::Utf8{"z"}};
  b.prop("Person", "list").distinct_count = 10;
  b.prop("Person", "two").distinct_count = 2;
  auto& nul = b.prop("Person", "nul");
  nul.null_count = 25;
  nul.value_count = 75;
  return b.build();
}

TEST(Selectivity, TableOfPredicates) {
  const PlannerStatistics stats = selectivity_stats();
  BindingMap bindings{{"n", VariableBinding{"Person", std::nullopt}}, {"m", VariableBinding{}}};
  const SelectivityContext ctx = SelectivityContext::from_bindings(bindings, stats);
  struct Case {
    const char* predicate;
    double expected;
  };
  for (const Case& c : std::vector<Case>{
           {"true", 1.0},
           {"false", 0.0},
           {"null", 0.0},
           {"1", 0.5},
           {"n.age = 30", 0.02},
           {"30 = n.age", 0.02},
           {"n.noinfo = 30", 0.1},
           {"n.zero = 30", 0.1},
           {"n.age <> 30", 0.98},
           {"n.noinfo <> 30", 0.9},
           {"n.age = $p", 0.1},
           {"m.age = 30", 0.1},
           {"5 < n.x", 0.95},
           {"n.x > -5", 0.33},
           {"n.x < 25", 0.25},
           {"n.x <= 25", 0.25},
           {"n.x > 25", 0.75},
           {"n.x > 500", 0.0},
           {"n.x < 500", 1.0},
           {"n.y < 7", 1.0},
           {"n.y > 8", 0.0},
           {"n.y >= 7", 1.0},
           {"n.x < 'a'", 0.33},
           {"n.name > 5", 0.33},
           {"n.x = null", 0.1},
           {"n.age <> null", 0.9},
           {"n.list IN [1, 2, 3]", 0.3},
           {"n.two IN [1, 2, 3]", 1.0},
           {"m.x IN [1, 2, 3]", 0.3},
           {"n.x IN $list", 0.5},
           {"n.nul IS NULL", 0.25},
           {"n.nul IS NOT NULL", 0.75},
           {"n.noinfo IS NULL", 0.05},
           {"n.noinfo IS NOT NULL", 0.95},
           {"m.k IS NULL", 0.05},
           {"__label_eq(n, 'Person')", 0.2},
           {"__LABEL_EQ(m, 'Person')", 0.2},
           {"__label_eq(n, 'Nope')", 1.0},
           {"__label_eq(n, 3)", 1.0},
           {"n.age = 30 AND n.age = 31", 0.0004},
           {"m.x = 1 OR m.x = 2", 0.19},
           {"m.x = 1 XOR m.x = 2", 0.18},
           {"NOT m.x = 1", 0.9},
           {"-m.x", 0.5},
           {"m.a + 1", 0.5},
           {"n.name STARTS WITH 'A'", 0.1},
           {"coalesce(m.x)", 0.5},
       }) {
    EXPECT_NEAR(cardinality::selectivity(expr(c.predicate), ctx), c.expected, 1e-12) << c.predicate;
  }
  // An empty namespace gives label tests no fraction.
  PlannerStatistics empty;
  EXPECT_EQ(cardinality::selectivity(expr("__label_eq(n, 'Person')"), SelectivityContext::from_bindings({}, empty)),
            1.0);
  EXPECT_EQ(cardinality::clamp_selectivity(std::nan("")), 0.5);
  EXPECT_EQ(cardinality::clamp_selectivity(-2), 0.0);
}

PlannerStatistics estimate_stats() {
  testing::StatsBuilder b;
  b.nodes(5000);
  for (uint64_t n : {0, 12, 40, 100, 500, 1000}) b.label("L" + std::to_string(n), n);
  b.label("Person", 1000).prop("Person", "name").distinct_count = 500;
  b.prop("Person", "name").value_count = 1000;
  b.prop("L1000", "k").distinct_count = 1000;
  b.prop("L500", "k").distinct_count = 400;
  b.edge("R3", 1000, 3.0, 1.0).edge("HALF", 1000, 0.5, 0.5).edge("ZERO", 0, 0.0, 0.0);
  return b.build();
}

LogicalPlan rows_of(uint64_t n, const std::string& var = "v") { return scan(var, "L" + std::to_string(n)); }

LogicalPlan expand(LogicalPlan input, std::optional<std::vector<std::string>> types,
                   std::optional<VarLength> length = std::nullopt, bool optional = false) {
  Expand e;
  e.input = box(std::move(input));
  e.from = "v";
  e.to = "w";
  e.edge_types = std::move(types);
  e.var_length = length;
  e.optional = optional;
  return LogicalPlan(std::move(e));
}

VarLength hops(uint32_t min, uint32_t max) { return VarLength{min, max, std::nullopt, std::nullopt}; }

LogicalPlan top_n(LogicalPlan input, RowCount skip, RowCount limit) {
  return LogicalPlan(TopN{box(std::move(input)), {}, std::move(skip), std::move(limit)});
}

LogicalPlan unwind(std::string_view list) {
  return LogicalPlan(Unwind{box(rows_of(100)), expr(list), "x"});
}

LogicalPlan aggregate(LogicalPlan input, std::vector<GroupingKey> keys) {
  return LogicalPlan(Aggregate{box(std::move(input)), std::move(keys), {}});
}

LogicalPlan triangle(const std::optional<std::string>& label) {
  MultiwayJoin m;
  for (const char* v : {"a", "b", "c"}) m.vars.push_back(JoinVar{v, {}, label});
  m.edges = {JoinEdge{{"T"}, 0, 1, kOutgoing}, JoinEdge{{"T"}, 1, 2, kOutgoing}, JoinEdge{{"T"}, 2, 0, kOutgoing}};
  m.ordering = {0, 1, 2};
  return LogicalPlan(std::move(m));
}

TEST(Cardinality, TableOfPlanEstimates) {
  const PlannerStatistics stats = estimate_stats();
  PlannerStatistics empty;
  PlannerStatistics no_edges = stats;
  no_edges.edge_types.clear();
  LogicalPlan person_by_name = scan("p", "Person");
  person_by_name.as<NodeScan>()->predicates.push_back(Predicate{Predicate::Op::Eq, "name", {StatScalar{StatScalar::Utf8{"x"}}}});
  LogicalPlan any_by_name = scan("p");
  any_by_name.as<NodeScan>()->predicates.push_back(Predicate{Predicate::Op::Eq, "name", {StatScalar{StatScalar::Utf8{"x"}}}});

  LogicalPlan join(HashJoin{box(rows_of(1000, "a")), box(rows_of(500, "b")), {JoinKey{expr("a.k"), expr("b.k")}},
                            std::nullopt});
  PlannerStatistics triangle_stats;
  triangle_stats.edge_types["T"] = EdgeTypeStatistics{.edge_type = "T", .edge_count = 1000};
  PlannerStatistics capped = triangle_stats;
  capped.labels["N"] = LabelStatistics{"N", 10, {}};

  VectorSearch vs5;
  vs5.k = RowCount::literal(5);
  VectorSearch vs_param;
  vs_param.k = RowCount::parameter("k");

  struct Case {
    std::string name;
    LogicalPlan plan;
    double expected;
    const PlannerStatistics* stats;
  };
  const std::vector<Case> cases = {
      {"unlabelled scan, empty namespace", scan("n"), 0, &empty},
      {"labelled scan, label without statistics", scan("n", "Nope"), 0, &stats},
      {"scan with Eq on 500 distinct names", std::move(person_by_name), 2, &stats},
      {"unlabelled scan with Eq", std::move(any_by_name), 500, &stats},
      {"expand out_degree 3", expand(rows_of(100), std::vector<std::string>{"R3"}), 300, &stats},
      {"expand unknown type", expand(rows_of(100), std::vector<std::string>{"X"}), 200, &stats},
      {"expand two unknown types", expand(rows_of(100), std::vector<std::string>{"X", "Y"}), 400, &stats},
      {"expand untyped, no edge statistics", expand(rows_of(100), std::nullopt), 200, &no_edges},
      {"var-length 1..3, fanout 3", expand(rows_of(100), std::vector<std::string>{"R3"}, hops(1, 3)), 2700, &stats},
      {"var-length 1..20, fanout 3", expand(rows_of(100), std::vector<std::string>{"R3"}, hops(1, 20)), 1e6, &stats},
      {"var-length unbounded, fanout 2", expand(rows_of(100), std::vector<std::string>{"X"}, hops(1, ast::kUnboundedHops)),
       1e6, &stats},
      {"var-length unbounded, fanout 0.5",
       expand(rows_of(100), std::vector<std::string>{"HALF"}, hops(1, ast::kUnboundedHops)), 0, &stats},
      {"optional expand, fanout 0", expand(rows_of(100), std::vector<std::string>{"ZERO"}, std::nullopt, true), 100,
       &stats},
      {"optional expand, fanout 0.5", expand(rows_of(100), std::vector<std::string>{"HALF"}, std::nullopt, true), 50,
       &stats},
      {"aggregate without keys", aggregate(rows_of(1000), {}), 1, &stats},
      {"aggregate by labelled variable", aggregate(rows_of(1000, "v"), {GroupingKey{expr("w"), "w"}}), 1, &stats},
      {"aggregate by node of 40", aggregate(LogicalPlan(CrossProduct{box(rows_of(1000, "a")), box(rows_of(40, "w"))}),
                                            {GroupingKey{expr("w"), "w"}}),
       40, &stats},
      {"distinct projection of 0 rows", LogicalPlan(Project{box(rows_of(0)), {{expr("v.q"), "q"}}, true, true}), 0,
       &stats},
      {"distinct projection of 100 rows", LogicalPlan(Project{box(rows_of(100)), {{expr("v.q"), "q"}}, true, true}),
       std::pow(100.0, 0.7), &stats},
      {"distinct", LogicalPlan(Distinct{box(rows_of(100))}), std::pow(100.0, 0.7), &stats},
      {"TopN skip 10 limit 5", top_n(rows_of(12), RowCount::literal(10), RowCount::literal(5)), 2, &stats},
      {"TopN with parameters", top_n(rows_of(12), RowCount::parameter("s"), RowCount::parameter("l")), 12, &stats},
      {"union", LogicalPlan(Union{box(rows_of(100)), box(rows_of(40)), false}), 120, &stats},
      {"union all", LogicalPlan(Union{box(rows_of(100)), box(rows_of(40)), true}), 140, &stats},
      {"unwind of three", unwind("[1, 2, 3]"), 300, &stats},
      {"unwind of null", unwind("null"), 0, &stats},
      {"unwind of a parameter", unwind("$xs"), 500, &stats},
      {"semi-join from nothing", LogicalPlan(HashSemiJoin{box(rows_of(0)), box(rows_of(100)), {}, {}, false}), 0,
       &stats},
      {"anti semi-join from nothing", LogicalPlan(HashSemiJoin{box(rows_of(0)), box(rows_of(100)), {}, {}, true}), 0,
       &stats},
      {"semi-apply 100 / 40", LogicalPlan(SemiApply{box(rows_of(100)), box(rows_of(40)), false}), 40, &stats},
      {"hash join 1000 x 500 on one key", std::move(join), 500, &stats},
      {"triangle of 1000-edge relations", triangle(std::string("N")), std::exp(3 * std::log(1000.0) / 2),
       &triangle_stats},
      {"triangle capped by labels", triangle(std::string("N")), 1000, &capped},
      {"create", LogicalPlan(Create{box(rows_of(100)), {}}), 0, &stats},
      {"call procedure", LogicalPlan(CallProcedure{}), 1000, &stats},
      {"vector search k 5", LogicalPlan(vs5), 5, &stats},
      {"vector search k parameter", LogicalPlan(vs_param), 10, &stats},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(cardinality::estimate_plan(c.plan, *c.stats).rows, c.expected, 1e-6 * std::max(1.0, c.expected))
        << c.name;
  }
}

TEST(Cardinality, LookupRowsAndBindings) {
  testing::StatsBuilder b;
  b.label("A", 100).label("B", 0);
  b.unique("A", "u");
  b.prop("A", "k").value_count = 80;
  b.prop("A", "k").distinct_count = 8;
  b.prop("B", "k").value_count = 50;
  b.unique("B", "u");
  const PlannerStatistics s = b.build();
  EXPECT_EQ(cardinality::rows_per_value(s, "A", "u"), 1.0);
  EXPECT_EQ(cardinality::rows_per_value(s, "B", "u"), 0.0);  // no values, no nodes
  EXPECT_EQ(cardinality::rows_per_value(s, "A", "k"), 10.0);
  EXPECT_EQ(cardinality::rows_per_value(s, "B", "k"), 5.0);
  EXPECT_EQ(cardinality::rows_per_value(s, "C", "k"), 0.0);
  EXPECT_EQ(cardinality::lookup_rows(s, "", "k"), 15.0);  // summed over labels
  EXPECT_EQ(cardinality::lookup_rows(s, "C", "k"), 1.0);  // at least 1
  EXPECT_EQ(cardinality::lookup_rows(PlannerStatistics{}, "", "k"), 1.0);

  // Bindings flow upwards: a projection alias of a labelled node keeps its label.
  LogicalPlan p(Project{box(LogicalPlan(Expand{box(scan("a", "A")), "a", std::vector<std::string>{"R"}, "r", "b",
                                               {"B"}, std::nullopt, std::nullopt, false, false, kOutgoing, 0})),
                        {{expr("b"), "x"}, {expr("r"), "rel"}, {expr("a.k"), "k"}}, false, true});
  PlanEstimate e = cardinality::estimate_plan(p, s);
  EXPECT_EQ(e.op, "Project");
  ASSERT_EQ(e.children.size(), 1u);
  EXPECT_EQ(e.children[0].op, "Expand");
  EXPECT_EQ(e.bindings.size(), 3u);  // a new scope keeps only the columns
  EXPECT_EQ(e.bindings.at("x").label, "B");
  EXPECT_EQ(e.bindings.at("rel").edge_types, (std::vector<std::string>{"R"}));
  EXPECT_EQ(e.bindings.at("k"), VariableBinding{});
}

}  // namespace
}  // namespace velk::plan
