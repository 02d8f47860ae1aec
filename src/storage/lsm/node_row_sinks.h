#pragma once

// What hangs off a Nodes table's rows beside the Parquet file, fed one row
// at a time in table order by every table writer (flush and compaction):
// exact node records with the node locator and the node property pages
// (the table's access bundle), the secondary-index scratches and the
// per-label statistics. Each live row's record is decoded once and handed
// to all of them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/index/node_locator_sidecar.h"
#include "storage/lsm/node_index_builds.h"
#include "storage/record/write_record.h"
#include "storage/sst/nodes/exact_node_record.h"
#include "storage/sst/nodes/node_property_pages_writer.h"
#include "storage/sst/nodes/node_sst_stats.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/storage_error.h"

namespace velk {

// Invariant "node property ordinal exceeds u64".
StorageError node_property_ordinal_overflow_error();

// The Parquet settings of every Nodes table a flush or a compaction writes.
NodeSstWriterOptions node_table_writer_options(uint64_t expected_keys);

// The node locator (with exact records) and the property pages of a table.
struct NodeAccessSinks {
  NodeLocatorSidecarBuilder locator;
  exact_node_record::Encoder exact_records;
  // Holds one row's exact record at a time, reused from row to row.
  std::vector<uint8_t> exact_scratch;
  // Gone once a row was refused (see push).
  std::optional<NodePropertyPagesWriter> pages;
  // The next row's position in the table.
  uint64_t ordinal = 0;
  // The next row's position as the pages writer counts it: the two halves
  // below may be fed on different threads.
  uint64_t pages_ordinal = 0;

  // Property pages bound to `table_id`, limits from the environment.
  static StorageResult<NodeAccessSinks> create(const Uuid& table_id);

  // One row of the table; a tombstone has no properties. The pages writer
  // refuses a committed row beyond its limits (a long property name, a huge
  // value). Failing would refuse every later build of the same rows, so the
  // table goes without pages and its projected reads use the Parquet file.
  StorageResult<void> push(const NodeSstRow& row, const PropertyMap& properties);
  // The two halves of push: exact record and locator entry, and property
  // pages. Each takes every row in order.
  StorageResult<void> push_locator(const NodeSstRow& row);
  // push_locator for a row whose exact record is already encoded.
  StorageResult<void> push_locator_record(const NodeId& id, std::span<const uint8_t> exact);
  // With the record's CRC-32, checked by the caller (a stored record kept).
  StorageResult<void> push_locator_record(const NodeId& id, std::span<const uint8_t> exact, uint32_t crc);
  StorageResult<void> push_pages(const NodeSstRow& row, const PropertyMap& properties);
};

struct NodeRowSinks {
  NodeAccessSinks access;
  NodeIndexScratches indexes;
  LabelStatsAccumulator stats;

  static StorageResult<NodeRowSinks> create(NodeIndexScratches indexes, const Uuid& table_id);

  // One row of the table. `record` is the decoded payload of a live row;
  // when null, a live row's payload is decoded here.
  StorageResult<void> push(const NodeSstRow& row, const NodeWriteRecord* record);
};

}  // namespace velk
