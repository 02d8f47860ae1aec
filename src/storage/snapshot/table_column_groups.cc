// A node table held whole in memory, read for a column-wise scan with its
// row groups decoded on the worker pool: each row group's overflow JSON
// (most of its bytes) is decoded by one reader, its other columns by
// another, and every few batches are handed to the pool for parsing while
// the next ones decode. Parts go to the sink in table order, and the first
// failure in table order reports, as a serial read gives them.

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/snapshot/node_table_access.h"
#include "storage/snapshot/table_seam.h"
#include "storage/sst/nodes/node_sst_columns.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace velk::table_reads {

// Defined with the other table streams (node_table_scan.cc).
StorageResult<FileMetadataPtr> checked_whole_table(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                                   const LabelDef& label, SharedBuffer whole);

namespace {

// The row-group read's own error prefix, as the streamed read names it.
constexpr std::string_view kGroupRead = "parquet ranged row group";
constexpr int64_t kBatchRows = 1024;
// Batches one parse task takes.
constexpr size_t kBatchesPerTask = 4;
// Rows of the row groups decoded ahead of the sink: memory stays within
// about two default row groups whatever the group size.
constexpr uint64_t kRowsAhead = 262144;

StorageError group_error(std::string_view text) {
  return StorageError::invariant(std::string(kGroupRead) + ": " + std::string(text));
}

// A batch reader of row group `g` over the given leaves, with the file
// reader it reads through.
struct GroupReader {
  std::unique_ptr<parquet::arrow::FileReader> file;
  std::unique_ptr<arrow::RecordBatchReader> batches;
};

StorageResult<GroupReader> group_reader(const SharedBuffer& whole, const FileMetadataPtr& md, int g,
                                        const std::vector<int>& leaves) {
  auto reader = node_sst::open_reader(whole, md, kBatchRows);
  if (!reader.ok()) return std::unexpected(node_sst::invariant(kGroupRead, reader.status()));
  GroupReader out;
  out.file = std::move(*reader);
  arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> rb;
  try {
    rb = out.file->GetRecordBatchReader({g}, leaves);
  } catch (const std::exception& e) {
    rb = arrow::Status::IOError(e.what());
  }
  if (!rb.ok()) return std::unexpected(node_sst::invariant(kGroupRead, rb.status()));
  out.batches = std::move(*rb);
  return out;
}

StorageResult<std::shared_ptr<arrow::RecordBatch>> next_batch(arrow::RecordBatchReader& reader) {
  std::shared_ptr<arrow::RecordBatch> batch;
  arrow::Status st;
  try {
    st = reader.ReadNext(&batch);
  } catch (const std::exception& e) {
    st = arrow::Status::IOError(e.what());
  }
  if (!st.ok()) return std::unexpected(node_sst::invariant(kGroupRead, st));
  return batch;
}

// The columns of `a` and `b` (the same rows) as one batch, fields in the
// table's order.
StorageResult<std::shared_ptr<arrow::RecordBatch>> zip(const arrow::RecordBatch& a, const arrow::RecordBatch& b,
                                                       const std::vector<std::string>& order) {
  if (a.num_rows() != b.num_rows()) return std::unexpected(group_error("column batches differ in length"));
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  fields.reserve(order.size());
  columns.reserve(order.size());
  for (const std::string& name : order) {
    for (const arrow::RecordBatch* from : {&a, &b}) {
      const int i = from->schema()->GetFieldIndex(name);
      if (i < 0) continue;
      fields.push_back(from->schema()->field(i));
      columns.push_back(from->column(i));
      break;
    }
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), a.num_rows(), std::move(columns));
}

}  // namespace

StorageResult<std::optional<bool>> parallel_column_table_rows(const Snapshot& snap, const SstDescriptor& d,
                                                              const std::string& path, const LabelDef& def,
                                                              std::optional<std::string_view> label,
                                                              const ColumnPartSink& take,
                                                              const runtime::QueryContext* ctx) {
  using Out = std::optional<bool>;
  runtime::Runtime& rt = runtime::Runtime::current_or_global();
  const size_t threads = scan_threads(rt);
  if (threads <= 1) return Out();
  auto whole_bytes = VELK_TRY(whole_table_bytes(snap, d, path, ctx));
  if (!whole_bytes) return Out();
  const SharedBuffer whole = std::move(*whole_bytes);
  const FileMetadataPtr md = VELK_TRY(checked_whole_table(snap, d, path, def, whole));

  const parquet::SchemaDescriptor& schema = *md->schema();
  const int overflow_leaf = node_sst::leaf_by_name(schema, node_sst::kOverflowJson);
  if (overflow_leaf < 0 || schema.num_columns() < 2) return Out();
  std::vector<int> other_leaves;
  for (int i = 0; i < schema.num_columns(); ++i) {
    if (i != overflow_leaf) other_leaves.push_back(i);
  }
  const std::vector<int> overflow_leaves{overflow_leaf};
  // Field names in the table's order, as one reader of every column gives
  // them.
  std::vector<std::string> order;
  {
    auto reader = node_sst::open_reader(whole, md, kBatchRows);
    std::shared_ptr<arrow::Schema> arrow_schema;
    if (!reader.ok() || !(*reader)->GetSchema(&arrow_schema).ok()) return Out();
    for (const auto& f : arrow_schema->fields()) order.push_back(f->name());
  }
  const NodeSstReadPlan plan = node_sst::projection_mask(*md, def.properties, {}, std::nullopt);
  const std::vector<int>& groups = plan.row_groups;

  auto decode = [&](const arrow::RecordBatch& batch, node_sst::TableColumnsPart& part) {
    return node_sst::decode_batch_columns(batch, def.properties, snap.label_dict(), d.scope, label, part);
  };

  // One row group in flight: the reader task fills `tasks` in order (each
  // parsed on the pool as soon as its batches are read), then its result.
  struct ParseTask {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    node_sst::TableColumnsPart part;
    std::optional<StorageResult<bool>> result;
  };
  struct Group {
    int index = 0;
    std::mutex mu;
    std::vector<std::unique_ptr<ParseTask>> tasks;
    std::optional<StorageResult<void>> read;
    // Declared last: destroyed (waited for) before what their tasks fill.
    std::unique_ptr<runtime::TaskGroup> parses;
    std::unique_ptr<runtime::TaskGroup> reader;
  };
  std::atomic<bool> stop{false};

  auto parse = [&](ParseTask& t) {
    StorageResult<bool> r = true;
    for (size_t b = 0; b < t.batches.size() && r && *r; ++b) r = decode(*t.batches[b], t.part);
    t.batches.clear();
    t.result.emplace(std::move(r));
  };
  // Reads group `g` batch by batch; every kBatchesPerTask batches go to a
  // parse task.
  auto read_group = [&](Group& g) -> StorageResult<void> {
    auto others = VELK_TRY(group_reader(whole, md, g.index, other_leaves));
    RecordBatches rest = VELK_TRY(node_sst::drain(*others.batches, kGroupRead));
    others = {};
    auto texts = VELK_TRY(group_reader(whole, md, g.index, overflow_leaves));
    auto pending = std::make_unique<ParseTask>();
    auto hand_on = [&] {
      ParseTask* t = pending.get();
      {
        std::lock_guard lock(g.mu);
        g.tasks.push_back(std::move(pending));
      }
      g.parses->spawn([&parse, t] { parse(*t); });
      pending = std::make_unique<ParseTask>();
    };
    size_t at = 0;
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return {};
      auto batch = VELK_TRY(next_batch(*texts.batches));
      if (!batch) break;
      if (batch->num_rows() == 0) continue;
      while (at < rest.size() && rest[at]->num_rows() == 0) ++at;
      if (at == rest.size()) return std::unexpected(group_error("column batches differ in length"));
      pending->batches.push_back(VELK_TRY(zip(*rest[at], *batch, order)));
      rest[at].reset();
      ++at;
      if (pending->batches.size() == kBatchesPerTask) hand_on();
    }
    while (at < rest.size() && rest[at]->num_rows() == 0) ++at;
    if (at != rest.size()) return std::unexpected(group_error("column batches differ in length"));
    if (!pending->batches.empty()) hand_on();
    return {};
  };
  auto run_reader = [&](Group& g) { g.read.emplace(read_group(g)); };

  std::vector<std::unique_ptr<Group>> window;
  size_t next = 0;
  uint64_t rows_ahead = 0;
  auto group_rows = [&](size_t i) { return static_cast<uint64_t>(md->RowGroup(groups[i])->num_rows()); };
  auto launch = [&] {
    while (next < groups.size() && (window.size() < 2 || rows_ahead + group_rows(next) <= kRowsAhead)) {
      auto g = std::make_unique<Group>();
      g->index = groups[next];
      // Parse tasks never wait for a slot: the reader hands them on as
      // fast as it reads; the pool's threads bound what runs at once.
      g->parses = std::make_unique<runtime::TaskGroup>(rt, SIZE_MAX, false);
      g->reader = std::make_unique<runtime::TaskGroup>(rt, 1, false);
      Group* at = g.get();
      g->reader->spawn([&run_reader, at] { run_reader(*at); });
      rows_ahead += group_rows(next);
      window.push_back(std::move(g));
      ++next;
    }
  };
  // Stops the readers and waits for every task before the state goes.
  auto halt = [&] {
    stop.store(true, std::memory_order_relaxed);
    for (auto& g : window) {
      g->reader->wait();
      g->parses->wait();
    }
  };
  launch();
  while (!window.empty()) {
    Group& g = *window.front();
    if (auto stopped = snap.check_stop(ctx); !stopped) {
      halt();
      return std::unexpected(std::move(stopped).error());
    }
    g.reader->wait();
    // A pool that is shutting down drops tasks unrun: those run here.
    if (!g.read) run_reader(g);
    g.parses->wait();
    for (auto& t : g.tasks) {
      if (!t->result) parse(*t);
    }
    if (!*g.read) {
      // The group's own parts never reach the sink: a serial read fails on
      // the group before parsing it.
      auto e = std::move(*g.read).error();
      halt();
      return std::unexpected(table_damage(std::move(e), path));
    }
    for (auto& t : g.tasks) {
      auto r = at_table(std::move(*t->result), path);
      if (!r || !*r) {
        halt();
        if (!r) return std::unexpected(std::move(r).error());
        return Out(false);
      }
      auto taken = take(t->part);
      if (!taken || !*taken) {
        halt();
        if (!taken) return std::unexpected(std::move(taken).error());
        return Out(false);
      }
      t.reset();
    }
    rows_ahead -= group_rows(next - window.size());
    window.erase(window.begin());
    launch();
  }
  return Out(true);
}

}  // namespace velk::table_reads
