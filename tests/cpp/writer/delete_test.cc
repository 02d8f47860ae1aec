#include "writer_fixture.h"

namespace velk::writer_test {
namespace {

class DeleteTest : public WriterFixture {};

TEST_F(DeleteTest, NodeWithRelationshipsIsRefusedNamingTheFirstType) {
  open();
  commit("CREATE (n:P {k: 1}), (m:P {k: 2}) CREATE (m)-[:LIKES]->(n) CREATE (m)-[:KNOWS]->(n) "
         "CREATE (n)-[:LIKES]->(m)");
  const char* expected =
      "runtime: cannot DELETE a node that still has relationships (found KNOWS); use DETACH DELETE to remove the "
      "node and its relationships";
  EXPECT_EQ(error_of("MATCH (n:P {k: 1}) DELETE n"), expected);
  // A relationship created earlier in the same statement counts too.
  EXPECT_EQ(error_of("CREATE (a:Q)-[:KNOWS]->(b:Q) WITH a DELETE a"), expected);
  auto rows = run("CREATE (a:Q)-[r:KNOWS]->(b:Q) WITH a, r DELETE r DELETE a");
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(stats_.nodes_deleted, 1u);
  EXPECT_EQ(stats_.relationships_deleted, 1u);
}

TEST_F(DeleteTest, DetachDeleteTombstonesRelationshipsBeforeTheNode) {
  open();
  commit("CREATE (n:P {k: 1}), (m:P {k: 2}) CREATE (m)-[:KNOWS]->(n) CREATE (n)-[:LIKES]->(m)");
  auto rows = run("MATCH (n:P {k: 1}) DETACH DELETE n");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(stats_.relationships_deleted, 2u);
  EXPECT_EQ(stats_.nodes_deleted, 1u);
  const auto& staged = session_->pending_records();
  ASSERT_EQ(staged.size(), 3u);
  EXPECT_TRUE(staged[0].key.is_edge());
  EXPECT_TRUE(staged[1].key.is_edge());
  EXPECT_TRUE(staged[2].key.is_node());
  EXPECT_LT(staged[0].lsn, staged[2].lsn);
  EXPECT_TRUE(edges("KNOWS").empty());
  EXPECT_TRUE(edges("LIKES").empty());
  EXPECT_EQ(nodes("P").size(), 1u);
}

TEST_F(DeleteTest, TargetKinds) {
  open();
  EXPECT_EQ(error_of("WITH 5 AS x DELETE x"), "runtime: DELETE target must be a Node, Relationship or NULL, got INTEGER");
  auto rows = run("WITH null AS x DELETE x");
  EXPECT_TRUE(rows.has_value());
  EXPECT_FALSE(session_->has_pending());
}

}  // namespace
}  // namespace velk::writer_test
