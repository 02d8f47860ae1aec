#include "storage/snapshot/node_table_access.h"

#include <arrow/util/byte_size.h>
#include <fmt/format.h>

#include "core/byte_codec.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/range_cache/range_cache.h"
#include "storage/snapshot/object_access.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_identity.h"
#include "storage/sst/nodes/node_sst_parquet.h"
#include "storage/sst/nodes/node_sst_range.h"

namespace velk::table_reads {

namespace {


StorageError prefixed(std::string_view prefix, const std::string& path, std::string_view message) {
  return StorageError::invariant(fmt::format("{} {}: {}", prefix, path, message));
}

// The reader's own text of an error, without the storage error's wrapper.
std::string message_of(const StorageError& e) {
  if (const auto* inv = e.get_if<StorageError::Invariant>()) return inv->message;
  return e.to_string();
}

}  // namespace

StorageError table_damage(StorageError e, std::string_view path) {
  // The schema check of bytes in memory cannot name them: the table can.
  if (const auto* c = e.get_if<StorageError::Corrupted>(); c && c->path == "<in-memory>") {
    return StorageError::corrupted(path, c->detail);
  }
  const auto kind = e.kind();
  if (kind != StorageError::Kind::Json && kind != StorageError::Kind::Invariant) return e;
  return StorageError::corrupted(path, fmt::format("node table is damaged: {}", e.to_string()));
}

StorageResult<std::shared_ptr<RangeSource>> table_object_ranges(const Snapshot& snap, const SstDescriptor& d,
                                                                const std::string& path) {
  const ObjectPath store_path = VELK_TRY(snapshot_object_path(path));
  ObjectMeta meta = VELK_TRY(NodeSst::head_checked(*snap.store().store, store_path, d.size_bytes));
  auto source = VELK_TRY(PinnedObjectRangeSource::open(snap.store().store, std::move(meta)));
  return std::shared_ptr<RangeSource>(std::make_shared<PinnedRangeSource>(std::move(source)));
}

FileMetadataPtr cached_sst_metadata(const Snapshot& snap, const std::string& path) {
  if (!snap.cache_set()) return nullptr;
  return std::const_pointer_cast<parquet::FileMetaData>(snap.cache_set()->get_sst_metadata<parquet::FileMetaData>(path));
}

void offer_sst_metadata(const Snapshot& snap, const std::string& path, const FileMetadataPtr& metadata) {
  if (!snap.cache_set() || !metadata) return;
  snap.cache_set()->insert_sst_metadata(path, std::shared_ptr<const parquet::FileMetaData>(metadata),
                                        [](const parquet::FileMetaData& m) { return static_cast<uint64_t>(m.size()); });
}

StorageResult<std::optional<SharedBuffer>> whole_table_bytes(const Snapshot& snap, const SstDescriptor& d,
                                                             const std::string& path,
                                                             const runtime::QueryContext* ctx) {
  if (d.size_bytes < snap.ranged_read_threshold()) {
    return std::optional<SharedBuffer>(shared_buffer_of(VELK_TRY(snap.get_object_within_deadline(d, ctx))));
  }
  if (snap.cache_set()) {
    if (auto hit = snap.cache_set()->get_object_bytes(path)) return std::optional<SharedBuffer>(shared_buffer_of(*hit));
  }
  // The ranged reads that follow are object requests too.
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  return std::optional<SharedBuffer>();
}

struct RangedNodeTable::State {
  std::string path;
  RangedOpenTexts texts;
  std::unique_ptr<NodeSstRangeReader> reader;
  FileMetadataPtr metadata;
  std::unique_ptr<parquet::arrow::FileReader> parquet;
};

RangedNodeTable::~RangedNodeTable() = default;

const FileMetadataPtr& RangedNodeTable::metadata() const { return state_->metadata; }

StorageResult<std::unique_ptr<RangedNodeTable>> RangedNodeTable::open(const Snapshot& snap, const SstDescriptor& d,
                                                                      const std::string& path, const LabelDef& label,
                                                                      FileMetadataPtr metadata, RangedOpenTexts texts) {
  auto fetch = VELK_TRY(table_object_ranges(snap, d, path));
  std::unique_ptr<RangedNodeTable> t(new RangedNodeTable());
  t->state_ = std::make_unique<State>();
  State& s = *t->state_;
  s.path = path;
  s.texts = texts;
  s.reader = std::make_unique<NodeSstRangeReader>(std::move(fetch), d.size_bytes, std::move(metadata));
  auto md = s.reader->load_metadata();
  if (!md) {
    if (md.error().kind() != StorageError::Kind::Invariant) return std::unexpected(std::move(md).error());
    return std::unexpected(prefixed(texts.open, path, message_of(md.error())));
  }
  s.metadata = *md;
  VELK_TRY(node_sst::check_table_identity(d, *s.metadata, path));
  std::unique_ptr<parquet::ParquetFileReader> file;
  try {
    file = parquet::ParquetFileReader::Open(s.reader->file(), parquet::default_reader_properties(), s.metadata);
  } catch (const std::exception& e) {
    return std::unexpected(prefixed(texts.open, path, e.what()));
  }
  parquet::ArrowReaderProperties props;
  props.set_batch_size(1024);
  props.set_use_threads(false);
  props.set_pre_buffer(false);
  auto reader = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(file), props);
  if (!reader.ok()) return std::unexpected(prefixed(texts.open, path, reader.status().ToString()));
  s.parquet = std::move(*reader);
  std::shared_ptr<arrow::Schema> schema;
  if (auto st = s.parquet->GetSchema(&schema); !st.ok()) {
    return std::unexpected(prefixed(texts.open, path, st.ToString()));
  }
  const int expected = node_sst::arrow_schema(label.properties, node_sst::undeclared_columns(*schema))->num_fields();
  if (schema->num_fields() != expected) {
    return std::unexpected(StorageError::corrupted(
        path, fmt::format("node SST has {} columns, expected {}", schema->num_fields(), expected)));
  }
  return t;
}

StorageResult<RecordBatches> RangedNodeTable::read_row_groups(const std::vector<int>& row_groups) {
  return read_leaves(row_groups, nullptr);
}

StorageResult<RecordBatches> RangedNodeTable::read_engine_columns(int row_group) {
  if (row_group < 0 || row_group >= state_->metadata->num_row_groups()) {
    return std::unexpected(StorageError::invariant(fmt::format("parquet build: row group {} out of range", row_group)));
  }
  const std::vector<int> leaves = node_sst::engine_leaves(*state_->metadata);
  return read_leaves({row_group}, &leaves);
}

StorageResult<RecordBatches> RangedNodeTable::read_node_ids(int row_group) {
  if (row_group < 0 || row_group >= state_->metadata->num_row_groups()) {
    return std::unexpected(StorageError::invariant(fmt::format("parquet build: row group {} out of range", row_group)));
  }
  const std::vector<int> leaves = node_sst::node_id_leaves(*state_->metadata);
  if (leaves.empty()) return std::unexpected(StorageError::invariant("node_id column missing"));
  return read_leaves({row_group}, &leaves);
}

StorageResult<bool> RangedNodeTable::holds_lookup_columns(const std::vector<PropertyDefRepr>& properties) {
  std::shared_ptr<arrow::Schema> schema;
  if (auto st = state_->parquet->GetSchema(&schema); !st.ok()) {
    return std::unexpected(prefixed(state_->texts.build, state_->path, st.ToString()));
  }
  return node_sst::schema_holds_lookup_columns(*schema, properties);
}

StorageResult<RecordBatches> RangedNodeTable::read_leaves(const std::vector<int>& row_groups,
                                                          const std::vector<int>* leaves) {
  State& s = *state_;
  if (row_groups.empty()) return RecordBatches{};
  arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> rb;
  try {
    rb = leaves ? s.parquet->GetRecordBatchReader(row_groups, *leaves) : s.parquet->GetRecordBatchReader(row_groups);
  } catch (const std::exception& e) {
    rb = arrow::Status::IOError(e.what());
  }
  // A failed range read keeps its own error (a store failure stays one).
  if (!rb.ok()) {
    if (auto fetch_error = s.reader->last_error()) return std::unexpected(*fetch_error);
    return std::unexpected(prefixed(s.texts.build, s.path, rb.status().ToString()));
  }
  auto batches = node_sst::drain(**rb, fmt::format("{} {}", s.texts.collect, s.path));
  if (!batches) {
    if (auto fetch_error = s.reader->last_error()) return std::unexpected(*fetch_error);
    return std::unexpected(std::move(batches).error());
  }
  return std::move(*batches);
}

StorageResult<RecordBatches> RangedNodeTable::read_rows_by_ordinals(std::vector<uint64_t> ordinals) {
  return node_sst::take_rows_by_ordinals(*state_->metadata, std::move(ordinals),
                                         [&](int g) { return read_row_groups({g}); });
}

StorageResult<FileMetadataPtr> ranged_sst_metadata(const Snapshot& snap, const SstDescriptor& d,
                                                   const std::string& path) {
  auto fetch = VELK_TRY(table_object_ranges(snap, d, path));
  NodeSstRangeReader reader(std::move(fetch), d.size_bytes);
  auto md = reader.load_metadata();
  if (!md) {
    if (md.error().kind() != StorageError::Kind::Invariant) return std::unexpected(std::move(md).error());
    return std::unexpected(prefixed("parquet metadata async", path, message_of(md.error())));
  }
  return std::move(*md);
}

StorageResult<FileMetadataPtr> table_metadata(const Snapshot& snap, const SstDescriptor& d,
                                                  const std::string& path, const runtime::QueryContext* ctx) {
  if (FileMetadataPtr md = cached_sst_metadata(snap, path)) return md;
  FileMetadataPtr md;
  if (auto whole = VELK_TRY(whole_table_bytes(snap, d, path, ctx))) {
    md = VELK_TRY(node_sst::load_metadata(*whole));
  } else {
    md = VELK_TRY(ranged_sst_metadata(snap, d, path));
  }
  VELK_TRY(node_sst::check_table_identity(d, *md, path));
  offer_sst_metadata(snap, path, md);
  return md;
}

uint64_t row_group_charge(const RecordBatches& batches, const std::string& path) {
  uint64_t charge = 0;
  for (const auto& b : batches) charge = byte_codec::saturating_add(charge, static_cast<uint64_t>(arrow::util::TotalBufferSize(*b)));
  charge = byte_codec::saturating_add(byte_codec::saturating_add(charge, path.size()), 200);
  return std::max<uint64_t>(charge, 256);
}

}  // namespace velk::table_reads
