#pragma once

// Whether an opened edge table is the one its manifest entry describes: a
// table copied over another of the same kind decodes cleanly, so only the
// entry's size, edge count, key and LSN bounds can tell them apart.

#include <cstdint>
#include <string_view>

#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/storage_error.h"

namespace velk {

// Corrupted at `path` naming the first field that differs.
StorageResult<void> check_edge_table_identity(const SstDescriptor& d, uint64_t object_size,
                                              const EdgeSstFooter& footer, std::string_view path);

}  // namespace velk
