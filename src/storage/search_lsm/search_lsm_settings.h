#pragma once

// Settings of the search LSM read from the environment.

#include <cstdint>

#include "storage/storage_error.h"

namespace velk {

// VELKDB_SEARCH_LSM_MAX_SEGMENTS, read on every call: the most segments a
// state may hold before a flush refuses another delta. Unset gives 8; an
// unsigned decimal (optional "+"), at least 2, values above 32 count as 32.
// Errors (Precondition, naming the variable): "{} is not valid UTF-8",
// "{} must be an exact integer: {}", "{} must be at least {}".
StorageResult<uint64_t> search_lsm_max_segments();

}  // namespace velk
