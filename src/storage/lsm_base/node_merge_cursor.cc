#include "storage/lsm_base/node_merge_cursor.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "storage/sst/nodes/kept_blocks_pool.h"
#include "storage/sst/nodes/node_sst_decode.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"

namespace velk {

namespace {

constexpr std::string_view kInputPath = "<compaction-input>";

StorageError schema_mismatch() {
  return StorageError::corrupted(kInputPath, "node SST schema does not match the declared node schema");
}

StorageError arrow_error(std::string_view prefix, const arrow::Status& st) {
  return StorageError::invariant(fmt::format("{}: {}", prefix, st.message()));
}

// The declared type whose column layout an undeclared "prop_" column has.
// Text columns read as Utf8: the layout alone cannot tell a Json column.
std::optional<DataType> type_of_column(const arrow::DataType& type) {
  for (DataTypeKind kind : {DataTypeKind::Bool, DataTypeKind::Int32, DataTypeKind::Int64, DataTypeKind::Float32,
                            DataTypeKind::Float64, DataTypeKind::Utf8, DataTypeKind::LargeUtf8, DataTypeKind::Binary,
                            DataTypeKind::Date32, DataTypeKind::TimestampMicrosUtc}) {
    if (node_sst::property_arrow_type(kind)->Equals(type, false)) return DataType(kind);
  }
  if (type.id() == arrow::Type::FIXED_SIZE_LIST) {
    const auto& list = static_cast<const arrow::FixedSizeListType&>(type);
    if (list.list_size() > 0 && list.value_type()->id() == arrow::Type::FLOAT) {
      return DataType::float_vector(static_cast<uint32_t>(list.list_size()));
    }
  }
  if (type.id() == arrow::Type::FIXED_SIZE_BINARY) {
    const int32_t width = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
    if (width > 4) return DataType::int8_vector(static_cast<uint32_t>(width - 4));
  }
  return std::nullopt;
}

struct UndeclaredColumn {
  std::string property;
  DataType type;
  int field = 0;
};

// Matches the file's fields against the declared layout. The file may hold
// "prop_" columns the declaration lacks (between __labels and
// __overflow_json); with those left out, names and types must match field
// by field.
StorageResult<std::vector<UndeclaredColumn>> check_layout(const arrow::Schema& got,
                                                          const std::vector<PropertyDefRepr>& properties) {
  const auto expected = node_sst::arrow_schema(properties);
  std::vector<UndeclaredColumn> undeclared;
  const int first_property = 4;  // node_id, tombstone, lsn, __labels
  const int trailing = 2;        // __overflow_json, __schema_version
  int want = 0;
  for (int i = 0; i < got.num_fields(); ++i) {
    const auto& field = got.field(i);
    if (want < expected->num_fields()) {
      const auto& w = expected->field(want);
      if (field->name() == w->name() && field->type()->Equals(*w->type(), false)) {
        ++want;
        continue;
      }
    }
    const bool in_property_section = want >= first_property && want <= expected->num_fields() - trailing;
    const std::string& name = field->name();
    if (in_property_section && name.starts_with(node_sst::kUndeclaredPrefix)) {
      // Read with the row's other properties; only its type is checked here.
      auto type = type_of_column(*field->type());
      if (!type || !node_sst::undeclared_column_type(type->kind())) return std::unexpected(schema_mismatch());
      continue;
    }
    if (!in_property_section || !name.starts_with(node_sst::kPropPrefix)) return std::unexpected(schema_mismatch());
    std::string property = name.substr(node_sst::kPropPrefix.size());
    for (const PropertyDefRepr& p : properties) {
      // A declared property whose column has another type.
      if (p.name == property) return std::unexpected(schema_mismatch());
    }
    for (const UndeclaredColumn& u : undeclared) {
      if (u.property == property) return std::unexpected(schema_mismatch());
    }
    auto type = type_of_column(*field->type());
    if (!type) return std::unexpected(schema_mismatch());
    undeclared.push_back(UndeclaredColumn{std::move(property), *type, i});
  }
  if (want != expected->num_fields()) return std::unexpected(schema_mismatch());
  return undeclared;
}

}  // namespace

// One decoded batch of an input with its columns bound; rows refer to it
// after the cursor has moved on.
struct NodeMergeCursorBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::shared_ptr<arrow::FixedSizeBinaryArray> ids;
  std::shared_ptr<arrow::BooleanArray> tombstones;
  std::shared_ptr<arrow::UInt64Array> lsns;
  std::shared_ptr<arrow::StringArray> overflow;
  std::shared_ptr<arrow::UInt64Array> versions;
  // Optional: a batch without usable label ids gives rows without labels.
  std::shared_ptr<arrow::ListArray> labels;
  std::shared_ptr<arrow::UInt32Array> label_values;
  // The cursor's, which outlives every reference to its batches.
  const std::vector<UndeclaredColumn>* undeclared = nullptr;
  // The property columns for the properties the cursor was opened with.
  const std::vector<PropertyDefRepr>* bound_properties = nullptr;
  std::optional<node_sst::RowPropertyColumns> property_columns;

  StorageResult<NodeId> id_at(int64_t row) const {
    if (ids->byte_width() != 16) return std::unexpected(StorageError::invariant("node_id row length != 16"));
    return NodeId::from_bytes(std::span<const uint8_t, 16>(ids->GetValue(row), 16));
  }

  StorageResult<void> bind() {
    using node_sst::typed_column;
    auto missing = [](std::string_view column) {
      return std::unexpected(StorageError::invariant(fmt::format("{} column missing", column)));
    };
    ids = typed_column<arrow::FixedSizeBinaryArray>(*batch, node_sst::kNodeId);
    if (!ids) return missing(node_sst::kNodeId);
    tombstones = typed_column<arrow::BooleanArray>(*batch, node_sst::kTombstone);
    if (!tombstones) return missing(node_sst::kTombstone);
    lsns = typed_column<arrow::UInt64Array>(*batch, node_sst::kLsn);
    if (!lsns) return missing(node_sst::kLsn);
    overflow = typed_column<arrow::StringArray>(*batch, node_sst::kOverflowJson);
    if (!overflow) return missing(node_sst::kOverflowJson);
    versions = typed_column<arrow::UInt64Array>(*batch, node_sst::kSchemaVersion);
    if (!versions) return missing(node_sst::kSchemaVersion);
    labels = typed_column<arrow::ListArray>(*batch, node_sst::kLabels);
    label_values = labels ? std::dynamic_pointer_cast<arrow::UInt32Array>(labels->values()) : nullptr;
    return {};
  }
};

struct NodeMergeCursor::State {
  SharedBuffer bytes;
  std::unique_ptr<parquet::arrow::FileReader> file;
  std::unique_ptr<arrow::RecordBatchReader> reader;
  std::vector<UndeclaredColumn> undeclared;
  std::vector<PropertyDefRepr> properties;
  uint64_t row_count = 0;

  std::shared_ptr<const Batch> batch;
  int64_t position = 0;
  std::optional<NodeMergeHead> head;
  bool activated = false;
  uint64_t batches_read = 0;
};

NodeMergeCursor::NodeMergeCursor(std::unique_ptr<State> s) : s_(std::move(s)) {}
NodeMergeCursor::NodeMergeCursor(NodeMergeCursor&&) noexcept = default;
NodeMergeCursor& NodeMergeCursor::operator=(NodeMergeCursor&&) noexcept = default;
NodeMergeCursor::~NodeMergeCursor() = default;

StorageResult<NodeMergeCursor> NodeMergeCursor::open(const std::vector<PropertyDefRepr>& properties,
                                                     SharedBuffer bytes) {
  auto s = std::make_unique<State>();
  auto metadata = node_sst::read_metadata(bytes);
  if (!metadata.ok()) return std::unexpected(arrow_error("parquet open", metadata.status()));
  auto file = node_sst::open_reader(bytes, *metadata, kBatchRows);
  if (!file.ok()) return std::unexpected(arrow_error("parquet open", file.status()));
  s->file = std::move(*file);
  std::shared_ptr<arrow::Schema> schema;
  if (auto st = s->file->GetSchema(&schema); !st.ok()) return std::unexpected(arrow_error("parquet open", st));
  s->undeclared = VELK_TRY(check_layout(*schema, properties));
  s->properties = properties;
  const int64_t rows = (*metadata)->num_rows();
  s->row_count = rows < 0 ? 0 : static_cast<uint64_t>(rows);
  arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> reader;
  try {
    reader = s->file->GetRecordBatchReader();
  } catch (const std::exception& e) {
    reader = arrow::Status::IOError(e.what());
  }
  if (!reader.ok()) return std::unexpected(arrow_error("parquet build", reader.status()));
  s->reader = std::move(*reader);
  s->bytes = std::move(bytes);
  return NodeMergeCursor(std::move(s));
}

StorageResult<void> NodeMergeCursor::activate() {
  s_->activated = true;
  return load_next_batch();
}

StorageResult<void> NodeMergeCursor::load_next_batch() {
  State& s = *s_;
  for (;;) {
    if (s.batch && s.position < s.batch->batch->num_rows()) {
      s.head = NodeMergeHead{VELK_TRY(s.batch->id_at(s.position)), s.batch->lsns->Value(s.position)};
      return {};
    }
    s.batch.reset();
    s.position = 0;
    s.head.reset();
    std::shared_ptr<arrow::RecordBatch> next;
    arrow::Status st;
    try {
      st = s.reader->ReadNext(&next);
    } catch (const std::exception& e) {
      st = arrow::Status::IOError(e.what());
    }
    if (!st.ok()) return std::unexpected(arrow_error("parquet read", st));
    if (!next) return {};
    ++s.batches_read;
    if (next->num_rows() == 0) continue;
    auto bound = std::make_shared<Batch>();
    bound->batch = std::move(next);
    bound->undeclared = &s.undeclared;
    VELK_TRY(bound->bind());
    bound->bound_properties = &s.properties;
    bound->property_columns.emplace(*bound->batch, s.properties, bound->overflow.get());
    s.batch = std::move(bound);
  }
}

StorageResult<void> NodeMergeCursor::advance() {
  if (!s_->activated) return std::unexpected(StorageError::invariant("node merge cursor advanced before activation"));
  ++s_->position;
  return load_next_batch();
}

StorageResult<NodeMergeRowRef> NodeMergeCursor::current_row() const {
  const State& s = *s_;
  if (!s.batch) return std::unexpected(StorageError::invariant("node merge cursor materialised past its end"));
  return NodeMergeRowRef{s.batch, s.position};
}

bool NodeMergeRowRef::is_tombstone() const { return batch->tombstones->Value(row); }

StorageResult<MergedNodeRow> NodeMergeCursor::materialise_current(const std::vector<PropertyDefRepr>& properties) const {
  return materialise(VELK_TRY(current_row()), properties);
}

StorageResult<MergedNodeRow> NodeMergeCursor::materialise(const NodeMergeRowRef& ref,
                                                          const std::vector<PropertyDefRepr>& properties,
                                                          bool with_payload, bool checked) {
  const Batch& s = *ref.batch;
  const int64_t row = ref.row;
  MergedNodeRow out;
  out.node_id = VELK_TRY(s.id_at(row));
  out.lsn = s.lsns->Value(row);
  if (s.tombstones->Value(row)) return out;

  NodeWriteRecord record;
  // Columns are found once per batch, for the properties the cursor was
  // opened with; others look them up for this row alone.
  if (s.property_columns && properties == *s.bound_properties) {
    record.properties = VELK_TRY(s.property_columns->decode(row));
  } else {
    record.properties = VELK_TRY(node_sst::decode_row_properties(*s.batch, row, properties, s.overflow.get()));
  }
  for (const UndeclaredColumn& u : *s.undeclared) {
    auto value = VELK_TRY(node_sst::column_value_at(*s.batch->column(u.field), row, u.type));
    if (value) record.properties.insert(u.property, std::move(*value));
  }
  record.schema_version = s.versions->Value(row);
  if (s.label_values && !s.labels->IsNull(row)) {
    const int64_t begin = s.labels->value_offset(row);
    const int64_t end = begin + s.labels->value_length(row);
    for (int64_t i = begin; i < end; ++i) {
      if (!s.label_values->IsNull(i)) record.labels.push_back(s.label_values->Value(i));
    }
  }
  if (with_payload) {
    out.payload = VELK_TRY(record.to_json(out.properties_json));
  } else if (checked) {
    VELK_TRY(record.check_encodable());
  }
  out.record = std::move(record);
  return out;
}

const std::optional<NodeMergeHead>& NodeMergeCursor::head() const { return s_->head; }
bool NodeMergeCursor::activated() const { return s_->activated; }
uint64_t NodeMergeCursor::row_count() const { return s_->row_count; }
uint64_t NodeMergeCursor::batches_read() const { return s_->batches_read; }

void release_arrow_thread_memory() {
  // The blocks scans keep go back too: a merge leaves memory as it found it.
  node_sst::scan_memory_pool()->ReleaseUnused();
  arrow::default_memory_pool()->ReleaseUnused();
}

StorageResult<NodeMergeCursor> check_compaction_input_schema(const std::vector<PropertyDefRepr>& properties,
                                                             SharedBuffer bytes) {
  return NodeMergeCursor::open(properties, std::move(bytes));
}

}  // namespace velk
