#include "load/parquet/parquet_loader.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "load/parquet/arrow_type_name.h"
#include "load/parquet/record_encoder.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "load/source_file.h"
#include "storage/session/staged_withdraw.h"

namespace velk::parquet_loader {

namespace {

constexpr int64_t kMaxBatch = 8192;

StorageError invariant(std::string message) { return StorageError::invariant(message); }

struct Reader {
  std::unique_ptr<parquet::arrow::FileReader> file;
  std::unique_ptr<arrow::RecordBatchReader> batches;
};

StorageResult<Reader> open_reader(const std::string& path, uint64_t commit_every) {
  // Only a regular file: a FIFO would block the open, a device never end.
  auto opened = load::open_regular_file(path);
  if (!opened) {
    return std::unexpected(invariant(fmt::format("open parquet file {}: {}", load::shown_path(path), opened.error())));
  }
  const int fd = *opened;
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) {
    ::close(fd);
    return std::unexpected(invariant(fmt::format("open parquet file {}: {}", path, file.status().message())));
  }
  parquet::arrow::FileReaderBuilder builder;
  arrow::Status st;
  try {
    st = builder.Open(*file);
  } catch (const std::exception& e) {
    st = arrow::Status::IOError(e.what());
  }
  if (!st.ok()) return std::unexpected(invariant(fmt::format("open parquet reader: {}", st.message())));
  int64_t batch = commit_every >= 1 && commit_every <= static_cast<uint64_t>(kMaxBatch)
                      ? static_cast<int64_t>(commit_every)
                      : kMaxBatch;
  const int64_t rows = builder.raw_reader()->metadata()->num_rows();
  batch = std::max<int64_t>(1, std::min(batch, rows));
  parquet::ArrowReaderProperties props;
  props.set_batch_size(batch);
  props.set_use_threads(false);
  Reader out;
  auto built = builder.properties(props)->Build();
  if (!built.ok()) return std::unexpected(invariant(fmt::format("build parquet reader: {}", built.status().message())));
  out.file = std::move(*built);
  auto batches = out.file->GetRecordBatchReader();
  if (!batches.ok()) {
    return std::unexpected(invariant(fmt::format("build parquet reader: {}", batches.status().message())));
  }
  out.batches = std::move(*batches);
  return out;
}

struct IdColumn {
  int position;
  std::shared_ptr<arrow::FixedSizeBinaryArray> array;
};

StorageResult<IdColumn> require_id_column(const arrow::RecordBatch& batch, const std::string& name) {
  int found = -1;
  for (int i = 0; i < batch.num_columns(); ++i) {
    if (batch.schema()->field(i)->name() == name) {
      found = i;
      break;
    }
  }
  if (found < 0) return std::unexpected(invariant(fmt::format("parquet schema is missing required '{}' column", name)));
  auto column = batch.column(found);
  if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return std::unexpected(invariant(
        fmt::format("'{}' column must be FixedSizeBinary(16), got {}", name, arrow_type_name(*column->type()))));
  }
  auto array = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(column);
  if (array->byte_width() != 16) {
    return std::unexpected(
        invariant(fmt::format("'{}' FixedSizeBinary width must be 16, got {}", name, array->byte_width())));
  }
  return IdColumn{found, std::move(array)};
}

using PropertyColumns = std::vector<std::pair<int, std::string>>;

StorageResult<PropertyColumns> check_property_column(const arrow::Schema& schema, const std::vector<int>& ids) {
  PropertyColumns out;
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (std::find(ids.begin(), ids.end(), i) != ids.end()) continue;
    const std::string& name = schema.field(i)->name();
    if (name == "lsn" || name == "tombstone") {
      return std::unexpected(invariant(fmt::format("parquet column '{}' collides with engine-managed column", name)));
    }
    out.emplace_back(i, name);
  }
  return out;
}

// The first row (within the batch) of a column whose type cannot be
// converted, with its message; nothing when every non-null cell converts.
std::optional<std::pair<int64_t, std::string>> column_failure(const arrow::Array& a, const std::string& name) {
  if (a.null_count() == a.length()) return std::nullopt;
  const arrow::DataType& t = *a.type();
  std::optional<std::string> message;
  switch (t.id()) {
    case arrow::Type::BOOL: case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32:
    case arrow::Type::INT64: case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32:
    case arrow::Type::FLOAT: case arrow::Type::DOUBLE: case arrow::Type::DATE32: case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY: case arrow::Type::STRING: case arrow::Type::LARGE_STRING:
      break;
    case arrow::Type::TIMESTAMP:
      if (static_cast<const arrow::TimestampType&>(t).unit() != arrow::TimeUnit::MICRO) {
        message = fmt::format("column '{}': unsupported Arrow type {}", name, arrow_type_name(t));
      }
      break;
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListType&>(t);
      if (l.value_type()->id() != arrow::Type::FLOAT) {
        message = fmt::format("column '{}' FixedSizeList element must be Float32, got {}", name,
                              arrow_type_name(*l.value_type()));
      } else if (static_cast<const arrow::FixedSizeListArray&>(a).values()->type_id() != arrow::Type::FLOAT) {
        message = fmt::format("column '{}' FixedSizeList values must be Float32", name);
      }
      break;
    }
    default:
      message = fmt::format("column '{}': unsupported Arrow type {}", name, arrow_type_name(t));
  }
  if (!message) return std::nullopt;
  for (int64_t r = 0; r < a.length(); ++r) {
    if (!a.IsNull(r)) return std::pair{r, std::move(*message)};
  }
  return std::nullopt;
}

using Entries = std::vector<PropertyMap::Entry>;

// Appends the column's non-null cells to the rows' entries; the column's
// type has passed column_failure.
void convert_column(const arrow::Array& a, const std::string& name, std::vector<Entries>& rows) {
  const int64_t n = a.length();
  auto each = [&](auto&& value_of) {
    for (int64_t r = 0; r < n; ++r) {
      if (a.IsNull(r)) continue;
      rows[static_cast<size_t>(r)].emplace_back(name, value_of(r));
    }
  };
  if (a.null_count() == n) return;
  switch (a.type_id()) {
    case arrow::Type::BOOL: {
      const auto& x = static_cast<const arrow::BooleanArray&>(a);
      return each([&](int64_t r) { return Value::boolean(x.Value(r)); });
    }
#define VELK_INT_CASE(TYPE, ARRAY)                                                     \
  case arrow::Type::TYPE: {                                                            \
    const auto& x = static_cast<const arrow::ARRAY&>(a);                               \
    return each([&](int64_t r) { return Value::i64(static_cast<int64_t>(x.Value(r))); }); \
  }
      VELK_INT_CASE(INT8, Int8Array)
      VELK_INT_CASE(INT16, Int16Array)
      VELK_INT_CASE(INT32, Int32Array)
      VELK_INT_CASE(INT64, Int64Array)
      VELK_INT_CASE(UINT8, UInt8Array)
      VELK_INT_CASE(UINT16, UInt16Array)
      VELK_INT_CASE(UINT32, UInt32Array)
      VELK_INT_CASE(DATE32, Date32Array)
      VELK_INT_CASE(TIMESTAMP, TimestampArray)
#undef VELK_INT_CASE
    case arrow::Type::FLOAT: {
      const auto& x = static_cast<const arrow::FloatArray&>(a);
      return each([&](int64_t r) { return Value::f64(static_cast<double>(x.Value(r))); });
    }
    case arrow::Type::DOUBLE: {
      const auto& x = static_cast<const arrow::DoubleArray&>(a);
      return each([&](int64_t r) { return Value::f64(x.Value(r)); });
    }
    case arrow::Type::BINARY:
    case arrow::Type::STRING: {
      const auto& x = static_cast<const arrow::BinaryArray&>(a);
      const bool text = a.type_id() == arrow::Type::STRING;
      return each([&](int64_t r) {
        std::string_view v = x.GetView(r);
        return text ? Value::str(std::string(v)) : Value::bytes(Value::Bytes(v.begin(), v.end()));
      });
    }
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::LARGE_STRING: {
      const auto& x = static_cast<const arrow::LargeBinaryArray&>(a);
      const bool text = a.type_id() == arrow::Type::LARGE_STRING;
      return each([&](int64_t r) {
        std::string_view v = x.GetView(r);
        return text ? Value::str(std::string(v)) : Value::bytes(Value::Bytes(v.begin(), v.end()));
      });
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& x = static_cast<const arrow::FixedSizeListArray&>(a);
      const auto& values = static_cast<const arrow::FloatArray&>(*x.values());
      const int32_t size = x.value_length();
      return each([&](int64_t r) {
        const float* p = values.raw_values() + x.value_offset(r);
        return Value::vec(std::vector<float>(p, p + size));
      });
    }
    default:
      return;
  }
}

NodeId id_at(const arrow::FixedSizeBinaryArray& a, int64_t r) {
  return NodeId::from_bytes(std::span<const uint8_t, 16>(a.GetValue(r), 16));
}

// A batch whose ids and cells passed every check.
struct CheckedBatch {
  std::vector<IdColumn> ids;
  PropertyColumns columns;
};

// The batch's column and cell checks; `file_row` is the file position of
// its first row.
StorageResult<CheckedBatch> check_batch(const arrow::RecordBatch& batch, bool edges, uint64_t file_row) {
  CheckedBatch out;
  if (edges) {
    out.ids.push_back(VELK_TRY(require_id_column(batch, "src")));
    out.ids.push_back(VELK_TRY(require_id_column(batch, "dst")));
  } else {
    out.ids.push_back(VELK_TRY(require_id_column(batch, "node_id")));
  }
  std::vector<int> id_positions;
  for (const auto& c : out.ids) id_positions.push_back(c.position);
  out.columns = VELK_TRY(check_property_column(*batch.schema(), id_positions));

  // The first failing row decides; within a row the ids come first, then
  // the columns in schema order.
  const int64_t n = batch.num_rows();
  std::optional<std::pair<int64_t, std::string>> failure;
  for (const auto& c : out.ids) {
    if (c.array->null_count() == 0) continue;
    for (int64_t r = 0; r < n && (!failure || r < failure->first); ++r) {
      if (c.array->IsNull(r)) {
        failure = std::pair{r, std::string()};
        break;
      }
    }
  }
  for (const auto& [pos, name] : out.columns) {
    auto f = column_failure(*batch.column(pos), name);
    if (f && (!failure || f->first < failure->first)) failure = std::move(f);
  }
  if (failure) {
    const uint64_t row = file_row + static_cast<uint64_t>(failure->first);
    if (!failure->second.empty()) return std::unexpected(invariant(std::move(failure->second)));
    return std::unexpected(invariant(edges ? fmt::format("row {}: edge 'src'/'dst' endpoints must be non-null", row)
                                           : fmt::format("row {}: 'node_id' is null; null ids are not allowed", row)));
  }
  return out;
}

// The per-cell road: a Value per cell, a PropertyMap per row, staged
// through the session's upserts. Nodes take it while the unique index holds
// tables (their keys need the row's map), and batches whose floats a record
// cannot store (the upsert refuses the row with its own message).
StorageResult<void> stage_per_cell(WriterSession& session, std::string_view name, const arrow::RecordBatch& batch,
                                   const CheckedBatch& checked, bool edges) {
  const int64_t n = batch.num_rows();
  std::vector<Entries> entries(static_cast<size_t>(n));
  for (const auto& [pos, column] : checked.columns) convert_column(*batch.column(pos), column, entries);
  for (int64_t r = 0; r < n; ++r) {
    PropertyMap properties = PropertyMap::from_entries(std::move(entries[static_cast<size_t>(r)]));
    const NodeId a = id_at(*checked.ids[0].array, r);
    if (edges) {
      VELK_TRY(session.upsert_edge(name, a, id_at(*checked.ids[1].array, r), properties, 1));
    } else {
      VELK_TRY(session.upsert_node(name, a, NodeWriteRecord{std::move(properties), 1, {}}));
    }
  }
  return {};
}

// The direct road: each row's record written from the columns into one
// reused buffer and staged as it is. False when the batch needs the
// per-cell road instead (nothing staged then).
StorageResult<bool> stage_direct(WriterSession& session, std::string_view name, const arrow::RecordBatch& batch,
                                 const CheckedBatch& checked, bool edges, std::string& scratch) {
  if (!edges && session.unique_index()->has_tables()) return false;
  const auto encoder = RecordEncoder::for_batch(batch, checked.columns);
  if (!encoder) return false;
  const int64_t n = batch.num_rows();
  session.reserve_staged(static_cast<size_t>(n));
  std::optional<uint32_t> label;
  const std::string edge_type(edges ? name : std::string_view());
  for (int64_t r = 0; r < n; ++r) {
    // In the upserts' order: the LSN is taken (and stays taken) first.
    const uint64_t lsn = VELK_TRY(session.take_lsn());
    const NodeId a = id_at(*checked.ids[0].array, r);
    if (edges) {
      encoder->write(r, std::nullopt, scratch);
      VELK_TRY(session.stage(MemKey::edge(edge_type, a, id_at(*checked.ids[1].array, r)),
                             std::optional<std::string_view>(scratch), lsn));
    } else {
      if (!label) {
        auto interned = session.intern_label(name);
        if (!interned) return std::unexpected(StorageError(interned.error()));
        label = *interned;
      }
      encoder->write(r, label, scratch);
      VELK_TRY(session.stage(MemKey::node(a), std::optional<std::string_view>(scratch), lsn));
    }
  }
  release_large_scratch(scratch);
  return true;
}

// One batch as read and checked, with its records where they were written
// ahead (`ends[i]` closes row i's record in `records`), or framed ahead as
// the log segment holds them.
struct ReadBatch {
  std::shared_ptr<arrow::RecordBatch> batch;  // null at the end of the file
  CheckedBatch checked;
  std::string records;
  std::vector<size_t> ends;
  bool encoded = false;
  std::optional<wal::SegmentBuilder> framed;
  // The one label every framed node record carries.
  std::optional<uint32_t> framed_label;
};

StorageResult<ReadBatch> read_batch(Reader& reader, bool edges, uint64_t& file_row) {
  ReadBatch out;
  arrow::Status st;
  try {
    st = reader.batches->ReadNext(&out.batch);
  } catch (const std::exception& e) {
    st = arrow::Status::IOError(e.what());
  }
  if (!st.ok()) return std::unexpected(invariant(fmt::format("read parquet batch: {}", st.message())));
  if (!out.batch) return out;
  out.checked = VELK_TRY(check_batch(*out.batch, edges, file_row));
  file_row += static_cast<uint64_t>(out.batch->num_rows());
  return out;
}

// The records stage_direct would write for the batch, written ahead; left
// unencoded when the direct road cannot take it.
void encode_ahead(ReadBatch& b, std::optional<uint32_t> label) {
  const auto encoder = RecordEncoder::for_batch(*b.batch, b.checked.columns);
  if (!encoder) return;
  const int64_t n = b.batch->num_rows();
  b.ends.reserve(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r) {
    encoder->append(r, label, b.records);
    b.ends.push_back(b.records.size());
  }
  b.encoded = true;
}

// The records stage_direct would stage for the batch, framed ahead under
// the LSNs from `first_lsn` on that the loop is expected to take for them;
// left unframed when the direct road cannot take it.
void frame_ahead(ReadBatch& b, std::optional<uint32_t> label, const std::string& edge_type, uint64_t first_lsn,
                 std::string& scratch) {
  const auto encoder = RecordEncoder::for_batch(*b.batch, b.checked.columns);
  if (!encoder) return;
  const int64_t n = b.batch->num_rows();
  wal::SegmentBuilder part;
  part.reserve(static_cast<size_t>(n));
  const auto& ids = b.checked.ids;
  for (int64_t r = 0; r < n; ++r) {
    encoder->write(r, label, scratch);
    const NodeId a = id_at(*ids[0].array, r);
    const uint64_t lsn = first_lsn + static_cast<uint64_t>(r);
    if (label) {
      part.add(MemKey::node(a), std::optional<std::string_view>(scratch), lsn);
    } else {
      part.add(MemKey::edge(edge_type, a, id_at(*ids[1].array, r)), std::optional<std::string_view>(scratch), lsn);
    }
  }
  release_large_scratch(scratch);
  b.framed.emplace(std::move(part));
  b.framed_label = label;
}

// Stages records framed ahead, as stage_direct stages the same batch; false
// (nothing staged) when the session has too few LSNs left for them.
StorageResult<bool> stage_framed(WriterSession& session, std::string_view name, ReadBatch& b, bool edges) {
  const std::string edge_type(edges ? name : std::string_view());
  const auto& ids = b.checked.ids;
  return session.stage_framed(
      std::move(*b.framed),
      [&](size_t i) {
        const auto r = static_cast<int64_t>(i);
        return edges ? MemKey::edge(edge_type, id_at(*ids[0].array, r), id_at(*ids[1].array, r))
                     : MemKey::node(id_at(*ids[0].array, r));
      },
      edges ? std::nullopt : b.framed_label);
}

// Stages records written ahead, as stage_direct stages the same batch.
StorageResult<void> stage_encoded(WriterSession& session, std::string_view name, const ReadBatch& b, bool edges) {
  const int64_t n = b.batch->num_rows();
  session.reserve_staged(static_cast<size_t>(n));
  const std::string edge_type(edges ? name : std::string_view());
  const auto& ids = b.checked.ids;
  size_t begin = 0;
  for (int64_t r = 0; r < n; ++r) {
    const uint64_t lsn = VELK_TRY(session.take_lsn());
    const size_t end = b.ends[static_cast<size_t>(r)];
    const std::optional<std::string_view> record(std::string_view(b.records).substr(begin, end - begin));
    begin = end;
    const NodeId a = id_at(*ids[0].array, r);
    if (edges) {
      VELK_TRY(session.stage(MemKey::edge(edge_type, a, id_at(*ids[1].array, r)), record, lsn));
    } else {
      VELK_TRY(session.stage(MemKey::node(a), record, lsn));
    }
  }
  return {};
}

// Reads, checks and encodes batches ahead of the loop that stages and
// commits them, on a blocking pool thread, so that a commit's log and
// manifest writes overlap the conversion of the rows after it. Batches come
// out in file order; a read or check failure comes out in its batch's place
// and nothing after it is read. At most about `ahead_rows` rows wait.
// With `first_lsn`, batches are framed as log records too: the loop takes
// one LSN per row from there on, so each batch's LSNs are known ahead.
class BatchPrefetch {
 public:
  BatchPrefetch(Reader& reader, bool edges, bool encode, uint64_t ahead_rows, std::string_view name,
                std::optional<uint64_t> first_lsn)
      : reader_(reader),
        edges_(edges),
        encode_(encode),
        ahead_rows_(ahead_rows),
        edge_type_(edges ? name : std::string_view()),
        next_lsn_(first_lsn) {}

  ~BatchPrefetch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The task reads the file through `reader_`: it must be gone first.
    if (task_) task_->wait();
  }

  // False when no pool thread could take the reads at once (the caller then
  // reads itself).
  bool start() {
    const auto caller = std::this_thread::get_id();
    task_.emplace(runtime::Runtime::current_or_global().spawn_blocking_or_inline([this, caller] {
      if (std::this_thread::get_id() == caller) return false;
      run();
      return true;
    }));
    if (!task_->is_ready()) return true;
    // Ran here (refused) or already through the whole file.
    std::lock_guard lock(mu_);
    return finished_;
  }

  // The loop staged the batch it took last; node records name their label,
  // known once a batch with rows was staged.
  void staged(std::optional<uint32_t> label) {
    {
      std::lock_guard lock(mu_);
      ++staged_;
      if (label) label_ = label;
    }
    cv_.notify_all();
  }

  StorageResult<ReadBatch> next() {
    std::unique_lock lock(mu_);
    while (queue_.empty()) {
      if (finished_) return std::unexpected(invariant("read parquet batch: the reading task ended early"));
      // A task dropped with the runtime never finishes: its future says so.
      if (cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !queue_.empty() || finished_; })) continue;
      if (task_->is_ready() && queue_.empty() && !finished_) return std::unexpected(invariant(
          fmt::format("read parquet batch: {}", "the reading task was dropped")));
    }
    StorageResult<ReadBatch> out = std::move(queue_.front());
    queue_.pop_front();
    if (out && out->batch) queued_rows_ -= static_cast<uint64_t>(out->batch->num_rows());
    lock.unlock();
    cv_.notify_all();
    return out;
  }

 private:
  void run() {
    uint64_t file_row = 0;
    while (true) {
      {
        profile::TimedScope timed_wait("load::prefetch_wait");
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || queued_rows_ < ahead_rows_; });
        if (stop_) break;
      }
      StorageResult<ReadBatch> b = [&] {
        profile::TimedScope timed_read("load::prefetch_read");
        return read_batch(reader_, edges_, file_row);
      }();
      const bool last = !b || !b->batch;
      const uint64_t rows = last ? 0 : static_cast<uint64_t>(b->batch->num_rows());
      // The guess holds while the batch's LSNs fit below the largest u64.
      const bool frame = next_lsn_ && (rows == 0 || *next_lsn_ <= std::numeric_limits<uint64_t>::max() - (rows - 1));
      auto write_ahead = [&](std::optional<uint32_t> label) {
        profile::TimedScope timed_encode("load::prefetch_encode");
        if (frame) {
          frame_ahead(*b, label, edge_type_, *next_lsn_, scratch_);
        } else {
          encode_ahead(*b, label);
        }
      };
      if (!last && encode_ && edges_) write_ahead(std::nullopt);
      if (!last && encode_ && !edges_) {
        // Until a batch with rows is staged the label is not interned: the
        // loop stages what was handed out before this one decides.
        std::optional<uint32_t> label;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stop_ || label_ || staged_ == pushed_; });
          label = label_;
        }
        if (label) write_ahead(label);
      }
      if (frame && rows > 0) *next_lsn_ += rows;
      {
        std::lock_guard lock(mu_);
        if (b && b->batch) queued_rows_ += static_cast<uint64_t>(b->batch->num_rows());
        queue_.push_back(std::move(b));
        ++pushed_;
      }
      cv_.notify_all();
      if (last) break;
    }
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  Reader& reader_;
  const bool edges_;
  const bool encode_;
  const uint64_t ahead_rows_;
  const std::string edge_type_;
  // The LSN the loop takes for the next batch's first row; none when
  // batches are not framed ahead.
  std::optional<uint64_t> next_lsn_;
  std::string scratch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StorageResult<ReadBatch>> queue_;
  uint64_t queued_rows_ = 0;
  // Batches handed out, and staged by the loop.
  uint64_t pushed_ = 0;
  uint64_t staged_ = 0;
  std::optional<uint32_t> label_;
  bool stop_ = false;
  bool finished_ = false;
  std::optional<runtime::Future<bool>> task_;
};

// Rows read ahead of the staging loop: a commit's worth, within bounds.
uint64_t ahead_rows(uint64_t commit_every) {
  constexpr uint64_t kMaxAhead = 131072;
  return std::clamp<uint64_t>(commit_every, kMaxBatch, kMaxAhead);
}

StorageResult<uint64_t> load_opened(WriterSession& session, Reader& reader, std::string_view name,
                                    uint64_t commit_every, bool edges, bool per_cell, bool read_ahead, bool framed,
                                    uint64_t& committed) {
  uint64_t loaded = 0;
  uint64_t since_commit = 0;
  uint64_t file_row = 0;
  std::string scratch;
  // Node rows take the per-cell road while the unique index holds tables:
  // nothing is written ahead for them then.
  const bool encode = !per_cell && (edges || !session.unique_index()->has_tables());
  std::optional<BatchPrefetch> prefetch;
  if (read_ahead) {
    // Every road below takes one LSN per row, in row order.
    prefetch.emplace(reader, edges, encode, ahead_rows(commit_every), name,
                     framed ? std::optional<uint64_t>(session.next_lsn()) : std::nullopt);
    if (!prefetch->start()) prefetch.reset();
  }
  bool label_known = edges;
  while (true) {
    ReadBatch b = VELK_TRY([&] {
      profile::TimedScope timed_next("load::next_batch");
      return prefetch ? prefetch->next() : read_batch(reader, edges, file_row);
    }());
    if (!b.batch) break;
    std::optional<profile::TimedScope> timed_stage(std::in_place, "load::stage");
    // A batch is staged as soon as it is checked: a later failure withdraws
    // what the load staged since its last commit.
    const bool direct = edges || !session.unique_index()->has_tables();
    bool staged = false;
    if (b.framed && direct) {
      staged = VELK_TRY(stage_framed(session, name, b, edges));
      // Too few LSNs left to take them at once: row by row, failing where
      // they run out.
      if (!staged) staged = VELK_TRY(stage_direct(session, name, *b.batch, b.checked, edges, scratch));
    }
    if (staged) {
      // Staged above.
    } else if (b.encoded && direct) {
      VELK_TRY(stage_encoded(session, name, b, edges));
    } else if (per_cell || !VELK_TRY(stage_direct(session, name, *b.batch, b.checked, edges, scratch))) {
      VELK_TRY(stage_per_cell(session, name, *b.batch, b.checked, edges));
    }
    timed_stage.reset();
    const auto rows = static_cast<uint64_t>(b.batch->num_rows());
    if (prefetch) {
      // Either road interned the label with the batch's first row.
      std::optional<uint32_t> label;
      if (!label_known && rows > 0) {
        auto interned = session.intern_label(name);
        if (!interned) return std::unexpected(StorageError(interned.error()));
        label = *interned;
        label_known = true;
      }
      prefetch->staged(label);
    }
    loaded += rows;
    since_commit += rows;
    if (commit_every != 0 && since_commit >= commit_every) {
      VELK_TRY(session.commit_batch());
      committed = loaded;
      since_commit = 0;
    }
  }
  return loaded;
}

bool switched_on(const char* var) {
  const char* v = std::getenv(var);
  return v != nullptr && std::string_view(v) == "1";
}

LoadResult load(WriterSession& session, std::string_view name, const std::string& path, uint64_t commit_every,
                bool edges) {
  auto reader = open_reader(path, commit_every);
  if (!reader) return std::unexpected(LoadFailure{std::move(reader.error()), 0, false});
  // Records staged before the call belong to the caller; the load's first
  // commit makes them durable with its own rows.
  const size_t before = pending_record_count(session);
  // Nothing reads the session until the load returns (the caller holds the
  // writer mutex): its commits may wait to enter the memtable together.
  std::optional<WriterSession::DeferredMerges> deferred;
  if (!switched_on(kMergeEachCommitVar)) deferred.emplace(session);
  uint64_t committed = 0;
  auto loaded = load_opened(session, *reader, name, commit_every, edges, switched_on(kPerCellVar),
                            !switched_on(kSerialReadVar), !switched_on(kUnframedVar), committed);
  if (loaded) return *loaded;
  // A commit that failed keeps its batch: that goes as well, but for the
  // caller's records when the load has not committed yet.
  withdraw_staged_after(session, committed == 0 ? before : 0);
  return std::unexpected(LoadFailure{std::move(loaded.error()), committed, true});
}

}  // namespace

LoadResult load_nodes(WriterSession& session, std::string_view label, const std::string& path,
                      uint64_t commit_every) {
  return load(session, label, path, commit_every, false);
}

LoadResult load_edges(WriterSession& session, std::string_view edge_type, const std::string& path,
                      uint64_t commit_every) {
  return load(session, edge_type, path, commit_every, true);
}

}  // namespace velk::parquet_loader
