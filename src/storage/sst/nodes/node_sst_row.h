#pragma once

#include <cstdint>
#include <string_view>

#include "core/node_id.h"
#include "storage/record/write_record.h"

namespace velk {

// One pending row of a node table: the write record's JSON for an upsert,
// null for a tombstone.
struct NodeSstRow {
  SharedBytes payload;
  NodeId node_id;
  uint64_t lsn = 0;
  // The payload already decoded, when the caller holds it (the compaction
  // merge does): the batch build then skips parsing the JSON again. It must
  // outlive the write of the row's batch.
  const NodeWriteRecord* record = nullptr;
  // The record's properties as PropertyMap::to_json writes them, when the
  // caller wrote them (the merge: inside the payload it made of `record`).
  // A row whose properties all go to the overflow column takes this text
  // instead of writing it again. Lives as long as `record`.
  std::string_view properties_json;
};

}  // namespace velk
