// Scans of the node tables of a snapshot: every row version merged into
// the scan's map, and the limited projected read that stops at its limit.
// A table is decoded row group by row group (never collected whole), read
// whole below the ranged-read threshold and streamed by ranges above it.

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include <arrow/api.h>

#include "core/env.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/manifest/manifest.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/snapshot/node_property_page_reads.h"
#include "storage/snapshot/node_table_access.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/table_seam.h"
#include "storage/sst/nodes/node_property_pages_reader.h"
#include "storage/sst/nodes/node_sst_columns.h"
#include "storage/sst/nodes/node_sst_identity.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_limited_read.h"
#include "storage/sst/nodes/node_sst_parquet.h"

namespace velk {

namespace {

using NameSet = std::set<std::string, std::less<>>;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The batches of one row group joined into as few as the pages reader's row
// limit allows: each pages read verifies every page its rows touch, so
// small batches would verify the same pages again and again. A batch above
// the limit stays alone (and the reader refuses it).
StorageResult<RecordBatches> join_for_pages(RecordBatches batches, uint64_t max_rows) {
  RecordBatches out;
  RecordBatches run;
  uint64_t rows = 0;
  auto flush = [&]() -> StorageResult<void> {
    if (run.size() == 1) {
      out.push_back(std::move(run[0]));
    } else if (!run.empty()) {
      auto joined = arrow::ConcatenateRecordBatches(run);
      if (!joined.ok()) return std::unexpected(node_sst::invariant("projected Parquet scan read", joined.status()));
      out.push_back(std::move(*joined));
    }
    run.clear();
    rows = 0;
    return {};
  };
  for (auto& b : batches) {
    const uint64_t n = static_cast<uint64_t>(b->num_rows());
    if (!run.empty() && sat_add(rows, n) > max_rows) VELK_TRY(flush());
    rows = sat_add(rows, n);
    run.push_back(std::move(b));
  }
  VELK_TRY(flush());
  return out;
}

StorageResult<std::unique_ptr<NodeSstStream>> open_stream(const Snapshot& snap, const SstDescriptor& d,
                                                          const std::string& path, const LabelDef& label,
                                                          const std::vector<Predicate>& predicates,
                                                          const std::optional<std::vector<std::string>>& projection,
                                                          std::optional<SharedBuffer> whole,
                                                          node_sst::EngineColumns engine) {
  FileMetadataPtr md = table_reads::cached_sst_metadata(snap, path);
  const bool cached = md != nullptr;
  std::unique_ptr<NodeSstStream> stream;
  if (whole) {
    // The whole route's schema check and errors.
    VELK_TRY(NodeSst::open_checked(label, *whole));
    const uint64_t size = whole->size();
    stream = VELK_TRY(NodeSstStream::open_projected(std::make_shared<BufferRangeSource>(std::move(*whole)), path, size,
                                                    label, predicates, projection, std::move(md), engine));
  } else {
    auto fetch = VELK_TRY(table_reads::table_object_ranges(snap, d, path));
    stream = VELK_TRY(
        NodeSstStream::open_projected(std::move(fetch), path, d.size_bytes, label, predicates, projection, std::move(md),
                                      engine));
  }
  if (!cached) {
    VELK_TRY(node_sst::check_table_identity(d, *stream->metadata(), path));
    table_reads::offer_sst_metadata(snap, path, stream->metadata());
  }
  return stream;
}

// A stream over the table's rows: from its whole bytes when they are at
// hand (fetched below the threshold, or cached), else by ranges. Bytes that
// do not open are the table's damage, whichever route reads its rows.
StorageResult<std::unique_ptr<NodeSstStream>> open_table_stream(const Snapshot& snap, const SstDescriptor& d,
                                                                const std::string& path, const LabelDef& label,
                                                                const std::vector<Predicate>& predicates,
                                                                const std::optional<std::vector<std::string>>& projection,
                                                                std::optional<SharedBuffer> whole,
                                                                node_sst::EngineColumns engine = node_sst::EngineColumns::All) {
  return table_reads::at_table(open_stream(snap, d, path, label, predicates, projection, std::move(whole), engine),
                               path);
}

// The next row group of the table at `path`; one that does not decode is
// the table's damage.
StorageResult<std::optional<RowGroupBatches>> next_group(NodeSstStream& stream, const std::string& path) {
  return table_reads::at_table(stream.next_row_group(), path);
}

// Engine columns by ranges, properties from the pages; none when the pages
// cannot serve some batch or the rows do not add up to the table.
StorageResult<std::optional<table_reads::RowVersions>> read_through_pages(const Snapshot& snap, const SstDescriptor& d,
                                                                          const std::string& path, const LabelDef& label,
                                                                          const NodePropertyPagesReader& reader,
                                                                          const std::vector<std::string>& projection,
                                                                          const runtime::QueryContext* ctx) {
  auto stream = VELK_TRY(open_table_stream(snap, d, path, label, {}, std::vector<std::string>{}, std::nullopt));
  const auto table = table_reads::table_row_ids(snap, d, path, label);
  table_reads::RowVersions entries;
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(d.row_count, 4096)));
  uint64_t ordinal = 0;
  while (auto group = VELK_TRY(next_group(*stream, path))) {
    for (const auto& batch : VELK_TRY(join_for_pages(std::move(group->batches), reader.limits().max_query_rows))) {
      VELK_TRY(snap.check_stop(ctx));
      auto rows = VELK_TRY(table_reads::at_table(
          table_reads::read_node_property_pages(snap, reader, d, projection, *batch, ordinal, table.get()), path));
      if (!rows) return std::optional<table_reads::RowVersions>();
      entries.insert(entries.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
      if (__builtin_add_overflow(ordinal, static_cast<uint64_t>(batch->num_rows()), &ordinal)) {
        return std::unexpected(StorageError::invariant("node property ordinal exceeds u64"));
      }
    }
  }
  if (ordinal != d.row_count || entries.size() != ordinal) return std::optional<table_reads::RowVersions>();
  return std::optional<table_reads::RowVersions>(std::move(entries));
}

// Batches a worker's share of a window holds: enough rows that handing
// them out costs little beside parsing them.
constexpr size_t kBatchesPerTask = 4;
// Tasks of one window per decoding thread, so uneven batches even out.
constexpr size_t kTasksPerThread = 4;
// Rows of one slice a visit reads through cached property pages on the
// pool, and of the window of slices decoded before their rows are handed
// on: what a visit holds at once. The window's cells are decoded in the
// pool threads' heaps, which keep what they grew to, so a window stays
// small; 8 Ki rows still give each of 8 threads a slice of a stream
// batch (1 Ki rows).
constexpr int64_t kVisitSliceRows = 16384;
constexpr int64_t kVisitMinSliceRows = 1024;
constexpr int64_t kVisitWindowRows = 8192;


// Batches of a window a reader that hands rows on as they come (bounded)
// decodes at once: its rows stay in the pool threads' heaps until taken.
constexpr size_t kBoundedWindowBatches = 8;

// Every batch of one table decoded by `decode(batch, part)` on the pool in
// windows, each task's part handed to `take(part)` in table order; false as
// soon as a decode or `take` answers false. `bounded` keeps windows small.
template <class Part, class Decode, class Take>
StorageResult<bool> stream_table_parts(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                       const LabelDef& label, const std::optional<std::vector<std::string>>& projection,
                                       const std::vector<Predicate>& predicates, Decode&& decode, Take&& take,
                                       const runtime::QueryContext* ctx, bool bounded = false) {
  auto whole = VELK_TRY(table_reads::whole_table_bytes(snap, d, path, ctx));
  auto stream = VELK_TRY(open_table_stream(snap, d, path, label, predicates, projection, std::move(whole)));
  runtime::Runtime& rt = runtime::Runtime::current_or_global();
  const size_t threads = table_reads::scan_threads(rt);
  // Parsing the rows (their overflow JSON above all) is the scan's cost:
  // a window of batches is parsed on the pool while the next window is
  // read, and its parts go on in table order, as a serial read's do.
  const size_t per_task = bounded ? 1 : kBatchesPerTask;
  const size_t window_batches =
      threads <= 1 ? 1 : bounded ? kBoundedWindowBatches : threads * kTasksPerThread * kBatchesPerTask;
  struct Window {
    RecordBatches batches;
    std::vector<Part> parts;
    // Empty until its batches are parsed.
    std::vector<std::optional<StorageResult<bool>>> results;
    std::atomic<size_t> next{0};
    // Last, so it is waited for before the buffers its tasks fill go.
    std::unique_ptr<runtime::TaskGroup> group;
  };
  auto parse = [&](Window& w, size_t t) {
    const size_t first = t * per_task;
    const size_t end = std::min(w.batches.size(), first + per_task);
    StorageResult<bool> r = true;
    for (size_t b = first; b < end && r && *r; ++b) r = decode(*w.batches[b], w.parts[t]);
    w.results[t].emplace(std::move(r));
  };
  auto launch = [&](RecordBatches batches) {
    auto w = std::make_unique<Window>();
    const size_t tasks = (batches.size() + per_task - 1) / per_task;
    w->batches = std::move(batches);
    w->parts.resize(tasks);
    w->results.resize(tasks);
    if (threads > 1 && tasks > 1) {
      // At most `threads` pullers take the window's tasks in turn.
      w->group = std::make_unique<runtime::TaskGroup>(rt, threads, false);
      Window* at = w.get();
      for (size_t i = 0; i < std::min(threads, tasks); ++i) {
        w->group->spawn([at, &parse, tasks] {
          for (size_t t = at->next.fetch_add(1); t < tasks; t = at->next.fetch_add(1)) parse(*at, t);
        });
      }
    }
    return w;
  };
  auto finish = [&](Window& w) -> StorageResult<bool> {
    if (w.group) w.group->wait();
    // A pool that is shutting down drops tasks unrun: what they left is
    // parsed here, never taken for empty.
    for (size_t t = 0; t < w.results.size(); ++t) {
      if (!w.results[t]) parse(w, t);
    }
    for (size_t t = 0; t < w.results.size(); ++t) {
      // The first failing batch in table order reports, as in a serial read.
      if (!VELK_TRY(table_reads::at_table(std::move(*w.results[t]), path))) return false;
      if (!VELK_TRY(take(w.parts[t]))) return false;
    }
    return true;
  };
  std::unique_ptr<Window> inflight;
  RecordBatches pending;
  // The window in flight goes on, the pending one takes its place.
  auto rotate = [&]() -> StorageResult<bool> {
    if (inflight) {
      const bool go_on = VELK_TRY(finish(*inflight));
      inflight.reset();
      if (!go_on) return false;
    }
    if (!pending.empty()) inflight = launch(std::exchange(pending, {}));
    return true;
  };
  for (;;) {
    auto group = next_group(*stream, path);
    if (!group) {
      // The window before the failed read reports its own failure first.
      if (inflight) {
        const bool go_on = VELK_TRY(finish(*inflight));
        inflight.reset();
        if (!go_on) return false;
      }
      return std::unexpected(std::move(group).error());
    }
    if (!*group) break;
    for (auto& batch : (*group)->batches) {
      VELK_TRY(snap.check_stop(ctx));
      pending.push_back(std::move(batch));
      if (pending.size() >= window_batches && !VELK_TRY(rotate())) return false;
    }
  }
  if (!VELK_TRY(rotate())) return false;
  return rotate();
}

// Every row version of one table handed to `sink` (id, version) in table
// order; false as soon as the sink refuses one.
template <class Sink>
StorageResult<bool> stream_table_rows(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                      const LabelDef& label, const std::optional<std::vector<std::string>>& projection,
                                      const std::optional<NameSet>& wanted, const std::vector<Predicate>& predicates,
                                      Sink&& sink, const runtime::QueryContext* ctx, bool bounded = false) {
  auto decode = [&](const arrow::RecordBatch& batch, table_reads::RowVersions& part) -> StorageResult<bool> {
    VELK_TRY(node_sst::decode_batch_versions(batch, label.properties, wanted, snap.label_dict(), d.scope, part));
    return true;
  };
  auto take = [&](table_reads::RowVersions& part) -> StorageResult<bool> {
    for (auto& [id, v] : part) {
      if (!sink(id, std::move(v))) return false;
    }
    return true;
  };
  return stream_table_parts<table_reads::RowVersions>(snap, d, path, label, projection, predicates, decode, take, ctx,
                                                      bounded);
}

StorageResult<void> merge_table_rows(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                     const LabelDef& label, const std::optional<std::vector<std::string>>& projection,
                                     const std::optional<NameSet>& wanted, const std::vector<Predicate>& predicates,
                                     NodeVersionMap& merge, const runtime::QueryContext* ctx) {
  auto into_map = [&](const NodeId& id, NodeVersion&& v) {
    // Rows ascend within a table, so past the map's end they append.
    if (merge.empty() || std::prev(merge.end())->first < id) {
      merge.emplace_hint(merge.end(), id, std::move(v));
    } else {
      record_if_newer(merge, id, std::move(v));
    }
    return true;
  };
  VELK_TRY(stream_table_rows(snap, d, path, label, projection, wanted, predicates, into_map, ctx));
  return {};
}

PropertyMap cut_to(PropertyMap props, const NameSet& names) {
  node_sst::retain_wanted_properties(props, names);
  return props;
}

// How a visit of one table through its property pages ended.
struct PagesVisit {
  enum class End : uint8_t { Done, Stopped, Refused };
  End end = End::Done;
  // Refused: the last row handed on before the pages failed to serve one;
  // the table's rows after it are still to be visited.
  std::optional<NodeId> last;
};

// A table's live rows of the label through its property pages, checked by
// the predicates, cut to `requested` and handed to `each` in table order,
// one window of slices at a time, so that a visit holds a window's cells and
// not the table's. No labels are named and no node is built: the label is
// tested on each batch's shared sets. The pool decodes the cells; the rows
// are made on the calling thread in one reused map, so that the pool
// threads' heaps hold no row and nothing of a row outlives its visit.
StorageResult<PagesVisit> visit_through_pages(
    const Snapshot& snap, const SstDescriptor& d, const std::string& path, const LabelDef& label_def,
    const NodePropertyPagesReader& reader, std::optional<std::string_view> label,
    const std::vector<std::string>& projection, const std::optional<NameSet>& requested,
    const std::vector<Predicate>& predicates, const runtime::QueryContext* ctx,
    const table_reads::NodeRowVisitor& each) {
  using Out = std::optional<NodePropertyRowCells>;
  using End = PagesVisit::End;
  const auto engine = env::switch_on(table_reads::kVisitVersionColumnsVar) ? node_sst::EngineColumns::All
                                                                           : node_sst::EngineColumns::Identity;
  auto stream =
      VELK_TRY(open_table_stream(snap, d, path, label_def, {}, std::vector<std::string>{}, std::nullopt, engine));
  const auto table = table_reads::table_row_ids(snap, d, path, label_def);
  // Slices decoding at once share the pages they find missing.
  const NodePropertyPageClaims claims;
  PagesVisit visit;
  const bool cut = requested && requested->size() != projection.size();
  auto column_missing = [&](std::string_view what) {
    return table_reads::at_table(StorageResult<bool>(std::unexpected(StorageError::invariant(what))), path);
  };
  // A slice: consecutive batches of the table, as the stream hands them
  // out, never joined (a row group's engine columns are not copied whole).
  struct Slice {
    RecordBatches batches;
    uint64_t first_ordinal = 0;
    uint64_t rows = 0;
  };
  // One slice's cells into `cells`; false when the pages cannot serve it.
  auto visit_slice = [&](const Slice& slice, NodePropertyRowCells& cells) -> StorageResult<bool> {
    for (const auto& batch : slice.batches) {
      if (!node_sst::typed_column<arrow::BooleanArray>(*batch, node_sst::kTombstone))
        return column_missing("tombstone column missing");
      auto ids = node_sst::typed_column<arrow::FixedSizeBinaryArray>(*batch, node_sst::kNodeId);
      if (!ids || (batch->num_rows() > 0 && ids->byte_width() != 16)) return column_missing("node_id column missing");
    }
    if (snap.cache_set()) {
      return table_reads::at_table(table_reads::read_node_property_rows_into(snap, reader, d, projection,
                                                                             slice.first_ordinal, slice.rows, *table,
                                                                             &claims, cells),
                                   path);
    }
    // By id: the pages each read touches are checked again, so the slice
    // is one batch.
    std::shared_ptr<arrow::RecordBatch> joined = slice.batches.at(0);
    if (slice.batches.size() > 1) {
      auto concatenated = arrow::ConcatenateRecordBatches(slice.batches);
      if (!concatenated.ok()) {
        return table_reads::at_table(
            StorageResult<bool>(std::unexpected(node_sst::invariant("projected Parquet scan read", concatenated.status()))),
            path);
      }
      joined = std::move(*concatenated);
    }
    Out got = VELK_TRY(table_reads::at_table(
        table_reads::read_node_property_cells(snap, reader, d, projection, *joined, slice.first_ordinal), path));
    if (!got) return false;
    cells = std::move(*got);
    return true;
  };
  PropertyMap props;
  // The slice's live rows of the label that pass the predicates, handed on;
  // false when `each` stopped.
  auto hand_on = [&](const Slice& slice, NodePropertyRowCells& cells) -> StorageResult<bool> {
    size_t at = 0;
    for (const auto& batch : slice.batches) {
      auto tombstones = node_sst::typed_column<arrow::BooleanArray>(*batch, node_sst::kTombstone);
      auto ids = node_sst::typed_column<arrow::FixedSizeBinaryArray>(*batch, node_sst::kNodeId);
      node_sst::BatchLabelNames labels(*batch, snap.label_dict(), d.scope);
      for (int64_t row = 0; row < batch->num_rows(); ++row, ++at) {
        if (tombstones->Value(row)) continue;
        if (label && !labels.at(row).contains(*label)) continue;
        table_reads::refill_projected_properties(cells, at, props);
        if (!predicates::row_matches(props, predicates)) continue;
        if (cut) node_sst::retain_wanted_properties(props, *requested);
        const NodeId id = NodeId::from_bytes(std::span<const uint8_t, 16>(ids->GetValue(row), 16));
        if (!VELK_TRY(each(id, props))) return false;
        visit.last = id;
      }
    }
    return true;
  };
  // Decoding the cells is the read's cost: with the pages kept in the
  // cache set, a window of slices is read on the pool (slices re-read a
  // page only from the cache), and the rows handed on in table order; the
  // first failure in table order reports, as in a serial read.
  runtime::Runtime& rt = runtime::Runtime::current_or_global();
  const size_t threads = snap.cache_set() ? table_reads::scan_threads(rt) : 1;
  // On one thread kept pages still go a slice at a time, so that a visit
  // holds a slice's cells and not a row group's; without kept pages every
  // read checks the pages its rows touch again, so a slice is as long as a
  // row group is written (and a read may be).
  const uint64_t slice_rows =
      threads > 1 ? static_cast<uint64_t>(std::clamp<int64_t>(kVisitWindowRows / static_cast<int64_t>(threads),
                                                              kVisitMinSliceRows, kVisitSliceRows))
      : snap.cache_set() ? static_cast<uint64_t>(kVisitSliceRows)
                         : std::min(node_sst::kDefaultRowGroupRows, reader.limits().max_query_rows);
  const size_t window_slices =
      threads > 1 ? std::max<size_t>(2, static_cast<size_t>(kVisitWindowRows / static_cast<int64_t>(slice_rows))) : 1;
  std::vector<Slice> window;
  // A buffer of cells per slice of a window, kept from window to window and
  // made on this thread: each window's cells are written where the last
  // one's were, rather than allocated slice by slice on the pool threads,
  // whose heaps would keep the pages after the scan.
  const bool fresh_cells = env::switch_on(table_reads::kVisitFreshCellsVar);
  std::vector<NodePropertyRowCells> buffers;
  // False when the read ends here: the visitor stopped or the pages cannot
  // serve some slice (`visit` says which).
  auto drain = [&]() -> StorageResult<bool> {
    if (fresh_cells) {
      buffers.assign(window.size(), NodePropertyRowCells{});
    } else {
      while (buffers.size() < window.size()) {
        // Only the kept pages' road writes into a buffer; the road by id
        // hands back cells of its own.
        NodePropertyRowCells& cells = buffers.emplace_back();
        if (snap.cache_set()) cells.slots.reserve(static_cast<size_t>(slice_rows) * projection.size());
      }
    }
    std::vector<std::optional<StorageResult<bool>>> results(window.size());
    auto run = [&](size_t i) {
      results[i].emplace(visit_slice(window[i], buffers[i]));
      return true;
    };
    if (threads <= 1 || window.size() <= 1) {
      for (size_t i = 0; i < window.size(); ++i) run(i);
    } else {
      // A pool that is shutting down drops tasks unrun: those run here.
      const auto ran = runtime::fan_out(rt, window.size(), threads, run);
      for (size_t i = 0; i < window.size(); ++i) {
        if (!ran[i]) run(i);
      }
    }
    for (size_t i = 0; i < results.size(); ++i) {
      if (!VELK_TRY(std::move(*results[i]))) {
        visit.end = End::Refused;
        window.clear();
        return false;
      }
      if (!VELK_TRY(hand_on(window[i], buffers[i]))) {
        visit.end = End::Stopped;
        window.clear();
        return false;
      }
      if (fresh_cells) buffers[i] = NodePropertyRowCells{};
    }
    window.clear();
    return true;
  };
  uint64_t ordinal = 0;
  Slice filling;
  for (;;) {
    auto batch = table_reads::at_table(stream->poll_next_batch(), path);
    if (!batch) {
      // The rows read before the failed read report first.
      if (filling.rows > 0) window.push_back(std::move(filling));
      if (!VELK_TRY(drain())) return visit;
      return std::unexpected(std::move(batch).error());
    }
    if (!*batch) break;
    VELK_TRY(snap.check_stop(ctx));
    const uint64_t n = static_cast<uint64_t>((*batch)->num_rows());
    if (filling.rows > 0 && sat_add(filling.rows, n) > slice_rows) {
      window.push_back(std::exchange(filling, Slice{}));
      if (window.size() >= window_slices && !VELK_TRY(drain())) return visit;
    }
    if (filling.batches.empty()) filling.first_ordinal = ordinal;
    filling.batches.push_back(std::move(*batch));
    filling.rows += n;
    if (__builtin_add_overflow(ordinal, n, &ordinal)) {
      return std::unexpected(StorageError::invariant("node property ordinal exceeds u64"));
    }
  }
  if (filling.rows > 0) window.push_back(std::move(filling));
  if (!VELK_TRY(drain())) return visit;
  if (ordinal != d.row_count) visit.end = End::Refused;
  return visit;
}

}  // namespace

namespace table_reads {

// Row groups decoded on the pool (table_column_groups.cc); none when the
// table is not held whole or the scan runs on one thread.
StorageResult<std::optional<bool>> parallel_column_table_rows(const Snapshot& snap, const SstDescriptor& d,
                                                              const std::string& path, const LabelDef& def,
                                                              std::optional<std::string_view> label,
                                                              const ColumnPartSink& take,
                                                              const runtime::QueryContext* ctx);

StorageResult<std::unique_ptr<NodeSstStream>> open_engine_columns(const Snapshot& snap, const SstDescriptor& d,
                                                                  const std::string& path, const LabelDef& label,
                                                                  node_sst::EngineColumns engine) {
  return open_table_stream(snap, d, path, label, {}, std::vector<std::string>{}, std::nullopt, engine);
}

StorageResult<FileMetadataPtr> checked_whole_table(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                                   const LabelDef& label, SharedBuffer whole) {
  auto stream = VELK_TRY(open_table_stream(snap, d, path, label, {}, std::nullopt, std::move(whole)));
  return stream->metadata();
}

size_t scan_threads(const runtime::Runtime& rt) {
  const uint64_t set = env::read_u64(kScanThreadsVar, 0);
  if (set != 0) return static_cast<size_t>(std::min<uint64_t>(set, 256));
  return std::max<size_t>(rt.worker_count(), 1);
}

StorageResult<bool> column_table_rows(const Snapshot& snap, size_t position, std::optional<std::string_view> label,
                                      const ColumnPartSink& take, const runtime::QueryContext* ctx) {
  const SstDescriptor& d = snap.manifest().ssts[position];
  const LabelDef def = snap.label_property_defs(d.scope);
  const std::string path = snap.object_path(d.path);
  if (auto done = VELK_TRY(parallel_column_table_rows(snap, d, path, def, label, take, ctx))) return *done;
  auto decode = [&](const arrow::RecordBatch& batch, node_sst::TableColumnsPart& part) {
    return node_sst::decode_batch_columns(batch, def.properties, snap.label_dict(), d.scope, label, part);
  };
  return stream_table_parts<node_sst::TableColumnsPart>(snap, d, path, def, std::nullopt, {}, decode, take, ctx);
}

StorageResult<void> merge_node_rows(const Snapshot& snap, const std::optional<std::vector<std::string>>& projection,
                                    const std::vector<Predicate>& predicates, NodeVersionMap& merge,
                                    const runtime::QueryContext* ctx) {
  std::optional<NameSet> wanted;
  if (projection) wanted.emplace(projection->begin(), projection->end());
  const auto& ssts = snap.manifest().ssts;
  for (size_t p : snap.label_sst_indices()) {
    const SstDescriptor& d = ssts[p];
    const LabelDef label = snap.label_property_defs(d.scope);
    const std::string path = snap.object_path(d.path);
    if (projection) {
      if (auto reader = VELK_TRY(snap.node_property_reader(d))) {
        if (auto served = VELK_TRY(read_through_pages(snap, d, path, label, *reader, *projection, ctx))) {
          for (auto& [id, v] : *served) record_if_newer(merge, id, std::move(v));
          continue;
        }
      }
    }
    VELK_TRY(merge_table_rows(snap, d, path, label, projection, wanted, predicates, merge, ctx));
  }
  return {};
}

StorageResult<bool> ordered_node_rows(const Snapshot& snap, std::span<const size_t> ordered,
                                      const std::optional<std::vector<std::string>>& projection,
                                      const std::vector<Predicate>& predicates, const runtime::QueryContext* ctx,
                                      const OrderedRowVisitor& each, bool bounded) {
  std::optional<NameSet> wanted;
  if (projection) wanted.emplace(projection->begin(), projection->end());
  // Ids ascend across the tables; a repeated id keeps its newest version
  // (the first of equal LSNs), as the map merge does, so a row goes on only
  // once a greater id has come. Rows out of order refuse the route.
  std::optional<std::pair<NodeId, NodeVersion>> held;
  bool refused = false, stopped = false;
  auto append = [&](const NodeId& id, NodeVersion&& v) {
    if (!held || held->first < id) {
      if (held && !each(held->first, held->second)) {
        stopped = true;
        return false;
      }
      held.emplace(id, std::move(v));
      return true;
    }
    if (!(held->first == id)) {
      refused = true;
      return false;
    }
    if (held->second.lsn < v.lsn) held->second = std::move(v);
    return true;
  };
  const auto& ssts = snap.manifest().ssts;
  for (size_t p : ordered) {
    const SstDescriptor& d = ssts[p];
    const LabelDef label = snap.label_property_defs(d.scope);
    const std::string path = snap.object_path(d.path);
    if (projection) {
      if (auto reader = VELK_TRY(snap.node_property_reader(d))) {
        if (auto served = VELK_TRY(read_through_pages(snap, d, path, label, *reader, *projection, ctx))) {
          for (auto& [id, v] : *served) {
            if (!append(id, std::move(v))) return !refused;
          }
          continue;
        }
      }
    }
    if (!VELK_TRY(stream_table_rows(snap, d, path, label, projection, wanted, predicates, append, ctx, bounded))) {
      return !refused;
    }
  }
  if (held && !stopped) each(held->first, held->second);
  return true;
}

StorageResult<void> visit_ordered_node_rows(const Snapshot& snap, std::span<const size_t> ordered,
                                            std::optional<std::string_view> label,
                                            const std::vector<std::string>& projection,
                                            const std::optional<std::vector<std::string>>& names,
                                            const std::vector<Predicate>& predicates,
                                            const runtime::QueryContext* ctx, const NodeRowVisitor& each) {
  std::optional<NameSet> requested;
  if (names) requested.emplace(names->begin(), names->end());
  const std::optional<NameSet> wanted(std::in_place, projection.begin(), projection.end());
  const bool cut = requested && requested->size() != projection.size();
  const auto& ssts = snap.manifest().ssts;
  for (size_t p : ordered) {
    const SstDescriptor& d = ssts[p];
    const LabelDef def = snap.label_property_defs(d.scope);
    const std::string path = snap.object_path(d.path);
    // Rows up to `after` were handed on through the pages before they
    // failed to serve one.
    std::optional<NodeId> after;
    if (auto reader = VELK_TRY(snap.node_property_reader(d))) {
      const PagesVisit visit = VELK_TRY(
          visit_through_pages(snap, d, path, def, *reader, label, projection, requested, predicates, ctx, each));
      if (visit.end == PagesVisit::End::Stopped) return {};
      if (visit.end == PagesVisit::End::Done) continue;
      after = visit.last;
    }
    // No pages to serve it: the table's rows as a merge reads them. The
    // ranges do not overlap, so each id has its one version here.
    NodeVersionMap merge;
    VELK_TRY(merge_table_rows(snap, d, path, def, projection, wanted, predicates, merge, ctx));
    for (auto& [id, version] : merge) {
      if (!version.node || (after && !(*after < id))) continue;
      StoredNode& node = *version.node;
      if (label && !node.has_label(*label)) continue;
      if (!predicates::row_matches(node.properties, predicates)) continue;
      if (cut) node_sst::retain_wanted_properties(node.properties, *requested);
      if (!VELK_TRY(each(id, node.properties))) return {};
    }
  }
  return {};
}

}  // namespace table_reads

namespace {

// The counts of one limited read, added to the engine's statistics.
struct LimitedCounts {
  uint64_t parquet_rows = 0;
  uint64_t examined = 0;
  uint64_t batches = 0;
  uint64_t source_reads = 0;
};

struct LimitedScan {
  const Snapshot& snap;
  std::optional<std::string_view> label;
  const std::vector<Predicate>& predicates;
  std::optional<NameSet> requested;
  std::optional<std::vector<std::string>> projection;
  uint64_t limit;
  const runtime::QueryContext* ctx;
  std::vector<StoredNode> out;
  LimitedCounts counts;

  bool full() const { return out.size() >= limit; }

  // The pages route of one table; false when the pages failed and the
  // table must be read from its Parquet columns instead.
  StorageResult<bool> through_pages(const SstDescriptor& d, const std::string& path, const LabelDef& def,
                                    const NodePropertyPagesReader& reader) {
    auto stream = VELK_TRY(open_table_stream(snap, d, path, def, {}, std::vector<std::string>{}, std::nullopt));
    const size_t mark = out.size();
    const LimitedCounts saved = counts;
    const uint64_t reads_before = reader.source()->range_reads();
    uint64_t ordinal = 0;
    bool failed = false;
    while (!failed && !full()) {
      auto group = VELK_TRY(next_group(*stream, path));
      if (!group) break;
      counts.batches = sat_add(counts.batches, 1);
      for (const auto& batch :
           VELK_TRY(join_for_pages(std::move(group->batches), reader.limits().max_query_rows))) {
        counts.parquet_rows = sat_add(counts.parquet_rows, static_cast<uint64_t>(batch->num_rows()));
        auto rows = VELK_TRY(table_reads::at_table(
            table_reads::read_node_property_pages(snap, reader, d, *projection, *batch, ordinal), path));
        if (!rows) {
          failed = true;
          break;
        }
        if (__builtin_add_overflow(ordinal, static_cast<uint64_t>(batch->num_rows()), &ordinal)) {
          return std::unexpected(StorageError::invariant("node property ordinal exceeds u64"));
        }
        for (auto& [id, v] : *rows) {
          if (full()) break;
          counts.examined = sat_add(counts.examined, 1);
          keep(std::move(v.node));
        }
      }
    }
    counts.source_reads = sat_add(counts.source_reads, reader.source()->range_reads() - reads_before);
    if (failed) {
      // Rows taken from this table's good batches would come again.
      out.resize(mark);
      counts.parquet_rows = saved.parquet_rows;
      counts.examined = saved.examined;
      return false;
    }
    if (!full() && ordinal != d.row_count) {
      return std::unexpected(StorageError::invariant("node property/Parquet row-count mismatch"));
    }
    return true;
  }

  void keep(std::optional<StoredNode> node) {
    if (!node) return;
    if (label && !node->has_label(*label)) return;
    if (!predicates::row_matches(node->properties, predicates)) return;
    if (requested) node->properties = cut_to(std::move(node->properties), *requested);
    out.push_back(std::move(*node));
  }

  StorageResult<void> through_parquet(const SstDescriptor& d, const std::string& path, const LabelDef& def) {
    std::optional<SharedBuffer> whole;
    if (snap.cache_set()) {
      if (auto hit = snap.cache_set()->get_object_bytes(path)) whole = shared_buffer_of(*hit);
    }
    auto stream = VELK_TRY(open_table_stream(snap, d, path, def, predicates, projection, std::move(whole)));
    NodeScanRequest request;
    request.properties = def.properties;
    request.label = d.scope;
    request.label_names = &snap.label_dict();
    request.predicates = predicates;
    if (label) request.required_label = std::string(*label);
    if (projection) request.decode_names.emplace(projection->begin(), projection->end());
    request.output_names = requested;
    request.row_limit = static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX));
    if (full()) return {};
    // Row group by row group, as the statistics count them.
    RecordBatches group;
    size_t at = 0;
    auto source = [&]() -> StorageResult<std::shared_ptr<arrow::RecordBatch>> {
      while (at == group.size()) {
        auto next = VELK_TRY(next_group(*stream, path));
        if (!next) return std::shared_ptr<arrow::RecordBatch>();
        counts.batches = sat_add(counts.batches, 1);
        group = std::move(next->batches);
        at = 0;
      }
      return group[at++];
    };
    const auto read = VELK_TRY(table_reads::at_table(node_sst::limited_read(source, request, ctx, out), path));
    counts.parquet_rows = sat_add(counts.parquet_rows, read.rows_read);
    counts.examined = sat_add(counts.examined, read.rows_emitted);
    return {};
  }

  StorageResult<void> run(std::span<const size_t> positions) {
    const auto& ssts = snap.manifest().ssts;
    for (size_t p : positions) {
      if (full()) break;
      if (label && !sst_holds_label(snap.manifest(), p, *label)) continue;
      const SstDescriptor& d = ssts[p];
      const LabelDef def = snap.label_property_defs(d.scope);
      const std::string path = snap.object_path(d.path);
      if (projection) {
        if (auto reader = VELK_TRY(snap.node_property_reader(d))) {
          if (VELK_TRY(through_pages(d, path, def, *reader))) continue;
        }
      }
      VELK_TRY(through_parquet(d, path, def));
    }
    return {};
  }
};

// The rows of a table handed out in slices of at most this many: property
// pages are decoded a slice at a time, never a whole row group.
constexpr int64_t kPagesSliceRows = 8192;

// The label's live rows of one table through its checked property pages.
StorageResult<void> stream_through_pages(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                         const LabelDef& def, const NodePropertyPagesReader& reader,
                                         std::string_view label, const std::vector<std::string>& projection,
                                         const runtime::QueryContext* ctx, const NodeBatchVisitor& visit) {
  auto stream = VELK_TRY(open_table_stream(snap, d, path, def, {}, std::vector<std::string>{}, std::nullopt));
  std::vector<StoredNode> nodes;
  uint64_t ordinal = 0;
  for (;;) {
    auto group = stream->next_row_group();
    if (!group) {
      return std::unexpected(table_reads::table_damage(
          node_sst::batch_read_error("projected Parquet visitor read", std::move(group).error()), path));
    }
    if (!*group) break;
    for (const auto& joined : VELK_TRY(join_for_pages(std::move((*group)->batches), reader.limits().max_query_rows))) {
      const int64_t n = joined->num_rows();
      for (int64_t first = 0; first < n; first += kPagesSliceRows) {
        const auto slice = joined->Slice(first, std::min(kPagesSliceRows, n - first));
        auto rows = VELK_TRY(table_reads::at_table(
            table_reads::read_node_property_pages(snap, reader, d, projection, *slice, ordinal), path));
        if (!rows) {
          return std::unexpected(table_reads::table_damage(
              StorageError::invariant("validated node property pages became unreadable"), path));
        }
        if (__builtin_add_overflow(ordinal, static_cast<uint64_t>(slice->num_rows()), &ordinal)) {
          return std::unexpected(StorageError::invariant("node property ordinal exceeds u64"));
        }
        nodes.clear();
        for (auto& [id, v] : *rows) {
          if (v.node && v.node->has_label(label)) nodes.push_back(std::move(*v.node));
        }
        if (!visit(nodes)) return {};
        VELK_TRY(snap.check_stop(ctx));
      }
    }
  }
  if (ordinal != d.row_count) return std::unexpected(StorageError::invariant("node property/Parquet row-count mismatch"));
  return {};
}

// The label's live rows of one table from its Parquet columns, a batch at a
// time.
StorageResult<void> stream_through_parquet(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                           const LabelDef& def, std::string_view label,
                                           const std::vector<std::string>& projection,
                                           const runtime::QueryContext* ctx, const NodeBatchVisitor& visit) {
  auto whole = VELK_TRY(table_reads::whole_table_bytes(snap, d, path, ctx));
  auto stream = VELK_TRY(open_table_stream(snap, d, path, def, {}, projection, std::move(whole)));
  NodeScanRequest request;
  request.properties = def.properties;
  request.label = d.scope;
  request.label_names = &snap.label_dict();
  request.required_label = std::string(label);
  request.decode_names.emplace(projection.begin(), projection.end());
  std::vector<StoredNode> nodes;
  auto source = [&] { return stream->poll_next_batch(); };
  auto drain = [&](std::vector<StoredNode>& batch) {
    const bool go_on = visit(batch);
    batch.clear();
    return go_on;
  };
  VELK_TRY(table_reads::at_table(node_sst::limited_read(source, request, ctx, nodes, drain), path));
  return {};
}

}  // namespace

StorageResult<void> Snapshot::stream_label_table(size_t position, std::string_view label,
                                                 const std::vector<std::string>& projection,
                                                 const runtime::QueryContext* ctx,
                                                 const NodeBatchVisitor& visit) const {
  const SstDescriptor& d = manifest().ssts.at(position);
  const LabelDef def = label_property_defs(d.scope);
  const std::string path = object_path(d.path);
  if (auto reader = VELK_TRY(node_property_reader(d))) {
    // Pages that fail a full check give way to the Parquet columns; only a
    // failed read (transport, permission, time-out) ends the scan.
    auto checked = reader->read_for_search(projection);
    if (checked) return stream_through_pages(*this, d, path, def, *reader, label, projection, ctx, visit);
    if (!is_absence_like(checked.error())) return std::unexpected(std::move(checked).error());
  }
  return stream_through_parquet(*this, d, path, def, label, projection, ctx, visit);
}

StorageResult<std::vector<StoredNode>> Snapshot::read_projected_node_properties(
    std::optional<std::string_view> label, const std::vector<Predicate>& predicates,
    const std::optional<std::vector<std::string>>& names, uint64_t limit, const runtime::QueryContext* ctx) const {
  if (label && label->empty()) label.reset();
  if (limit == 0) return std::vector<StoredNode>();
  VELK_TRY(check_stop(ctx));
  LimitedScan scan{*this, label, predicates, std::nullopt, std::nullopt, limit, ctx, {}, {}};
  if (names) {
    scan.requested.emplace(names->begin(), names->end());
    NameSet read = *scan.requested;
    for (const Predicate& p : predicates) read.insert(p.property);
    scan.projection.emplace(read.begin(), read.end());
  }

  if (label_sst_indices().empty()) return read_projected_memtable_nodes(label, predicates, scan.requested, limit, ctx);

  const auto ordered = label_ssts_in_id_order();
  if (!ordered) {
    // Versions may overlap: only the full merge can tell the newest.
    if (cache_set_) cache_set_->counters().add(CacheStats::node_scan_general_fallbacks);
    auto all = VELK_TRY(read_node_rows(label, scan.projection, predicates, ctx));
    if (all.size() > limit) all.resize(static_cast<size_t>(limit));
    if (scan.requested) {
      for (auto& n : all) n.properties = cut_to(std::move(n.properties), *scan.requested);
    }
    return all;
  }
  if (label) {
    if (auto routed = VELK_TRY(table_reads::label_index_nodes(*this, *ordered, *label, predicates, names, limit, ctx))) {
      if (cache_set_) cache_set_->counters().add(CacheStats::node_scan_id_ordered_reads);
      return std::move(*routed);
    }
  }
  if (cache_set_) cache_set_->counters().add(CacheStats::node_scan_id_ordered_reads);
  scan.out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 64)));
  VELK_TRY(scan.run(*ordered));
  if (cache_set_) {
    CacheStats& stats = cache_set_->counters();
    stats.add(CacheStats::node_scan_parquet_rows, scan.counts.parquet_rows);
    stats.add(CacheStats::node_scan_rows_examined, scan.counts.examined);
    stats.add(CacheStats::node_scan_rows_returned, scan.out.size());
    stats.add(CacheStats::node_scan_batches, scan.counts.batches);
    stats.add(CacheStats::node_scan_source_reads, scan.counts.source_reads);
  }
  return std::move(scan.out);
}

}  // namespace velk
