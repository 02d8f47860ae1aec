// The node merge's rows that keep their stored exact records: a row that
// no record could hold fails the merge as writing its record would, whether
// it was checked before it met its stored record or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flush_test_util.h"
#include "overflow_cells.h"
#include "index/index_test_util.h"
#include "storage/lsm/flush_sidecars.h"
#include "storage/lsm/node_merge.h"
#include "storage/store/memory_store.h"

namespace velk {
namespace {

using flush_test::bytes_of;
using flush_test::nid;
using flush_test::ok;

struct Flushed {
  std::string table;
  std::string records;
  NodeIdBytes min_key{};
};

// Ids 1..count, each with a number and a text, as the flush writes them.
Flushed flushed(uint8_t count, uint64_t lsn_base) {
  FlushBuildInput in;
  in.store = StoreHandle{InMemoryStore::create(), "", "ns"};
  in.label_dict = {"Doc"};
  for (uint8_t i = 1; i <= count; ++i) {
    const PropertyMap p = PropertyMap::from_entries({{"n", Value::i64(i)}, {"tag", Value::str("t" + std::to_string(i))}});
    in.nodes.push_back(FlushNodeEntry{nid(i), ok(NodeWriteRecord{p, 1, {0}}.to_json()), lsn_base + i});
  }
  std::vector<FlushedSst> tables = ok(build_flush_tables(in));
  EXPECT_EQ(tables.size(), 1u);
  Flushed out;
  out.table = bytes_of(std::move(tables[0].main.payload));
  out.min_key = tables[0].descriptor.min_key;
  for (PendingUpload& u : tables[0].sidecars) {
    if (std::string_view(u.path.as_str()).ends_with(".nloc2")) out.records = bytes_of(std::move(u.payload));
  }
  EXPECT_FALSE(out.records.empty());
  return out;
}

TEST(NodeMergeAdopted, RowsNoRecordCanHoldFailAsTheirRecordWould) {
  test::ScopedEnv chunk("VELKDB_COMPACTION_MERGE_CHUNK_ROWS", "16");
  const Flushed newer = flushed(60, 1000);
  const Flushed older = flushed(80, 100);
  bool passed = false, refused = false;
  // Maps nested `levels` deep (two JSON levels each) around a number or a
  // vector: the table's reader takes each, and the record only some.
  for (const size_t levels : {1, 62, 63, 64}) {
    for (const char* inner : {"1", "[1.0]"}) {
      std::string nested = inner;
      for (size_t i = 0; i < levels; ++i) nested = "{\"$map\":{\"a\":" + nested + "}}";
      const std::string table = flush_test::with_overflow_cells(newer.table, {{37, "{\"n\":38,\"deep\":" + nested + "}"}}, true);
      auto merged = [&](bool reuse, bool parallel) {
        NodeMergeInput in;
        in.inputs = {NodeMergeSource{SharedBuffer::copy_of(table), newer.min_key, SharedBuffer::copy_of(newer.records)},
                     NodeMergeSource{SharedBuffer::copy_of(older.table), older.min_key,
                                     SharedBuffer::copy_of(older.records)}};
        in.output_id = Uuid::new_v7();
        in.parallel = parallel;
        in.reuse_stored_records = reuse;
        auto r = merge_node_tables(std::move(in));
        if (!r) return r.error().to_string();
        if (reuse) {
          EXPECT_GT(r->reused_records, 70u);
        } else {
          EXPECT_EQ(r->reused_records, 0u);
        }
        return std::string("rows ") + std::to_string(r->table.row_count);
      };
      // Every record encoded: the row is written, or refused, whole.
      const std::string want = merged(false, false);
      passed |= want == "rows 80";
      refused |= want.find("nested deeper than") != std::string::npos;
      for (const bool parallel : {false, true}) {
        for (const char* checked : {"0", "1"}) {
          test::ScopedEnv road("VELKDB_NODE_MERGE_CHECK_ADOPTED", checked);
          EXPECT_EQ(merged(true, parallel), want)
              << levels << " " << inner << (parallel ? " parallel" : " serial") << ", checked " << checked;
        }
      }
    }
  }
  EXPECT_TRUE(passed && refused) << "the depths must both pass and fail the record check";
}

}  // namespace
}  // namespace velk
