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

  // One row group in flight. Two readers decode it side by side, its
  // overflow JSON and its other columns; each chunk of kBatchesPerTask
  // batches is parsed on the pool once both sides have read it.
  struct Chunk {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    node_sst::TableColumnsPart part;
    std::optional<StorageResult<bool>> result;
    // Sides done with the chunk; the second one hands it on.
    std::atomic<int> ready{0};
    std::atomic<bool> handed{false};
  };
  struct Side {
    const std::vector<int>* leaves = nullptr;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    size_t read = 0;
    std::optional<StorageResult<void>> result;
  };
  struct Group {
    int index = 0;
    size_t expected = 0;
    std::vector<std::unique_ptr<Chunk>> chunks;
    Side sides[2];
    // Declared last: destroyed (waited for) before what their tasks fill.
    std::unique_ptr<runtime::TaskGroup> parses;
    std::unique_ptr<runtime::TaskGroup> readers;
  };
  std::atomic<bool> stop{false};

  auto parse = [&](Group& g, size_t c) {
    Chunk& chunk = *g.chunks[c];
    StorageResult<bool> r = true;
    chunk.batches.clear();
    const size_t end = std::min(g.expected, (c + 1) * kBatchesPerTask);
    for (size_t b = c * kBatchesPerTask; b < end && r && *r; ++b) {
      auto batch = zip(*g.sides[0].batches[b], *g.sides[1].batches[b], order);
      if (!batch) {
        r = std::unexpected(std::move(batch).error());
        break;
      }
      g.sides[0].batches[b].reset();
      g.sides[1].batches[b].reset();
      r = decode(**batch, chunk.part);
    }
    chunk.result.emplace(std::move(r));
  };
  auto hand_on = [&](Group& g, size_t c) {
    if (g.chunks[c]->handed.exchange(true)) return;
    Group* at = &g;
    g.parses->spawn([&parse, at, c] { parse(*at, c); });
  };
  // Reads one side of group `g`; each chunk it completes goes on when the
  // other side has it too.
  auto read_side = [&](Group& g, Side& side) -> StorageResult<void> {
    auto reader = VELK_TRY(group_reader(whole, md, g.index, *side.leaves));
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return {};
      auto batch = VELK_TRY(next_batch(*reader.batches));
      if (!batch) break;
      if (batch->num_rows() == 0) continue;
      if (side.read == g.expected) return std::unexpected(group_error("column batches differ in length"));
      side.batches[side.read++] = std::move(batch);
      if (side.read % kBatchesPerTask == 0 || side.read == g.expected) {
        const size_t c = (side.read - 1) / kBatchesPerTask;
        if (g.chunks[c]->ready.fetch_add(1) == 1) hand_on(g, c);
      }
    }
    return {};
  };
  auto run_side = [&](Group& g, size_t s) { g.sides[s].result.emplace(read_side(g, g.sides[s])); };

  std::vector<std::unique_ptr<Group>> window;
  size_t next = 0;
  uint64_t rows_ahead = 0;
  auto group_rows = [&](size_t i) { return static_cast<uint64_t>(md->RowGroup(groups[i])->num_rows()); };
  auto launch = [&] {
    while (next < groups.size() && (window.size() < 2 || rows_ahead + group_rows(next) <= kRowsAhead)) {
      auto g = std::make_unique<Group>();
      g->index = groups[next];
      const uint64_t rows = group_rows(next);
      g->expected = static_cast<size_t>((rows + kBatchRows - 1) / kBatchRows);
      const size_t chunks = (g->expected + kBatchesPerTask - 1) / kBatchesPerTask;
      for (size_t c = 0; c < chunks; ++c) g->chunks.push_back(std::make_unique<Chunk>());
      g->sides[0].leaves = &other_leaves;
      g->sides[1].leaves = &overflow_leaves;
      for (Side& side : g->sides) side.batches.resize(g->expected);
      // Parse tasks never wait for a slot: the pool's threads bound what
      // runs at once.
      g->parses = std::make_unique<runtime::TaskGroup>(rt, SIZE_MAX, false);
      g->readers = std::make_unique<runtime::TaskGroup>(rt, 2, false);
      Group* at = g.get();
      for (size_t side = 0; side < 2; ++side) g->readers->spawn([&run_side, at, side] { run_side(*at, side); });
      rows_ahead += rows;
      window.push_back(std::move(g));
      ++next;
    }
  };
  // Stops the readers and waits for every task before the state goes.
  auto halt = [&] {
    stop.store(true, std::memory_order_relaxed);
    for (auto& g : window) {
      g->readers->wait();
      g->parses->wait();
    }
  };
  auto fail = [&](StorageError e) -> StorageResult<Out> {
    halt();
    return std::unexpected(std::move(e));
  };
  launch();
  while (!window.empty()) {
    Group& g = *window.front();
    if (auto stopped = snap.check_stop(ctx); !stopped) return fail(std::move(stopped).error());
    g.readers->wait();
    // A pool that is shutting down drops tasks unrun: those run here.
    for (size_t side = 0; side < 2; ++side) {
      if (!g.sides[side].result) run_side(g, side);
    }
    g.parses->wait();
    // A serial read fails on the group before parsing any of it.
    for (Side& side : g.sides) {
      if (!*side.result) return fail(table_damage(std::move(*side.result).error(), path));
    }
    if (g.sides[0].read != g.sides[1].read || g.sides[0].read != g.expected) {
      return fail(table_damage(group_error("column batches differ in length"), path));
    }
    for (size_t c = 0; c < g.chunks.size(); ++c) {
      Chunk& chunk = *g.chunks[c];
      if (!chunk.result) parse(g, c);
      auto r = at_table(std::move(*chunk.result), path);
      if (!r) return fail(std::move(r).error());
      auto taken = *r ? take(chunk.part) : StorageResult<bool>(false);
      if (!taken) return fail(std::move(taken).error());
      if (!*taken) {
        halt();
        return Out(false);
      }
      g.chunks[c].reset();
    }
    rows_ahead -= group_rows(next - window.size());
    window.erase(window.begin());
    launch();
  }
  return Out(true);
}

}  // namespace velk::table_reads
