#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "storage/record/value.h"
#include "storage/sst/nodes/node_property_cell_sort.h"
#include "storage/sst/nodes/node_property_limits.h"
#include "storage/sst/nodes/node_property_pages.h"
#include "storage/store/spool_stream.h"
#include "storage/store/spooled_object.h"

namespace velk {

// One finished section of the object, rewound, with its length.
struct NodePropertyPagesPart {
  SpoolFile file;
  uint64_t length = 0;
};

struct NodePropertyPagesOutput {
  // header, catalog, index, payload, footer: uploaded back to back.
  std::vector<NodePropertyPagesPart> parts;
  uint64_t object_length = 0;
  uint64_t node_count = 0;
  uint64_t cell_count = 0;
  uint64_t value_spool_bytes = 0;
  // The sort's peak (sorted road), or the peak bytes of open pages held in
  // memory.
  uint64_t peak_sort_bytes = 0;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  NodeIdBytes parent_sst_id{};
  // Recorded as the descriptor's content digest.
  uint64_t object_digest = 0;

  // The five parts as one object ready for upload.
  SpooledObject into_spooled_object() &&;
  // The whole object in memory, for objects known to be small.
  StorageResult<std::string> into_bytes() &&;
};

// Builds the node property pages object of one nodes SST from its rows, in
// bounded memory. Rows arrive in node order, so each property's cells do
// too: its pages are cut and compressed as they fill, open pages beyond the
// sort memory move to a spill file, and at finish the compressed pages are
// copied into the payload in name order. The sorted road instead writes
// values to a value spool and cells through the external sort, and cuts the
// pages at finish; both write the same bytes. All files are anonymous, so
// nothing outlives the writer and its result. A refused row leaves the
// writer as it was; any other failure ends the build.
class NodePropertyPagesWriter {
 public:
  enum class Road { kAsRowsArrive, kSorted };
  static StorageResult<NodePropertyPagesWriter> create(const NodePropertyLimits& limits, const NodeIdBytes& parent_sst_id,
                                                       Road road = Road::kAsRowsArrive);
  NodePropertyPagesWriter(NodePropertyPagesWriter&&) noexcept;
  NodePropertyPagesWriter& operator=(NodePropertyPagesWriter&&) noexcept;
  ~NodePropertyPagesWriter();

  // Every row of the SST, in row order, also rows without properties.
  StorageResult<void> push_rows(const NodeIdBytes& node_id, uint64_t ordinal, const PropertyMap& properties);
  StorageResult<NodePropertyPagesOutput> finish() &&;

 private:
  struct State;
  explicit NodePropertyPagesWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace velk
