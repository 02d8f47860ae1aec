// Structure of plans: children, names, writes, copies, equality and the
// predicate / variable helpers.
#include <gtest/gtest.h>

#include "plan_test_util.h"
#include "query/plan/expr_util.h"
#include "query/plan/predicates.h"

namespace velk::plan {
namespace {

using ast::Span;

LogicalPlan scan(const char* v) { return LogicalPlan(NodeScan{std::nullopt, v, {}, std::nullopt}); }

Expr parse_expr(std::string_view text) {
  auto e = parser::parse_expression_text(text);
  EXPECT_TRUE(e) << text;
  return std::move(*e);
}

TEST(LogicalPlanStructure, ChildrenInFixedOrder) {
  for (const LogicalPlan& leaf :
       {scan("n"), LogicalPlan(Empty{}), LogicalPlan(Argument{{"a"}}), LogicalPlan(MultiwayJoin{}),
        LogicalPlan(EdgeTypeCount{{"T"}, "c"}), LogicalPlan(VectorSearch{}), LogicalPlan(CallProcedure{})}) {
    EXPECT_TRUE(leaf.children().empty()) << leaf.name();
  }
  LogicalPlan join(HashJoin{box(scan("l")), box(scan("r")), {}, std::nullopt});
  ASSERT_EQ(join.children().size(), 2u);
  EXPECT_EQ(join.children()[0]->as<NodeScan>()->variable, "l");
  EXPECT_EQ(join.children()[1]->as<NodeScan>()->variable, "r");

  LogicalPlan each(Foreach{box(scan("in")), "x", Expr(), box(LogicalPlan(Argument{{"x"}}))});
  ASSERT_EQ(each.children().size(), 2u);
  EXPECT_NE(each.children()[0]->as<NodeScan>(), nullptr);
  EXPECT_NE(each.children()[1]->as<Argument>(), nullptr);

  LogicalPlan semi(SemiApply{box(scan("in")), box(LogicalPlan(Argument{{"a"}})), false});
  EXPECT_NE(semi.children()[1]->as<Argument>(), nullptr);
}

TEST(LogicalPlanStructure, OperatorNames) {
  struct Case {
    LogicalPlan plan;
    const char* name;
  };
  Expand opt;
  opt.input = box(scan("a"));
  opt.optional = true;
  std::vector<Case> cases = {
      {LogicalPlan(Expand{box(scan("a"))}), "Expand"},
      {LogicalPlan(opt), "OptionalExpand"},
      {LogicalPlan(Project{box(scan("a")), {}, true, true}), "ProjectDistinct"},
      {LogicalPlan(Union{box(scan("a")), box(scan("b")), false}), "Union"},
      {LogicalPlan(Union{box(scan("a")), box(scan("b")), true}), "UnionAll"},
      {LogicalPlan(HashSemiJoin{box(scan("a")), box(scan("b")), {}, std::nullopt, true}), "AntiHashSemiJoin"},
      {LogicalPlan(SemiApply{box(scan("a")), box(scan("b")), true}), "AntiSemiApply"},
      {LogicalPlan(Delete{box(scan("a")), {}, false}), "Delete"},
      {LogicalPlan(Delete{box(scan("a")), {}, true}), "DetachDelete"},
      {LogicalPlan(CallProcedure{}), "CallProcedure"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.plan.name(), c.name);
}

TEST(LogicalPlanStructure, ContainsWrites) {
  LogicalPlan del(Delete{box(scan("n")), {}, false});
  EXPECT_TRUE(LogicalPlan(Filter{box(del), Expr()}).contains_writes());
  EXPECT_FALSE(LogicalPlan(Empty{}).contains_writes());
  EXPECT_FALSE(LogicalPlan(Filter{box(scan("n")), Expr()}).contains_writes());
  // A write that only happens inside a correlated subplan still counts.
  LogicalPlan semi(SemiApply{box(scan("n")), box(LogicalPlan(Create{box(LogicalPlan(Argument{{"n"}})), {}})), false});
  EXPECT_TRUE(semi.contains_writes());
  EXPECT_TRUE(LogicalPlan::child_contains_writes(box(semi)));
  // A FOREACH counts as a write whatever its body holds.
  LogicalPlan each(Foreach{box(LogicalPlan(Empty{})), "x", Expr(), box(LogicalPlan(Argument{{"x"}}))});
  EXPECT_TRUE(each.contains_writes());
}

TEST(LogicalPlanStructure, EqualityComparesEveryField) {
  auto plan = testing::lower_plan("MATCH (a)-[r:T]->(b) WHERE b.x > 1 RETURN a.name AS n ORDER BY n LIMIT 10");
  ASSERT_TRUE(plan);
  LogicalPlan copy = plan->clone();
  EXPECT_TRUE(copy.eq(*plan));

  Expand e;
  e.input = box(scan("a"));
  e.from = "a";
  e.to = "b";
  Expand o = e;
  o.optional = true;
  EXPECT_FALSE(LogicalPlan(e).eq(LogicalPlan(o)));

  EXPECT_FALSE(LogicalPlan(Project{box(scan("a")), {}, false, true}).eq(LogicalPlan(Project{box(scan("a")), {}, false, false})));
  EXPECT_FALSE(LogicalPlan(TopN{box(scan("a")), {}, RowCount::literal(0), RowCount::literal(10)})
                   .eq(LogicalPlan(TopN{box(scan("a")), {}, RowCount::literal(0), RowCount::parameter("n")})));
  // A span difference inside an expression makes plans differ.
  LogicalPlan f1(Filter{box(scan("a")), make_variable("a", Span{0, 1})});
  LogicalPlan f2(Filter{box(scan("a")), make_variable("a", Span{5, 6})});
  EXPECT_FALSE(f1.eq(f2));
  // The copy is deep: changing it leaves the source alone.
  copy.children_mut()[0]->children_mut()[0]->node = Empty{};
  EXPECT_FALSE(copy.eq(*plan));
  EXPECT_TRUE(plan->clone().eq(*plan));
}

TEST(LogicalPlanStructure, BoundVariables) {
  auto bound = [](const LogicalPlan& p) {
    VarSet s;
    p.bound_variables(s);
    return s;
  };
  ProjectionItem name{parse_expr("n.name"), "name"};
  EXPECT_EQ(bound(LogicalPlan(Project{box(scan("n")), {name}, false, false})), (VarSet{"n", "name"}));
  EXPECT_EQ(bound(LogicalPlan(Project{box(scan("n")), {name}, false, true})), (VarSet{"name"}));
  LogicalPlan left(Project{box(scan("x")), {{parse_expr("1"), "a"}, {parse_expr("1"), "b"}}, false, true});
  LogicalPlan right(Project{box(scan("x")), {{parse_expr("1"), "a"}, {parse_expr("1"), "c"}}, false, true});
  EXPECT_EQ(bound(LogicalPlan(Union{box(left), box(right), false})), (VarSet{"a"}));
  LogicalPlan agg(Aggregate{box(scan("n")), {GroupingKey{parse_expr("n.city"), "city"}},
                            {AggregateItem{"c", AggregateCall{AggregateCall::Count{}}}}});
  EXPECT_EQ(bound(agg), (VarSet{"c", "city"}));
  auto expand = testing::lower_plan("MATCH p = (a)-[r*1..2]->(b)");
  ASSERT_TRUE(expand);
  EXPECT_EQ(bound(*expand), (VarSet{"a", "b", "p", "r"}));
  EXPECT_TRUE(bound(LogicalPlan(DiscardResult{box(scan("n"))})).empty());
}

TEST(Predicates, ConjunctsAndConjoin) {
  std::vector<Expr> parts;
  split_conjuncts(parse_expr("a AND (b OR c)"), parts);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].to_string(), "(b OR c)");
  parts.clear();
  split_conjuncts(parse_expr("a AND (b AND c) AND d"), parts);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2].to_string(), "c");

  EXPECT_FALSE(conjoin({}).has_value());
  Expr single = make_variable("a", Span{2, 3});
  EXPECT_EQ(*conjoin({single}), single);

  auto joined = conjoin({make_variable("a", Span{0, 1}), make_variable("b", Span{6, 7}), make_variable("c", Span{12, 13})});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->to_string(), "((a AND b) AND c)");
  EXPECT_EQ(joined->span, (Span{0, 13}));
  EXPECT_EQ(joined->as<ast::BinaryExpr>()->lhs->span, (Span{0, 7}));
}

TEST(Predicates, MentionedVariablesAndPartition) {
  VarSet m;
  mentioned_variables(parse_expr("[x IN n.list WHERE x > m.v]"), m);
  EXPECT_EQ(m, (VarSet{"m", "n", "x"}));
  VarSet p;
  mentioned_variables(parse_expr("exists((a)-[r]->(:B {k: c.k}))"), p);
  EXPECT_EQ(p, (VarSet{"a", "c", "r"}));

  std::vector<Expr> cs;
  cs.push_back(parse_expr("n.age > 3"));
  cs.push_back(parse_expr("$p = 1"));
  cs.push_back(parse_expr("m.x = 1"));
  auto [none, some] = partition_conjuncts_by_variables(std::move(cs), VarSet{"n"});
  ASSERT_EQ(none.size(), 2u);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].to_string(), "(n.age > 3)");
  EXPECT_EQ(none[1].to_string(), "(m.x = 1)");
  EXPECT_TRUE(is_subset(VarSet{}, VarSet{"a"}));
  EXPECT_FALSE(is_subset(VarSet{"a", "b"}, VarSet{"a"}));
}

TEST(Aggregates, Recognition) {
  auto call = [](const char* text) { return lower::aggregate_call(parse_expr(text)); };
  for (const char* text : {"count(*)", "count()", "COUNT(*)"}) {
    auto c = call(text);
    ASSERT_TRUE(c && *c) << text;
    const auto* count = std::get_if<AggregateCall::Count>(&(*c)->kind);
    ASSERT_NE(count, nullptr) << text;
    EXPECT_FALSE(count->expr.has_value()) << text;
  }
  auto distinct = call("count(DISTINCT n)");
  EXPECT_TRUE(std::get<AggregateCall::Count>((*distinct)->kind).distinct);
  auto max = call("max(DISTINCT n.x)");
  ASSERT_TRUE(max && *max);
  EXPECT_EQ(std::get<AggregateCall::Max>((*max)->kind).expr.to_string(), "n.x");
  auto pct = call("percentileDisc(n.x, 0.5)");
  ASSERT_TRUE(pct && *pct);
  EXPECT_FALSE(std::get<AggregateCall::Percentile>((*pct)->kind).continuous);
  auto sd = call("stDevP(n.x)");
  EXPECT_TRUE(std::get<AggregateCall::StDev>((*sd)->kind).population);
  auto nested = call("sum(count(n))");
  EXPECT_EQ(std::get<AggregateCall::Sum>((*nested)->kind).expr.to_string(), "count(n)");
  auto other = call("db.count(n)");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

TEST(Aggregates, SplitAndDependence) {
  std::vector<AggregateItem> aggs;
  // The list of a comprehension is read once per group; its body per element.
  auto out = lower::split_aggregates(parse_expr("[x IN collect(n.x) WHERE x > 0 | x] + {k: count(*)}.k"), aggs);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->to_string(), "([x IN __agg0 WHERE (x > 0) | x] + {k: __agg1}.k)");
  EXPECT_EQ(aggs.size(), 2u);
  EXPECT_TRUE(lower::references_aggregate(*out));
  EXPECT_TRUE(lower::references_aggregate(parse_expr("reduce(s = __agg0, x IN [] | s)")));
  aggs.clear();
  EXPECT_FALSE(lower::split_aggregates(parse_expr("[x IN list | sum(x)]"), aggs));
  EXPECT_TRUE(lower::references_aggregate(parse_expr("__agg0 + 1")));
  EXPECT_TRUE(lower::references_aggregate(parse_expr("{a: __agg3}")));
  EXPECT_FALSE(lower::references_aggregate(parse_expr("__ag + 1")));
  EXPECT_TRUE(lower::references_aggregate(parse_expr("[x IN __agg0 | x]")));
  EXPECT_FALSE(lower::references_aggregate(parse_expr("[x IN list | __agg0]")));
}

}  // namespace
}  // namespace velk::plan
