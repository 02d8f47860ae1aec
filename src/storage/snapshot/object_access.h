#pragma once

// How the snapshot reads reach the objects a manifest names: the store path
// of a named object, which sidecar failures let a read fall back to the
// tables, and the order in which batched point lookups visit tables. The
// object fetches themselves are members of `Snapshot`.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "storage/manifest/sst_descriptor.h"
#include "storage/storage_error.h"
#include "storage/store/object_store_path.h"

namespace velk {

// The store path of "<namespace root>/<relative path>". Manifest paths come
// from stored JSON: a path the path layer refuses (an empty, "." or ".."
// segment, a leading "/") is Corrupted at that path, so no request is made.
StorageResult<ObjectPath> snapshot_object_path(std::string_view text);

// The failure says the object is not there as described (missing, replaced
// since it was opened, damaged: Corrupted, Invariant, or a store error that
// says not found or precondition failed) rather than that the read could not
// be carried out. A derived artifact (sidecar, index, pages, search segment)
// that fails so is treated as absent and the read takes its other road;
// time-outs, transport and permission failures stay errors.
bool is_absence_like(const StorageError& e);

// max_lsn descending; of equal max_lsn the later table first.
void order_ssts_newest_first(std::vector<size_t>& positions, std::span<const SstDescriptor> ssts);

}  // namespace velk
