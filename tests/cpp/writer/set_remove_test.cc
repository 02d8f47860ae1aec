#include "writer_fixture.h"

namespace velk::writer_test {
namespace {

class SetRemoveTest : public WriterFixture {};

TEST_F(SetRemoveTest, NotNullDeclarationsRefuseNullAndRemoval) {
  declare("Person", "email", /*unique=*/false, /*nullable=*/false);
  open();
  commit("CREATE (:Person {email: 'a', age: 1})");
  struct Case {
    const char* query;
    const char* message;
  };
  const Case cases[] = {
      {"MATCH (n:Person) SET n.email = null",
       "constraint violation: Person.email is declared NOT NULL and cannot be set to null (not-null constraint)"},
      {"MATCH (n:Person) REMOVE n.email",
       "constraint violation: Person.email is declared NOT NULL and cannot be removed (not-null constraint)"},
      {"MATCH (n:Person) SET n = {age: 2}",
       "constraint violation: Person.email is declared NOT NULL but is missing (not-null constraint)"},
      {"CREATE (n:Other) SET n:Person",
       "constraint violation: Person.email is declared NOT NULL but is missing (not-null constraint)"},
      {"CREATE (n:Person {email: null})",
       "constraint violation: Person.email is declared NOT NULL but was set to null (not-null constraint)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.query), c.message) << c.query;
  // Without a declaration SET of NULL stores NULL.
  commit("MATCH (n:Person) SET n.age = null");
  auto live = nodes("Person");
  ASSERT_EQ(live.size(), 1u);
  ASSERT_NE(live[0].properties.get("age"), nullptr);
  EXPECT_TRUE(live[0].properties.get("age")->is_null());
}

TEST_F(SetRemoveTest, LabelsAreCountedOnce) {
  open();
  auto rows = run("CREATE (n:B) SET n:A:A SET n:B RETURN n");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(stats_.labels_changed, 1u);
  EXPECT_EQ(node_of((*rows)[0], "n").labels, (std::vector<std::string>{"A", "B"}));
  rows = run("MATCH (n:A) REMOVE n:A:Absent RETURN n");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(stats_.labels_changed, 1u);
  EXPECT_TRUE(nodes("A").empty());
  EXPECT_EQ(nodes("B").size(), 1u);
}

TEST_F(SetRemoveTest, TargetErrors) {
  open();
  struct Case {
    const char* query;
    const char* message;
  };
  const Case cases[] = {
      {"CREATE (n:A) WITH n DELETE n SET n.x = 1", "runtime: SET target `n` was deleted earlier in this transaction"},
      {"CREATE (n:A) WITH n DELETE n REMOVE n.x", "runtime: SET target `n` was deleted earlier in this transaction"},
      {"WITH 1 AS x SET x.p = 1", "runtime: SET target `x` must be a Node or Relationship, got INTEGER"},
      {"WITH 1 AS x REMOVE x.p", "runtime: REMOVE target `x` must be a Node or Relationship, got Some(Integer(1))"},
      {"CREATE (n:A) SET n = 5", "runtime: SET n = requires a map, node, or relationship, got INTEGER"},
      {"CREATE (n:A) SET n.tags = [n]",
       "runtime: property value at `[n]` is NODE — only scalars, lists, and string-keyed maps are storable"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.query), c.message) << c.query;
  EXPECT_FALSE(session_->has_pending());
  // A NULL target (an OPTIONAL MATCH that found nothing) changes nothing.
  for (const char* q : {"WITH null AS m SET m:L", "WITH null AS m SET m.x = 1, m += {y: 2}",
                        "WITH null AS m REMOVE m.x, m:L"}) {
    auto rows = run(q);
    EXPECT_TRUE(rows.has_value()) << q << ": " << rows.error().to_string();
  }
  EXPECT_FALSE(session_->has_pending());
}

TEST_F(SetRemoveTest, MapAssignment) {
  open();
  auto rows = run("CREATE (n:A {a: 1, b: 2}) SET n += null SET n += {a: null, c: 3} RETURN n");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(stats_.properties_set, 2u);
  const auto& n = node_of((*rows)[0], "n");
  EXPECT_FALSE(n.properties.contains("a"));
  EXPECT_EQ(*n.properties.get("b")->as_integer(), 2);
  EXPECT_EQ(*n.properties.get("c")->as_integer(), 3);
  // The staged node, read back, is what the row shows.
  auto live = nodes("A");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].properties, (PropertyMap{{"b", Value::i64(2)}, {"c", Value::i64(3)}}));
  // SET n += null does nothing, even with n unbound.
  auto null_expr = *parser::parse_expression_text("null");
  auto same = writer::execute_set_map("n", false, null_expr, Row{}, *session_, {}, stats_);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->empty());
}

TEST_F(SetRemoveTest, RelationshipPropertiesAndSecondItemSeesFirst) {
  open();
  auto rows = run("CREATE (a:A)-[r:T {w: 1}]->(b:B) SET r.w = 2, r.v = r.w + 1 RETURN r");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  auto stored = edges("T");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].properties, (PropertyMap{{"v", Value::i64(3)}, {"w", Value::i64(2)}}));
}

}  // namespace
}  // namespace velk::writer_test
