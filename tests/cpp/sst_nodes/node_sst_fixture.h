#pragma once

// Rows and records shared by the node table tests.

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/record/write_record.h"
#include "storage/sst/nodes/node_sst_row.h"

namespace velk::node_sst_fixture {

// An id whose bytes are `first` then zeros, or a big-endian counter.
inline NodeId id_first(uint8_t first) {
  Uuid::Bytes b{};
  b[0] = first;
  return NodeId(b);
}
inline NodeId id_seq(uint64_t n) {
  Uuid::Bytes b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return NodeId(b);
}

inline NodeSstRow live(NodeId id, uint64_t lsn, PropertyMap props, std::vector<uint32_t> labels = {0},
                       uint64_t schema_version = 1) {
  NodeWriteRecord rec{std::move(props), schema_version, std::move(labels)};
  return NodeSstRow{*rec.to_json(), id, lsn};
}
inline NodeSstRow tombstone(NodeId id, uint64_t lsn) { return NodeSstRow{nullptr, id, lsn}; }

}  // namespace velk::node_sst_fixture
