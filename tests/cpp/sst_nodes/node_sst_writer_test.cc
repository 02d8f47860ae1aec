// The node table writer: counts, ranges, order checks, bloom, spool and file settings.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <stdlib.h>

#include "node_sst_fixture.h"
#include "storage/sst/nodes/node_sst_dictionary.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace velk {
namespace {

using namespace node_sst_fixture;

std::unique_ptr<NodeSstWriter> writer_for(const LabelDef& label, uint64_t expected = 0, uint64_t batch = 16384) {
  NodeSstWriterOptions o;
  o.expected_keys = expected;
  auto w = NodeSstWriter::create(label, o, batch);
  EXPECT_TRUE(w) << w.error().to_string();
  return w ? std::move(*w) : nullptr;
}

std::shared_ptr<parquet::FileMetaData> footer(const NodeSstOutput& out) {
  auto buf = std::make_shared<arrow::Buffer>(out.bytes.data(), static_cast<int64_t>(out.bytes.size()));
  return parquet::ReadMetaData(std::make_shared<arrow::io::BufferReader>(buf));
}

// Pushes `rows` through `w`, writing each batch once it is full, and
// finishes the table; a failed batch releases the writer.
StorageResult<NodeSstOutput> write_rows(std::unique_ptr<NodeSstWriter> w, const std::vector<NodeSstRow>& rows) {
  for (const NodeSstRow& row : rows) {
    w->push(row);
    if (w->pending_full()) {
      if (auto st = w->write_batch(); !st) {
        NodeSstWriter::release(std::move(w));
        return std::unexpected(std::move(st).error());
      }
    }
  }
  return NodeSstWriter::finish(std::move(w));
}

TEST(NodeSstWriter, EmptyTable) {
  auto out = NodeSstWriter::finish(writer_for({}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->row_count, 0u);
  EXPECT_EQ(out->min_key, NodeId());
  EXPECT_EQ(out->max_key, NodeId());
  EXPECT_EQ(out->min_lsn, 0u);
  EXPECT_EQ(out->max_schema_version, 0u);
  EXPECT_FALSE(out->bloom);
  EXPECT_TRUE(out->column_stats.empty());
  auto md = footer(*out);
  EXPECT_EQ(md->num_row_groups(), 0);
  EXPECT_EQ(md->num_columns(), 6);
  ASSERT_NE(md->key_value_metadata(), nullptr);
  EXPECT_EQ(md->key_value_metadata()->keys(), std::vector<std::string>{"ARROW:schema"});
  EXPECT_EQ(md->version(), parquet::ParquetVersion::PARQUET_2_6);
  EXPECT_EQ(md->schema()->Column(3)->path()->ToDotString(), "__labels.list.item");
}

TEST(NodeSstWriter, LiveAndTombstoneRanges) {
  auto w = writer_for({}, 2);
  w->push(live(id_first(1), 7, {{"x", Value::i64(1)}}, {0}, 3));
  w->push(tombstone(id_first(2), 4));
  const BloomFilter& bloom = w->bloom();
  ASSERT_TRUE(w->write_batch());
  EXPECT_TRUE(bloom.may_contain(id_first(1).bytes()));
  EXPECT_TRUE(bloom.may_contain(id_first(2).bytes()));
  EXPECT_EQ(bloom.key_count(), 2u);
  auto out = NodeSstWriter::finish(std::move(w));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->row_count, 2u);
  EXPECT_EQ(out->tombstone_count, 1u);
  EXPECT_EQ(out->min_schema_version, 0u);
  EXPECT_EQ(out->max_schema_version, 3u);
  EXPECT_EQ(out->min_lsn, 4u);
  EXPECT_EQ(out->max_lsn, 7u);
  EXPECT_EQ(out->min_key, id_first(1));
  EXPECT_EQ(out->max_key, id_first(2));
}

TEST(NodeSstWriter, RowsMustAscend) {
  Uuid::Bytes five{}, seven{};
  five[15] = 5;
  seven[15] = 7;
  auto w = writer_for({});
  w->push(live(NodeId(five), 1, {}));
  w->push(live(NodeId(seven), 2, {}));
  w->push(live(NodeId(seven), 3, {}));
  auto r = w->write_batch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::invariant(
                           "node SST rows must be sorted by node_id ascending; observed 00000000\u2026 after "
                           "00000000\u2026 at row 2"));
  EXPECT_EQ(w->pending().size(), 3u);  // kept for the caller, which releases the writer

  auto w2 = writer_for({});
  w2->push(live(id_first(9), 1, {}));
  ASSERT_TRUE(w2->write_batch());
  w2->push(live(id_first(3), 2, {}));
  auto r2 = w2->write_batch();
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().to_string().find("observed 03000000\u2026 after 09000000\u2026 at row 0"), std::string::npos);
}

TEST(NodeSstWriter, ThreeHundredThousandRowsInThreeGroupsWithBloom) {
  auto w = writer_for({}, 300000);
  for (uint64_t i = 0; i < 300000; ++i) {
    w->push(live(id_seq(i + 1), i + 1, {{"n", Value::i64(static_cast<int64_t>(i))}}));
    if (w->pending_full()) {
      ASSERT_TRUE(w->write_batch());
    }
  }
  auto out = NodeSstWriter::finish(std::move(w));
  ASSERT_TRUE(out) << out.error().to_string();
  auto md = footer(*out);
  ASSERT_EQ(md->num_row_groups(), 3);
  EXPECT_EQ(md->RowGroup(0)->num_rows(), 131072);
  EXPECT_EQ(md->RowGroup(1)->num_rows(), 131072);
  EXPECT_EQ(md->RowGroup(2)->num_rows(), 37856);
  ASSERT_GE(out->bytes.size(), NodeSstWriter::kBloomMinTableBytes);
  ASSERT_TRUE(out->bloom);
  EXPECT_EQ(out->bloom->block_count(), BloomFilter::block_count_for(300000, 10));
  EXPECT_TRUE(out->bloom->may_contain(id_seq(150000).bytes()));
}

TEST(NodeSstWriter, EveryWriteRoadWritesTheSameFile) {
  // Batches that span row groups, declared and undeclared columns,
  // tombstones; built whole or in slices, written in line or behind, from
  // either allocator, columns one by one or at once.
  const LabelDef label{"P", {{"name", DataTypeKind::Utf8, true}}};
  auto rows = [](uint64_t n) {
    std::vector<NodeSstRow> out;
    for (uint64_t i = 0; i < n; ++i) {
      if (i % 29 == 3) {
        out.push_back(tombstone(id_seq(i + 1), i + 1));
        continue;
      }
      out.push_back(live(id_seq(i + 1), i + 1,
                         {{"name", Value::str("n" + std::to_string(i % 300))},
                          {"k", Value::i64(static_cast<int64_t>(i * 7))},
                          {"deep", Value::list({Value::i64(static_cast<int64_t>(i))})}}));
    }
    return out;
  };
  struct Road {
    bool behind = false;
    size_t slices = 1;
    bool system_allocator = false;
    bool parallel_columns = false;
  };
  auto write = [&](Road road, const std::vector<NodeSstRow>& input) -> StorageResult<NodeSstOutput> {
    NodeSstWriterOptions o;
    o.row_group_rows = 1000;
    o.undeclared_columns = true;
    o.build_slices = road.slices;
    o.write_behind = road.behind;
    o.system_allocator = road.system_allocator;
    o.parallel_columns = road.parallel_columns;
    auto w = NodeSstWriter::create(label, o, 700);
    if (!w) return std::unexpected(std::move(w).error());
    return write_rows(std::move(*w), input);
  };
  const std::vector<NodeSstRow> input = rows(5000);
  auto plain = write(Road{}, input);
  ASSERT_TRUE(plain) << plain.error().to_string();
  ASSERT_EQ(footer(*plain)->num_row_groups(), 5);
  const Road roads[] = {{true, 1, false, false}, {true, 3, false, false}, {false, 1, true, false},
                        {false, 1, true, true},  {true, 3, true, true}};
  for (const Road& road : roads) {
    SCOPED_TRACE(fmt::format("behind {} slices {} system {} parallel {}", road.behind, road.slices,
                             road.system_allocator, road.parallel_columns));
    auto other = write(road, input);
    ASSERT_TRUE(other) << other.error().to_string();
    EXPECT_TRUE(other->bytes.view() == plain->bytes.view());
    EXPECT_EQ(other->row_count, plain->row_count);
    EXPECT_EQ(other->tombstone_count, plain->tombstone_count);
    EXPECT_EQ(other->max_lsn, plain->max_lsn);
  }
  // Rows out of order in a later batch fail it while an earlier write may
  // still be at work; the writer is then released.
  std::vector<NodeSstRow> unordered = input;
  std::swap(unordered[3000], unordered[3001]);
  auto failed = write(Road{.behind = true}, unordered);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("must be sorted"), std::string::npos) << failed.error().to_string();
}

TEST(NodeSstWriter, ColumnsFoundByOneWalkOfTheMapWriteWhatSearchesWrite) {
  // Names before, between and after the columns, missing values, nulls,
  // values a column refuses (which overflow), empty maps and tombstones,
  // with and without the decoded record at hand.
  const LabelDef label{"P", {{"name", DataTypeKind::Utf8, true}, {"age", DataTypeKind::Int64, true}}};
  std::vector<NodeWriteRecord> records;
  std::vector<NodeSstRow> input;
  for (uint64_t i = 0; i < 3000; ++i) {
    const int64_t v = static_cast<int64_t>(i);
    PropertyMap props;
    switch (i % 6) {
      case 0: props = {{"a_first", Value::i64(v)}, {"age", Value::i64(v)}, {"name", Value::str("n")}, {"zz", Value::boolean(true)}}; break;
      case 1: props = {{"age", Value::str("not a number")}, {"k", Value::i64(v)}, {"name", Value::str("m")}}; break;
      case 2: break;
      case 3: props = {{"k", Value::f64(1.5)}, {"mid", Value::i64(v)}, {"name", Value::null()}}; break;
      case 4: props = {{"k", Value::i64(v)}, {"name", Value::i64(3)}}; break;
      case 5: input.push_back(tombstone(id_seq(i + 1), i + 1)); continue;
    }
    input.push_back(live(id_seq(i + 1), i + 1, std::move(props)));
  }
  records.reserve(input.size());
  std::vector<NodeSstRow> with_records = input;
  for (NodeSstRow& row : with_records) {
    if (!row.payload) continue;
    records.push_back(*NodeWriteRecord::from_json(*row.payload));
    row.record = &records.back();
  }
  auto write = [&](const std::vector<NodeSstRow>& rows, bool map_search) -> StorageResult<NodeSstOutput> {
    if (map_search) ::setenv("VELKDB_NODE_BATCH_MAP_SEARCH", "1", 1);
    NodeSstWriterOptions o;
    o.row_group_rows = 1000;
    o.undeclared_columns = true;
    auto w = NodeSstWriter::create(label, o, 700);
    auto out = w ? write_rows(std::move(*w), rows) : std::unexpected(std::move(w).error());
    ::unsetenv("VELKDB_NODE_BATCH_MAP_SEARCH");
    return out;
  };
  auto searched = write(input, true);
  ASSERT_TRUE(searched) << searched.error().to_string();
  // The overflow and undeclared columns are in the file, so a value found
  // in the wrong place shows in its bytes.
  const auto meta = footer(*searched);
  ASSERT_GT(meta->schema()->num_columns(), 5);
  for (const auto* rows : {&input, &with_records}) {
    auto walked = write(*rows, false);
    ASSERT_TRUE(walked) << walked.error().to_string();
    EXPECT_TRUE(walked->bytes.view() == searched->bytes.view());
    EXPECT_EQ(walked->row_count, searched->row_count);
  }
}

TEST(NodeSstWriter, SpoolDirectoryAndPropertyNames) {
  ::setenv("VELKDB_SPOOL_DIR", "/nonexistent-velk-spool", 1);
  auto w = NodeSstWriter::create({}, {}, 10);
  ::unsetenv("VELKDB_SPOOL_DIR");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(w.error().to_string(),
            "io error: node SST spool create: spool file in /nonexistent-velk-spool: No such file or directory (os error 2)");
  ::setenv("VELKDB_SPOOL_DIR", "", 1);
  EXPECT_TRUE(NodeSstWriter::create({}, {}, 10));
  ::unsetenv("VELKDB_SPOOL_DIR");

  for (const char* bad : {"lsn", "__x", "prop_y"}) {
    auto r = NodeSstWriter::create(LabelDef{"L", {{bad, DataTypeKind::Int64}}}, {}, 10);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string().rfind(fmt::format("invariant violation: label 'L' contains invalid property '{}': ", bad), 0), 0u)
        << r.error().to_string();
  }
}

TEST(NodeSstWriter, ColumnStatisticsFromTheFooterAndSketches) {
  const LabelDef label{"P",
                       {{"age", DataTypeKind::Int64},
                        {"name", DataTypeKind::Utf8},
                        {"emb", DataType::float_vector(2)},
                        {"q", DataType::int8_vector(2)},
                        {"f", DataTypeKind::Float64}}};
  auto w = writer_for(label, 4, 2);
  w->push(live(id_first(1), 1, {{"age", Value::i64(30)}, {"name", Value::str("b")}, {"f", Value::f64(-1.0)}}));
  w->push(live(id_first(2), 2, {{"age", Value::i64(10)}, {"f", Value::f64(2.5)}}));
  ASSERT_TRUE(w->write_batch());
  w->push(live(id_first(3), 3, {{"name", Value::str("a")}, {"q", Value::vec_i8({1, 2}, 1.0f)}}));
  w->push(tombstone(id_first(4), 4));
  auto out = NodeSstWriter::finish(std::move(w));
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->column_stats.size(), 5u);
  const auto& age = out->column_stats[0];
  EXPECT_EQ(age.name, "prop_age");
  EXPECT_EQ(age.null_count, 2u);
  EXPECT_EQ(age.min, (StatScalar{StatScalar::Int64{10}}));
  EXPECT_EQ(age.max, (StatScalar{StatScalar::Int64{30}}));
  ASSERT_TRUE(age.ndv_estimate);
  EXPECT_EQ(HllSketch::decode(*age.ndv_estimate)->distinct_count(), 2u);
  const auto& name = out->column_stats[1];
  EXPECT_EQ(name.min, (StatScalar{StatScalar::Utf8{"a"}}));
  EXPECT_EQ(name.max, (StatScalar{StatScalar::Utf8{"b"}}));
  const auto& emb = out->column_stats[2];
  EXPECT_EQ(emb.null_count, 0u);
  EXPECT_FALSE(emb.min || emb.max || emb.ndv_estimate);
  const auto& q = out->column_stats[3];
  EXPECT_EQ(q.null_count, 3u);
  EXPECT_FALSE(q.min || q.max || q.ndv_estimate);
  const auto& f = out->column_stats[4];
  EXPECT_EQ(f.min, (StatScalar{StatScalar::Float64{-1.0}}));
  EXPECT_EQ(f.max, (StatScalar{StatScalar::Float64{2.5}}));
}

// The column paths of a table whose first row group starts with a
// dictionary page.
std::vector<std::string> dictionary_columns(const NodeSstOutput& out) {
  auto md = footer(out);
  std::vector<std::string> paths;
  if (md->num_row_groups() == 0) return paths;
  for (int c = 0; c < md->num_columns(); ++c) {
    if (md->RowGroup(0)->ColumnChunk(c)->has_dictionary_page()) {
      paths.push_back(md->schema()->Column(c)->path()->ToDotString());
    }
  }
  return paths;
}

std::shared_ptr<arrow::Array> int64s(const std::vector<std::optional<int64_t>>& values) {
  arrow::Int64Builder b;
  for (const auto& v : values) EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

std::vector<std::optional<int64_t>> counting(int64_t n, int64_t from = 0) {
  std::vector<std::optional<int64_t>> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(from + i);
  return out;
}

TEST(NodeTableDictionaryRule, PlainOnlyWhenTheSampleHoldsNoValueTwice) {
  using Values = std::vector<std::optional<int64_t>>;
  auto with = [](Values v, size_t at, std::optional<int64_t> value) {
    v[at] = value;
    return v;
  };
  auto nulls_between = [](int64_t n) {
    Values v;
    for (int64_t i = 0; i < n; ++i) {
      v.push_back(i);
      v.push_back(std::nullopt);
    }
    return v;
  };
  const int64_t sample = node_sst::kDictionarySampleRows;
  const auto min_values = static_cast<int64_t>(node_sst::kDictionaryMinSampleValues);
  struct Case {
    const char* what;
    Values values;
    bool whole;
    bool plain;
  };
  const Case cases[] = {
      {"unique", counting(5000), false, true},
      {"repeats early", with(counting(5000), 1, 0), false, false},
      {"repeats at the sample's last row", with(counting(5000), sample - 1, 0), false, false},
      {"repeats only past the sample", with(counting(5000), sample, 0), false, true},
      {"nulls are no repeat", nulls_between(200), false, true},
      {"one row of a table", {7}, true, true},
      {"one row of a longer table", {7}, false, false},
      {"too few values of a longer table", counting(min_values - 1), false, false},
      {"just enough values", counting(min_values), false, true},
      {"only nulls", {std::nullopt, std::nullopt}, true, false},
      {"empty", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::shared_ptr<arrow::Array> one[] = {int64s(c.values)};
    EXPECT_EQ(node_sst::sample_without_repeats(one, c.whole), c.plain);
  }

  // A repeat across two chunks; a sliced chunk reads from its offset.
  const std::shared_ptr<arrow::Array> two[] = {int64s(counting(100)), int64s(counting(100, 99))};
  EXPECT_FALSE(node_sst::sample_without_repeats(two, false));
  const std::shared_ptr<arrow::Array> sliced[] = {int64s(with(counting(101), 0, 1))->Slice(1)};
  EXPECT_TRUE(node_sst::sample_without_repeats(sliced, false));
  const std::shared_ptr<arrow::Array> sliced_repeat[] = {int64s(with(counting(101), 1, 5))->Slice(1)};
  EXPECT_FALSE(node_sst::sample_without_repeats(sliced_repeat, false));

  // Text, lists by their leaf values, booleans never.
  arrow::StringBuilder names;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(names.Append("n" + std::to_string(i)).ok());
  ASSERT_TRUE(names.Append("n7").ok());
  const std::shared_ptr<arrow::Array> text[] = {names.Finish().ValueOrDie()};
  EXPECT_FALSE(node_sst::sample_without_repeats(text, false));
  const std::shared_ptr<arrow::Array> unique_text[] = {text[0]->Slice(0, 100)};
  EXPECT_TRUE(node_sst::sample_without_repeats(unique_text, false));
  arrow::ListBuilder labels(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>());
  auto& label_ids = static_cast<arrow::UInt32Builder&>(*labels.value_builder());
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(labels.Append().ok());
    ASSERT_TRUE(label_ids.Append(i % 3 == 0 ? 0 : 1000 + i).ok());
  }
  const std::shared_ptr<arrow::Array> lists[] = {labels.Finish().ValueOrDie()};
  EXPECT_FALSE(node_sst::sample_without_repeats(lists, false));
  arrow::BooleanBuilder flags;
  ASSERT_TRUE(flags.Append(true).ok());
  const std::shared_ptr<arrow::Array> booleans[] = {flags.Finish().ValueOrDie()};
  EXPECT_FALSE(node_sst::sample_without_repeats(booleans, true));
}

TEST(NodeSstWriter, ColumnsWhoseFirstValuesDoNotRepeatAreWrittenPlain) {
  // "k" and the engine's ids and LSNs never repeat, "name" does; the
  // declared "rare" holds a few distinct values near the start, which say
  // enough only when they are the whole table. The choice is the same
  // whatever the batch size, the table being one batch, several, or its
  // sample spread over batches.
  const LabelDef label{"P", {{"rare", DataTypeKind::Int64, true}}};
  auto rows = [](uint64_t n) {
    std::vector<NodeSstRow> out;
    for (uint64_t i = 0; i < n; ++i) {
      PropertyMap p{{"k", Value::i64(static_cast<int64_t>(i * 3))}, {"name", Value::str("n" + std::to_string(i % 50))}};
      if (i % 200 == 1) p.insert("rare", Value::i64(static_cast<int64_t>(i)));
      out.push_back(live(id_seq(i + 1), i + 1, std::move(p)));
    }
    return out;
  };
  auto write = [&](const std::vector<NodeSstRow>& input, uint64_t batch, bool always) {
    NodeSstWriterOptions o;
    o.undeclared_columns = true;
    o.dictionary_always = always;
    auto w = NodeSstWriter::create(label, o, batch);
    EXPECT_TRUE(w);
    for (const NodeSstRow& row : input) {
      (*w)->push(row);
      if ((*w)->pending_full()) EXPECT_TRUE((*w)->write_batch());
    }
    auto out = NodeSstWriter::finish(std::move(*w));
    EXPECT_TRUE(out) << out.error().to_string();
    return std::move(*out);
  };
  const std::vector<std::string> all{"node_id", "lsn", "__labels.list.item", "prop_rare", "__prop_k", "__prop_name",
                                     "__overflow_json", "__schema_version"};
  const uint64_t sample = node_sst::kDictionarySampleRows;
  for (const uint64_t n : {uint64_t{1}, sample, sample + 1, uint64_t{9000}}) {
    const std::vector<NodeSstRow> input = rows(n);
    // In a table of one row every column with a value is plain.
    std::vector<std::string> expected =
        n == 1 ? std::vector<std::string>{"prop_rare", "__overflow_json"}
               : std::vector<std::string>{"__labels.list.item", "__prop_name", "__overflow_json", "__schema_version"};
    if (n > sample) expected.insert(expected.begin() + 1, "prop_rare");
    for (const uint64_t batch : {uint64_t{700}, sample, uint64_t{16384}}) {
      SCOPED_TRACE(fmt::format("{} rows, batches of {}", n, batch));
      const NodeSstOutput out = write(input, batch, false);
      EXPECT_EQ(out.row_count, n);
      EXPECT_EQ(dictionary_columns(out), expected);
      if (n > 1) EXPECT_EQ(dictionary_columns(write(input, batch, true)), all);
    }
  }
}

}  // namespace
}  // namespace velk
