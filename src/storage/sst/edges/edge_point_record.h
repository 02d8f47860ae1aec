#pragma once

// The edge point sidecar of a forward edge table: a paged index of kind
// EdgePoint keyed by (source, destination) whose values are "VEP1" records
// holding the edge's LSN, tombstone flag and complete property map.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/index/paged_index_builder.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/storage_error.h"

namespace velk {

inline constexpr uint64_t kEdgePointRecordHeaderBytes = 21;
// Charged per entry against the limits besides the record itself.
inline constexpr uint64_t kEdgePointEntryOverhead = 114;
inline constexpr uint64_t kEdgePointSidecarBaseEstimate = 4160;

struct EdgePointSidecarLimits {
  uint64_t max_entry_bytes = 0;  // 0: no limit
  uint64_t max_sst_bytes = 0;

  // VELKDB_EDGE_POINT_MAX_ENTRY_BYTES and VELKDB_EDGE_POINT_MAX_SST_BYTES.
  static EdgePointSidecarLimits from_env();
  // One variable's rule: anything but an optional "+" and digits gives 0.
  static uint64_t parse_limit(const std::optional<std::string>& value);
};

struct EdgePointRecord {
  uint64_t lsn = 0;
  bool tombstone = false;
  std::string payload;  // the property map's JSON text; empty for a tombstone

  std::string encode() const;
  // Every fault is an Invariant error: a reader treats the whole sidecar as
  // unusable and reads the table instead.
  static StorageResult<EdgePointRecord> decode(std::string_view bytes);
};

// How the overflow text of a pushed edge was written. A text the property
// map's own writer produced reads back to a map that writes the same text,
// so with no declared value to merge it is the record's payload as it is.
enum class OverflowText : uint8_t { Any, Canonical };

// The record of one pushed edge: declared values (tagged JSON texts, one per
// declared name) replace overflow entries of the same name.
StorageResult<std::string> build_edge_point_record(uint64_t lsn, bool tombstone,
                                                   std::optional<std::string_view> overflow_json,
                                                   const std::vector<std::string>& property_names,
                                                   const std::vector<std::optional<std::string>>& property_values,
                                                   const EdgePointSidecarLimits& limits, std::string_view edge_type,
                                                   OverflowText overflow_text = OverflowText::Any);

class EdgePointSidecarBuilder {
 public:
  EdgePointSidecarBuilder(EdgePointSidecarLimits limits, std::string edge_type,
                          OverflowText overflow_text = OverflowText::Any);

  // Builds the edge's record and adds it under key + partner.
  StorageResult<void> push(const EdgeKey& key, const EdgeKey& partner, uint64_t lsn, bool tombstone,
                           std::optional<std::string_view> overflow_json,
                           const std::vector<std::string>& property_names,
                           const std::vector<std::optional<std::string>>& property_values);
  StorageResult<PagedIndexSpooled> finish(uint64_t edge_count) &&;

  uint64_t estimate() const { return estimate_; }

 private:
  EdgePointSidecarLimits limits_;
  std::string edge_type_;
  OverflowText overflow_text_;
  PagedIndexBuilder builder_{PagedIndexKind::EdgePoint};
  uint64_t estimate_ = kEdgePointSidecarBaseEstimate;
};

}  // namespace velk
