#pragma once

// Opening a search segment object that a compaction is about to merge: the
// object is HEADed first and read only when it is exactly the object its
// descriptor names.

#include <memory>

#include "storage/manifest/sst_descriptor.h"
#include "storage/range_cache/range_cache.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk::search_lsm {

// The pinned ranged reader of `descriptor`'s object. A HEAD reporting
// another location or size is Corrupted at the object path; a failed HEAD
// is the store's error.
StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> open_compaction_source(const StoreHandle& store,
                                                                                     const SstDescriptor& descriptor);

}  // namespace velk::search_lsm
