#pragma once

// Which version of a node wins across the segments of a search LSM: the
// record with the highest LSN over every segment's version table.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/search/version_reader.h"

namespace velk::search_lsm {

inline constexpr size_t kWinnerProbeBatch = 512;
// Dictionary lookups, prefix expansions and version-table probes in flight.
inline constexpr size_t kFetchConcurrency = 16;

// The runtime the search's fan-outs run on: the caller's, else the
// process-wide one.
runtime::Runtime& search_runtime();

struct Winner {
  search_delta::SearchVersionRecord record;
  // Index of the segment whose table holds it.
  size_t segment = 0;
};

// When two tables hold a node at the same LSN: text segments conflict only
// when the versions differ in status or payload; vector segments conflict
// whenever two segments hold it.
enum class EqualLsnRule { DiffersInVersion, AnyTwoSegments };

// One probe of up to kWinnerProbeBatch ids.
struct WinnerProbe {
  std::vector<std::optional<Winner>> winners;  // per requested id
  bool conflict = false;
};

// Probes every table (`tables[i]` belongs to segment i; null entries are
// skipped), newest segment first, at most kFetchConcurrency at once. A table
// that answers the wrong number of records or a record for another id fails
// with an Invariant error.
StorageResult<WinnerProbe> probe_winners(std::span<const search_delta::SearchVersionTable* const> tables,
                                         std::span<const NodeId> ids, EqualLsnRule rule);

}  // namespace velk::search_lsm
