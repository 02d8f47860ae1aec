#pragma once

// Composite equality indexes of a Nodes table: per property list of the
// composite scratch, a paged index (kind Equality) from each distinct
// composite key to the ascending ids of the rows holding that tuple. There
// is no legacy sidecar. A key whose entry does not fit a page (or leaf keys
// too long to stack internal pages over) leaves the list without an object: its descriptor has an empty `path`, size 0 and
// `paged_build_unsupported`, and readers scan.
//
// Object: {sst_id}-nodes-{suffix}.eqtix_{part}.pidx, where the part is the
// encoded names joined with "+" (hashed past 96 bytes).

#include <cstdint>
#include <string_view>

#include "core/uuid.h"
#include "storage/lsm/index_build_output.h"
#include "storage/lsm/index_scratch.h"
#include "storage/manifest/index_descriptors.h"

namespace velk {

StorageResult<IndexBuildOutput<CompositeEqualityIndexDescriptor>> build_composite_equality_indexes(
    PropertyIndexScratch scratch, const StoreHandle& store, uint32_t level, const Uuid& sst_id,
    std::string_view name_suffix);

}  // namespace velk
