#pragma once

// Unique indexes of a Nodes table: per property of the unique scratch, a
// paged index (kind Unique) from each distinct string value to the node
// holding it, and unless switched off a legacy property sidecar. Several
// rows with one value leave one entry: the greatest node id. A property
// with no value gets nothing. An entry too large for a page, or leaf keys
// too long to stack internal pages over, leave the paged index out
// (`paged_build_unsupported`) rather than failing the table; without a
// legacy sidecar the property then gets no descriptor, so readers scan.
//
// Objects: {sst_id}-nodes-{suffix}.idx_{property}.bin (legacy, listed first)
// and .idx_{property}.pidx, with the property name encoded for object names.

#include <cstdint>
#include <string_view>

#include "core/uuid.h"
#include "storage/lsm/index_build_output.h"
#include "storage/lsm/index_scratch.h"
#include "storage/manifest/index_descriptors.h"

namespace velk {

StorageResult<IndexBuildOutput<UniquePropertyIndexDescriptor>> build_unique_property_indexes(
    PropertyIndexScratch scratch, const StoreHandle& store, uint32_t level, const Uuid& sst_id,
    std::string_view name_suffix);

}  // namespace velk
