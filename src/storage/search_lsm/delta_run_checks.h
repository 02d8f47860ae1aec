#pragma once

// Checks a DeltaRun merge and the install share: the authenticated sum of
// the merged deltas' statistics, and the re-derivation of a vector winner
// from the captured node snapshot against its search version record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "storage/manifest/search_index_decl.h"
#include "storage/record/value.h"
#include "storage/search/native_filter.h"
#include "storage/search/vector/vector_payload.h"
#include "storage/search/version_table.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/storage_error.h"

namespace velk {

// The sum of the statistics of the plan's selected segments (from
// start_segment on), as deltas; the zero delta when none is selected.
StorageResult<SearchSegmentStats> sum_delta_run_statistics(const PhysicalSearchLsmPlan& plan);

// What the captured snapshot holds of one node: nothing (`properties` null)
// when the node does not exist there.
struct CapturedNodeView {
  // The node carries the index's label.
  bool labelled = false;
  const PropertyMap* properties = nullptr;
};

// The node's vector membership as the captured snapshot derives it, checked
// against the winner's version record: nothing for a verified suppression,
// Corrupted when the two disagree.
StorageResult<std::optional<VectorPayload>> captured_vector_membership(const VectorIndexDescriptor& descriptor,
                                                                      const search_delta::SearchVersionRecord& winner,
                                                                      std::span<const std::string> filter_properties,
                                                                      CapturedNodeView node);

// The node's native-filter values of the named properties, by name.
inline native_filter::FilterMap node_filter_scalars(const PropertyMap& properties,
                                                    std::span<const std::string> names) {
  return native_filter::from_properties(properties, names);
}

// Whole milliseconds from `start` to `now` (0 when `now` is earlier,
// saturating at the largest u64).
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start);

// A NodeId as these checks show it: "[00, 01, ..., 0f]".
std::string node_id_byte_list(const NodeId& id);

}  // namespace velk
