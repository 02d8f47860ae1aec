#pragma once

// Re-verifying a vector delta segment picked for a DeltaRun merge before
// anything of it is merged: the stored object must be the one its
// descriptor names, and every byte the merge relies on (framing, footer,
// version table, pages against the version table, filter postings) must
// check out. The merge then reads the source only through what this keeps.

#include <cstdint>
#include <memory>

#include "storage/manifest/search_index_decl.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/search/vector/vector_v6_format.h"
#include "storage/search/version_reader.h"
#include "storage/storage_error.h"
#include "storage/store/range_source.h"
#include "storage/store/store_handle.h"

namespace velk {

// One verified source of a vector DeltaRun.
struct VectorDeltaRunSource {
  SearchSegmentRef segment;
  SstDescriptor descriptor;
  // Every later read of the source goes through this pinned reader.
  std::shared_ptr<RangeSource> source;
  vector_v6::Footer footer;
  search_delta::SearchVersionTable version_table;
};

// Verifies `segment` of the captured `state`, stored as `descriptor`, and
// adds the descriptor's size to `input_bytes`. A segment that is no vector
// delta, an overflowing total and a failed HEAD are returned as they are;
// every fault of the stored object is Corrupted at the descriptor's path.
StorageResult<VectorDeltaRunSource> verify_vector_delta_source(const SearchSegmentRef& segment,
                                                               const SstDescriptor& descriptor,
                                                               const SearchLsmState& state,
                                                               const VectorIndexDescriptor& index,
                                                               const StoreHandle& store, uint64_t& input_bytes);

}  // namespace velk
