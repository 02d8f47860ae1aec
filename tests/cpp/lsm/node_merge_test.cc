// The node merge of compaction: which version of a node wins, what happens
// to winning tombstones, the checks against the inputs' descriptors and
// schema, lazy activation, the settings it reads, the legacy index rebuild
// hooks, and the access-bundle rebuild.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flush_test_util.h"
#include "index/index_test_util.h"
#include "core/checksum.h"
#include "core/runtime/runtime.h"
#include "storage/index/node_locator_sidecar.h"
#include "storage/index/node_record_stream.h"
#include "storage/index/paged_index_format.h"
#include "storage/lsm/flush_sidecars.h"
#include "storage/lsm/node_merge.h"
#include "storage/lsm_base/node_merge_cursor.h"
#include "storage/lsm/node_row_sinks.h"
#include "storage/store/memory_store.h"
#include "storage/store/spooled_object.h"

namespace velk {
namespace {

using flush_test::bytes_of;
using flush_test::nid;
using flush_test::ok;

// One version of a node in an input table; no properties: a tombstone.
struct Version {
  uint8_t id = 0;
  uint64_t lsn = 0;
  std::optional<PropertyMap> properties;
  std::vector<uint32_t> labels;
};

Version live(uint8_t id, uint64_t lsn, PropertyMap p = {}, std::vector<uint32_t> labels = {}) {
  return Version{id, lsn, std::move(p), std::move(labels)};
}
Version tomb(uint8_t id, uint64_t lsn) { return Version{id, lsn, std::nullopt, {}}; }

PropertyMap props(std::vector<PropertyMap::Entry> entries) { return PropertyMap::from_entries(std::move(entries)); }

SharedBytes payload_of(const Version& v) {
  if (!v.properties) return nullptr;
  return ok(NodeWriteRecord{*v.properties, 1, v.labels}.to_json());
}

// A Nodes table written under `label`, with its first id as min_key.
NodeMergeSource table(const std::vector<Version>& versions, const LabelDef& label = {}) {
  auto writer = ok(NodeSstWriter::create(label, node_table_writer_options(versions.size()), 1000));
  for (const Version& v : versions) writer->push(NodeSstRow{payload_of(v), nid(v.id), v.lsn});
  NodeSstOutput out = ok(NodeSstWriter::finish(std::move(writer)));
  return NodeMergeSource{out.bytes, out.min_key.bytes()};
}

NodeMergeInput merge_of(std::vector<NodeMergeSource> inputs, bool authoritative = false) {
  NodeMergeInput in;
  in.inputs = std::move(inputs);
  in.output_id = Uuid::new_v7();
  in.authoritative = authoritative;
  return in;
}

struct OutRow {
  NodeId id;
  uint64_t lsn = 0;
  SharedBytes payload;
  std::optional<NodeWriteRecord> record;
};

std::vector<OutRow> rows_of(const SharedBuffer& bytes, const std::vector<PropertyDefRepr>& declared = {}) {
  std::vector<OutRow> out;
  NodeMergeCursor cursor = ok(NodeMergeCursor::open(declared, bytes));
  EXPECT_TRUE(cursor.activate());
  while (cursor.head()) {
    MergedNodeRow row = ok(cursor.materialise_current(declared));
    out.push_back(OutRow{row.node_id, row.lsn, row.payload, row.record});
    EXPECT_TRUE(cursor.advance());
  }
  return out;
}

std::string text_of(const OutRow& r, const char* property) {
  const Value* v = r.record ? r.record->properties.get(property) : nullptr;
  return v && v->as_str() ? *v->as_str() : "<none>";
}

TEST(NodeMerge, NewestVersionOfEachNodeWins) {
  struct Case {
    uint64_t first_lsn;
    uint64_t second_lsn;
    const char* winner;
  } cases[] = {{3, 7, "second"}, {7, 3, "first"}, {5, 5, "first"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_lsn << " against " << c.second_lsn);
    const Version first = live(1, c.first_lsn, props({{"v", Value::str("first")}}), {0});
    const Version second = live(1, c.second_lsn, props({{"v", Value::str("second")}}), {0});
    NodeMergeInput in =
        merge_of({table({first, live(3, 1, props({{"v", Value::str("three")}}))}), table({second, live(2, 9)})});
    const Uuid output_id = in.output_id;
    NodeMergeResult r = ok(merge_node_tables(std::move(in)));
    const std::vector<OutRow> rows = rows_of(r.table.bytes);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, nid(1));
    EXPECT_EQ(rows[1].id, nid(2));
    EXPECT_EQ(rows[2].id, nid(3));
    EXPECT_EQ(text_of(rows[0], "v"), c.winner);
    EXPECT_EQ(rows[0].lsn, std::max(c.first_lsn, c.second_lsn));
    // The stored payload is the bytes a write of the node carries.
    EXPECT_EQ(*rows[0].payload, *payload_of(std::string(c.winner) == "first" ? first : second));
    EXPECT_EQ(r.table.row_count, 3u);
    EXPECT_EQ(r.locator.entry_count, 3u);
    ASSERT_TRUE(r.property_pages);
    EXPECT_EQ(r.property_pages->node_count, 3u);
    EXPECT_EQ(Uuid(r.property_pages->parent_sst_id), output_id);
  }
}

TEST(NodeMerge, TablesWithDictionariesOnEveryColumnMergeAsPlainOnes) {
  // Tables written before columns of unique values went plain, mixed with
  // newer ones: the merge reads the same rows and writes the same table.
  std::vector<std::vector<Version>> tables(3);
  for (int i = 1; i < 250; ++i) {
    for (size_t t = 0; t < tables.size(); ++t) {
      if ((i + static_cast<int>(t)) % 4 == 0) continue;
      const uint64_t lsn = 10 * static_cast<uint64_t>(i) + t;
      if (i % 17 == static_cast<int>(t)) {
        tables[t].push_back(tomb(static_cast<uint8_t>(i), lsn));
        continue;
      }
      tables[t].push_back(live(static_cast<uint8_t>(i), lsn,
                               props({{"serial", Value::i64(static_cast<int64_t>(lsn))},
                                      {"group", Value::str("g" + std::to_string(i % 5))},
                                      {"score", Value::f64(static_cast<double>(lsn) / 7)}}),
                               {0}));
    }
  }
  auto inputs = [&](std::initializer_list<bool> dictionary_always) {
    std::vector<NodeMergeSource> out;
    size_t t = 0;
    for (const bool always : dictionary_always) {
      std::optional<test::ScopedEnv> old_road;
      if (always) old_road.emplace("VELKDB_NODE_TABLE_DICTIONARY_ALWAYS", "1");
      out.push_back(table(tables[t++]));
    }
    return out;
  };
  const std::vector<NodeMergeSource> old_inputs = inputs({true, true, true});
  const std::vector<NodeMergeSource> new_inputs = inputs({false, false, false});
  for (size_t t = 0; t < tables.size(); ++t) EXPECT_FALSE(old_inputs[t].bytes.view() == new_inputs[t].bytes.view());
  const Uuid id = Uuid::new_v7();
  auto merged = [&](std::vector<NodeMergeSource> in) {
    NodeMergeInput m = merge_of(std::move(in));
    m.output_id = id;
    return ok(merge_node_tables(std::move(m)));
  };
  const NodeMergeResult plain = merged(new_inputs);
  const std::vector<OutRow> expected = rows_of(plain.table.bytes);
  ASSERT_GT(expected.size(), 150u);
  for (const auto& in : {old_inputs, inputs({true, false, true})}) {
    const NodeMergeResult r = merged(in);
    EXPECT_TRUE(r.table.bytes.view() == plain.table.bytes.view());
    const std::vector<OutRow> rows = rows_of(r.table.bytes);
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].id, expected[i].id);
      EXPECT_EQ(rows[i].lsn, expected[i].lsn);
      ASSERT_EQ(rows[i].payload == nullptr, expected[i].payload == nullptr);
      if (rows[i].payload) EXPECT_EQ(*rows[i].payload, *expected[i].payload);
    }
  }
}

TEST(NodeMerge, WinningTombstonesAreDroppedOnlyWhenAuthoritative) {
  const LabelDef label{"", {}};
  struct Case {
    bool authoritative;
    std::vector<std::vector<Version>> inputs;
    std::vector<uint8_t> ids;  // written, in order
    uint64_t tombstones;
  } cases[] = {
      // Node 1's older live version goes with its winning tombstone.
      {true, {{tomb(1, 5)}, {live(1, 2, props({{"v", Value::i64(1)}})), live(2, 2)}}, {2}, 0},
      {false, {{tomb(1, 5)}, {live(1, 2, props({{"v", Value::i64(1)}})), live(2, 2)}}, {1, 2}, 1},
      // A newer live version beats an older tombstone either way.
      {true, {{tomb(1, 2)}, {live(1, 5)}}, {1}, 0},
      {true, {{tomb(1, 5), tomb(2, 5)}, {live(2, 1)}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "authoritative " << c.authoritative << ", " << c.ids.size() << " rows");
    std::vector<NodeMergeSource> inputs;
    for (const auto& versions : c.inputs) inputs.push_back(table(versions, label));
    NodeMergeInput in = merge_of(std::move(inputs), c.authoritative);
    in.schema.labels.emplace("", label);
    NodeMergeResult r = ok(merge_node_tables(std::move(in)));
    const std::vector<OutRow> rows = rows_of(r.table.bytes);
    ASSERT_EQ(rows.size(), c.ids.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, nid(c.ids[i]));
    if (c.tombstones) {
      EXPECT_EQ(rows[0].payload, nullptr);
      EXPECT_EQ(rows[0].lsn, 5u);
    }
    EXPECT_EQ(r.table.row_count, c.ids.size());
    EXPECT_EQ(r.table.tombstone_count, c.tombstones);
    // Every written row, tombstones included, has a locator entry and a
    // property pages row; a dropped one has neither.
    EXPECT_EQ(r.locator.entry_count, c.ids.size());
    ASSERT_TRUE(r.property_pages);
    EXPECT_EQ(r.property_pages->node_count, c.ids.size());
  }
}

TEST(NodeMerge, InputsMustStartAtTheirRecordedMinKey) {
  // The bad input is reached after batches of 3 rows were handed on: the
  // parallel merge has consumers at work when it fails.
  test::ScopedEnv chunk("VELKDB_COMPACTION_MERGE_CHUNK_ROWS", "3");
  std::vector<Version> first;
  for (uint8_t i = 1; i <= 40; i += 2) first.push_back(live(i, 1, props({{"v", Value::i64(i)}})));
  struct Case {
    const char* what;
    NodeMergeSource second;
    StorageError::Kind kind;
    const char* message;
  } cases[] = {
      {"first key other than min_key", NodeMergeSource{table({live(32, 1)}).bytes, nid(30).bytes()},
       StorageError::Kind::Corrupted, "node SST first key disagrees with manifest min_key"},
      {"empty input", NodeMergeSource{table({}).bytes, nid(30).bytes()}, StorageError::Kind::Invariant,
       "manifest references an empty node compaction input"},
  };
  for (const Case& c : cases) {
    // Parallel: consumers at work on their own threads, or all done with a
    // batch before the next is handed on.
    for (const char* road : {"serial", "parallel", "parallel, consumer barrier"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + road);
      const bool parallel = road != std::string("serial");
      test::ScopedEnv barrier("VELKDB_NODE_MERGE_CONSUMER_BARRIER", road == std::string("parallel, consumer barrier") ? "1" : "0");
      NodeMergeInput in = merge_of({table(first), c.second});
      in.parallel = parallel;
      auto r = merge_node_tables(std::move(in));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
      if (c.kind == StorageError::Kind::Corrupted) {
        EXPECT_NE(r.error().to_string().find("<compaction-input>"), std::string::npos) << r.error().to_string();
      }
    }
  }
}

TEST(NodeMerge, DisjointInputsAreDecodedOneAfterAnother) {
  auto range = [](uint8_t from, uint8_t to) {
    std::vector<Version> out;
    for (int i = from; i <= to; ++i) out.push_back(live(static_cast<uint8_t>(i), 1));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Version>> inputs;
    uint64_t rows;
    uint64_t peak;
  } cases[] = {
      // Listed out of key order: activation follows min_key, not the list.
      {"disjoint", {range(101, 200), range(1, 100)}, 200, 1},
      {"overlapping", {range(1, 150), range(100, 200)}, 200, 2},
      {"meeting at one id", {range(1, 100), range(100, 200)}, 200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<NodeMergeSource> inputs;
    for (const auto& v : c.inputs) inputs.push_back(table(v));
    NodeMergeResult r = ok(merge_node_tables(merge_of(std::move(inputs))));
    EXPECT_EQ(r.table.row_count, c.rows);
    EXPECT_EQ(r.peak_active_inputs, c.peak);
    const std::vector<OutRow> rows = rows_of(r.table.bytes);
    ASSERT_EQ(rows.size(), c.rows);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, nid(static_cast<uint8_t>(i + 1)));
  }
}

TEST(NodeMerge, SmallChunksWriteEveryRow) {
  test::ScopedEnv chunk("VELKDB_COMPACTION_MERGE_CHUNK_ROWS", "+7");
  std::vector<Version> versions;
  for (uint8_t i = 1; i <= 30; ++i) versions.push_back(live(i, i));
  NodeMergeResult r = ok(merge_node_tables(merge_of({table(versions)})));
  EXPECT_EQ(rows_of(r.table.bytes).size(), 30u);
}

TEST(NodeMerge, InputsLongerThanAReadBatch) {
  // Each input spans several of its cursor's read batches, and batches of
  // 1000 merged rows hold rows of batches their cursors have left.
  test::ScopedEnv chunk("VELKDB_COMPACTION_MERGE_CHUNK_ROWS", "1000");
  constexpr uint16_t kIds = 3000;
  auto id16 = [](uint16_t n) {
    Uuid::Bytes b{};
    b[0] = static_cast<uint8_t>(n >> 8);
    b[1] = static_cast<uint8_t>(n);
    b[15] = 1;
    return NodeId(b);
  };
  auto input = [&](const char* tag, uint64_t lsn, uint16_t step) {
    auto writer = ok(NodeSstWriter::create({}, node_table_writer_options(kIds), 1000));
    for (uint16_t i = 0; i < kIds; i += step) {
      const NodeWriteRecord rec{props({{"v", Value::str(tag + std::to_string(i))}}), 1, {0}};
      writer->push(NodeSstRow{ok(rec.to_json()), id16(i), lsn});
      if (writer->pending_full()) {
        EXPECT_TRUE(writer->write_batch());
      }
    }
    NodeSstOutput out = ok(NodeSstWriter::finish(std::move(writer)));
    return NodeMergeSource{out.bytes, out.min_key.bytes()};
  };
  std::optional<std::string> serial;
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    NodeMergeInput in = merge_of({input("a", 1, 1), input("b", 2, 3)});
    in.parallel = parallel;
    NodeMergeResult r = ok(merge_node_tables(std::move(in)));
    const std::vector<OutRow> rows = rows_of(r.table.bytes);
    ASSERT_EQ(rows.size(), kIds);
    for (uint16_t i = 0; i < kIds; ++i) {
      ASSERT_EQ(rows[i].id, id16(i));
      ASSERT_EQ(text_of(rows[i], "v"), (i % 3 ? "a" : "b") + std::to_string(i));
    }
    const std::string bytes(r.table.bytes.view());
    if (serial) {
      EXPECT_TRUE(bytes == *serial);
    }
    serial = bytes;
  }
}

TEST(NodeMerge, ParallelConsumersWriteWhatTheSerialMergeWrites) {
  // Batches of 7 rows, the last one partial; overlapping inputs with
  // tombstones, labels, an indexed property and a composite index. The
  // serial merge's property pages take the sorted road; small pages give
  // each property several. With the smallest memory settings the parallel
  // merge decodes rows one at a time and waits for its consumers as soon as
  // it holds more than the ahead budget.
  test::ScopedEnv chunk("VELKDB_COMPACTION_MERGE_CHUNK_ROWS", "7");
  test::ScopedEnv page_target("VELKDB_NODE_PROPERTY_PAGE_TARGET_BYTES", "300");
  const StoreHandle store{InMemoryStore::create(), "", "ns"};
  std::vector<std::vector<Version>> tables(3);
  for (uint8_t i = 1; i < 200; ++i) {
    for (size_t t = 0; t < tables.size(); ++t) {
      if ((i + t) % 3 == 0) continue;
      const uint64_t lsn = 10 * i + t;
      if ((i * 7 + t) % 11 == 0) {
        tables[t].push_back(tomb(i, lsn));
      } else {
        tables[t].push_back(live(i, lsn,
                                 props({{"age", Value::i64(i % 40 + static_cast<int64_t>(t))},
                                        {"name", Value::str("n" + std::to_string(i % 13))},
                                        {i % 5 ? "note" : "mixed", i % 2 ? Value::str(std::string(i % 60, 'x'))
                                                                         : Value::f64(i / 3.0)}}),
                                 i % 4 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 1}));
      }
    }
  }
  PropertyDefRepr name{"name", DataTypeKind::Utf8, true};
  name.indexed = true;
  Schema schema;
  schema.labels["Person"] = LabelDef{"Person", {name, {"age", DataTypeKind::Int64, true}}};
  schema.labels["Admin"] = LabelDef{"Admin", {}};
  schema.indexes.push_back(IndexDef{"by_name_age", "Person", {"name", "age"}});
  const Uuid id = Uuid::new_v7();
  uint64_t peak_ahead = 0, ahead_waits = 0;
  auto merged = [&](bool parallel, bool authoritative) {
    std::vector<NodeMergeSource> inputs;
    for (const auto& versions : tables) inputs.push_back(table(versions));
    NodeMergeInput in = merge_of(std::move(inputs), authoritative);
    in.output_id = id;
    in.selection_properties = {name};
    in.schema = schema;
    (void)in.label_dict.intern("Person");
    (void)in.label_dict.intern("Admin");
    in.parallel = parallel;
    std::optional<test::ScopedEnv> sorted_pages;
    if (!parallel) sorted_pages.emplace("VELKDB_SIMPLE_PROPERTY_PAGES", "1");
    NodeMergeResult r = ok(merge_node_tables(std::move(in)));
    peak_ahead = r.peak_ahead_bytes;
    ahead_waits = r.ahead_waits;
    NodeIndexBuilds builds = ok(std::move(r.indexes).finish(store, 1, id, ""));
    SstDescriptor d;
    d.per_label_property_stats = std::move(r.per_label_stats);
    d.equality_property_indices = std::move(builds.equality);
    d.composite_equality_indices = std::move(builds.composite);
    d.label_index = std::move(builds.label_index);
    std::string described;
    EXPECT_TRUE(d.to_json(described).has_value());
    std::vector<std::string> out{std::string(r.table.bytes.view()), described,
                                 bytes_of(node_locator_sidecar_object(store, 1, id, std::move(r.locator)).payload)};
    if (r.property_pages) out.push_back(bytes_of(std::move(*r.property_pages).into_spooled_object()));
    for (PendingUpload& u : builds.uploads) out.push_back(u.path.as_str() + bytes_of(std::move(u.payload)));
    return out;
  };
  std::optional<uint64_t> default_peak;
  for (const bool small_memory : {false, true}) {
    std::deque<test::ScopedEnv> settings;  // never moved: each restores its variable
    if (small_memory) {
      settings.emplace_back("VELKDB_COMPACTION_NODE_MERGE_AHEAD_BYTES", "1");
      settings.emplace_back("VELKDB_NODE_PROPERTY_SORT_MEMORY_BYTES", "65536");
    }
    for (const bool authoritative : {false, true}) {
      const std::vector<std::string> serial = merged(false, authoritative);
      ASSERT_GE(serial.size(), 6u);  // table, descriptors, locator, pages, index objects
      // Work cut in 1 to 4 parts, and on the old roads memory handed back
      // after every batch from Arrow's pool, every consumer's row holding
      // the payload, each consumed batch freed before the next is handed on
      // and every consumer done with a batch before the next is handed on.
      for (const char* slices : {"1", "2", "3", "4"}) {
        for (const char* release_every_batch : {"0", "1"}) {
          test::ScopedEnv cut("VELKDB_NODE_MERGE_SLICES", slices);
          test::ScopedEnv release("VELKDB_NODE_MERGE_RELEASE_EVERY_BATCH", release_every_batch);
          test::ScopedEnv shared("VELKDB_NODE_MERGE_SHARED_PAYLOADS", release_every_batch);
          test::ScopedEnv free_first("VELKDB_NODE_MERGE_FREE_BEFORE_HANDING_ON", release_every_batch);
          test::ScopedEnv barrier("VELKDB_NODE_MERGE_CONSUMER_BARRIER", release_every_batch);
          test::ScopedEnv copy_kept("VELKDB_NODE_MERGE_COPY_KEPT_RECORDS", release_every_batch);
          test::ScopedEnv check_adopted("VELKDB_NODE_MERGE_CHECK_ADOPTED", release_every_batch);
          test::ScopedEnv copy_payload("VELKDB_NODE_PAGES_COPY_PAYLOAD", release_every_batch);
          test::ScopedEnv value_crcs("VELKDB_NODE_PAGES_VALUE_CRC", release_every_batch);
          test::ScopedEnv bytewise("VELKDB_NODE_MERGE_HEADS_BYTEWISE", release_every_batch);
          const std::vector<std::string> parallel = merged(true, authoritative);
          ASSERT_EQ(parallel.size(), serial.size());
          for (size_t i = 0; i < serial.size(); ++i) {
            EXPECT_TRUE(parallel[i] == serial[i]) << "object " << i << ", slices " << slices;
          }
        }
      }
      if (!small_memory && !authoritative) {
        // A blocking pool too small to hold a thread per consumer beside
        // other work still merges, and writes the same objects.
        runtime::Runtime small({.workers = 1, .max_blocking = 4});
        const std::vector<std::string> few = small.spawn_blocking([&] { return merged(true, false); }).get();
        ASSERT_EQ(few.size(), serial.size());
        for (size_t i = 0; i < serial.size(); ++i) EXPECT_TRUE(few[i] == serial[i]) << "object " << i << ", small pool";
      }
      if (!small_memory) {
        // Two batches held at once: the consumers' and the next one.
        EXPECT_EQ(ahead_waits, 0u);
        default_peak = peak_ahead;
      } else {
        EXPECT_GT(ahead_waits, 0u);
        ASSERT_TRUE(default_peak.has_value());
        // One batch and one row of the next at most.
        EXPECT_LT(peak_ahead, *default_peak);
      }
    }
  }
}

TEST(NodeMerge, TableOfDecodedRowsIsTheTableOfTheirPayloads) {
  // The merge hands its writer each row's decoded record; a plain writer
  // parses the same rows' payloads. Declared columns of several kinds,
  // values off their declared type, undeclared and nested values, labels
  // and tombstones, in batches of 5 with a short last one.
  test::ScopedEnv chunk("VELKDB_COMPACTION_MERGE_CHUNK_ROWS", "5");
  const LabelDef label{"Person",
                       {{"name", DataTypeKind::Utf8, true},
                        {"age", DataTypeKind::Int64, true},
                        {"score", DataTypeKind::Float64, true},
                        {"ok", DataTypeKind::Bool, true},
                        {"emb", DataType::float_vector(3), true}}};
  auto person = [](uint8_t i, size_t t) {
    std::vector<PropertyMap::Entry> p{{"name", Value::str(i % 5 ? "n\u00e9" + std::to_string(i) : "")}};
    if (i % 3) p.emplace_back("age", i % 7 ? Value::i64(i * 1000003LL - 40) : Value::str("old"));
    if (i % 4) p.emplace_back("score", Value::f64(i % 2 ? -0.0 : 1e300 / (i + t)));
    if (i % 2) p.emplace_back("ok", Value::boolean(i % 4 == 1));
    if (i % 5 != 1) p.emplace_back("emb", i % 6 ? Value::vec({0.5f * i, -1.0f, 3.25f}) : Value::vec({1.0f}));
    if (i % 6 == 0) p.emplace_back("tags", Value::list({Value::str("a"), Value::i64(i)}));
    if (i % 8 == 0) p.emplace_back("meta", Value::map(props({{"k", Value::date(i)}, {"t", Value::datetime(-i)}})));
    return props(std::move(p));
  };
  std::vector<std::vector<Version>> tables(2);
  for (uint8_t i = 1; i < 60; ++i) {
    for (size_t t = 0; t < tables.size(); ++t) {
      if ((i + t) % 4 == 0) continue;
      const uint64_t lsn = 10 * i + t;
      if ((i + t) % 9 == 0) {
        tables[t].push_back(tomb(i, lsn));
      } else {
        tables[t].push_back(live(i, lsn, person(i, t), i % 3 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{1, 0}));
      }
    }
  }
  std::vector<NodeMergeSource> inputs;
  for (const auto& versions : tables) inputs.push_back(table(versions, label));
  // The winners as the inputs hold them: newest LSN, no ties here.
  std::map<std::array<uint8_t, 16>, OutRow> winners;
  for (const NodeMergeSource& input : inputs) {
    for (OutRow& row : rows_of(input.bytes, label.properties)) {
      auto [at, fresh] = winners.try_emplace(row.id.bytes(), row);
      if (!fresh && row.lsn > at->second.lsn) at->second = std::move(row);
    }
  }
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    NodeMergeInput in = merge_of(inputs);
    in.scope_label = label;
    in.scope = "Person";
    in.parallel = parallel;
    NodeMergeResult r = ok(merge_node_tables(std::move(in)));
    ASSERT_EQ(winners.size(), r.table.row_count);
    auto writer = ok(NodeSstWriter::create(label, node_table_writer_options(winners.size()), 5));
    for (const auto& [id, row] : winners) {
      writer->push(NodeSstRow{row.payload, row.id, row.lsn});
      if (writer->pending_full()) EXPECT_TRUE(writer->write_batch());
    }
    NodeSstOutput plain = ok(NodeSstWriter::finish(std::move(writer)));
    EXPECT_TRUE(plain.bytes.view() == r.table.bytes.view());
  }
}

TEST(NodeMerge, MemoryShareIsReadOnlyForRebuilds) {
  struct Case {
    std::optional<std::string> budget;
    size_t text_indexes;
    const char* error;  // nullptr: the merge succeeds
  } cases[] = {
      {"1MiB", 0, nullptr},
      {std::nullopt, 1, nullptr},
      {"+1048576", 16, nullptr},
      {"+1048576", 17,
       "VELKDB_INDEX_BUILD_MEMORY_BYTES=1048576 cannot fund 17 concurrent search-index collectors: each requires at "
       "least 65536 bytes"},
      {"0", 1, "VELKDB_INDEX_BUILD_MEMORY_BYTES must be greater than zero"},
      {"1MiB", 1, "VELKDB_INDEX_BUILD_MEMORY_BYTES must be an exact positive byte count: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.budget.value_or("unset") << " with " << c.text_indexes);
    test::ScopedEnv budget("VELKDB_INDEX_BUILD_MEMORY_BYTES", c.budget);
    NodeMergeInput in = merge_of({table({live(1, 1)})});
    for (size_t i = 0; i < c.text_indexes; ++i) in.text_rebuilds.push_back(TextIndexDescriptor{"t", "Doc", {"body"}});
    auto r = merge_node_tables(std::move(in));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->text_rebuilds.size(), c.text_indexes);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Precondition);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
}

TEST(NodeMerge, RebuildsGetTheLiveWinnersOfTheirLabel) {
  const std::vector<float> v{1.0f, 0.0f};
  auto doc = [&](uint8_t id, uint64_t lsn, std::vector<uint32_t> labels, std::vector<float> emb) {
    return live(id, lsn, props({{"body", Value::str("hello world")}, {"emb", Value::vec(std::move(emb))}}),
                std::move(labels));
  };
  struct Case {
    const char* what;
    std::string scope;
    std::vector<Version> older;
    std::vector<Version> newer;
    uint32_t documents;
    uint64_t vectors;
  } cases[] = {
      {"labelled rows", "", {doc(1, 1, {0}, v), doc(2, 1, {1}, v)}, {}, 1, 1},
      // Only the winner is offered; a winning tombstone offers nothing.
      {"older versions", "", {doc(1, 1, {1}, v), doc(2, 1, {0}, v)}, {doc(1, 2, {0}, v), tomb(2, 2)}, 1, 1},
      // Rows without label ids belong to the scope's label.
      {"unlabelled in scope Doc", "Doc", {doc(1, 1, {}, v)}, {}, 1, 1},
      {"unlabelled in another scope", "Other", {doc(1, 1, {}, v)}, {}, 0, 0},
      // A vector the index cannot hold is left out; the text is still indexed.
      {"wrong dimension", "", {doc(1, 1, {0}, {1.0f, 2.0f, 3.0f}), doc(2, 1, {0}, {0.0f, 0.0f})}, {}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<NodeMergeSource> inputs{table(c.older)};
    if (!c.newer.empty()) inputs.insert(inputs.begin(), table(c.newer));
    NodeMergeInput in = merge_of(std::move(inputs));
    in.scope = c.scope;
    in.scope_label.name = c.scope;
    in.label_dict = LabelDict::from_names({"Doc", "Other"});
    VectorIndexDescriptor vec;
    vec.name = "v";
    vec.label = "Doc";
    vec.property = "emb";
    vec.dim = 2;
    in.vector_rebuilds.push_back(vec);
    in.text_rebuilds.push_back(TextIndexDescriptor{"t", "Doc", {"body"}});
    NodeMergeResult r = ok(merge_node_tables(std::move(in)));
    ASSERT_EQ(r.text_rebuilds.size(), 1u);
    ASSERT_EQ(r.vector_rebuilds.size(), 1u);
    EXPECT_EQ(r.text_rebuilds[0].builder.document_count(), c.documents);
    EXPECT_EQ(r.vector_rebuilds[0].builder.row_count(), c.vectors);
    EXPECT_EQ(r.vector_rebuilds[0].label_id, std::optional<uint32_t>(0));
    auto text = ok(text_v3::finish_text_v3(std::move(r.text_rebuilds[0].builder)));
    EXPECT_EQ(text.has_value(), c.documents > 0);
    if (text) EXPECT_EQ(text->document_count, c.documents);
  }
}

TEST(NodeMergeCursor, InputSchemaAgainstTheDeclaredLabel) {
  const LabelDef declared{"P", {{"x", DataTypeKind::Int64, true}}};
  const Version row = live(1, 1, props({{"x", Value::i64(4)}, {"y", Value::str("kept")}, {"z", Value::i64(9)}}));
  struct Case {
    const char* what;
    LabelDef written;
    bool accepted;
  } cases[] = {
      {"same layout", declared, true},
      // A column of a property the label no longer declares is read back
      // into the row, never dropped.
      {"undeclared column", LabelDef{"P", {{"x", DataTypeKind::Int64, true}, {"y", DataTypeKind::Utf8, true}}}, true},
      {"undeclared column first", LabelDef{"P", {{"y", DataTypeKind::Utf8, true}, {"x", DataTypeKind::Int64, true}}},
       true},
      // A value its column refused stays in the overflow JSON; the column's
      // null cell does not hide it.
      {"undeclared column of another type", LabelDef{"P", {{"x", DataTypeKind::Int64, true}, {"y", DataTypeKind::Int64, true}}},
       true},
      {"declared column of another type", LabelDef{"P", {{"x", DataTypeKind::Utf8, true}}}, false},
      {"declared column missing", LabelDef{"P", {{"y", DataTypeKind::Utf8, true}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeMergeInput in = merge_of({table({row}, c.written)});
    in.scope = "P";
    in.scope_label = declared;
    auto r = merge_node_tables(std::move(in));
    if (!c.accepted) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
      EXPECT_NE(r.error().to_string().find("node SST schema does not match the declared node schema"),
                std::string::npos)
          << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    const std::vector<OutRow> rows = rows_of(r->table.bytes, declared.properties);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].record);
    EXPECT_EQ(rows[0].record->properties, *row.properties);
  }
}

TEST(NodeMergeCursor, MaterialisedRowsAreTheRowsWritten) {
  // Over several read batches: declared columns with refused values,
  // undeclared properties with columns of their own (some rows without
  // them), nested values and nulls in the overflow, tombstones.
  const LabelDef label{"P", {{"name", DataTypeKind::Utf8, true}, {"age", DataTypeKind::Int64, true}}};
  std::vector<std::pair<NodeId, SharedBytes>> written;
  auto writer = ok(NodeSstWriter::create(label, node_table_writer_options(2600), 1000));
  for (uint32_t i = 0; i < 2600; ++i) {
    Uuid::Bytes b{};
    b[0] = static_cast<uint8_t>(i >> 8);
    b[1] = static_cast<uint8_t>(i);
    b[15] = 1;
    SharedBytes payload;
    if (i % 97 != 5) {
      std::vector<PropertyMap::Entry> p{{"city", Value::str("c" + std::to_string(i % 7))}};
      p.emplace_back("name", i % 11 ? Value::str("n" + std::to_string(i)) : Value::i64(i));
      if (i % 13) p.emplace_back("age", Value::i64(i * 3 - 500));
      if (i % 3) p.emplace_back("n", Value::i64(-static_cast<int64_t>(i)));
      if (i % 5 == 0) p.emplace_back("f", Value::f64(i * 0.25));
      if (i % 17 == 0) p.emplace_back("tags", Value::list({Value::str("t"), Value::i64(i)}));
      if (i % 19 == 0) p.emplace_back("note", Value::null());
      payload = ok(NodeWriteRecord{props(std::move(p)), 2, i % 2 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{}}
                       .to_json());
    }
    written.emplace_back(NodeId(b), payload);
    writer->push(NodeSstRow{payload, NodeId(b), 1 + i});
    if (writer->pending_full()) ASSERT_TRUE(writer->write_batch());
  }
  const NodeSstOutput out = ok(NodeSstWriter::finish(std::move(writer)));
  for (const char* column : {"__prop_city", "__prop_n", "__prop_f"}) {
    EXPECT_NE(std::string_view(out.bytes.view()).find(column), std::string_view::npos) << column;
  }
  NodeMergeCursor cursor = ok(NodeMergeCursor::open(label.properties, out.bytes));
  ASSERT_TRUE(cursor.activate());
  for (const auto& [id, payload] : written) {
    ASSERT_TRUE(cursor.head());
    const MergedNodeRow row = ok(cursor.materialise_current(label.properties));
    ASSERT_EQ(row.node_id, id);
    ASSERT_EQ(row.is_tombstone(), payload == nullptr);
    if (payload) EXPECT_EQ(*row.payload, *payload) << row.lsn;
    ASSERT_TRUE(cursor.advance());
  }
  EXPECT_FALSE(cursor.head());
  EXPECT_GE(cursor.batches_read(), 3u);
}

TEST(NodeMergeCursor, AdvanceAndMaterialiseOutsideItsLife) {
  NodeMergeCursor cursor = ok(NodeMergeCursor::open({}, table({live(1, 1)}).bytes));
  auto early = cursor.advance();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), StorageError::invariant("node merge cursor advanced before activation").to_string());
  ASSERT_TRUE(cursor.activate());
  ASSERT_TRUE(cursor.advance());
  EXPECT_FALSE(cursor.head());
  auto late = cursor.materialise_current({});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), StorageError::invariant("node merge cursor materialised past its end").to_string());
}

// The objects of a flushed Nodes table by name suffix.
std::string sidecar_bytes(FlushedSst& table, std::string_view suffix) {
  for (PendingUpload& u : table.sidecars) {
    if (std::string_view(u.path.as_str()).ends_with(suffix)) return bytes_of(std::move(u.payload));
  }
  ADD_FAILURE() << "no sidecar ending in " << suffix;
  return {};
}

TEST(NodeAccessBundle, RebuildAndSingleInputMergeReproduceTheFlushedBundle) {
  const StoreHandle store{InMemoryStore::create(), "", "ns"};
  FlushBuildInput in;
  in.store = store;
  in.label_dict = {"Doc"};
  std::vector<Version> versions{live(1, 3, props({{"name", Value::str("a")}}), {0}), tomb(2, 4),
                                live(3, 5, props({{"n", Value::i64(7)}, {"name", Value::str("c")}}), {0})};
  for (const Version& v : versions) in.nodes.push_back(FlushNodeEntry{nid(v.id), payload_of(v), v.lsn});
  std::vector<FlushedSst> flushed = ok(build_flush_tables(in));
  ASSERT_EQ(flushed.size(), 1u);
  FlushedSst& t = flushed[0];
  const Uuid id = t.descriptor.id;
  const std::string table_bytes = bytes_of(std::move(t.main.payload));
  const SharedBuffer bytes = SharedBuffer::copy_of(table_bytes);
  const std::string locator = sidecar_bytes(t, ".nloc2");
  const std::string pages = sidecar_bytes(t, ".npp");

  NodeAccessBundle bundle = ok(rebuild_node_access_bundle({}, bytes, id));
  EXPECT_EQ(bundle.row_count, 3u);
  EXPECT_EQ(bundle.locator.entry_count, 3u);
  ASSERT_TRUE(bundle.property_pages);
  EXPECT_EQ(bundle.property_pages->node_count, 3u);
  EXPECT_EQ(Uuid(bundle.property_pages->parent_sst_id), id);
  EXPECT_EQ(bytes_of(node_locator_sidecar_object(store, 0, id, std::move(bundle.locator)).payload), locator);
  EXPECT_EQ(bytes_of(std::move(*bundle.property_pages).into_spooled_object()), pages);

  NodeMergeInput merge = merge_of({NodeMergeSource{bytes, nid(1).bytes()}});
  merge.output_id = id;
  NodeMergeResult r = ok(merge_node_tables(std::move(merge)));
  EXPECT_EQ(r.table.row_count, 3u);
  EXPECT_EQ(r.table.tombstone_count, 1u);
  EXPECT_EQ(bytes_of(node_locator_sidecar_object(store, 0, id, std::move(r.locator)).payload), locator);
  ASSERT_TRUE(r.property_pages);
  EXPECT_EQ(bytes_of(std::move(*r.property_pages).into_spooled_object()), pages);
}

// A table as the flush writes it, with its node locator sidecar.
NodeMergeSource flushed_table(const std::vector<Version>& versions) {
  FlushBuildInput in;
  in.store = StoreHandle{InMemoryStore::create(), "", "ns"};
  in.label_dict = {"Doc"};
  for (const Version& v : versions) in.nodes.push_back(FlushNodeEntry{nid(v.id), payload_of(v), v.lsn});
  std::vector<FlushedSst> flushed = ok(build_flush_tables(in));
  EXPECT_EQ(flushed.size(), 1u);
  FlushedSst& t = flushed[0];
  return NodeMergeSource{SharedBuffer::copy_of(bytes_of(std::move(t.main.payload))), t.descriptor.min_key,
                         SharedBuffer::copy_of(sidecar_bytes(t, ".nloc2"))};
}

// The bytes in a mapped spool file, as a compaction fetches its inputs.
SharedBuffer mapped(std::string_view bytes) {
  auto spool = SpoolFile::create(spool_directory());
  EXPECT_TRUE(spool && spool->write_all(bytes) && spool->sync());
  auto map = map_spool_read_only(*spool, bytes.size());
  EXPECT_TRUE(map);
  return map ? *map : SharedBuffer();
}

// Versions of ids first..250 (several record pages): every `step`th id, short
// payloads (stored raw), long ones (stored compressed) and tombstones.
std::vector<Version> generation(uint64_t lsn_base, uint8_t step, const std::string& tag, int first = 1) {
  std::vector<Version> out;
  for (int i = first; i <= 250; i += step) {
    const uint8_t id = static_cast<uint8_t>(i);
    const uint64_t lsn = lsn_base + id;
    if (i % 17 == 0) {
      out.push_back(tomb(id, lsn));
    } else if (i % 3 == 0) {
      std::string text;
      for (int k = 0; k < 20; ++k) text += tag + "-repeated-";
      out.push_back(live(id, lsn, props({{"text", Value::str(text)}}), {0}));
    } else {
      out.push_back(live(id, lsn, props({{"n", Value::i64(i)}, {"tag", Value::str(tag)}}), {0}));
    }
  }
  return out;
}

TEST(NodeRecordStream, WalksEveryRowInOrderAndRefusesDamage) {
  const std::vector<Version> versions = generation(1000, 1, "a");
  const NodeMergeSource t = flushed_table(versions);
  NodeRecordStream stream = ok(NodeRecordStream::open(t.records));
  ASSERT_EQ(stream.entry_count(), versions.size());
  for (const Version& v : versions) {
    auto e = ok(stream.next());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->key, std::string_view(reinterpret_cast<const char*>(nid(v.id).bytes().data()), 16));
    EXPECT_EQ(std::vector<uint8_t>(e->record.begin(), e->record.end()),
              ok(exact_node_record::encode(NodeSstRow{payload_of(v), nid(v.id), v.lsn})));
    EXPECT_EQ(e->checksum, checksum::crc32(e->record));
  }
  EXPECT_FALSE(ok(stream.next()));
  EXPECT_FALSE(ok(stream.next()));

  // A damaged byte in any page of the record index, or a cut sidecar,
  // fails the walk by its end.
  const std::string whole(t.records.view());
  const uint64_t base = ok(PagedIndexHeader::decode(whole, PagedIndexKind::NodeLocator)).values_offset;
  const PagedIndexHeader records = ok(PagedIndexHeader::decode(whole.substr(base), PagedIndexKind::NodeRecord));
  ASSERT_GE(records.page_count, 3u);
  auto walk = [](std::string bytes) -> StorageResult<void> {
    NodeRecordStream s = VELK_TRY(NodeRecordStream::open(SharedBuffer::copy_of(bytes)));
    while (VELK_TRY(s.next())) {
    }
    return {};
  };
  for (uint32_t page = 0; page < records.page_count; ++page) {
    std::string damaged = whole;
    damaged[base + kPagedHeaderSize + uint64_t{page} * kPagedPageSize + 20] ^= 1;
    EXPECT_FALSE(walk(damaged)) << "page " << page;
  }
  EXPECT_FALSE(walk(whole.substr(0, base + kPagedHeaderSize + kPagedPageSize)));
  EXPECT_TRUE(walk(whole));
}

// Winners taken through unchanged keep their inputs' stored records; a
// sidecar that is missing, of another table, of other versions of the same
// ids, of other values for the same versions, or damaged leaves its rows to
// be encoded. Every object equals what the same merge writes encoding every
// record, with mapped sidecars handed back as the merge passes them too, and
// on the roads that write every row's JSON again and copy payloads to every
// consumer, which keep the same records.
TEST(NodeMerge, StoredExactRecordsWriteWhatEncodingWrites) {
  test::ScopedEnv chunk("VELKDB_COMPACTION_MERGE_CHUNK_ROWS", "37");
  const StoreHandle store{InMemoryStore::create(), "", "ns"};
  // Newest first: each generation overwrites some ids of the one before.
  const NodeMergeSource newest = flushed_table(generation(3000, 3, "c"));
  const NodeMergeSource middle = flushed_table(generation(2000, 2, "b"));
  const NodeMergeSource oldest = flushed_table(generation(1000, 1, "a"));
  const NodeMergeSource middle_stale = flushed_table(generation(500, 2, "z"));
  const NodeMergeSource middle_shifted = flushed_table(generation(2000, 2, "b", 2));
  const NodeMergeSource middle_other_values = flushed_table(generation(2000, 2, "y"));
  ASSERT_EQ(ok(NodeRecordStream::open(middle_shifted.records)).entry_count(),
            ok(NodeRecordStream::open(middle.records)).entry_count());
  std::string damaged(middle.records.view());
  damaged[ok(PagedIndexHeader::decode(damaged, PagedIndexKind::NodeLocator)).values_offset + kPagedHeaderSize + 40] ^= 1;
  const Uuid id = Uuid::new_v7();
  uint64_t reused = 0, rows = 0;
  auto merged = [&](SharedBuffer middle_records, bool reuse, bool parallel, bool authoritative, bool in_files) {
    NodeMergeSource m = middle;
    m.records = std::move(middle_records);
    std::vector<NodeMergeSource> inputs{newest, m, oldest};
    if (in_files) {
      for (NodeMergeSource& i : inputs) {
        if (i.records.size() == 0) continue;
        i.records = mapped(i.records.view());
        i.records_mapped = true;
      }
    }
    NodeMergeInput in = merge_of(std::move(inputs), authoritative);
    in.output_id = id;
    in.parallel = parallel;
    in.reuse_stored_records = reuse;
    NodeMergeResult r = ok(merge_node_tables(std::move(in)));
    reused = r.reused_records;
    rows = r.table.row_count;
    std::vector<std::string> out{std::string(r.table.bytes.view()),
                                 bytes_of(node_locator_sidecar_object(store, 1, id, std::move(r.locator)).payload)};
    if (r.property_pages) out.push_back(bytes_of(std::move(*r.property_pages).into_spooled_object()));
    return out;
  };
  struct Case {
    const char* what;
    SharedBuffer middle_records;
    bool all_reused;
    bool in_files = false;
  };
  for (const Case& c : std::vector<Case>{
           {"own sidecars", middle.records, true},
           {"own sidecars, mapped", middle.records, true, true},
           {"damaged, mapped", SharedBuffer::copy_of(damaged), false, true},
           {"no sidecar", SharedBuffer(), false},
           {"another table's", oldest.records, false},
           {"of other ids, as many", middle_shifted.records, false},
           {"other versions of the same ids", middle_stale.records, false},
           {"other values of the same versions", middle_other_values.records, false},
           {"damaged", SharedBuffer::copy_of(damaged), false},
           {"cut", SharedBuffer::copy_of(std::string(middle.records.view().substr(0, 5000))), false},
       }) {
    for (const bool parallel : {false, true}) {
      for (const bool authoritative : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.what << (parallel ? " parallel" : " serial")
                                          << (authoritative ? " authoritative" : ""));
        const std::vector<std::string> encoded = merged(c.middle_records, false, parallel, authoritative, false);
        EXPECT_EQ(reused, 0u);
        const std::vector<std::string> handed = merged(c.middle_records, true, parallel, authoritative, c.in_files);
        ASSERT_EQ(handed.size(), encoded.size());
        for (size_t i = 0; i < handed.size(); ++i) EXPECT_TRUE(handed[i] == encoded[i]) << "object " << i;
        const uint64_t reused_here = reused;
        for (const char* road : {"VELKDB_NODE_MERGE_REWRITE_JSON", "VELKDB_NODE_MERGE_SHARED_PAYLOADS",
                                 "VELKDB_NODE_MERGE_CONSUMER_BARRIER", "VELKDB_NODE_MERGE_COPY_KEPT_RECORDS",
                                 "VELKDB_NODE_MERGE_CHECK_ADOPTED", "VELKDB_NODE_PAGES_COPY_PAYLOAD",
                                 "VELKDB_NODE_PAGES_VALUE_CRC", "VELKDB_NODE_MERGE_HEADS_BYTEWISE"}) {
          test::ScopedEnv old_road(road, "1");
          const std::vector<std::string> again = merged(c.middle_records, true, parallel, authoritative, c.in_files);
          EXPECT_EQ(reused, reused_here) << road;
          ASSERT_EQ(again.size(), encoded.size());
          for (size_t i = 0; i < again.size(); ++i) EXPECT_TRUE(again[i] == encoded[i]) << road << ", object " << i;
        }
        reused = reused_here;
        ASSERT_GT(rows, 100u);
        if (c.all_reused) {
          EXPECT_EQ(reused, rows);
        } else {
          // The other inputs' winners still keep theirs.
          EXPECT_GT(reused, 0u);
          EXPECT_LT(reused, rows);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velk
