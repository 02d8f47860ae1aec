// Batches read and written ahead of the staging loop: the load must stage,
// commit and fail exactly as a load that reads each batch when it needs it.

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../session/session_fixture.h"
#include "load/parquet/parquet_loader.h"
#include "storage/session/staged_withdraw.h"
#include "storage/store/paths.h"

namespace velk {
namespace {

using session_test::Op;
using session_test::ScriptedStore;

// `rows` rows of (ids..., v, s) in row groups of 4, so that batches hold 4
// rows at most; `null_id_row` has a null first id.
std::string write_file(const std::string& name, bool edges, int rows, std::optional<int> null_id_row = {}) {
  auto ids = [&](int salt) {
    arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
    for (int r = 0; r < rows; ++r) {
      if (salt == 0 && null_id_row == r) {
        (void)b.AppendNull();
        continue;
      }
      uint8_t bytes[16] = {};
      bytes[0] = static_cast<uint8_t>(salt + 1);
      // Repeats across batches: a later row of the same id wins.
      bytes[15] = static_cast<uint8_t>(r % 11);
      (void)b.Append(bytes);
    }
    return *b.Finish();
  };
  arrow::Int64Builder v;
  arrow::StringBuilder s;
  for (int r = 0; r < rows; ++r) {
    (void)v.Append(r);
    if (r % 3 == 1) {
      (void)s.AppendNull();
    } else {
      (void)s.Append("row \"" + std::to_string(r) + "\"\n");
    }
  }
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (const char* id : edges ? std::vector<const char*>{"src", "dst"} : std::vector<const char*>{"node_id"}) {
    fields.push_back(arrow::field(id, arrow::fixed_size_binary(16)));
    arrays.push_back(ids(static_cast<int>(arrays.size())));
  }
  fields.push_back(arrow::field("v", arrow::int64()));
  arrays.push_back(*v.Finish());
  fields.push_back(arrow::field("s", arrow::utf8()));
  arrays.push_back(*s.Finish());
  auto table = arrow::Table::Make(arrow::schema(fields), arrays);
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("velk-read-ahead-" + std::to_string(::getpid()) + "-" + name + ".parquet"))
                               .string();
  auto out = *arrow::io::FileOutputStream::Open(path);
  EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 4).ok());
  EXPECT_TRUE(out->Close().ok());
  return path;
}

struct Loaded {
  parquet_loader::LoadResult result;
  // Every object of the namespace by path, and what the session still stages.
  std::map<std::string, std::string> wal;
  std::vector<uint64_t> listed_segments;
  uint64_t manifest_version = 0;
  size_t pending = 0;
};

// Loads `path` into a fresh store under the road `serial_read` picks, after
// staging `staged_before` tombstones of the caller's; `arm` may script
// failures first.
Loaded load(const std::string& path, bool edges, uint64_t commit_every, bool serial_read,
            const std::function<void(ScriptedStore&)>& arm = {}, int staged_before = 0) {
  if (serial_read) {
    ::setenv(parquet_loader::kSerialReadVar, "1", 1);
  } else {
    ::unsetenv(parquet_loader::kSerialReadVar);
  }
  auto store = std::make_shared<ScriptedStore>();
  const StoreHandle h{store, "", "ns"};
  auto s = session_test::open_ok(h);
  if (arm) arm(*store);
  for (int i = 0; i < staged_before; ++i) EXPECT_TRUE(s->tombstone_node(session_test::node(i)).has_value());
  Loaded out;
  out.result = edges ? parquet_loader::load_edges(*s, "E", path, commit_every)
                     : parquet_loader::load_nodes(*s, "N", path, commit_every);
  ::unsetenv(parquet_loader::kSerialReadVar);
  for (auto& item : store->inner().list(paths::join(h, paths::kWalDir))) {
    auto got = store->inner().get(item->location);
    out.wal[item->location.as_str()] = std::string(got->payload.view());
  }
  for (const auto& seg : s->manifest().wal_segments) out.listed_segments.push_back(seg.seq);
  out.manifest_version = s->manifest().version;
  out.pending = pending_record_count(*s);
  return out;
}

TEST(ParquetReadAhead, LogsWhatSerialReadingLogs) {
  struct Case {
    bool edges;
    int rows;
    uint64_t commit_every;
    std::optional<int> null_id_row;
    int staged_before = 0;
  };
  // Commits every batch, every few batches, never; a bad id in the first,
  // a middle and the last batch; records of the caller's staged first (the
  // LSNs written ahead start after theirs).
  const Case cases[] = {{false, 37, 4, {}},     {true, 37, 4, {}},    {false, 37, 12, {}},   {true, 40, 0, {}},
                        {false, 40, 8, 0},      {false, 40, 8, 21},   {true, 40, 4, 39},     {true, 40, 12, 17},
                        {true, 37, 8, {}, 3},   {false, 37, 8, {}, 5}, {true, 40, 0, {}, 2}, {true, 40, 8, 21, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.edges ? "edges" : "nodes") << " rows " << c.rows << " every "
                                      << c.commit_every << " null id " << c.null_id_row.value_or(-1)
                                      << " staged before " << c.staged_before);
    const std::string path = write_file("same", c.edges, c.rows, c.null_id_row);
    const Loaded ahead = load(path, c.edges, c.commit_every, false, {}, c.staged_before);
    const Loaded serial = load(path, c.edges, c.commit_every, true, {}, c.staged_before);
    ASSERT_EQ(ahead.result.has_value(), serial.result.has_value());
    if (ahead.result) {
      EXPECT_EQ(*ahead.result, *serial.result);
    } else {
      EXPECT_EQ(ahead.result.error().error.to_string(), serial.result.error().error.to_string());
      EXPECT_EQ(ahead.result.error().committed_rows, serial.result.error().committed_rows);
      // Nothing of the failing batch or after it stays staged.
      if (c.staged_before == 0) {
        EXPECT_EQ(ahead.pending, 0u);
        EXPECT_EQ(ahead.result.error().committed_rows,
                  c.commit_every ? *c.null_id_row / c.commit_every * c.commit_every : 0);
      }
    }
    EXPECT_EQ(ahead.wal, serial.wal);
    EXPECT_EQ(ahead.listed_segments, serial.listed_segments);
    EXPECT_EQ(ahead.manifest_version, serial.manifest_version);
    EXPECT_EQ(ahead.pending, serial.pending);
    std::filesystem::remove(path);
  }
}

TEST(ParquetReadAhead, AFailedCommitKeepsTheBatchesBeforeItAndStagesNoneAfter) {
  for (bool edges : {false, true}) {
    SCOPED_TRACE(edges ? "edges" : "nodes");
    const std::string path = write_file("commit", edges, 40);
    // The third commit's log segment is refused; the batches after it were
    // already read ahead when it fails.
    const auto arm = [](ScriptedStore& store) {
      store.fail(Op::Put, "0000000000000003.wal", session_test::timeout_error());
    };
    const Loaded ahead = load(path, edges, 8, false, arm);
    const Loaded serial = load(path, edges, 8, true, arm);
    ASSERT_FALSE(ahead.result.has_value());
    EXPECT_EQ(ahead.result.error().committed_rows, 16u);
    EXPECT_EQ(ahead.result.error().error.to_string(), serial.result.error().error.to_string());
    EXPECT_EQ(ahead.listed_segments, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(ahead.wal.size(), 2u);
    EXPECT_EQ(ahead.wal, serial.wal);
    EXPECT_EQ(ahead.pending, 0u);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace velk
