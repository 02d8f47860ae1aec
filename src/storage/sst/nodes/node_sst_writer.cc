#include "storage/sst/nodes/node_sst_writer.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/util/io_util.h>
#include <fmt/format.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <map>

#include "core/env.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/sst/nodes/node_batch_builder.h"
#include "storage/sst/nodes/node_sst_dictionary.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_stats.h"
#include "storage/record/write_record.h"
#include "storage/store/spooled_object.h"

namespace velk {

struct NodeSstWriter::Parquet {
  std::shared_ptr<arrow::Schema> schema;
  // The settings of every table; the dictionaries are chosen per table.
  parquet::WriterProperties::Builder settings;
  std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties;
  SpoolFile spool;
  std::shared_ptr<arrow::io::FileOutputStream> sink;
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  arrow::MemoryPool* pool = nullptr;
};

// The batches of the last write_batch while the blocking pool writes them.
struct NodeSstWriter::WriteBehind {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  runtime::Future<arrow::Status> written;
};

namespace {

StorageError io_error(std::string_view what, int err) {
  return StorageError(IoError{err, fmt::format("{}: {}", what, IoError::from_errno(err).message)});
}

std::filesystem::path spool_dir() {
  auto dir = env::get("VELKDB_SPOOL_DIR");
  if (dir && !dir->empty()) return *dir;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

// A failed Parquet write or close: an operating-system failure (a full
// spool disk above all) is the spool directory's, said as such; anything
// else is the writer's own fault.
StorageError parquet_error(std::string_view what, const arrow::Status& st) {
  if (const int err = arrow::internal::ErrnoFromStatus(st); err != 0) {
    return StorageError(IoError{err, fmt::format("{} to the node table spool in {}: {}", what, spool_dir().string(),
                                                 IoError::from_errno(err).message)});
  }
  return StorageError::invariant(fmt::format("{}: {}", what, st.ToString()));
}

bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7e || c == '.') return false;
  }
  return true;
}

}  // namespace

StorageResult<std::vector<PropertyDefRepr>> choose_undeclared_columns(const std::vector<PropertyDefRepr>& declared,
                                                                      std::span<const NodeSstRow> rows) {
  struct Seen {
    std::optional<Value::Kind> kind;
    bool mixed = false;
    uint64_t count = 0;
  };
  std::map<std::string, Seen, std::less<>> seen;
  uint64_t live = 0;
  for (const NodeSstRow& row : rows) {
    if (!row.payload) continue;
    std::optional<NodeWriteRecord> parsed;
    const NodeWriteRecord* rec = row.record;
    if (!rec) {
      auto r = NodeWriteRecord::from_json(*row.payload);
      if (!r) return std::unexpected(StorageError(std::move(r).error()));
      parsed = std::move(*r);
      rec = &*parsed;
    }
    ++live;
    for (const auto& [name, value] : rec->properties) {
      // A stored null stays in the overflow whatever the column.
      if (value.is_null()) continue;
      auto [it, fresh] = seen.try_emplace(name);
      Seen& s = it->second;
      if (s.mixed) continue;
      const Value::Kind kind = value.kind();
      if (s.kind && *s.kind != kind) s.mixed = true;
      s.kind = kind;
      ++s.count;
    }
  }
  std::vector<PropertyDefRepr> out;
  for (const auto& [name, s] : seen) {
    if (out.size() >= kMaxUndeclaredColumns) break;
    if (s.mixed || s.count * 8 < live || !plain_name(name)) continue;
    std::optional<DataTypeKind> type;
    switch (*s.kind) {
      case Value::Kind::Bool: type = DataTypeKind::Bool; break;
      case Value::Kind::I64: type = DataTypeKind::Int64; break;
      case Value::Kind::F64: type = DataTypeKind::Float64; break;
      case Value::Kind::Str: type = DataTypeKind::Utf8; break;
      default: break;
    }
    if (!type) continue;
    const bool is_declared =
        std::any_of(declared.begin(), declared.end(), [&](const PropertyDefRepr& p) { return p.name == name; });
    if (is_declared) continue;
    PropertyDefRepr p;
    p.name = name;
    p.data_type = *type;
    p.nullable = true;
    out.push_back(std::move(p));
  }
  return out;
}

NodeSstWriter::~NodeSstWriter() {
  // The write still at work uses the Parquet writer.
  if (behind_ && behind_->written.valid()) behind_->written.wait();
}

StorageResult<void> NodeSstWriter::settle_write() {
  if (!behind_ || !behind_->written.valid()) return {};
  std::optional<arrow::Status> st = behind_->written.try_get();
  behind_->written = {};
  behind_->batches.clear();
  if (!st) return std::unexpected(StorageError::invariant("node SST write task was dropped"));
  if (!st->ok()) return std::unexpected(parquet_error("parquet write", *st));
  return {};
}

StorageResult<std::unique_ptr<NodeSstWriter>> NodeSstWriter::create(const LabelDef& label, NodeSstWriterOptions options,
                                                                     uint64_t batch_rows) {
  std::unique_ptr<NodeSstWriter> w(new NodeSstWriter());
  w->label_ = label;
  for (const PropertyDefRepr& p : label.properties) {
    if (auto ok = validate_property_name(p.name); !ok) {
      return std::unexpected(StorageError::invariant(
          fmt::format("label '{}' contains invalid property '{}': {}", label.name, p.name, ok.error().to_string())));
    }
  }
  w->sketch_properties_ = label.properties;
  w->parquet_ = std::make_unique<Parquet>();
  Parquet& pq = *w->parquet_;
  w->columns_ = label.properties;
  w->undeclared_columns_ = options.undeclared_columns;

  pq.pool = options.system_allocator ? arrow::system_memory_pool() : arrow::default_memory_pool();
  pq.settings.memory_pool(pq.pool)
      ->compression(parquet::Compression::ZSTD)
      ->compression_level(options.compression_level)
      ->version(parquet::ParquetVersion::PARQUET_2_6)
      ->data_pagesize(static_cast<int64_t>(options.data_page_bytes))
      ->write_batch_size(static_cast<int64_t>(std::max<uint64_t>(options.write_batch_rows, 1)))
      ->max_row_group_length(static_cast<int64_t>(std::max<uint64_t>(options.row_group_rows, 1)))
      ->enable_dictionary()
      ->enable_statistics()
      // Bounds are kept whole, never dropped for their length.
      ->max_statistics_size(std::numeric_limits<int32_t>::max());
  // List children keep the layout's name "item" in the Parquet schema too,
  // so every reader sees the same leaf names.
  pq.arrow_properties = parquet::ArrowWriterProperties::Builder()
                         .store_schema()
                         ->disable_compliant_nested_types()
                         ->set_use_threads(options.parallel_columns)
                         ->build();

  auto spool = SpoolFile::create(spool_dir());
  if (!spool) {
    return std::unexpected(StorageError(
        IoError{spool.error().code, fmt::format("node SST spool create: {}", spool.error().to_string())}));
  }
  pq.spool = std::move(*spool);
  const int fd = ::dup(pq.spool.fd());
  if (fd < 0) return std::unexpected(io_error("node SST spool create", errno));
  auto sink = arrow::io::FileOutputStream::Open(fd);
  if (!sink.ok()) {
    ::close(fd);
    return std::unexpected(StorageError::invariant(fmt::format("parquet writer init: {}", sink.status().ToString())));
  }
  pq.sink = *sink;
  w->dictionary_always_ = options.dictionary_always;
  if (!w->undeclared_columns_) VELK_TRY(w->fix_columns());

  w->bloom_ = BloomFilter::with_capacity(options.expected_keys, options.bloom_bits_per_key);
  for (const PropertyDefRepr& p : label.properties) {
    if (node_sst::is_sketched(p.data_type)) {
      w->sketches_.emplace(node_sst::column_name(p.name), HllSketch::with_precision(HllSketch::kTablePrecision));
    }
  }
  w->batch_rows_ = std::max<uint64_t>(batch_rows, 1);
  w->batch_offset_limit_ = options.batch_offset_limit;
  w->build_slices_ = std::max<size_t>(options.build_slices, 1);
  w->write_behind_ = options.write_behind;
  w->keep_spool_ = options.keep_spool;
  if (options.system_allocator_batches) w->batch_pool_ = arrow::system_memory_pool();
  return w;
}

StorageResult<void> NodeSstWriter::fix_columns() {
  Parquet& pq = *parquet_;
  if (undeclared_columns_) {
    auto more = VELK_TRY(choose_undeclared_columns(label_.properties, pending_));
    columns_.insert(columns_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  const std::vector<PropertyDefRepr> undeclared(columns_.begin() + static_cast<ptrdiff_t>(label_.properties.size()),
                                                columns_.end());
  pq.schema = node_sst::arrow_schema(label_.properties, undeclared);
  return {};
}

StorageResult<void> NodeSstWriter::open_writer(bool whole_table) {
  Parquet& pq = *parquet_;
  parquet::WriterProperties::Builder settings = pq.settings;
  if (!dictionary_always_) {
    profile::TimedScope timed("node_sst::choose_dictionaries");
    for (const std::string& path : node_sst::plain_column_paths(*pq.schema, held_, whole_table)) {
      settings.disable_dictionary(path);
    }
  }
  auto writer = parquet::arrow::FileWriter::Open(*pq.schema, pq.pool, pq.sink, settings.build(),
                                                 pq.arrow_properties);
  if (!writer.ok()) {
    return std::unexpected(StorageError::invariant(fmt::format("parquet writer init: {}", writer.status().ToString())));
  }
  pq.writer = std::move(*writer);
  return {};
}

StorageResult<void> NodeSstWriter::write_batch() { return write_pending(false); }

StorageResult<void> NodeSstWriter::write_pending(bool last) {
  Parquet& pq = *parquet_;
  if (pending_.empty() && (pq.writer || held_.empty())) return {};
  if (!pq.schema) VELK_TRY(fix_columns());
  auto batches = [&]() -> StorageResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> {
    if (pending_.empty()) return std::vector<std::shared_ptr<arrow::RecordBatch>>{};
    profile::TimedScope timed("node_sst::build_batch");
    return build_node_record_batch_in_slices(pq.schema, columns_, pending_, build_slices_, batch_offset_limit_,
                                             label_.properties.size(), batch_pool_);
  }();
  if (!batches) return std::unexpected(std::move(batches).error());
  size_t row = 0;
  for (const auto& batch : *batches) {
    if (batch->num_rows() == 0) continue;
    if (batch->schema() != pq.schema && !batch->schema()->Equals(*pq.schema, true)) {
      return std::unexpected(StorageError::invariant(fmt::format("node SST batch schema mismatch: expected {}, got {}",
                                                                 pq.schema->ToString(true), batch->schema()->ToString(true))));
    }
    auto ids = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(batch->GetColumnByName("node_id"));
    auto tombstones = std::dynamic_pointer_cast<arrow::BooleanArray>(batch->GetColumnByName("tombstone"));
    auto lsns = std::dynamic_pointer_cast<arrow::UInt64Array>(batch->GetColumnByName("lsn"));
    auto versions = std::dynamic_pointer_cast<arrow::UInt64Array>(batch->GetColumnByName("__schema_version"));
    if (!ids || !tombstones || !lsns || !versions) {
      return std::unexpected(StorageError::invariant("node SST batch lacks an engine column"));
    }
    if (ids->byte_width() != 16) return std::unexpected(StorageError::invariant("node_id row length != 16"));
    for (int64_t i = 0; i < batch->num_rows(); ++i, ++row) {
      if (ids->IsNull(i)) return std::unexpected(StorageError::invariant("node_id may not be null"));
      const NodeId id = NodeId::from_bytes(std::span<const uint8_t, 16>(ids->GetValue(i), 16));
      if (last_key_ && !(id > *last_key_)) {
        return std::unexpected(StorageError::invariant(fmt::format(
            "node SST rows must be sorted by node_id ascending; observed {} after {} at row {}",
            node_id_short_hex(id.bytes()), node_id_short_hex(last_key_->bytes()), row)));
      }
      last_key_ = id;
      if (!min_key_) min_key_ = id;
      max_key_ = id;
      bloom_.insert(id.bytes());
      if (tombstones->Value(i)) ++tombstone_count_;
      min_lsn_ = std::min(min_lsn_, lsns->Value(i));
      max_lsn_ = std::max(max_lsn_, lsns->Value(i));
      min_schema_version_ = std::min(min_schema_version_, versions->Value(i));
      max_schema_version_ = std::max(max_schema_version_, versions->Value(i));
      ++row_count_;
    }
    HllSketch::update_from_batch(sketch_properties_, sketches_, *batch);
  }
  if (!pq.writer) {
    // Until the rule has seen its sample the batches wait, in order: the
    // file is the same whenever they are written.
    for (auto& batch : *batches) {
      if (batch->num_rows() == 0) continue;
      held_rows_ += batch->num_rows();
      held_.push_back(std::move(batch));
    }
    pending_.clear();
    // Held past the sample, a table is known to be longer than it.
    if (!last && !dictionary_always_ && held_rows_ <= node_sst::kDictionarySampleRows) return {};
    VELK_TRY(open_writer(last && held_rows_ <= node_sst::kDictionarySampleRows));
    *batches = std::move(held_);
    held_.clear();
  }
  for (const auto& batch : *batches) {
    if (batch->num_rows() == 0 || write_behind_) continue;
    profile::TimedScope timed_write("node_sst::write_parquet");
    if (auto st = pq.writer->WriteRecordBatch(*batch); !st.ok()) {
      return std::unexpected(parquet_error("parquet write", st));
    }
  }
  if (write_behind_ && !batches->empty()) {
    // The batches hold copies of the rows: only the write is left.
    VELK_TRY(settle_write());
    if (!behind_) behind_ = std::make_unique<WriteBehind>();
    behind_->batches = std::move(*batches);
    behind_->written = runtime::Runtime::current_or_global().spawn_blocking_or_inline(
        [writer = pq.writer.get(), batches = &behind_->batches] {
          profile::TimedScope timed_write("node_sst::write_parquet");
          for (const auto& batch : *batches) {
            if (batch->num_rows() == 0) continue;
            if (auto st = writer->WriteRecordBatch(*batch); !st.ok()) return st;
          }
          return arrow::Status::OK();
        });
  }
  pending_.clear();
  return {};
}

StorageResult<NodeSstOutput> NodeSstWriter::finish(std::unique_ptr<NodeSstWriter> w) {
  VELK_TRY(w->write_pending(true));
  VELK_TRY(w->settle_write());
  Parquet& pq = *w->parquet_;
  if (!pq.schema) VELK_TRY(w->fix_columns());
  if (!pq.writer) VELK_TRY(w->open_writer(true));
  NodeSstOutput out;
  profile::TimedScope timed("node_sst::close");
  if (auto st = pq.writer->Close(); !st.ok()) {
    return std::unexpected(parquet_error("parquet close", st));
  }
  if (auto st = pq.sink->Close(); !st.ok()) {
    return std::unexpected(parquet_error("parquet close", st));
  }
  const int fd = pq.spool.fd();
  if (auto r = pq.spool.sync(); !r) return std::unexpected(io_error("node SST spool sync", r.error().code));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error("node SST spool metadata", errno));
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length == 0) return std::unexpected(StorageError::invariant("parquet close produced an empty node SST spool"));
  auto mapped = map_spool_read_only(pq.spool, length);
  if (!mapped) return std::unexpected(io_error("node SST spool mmap", mapped.error().code));
  out.bytes = std::move(*mapped);
  if (w->keep_spool_) out.spool = std::make_shared<const SpoolFile>(std::move(pq.spool));
  pq.spool = SpoolFile();  // the mapping keeps the file

  auto stats = node_sst::column_stats(w->sketch_properties_, out.bytes.span(), w->sketches_);
  if (!stats) return std::unexpected(std::move(stats).error());
  out.column_stats = std::move(*stats);
  out.row_count = w->row_count_;
  out.tombstone_count = w->tombstone_count_;
  if (w->row_count_ > 0) {
    out.min_key = *w->min_key_;
    out.max_key = *w->max_key_;
    out.min_lsn = w->min_lsn_;
    out.max_lsn = w->max_lsn_;
    out.min_schema_version = w->min_schema_version_;
    out.max_schema_version = w->max_schema_version_;
  }
  if (length >= kBloomMinTableBytes) out.bloom = std::move(w->bloom_);
  return out;
}

}  // namespace velk
