// The fixture's switch: under VELK_TEST_FLUSH=1 a commit goes on into
// tables, so the suites read what flush and compaction wrote.

#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

TEST(FlushSwitch, CommitsReachTablesOnlyUnderTheSwitch) {
  Graph g;
  NodeId a = g.node("N", named("a"));
  g.edge("T", a, g.node("N", named("b")));
  g.commit();
  const bool on = test::flush_after_writes();
  EXPECT_EQ(g.session->manifest().ssts.empty(), !on);
  EXPECT_EQ(g.snap().memtable_map().tree().range(pmap::Bound<MemKey>::unbounded(), pmap::Bound<MemKey>::unbounded()).next().has_value(), !on);
  MemtableGraph m;
  m.node("N", named("c"));
  m.commit();
  EXPECT_TRUE(m.session->manifest().ssts.empty());
}

}  // namespace
}  // namespace velk::walker_test
