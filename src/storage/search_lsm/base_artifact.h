#pragma once

// Turning the collectors of a base rebuild into prepared outputs: the new
// base object of each index in a local file with its descriptor and segment
// reference, or, for an index that received no indexable node, the proof of
// its empty winner stream.

#include <chrono>
#include <cstdint>
#include <vector>

#include "storage/search_lsm/base_collector.h"
#include "storage/search_lsm/compaction_install.h"
#include "storage/storage_error.h"

namespace velk {

// Finishes one collector (its builder's spool files are gone afterwards).
// Errors: Invariant "FT4 Search-LSM builder lost non-empty winner input",
// "FT4 Search-LSM base footer/count binding disagrees with its winner
// stream", "V5 Search-LSM base counts disagree with its winner stream"; the
// builders' own.
StorageResult<PreparedSearchLsmOutput> finish_search_index_collector(SearchIndexCollector collector,
                                                                     std::chrono::steady_clock::time_point start,
                                                                     std::uint64_t input_bytes);

// Every collector in order; the first error drops the outputs made so far
// (closing their files) and the collectors not yet finished.
StorageResult<std::vector<PreparedSearchLsmOutput>> finish_search_index_collectors(
    std::vector<SearchIndexCollector> collectors, std::chrono::steady_clock::time_point start,
    std::uint64_t input_bytes);

}  // namespace velk
