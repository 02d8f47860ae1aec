#include "writer_fixture.h"

namespace velk::writer_test {
namespace {

class WritePlanTest : public WriterFixture {};

TEST_F(WritePlanTest, ReadsInsideTheStatementSeeStagedWrites) {
  declare("Person", "id", /*unique=*/true);
  open();
  auto rows = run("CREATE (:Person {id: 5}) WITH 1 AS one MATCH (p:Person {id: 5}) SET p.seen = true RETURN p");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  auto live = nodes("Person");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(*live[0].properties.get("seen"), Value::boolean(true));
}

TEST_F(WritePlanTest, UnwindAndPaging) {
  open();
  commit("UNWIND null AS x CREATE (:N {v: x})");
  EXPECT_TRUE(nodes("N").empty());
  EXPECT_EQ(error_of("UNWIND 5 AS x CREATE (:N {v: x})"), "runtime: UNWIND requires a list; got INTEGER");
  EXPECT_EQ(error_of("UNWIND [1] AS x CREATE (n:N) RETURN n SKIP $s"), "runtime: SKIP parameter `$s` not provided");
  auto rows = run("UNWIND [1, 2, 3] AS x CREATE (n:N {v: x}) RETURN n.v AS v SKIP 1 LIMIT 1");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].get("v")->as_integer(), 2);
  // Every write of the input was staged, whatever the paging kept.
  EXPECT_EQ(nodes("N").size(), 3u);
}

TEST_F(WritePlanTest, DeadlineStopsBeforeTheNextRow) {
  open();
  runtime::QueryContext limits;
  limits.deadline = std::chrono::steady_clock::now();
  auto stmt = parser::parse_text("UNWIND [1, 2] AS x CREATE (:N {v: x})");
  auto plan = plan::lower::lower_union(*stmt, true);
  ASSERT_TRUE(plan.has_value());
  writer::WriteContext ctx;
  ctx.limits = &limits;
  auto rows = writer::execute_write(*plan, *session_, {}, ctx, plan::build_exec_context(*plan));
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), ExecError::Kind::Timeout);
  EXPECT_TRUE(nodes("N").empty());
}

}  // namespace
}  // namespace velk::writer_test
