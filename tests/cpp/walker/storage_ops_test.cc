// Lookups by id, by property value and tuple, and relationship type counts,
// on hand-built plans over a small graph.

#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

plan::LogicalPlan unwind(std::string_view list) {
  return lower(std::string("UNWIND ") + std::string(list) + " AS v RETURN v");
}

ast::Expr var(const std::string& name) { return ast::Expr(ast::Variable{ast::Ident{name, {}, false}}, {}); }

class StorageOps : public ::testing::Test {
 protected:
  void SetUp() override {
    a = g.node("N", PropertyMap{{"name", Value::str("a")}, {"p", Value::str("a")}, {"q", Value::i64(1)}});
    b = g.node("N", PropertyMap{{"name", Value::str("b")}, {"p", Value::str("b")}, {"q", Value::i64(2)}});
    c = g.node("N", PropertyMap{{"name", Value::str("c")}, {"p", Value::i64(1)}, {"q", Value::i64(1)}});
    d = g.node("M", PropertyMap{{"name", Value::str("d")}, {"p", Value::f64(2.0)}});
    g.edge("R", a, b);
    g.edge("R", b, c);
    g.edge("S", a, c);
    g.commit();
  }
  ExecResult<std::vector<Row>> exec(plan::LogicalPlan p, const Params& params = {}) {
    return exec::walker::execute(p, g.snap(), params);
  }
  Graph g;
  NodeId a, b, c, d;
};

TEST_F(StorageOps, NodeByIdDropsMissesAndRejectsBadIds) {
  Params p;
  p.insert("id", RuntimeValue::string(fmt::format("{}", b)));
  p.insert("gone", RuntimeValue::string(fmt::format("{}", make_id(999))));
  p.insert("bad", RuntimeValue::string("abc"));
  p.insert("num", RuntimeValue::integer(42));
  EXPECT_EQ(lines(run(g, "MATCH (n:N {_id: $id}) RETURN n.name AS n", p)), (Lines{"n=String(\"b\")"}));
  EXPECT_EQ(lines(run(g, "MATCH (n:M {_id: $id}) RETURN n.name AS n", p)), Lines{});
  EXPECT_EQ(lines(run(g, "MATCH (n:N {_id: $gone}) RETURN n", p)), Lines{});
  EXPECT_NE(error_text(run(g, "MATCH (n:N {_id: $bad}) RETURN n", p)).find("invalid NodeId `abc`: "), std::string::npos);
  EXPECT_NE(error_text(run(g, "MATCH (n:N {_id: $num}) RETURN n", p)).find("NodeId must be a UUID string or Node, got INTEGER"),
            std::string::npos);
}

TEST_F(StorageOps, PropertyValueLookupKeepsRowOrderAcrossBatchedAndSingleLookups) {
  plan::NodeByPropertyValue lookup{plan::box(unwind("['b', 1, 'a', 2, 'zz', null]")), "", "n", "p", var("v"), false};
  EXPECT_EQ(lines(exec(plan::LogicalPlan(plan::Project{
                plan::box(plan::LogicalPlan(lookup)),
                {plan::ProjectionItem{lower("WITH 1 AS n RETURN n.name AS x").as<plan::Project>()->items[0].expr, "x"}},
                false, true}))),
            (Lines{"x=String(\"b\")", "x=String(\"c\")", "x=String(\"a\")", "x=String(\"d\")"}));
  lookup.label = "N";
  lookup.multiple = true;
  auto labelled = exec(plan::LogicalPlan(lookup));
  ASSERT_TRUE(labelled.has_value());
  EXPECT_EQ(labelled->size(), 3u);  // b, c (1 = 1), a; the M node is not of the label
}

TEST_F(StorageOps, PropertyTupleAndEdgeTypeCounts) {
  plan::NodeByPropertyTuple tuple{plan::box(plan::LogicalPlan(plan::Empty{})), "N", "n", {"p", "q"},
                                  {lower("RETURN 1 AS x").as<plan::Project>()->items[0].expr,
                                   lower("RETURN 1.0 AS x").as<plan::Project>()->items[0].expr}};
  auto rows = exec(plan::LogicalPlan(tuple));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).get("n")->as_node()->id, c);

  EXPECT_EQ(lines(exec(plan::LogicalPlan(plan::EdgeTypeCount{{"R", "S"}, "n"}))), (Lines{"n=Integer(3)"}));
  EXPECT_EQ(lines(exec(plan::LogicalPlan(plan::EdgeTypeCount{{"X"}, "n"}))), (Lines{"n=Integer(0)"}));
}

TEST_F(StorageOps, LimitedManyNodeLookupStopsStartingRows) {
  plan::NodeByPropertyValue lookup{plan::box(unwind("[1, 'a', null, 'b']")), "N", "n", "q", var("v"), true};
  lookup.property = "p";
  plan::TopN top{plan::box(plan::LogicalPlan(lookup)), {}, plan::RowCount::literal(0), plan::RowCount::literal(2)};
  auto rows = exec(plan::LogicalPlan(top));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).get("n")->as_node()->id, c);
  EXPECT_EQ(rows->at(1).get("n")->as_node()->id, a);
}

}  // namespace
}  // namespace velk::walker_test
