// Hash joins, semi-joins, cross products and correlated sub-plans, on
// hand-built plans and through lowered patterns.

#include "walker_fixture.h"

#include "core/profile.h"
#include "query/exec/row.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

ast::Expr expr_of(std::string_view text) {
  // The names the join tests use, bound so that lowering accepts them.
  plan::LogicalPlan p =
      lower(std::string("WITH 1 AS k, 1 AS k2, 1 AS l, 1 AS r RETURN ") + std::string(text) + " AS x");
  return p.as<plan::Project>()->items.at(0).expr;
}

// Left: k = 1 (a), 2 (b), NULL (n), 1 (c). Right: k2 = 1 (x), 1.0 (y), NULL (z), 2 (w).
plan::LogicalPlan left_side() {
  return lower("UNWIND [[1, 'a'], [2, 'b'], [null, 'n'], [1, 'c']] AS p RETURN p[0] AS k, p[1] AS l");
}
plan::LogicalPlan right_side() {
  return lower("UNWIND [[1, 'x'], [1.0, 'y'], [null, 'z'], [2, 'w']] AS q RETURN q[0] AS k2, q[1] AS r");
}

class Joins : public ::testing::Test {
 protected:
  void SetUp() override { g.commit(); }
  // Both executors, which must agree; the row executor's result.
  ExecResult<std::vector<Row>> exec(plan::LogicalPlan p, const runtime::QueryContext* limits = nullptr) {
    auto rows = exec::walker::execute(p, g.snap(), {}, limits, Executor::Rows);
    EXPECT_EQ(lines(rows), lines(exec::walker::execute(p, g.snap(), {}, limits, Executor::Factorized)));
    return rows;
  }
  Graph g;
};

TEST_F(Joins, HashJoinSkipsNullKeysAndMatchesEqualNumbers) {
  // 1 = 1.0, so the join pairs them as a filter on `=` would.
  plan::HashJoin j{plan::box(left_side()), plan::box(right_side()), {plan::JoinKey{expr_of("k"), expr_of("k2")}}, {}};
  EXPECT_EQ(lines(exec(plan::LogicalPlan(j))),
            (Lines{"k=Integer(1), k2=Integer(1), l=String(\"a\"), r=String(\"x\")",
                   "k=Integer(1), k2=Integer(1), l=String(\"c\"), r=String(\"x\")",
                   "k=Integer(1), k2=Float(1.0), l=String(\"a\"), r=String(\"y\")",
                   "k=Integer(1), k2=Float(1.0), l=String(\"c\"), r=String(\"y\")",
                   "k=Integer(2), k2=Integer(2), l=String(\"b\"), r=String(\"w\")"}));
  j.residual = expr_of("l = 'c'");
  EXPECT_EQ(lines(exec(plan::LogicalPlan(j))),
            (Lines{"k=Integer(1), k2=Integer(1), l=String(\"c\"), r=String(\"x\")",
                   "k=Integer(1), k2=Float(1.0), l=String(\"c\"), r=String(\"y\")"}));
}

TEST_F(Joins, HashSemiJoinAndItsAntiForm) {
  // The first key expression reads the inner (right) rows.
  plan::HashSemiJoin s{plan::box(left_side()), plan::box(right_side()), {plan::JoinKey{expr_of("k2"), expr_of("k")}},
                       {}, false};
  EXPECT_EQ(lines(exec(plan::LogicalPlan(s))),
            (Lines{"k=Integer(1), l=String(\"a\")", "k=Integer(2), l=String(\"b\")", "k=Integer(1), l=String(\"c\")"}));
  s.anti = true;
  EXPECT_EQ(lines(exec(plan::LogicalPlan(s))), (Lines{"k=Null, l=String(\"n\")"}));
  s.anti = false;
  s.residual = expr_of("r = 'w'");
  EXPECT_EQ(lines(exec(plan::LogicalPlan(s))), (Lines{"k=Integer(2), l=String(\"b\")"}));
}

TEST_F(Joins, CrossProductChecksTheCapBeforeBuilding) {
  plan::CrossProduct c{plan::box(lower("UNWIND [1, 2, 3, 4] AS a RETURN a")),
                       plan::box(lower("UNWIND [1, 2, 3] AS b RETURN b"))};
  runtime::QueryContext cap10;
  cap10.row_cap = 10;
  EXPECT_EQ(error_text(exec(plan::LogicalPlan(c), &cap10)), "query exceeded the configured row cap of 10");
  runtime::QueryContext cap12;
  cap12.row_cap = 12;
  auto rows = exec(plan::LogicalPlan(c), &cap12);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 12u);
  EXPECT_EQ(show_row(rows->at(1)), "a=Integer(1), b=Integer(2)");
}

// A product is walked pair by pair, its filters tested on each pair before
// the pair is kept. The walk must give the product made whole, in its order,
// when the right rows bind the same names and when they do not, the right
// side's binding winning on the shared name.
TEST_F(Joins, WalkedProductsEqualTheProductMadeWhole) {
  const plan::LogicalPlan uniform =
      lower("UNWIND [[5, 'x'], [null, 'z'], [2, 'w']] AS q RETURN q[0] AS k, q[1] AS r");
  const plan::LogicalPlan mixed(plan::Union{plan::box(plan::LogicalPlan(uniform)),
                                            plan::box(lower("UNWIND [7] AS s RETURN s AS k, 'v' AS r, s AS t")), true});
  auto rows_of = [&](const plan::LogicalPlan& p) { return exec::walker::execute(p, g.snap(), {}, nullptr, Executor::Rows); };
  for (const plan::LogicalPlan* right : {&uniform, &mixed}) {
    auto l = rows_of(left_side()), r = rows_of(*right);
    ASSERT_TRUE(l && r);
    const Lines whole = lines(ExecResult<std::vector<Row>>(exec::walker::cross_product_rows(std::move(*l), std::move(*r))));
    const plan::CrossProduct c{plan::box(left_side()), plan::box(plan::LogicalPlan(*right))};
    EXPECT_EQ(lines(rows_of(plan::LogicalPlan(c))), whole);
    const plan::Filter inner{plan::box(plan::LogicalPlan(c)), expr_of("l <> 'c'")};
    const plan::Filter outer{plan::box(plan::LogicalPlan(inner)), expr_of("k IS NOT NULL")};
    Lines kept;
    for (const auto& line : whole) {
      if (line.find("k=Null") == std::string::npos && line.find("l=String(\"c\")") == std::string::npos) {
        kept.push_back(line);
      }
    }
    EXPECT_EQ(lines(rows_of(plan::LogicalPlan(outer))), kept);
    // Projected where each pair stands, against the rows filtered and
    // projected one operator after another (the road a row cap keeps).
    runtime::QueryContext cap;
    cap.row_cap = 1000;
    for (const bool replace : {true, false}) {
      const plan::Project p{plan::box(plan::LogicalPlan(outer)), {plan::ProjectionItem{expr_of("l + r"), "k"}}, false,
                            replace};
      const auto capped = exec::walker::execute(plan::LogicalPlan(p), g.snap(), {}, &cap, Executor::Rows);
      EXPECT_EQ(lines(rows_of(plan::LogicalPlan(p))), lines(capped));
      EXPECT_EQ(lines(capped).size(), kept.size());
    }
  }
}

TEST_F(Joins, ArgumentNeedsAnOuterRowAndCopiesWhatItBinds) {
  plan::Argument a{{"x", "missing"}};
  EXPECT_EQ(error_text(exec(plan::LogicalPlan(a))),
            "Argument operator requires an outer row from a containing SemiApply / PatternList");
  plan::Apply apply{plan::box(lower("UNWIND [1, 2] AS x RETURN x")), plan::box(plan::LogicalPlan(a))};
  EXPECT_EQ(lines(exec(plan::LogicalPlan(apply))), (Lines{"x=Integer(1)", "x=Integer(2)"}));
}

class Patterns : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeId a = g.node("N", named("a")), b = g.node("N", named("b"));
    g.node("N", named("c"));
    g.edge("T", a, b);
    g.edge("T", a, a);
    g.commit();
  }
  Graph g;
};

TEST_F(Patterns, PatternPredicatesAndLists) {
  EXPECT_EQ(lines(run(g, "MATCH (n:N) WHERE (n)-[:T]->() RETURN n.name AS n")), (Lines{"n=String(\"a\")"}));
  EXPECT_EQ(lines(run(g, "MATCH (n:N) WHERE NOT (n)-[:T]->() RETURN n.name AS n")),
            (Lines{"n=String(\"b\")", "n=String(\"c\")"}));
  EXPECT_EQ(lines(run(g, "MATCH (n:N) RETURN n.name AS n, [(n)-[:T]->(m) | m.name] AS l")),
            (Lines{"l=[String(\"a\"),String(\"b\")], n=String(\"a\")", "l=[], n=String(\"b\")",
                   "l=[], n=String(\"c\")"}));
}


// An existence test needs one row of its sub-plan: the expansion of a single
// source must stop at its first match, not resolve every neighbour first.
// What the budget saves is counted where the walk spends it, over the
// memtable and over tables alike: the far ends it resolves (liveness, labels
// or the record, whichever it needs) and the nodes whose relationships it
// reads.
uint64_t far_end_reads() {
  return profile_count("Snapshot::node_is_live") + profile_count("Snapshot::lookup_node_labels") +
         profile_count("Snapshot::lookup_node_by_id");
}

// A hub with 40 neighbours (labelled `label`) chained back to it.
void hub_graph(Graph& g, const std::string& label) {
  NodeId hub = g.node("Hub", PropertyMap{{"name", Value::str("h")}});
  NodeId prev = hub;
  for (int i = 0; i < 40; ++i) {
    NodeId n = g.node(label, PropertyMap{{"name", Value::str("n" + std::to_string(i))}});
    g.edge("T", hub, n);
    g.edge("T", n, prev);
    prev = n;
  }
  g.commit();
}

TEST(SemiApplyBudget, ExpansionStopsAtItsFirstRow) {
  Graph g;
  hub_graph(g, "");
  profile::set_dump_for_testing(true);
  struct Case {
    const char* query;
    Lines rows;
    // The whole walk resolves 40 to 120 far ends and reads the
    // relationships of 41 to 121 nodes.
    uint64_t max_reads;
    uint64_t max_steps;
  };
  const Case cases[] = {
      {"MATCH (a:Hub) WHERE (a)-->() RETURN a.name AS n", {"n=String(\"h\")"}, 2, 1},
      {"MATCH (a:Hub) WHERE (a)-[*1..3]->() RETURN a.name AS n", {"n=String(\"h\")"}, 2, 1},
      // The first depth is walked whole before the second can match.
      {"MATCH (a:Hub) WHERE NOT (a)-[*2..3]->() RETURN a.name AS n", {}, 42, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const uint64_t reads = far_end_reads(), steps = profile_count("Snapshot::sorted_partners");
    auto rows = run(g, c.query);
    EXPECT_EQ(lines(rows), c.rows);
    EXPECT_LE(far_end_reads() - reads, c.max_reads);
    EXPECT_LE(profile_count("Snapshot::sorted_partners") - steps, c.max_steps);
    // The counters see the walk at all.
    EXPECT_GE(far_end_reads() - reads, 1u);
    EXPECT_GE(profile_count("Snapshot::sorted_partners") - steps, 1u);
  }
  profile::set_dump_for_testing(false);
}

// Known fault, kept off until the walk is mended: a far end read for its
// labels alone has the labels of every neighbour of the source read ahead
// in one batch, before the budget can stop the walk at its first match.
TEST(SemiApplyBudget, DISABLED_LabelledFarEndStopsAtItsFirstRow) {
  Graph g;
  hub_graph(g, "Odd");
  profile::set_dump_for_testing(true);
  const uint64_t reads = far_end_reads();
  EXPECT_EQ(lines(run(g, "MATCH (a:Hub) WHERE (a)-->(:Odd) RETURN a.name AS n")), (Lines{"n=String(\"h\")"}));
  EXPECT_LE(far_end_reads() - reads, 2u);
  profile::set_dump_for_testing(false);
}

}  // namespace
}  // namespace velk::walker_test
