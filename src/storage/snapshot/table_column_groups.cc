// A node table held whole in memory, read for a column-wise scan with its
// row groups decoded on the worker pool: each row group's overflow JSON
// (most of its bytes) is decoded by one reader, its other columns by
// another, and every few batches are handed to the pool for parsing while
// the next ones decode. Parts go to the sink in table order, and the first
// failure in table order reports, as a serial read gives them.

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/snapshot/node_table_access.h"
#include "storage/snapshot/table_seam.h"
#include "storage/sst/nodes/kept_blocks_pool.h"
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

// Rows one parse task of the page road takes.
constexpr int64_t kPieceRows = 4096;

// A batch reader of row group `g` over the given leaves, with the file
// reader it reads through.
struct GroupReader {
  std::unique_ptr<parquet::arrow::FileReader> file;
  std::unique_ptr<arrow::RecordBatchReader> batches;
};

StorageResult<GroupReader> group_reader(const SharedBuffer& whole, const FileMetadataPtr& md, int g,
                                        const std::vector<int>& leaves, int64_t batch_rows = kBatchRows) {
  auto reader = node_sst::open_reader(whole, md, batch_rows);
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
  return node_sst::next_batch(reader, kGroupRead);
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

// The overflow JSON of a row group, read as its data pages: one page's rows
// from `start` on.
struct OverflowPage {
  int64_t start = 0;
  std::shared_ptr<arrow::Array> text;
};

// The data pages of the overflow column chunk of group `g` that slice
// `slice` of `slices` decodes; the others are skipped undecompressed, so
// several slices decompress one chunk side by side. Any failure only
// declines: the caller reads the group again the plain way for its errors.
std::optional<std::vector<OverflowPage>> overflow_pages(const SharedBuffer& whole, const FileMetadataPtr& md, int g,
                                                        int leaf, size_t slice, size_t slices) {
  std::vector<OverflowPage> out;
  try {
    const auto chunk = md->RowGroup(g)->ColumnChunk(leaf);
    // A chunk that starts dictionary-encoded (until the dictionary grows
    // too big) has its dictionary read by slice 0 alone, which takes those
    // pages; the other slices read from the first data page on and share
    // the plain pages. Otherwise every slice takes every slices-th page.
    int64_t dictionary_pages = 0;
    bool stats = false;
    for (const parquet::PageEncodingStats& e : chunk->encoding_stats()) {
      if (e.page_type != parquet::PageType::DATA_PAGE && e.page_type != parquet::PageType::DATA_PAGE_V2) continue;
      stats = true;
      if (e.encoding == parquet::Encoding::RLE_DICTIONARY || e.encoding == parquet::Encoding::PLAIN_DICTIONARY) {
        dictionary_pages += e.count;
      }
    }
    const int64_t begin = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : 0;
    const int64_t data_at = chunk->data_page_offset();
    const int64_t end = begin + chunk->total_compressed_size();
    const bool split = slices > 1 && stats && chunk->has_dictionary_page() && begin >= 0 && begin < data_at &&
                       data_at < end && end <= static_cast<int64_t>(whole.size());
    std::unique_ptr<parquet::PageReader> pager;
    if (split && slice > 0) {
      auto bytes = arrow::SliceBuffer(node_sst::arrow_buffer(whole), data_at, end - data_at);
      pager = parquet::PageReader::Open(std::make_shared<arrow::io::BufferReader>(std::move(bytes)),
                                        chunk->num_values(), chunk->compression(),
                                        node_sst::scan_reader_properties(),
                                        *md->schema()->Column(leaf));
    } else {
      auto source = std::make_shared<arrow::io::BufferReader>(node_sst::arrow_buffer(whole));
      auto file = parquet::ParquetFileReader::Open(source, node_sst::scan_reader_properties(), md);
      pager = file->RowGroup(g)->GetColumnPageReader(leaf);
    }
    auto keeps = [&](int64_t ordinal) {
      if (!split) return static_cast<size_t>(ordinal % static_cast<int64_t>(slices)) == slice;
      if (ordinal < dictionary_pages) return slice == 0;
      return slice > 0 && static_cast<size_t>((ordinal - dictionary_pages) % static_cast<int64_t>(slices - 1)) == slice - 1;
    };
    // The filter sees every data page header in order: the rows before a
    // kept page are those of all pages before it.
    int64_t ordinal = 0, row = 0, page_start = 0, page_values = 0;
    pager->set_data_page_filter([&](const parquet::DataPageStats& page) {
      const bool skip = !keeps(ordinal++);
      if (!skip) {
        page_start = row;
        page_values = page.num_values;
      }
      row += page.num_values;
      return skip;
    });
    const parquet::ColumnDescriptor* descr = md->schema()->Column(leaf);
    auto reader = parquet::ColumnReader::Make(descr, std::move(pager), node_sst::scan_memory_pool());
    auto* texts = dynamic_cast<parquet::ByteArrayReader*>(reader.get());
    if (!texts) return std::nullopt;
    const int16_t defined = descr->max_definition_level();
    std::vector<int16_t> defs;
    std::vector<parquet::ByteArray> values;
    while (texts->HasNext()) {
      // HasNext loaded the next kept page; its values are read whole
      // before the next one replaces them.
      if (page_values <= 0) return std::nullopt;
      defs.resize(static_cast<size_t>(page_values));
      values.resize(static_cast<size_t>(page_values));
      int64_t got = 0;
      const int64_t levels = texts->ReadBatch(page_values, defs.data(), nullptr, values.data(), &got);
      if (levels != page_values) return std::nullopt;
      int64_t bytes = 0;
      for (int64_t i = 0; i < got; ++i) bytes += values[static_cast<size_t>(i)].len;
      arrow::StringBuilder b(node_sst::scan_memory_pool());
      if (!b.Reserve(levels).ok() || !b.ReserveData(bytes).ok()) return std::nullopt;
      int64_t v = 0;
      for (int64_t i = 0; i < levels; ++i) {
        if (defined > 0 && defs[static_cast<size_t>(i)] < defined) {
          // Runs of NULLs go in at once: most rows carry no overflow text.
          int64_t end = i + 1;
          while (end < levels && defs[static_cast<size_t>(end)] < defined) ++end;
          if (!b.AppendNulls(end - i).ok()) return std::nullopt;
          i = end - 1;
          continue;
        }
        if (v == got) return std::nullopt;
        const parquet::ByteArray& text = values[static_cast<size_t>(v++)];
        b.UnsafeAppend(reinterpret_cast<const char*>(text.ptr), static_cast<int32_t>(text.len));
      }
      if (v != got) return std::nullopt;
      std::shared_ptr<arrow::Array> array;
      if (!b.Finish(&array).ok()) return std::nullopt;
      out.push_back({page_start, std::move(array)});
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// What the page road did with a table: finished (true) or declined (false)
// as the sink said, or stopped before group `resume` (an index into the
// table's groups), from which the two-reader road goes on.
struct PagedOutcome {
  std::optional<bool> done;
  size_t resume = 0;
};

// Row groups read with their overflow JSON split by data pages: most of a
// table's bytes, which one reader per group would decompress alone. The
// other columns are read one top-level field per task; once a group is
// read, its rows are parsed in pieces on the pool. A group whose read or
// parse fails anywhere is left to the two-reader road, which reports it as
// a serial read does.
StorageResult<PagedOutcome> paged_groups(const Snapshot& snap, const SharedBuffer& whole,
                                         const FileMetadataPtr& md, const std::vector<int>& groups,
                                         const std::shared_ptr<arrow::Schema>& arrow_schema, int overflow_leaf,
                                         const std::vector<std::vector<int>>& fields,
                                         const std::function<StorageResult<bool>(const arrow::RecordBatch&,
                                                                                 node_sst::TableColumnsPart&)>& decode,
                                         const ColumnPartSink& take, const runtime::QueryContext* ctx,
                                         runtime::Runtime& rt, size_t threads) {
  const size_t slices = std::min<size_t>(threads, 8);
  // A slice per 256 KiB of overflow text: a chunk that is small (NULL
  // throughout, or short texts) is one read, not one per thread.
  auto slices_of = [&](int g) {
    int64_t bytes = 0;
    try {
      bytes = md->RowGroup(g)->ColumnChunk(overflow_leaf)->total_uncompressed_size();
    } catch (const std::exception&) {
      return slices;
    }
    return std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(bytes, 0) >> 18) + 1, 1, slices);
  };
  const int overflow_field = arrow_schema->GetFieldIndex(std::string(node_sst::kOverflowJson));
  struct Piece {
    size_t page = 0;
    int64_t from = 0;
    int64_t rows = 0;
    node_sst::TableColumnsPart part;
    std::optional<StorageResult<bool>> result;
  };
  struct Group {
    int index = 0;
    int64_t rows = 0;
    // One batch of all the group's rows per field reader, in `fields` order.
    std::vector<std::optional<std::shared_ptr<arrow::RecordBatch>>> columns;
    std::vector<std::optional<std::optional<std::vector<OverflowPage>>>> slices;
    std::atomic<size_t> reads_left{0};
    bool planned = false;
    bool failed = false;
    std::vector<OverflowPage> pages;
    // Per field of the table's schema: the reader that holds it, or
    // SIZE_MAX for the overflow column.
    std::vector<Piece> pieces;
    // Declared last: destroyed (waited for) before what their tasks fill.
    std::unique_ptr<runtime::TaskGroup> parses;
    std::unique_ptr<runtime::TaskGroup> readers;
  };
  // Each field of the table's schema: the field reader holding it, or
  // SIZE_MAX for the overflow column.
  std::vector<size_t> holder(static_cast<size_t>(arrow_schema->num_fields()), SIZE_MAX);
  {
    const parquet::SchemaDescriptor& schema = *md->schema();
    for (size_t f = 0; f < fields.size(); ++f) {
      const int at = arrow_schema->GetFieldIndex(schema.GetColumnRoot(fields[f].front())->name());
      if (at < 0) return PagedOutcome{std::nullopt, 0};
      holder[static_cast<size_t>(at)] = f;
    }
  }

  // Tasks give up unstarted work once the read is stopped, so a stop waits
  // only for the reads and parses already under way.
  auto stopped = [&] { return !snap.check_stop(ctx).has_value(); };
  auto parse = [&](Group& g, size_t p) {
    if (stopped()) return;
    Piece& piece = g.pieces[p];
    std::vector<std::shared_ptr<arrow::Array>> columns;
    columns.reserve(holder.size());
    const OverflowPage& page = g.pages[piece.page];
    for (size_t f = 0; f < holder.size(); ++f) {
      if (holder[f] == SIZE_MAX) {
        columns.push_back(page.text->Slice(piece.from - page.start, piece.rows));
      } else {
        columns.push_back((*g.columns[holder[f]])->column(0)->Slice(piece.from, piece.rows));
      }
    }
    auto batch = arrow::RecordBatch::Make(arrow_schema, piece.rows, std::move(columns));
    piece.result.emplace(decode(*batch, piece.part));
  };
  // Pages in row order covering the group once, cut into pieces; false
  // when the reads do not give exactly that.
  auto plan = [&](Group& g) {
    g.planned = true;
    for (auto& c : g.columns) {
      if (!c || !*c || (*c)->num_rows() != g.rows || (*c)->num_columns() != 1) return false;
    }
    for (auto& s : g.slices) {
      if (!s || !*s) return false;
      for (OverflowPage& page : **s) g.pages.push_back(std::move(page));
    }
    std::sort(g.pages.begin(), g.pages.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    int64_t row = 0;
    for (size_t p = 0; p < g.pages.size(); ++p) {
      const OverflowPage& page = g.pages[p];
      if (page.start != row) return false;
      for (int64_t from = 0; from < page.text->length(); from += kPieceRows) {
        g.pieces.push_back({p, row + from, std::min(kPieceRows, page.text->length() - from), {}, {}});
      }
      row += page.text->length();
    }
    return row == g.rows;
  };
  auto read_done = [&](Group& g) {
    if (g.reads_left.fetch_sub(1) != 1) return;
    if (!plan(g)) {
      g.failed = true;
      return;
    }
    Group* at = &g;
    for (size_t p = 0; p < g.pieces.size(); ++p) g.parses->spawn([&parse, at, p] { parse(*at, p); });
  };
  auto read_column = [&](Group& g, size_t f) {
    if (stopped()) return;
    std::shared_ptr<arrow::RecordBatch> batch;
    if (auto reader = group_reader(whole, md, g.index, fields[f], std::max<int64_t>(g.rows, 1))) {
      auto first = next_batch(*reader->batches);
      if (first && *first) {
        auto rest = next_batch(*reader->batches);
        if (rest && !*rest) batch = std::move(*first);
      }
    }
    g.columns[f].emplace(std::move(batch));
  };
  auto read_slice = [&](Group& g, size_t s) {
    if (stopped()) return;
    g.slices[s].emplace(overflow_pages(whole, md, g.index, overflow_leaf, s, g.slices.size()));
  };

  std::vector<std::unique_ptr<Group>> window;
  size_t next = 0;
  uint64_t rows_ahead = 0;
  auto group_rows = [&](size_t i) { return static_cast<uint64_t>(md->RowGroup(groups[i])->num_rows()); };
  auto launch = [&] {
    while (next < groups.size() && (window.size() < 2 || rows_ahead + group_rows(next) <= kRowsAhead)) {
      auto g = std::make_unique<Group>();
      g->index = groups[next];
      g->rows = static_cast<int64_t>(group_rows(next));
      g->columns.resize(fields.size());
      const size_t group_slices = slices_of(g->index);
      g->slices.resize(group_slices);
      g->reads_left.store(fields.size() + group_slices);
      g->parses = std::make_unique<runtime::TaskGroup>(rt, SIZE_MAX, false);
      g->readers = std::make_unique<runtime::TaskGroup>(rt, SIZE_MAX, false);
      Group* at = g.get();
      // The overflow slices first: they are the long reads.
      for (size_t s = 0; s < group_slices; ++s) {
        g->readers->spawn([&read_slice, &read_done, at, s] {
          read_slice(*at, s);
          read_done(*at);
        });
      }
      for (size_t f = 0; f < fields.size(); ++f) {
        g->readers->spawn([&read_column, &read_done, at, f] {
          read_column(*at, f);
          read_done(*at);
        });
      }
      rows_ahead += g->rows;
      window.push_back(std::move(g));
      ++next;
    }
  };
  auto halt = [&] {
    for (auto& g : window) {
      g->readers->wait();
      g->parses->wait();
    }
  };
  if (overflow_field < 0) return PagedOutcome{std::nullopt, 0};
  launch();
  size_t at = 0;
  auto stop_error = [&]() -> std::optional<StorageError> {
    auto checked = snap.check_stop(ctx);
    if (checked) return std::nullopt;
    halt();
    return std::move(checked).error();
  };
  while (!window.empty()) {
    Group& g = *window.front();
    if (auto stop = stop_error()) return std::unexpected(std::move(*stop));
    g.readers->wait();
    if (auto stop = stop_error()) return std::unexpected(std::move(*stop));
    // A pool that is shutting down drops tasks unrun: those run here.
    for (size_t s = 0; s < g.slices.size(); ++s) {
      if (!g.slices[s]) read_slice(g, s);
    }
    for (size_t f = 0; f < g.columns.size(); ++f) {
      if (!g.columns[f]) read_column(g, f);
    }
    if (!g.planned && !plan(g)) g.failed = true;
    g.parses->wait();
    if (auto stop = stop_error()) return std::unexpected(std::move(*stop));
    bool clean = !g.failed;
    for (size_t p = 0; clean && p < g.pieces.size(); ++p) {
      if (!g.pieces[p].result) parse(g, p);
      const auto& r = *g.pieces[p].result;
      clean = r && *r;
    }
    if (!clean) {
      halt();
      return PagedOutcome{std::nullopt, at};
    }
    for (Piece& piece : g.pieces) {
      auto taken = take(piece.part);
      if (!taken) {
        halt();
        return std::unexpected(std::move(taken).error());
      }
      if (!*taken) {
        halt();
        return PagedOutcome{false, 0};
      }
      piece.part = {};
    }
    profile::record("storage::overflow_page_groups", 0);
    rows_ahead -= static_cast<uint64_t>(g.rows);
    window.erase(window.begin());
    ++at;
    launch();
  }
  return PagedOutcome{true, 0};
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
  std::shared_ptr<arrow::Schema> arrow_schema;
  {
    auto reader = node_sst::open_reader(whole, md, kBatchRows);
    if (!reader.ok() || !(*reader)->GetSchema(&arrow_schema).ok()) return Out();
    for (const auto& f : arrow_schema->fields()) order.push_back(f->name());
  }
  const NodeSstReadPlan plan = node_sst::projection_mask(*md, def.properties, {}, std::nullopt);
  const std::vector<int>& groups = plan.row_groups;

  auto decode = [&](const arrow::RecordBatch& batch, node_sst::TableColumnsPart& part) {
    return node_sst::decode_batch_columns(batch, def.properties, snap.label_dict(), d.scope, label, part);
  };

  // The page road takes a flat text overflow column; it hands the groups
  // it leaves to the two-reader road below.
  size_t first_group = 0;
  const parquet::ColumnDescriptor* overflow_descr = schema.Column(overflow_leaf);
  const int overflow_field = arrow_schema->GetFieldIndex(std::string(node_sst::kOverflowJson));
  if (!env::switch_on(kTwoReaderScanVar) && overflow_descr->max_repetition_level() == 0 &&
      overflow_descr->physical_type() == parquet::Type::BYTE_ARRAY && overflow_field >= 0 &&
      arrow_schema->field(overflow_field)->type()->id() == arrow::Type::STRING) {
    // The other leaves by top-level field, one reader each.
    std::vector<std::vector<int>> fields;
    std::vector<const parquet::schema::Node*> roots;
    for (int leaf : other_leaves) {
      const parquet::schema::Node* root = schema.GetColumnRoot(leaf);
      auto it = std::find(roots.begin(), roots.end(), root);
      if (it == roots.end()) {
        roots.push_back(root);
        fields.push_back({leaf});
      } else {
        fields[static_cast<size_t>(it - roots.begin())].push_back(leaf);
      }
    }
    const PagedOutcome paged = VELK_TRY(paged_groups(snap, whole, md, groups, arrow_schema, overflow_leaf, fields,
                                                     decode, take, ctx, rt, threads));
    if (paged.done) return Out(*paged.done);
    first_group = paged.resume;
  }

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
  size_t next = first_group;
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
