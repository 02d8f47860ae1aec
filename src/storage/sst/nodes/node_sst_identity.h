#pragma once

// Whether a node table's Parquet footer agrees with its manifest entry: a
// table copied over another of the same kind decodes cleanly, so only the
// entry's key bounds and LSN bounds can tell them apart. Reads
// only the footer metadata the open has loaded anyway.

#include <string>
#include <string_view>

#include "storage/manifest/sst_descriptor.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"

namespace parquet {
class FileMetaData;
}

namespace velk {

// Corrupted at `path`: a table's `field` reads `file` in the table and
// `entry` in its manifest entry. Node and edge tables say it alike.
StorageResult<void> table_entry_mismatch(std::string_view path, std::string_view field, const std::string& file,
                                         const std::string& entry);

}  // namespace velk

namespace velk::node_sst {

// Corrupted at `path` naming the first field that differs. A compacted
// table may record a largest LSN above its rows' (dropped versions).
StorageResult<void> check_table_identity(const SstDescriptor& d, const parquet::FileMetaData& metadata,
                                         std::string_view path);
// The same over the whole object's bytes; a footer that does not decode is
// Corrupted at `path` too.
StorageResult<void> check_table_identity(const SstDescriptor& d, const SharedBuffer& bytes, std::string_view path);

}  // namespace velk::node_sst
