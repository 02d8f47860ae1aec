// The node table writer: counts, ranges, order checks, bloom, spool and file settings.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <stdlib.h>

#include "node_sst_fixture.h"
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
    for (const NodeSstRow& row : input) {
      (*w)->push(row);
      if ((*w)->pending_full()) {
        if (auto st = (*w)->write_batch(); !st) {
          NodeSstWriter::release(std::move(*w));
          return std::unexpected(std::move(st).error());
        }
      }
    }
    return NodeSstWriter::finish(std::move(*w));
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

}  // namespace
}  // namespace velk
