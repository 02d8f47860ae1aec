// Search hits' liveness kept per version: every answer equals a fresh read,
// through writes, flushes and compactions between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "procedures_fixture.h"
#include "query/procedures/kept_liveness.h"
#include "storage/snapshot/node_liveness.h"

namespace velk::procedures_test {
namespace {

using walker_test::MemtableGraph;
using walker_test::profile_count;

constexpr uint32_t kNodes = 40;

struct LivenessGraph {
  MemtableGraph g;
  std::vector<NodeId> ids;

  LivenessGraph() {
    for (uint32_t i = 0; i < kNodes; ++i) ids.push_back(g.node("Doc", PropertyMap{{"n", Value::i64(i)}}));
    ids.push_back(g.node("Other"));
    ids.push_back(make_id(1000));  // never written
    g.commit();
  }

  // The kept road twice (the second answered from what the first kept)
  // against a fresh read; returns the fresh answers.
  std::vector<uint8_t> check(const char* state) {
    SCOPED_TRACE(state);
    const Snapshot snap = g.snap();
    auto plain = table_reads::nodes_live_with_label(snap, ids, "Doc");
    EXPECT_TRUE(plain) << plain.error().to_string();
    if (!plain) return {};
    profile::set_dump_for_testing(true);
    auto first = procedure::kept_nodes_live_with_label(snap, ids, "Doc");
    const uint64_t reads = profile_count("Snapshot::nodes_live_with_label");
    auto again = procedure::kept_nodes_live_with_label(snap, ids, "Doc");
    const uint64_t reads_again = profile_count("Snapshot::nodes_live_with_label") - reads;
    profile::set_dump_for_testing(false);
    EXPECT_TRUE(first && again);
    if (!first || !again) return {};
    EXPECT_EQ(*first, *plain);
    EXPECT_EQ(*again, *plain);
    EXPECT_EQ(reads_again, 0u) << "the second call read the tables again";
    return *plain;
  }
};

TEST(KeptLiveness, AnswersAsAFreshReadAcrossWritesFlushesAndCompactions) {
  LivenessGraph lg;
  auto& g = lg.g;
  const auto& ids = lg.ids;
  auto live = lg.check("memtable");
  EXPECT_EQ(live[0], 1);
  EXPECT_EQ(live[kNodes], 0);  // another label
  EXPECT_EQ(live[kNodes + 1], 0);
  g.flush();
  lg.check("flushed");
  compact_once(*g.session);
  EXPECT_EQ(lg.check("compacted")[3], 1);

  // Over the compacted tables, unflushed: a delete, a node leaving the
  // label, one joining it, and an update that keeps it.
  ASSERT_TRUE(g.session->tombstone_node(ids[3]));
  g.upsert(ids[5], "Other");
  g.upsert(ids[kNodes], "Doc");
  g.upsert(ids[7], "Doc", PropertyMap{{"n", Value::i64(-7)}});
  g.commit();
  live = lg.check("memtable over compacted");
  EXPECT_EQ(live[3], 0);
  EXPECT_EQ(live[5], 0);
  EXPECT_EQ(live[kNodes], 1);
  EXPECT_EQ(live[7], 1);
  g.flush();
  EXPECT_EQ(lg.check("flushed over compacted")[3], 0);

  // A tombstone that reaches the tables only by a flush, then a compaction.
  ASSERT_TRUE(g.session->tombstone_node(ids[9]));
  g.commit();
  EXPECT_EQ(lg.check("tombstone in memtable")[9], 0);
  g.flush();
  compact_once(*g.session);
  live = lg.check("compacted again");
  EXPECT_EQ(live[9], 0);
  EXPECT_EQ(live[10], 1);
}

// Once a version's answers are full, the ids not kept are read on every
// call and still answered right.
TEST(KeptLiveness, PastTheCapIdsAreReadAfresh) {
  LivenessGraph lg;
  lg.g.flush();
  const Snapshot snap = lg.g.snap();
  std::vector<NodeId> unknown;
  for (uint32_t i = 0; i < 20000; ++i) unknown.push_back(make_id(100000 + i));
  auto none = procedure::kept_nodes_live_with_label(snap, unknown, "Doc");
  ASSERT_TRUE(none);
  EXPECT_EQ(std::count(none->begin(), none->end(), 0), 20000);
  profile::set_dump_for_testing(true);
  const uint64_t reads = profile_count("Snapshot::nodes_live_with_label");
  for (int call = 0; call < 2; ++call) {
    auto live = procedure::kept_nodes_live_with_label(snap, lg.ids, "Doc");
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, *table_reads::nodes_live_with_label(snap, lg.ids, "Doc"));
  }
  // Two kept calls and two fresh reads, none answered from the kept ones.
  EXPECT_EQ(profile_count("Snapshot::nodes_live_with_label") - reads, 4u);
  profile::set_dump_for_testing(false);
}

// A snapshot with staged node writes sees what no generation names: it
// reads every id, and keeps nothing for later calls.
TEST(KeptLiveness, StagedWritesAreReadNotKept) {
  LivenessGraph lg;
  auto& g = lg.g;
  g.flush();
  lg.check("flushed");
  ASSERT_TRUE(g.session->tombstone_node(lg.ids[2]));
  const Snapshot staged = g.write_snap();
  auto seen = procedure::kept_nodes_live_with_label(staged, lg.ids, "Doc");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)[2], 0);
  EXPECT_EQ(lg.check("committed view while staged")[2], 1);
}

}  // namespace
}  // namespace velk::procedures_test
