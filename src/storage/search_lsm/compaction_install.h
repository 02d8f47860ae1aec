#pragma once

// Installing prepared Search-LSM compactions onto the manifest current at
// install time: the logical rewrite of coverage for merged Nodes tables, and
// the rebase of one prepared physical compaction (a DeltaRun merge or a
// BasePrefix rebuild) onto the index's current state. Both run under the
// writer lock and are pure functions of their inputs.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/manifest.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

namespace velk {

// What building one output took; carried with the output for reporting.
// An output without an object keeps only the input bytes, the elapsed time
// and the peak resident bytes.
struct SearchCompactionStatistics {
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  // Winner rows pushed to the builder, as read, indexed and written.
  std::uint64_t input_rows = 0;
  std::uint64_t indexed_rows = 0;
  std::uint64_t output_rows = 0;
  std::uint64_t peak_memory_bytes = 0;
  std::uint64_t spool_bytes = 0;
  std::uint64_t elapsed_millis = 0;
  // The most input table bytes held at once.
  std::uint64_t peak_resident_bytes = 0;
  // Text base blocks copied from the replaced segments, not compressed.
  std::uint64_t reused_frames = 0;
  // A text base that is its one replaced delta's regions under a base footer.
  bool base_from_delta = false;

  bool operator==(const SearchCompactionStatistics&) const = default;
};

// What one plan ended as. Without a segment the selection held no live
// entry: `empty_proof` is then a non-zero digest of its winner stream.
struct PreparedSearchLsmOutput {
  PhysicalSearchLsmPlan plan;
  std::optional<std::uint64_t> empty_proof;
  std::optional<SearchSegmentRef> segment;
  // The uploaded object's descriptor; meaningful only with a segment.
  SstDescriptor descriptor;
  // The finished local object (at offset 0) and its length, for the upload.
  std::optional<SpoolFile> object_file;
  std::uint64_t object_len = 0;
  SearchCompactionStatistics statistics;
};

// The output's own rules: an empty output carries a proof and loses no
// statistics, a segment agrees with its descriptor and its plan.
StorageResult<void> validate_prepared_search_output(const PreparedSearchLsmOutput& output);

// The index's new state: `working` (the current state, possibly with this
// pass's Nodes coverage rewrite applied) with the selected segments replaced
// by the output, keeping whatever flushes appended since the capture.
// Precondition errors ("abandoning ...") mark a race with other writers.
StorageResult<SearchLsmState> rebase_physical_search_compaction(const Manifest& current,
                                                                const PreparedSearchLsmOutput& output,
                                                                const SearchLsmState& working);

// How many of `ranges` lie wholly inside one selected range.
std::uint64_t count_contained_ranges(std::span<const SearchEventRange> ranges,
                                     std::span<const SearchEventRange> selected);

// `current` extends `captured` append-only: same identity, status, base
// frontier and conflict count, a frontier not behind, and the captured
// segments, proven-empty ranges and coverage as an unchanged prefix.
StorageResult<void> check_search_generation_unchanged(const SearchLsmState& captured, const SearchLsmState& current);

// Rewrites the coverage of the current states for merged Nodes tables: the
// entries of each rewrite's removed tables become one LogicalRewrite entry
// for its added table (none when the merge left no row), over the union of
// their event ranges and with the digest of the replaced entries. `captured`
// are the states the compaction prepared against, `current` those of the
// manifest being installed onto (both without the indexes the pass rebuilds);
// each current state must extend its captured one append-only. Returns the
// rewritten copies of the states whose coverage changed, in captured order.
StorageResult<std::vector<SearchLsmState>> apply_nodes_rewrites_to_search_lsm(
    std::span<const SearchLsmState> captured, std::span<const SearchLsmState> current,
    std::span<const NodesRewrite> rewrites);

}  // namespace velk
