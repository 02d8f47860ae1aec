// The factorised executor: the shape of its results, its operators beside
// the row executor's, the multiway join's pieces and refusals, and its
// limits.

#include <chrono>

#include "walker_fixture.h"

#include "core/profile.h"
#include "query/exec/walker/factor.h"
#include "query/exec/walker/leapfrog.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;
using exec::FactorBinding;
using exec::FactorizedResult;

// Both executors on the same statement: they must agree; the rows are
// returned for the case's own checks.
Lines both(const Snapshot& snap, std::string_view text, const Params& params = {},
           const runtime::QueryContext* limits = nullptr) {
  Lines rows = lines(run_on(snap, text, params, limits, Executor::Rows));
  Lines factor = lines(run_on(snap, text, params, limits, Executor::Factorized));
  EXPECT_EQ(rows, factor) << text;
  return factor;
}

struct Env {
  explicit Env(Snapshot s, const runtime::QueryContext* limits = nullptr)
      : snap(std::move(s)), env{snap, params, context, limits} {}
  Snapshot snap;
  Params params;
  plan::ExecContext context;
  exec::walker::ExecEnv env;
};

FactorBinding binding(const std::string& name, int64_t v) {
  return FactorBinding{RuntimeValue::integer(v), std::make_shared<const std::string>(name)};
}

// The MATCH part of a statement: the input under its RETURN projection.
plan::LogicalPlan match_part(std::string_view text) {
  plan::LogicalPlan p = lower(text);
  return std::move(*p.as<plan::Project>()->input);
}

TEST(FactorResults, TwoHopsHoldOneSmallTuplePerWalkedEdge) {
  Graph g;
  NodeId a = g.node("S", named("a")), b1 = g.node("N", named("b1")), b2 = g.node("N", named("b2"));
  g.edge("T", a, b1);
  g.edge("T", a, b2);
  for (const char* c : {"c1", "c2"}) g.edge("T", b1, g.node("N", named(c)));
  g.edge("T", b2, g.node("N", named("c3")));
  g.commit();
  Env e(g.snap());
  auto r = exec::factor::execute(match_part("MATCH (a:S)-[:T]->(b)-[:T]->(c) RETURN c"), e.env, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Root, the scanned a, two b tuples and three c tuples: the step that
  // records its relationship for the next one stays factorised.
  EXPECT_EQ(r->tuples.size(), 7u);
  EXPECT_EQ(r->leaves.size(), 3u);
  size_t binds_a = 0;
  for (const auto& t : r->tuples) {
    EXPECT_LE(t.bindings.size(), 2u);
    for (const auto& b : t.bindings) binds_a += *b.name == "a";
  }
  EXPECT_EQ(binds_a, 1u);
  Lines flat;
  // Nothing reads `a`: it is carried by id, without its properties.
  for (const Row& row : r->to_rows()) {
    const auto* na = row.get("a")->as_node();
    flat.push_back(std::string(na && na->id == a ? "(a)" : "?") + show(*row.get("b")) + show(*row.get("c")));
  }
  EXPECT_EQ(flat, (Lines{"(a)(b1)(c1)", "(a)(b1)(c2)", "(a)(b2)(c3)"}));

  // Flattened, the keys a step records for the next are the row executor's
  // own: a relationship, or a list for a range (empty for zero hops).
  for (const char* q : {"MATCH (a:S)-[:T]->(b)-[:T]->(c) RETURN c", "MATCH (a:S)-[:T*0..1]->(b)-[:T]->(c) RETURN c"}) {
    const plan::LogicalPlan p = match_part(q);
    EXPECT_EQ(lines(exec::walker::execute(p, e.snap, {}, nullptr, Executor::Factorized)),
              lines(exec::walker::execute(p, e.snap, {}, nullptr, Executor::Rows)))
        << q;
  }
}

TEST(FactorResults, FlatteningRules) {
  EXPECT_EQ(lines(FactorizedResult::unit().to_rows()), (Lines{""}));
  EXPECT_TRUE(FactorizedResult::from_rows({}).to_rows().empty());
  // x is rebound below its first binding; the leaf is listed twice.
  FactorizedResult r = FactorizedResult::unit();
  const uint32_t t1 = r.push({binding("x", 1), binding("y", 1)}, 0);
  const uint32_t t2 = r.push({binding("x", 2)}, t1);
  r.leaves = {t2, t1, t2};
  EXPECT_EQ(lines(r.to_rows()), (Lines{"x=Integer(2), y=Integer(1)", "x=Integer(1), y=Integer(1)",
                                       "x=Integer(2), y=Integer(1)"}));
  // Compaction drops what no leaf reaches and keeps every row.
  const uint32_t stray = r.push({binding("z", 3)}, t1);
  r.push({binding("w", 4)}, stray);
  r.leaves.push_back(r.push({binding("y", 5)}, t2));
  const Lines before = lines(r.to_rows());
  r.compact();
  EXPECT_EQ(r.tuples.size(), 4u);
  EXPECT_EQ(lines(r.to_rows()), before);
}

class FactorOps : public ::testing::Test {
 protected:
  void SetUp() override {
    a = g.node("N", named("a"));
    b = g.node("N", named("b"));
    g.node("N", named("c"));
    g.edge("T", a, b);
    g.edge("T", a, a);
    g.commit();
  }
  Graph g;
  NodeId a, b;
};

TEST_F(FactorOps, OperatorsAgreeWithTheRowExecutor) {
  struct Case {
    const char* query;
    Lines rows;
  };
  const Case cases[] = {
      // Filter keeps only true: NULL and the integer 1 drop their rows.
      {"UNWIND [1, 2, 3] AS x WITH x WHERE CASE x WHEN 1 THEN null WHEN 2 THEN 1 ELSE true END RETURN x",
       {"x=Integer(3)"}},
      // The heap keeps five entries; ties keep their input order.
      {"UNWIND range(1, 10) AS x RETURN x ORDER BY x % 3 SKIP 3 LIMIT 2", {"x=Integer(1)", "x=Integer(4)"}},
      {"UNWIND range(1, 25) AS x RETURN x ORDER BY x % 2 DESC SKIP 10 LIMIT 4",
       {"x=Integer(21)", "x=Integer(23)", "x=Integer(25)", "x=Integer(2)"}},
      // NaN does not order: every row still comes out once.
      {"UNWIND [2.0, 0.0 / 0.0, 1.0, 0.0 / 0.0, 3.0, 0.5] AS x WITH x ORDER BY x LIMIT 4 RETURN count(*) AS n",
       {"n=Integer(4)"}},
      {"UNWIND [1, null, 0.0 / 0.0, 'a', 3] AS x WITH x ORDER BY x RETURN count(*) AS n", {"n=Integer(5)"}},
      // The zero-hop row comes first.
      {"MATCH (x:N {name: 'b'})<-[:T*0..1]-(y) RETURN y.name AS y", {"y=String(\"b\")", "y=String(\"a\")"}},
      // Both directions over a self-loop reach the node once.
      {"MATCH (x:N {name: 'a'})-[:T]-(y) RETURN y.name AS y ORDER BY y", {"y=String(\"a\")", "y=String(\"b\")"}},
      // An optional miss: one null row per input row.
      {"MATCH (x:N) OPTIONAL MATCH (x)-[:NONE]->(y) RETURN x.name AS x, y",
       {"x=String(\"a\"), y=Null", "x=String(\"b\"), y=Null", "x=String(\"c\"), y=Null"}},
      // A later optional step from a NULL source finds nothing either.
      {"MATCH (x:N {name: 'c'}) OPTIONAL MATCH (x)-[:T]->(y)-[:T]->(z) RETURN y, z", {"y=Null, z=Null"}},
      {"MATCH (x:N)-[:T]->(y:N) WHERE x <> y RETURN count(*) AS n", {"n=Integer(1)"}},
      {"UNWIND [1, 2] AS i MATCH (x:N {name: 'a'})-[:T]->(y) RETURN count(*) AS n", {"n=Integer(4)"}},
      {"MATCH (x:N), (y:N)-[:T]->(z), (w:N {name: 'c'}) RETURN count(*) AS n", {"n=Integer(6)"}},
      // No relationship binds twice in one MATCH: over a->b and the loop at a,
      // walked both ways, a step never takes back what an earlier one took.
      {"MATCH (x:N {name: 'a'})-[:T]-(y)-[:T]-(z) RETURN y.name AS y, z.name AS z", {"y=String(\"a\"), z=String(\"b\")"}},
      {"MATCH (x)-[:T]-(y)-[:T]-(z) RETURN count(*) AS n", {"n=Integer(2)"}},
      // A range records every relationship of its walk, none for zero hops.
      {"MATCH (x:N {name: 'a'})-[:T*0..2]->(y)-[:T]->(z) RETURN y.name AS y, z.name AS z",
       {"y=String(\"a\"), z=String(\"a\")", "y=String(\"a\"), z=String(\"b\")", "y=String(\"a\"), z=String(\"b\")"}},
      {"MATCH (x:N {name: 'a'})-[:T*0..2]->(y)-[:T]->(z) RETURN count(*) AS n", {"n=Integer(3)"}},
      // A MATCH from a node an earlier OPTIONAL MATCH left NULL finds nothing.
      {"MATCH (x:N) OPTIONAL MATCH (x)-[:T]->(y) MATCH (y)-[:T]->(z)-[:T]->(w) RETURN count(*) AS n", {"n=Integer(1)"}},
      {"MATCH (x:N) OPTIONAL MATCH (x)-[:T]->(y) MATCH (y)-[:T]->(z) RETURN y.name AS y, z.name AS z",
       {"y=String(\"a\"), z=String(\"a\")", "y=String(\"a\"), z=String(\"b\")"}},
      // Apply, semi-apply and pattern lists run their sub-plans per row.
      {"MATCH (x:N) WHERE NOT (x)-[:T]->() RETURN x.name AS x", {"x=String(\"b\")", "x=String(\"c\")"}},
      {"MATCH (x:N {name: 'a'}) RETURN [(x)-[:T]->(y) | y.name] AS l", {"l=[String(\"a\"),String(\"b\")]"}},
      {"UNWIND [2, 1] AS i RETURN DISTINCT i % 2 AS p UNION ALL RETURN 7 AS p",
       {"p=Integer(0)", "p=Integer(1)", "p=Integer(7)"}},
  };
  Snapshot snap = g.snap();
  for (const auto& c : cases) EXPECT_EQ(both(snap, c.query), c.rows) << c.query;
}

TEST_F(FactorOps, LookupsByIdAgreeWithTheRowExecutor) {
  const NodeId other = g.node("M", named("m"));
  g.commit();
  auto text = [](const NodeId& id) { return RuntimeValue::string(fmt::format("{}", id)); };
  // One batch over repeated, missing and other-label ids, in input order.
  Params p;
  p.insert("ids", RuntimeValue::list({text(b), text(a), text(make_id(999)), text(other), text(b)}));
  Snapshot snap = g.snap();
  EXPECT_EQ(both(snap, "UNWIND $ids AS i MATCH (x:N {_id: i}) RETURN x.name AS x", p),
            (Lines{"x=String(\"b\")", "x=String(\"a\")", "x=String(\"b\")"}));
  EXPECT_EQ(both(snap, "UNWIND $ids AS i MATCH (x:N {_id: i}) RETURN count(*) AS n", p), (Lines{"n=Integer(3)"}));
  // A bad id fails the statement the same way after good rows.
  p.insert("ids", RuntimeValue::list({text(a), RuntimeValue::integer(7)}));
  const std::string query = "UNWIND $ids AS i MATCH (x:N {_id: i}) RETURN x.name AS x";
  const std::string rows_error = error_text(run_on(snap, query, p, nullptr, Executor::Rows));
  EXPECT_NE(rows_error, "no error");
  EXPECT_EQ(error_text(run_on(snap, query, p, nullptr, Executor::Factorized)), rows_error);
}

TEST_F(FactorOps, ProductCapAndSharedNames) {
  auto ints = [](int n) {
    std::vector<Row> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) rows[static_cast<size_t>(i)].insert("v", RuntimeValue::integer(i));
    return FactorizedResult::from_rows(std::move(rows));
  };
  auto failed = exec::factor::cross_product(ints(3), ints(4), 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ExecError::Kind::RowCap);
  auto passed = exec::factor::cross_product(ints(2), ints(5), 10);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->leaves.size(), 10u);
  // The right side's v is nearest every new leaf.
  EXPECT_EQ(show_row(passed->to_rows()[7]), "v=Integer(2)");
  auto empty = exec::factor::cross_product(ints(2), ints(0), 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->leaves.empty());
  EXPECT_EQ(empty->tuples.size(), 3u);

  plan::CrossProduct c{plan::box(lower("UNWIND [1] AS a RETURN a, 'l' AS l")), plan::box(lower("UNWIND [2] AS a RETURN a"))};
  const plan::LogicalPlan p(c);
  for (Executor ex : {Executor::Rows, Executor::Factorized}) {
    EXPECT_EQ(lines(exec::walker::execute(p, g.snap(), {}, nullptr, ex)), (Lines{"a=Integer(2), l=String(\"l\")"}));
  }
}

TEST_F(FactorOps, HashJoinsOnTheProbeSide) {
  auto key = [](std::string_view text) {
    return lower(std::string("WITH 1 AS k, 1 AS k2 RETURN ") + std::string(text) + " AS x").as<plan::Project>()->items.at(0).expr;
  };
  plan::LogicalPlan left = lower("UNWIND [1, null, 3] AS k RETURN k, 'l' AS s");
  plan::LogicalPlan right = lower("UNWIND [1, null, 2, 1] AS k2 RETURN k2, 'r' AS s");
  plan::HashJoin j{plan::box(left), plan::box(right), {plan::JoinKey{key("k"), key("k2")}}, {}};
  // The probe side keeps its own s; NULL keys never meet.
  for (Executor ex : {Executor::Rows, Executor::Factorized}) {
    EXPECT_EQ(lines(exec::walker::execute(plan::LogicalPlan(j), g.snap(), {}, nullptr, ex)),
              (Lines{"k=Integer(1), k2=Integer(1), s=String(\"r\")", "k=Integer(1), k2=Integer(1), s=String(\"r\")"}));
  }
  plan::HashSemiJoin anti{plan::box(left), plan::box(right), {plan::JoinKey{key("k2"), key("k")}}, {}, true};
  EXPECT_EQ(lines(exec::walker::execute(plan::LogicalPlan(anti), g.snap(), {}, nullptr, Executor::Factorized)),
            (Lines{"k=Null, s=String(\"l\")", "k=Integer(3), s=String(\"l\")"}));

  // A build side over the cap fails even though no key would match.
  plan::HashJoin none{plan::box(left), plan::box(lower("UNWIND [] AS k2 RETURN k2")),
                      {plan::JoinKey{key("k"), key("k2")}}, {}};
  runtime::QueryContext cap2;
  cap2.row_cap = 2;
  Env e(g.snap(), &cap2);
  auto r = exec::factor::execute(plan::LogicalPlan(none), e.env, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExecError::Kind::RowCap);
}

TEST_F(FactorOps, PropertyLookupBatchesItsStrings) {
  plan::NodeByPropertyValue n;
  n.input = plan::box(lower("UNWIND ['a', null, 'a'] AS v RETURN v"));
  n.variable = "n";
  n.property = "name";
  n.value = lower("WITH 1 AS v RETURN v AS x").as<plan::Project>()->items.at(0).expr;
  n.multiple = true;
  profile::set_dump_for_testing(true);
  profile::set_stat_for_testing("Snapshot::batch_lookup_nodes_by_property_any_label", {});
  auto rows = exec::walker::execute(plan::LogicalPlan(n), g.snap(), {}, nullptr, Executor::Factorized);
  const auto calls = profile::stats_for("Snapshot::batch_lookup_nodes_by_property_any_label").value_or(profile::Stat{}).count;
  profile::set_dump_for_testing(false);
  EXPECT_EQ(calls, 1u);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(show(*rows->at(1).get("n")), "(a)");
}

TEST_F(FactorOps, ExpandSourceErrors) {
  auto expand_from = [](plan::LogicalPlan input, bool optional) {
    plan::Expand e;
    e.input = plan::box(std::move(input));
    e.from = "x";
    e.to = "y";
    e.optional = optional;
    return plan::LogicalPlan(std::move(e));
  };
  Env e(g.snap());
  auto run_factor = [&](const plan::LogicalPlan& p) { return exec::factor::execute_rows(p, e.env, nullptr); };
  EXPECT_EQ(error_text(run_factor(expand_from(lower("RETURN 1 AS x"), false))), "Expand source `x` is not a Node");
  EXPECT_TRUE(lines(run_factor(expand_from(lower("RETURN null AS x"), false))).empty());
  EXPECT_EQ(error_text(run_factor(expand_from(lower("RETURN 1 AS z"), false))),
            "Expand source `x` is not bound in the input row");
  EXPECT_EQ(lines(run_factor(expand_from(lower("RETURN null AS x"), true))), (Lines{"x=Null, y=Null"}));
}

// count(*) over a chain is never built, yet fails as the built rows would:
// a source that is no node, and more rows than the cap.
TEST_F(FactorOps, CountedChainsKeepTheErrorsOfTheirRows) {
  for (Executor ex : {Executor::Rows, Executor::Factorized}) {
    EXPECT_EQ(lines(run_on(g.snap(), "WITH 1 AS x MATCH (x)-[:T]->(y)-[:T]->(z) RETURN count(*) AS n", {}, nullptr, ex)),
              (Lines{"error: Expand source `x` is not a Node"}));
    EXPECT_EQ(lines(run_on(g.snap(), "WITH null AS x MATCH (x)-[:T]->(y)-[:T]->(z) RETURN count(*) AS n", {}, nullptr, ex)),
              (Lines{"n=Integer(0)"}));
  }
  const char* two = "MATCH (x)-[:T]-(y)-[:T]-(z) RETURN count(*) AS n";
  runtime::QueryContext cap;
  cap.row_cap = 2;
  EXPECT_EQ(lines(run_on(g.snap(), two, {}, &cap, Executor::Factorized)), (Lines{"n=Integer(2)"}));
  cap.row_cap = 1;
  auto r = run_on(g.snap(), two, {}, &cap, Executor::Factorized);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExecError::Kind::RowCap);
}

NodeId id(uint32_t n) { return make_id(n); }

TEST(Leapfrog, SeekMergeAndIntersect) {
  std::vector<NodeId> list;
  for (uint32_t i : {1, 3, 5, 7, 9, 11, 13, 15, 17}) list.push_back(id(i));
  struct SeekCase {
    size_t from;
    uint32_t target;
    size_t at;
  };
  for (const auto& c : std::vector<SeekCase>{{0, 1, 0}, {0, 2, 1}, {0, 9, 4}, {0, 10, 5}, {2, 17, 8}, {3, 18, 9},
                                             {9, 1, 9}, {6, 4, 6}}) {
    EXPECT_EQ(exec::leapfrog::seek(list, c.from, id(c.target)), c.at) << c.from << " -> " << c.target;
  }
  auto ids = [](std::initializer_list<uint32_t> ns) {
    std::vector<NodeId> out;
    for (uint32_t n : ns) out.push_back(id(n));
    return out;
  };
  EXPECT_EQ(exec::leapfrog::merge_sorted({ids({1, 4, 9}), ids({}), ids({2, 4, 10}), ids({4, 9})}), ids({1, 2, 4, 9, 10}));
  EXPECT_EQ(exec::leapfrog::intersect({ids({1, 3, 4, 7, 9, 12}), ids({0, 3, 7, 8, 12}), ids({3, 5, 7, 12, 13})}),
            ids({3, 7, 12}));
  EXPECT_EQ(exec::leapfrog::intersect({ids({2, 4}), ids({})}), ids({}));
  EXPECT_EQ(exec::leapfrog::intersect({ids({5, 6})}), ids({5, 6}));
  EXPECT_EQ(exec::leapfrog::intersect({ids({1, 2, 3}), ids({4, 5})}), ids({}));
}

plan::JoinVar var(const std::string& name, std::optional<std::string> label = "N") {
  return plan::JoinVar{name, {}, std::move(label)};
}

TEST(MultiwayJoin, TwoListedTypesListTheMatchTwice) {
  Graph g;
  NodeId a = g.node("N", named("a")), b = g.node("N", named("b")), c = g.node("N", named("c"));
  g.edge("R", a, b);
  g.edge("S", a, b);
  g.edge("R", b, c);
  g.edge("R", c, a);
  g.commit();
  plan::MultiwayJoin m{{var("x"), var("y"), var("z")},
                       {plan::JoinEdge{{"R", "S"}, 0, 1, plan::kOutgoing}, plan::JoinEdge{{"R"}, 1, 2, plan::kOutgoing},
                        plan::JoinEdge{{"R"}, 0, 2, plan::kIncoming}},
                       {0, 1, 2},
                       true};
  Env e(g.snap());
  auto r = exec::walker::execute_multiway_join_factor(m, e.env);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Every rotation of the triangle; the one whose x -> y is a -> b twice.
  Lines got;
  for (const Row& row : r->to_rows()) got.push_back(show(*row.get("x")) + show(*row.get("y")) + show(*row.get("z")));
  EXPECT_EQ(got, (Lines{"(a)(b)(c)", "(a)(b)(c)", "(b)(c)(a)", "(c)(a)(b)"}));
  EXPECT_EQ(r->leaves[0], r->leaves[1]);
  // With S gone from the list the match is listed once.
  m.edges[0].edge_types = {"S"};
  EXPECT_EQ(exec::walker::execute_multiway_join_factor(m, e.env)->leaves.size(), 1u);
  m.edges[0].edge_types = {};
  EXPECT_TRUE(exec::walker::execute_multiway_join_factor(m, e.env)->leaves.empty());
}

// A cycle may not take one relationship twice, whichever of two steps the
// join lists first: over a pair of opposite relationships the 4-cycle that
// walks a->b twice is no match, the one through c is.
TEST(MultiwayJoin, NoRelationshipTwiceOnACycle) {
  Graph g;
  NodeId a = g.node("A", named("a")), b = g.node("A", named("b")), c = g.node("A", named("c"));
  g.edge("R", a, b);
  g.edge("R", b, a);
  g.edge("R", b, c);
  g.edge("R", c, b);
  g.commit();
  const char* q = "MATCH (w:A)-[:R]->(x:A)-[:R]->(y:A)-[:R]->(z:A)-[:R]->(w) RETURN w, x, y, z";
  ASSERT_NE(optimize_wcoj(q).debug().find("MultiwayJoin"), std::string::npos);
  Lines rows = lines(run_on(g.snap(), q, {}, nullptr, Executor::Rows));
  Lines joined = lines(run_wcoj(g.snap(), q));
  std::sort(rows.begin(), rows.end());
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(rows, (Lines{"w=(a), x=(b), y=(c), z=(b)", "w=(b), x=(a), y=(b), z=(c)", "w=(b), x=(c), y=(b), z=(a)",
                         "w=(c), x=(b), y=(a), z=(b)"}));
  EXPECT_EQ(joined, rows);
}

TEST(MultiwayJoin, RefusalsInCheckOrder) {
  Graph g;
  NodeId a = g.node("N", named("a"));
  g.edge("R", a, a);
  g.commit();
  Graph empty;
  empty.commit();
  const Row outer;
  struct Case {
    const char* name;
    plan::MultiwayJoin join;
    bool with_outer;
    bool on_empty_graph;
    std::string message;
  };
  const std::string undirected_level =
      "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should canonicalise to "
      "Right or Left";
  const Case cases[] = {
      {"not required", {{var("x")}, {}, {0}, false}, true, false, "MultiwayJoin v0 requires factorize_required=true"},
      {"outer row", {{var("x")}, {}, {0}, true}, true, false,
       "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip subtrees referenced from "
       "Argument"},
      // Checked before the unlabelled first variable could be noticed.
      {"ordering", {{var("x", std::nullopt), var("y")}, {}, {0}, true}, false, false,
       "MultiwayJoin: ordering length 1 does not match vars length 2"},
      {"undirected", {{var("x"), var("y")}, {plan::JoinEdge{{"R"}, 0, 1, plan::kEither}}, {0, 1}, true}, false, false,
       undirected_level},
      {"undirected loop", {{var("x")}, {plan::JoinEdge{{"R"}, 0, 0, plan::kEither}}, {0}, true}, false, false,
       "MultiwayJoin v0: undirected edges not supported"},
      {"no label", {{var("x", std::nullopt)}, {}, {0}, true}, false, true,
       "MultiwayJoin v0: outer variable `x` requires a label"},
      {"unconnected", {{var("x"), var("y")}, {}, {0, 1}, true}, false, false,
       "MultiwayJoin: variable `y` at level 1 has no edge to a prior variable; planner emitted an unconnected ordering"},
  };
  for (const auto& c : cases) {
    Env e(c.on_empty_graph ? empty.snap() : g.snap());
    profile::set_dump_for_testing(true);
    profile::set_stat_for_testing("Snapshot::scan_label_nodes", {});
    auto r = exec::factor::execute(plan::LogicalPlan(c.join), e.env, c.with_outer ? &outer : nullptr);
    const auto scans = profile::stats_for("Snapshot::scan_label_nodes").value_or(profile::Stat{}).count;
    profile::set_dump_for_testing(false);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(message(r.error()), c.message) << c.name;
    if (std::string_view(c.name) == "ordering") EXPECT_EQ(scans, 0u);
  }
  // No variables: one empty row, whatever the ordering says.
  Env e(g.snap());
  auto unit = exec::walker::execute_multiway_join_factor(plan::MultiwayJoin{{}, {}, {3, 4}, true}, e.env);
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->leaves.size(), 1u);
}

TEST(FactorLimits, DeadlineAndStorageTimeout) {
  Graph g;
  g.node("N", named("a"));
  g.commit();
  runtime::QueryContext past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  profile::set_dump_for_testing(true);
  profile::set_stat_for_testing("Snapshot::scan_label_nodes", {});
  auto r = run_on(g.snap(), "MATCH (n:N) RETURN n.name AS n", {}, &past, Executor::Factorized);
  const auto scans = profile::stats_for("Snapshot::scan_label_nodes").value_or(profile::Stat{}).count;
  profile::set_dump_for_testing(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExecError::Kind::Timeout);
  EXPECT_EQ(scans, 0u);
  // The join's own label scan meets the deadline in storage.
  Env e(g.snap(), &past);
  auto join = exec::walker::execute_multiway_join_factor(plan::MultiwayJoin{{var("x")}, {}, {0}, true}, e.env);
  ASSERT_FALSE(join.has_value());
  EXPECT_EQ(join.error().to_string(), "query exceeded the configured timeout");
}

TEST(FactorLimits, ExpansionHeldAgainstTheMemoryBudget) {
  Graph g;
  NodeId hub = g.node("H", named("h"));
  for (int i = 0; i < 3000; ++i) g.edge("T", hub, g.node("N", PropertyMap{{"name", Value::str("node " + std::to_string(i))}}));
  g.commit();
  runtime::QueryContext budget;
  budget.memory_budget = 65536;
  auto r = run_on(g.snap(), "MATCH (h:H)-[:T]->(n) RETURN count(n.name) AS c", {}, &budget, Executor::Factorized);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExecError::Kind::MemoryBudget);
  budget.memory_budget = 64u << 20;
  budget.memory_held = 0;
  EXPECT_EQ(lines(run_on(g.snap(), "MATCH (h:H)-[:T]->(n) RETURN count(n.name) AS c", {}, &budget, Executor::Factorized)),
            (Lines{"c=Integer(3000)"}));
}

}  // namespace
}  // namespace velk::walker_test
