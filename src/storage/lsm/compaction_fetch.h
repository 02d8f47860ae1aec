#pragma once

// Reading one compaction input whole. The object is fetched with one GET,
// checked against the size its descriptor records, written to an anonymous
// spool file (VELKDB_SPOOL_DIR when set and not empty, else the system
// temporary directory), synced and mapped read-only; the merges then read
// any byte of it from the map without holding the table in the heap. The
// spool file has no name and disappears with the last reference to the
// returned bytes, or at once when the fetch fails.

#include <cstdint>
#include <string>

#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"

namespace velk {

// The bytes of `sst` (its `path` under the namespace root), exactly
// `size_bytes` long. Runs on the calling thread. Errors: the store's GET
// failure as ObjectStore; a GET range that is inverted or not the whole
// object as Invariant; a size other than `size_bytes`, or an empty object,
// as Corrupted at the descriptor's path; spool file work as Io; a spool
// length other than the GET's as Invariant.
StorageResult<SharedBuffer> fetch_compaction_input(const CompactionContext& ctx, const SstDescriptor& sst);
// The same for any object of the namespace listed with its size (a
// sidecar of an input).
StorageResult<SharedBuffer> fetch_compaction_object(const CompactionContext& ctx, const std::string& path,
                                                    uint64_t size_bytes);

}  // namespace velk
