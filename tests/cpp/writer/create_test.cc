#include <string>

#include "writer_fixture.h"

namespace velk::writer_test {
namespace {

class CreateTest : public WriterFixture {};

TEST_F(CreateTest, BoundVariableCreatesNothingAndKeepsBinding) {
  open();
  auto rows = run("WITH 5 AS n CREATE (n) RETURN n");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].get("n")->as_integer(), 5);
  EXPECT_EQ(stats_.nodes_created, 0u);
  EXPECT_TRUE(nodes().empty());
}

TEST_F(CreateTest, ExplicitIdConflictsWithStagedNodeButNotWithDeletedOne) {
  open();
  const std::string id = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  Params params{{"id", RuntimeValue::string(id)}};
  EXPECT_EQ(error_of("CREATE (a:X {_id: $id}) CREATE (b:X {_id: $id})", params),
            "constraint violation: CREATE with _id " + id + " conflicts with an existing node");
  // The failed statement left nothing behind; a deleted id may be reused.
  auto rows = run("CREATE (a:X {_id: $id}) WITH a DELETE a WITH 1 AS one CREATE (b:X {_id: $id, v: 2}) RETURN b", params);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  auto live = nodes();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id.to_string(), id);
  EXPECT_EQ(*live[0].properties.get("v"), Value::i64(2));
  // The id never becomes a stored property.
  EXPECT_FALSE(live[0].properties.contains("_id"));
}

TEST_F(CreateTest, NodeInsideAPropertyListIsRefusedWithNothingStaged) {
  open();
  ASSERT_TRUE(session_->commit_batch().has_value());
  EXPECT_EQ(error_of("CREATE (m:M) CREATE (n:N {x: [1, m]})"),
            "runtime: property value at `[1, m]` is NODE — only scalars, lists, and string-keyed maps are storable");
  auto rows = run("CREATE (m:M) WITH m CREATE (n:N {x: [1, m]})");
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(nodes("N").empty());
}

TEST_F(CreateTest, IncomingRelationshipIsStagedFromTailToHead) {
  open();
  auto rows = commit("CREATE (a:P {k: 'a'})<-[r:T {w: 1}]-(b:P {k: 'b'}) RETURN a, b, r");
  ASSERT_EQ(rows.size(), 1u);
  const auto& a = node_of(rows[0], "a");
  const auto& b = node_of(rows[0], "b");
  auto stored = edges("T");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].src, b.id);
  EXPECT_EQ(stored[0].dst, a.id);
  EXPECT_EQ(*stored[0].properties.get("w"), Value::i64(1));
  const exec::RelValue* r = rows[0].get("r")->as_rel();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->src, b.id);
  EXPECT_EQ(stats_.nodes_created, 2u);
  EXPECT_EQ(stats_.relationships_created, 1u);
}

TEST_F(CreateTest, RelationshipErrors) {
  open();
  struct Case {
    const char* query;
    const char* message;
  };
  const Case cases[] = {
      {"CREATE (a:A)-[:T {_id: 1}]->(b:B)", "runtime: _id is not valid on a relationship CREATE"},
      {"CREATE (a:A)-[:T $p]->(b:B)", "runtime: _id is not valid on a relationship CREATE"},
      {"WITH null AS a CREATE (a)-[:T]->(b:B)", "runtime: CREATE/MERGE source/target `a` must be a Node, got NULL"},
      {"CREATE (a:A) WITH a DELETE a WITH a CREATE (a)-[:T]->(b:B)",
       "runtime: CREATE/MERGE source/target `a` was deleted earlier in this transaction"},
  };
  Params params{{"p", RuntimeValue::map(exec::ValueMap{{"_id", RuntimeValue::integer(1)}})}};
  for (const Case& c : cases) EXPECT_EQ(error_of(c.query, params), c.message) << c.query;
  EXPECT_TRUE(edges("T").empty());
}

TEST_F(CreateTest, LabelsAndPropertySourcesCombine) {
  open();
  // CREATE (n:B:A:B $props {a: 1}): the entry overrides the map's `a`.
  auto expr = [](std::string_view text) { return *parser::parse_expression_text(text); };
  plan::CreateItem item{plan::CreateItem::Node{"n", {"B", "A", "B"}, {{"a", expr("1")}}, expr("$props")}};
  Params params{{"props", RuntimeValue::map(exec::ValueMap{{"a", RuntimeValue::integer(9)},
                                                           {"b", RuntimeValue::string("x")}})}};
  auto row = writer::execute_create(std::span(&item, 1), Row{}, *session_, params, stats_);
  ASSERT_TRUE(row.has_value()) << row.error().to_string();
  EXPECT_EQ(node_of(*row, "n").labels, (std::vector<std::string>{"A", "B"}));
  auto live = nodes("A");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].labels.size(), 2u);
  EXPECT_EQ(*live[0].properties.get("a"), Value::i64(1));
  EXPECT_EQ(*live[0].properties.get("b"), Value::str("x"));
}

TEST_F(CreateTest, UniquePropertyConflictsWithStagedAndCommittedNodes) {
  declare("Person", "email", /*unique=*/true);
  open();
  commit("CREATE (:Person {email: 'a@x'})");
  EXPECT_EQ(error_of("CREATE (:Person {email: 'a@x'})"),
            "constraint violation: Person.email = Str(\"a@x\") already exists (unique constraint)");
  EXPECT_EQ(error_of("CREATE (:Person {email: 'b@x'}) CREATE (:Person {email: 'b@x'})"),
            "constraint violation: Person.email = Str(\"b@x\") already exists (unique constraint)");
  EXPECT_EQ(nodes("Person").size(), 1u);
  // A deleted holder frees the value within the same statement.
  auto rows = run("MATCH (p:Person {email: 'a@x'}) DELETE p WITH 1 AS one CREATE (:Person {email: 'a@x'})");
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
}

TEST_F(CreateTest, EmptyLabelOrTypeIsRefusedBeforeAnythingIsMatchedOrStaged) {
  open();
  commit("CREATE (:A {k: 1})");
  // Reads take the empty label as "any": a MERGE would find the :A node.
  plan::CreateItem node{plan::CreateItem::Node{"n", {"A", ""}, {}, std::nullopt}};
  auto created = writer::execute_create(std::span(&node, 1), Row{}, *session_, {}, stats_);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().to_string(), "runtime: a node label cannot be empty");
  plan::CreateItem any{plan::CreateItem::Node{"n", {""}, {}, std::nullopt}};
  auto merged = writer::execute_merge_clause(std::span(&any, 1), {}, {}, Row{}, *session_, {}, stats_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().to_string(), "runtime: a node label cannot be empty");

  auto rows = run("CREATE (a:A), (b:A) RETURN a, b");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  plan::CreateItem rel{plan::CreateItem::Relationship{"", "a", "b", {}, std::nullopt, std::nullopt, plan::kOutgoing}};
  auto edge = writer::execute_create(std::span(&rel, 1), (*rows)[0], *session_, {}, stats_);
  ASSERT_FALSE(edge.has_value());
  EXPECT_EQ(edge.error().to_string(), "runtime: a relationship type cannot be empty");
  EXPECT_EQ(stats_.relationships_created, 0u);
}

TEST_F(CreateTest, ALongConflictingValueIsQuotedClipped) {
  declare("Person", "email", /*unique=*/true);
  open();
  Params params{{"e", RuntimeValue::string(std::string(1000, 'e'))}};
  ASSERT_TRUE(run("CREATE (:Person {email: $e})", params).has_value());
  EXPECT_EQ(error_of("CREATE (:Person {email: $e})", params),
            "constraint violation: Person.email = Str(\"" + std::string(195, 'e') + "... already exists (unique constraint)");
}

}  // namespace
}  // namespace velk::writer_test
