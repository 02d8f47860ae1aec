#pragma once

// Opening the source objects of a DeltaRun compaction: a HEAD that must
// agree with the descriptor, then a pinned reader through the range cache.

#include <memory>

#include "storage/manifest/sst_descriptor.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/range_cache/range_cache.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk {

// Byte-range reads of one immutable source object through the range cache;
// several ranges of one request are read at most 16 at a time and come back
// in request order.
using DeltaRunSourceReader = PinnedRangeSource;

// The pinned reader of the object `descriptor` names under the namespace.
// A HEAD reporting another location or size is Corrupted at the joined path
// ("Search-LSM compaction source HEAD disagrees with descriptor
// (location={}, size={}, expected_size={})"); a failing HEAD is returned as
// the store reports it, and so is a failing open.
StorageResult<std::shared_ptr<DeltaRunSourceReader>> open_compaction_source(const StoreHandle& store,
                                                                            const SstDescriptor& descriptor);

}  // namespace velk
