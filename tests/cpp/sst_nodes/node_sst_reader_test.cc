// Opening checks, planning, pruning and the row-group helpers of node tables.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "node_sst_fixture.h"
#include "storage/sst/nodes/kept_blocks_pool.h"
#include "storage/sst/nodes/node_sst_columns.h"
#include "storage/sst/nodes/node_sst_decode.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace velk {
namespace {

using namespace node_sst_fixture;
using Op = Predicate::Op;
using S = StatScalar;

SharedBuffer table(const LabelDef& label, const std::vector<NodeSstRow>& rows, uint64_t group_rows = 131072) {
  NodeSstWriterOptions o;
  o.row_group_rows = group_rows;
  auto w = NodeSstWriter::create(label, o, 1000);
  EXPECT_TRUE(w);
  for (const NodeSstRow& r : rows) (*w)->push(r);
  auto out = NodeSstWriter::finish(std::move(*w));
  EXPECT_TRUE(out) << out.error().to_string();
  return out->bytes;
}

// Written as flush and compaction write: batches of 64 rows, the first
// choosing the undeclared columns when asked for.
SharedBuffer table_in_batches(const LabelDef& label, const std::vector<NodeSstRow>& rows, uint64_t group_rows,
                              bool undeclared) {
  NodeSstWriterOptions o;
  o.row_group_rows = group_rows;
  o.undeclared_columns = undeclared;
  auto w = NodeSstWriter::create(label, o, 64);
  EXPECT_TRUE(w);
  for (const NodeSstRow& r : rows) {
    (*w)->push(r);
    if ((*w)->pending_full()) {
      auto written = (*w)->write_batch();
      EXPECT_TRUE(written) << written.error().to_string();
    }
  }
  auto out = NodeSstWriter::finish(std::move(*w));
  EXPECT_TRUE(out) << out.error().to_string();
  return out->bytes;
}

TEST(NodeSstOpen, SchemaChecks) {
  const LabelDef two{"L", {{"x", DataTypeKind::Int64}, {"y", DataTypeKind::Utf8}}};
  const SharedBuffer bytes = table(two, {live(id_first(1), 1, {{"x", Value::i64(1)}})});
  auto fewer = NodeSst::open_checked(LabelDef{"L", {{"x", DataTypeKind::Int64}}}, bytes);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error(), StorageError::corrupted("<in-memory>", "node SST has 8 columns, expected 7"));

  auto retyped = NodeSst::open_checked(LabelDef{"L", {{"x", DataTypeKind::Float64}, {"y", DataTypeKind::Utf8}}}, bytes);
  ASSERT_FALSE(retyped);
  const auto* c = retyped.error().get_if<StorageError::Corrupted>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->detail, "node SST column mismatch: got prop_x: int64, want prop_x: double");

  // Nullability alone does not matter; the time zone survives the footer.
  const LabelDef ts{"L", {{"t", DataTypeKind::TimestampMicrosUtc, /*nullable=*/false}}};
  auto ok = NodeSst::open_checked(ts, table(ts, {live(id_first(1), 1, {{"t", Value::datetime(5)}})}));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->schema()->GetFieldByName("prop_t")->type()->ToString(), "timestamp[us, tz=UTC]");

  auto garbage = NodeSst::open_checked({}, SharedBuffer::copy_of("not parquet"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().to_string().rfind("invariant violation: parquet open: ", 0), 0u);
}

TEST(NodeSstPlan, ProjectionMasks) {
  const LabelDef label{"L", {{"x", DataTypeKind::Int64}, {"emb", DataType::float_vector(2)}}};
  auto md = node_sst::load_metadata(table(label, {live(id_first(1), 1, {})}));
  ASSERT_TRUE(md);
  // Leaves: node_id, tombstone, lsn, __labels.item, prop_x, prop_emb.item, __overflow_json, __schema_version.
  struct Case {
    std::optional<std::vector<std::string>> requested;
    std::optional<std::vector<bool>> mask;
    node_sst::EngineColumns engine = node_sst::EngineColumns::All;
  };
  const std::vector<bool> fixed = {true, true, true, true, false, false, false, true};
  // Without the lsn and schema version leaves.
  const std::vector<bool> identity = {true, true, false, true, false, false, false, false};
  auto with = [&](std::initializer_list<size_t> extra) {
    auto m = fixed;
    for (size_t i : extra) m[i] = true;
    return m;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {std::vector<std::string>{}, fixed},
           {std::vector<std::string>{"nope"}, with({6})},
           {std::vector<std::string>{"x"}, with({4})},
           {std::vector<std::string>{"emb"}, with({5})},
           {std::nullopt, std::nullopt, node_sst::EngineColumns::Identity},
           {std::vector<std::string>{}, identity, node_sst::EngineColumns::Identity},
           {std::vector<std::string>{"x", "nope"},
            std::vector<bool>{true, true, false, true, true, false, true, false},
            node_sst::EngineColumns::Identity},
       }) {
    auto plan = node_sst::projection_mask(**md, label.properties, {}, c.requested, c.engine);
    EXPECT_EQ(plan.row_groups, std::vector<int>{0});
    EXPECT_EQ(plan.leaf_mask, c.mask);
  }
  EXPECT_TRUE(node_sst::is_typed_column(label.properties, **md, "emb"));
  EXPECT_FALSE(node_sst::is_typed_column(label.properties, **md, "nope"));
}

TEST(NodeSstPlan, PruningByColumnStatistics) {
  const LabelDef label{"L", {{"age", DataTypeKind::Int64}}};
  std::vector<NodeSstRow> rows;
  for (uint8_t i = 0; i < 4; ++i) rows.push_back(live(id_first(i + 1), 1, {{"age", Value::i64(10 + 10 * (i / 2))}}));
  rows.push_back(live(id_first(9), 1, {}));
  auto md = node_sst::load_metadata(table(label, rows, 2));  // ages [10,10] [20,20] [null]
  ASSERT_TRUE(md);
  struct Case {
    std::vector<Predicate> preds;
    std::vector<int> groups;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {0, 1, 2}},
           {{Predicate::compare(Op::Eq, "age", S{S::Int64{20}})}, {1, 2}},
           {{Predicate::compare(Op::Eq, "age", S{S::Int32{20}})}, {0, 1, 2}},
           {{Predicate{Op::In, "age", {}}}, {}},
           {{Predicate{Op::IsNull, "age", {}}}, {2}},
           {{Predicate::compare(Op::Lt, "age", S{S::Int64{15}}), Predicate{Op::IsNotNull, "age", {}}}, {0, 2}},
           {{Predicate::compare(Op::Gt, "other", S{S::Int64{99}})}, {0, 1, 2}},
       }) {
    EXPECT_EQ(node_sst::projection_mask(**md, label.properties, c.preds, std::nullopt).row_groups, c.groups);
  }
  auto empty = node_sst::load_metadata(table(label, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(node_sst::projection_mask(**empty, label.properties, {}, std::nullopt).row_groups.empty());
}

TEST(NodeSstRowGroups, CandidatesAndSplits) {
  std::vector<NodeSstRow> rows;
  for (uint8_t first : {10, 19, 20, 29, 30, 39}) rows.push_back(live(id_first(first), 1, {}));
  auto md = node_sst::load_metadata(table({}, rows, 2));
  ASSERT_TRUE(md);
  struct Case {
    std::vector<NodeId> ids;
    std::vector<int> groups;
  };
  for (const Case& c : std::vector<Case>{{{id_first(15), id_first(35)}, {0, 2}},
                                         {{id_first(5)}, {}},
                                         {{id_first(40)}, {}},
                                         {{id_first(20)}, {1}},
                                         {{}, {}}}) {
    auto got = node_sst::candidate_row_groups(**md, c.ids);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.groups);
  }
  auto no_id = node_sst::load_metadata(SharedBuffer());
  EXPECT_FALSE(no_id);

  // Splits: row groups of 2 rows each, batches of 3 and 1.
  auto batches = node_sst::read_projected_batches(*NodeSst::open_checked({}, table({}, rows, 2)), {}, std::nullopt);
  ASSERT_TRUE(batches);
  auto whole = arrow::Table::FromRecordBatches(*batches).ValueOrDie()->CombineChunksToBatch().ValueOrDie();
  auto split = node_sst::split_rows_by_row_group(**md, {0, 2}, {whole->Slice(0, 3), whole->Slice(3, 1)});
  ASSERT_TRUE(split) << split.error().to_string();
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[0].row_group, 0);
  ASSERT_EQ((*split)[0].batches.size(), 1u);
  EXPECT_EQ((*split)[0].batches[0]->num_rows(), 2);
  ASSERT_EQ((*split)[1].batches.size(), 2u);
  EXPECT_EQ((*split)[1].batches[0]->num_rows(), 1);
  EXPECT_EQ((*split)[1].batches[1]->num_rows(), 1);
  auto fewer = node_sst::split_rows_by_row_group(**md, {0, 2}, {whole->Slice(0, 3)});
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error(), StorageError::invariant("row-group split: decoded fewer rows than the footer declares"));
  auto more = node_sst::split_rows_by_row_group(**md, {0, 2}, {whole->Slice(0, 5)});
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), StorageError::invariant("row-group split: decoded more rows than the footer declares"));
  EXPECT_TRUE(node_sst::split_rows_by_row_group(**md, {}, {}));
}

TEST(NodeLocator, RowSelectionFromOrdinals) {
  using Sel = node_locator::RowSelector;
  auto sel = node_locator::row_selection(10, {7, 3, 3, 4});
  ASSERT_TRUE(sel);
  EXPECT_EQ(*sel, (std::vector<Sel>{{true, 3}, {false, 2}, {true, 2}, {false, 1}}));
  EXPECT_EQ(*node_locator::row_selection(10, {0, 1}), (std::vector<Sel>{{false, 2}}));
  EXPECT_TRUE(node_locator::row_selection(10, {})->empty());
  auto bad = node_locator::row_selection(10, {10});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), StorageError::invariant("node locator row ordinal exceeds SST"));
}

// Freed blocks come back to the next allocation of their class with their
// bytes as left; small blocks, other alignments and blocks past the cap go
// to the base pool; every resize keeps the contents.
TEST(KeptBlocksPool, KeepsLargeBlocksAndResizesWithTheirContents) {
  arrow::MemoryPool* base = arrow::system_memory_pool();
  const int64_t base_before = base->bytes_allocated();
  {
    node_sst::KeptBlocksPool pool(base, 1 << 16, 1 << 20);
    EXPECT_EQ(pool.block_bytes(100), 100);
    EXPECT_EQ(pool.block_bytes(1 << 16), 1 << 16);
    EXPECT_EQ(pool.block_bytes((1 << 16) + 1), (1 << 16) + (1 << 14));
    EXPECT_EQ(pool.block_bytes((1 << 17) - 1), 1 << 17);

    uint8_t* a = nullptr;
    ASSERT_TRUE(pool.Allocate(70000, 64, &a).ok());
    std::memset(a, 7, 70000);
    pool.Free(a, 70000, 64);
    EXPECT_EQ(pool.kept_bytes(), pool.block_bytes(70000));
    uint8_t* b = nullptr;
    ASSERT_TRUE(pool.Allocate(80000, 64, &b).ok());  // same class
    EXPECT_EQ(b, a);
    EXPECT_EQ(b[69999], 7);
    EXPECT_EQ(pool.kept_bytes(), 0);
    uint8_t* other = nullptr;
    ASSERT_TRUE(pool.Allocate(80000, 128, &other).ok());  // no kept block of this alignment
    EXPECT_NE(other, b);
    pool.Free(other, 80000, 128);

    // Through small, kept and other classes and back, the bytes written so
    // far stay.
    uint8_t* p = nullptr;
    ASSERT_TRUE(pool.Allocate(100, 64, &p).ok());
    int64_t size = 100;
    for (int64_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 31);
    for (int64_t next : {int64_t{5000}, int64_t{70000}, int64_t{81000}, int64_t{300000}, int64_t{90000}, int64_t{50}}) {
      ASSERT_TRUE(pool.Reallocate(size, next, 64, &p).ok());
      for (int64_t i = 0; i < std::min(size, next); ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(i * 31)) << next;
      for (int64_t i = size; i < next; ++i) p[i] = static_cast<uint8_t>(i * 31);
      size = next;
    }
    EXPECT_EQ(pool.bytes_allocated(), 80000 + size);
    pool.Free(p, size, 64);
    pool.Free(b, 80000, 64);
    EXPECT_EQ(pool.bytes_allocated(), 0);

    // The cap holds: blocks past it are freed, not kept.
    std::vector<uint8_t*> many(40);
    for (uint8_t*& m : many) ASSERT_TRUE(pool.Allocate(100000, 64, &m).ok());
    for (uint8_t* m : many) pool.Free(m, 100000, 64);
    EXPECT_LE(pool.kept_bytes(), 1 << 20);
    EXPECT_GT(pool.kept_bytes(), (1 << 20) - pool.block_bytes(100000));
    pool.ReleaseUnused();
    EXPECT_EQ(pool.kept_bytes(), 0);
  }
  EXPECT_EQ(base->bytes_allocated(), base_before);
}

// Undeclared properties of one kind in columns of their own read exactly as
// the same rows whose properties all sit in the overflow text, by every
// decoder and through projected reads.
TEST(NodeSstUndeclared, ColumnsReadAsTheOverflowText) {
  const LabelDef label{"L", {{"x", DataTypeKind::Int64}}};
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 0; i < 300; ++i) {
    if (i % 23 == 5) {
      rows.push_back(tombstone(id_seq(i), i + 1));
      continue;
    }
    PropertyMap p{{"x", Value::i64(static_cast<int64_t>(i))}, {"s", Value::str("s" + std::to_string(i))},
                  {"f", Value::f64(static_cast<double>(i) / 4)}, {"b", Value::boolean(i % 2 == 0)}};
    if (i % 3) p.insert("n", Value::i64(static_cast<int64_t>(i)));
    if (i % 7 == 0) p.insert("s", Value::null());
    if (i % 11 == 0) p.insert("mixed", i % 2 ? Value::i64(1) : Value::f64(1.0));
    // Past the rows that choose the columns: other kinds of the same names.
    if (i > 100 && i % 5 == 0) p.insert("n", Value::f64(static_cast<double>(i)));
    if (i > 100 && i % 5 == 1) p.insert("b", Value::str("yes"));
    rows.push_back(live(id_seq(i), i + 1, std::move(p), i % 4 == 0 ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{0}));
  }
  auto write = [&](bool undeclared) { return *NodeSst::open_checked(label, table_in_batches(label, rows, 128, undeclared)); };
  const NodeSst plain = write(false);
  const NodeSst typed = write(true);
  std::vector<std::string> names;
  for (const auto& f : typed.schema()->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "prop_x", "__prop_b", "__prop_f",
                                             "__prop_n", "__prop_s", "__overflow_json", "__schema_version"}));
  EXPECT_EQ(plain.schema()->num_fields(), 7);

  const LabelDict dict = LabelDict::from_names({"L", "M"});
  using Names = std::optional<std::set<std::string, std::less<>>>;
  const std::vector<std::optional<std::vector<std::string>>> projections = {
      std::nullopt, std::vector<std::string>{}, std::vector<std::string>{"n"}, std::vector<std::string>{"b", "x"},
      std::vector<std::string>{"s", "f", "mixed"}};
  const std::vector<std::vector<Predicate>> filters = {
      {}, {Predicate::compare(Predicate::Op::Gt, "n", S{S::Int64{150}})},
      {Predicate{Predicate::Op::IsNotNull, "s", {}}}};
  struct Read {
    std::vector<std::pair<NodeId, NodeVersion>> versions;
    std::vector<StoredNode> scanned;
    bool operator==(const Read& o) const {
      auto same = [](const auto& a, const auto& b) {
        return a.first == b.first && a.second.lsn == b.second.lsn && a.second.node == b.second.node;
      };
      return std::equal(versions.begin(), versions.end(), o.versions.begin(), o.versions.end(), same) &&
             scanned == o.scanned && columns == o.columns && lookups == o.lookups;
    }
    std::map<std::string, std::vector<Value>> columns;
    std::vector<std::pair<uint64_t, std::optional<StoredNode>>> lookups;
  };
  auto read = [&](const NodeSst& sst, const std::optional<std::vector<std::string>>& projection,
                  const std::vector<Predicate>& predicates) {
    Read r;
    auto batches = node_sst::read_projected_batches(sst, predicates, projection);
    EXPECT_TRUE(batches) << batches.error().to_string();
    Names wanted;
    if (projection) {
      wanted.emplace(projection->begin(), projection->end());
      for (const Predicate& p : predicates) wanted->insert(p.property);
    }
    NodeScanRequest req;
    req.properties = label.properties;
    req.label = "L";
    req.label_names = &dict;
    req.predicates = predicates;
    req.decode_names = wanted;
    node_sst::TableColumnsPart part;
    for (const auto& b : *batches) {
      EXPECT_TRUE(node_sst::decode_batch_versions(*b, label.properties, wanted, dict, "L", r.versions));
      EXPECT_TRUE(node_sst::scan_batch_filtered(*b, req, r.scanned));
      if (!projection) {
        auto ok = node_sst::decode_batch_columns(*b, label.properties, dict, "L", std::string_view("M"), part);
        EXPECT_TRUE(ok && *ok);
      }
    }
    part.kept.properties.finish();
    const auto& cols = part.kept.properties;
    for (size_t k = 0; k < cols.names().size(); ++k) {
      for (size_t row = 0; row < cols.rows(); ++row) r.columns[cols.names()[k]].push_back(cols.columns()[k].value_at(row));
    }
    if (!projection && predicates.empty()) {
      for (uint64_t i = 0; i < 300; i += 13) {
        auto one = node_sst::lookup_rows_by_id(sst.bytes(), label.properties, id_seq(i), dict, "L");
        EXPECT_TRUE(one);
        r.lookups.emplace_back(one->lsn, one->node);
      }
    }
    return r;
  };
  for (const auto& projection : projections) {
    for (const auto& predicates : filters) {
      const Read want = read(plain, projection, predicates);
      EXPECT_FALSE(want.versions.empty());
      EXPECT_TRUE(read(typed, projection, predicates) == want)
          << (projection ? projection->size() : 99) << " names, " << predicates.size() << " predicates";
    }
  }
  // A mixed column and its overflow entries: values keep their kinds.
  const Read all = read(typed, std::nullopt, {});
  ASSERT_EQ(all.versions[1].first, id_seq(1));
  EXPECT_EQ(all.versions[1].second.node->properties.get("n")->kind(), Value::Kind::I64);
  EXPECT_EQ(all.versions[105].second.node->properties.get("n")->kind(), Value::Kind::F64);
}

// Typed cells taken a run at a time read as the nodes' maps appended one by
// one: runs broken by tombstones, rows of another label and missing cells,
// multi-byte text, and text that is only valid UTF-8 joined with its
// neighbour (each cell alone is not, so its column holds Values). Rows kept
// in runs (the first ones before any row is dropped, a long one in the
// middle) carry the ids, LSNs and labels of the nodes.
TEST(NodeSstUndeclared, RunsOfTypedCellsReadAsTheNodes) {
  const LabelDef label{"L", {}};
  const std::vector<std::string> texts = {"plain", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x99\x82", ""};
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 0; i < 400; ++i) {
    if (i % 37 == 3) {
      rows.push_back(tombstone(id_seq(i), i + 1));
      continue;
    }
    PropertyMap p{{"f", Value::f64(static_cast<double>(i) / 8)}, {"b", Value::boolean(i % 2 == 0)}};
    if (i % 9) p.insert("k", Value::i64(static_cast<int64_t>(i) * 3));
    p.insert("s", Value::str(texts[i % 3] + std::to_string(i)));
    // Mostly runs of L and M; L alone drops a row, M and N keeps it with
    // as many labels as the rows around.
    std::vector<uint32_t> labels{0, 1};
    if (i % 5 == 4 && (i < 150 || i >= 250)) labels = {0};
    if (i % 10 == 7 && i >= 250) labels = {1, 2};
    rows.push_back(live(id_seq(i), i + 1, std::move(p), labels));
  }
  const SharedBuffer bytes = table_in_batches(label, rows, 256, true);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const NodeSst sst = *NodeSst::open_checked(label, bytes);
  ASSERT_EQ(sst.schema()->num_fields(), 10);

  const LabelDict dict = LabelDict::from_names({"L", "M", "N"});
  auto batches = node_sst::read_projected_batches(sst, {}, std::nullopt);
  ASSERT_TRUE(batches) << batches.error().to_string();
  node_sst::TableColumnsPart part;
  std::vector<std::pair<NodeId, NodeVersion>> versions;
  // Two neighbours' text valid only when joined (the writer refuses such
  // text: it stands for a damaged table).
  auto split_text = [](const std::shared_ptr<arrow::RecordBatch>& b) {
    const int at = b->schema()->GetFieldIndex("__prop_s");
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*b->GetColumnByName("node_id"));
    const auto& old = static_cast<const arrow::StringArray&>(*b->column(at));
    arrow::StringBuilder text;
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      const NodeId id = NodeId::from_bytes(std::span<const uint8_t, 16>(ids.GetValue(r), 16));
      arrow::Status st = id == id_seq(301)   ? text.Append("a\xC3")
                         : id == id_seq(302) ? text.Append("\xA9" "b")
                         : old.IsNull(r)     ? text.AppendNull()
                                             : text.Append(old.GetView(r));
      EXPECT_TRUE(st.ok());
    }
    std::shared_ptr<arrow::Array> column;
    EXPECT_TRUE(text.Finish(&column).ok());
    return *b->SetColumn(at, b->schema()->field(at), column);
  };
  // A tombstone that keeps its labels and cells, inside a run of rows with
  // the same labels (the writer drops both: a table from elsewhere).
  auto labelled_tombstone = [](const std::shared_ptr<arrow::RecordBatch>& b) {
    const int at = b->schema()->GetFieldIndex("tombstone");
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*b->GetColumnByName("node_id"));
    const auto& old = static_cast<const arrow::BooleanArray&>(*b->column(at));
    arrow::BooleanBuilder flags;
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      const NodeId id = NodeId::from_bytes(std::span<const uint8_t, 16>(ids.GetValue(r), 16));
      EXPECT_TRUE(flags.Append(id == id_seq(200) || old.Value(r)).ok());
    }
    std::shared_ptr<arrow::Array> column;
    EXPECT_TRUE(flags.Finish(&column).ok());
    return *b->SetColumn(at, b->schema()->field(at), column);
  };
  for (const auto& read : *batches) {
    const auto b = labelled_tombstone(split_text(read));
    auto ok = node_sst::decode_batch_columns(*b, label.properties, dict, "L", std::string_view("M"), part);
    ASSERT_TRUE(ok && *ok);
    ASSERT_TRUE(node_sst::decode_batch_versions(*b, label.properties, std::nullopt, dict, "L", versions));
  }
  ASSERT_EQ(part.ids().size(), versions.size());
  ASSERT_EQ(part.row_lsns.size(), versions.size());
  ASSERT_EQ(part.slots.size(), versions.size());
  const NodeColumns& kept = part.kept;
  size_t slot = 0;
  for (size_t r = 0; r < versions.size(); ++r) {
    const auto& [id, v] = versions[r];
    ASSERT_EQ(part.ids()[r], id) << "row " << r;
    ASSERT_EQ(part.row_lsns[r], v.lsn) << "row " << r;
    if (!v.node || !v.node->has_label("M")) {
      ASSERT_EQ(part.slots[r], UINT32_MAX) << "row " << r;
      continue;
    }
    ASSERT_EQ(part.slots[r], slot) << "row " << r;
    ASSERT_EQ(kept.ids[slot], id) << "row " << r;
    ASSERT_EQ(kept.lsns[slot], v.lsn) << "row " << r;
    ASSERT_EQ(kept.schema_versions[slot], v.node->schema_version) << "row " << r;
    ASSERT_EQ(kept.label_sets[kept.labels[slot]], v.node->labels) << "row " << r;
    ++slot;
  }
  ASSERT_EQ(kept.rows(), slot);
  PropertyColumns want;
  for (const auto& [id, v] : versions) {
    if (!v.node || !v.node->has_label("M")) continue;
    want.begin_row();
    ASSERT_TRUE(want.append_map(v.node->properties));
  }
  want.finish();
  PropertyColumns& got = part.kept.properties;
  got.finish();
  ASSERT_EQ(got.rows(), want.rows());
  ASSERT_EQ(std::set<std::string>(got.names().begin(), got.names().end()),
            std::set<std::string>(want.names().begin(), want.names().end()));
  for (size_t k = 0; k < want.names().size(); ++k) {
    const PropertyColumn& a = got.columns()[got.find(want.names()[k])];
    const PropertyColumn& b = want.columns()[k];
    EXPECT_EQ(a.kind(), b.kind()) << want.names()[k];
    for (size_t row = 0; row < want.rows(); ++row) {
      ASSERT_EQ(a.states()[row], b.states()[row]) << want.names()[k] << " row " << row;
      ASSERT_EQ(a.value_at(row), b.value_at(row)) << want.names()[k] << " row " << row;
    }
  }
  EXPECT_EQ(got.columns()[got.find("s")].kind(), PropertyColumn::Kind::Values);
  EXPECT_EQ(got.columns()[got.find("k")].kind(), PropertyColumn::Kind::Integer);
}

}  // namespace
}  // namespace velk
