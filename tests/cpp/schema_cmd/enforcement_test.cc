#include <gtest/gtest.h>

#include "query/exec/write/unique_node_check.h"
#include "schema_fixture.h"

namespace velk::schema_test {
namespace {

// Uniqueness declared by the commands is enforced on every write path.
class EnforcementTest : public SchemaFixture {
 protected:
  void SetUp() override {
    SchemaFixture::SetUp();
    ASSERT_EQ(ok("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE"), 1u);
    ASSERT_EQ(ok("CREATE CONSTRAINT FOR (c:City) REQUIRE (c.name, c.zip) IS UNIQUE"), 1u);
  }
  std::optional<std::string> client_check(PropertyMap p, std::string label = "Person") {
    const std::vector<std::string> labels{std::move(label)};
    return writer::check_unique_node_upserts(*session_, labels, p);
  }
};

TEST_F(EnforcementTest, CypherWritesRefuseDuplicates) {
  commit("CREATE (:Person {email: 'a'})");
  EXPECT_EQ(write_error("CREATE (:Person {email: 'a'})"),
            R"(constraint violation: Person.email = Str("a") already exists (unique constraint))");
  // A duplicate inside one statement is seen through the staged writes.
  EXPECT_NE(write_error("CREATE (:Person {email: 'b'}), (:Person {email: 'b'})").find("already exists"),
            std::string::npos);
  commit("CREATE (:Person {email: 'c'})");
  EXPECT_NE(write_error("MATCH (p:Person {email: 'c'}) SET p.email = 'a'").find("already held by another node"),
            std::string::npos);
  // Setting a node's own value again is no conflict.
  commit("MATCH (p:Person {email: 'c'}) SET p.email = 'c'");
  // MERGE matches the holder instead of creating a second one.
  commit("MERGE (:Person {email: 'a'})");
  EXPECT_EQ(Snapshot::capture(*session_).scan_label("Person")->size(), 2u);

  commit("CREATE (:City {name: 'x', zip: 1})");
  EXPECT_EQ(write_error("CREATE (:City {name: 'x', zip: 1})"),
            R"(constraint violation: (name = Str("x"), zip = I64(1)) already exists (composite unique constraint on City))");
  commit("CREATE (:City {name: 'x', zip: 1.0})");
}

TEST_F(EnforcementTest, ChecksWithNothingStagedAskThePropertyIndexes) {
  ASSERT_EQ(ok("CREATE CONSTRAINT FOR (n:Item) REQUIRE n.pid IS UNIQUE"), 1u);
  for (int i = 0; i < 3; ++i) commit(fmt::format("CREATE (:Item {{pid: {}}})", i));
  ASSERT_TRUE(session_->flush(session_->manifest().schema).has_value());
  commit("CREATE (:Item {pid: 1.0})");
  reopen();
  // The index finds the holder of 1 among the tables; 1.0 is another key.
  EXPECT_EQ(client_check(props({{"pid", Value::i64(1)}}), "Item"),
            R"(Item.pid = I64(1) already exists (unique constraint))");
  EXPECT_EQ(client_check(props({{"pid", Value::i64(9)}}), "Item"), std::nullopt);
  EXPECT_EQ(client_check(props({{"pid", Value::f64(1.0)}}), "Item"),
            R"(Item.pid = F64(1.0) already exists (unique constraint))");
  EXPECT_EQ(client_check(props({{"pid", Value::f64(2.0)}}), "Item"), std::nullopt);
  // Learnt key by key: no scan filled the constraint's table.
  auto table = session_->unique_index()->table({"Item", {"pid"}});
  ASSERT_TRUE(table.has_value());
  EXPECT_FALSE(table->complete());
  EXPECT_EQ(table->key_count(), 2u);
}

TEST_F(EnforcementTest, FailedStatementRollsTheIndexBack) {
  commit("CREATE (:Person {email: 'a'})");
  // 'b' is staged, then the statement fails on 'a': 'b' must be free again.
  EXPECT_FALSE(run("CREATE (:Person {email: 'b'}) CREATE (:Person {email: 'a'})").has_value());
  EXPECT_FALSE(session_->has_pending());
  EXPECT_EQ(client_check(props({{"email", Value::str("b")}})), std::nullopt);
  commit("CREATE (:Person {email: 'b'})");
  EXPECT_TRUE(client_check(props({{"email", Value::str("b")}})).has_value());
}

TEST_F(EnforcementTest, ClientUpsertsAndReopen) {
  upsert(1, "Person", props({{"email", Value::str("b:1")}}));
  EXPECT_EQ(client_check(props({{"email", Value::str("b:1")}})),
            R"(Person.email = Str("b:1") already exists (unique constraint))");
  // Only an equal value conflicts, not one with the same stored key text.
  EXPECT_EQ(client_check(props({{"email", Value::boolean(true)}})), std::nullopt);
  EXPECT_EQ(client_check(props({{"email", Value::null()}})), std::nullopt);
  upsert(2, "City", props({{"name", Value::str("x")}, {"zip", Value::i64(1)}}));
  EXPECT_EQ(client_check(props({{"zip", Value::i64(1)}, {"name", Value::str("x")}}), "City"),
            R"((name = Str("x"), zip = I64(1)) already exists (composite unique constraint on City))");
  commit_batch();

  reopen();
  EXPECT_TRUE(client_check(props({{"email", Value::str("b:1")}})).has_value());
  EXPECT_NE(write_error("CREATE (:Person {email: 'b:1'})").find("already exists"), std::string::npos);
  EXPECT_TRUE(client_check(props({{"name", Value::str("x")}, {"zip", Value::i64(1)}}), "City").has_value());
}

TEST_F(EnforcementTest, SchemaChangeEmptiesTheIndexAndChecksRefill) {
  commit("CREATE (:Person {email: 'a'})");
  EXPECT_TRUE(client_check(props({{"email", Value::str("a")}})).has_value());
  EXPECT_TRUE(session_->unique_index()->has_table({"Person", {"email"}}));
  EXPECT_EQ(ok("CREATE INDEX FOR (p:Person) ON (p.name)"), 1u);
  EXPECT_FALSE(session_->unique_index()->has_table({"Person", {"email"}}));
  EXPECT_TRUE(client_check(props({{"email", Value::str("a")}})).has_value());
}

}  // namespace
}  // namespace velk::schema_test
