// Node tables read over byte ranges: the footer load, the projected stream
// and the HEAD check.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include "node_sst_fixture.h"
#include "storage/sst/nodes/node_sst_limited_read.h"
#include "storage/sst/nodes/node_sst_range.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/store/memory_store.h"
#include "storage/store/testing/range_sources.h"

namespace velk {
namespace {

using namespace node_sst_fixture;

std::string table_bytes(const LabelDef& label, const std::vector<NodeSstRow>& rows, uint64_t group_rows) {
  NodeSstWriterOptions o;
  o.row_group_rows = group_rows;
  auto w = NodeSstWriter::create(label, o, 1000);
  for (const auto& r : rows) (*w)->push(r);
  auto out = NodeSstWriter::finish(std::move(*w));
  EXPECT_TRUE(out);
  return std::string(out->bytes.view());
}

TEST(NodeSstRangeReader, FooterFromOneSuffixRead) {
  const std::string small = table_bytes({}, {live(id_first(1), 1, {})}, 10);
  ASSERT_LT(small.size(), NodeSstRangeReader::kFooterPrefetch);
  auto ranges = std::make_shared<testing::MemoryRangeSource>(small);
  NodeSstRangeReader reader(ranges, small.size());
  auto md = reader.load_metadata();
  ASSERT_TRUE(md) << md.error().to_string();
  EXPECT_EQ((*md)->num_rows(), 1);
  EXPECT_EQ(ranges->requested(), (std::vector<ByteRange>{{0, small.size()}}));

  // A large object: the last 256 KiB alone.
  std::string big(1 << 20, 'x');
  big.replace(big.size() - small.size(), small.size(), small);
  auto big_ranges = std::make_shared<testing::MemoryRangeSource>(big);
  NodeSstRangeReader big_reader(big_ranges, big.size());
  ASSERT_TRUE(big_reader.load_metadata());
  EXPECT_EQ(big_ranges->requested(),
            (std::vector<ByteRange>{{big.size() - NodeSstRangeReader::kFooterPrefetch, big.size()}}));

  // Metadata handed in costs nothing.
  auto given = std::make_shared<testing::MemoryRangeSource>(small);
  NodeSstRangeReader cached(given, small.size(), *md);
  ASSERT_TRUE(cached.load_metadata());
  EXPECT_TRUE(given->requested().empty());

  auto bad = std::make_shared<testing::MemoryRangeSource>(std::string(100, 'y'));
  auto r = NodeSstRangeReader(bad, 100).load_metadata();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
}

TEST(NodeSstStream, StreamsPlannedRowGroupsWithProjection) {
  const LabelDef label{"L", {{"age", DataTypeKind::Int64}, {"name", DataTypeKind::Utf8}}};
  std::vector<NodeSstRow> rows;
  for (uint8_t i = 1; i <= 9; ++i) rows.push_back(live(id_first(i), i, {{"age", Value::i64(i)}, {"name", Value::str("n")}}));
  const std::string bytes = table_bytes(label, rows, 3);
  auto ranges = std::make_shared<testing::MemoryRangeSource>(bytes);
  using S = StatScalar;
  const std::vector<Predicate> preds = {Predicate::compare(Predicate::Op::Ge, "age", S{S::Int64{5}})};
  auto stream = NodeSstStream::open_projected(ranges, "sst/level0/t.parquet", bytes.size(), label, preds,
                                              std::vector<std::string>{"age"});
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::vector<int> groups;
  for (;;) {
    auto next = (*stream)->next_row_group();
    ASSERT_TRUE(next) << next.error().to_string();
    if (!*next) break;
    groups.push_back((*next)->row_group);
    const auto& b = *(*next)->batches.at(0);
    EXPECT_NE(b.GetColumnByName("prop_age"), nullptr);
    EXPECT_EQ(b.GetColumnByName("prop_name"), nullptr);
  }
  EXPECT_EQ(groups, (std::vector<int>{1, 2}));

  // Every group pruned: nothing to hand out.
  const std::vector<Predicate> none = {Predicate::compare(Predicate::Op::Gt, "age", S{S::Int64{100}})};
  auto empty = NodeSstStream::open_projected(ranges, "p", bytes.size(), label, none, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*(*empty)->next_row_group());

  // A declaration the file does not match names the object.
  auto wrong = NodeSstStream::open_projected(ranges, "sst/level0/t.parquet", bytes.size(), LabelDef{}, {}, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), StorageError::corrupted("sst/level0/t.parquet", "node SST schema does not match the declared node schema"));

  // A failed range read comes back as the range source's own error.
  auto failing = NodeSstStream::open_projected(ranges, "p", bytes.size(), label, {}, std::nullopt);
  ASSERT_TRUE(failing);
  ranges->fail_with = StorageError::timeout();
  auto err = (*failing)->next_row_group();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), StorageError::timeout());
}

TEST(NodeSstStream, BatchesThroughTheLimitedRead) {
  const LabelDef label{"L", {{"age", DataTypeKind::Int64}, {"name", DataTypeKind::Utf8}}};
  std::vector<NodeSstRow> rows;
  for (uint8_t i = 1; i <= 9; ++i) rows.push_back(live(id_first(i), i, {{"age", Value::i64(i)}, {"name", Value::str("n")}}));
  rows[4].payload = nullptr;  // a tombstone is read but not emitted
  const std::string bytes = table_bytes(label, rows, 3);
  auto ranges = std::make_shared<testing::MemoryRangeSource>(bytes);
  const LabelDict names = LabelDict::from_names({"L"});
  NodeScanRequest scan;
  scan.properties = label.properties;
  scan.label = "L";
  scan.label_names = &names;
  scan.decode_names.emplace(std::set<std::string, std::less<>>{"age"});
  auto open = [&] {
    auto stream = NodeSstStream::open_projected(ranges, "p", bytes.size(), label, {}, std::vector<std::string>{"age"});
    EXPECT_TRUE(stream) << stream.error().to_string();
    return std::move(*stream);
  };

  // One row group at a time, each batch once.
  auto stream = open();
  std::vector<StoredNode> sink;
  std::vector<size_t> batch_sizes;
  auto read = node_sst::limited_read([&] { return stream->poll_next_batch(); }, scan, nullptr, sink,
                                     [&](std::vector<StoredNode>& got) {
                                       batch_sizes.push_back(got.size());
                                       return true;
                                     });
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, (node_sst::LimitedReadCounts{9, 9}));
  EXPECT_EQ(batch_sizes, (std::vector<size_t>{3, 5, 8}));
  ASSERT_EQ(sink.size(), 8u);
  EXPECT_EQ(sink[4].id, id_first(6));
  EXPECT_EQ(sink[4].properties, (PropertyMap{{"age", Value::i64(6)}}));

  // The record limit ends the read after the batch that meets it.
  stream = open();
  sink.clear();
  scan.row_limit = 4;
  read = node_sst::limited_read([&] { return stream->poll_next_batch(); }, scan, nullptr, sink);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, (node_sst::LimitedReadCounts{6, 4}));
  EXPECT_EQ(sink.size(), 4u);
  scan.row_limit = SIZE_MAX;

  // A passed deadline stops it after the first batch.
  runtime::QueryContext past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  stream = open();
  sink.clear();
  read = node_sst::limited_read([&] { return stream->poll_next_batch(); }, scan, &past, sink);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), StorageError::timeout());
  EXPECT_EQ(sink.size(), 3u);

  // A batch that fails to decode is named; store errors pass unchanged.
  const std::vector<std::pair<StorageError, std::string>> errors = {
      {StorageError::invariant("parquet ranged row group: bad page"),
       "invariant violation: parquet limited read: parquet ranged row group: bad page"},
      {StorageError(ObjectStoreError::not_found("p", "gone")), StorageError(ObjectStoreError::not_found("p", "gone")).to_string()},
      {StorageError::timeout(), StorageError::timeout().to_string()},
  };
  for (const auto& [error, text] : errors) {
    auto failed = node_sst::limited_read(
        [&]() -> StorageResult<std::shared_ptr<arrow::RecordBatch>> { return std::unexpected(error); }, scan, nullptr,
        sink);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), text);
  }
}

TEST(NodeSstHead, LocationAndSizeChecks) {
  InMemoryStore store;
  const auto path = ObjectPath::from_parts({"sst", "level0", "a.parquet"});
  ASSERT_TRUE(store.put(path, Bytes(std::string(100, 'p'))));
  auto ok = NodeSst::head_checked(store, path, 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, 100u);
  auto size = NodeSst::head_checked(store, path, 110);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error(), StorageError::corrupted(path.as_str(), "node SST object size 100 differs from descriptor size 110"));
  auto missing = NodeSst::head_checked(store, ObjectPath::from_parts({"nope"}), 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace velk
