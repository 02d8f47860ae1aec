#include "writer_fixture.h"

namespace velk::writer_test {
namespace {

class MergeTest : public WriterFixture {};

TEST_F(MergeTest, CreatesWithOnCreateThenMatchesWithOnMatch) {
  declare("Person", "name", /*unique=*/true);
  open();
  const char* query = "MERGE (n:Person {name: 'a'}) ON CREATE SET n.created = true ON MATCH SET n.matched = true RETURN n";
  auto first = commit(query);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(node_of(first[0], "n").properties.contains("created"));
  EXPECT_EQ(stats_.nodes_created, 1u);
  auto second = commit(query);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(node_of(second[0], "n").properties.contains("matched"));
  EXPECT_EQ(stats_.nodes_created, 0u);
  auto live = nodes("Person");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0].properties.contains("created"));
  EXPECT_TRUE(live[0].properties.contains("matched"));
}

TEST_F(MergeTest, IntegerPatternMatchesStoredFloatAndDuplicatesAllMatch) {
  open();
  commit("CREATE (:P {age: 30.0, extra: 1}), (:P {age: 30}), (:P {age: 31})");
  auto rows = run("MERGE (n:P {age: 30}) ON MATCH SET n.seen = true RETURN n");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(stats_.nodes_created, 0u);
  EXPECT_EQ(stats_.properties_set, 2u);
}

TEST_F(MergeTest, Relationships) {
  open();
  commit("CREATE (:A {k: 1}), (:B {k: 2}), (:X {k: 1}), (:Y {k: 1})");
  // Both nodes exist but no R joins them: the whole pattern is created.
  commit("MERGE (a:A {k: 1})-[:R]->(b:B {k: 2})");
  EXPECT_EQ(stats_.nodes_created, 2u);
  EXPECT_EQ(edges("R").size(), 1u);
  EXPECT_EQ(nodes("A").size(), 2u);
  // Between bound endpoints the incoming form probes (S, y, x).
  commit("MATCH (x:X), (y:Y) MERGE (x)<-[:S]-(y)");
  EXPECT_EQ(stats_.relationships_created, 1u);
  auto rows = run("MATCH (x:X), (y:Y) MERGE (x)<-[s:S]-(y) RETURN s");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(stats_.relationships_created, 0u);
  auto s = edges("S");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].src, nodes("Y")[0].id);
  EXPECT_EQ(error_of("MERGE (a:A)-[r:R {_id: 1}]->(b:B)"), "runtime: _id is not valid on a relationship MERGE");
}

TEST_F(MergeTest, UndirectedRelationshipIsRefused) {
  open();
  commit("CREATE (:A {k: 1})");
  auto rows = run("MATCH (a:A) RETURN a");
  ASSERT_TRUE(rows.has_value() && rows->size() == 1u);
  // MERGE (a)-[:R]-(b:B): lowering refuses it too, so the pattern is built here.
  std::vector<plan::CreateItem> pattern{
      plan::CreateItem{plan::CreateItem::Node{"b", {"B"}, {}, std::nullopt}},
      plan::CreateItem{plan::CreateItem::Relationship{"R", "a", "b", {}, std::nullopt, std::nullopt, plan::kEither}}};
  auto merged = writer::execute_merge_clause(pattern, {}, {}, (*rows)[0], *session_, {}, stats_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().to_string(), "runtime: MERGE relationship must be directed");
}

class ForeachTest : public WriterFixture {};

TEST_F(ForeachTest, ListsNullAndErrors) {
  open();
  commit("FOREACH (x IN null | CREATE (:N))");
  EXPECT_TRUE(nodes("N").empty());
  EXPECT_EQ(error_of("FOREACH (x IN 5 | CREATE (:N))"), "runtime: FOREACH requires a list; got INTEGER");
  commit("FOREACH (x IN [1, 2, 3] | CREATE (:N {v: x}))");
  auto live = nodes("N");
  ASSERT_EQ(live.size(), 3u);
  commit("FOREACH (xs IN [[1, 2], [3]] | FOREACH (y IN xs | CREATE (:P {v: y})))");
  EXPECT_EQ(nodes("P").size(), 3u);
}

TEST_F(ForeachTest, OuterBindingsCarryFromElementToElement) {
  open();
  auto rows = run("CREATE (n:C {c: 0}) FOREACH (x IN [1, 2] | SET n.c = n.c + x) RETURN n");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(*node_of((*rows)[0], "n").properties.get("c")->as_integer(), 0);  // the outer row is unchanged
  auto live = nodes("C");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(*live[0].properties.get("c"), Value::i64(3));
}

TEST_F(ForeachTest, ReadOperatorInBodyIsRefused) {
  open();
  plan::LogicalPlan body{plan::NodeScan{std::string("A"), "a", {}, std::nullopt}};
  auto list = *parser::parse_expression_text("[1]");
  auto result = writer::execute_foreach("x", list, body, Row{}, *session_, {}, stats_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "runtime: operator `NodeScan` is not allowed in a FOREACH body");
}

}  // namespace
}  // namespace velk::writer_test
