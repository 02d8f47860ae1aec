#include "storage/lsm/node_row_sinks.h"

#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "storage/sst/nodes/node_property_limits.h"
#include "storage/sst/nodes/node_sst_format.h"

namespace velk {

StorageError node_property_ordinal_overflow_error() {
  return StorageError::invariant("node property ordinal exceeds u64");
}

NodeSstWriterOptions node_table_writer_options(uint64_t expected_keys) {
  NodeSstWriterOptions options;
  options.compression_level = 6;
  options.row_group_rows = node_sst_row_group_rows();
  options.data_page_bytes = 1048576;
  options.write_batch_rows = 8192;
  options.expected_keys = expected_keys;
  options.bloom_bits_per_key = 10;
  // VELKDB_SIMPLE_TABLE_COLUMNS=1 writes every undeclared property to the
  // overflow text, as tables written before undeclared columns existed.
  options.undeclared_columns = !env::switch_on("VELKDB_SIMPLE_TABLE_COLUMNS");
  // VELKDB_NODE_TABLE_DICTIONARY_ALWAYS=1 gives every column a dictionary,
  // as tables written before unique columns were written plain.
  options.dictionary_always = env::switch_on("VELKDB_NODE_TABLE_DICTIONARY_ALWAYS");
  return options;
}

StorageResult<NodeAccessSinks> NodeAccessSinks::create(const Uuid& table_id) {
  const NodePropertyLimits limits = VELK_TRY(NodePropertyLimits::from_env());
  // The pages writer's sorted road, for comparing the two (same bytes).
  const auto road = env::switch_on("VELKDB_SIMPLE_PROPERTY_PAGES") ? NodePropertyPagesWriter::Road::kSorted
                                                                   : NodePropertyPagesWriter::Road::kAsRowsArrive;
  return NodeAccessSinks{{}, {}, {}, VELK_TRY(NodePropertyPagesWriter::create(limits, table_id.bytes(), road)), 0};
}

StorageResult<void> NodeAccessSinks::push(const NodeSstRow& row, const PropertyMap& properties) {
  VELK_TRY(push_locator(row));
  return push_pages(row, properties);
}

StorageResult<void> NodeAccessSinks::push_locator(const NodeSstRow& row) {
  exact_scratch.clear();
  VELK_TRY(exact_records.encode_into(row, exact_scratch));
  auto pushed = push_locator_record(row.node_id, exact_scratch);
  // One huge record is not worth holding for the rest of the table.
  if (exact_scratch.capacity() > (size_t{1} << 20)) exact_scratch = {};
  return pushed;
}

StorageResult<void> NodeAccessSinks::push_locator_record(const NodeId& id, std::span<const uint8_t> exact) {
  VELK_TRY(locator.push_row(id.bytes(), std::string_view(reinterpret_cast<const char*>(exact.data()), exact.size())));
  if (ordinal == UINT64_MAX) return std::unexpected(node_property_ordinal_overflow_error());
  ++ordinal;
  return {};
}

StorageResult<void> NodeAccessSinks::push_locator_record(const NodeId& id, std::span<const uint8_t> exact,
                                                         uint32_t crc) {
  VELK_TRY(locator.push_row(id.bytes(), std::string_view(reinterpret_cast<const char*>(exact.data()), exact.size()),
                            crc));
  if (ordinal == UINT64_MAX) return std::unexpected(node_property_ordinal_overflow_error());
  ++ordinal;
  return {};
}

StorageResult<void> NodeAccessSinks::push_pages(const NodeSstRow& row, const PropertyMap& properties) {
  if (pages_ordinal == UINT64_MAX) return std::unexpected(node_property_ordinal_overflow_error());
  const uint64_t ordinal_now = pages_ordinal++;
  if (!pages) return {};
  auto pushed = pages->push_rows(row.node_id.bytes(), ordinal_now, properties);
  if (!pushed && pushed.error().kind() == StorageError::Kind::Precondition) {
    pages.reset();
    return {};
  }
  return pushed;
}

StorageResult<NodeRowSinks> NodeRowSinks::create(NodeIndexScratches indexes, const Uuid& table_id) {
  return NodeRowSinks{VELK_TRY(NodeAccessSinks::create(table_id)), std::move(indexes), {}};
}

StorageResult<void> NodeRowSinks::push(const NodeSstRow& row, const NodeWriteRecord* record) {
  if (row.payload == nullptr) {
    static const PropertyMap kEmpty;
    return access.push(row, kEmpty);
  }
  std::optional<NodeWriteRecord> decoded;
  if (!record) {
    auto parsed = NodeWriteRecord::from_json(*row.payload);
    if (!parsed) return std::unexpected(StorageError(std::move(parsed).error()));
    decoded = std::move(*parsed);
    record = &*decoded;
  }
  VELK_TRY(indexes.push_row(row.node_id, *record));
  VELK_TRY(access.push(row, record->properties));
  stats.observe(record->labels, record->properties);
  return {};
}

}  // namespace velk
