// Plan analyses and the decorrelation helpers.
#include <gtest/gtest.h>

#include "plan_test_util.h"
#include "query/plan/analyses.h"

namespace velk::plan {
namespace {

LogicalPlan lowered(const char* text) {
  auto p = testing::lower_plan(text);
  EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().to_string());
  return p ? std::move(*p) : LogicalPlan();
}

TEST(Analyses, ReferencedVariablesOfDeleteTargets) {
  ExecContext bare = build_exec_context(lowered("MATCH (a)-[r]->(b) DELETE r"));
  EXPECT_TRUE(bare.referenced_variables_on.count("r"));
  EXPECT_FALSE(bare.referenced_variables_off.count("r"));
  ExecContext call = build_exec_context(lowered("MATCH (a)-[r]->(b) DELETE head([r])"));
  EXPECT_TRUE(call.referenced_variables_on.count("r"));
  EXPECT_TRUE(call.referenced_variables_off.count("r"));
  // Variables that operators only bind are not references.
  ExecContext read = build_exec_context(lowered("MATCH (a)-[r]->(b) WHERE b.x > 1 RETURN a"));
  EXPECT_EQ(read.referenced_variables_on, (VarSet{"a", "b"}));
}

TEST(Analyses, ProcedureNodesReadOnlyForTheirIds) {
  const std::string call = "CALL search.vector({label: 'D', property: 'v', query: $q, k: 3}) YIELD node, score ";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"RETURN id(node) AS id, score", true},
      {"RETURN elementId(node) AS id, node._id AS key ORDER BY score DESC LIMIT 2", true},
      {"RETURN DISTINCT ID(node) AS id ORDER BY id", true},
      {"RETURN node", false},
      {"RETURN node.name AS name", false},
      {"RETURN id(node) AS id, labels(node) AS labels", false},
      {"WITH node, score WHERE node.x > 1 RETURN id(node) AS id", false},
      {"RETURN id(node) AS id ORDER BY node.rank", false},
      {"RETURN id(node) AS id, [(node)-->() | 1] AS out", false},
      {"WITH node RETURN id(node) AS id", false},
      // No projection cuts the node off: the rows carry it whole.
      {"", false},
  };
  for (const auto& [tail, id_only] : cases) {
    const std::string text = call + tail;
    const ExecContext ctx = build_exec_context(lowered(text.c_str()));
    EXPECT_EQ(ctx.id_only_variables.contains("node"), id_only) << text;
  }
}

TEST(Analyses, IdentityOnlyVariables) {
  // Whether `b` is named but read for its identity alone.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"MATCH (a)-[:T]->(b) RETURN count(b) AS n", true},
      {"MATCH (a)-[:T]->(b) RETURN count(DISTINCT b) AS n", true},
      {"MATCH (a)-[:T]->(b:L) RETURN count(b) AS n, id(b) AS i, b._id AS j", true},
      {"MATCH (a)-[:T]->(b) WHERE b IS NOT NULL RETURN elementId(b) AS e", true},
      {"MATCH (a)-[:T]->(b) RETURN count(b.age) AS n", false},
      {"MATCH (a)-[:T]->(b) RETURN count(b) AS n, collect(b) AS c", false},
      {"MATCH (a)-[:T]->(b) RETURN b", false},
      {"MATCH (a)-[:T]->(b) WHERE b:L RETURN count(b) AS n", false},
      {"MATCH (a)-[:T]->(b) RETURN count(b) AS n, labels(b) AS l", false},
      {"MATCH (a)-[:T]->(b) WITH b RETURN count(b) AS n", false},
      // A pattern from it needs its id; one reading it, more.
      {"MATCH (a)-[:T]->(b) RETURN count(b) AS n, exists((b)-[:T]->()) AS e", true},
      {"MATCH (a)-[:T]->(b) RETURN count(b) AS n, [(b)-[:T]->(c) | b.x] AS xs", false},
      {"MATCH (a)-[:T]->(b) SET a.w = 1 RETURN count(b) AS n", false},
      {"MATCH (a)-[:T]->(b) RETURN count(a) AS n", false},
  };
  for (const auto& [query, identity_only] : cases) {
    const ExecContext ctx = build_exec_context(lowered(query));
    EXPECT_EQ(ctx.identity_only_variables.contains("b"), identity_only) << query;
  }
}

TEST(Analyses, WriteOperatorFlag) {
  struct Case {
    const char* query;
    bool node_write;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (a)-[r]->(b) SET r.w = 1", false},
           {"MATCH ()-[r]->() DELETE r", false},
           {"MATCH (a), (b) CREATE (a)-[:T]->(b)", false},
           {"MATCH (a)-[r]->() REMOVE r.w", false},
           {"MATCH (a) SET a.w = 1", true},
           {"MATCH (a) SET a:L", true},
           {"MATCH (a)-[r]->() SET r:X", true},
           {"MATCH (a)-[r]->() DETACH DELETE r", true},
           {"MATCH (a) DELETE a", true},
           {"CREATE (n:N)", true},
           {"MATCH (a), (b) MERGE (a)-[r:T]->(b) ON MATCH SET r.w = 1", false},
           {"MATCH (a), (b) MERGE (a)-[r:T]->(b) ON CREATE SET a.w = 1", true},
           {"FOREACH (x IN [1] | CREATE (n:N))", true},
           {"MATCH (n) RETURN n", false},
       }) {
    EXPECT_EQ(analyze_write_operators(lowered(c.query)), c.node_write) << c.query;
  }
}

TEST(Decorrelation, CollectArgumentsAndLabelledBindings) {
  std::vector<std::vector<std::string>> args;
  decorrelation::collect_arguments(lowered("MATCH (a:P), (b:P) WHERE (a)-->(b) AND (a)-->() RETURN a"), args);
  EXPECT_EQ(args, (std::vector<std::vector<std::string>>{{"a", "b"}, {"a"}}));

  decorrelation::LabelledBindings labels;
  decorrelation::collect_labelled_bindings(lowered("MATCH (s)-->(b:B:C) RETURN b"), labels);
  EXPECT_EQ(labels.at("b"), std::optional<std::string>("B"));
  EXPECT_EQ(labels.at("s"), std::nullopt);

  // An empty label on a property lookup means any label, so no label is recorded.
  decorrelation::LabelledBindings any;
  LogicalPlan lookup(NodeByPropertyValue{box(LogicalPlan(Empty{})), "", "v", "k", Expr(), true});
  decorrelation::collect_labelled_bindings(lookup, any);
  ASSERT_TRUE(any.count("v"));
  EXPECT_EQ(any.at("v"), std::nullopt);
}

TEST(Decorrelation, SimpleSubplansAreExactlyTheRebuildableOnes) {
  auto arg = [] { return box(LogicalPlan(Argument{{"v"}})); };
  LogicalPlan simple(Filter{box(LogicalPlan(Expand{arg(), "v", std::nullopt, std::nullopt, "w"})), Expr()});
  EXPECT_TRUE(decorrelation::is_simple_subplan(simple));
  for (const LogicalPlan& p : {LogicalPlan(Distinct{arg()}), LogicalPlan(DiscardResult{arg()}),
                               LogicalPlan(Apply{arg(), arg()}),
                               LogicalPlan(Foreach{arg(), "x", Expr(), arg()}), LogicalPlan(CallProcedure{}),
                               LogicalPlan(EdgeTypeCount{}), LogicalPlan(Filter{box(LogicalPlan(SemiApply{arg(), arg()})), Expr()})}) {
    EXPECT_FALSE(decorrelation::is_simple_subplan(p)) << p.debug();
  }
}

TEST(Decorrelation, ReplaceArgument) {
  LogicalPlan sub(Filter{box(LogicalPlan(Expand{box(LogicalPlan(Argument{{"v"}})), "v", std::nullopt, std::nullopt, "w"})),
                         Expr()});
  LogicalPlan out = decorrelation::replace_argument(sub, "v", "L");
  EXPECT_EQ(out.debug(), "Filter{NULL}(Expand{v->w}(NodeScan{v:L}))");
  LogicalPlan other(Argument{{"w"}});
  EXPECT_TRUE(decorrelation::replace_argument(other, "v", "L").eq(other));
}

TEST(Analyses, CollectVariablesReadsComprehensionParts) {
  VarSet s;
  auto e = parser::parse_expression_text("reduce(acc = 0, x IN n.list | acc + x * m.k) + [y IN q | y]");
  ASSERT_TRUE(e);
  collect_variables(*e, s);
  EXPECT_TRUE(s.count("n") && s.count("m") && s.count("q"));
}

}  // namespace
}  // namespace velk::plan
