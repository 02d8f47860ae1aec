// The all-nodes id selection: memtable entries and node table base columns
// reconciled by LSN.

#include <gtest/gtest.h>

#include "snapshot/snapshot_fixture.h"
#include "sst_nodes/node_sst_fixture.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace velk::snapshot_test {
namespace {

using node_sst_fixture::live;
using node_sst_fixture::tombstone;

// Adds a node table of label A holding `rows` (ascending ids) to the
// fixture's manifest and stores its bytes.
void add_table(Fixture& f, std::vector<NodeSstRow> rows, bool store_bytes = true) {
  auto writer = NodeSstWriter::create(LabelDef{"A", {}}, {}, 1024);
  ASSERT_TRUE(writer.has_value());
  for (auto& r : rows) (*writer)->push(std::move(r));
  auto out = NodeSstWriter::finish(std::move(*writer));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.scope = "A";
  d.path = "sst/level0/t" + std::to_string(f.manifest->manifest.ssts.size()) + ".parquet";
  d.row_count = out->row_count;
  d.min_key = out->min_key.bytes();
  d.max_key = out->max_key.bytes();
  f.manifest->manifest.ssts.push_back(d);
  if (!store_bytes) return;
  const std::string name = f.read().object_path(d.path);
  ASSERT_TRUE(f.store.store->put(ObjectPath::from_text(name), Bytes(std::string(out->bytes.view()))).has_value());
}

TEST(LiveNodeIds, NewestVersionWinsAcrossMemtableAndTables) {
  Fixture f;
  add_table(f, {live(id(1), 5, {}), live(id(2), 5, {}), tombstone(id(3), 5), live(id(4), 9, {})});
  f.tomb(f.committed, id(1), 7);     // a tombstone over a flushed node hides it
  f.node(f.committed, id(3), 6, {0});  // a newer upsert revives a flushed tombstone
  f.node(f.committed, id(4), 8, {0});  // older than the table's version: no change
  f.tomb(f.committed, id(5), 1);
  f.node(f.committed, id(6), 2, {1});
  EXPECT_EQ(ok(f.read().live_node_ids()), (std::vector<NodeId>{id(2), id(3), id(4), id(6)}));
}

TEST(LiveNodeIds, ReadFailuresAndDeadline) {
  Fixture f;
  add_table(f, {live(id(1), 1, {})}, /*store_bytes=*/false);
  auto missing = f.read().live_node_ids();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().to_string();

  Fixture g;
  add_table(g, {live(id(1), 1, {})});
  runtime::QueryContext past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto late = g.read().live_node_ids(&past);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), StorageError::Kind::Timeout);
}

}  // namespace
}  // namespace velk::snapshot_test
