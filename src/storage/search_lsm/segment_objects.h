#pragma once

// What a search may trust before it touches segment data: the barrier
// object that proves a search LSM state, and segment objects opened only
// when the stored object is the one its descriptor names. A missing,
// changed or damaged object is an answer (false, nothing), never an error;
// only reads that could not be carried out fail.

#include <memory>
#include <optional>

#include "core/uuid.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/manifest.h"
#include "storage/range_cache/range_cache.h"
#include "storage/search/segment_footer.h"
#include "storage/snapshot/object_access.h"
#include "storage/storage_error.h"

namespace velk {
class Snapshot;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

namespace velk::search_lsm {

// The value, or nothing when the failure is absence-like (the search then
// answers Unusable); other failures stay errors.
template <class T>
StorageResult<std::optional<T>> absent_on_absence(StorageResult<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (is_absence_like(r.error())) return std::optional<T>();
  return std::unexpected(std::move(r).error());
}

// The one SST of the snapshot's manifest with this id, or null when none or
// several carry it.
const SstDescriptor* unique_sst(const Manifest& manifest, const Uuid& id);

// Whether the barrier object `barrier_id` of the snapshot's manifest proves
// `state`: one descriptor of the index's kind and name carries the id, the
// object has the descriptor's size and decodes to exactly this state.
StorageResult<bool> verify_barrier_object(const Snapshot& snapshot, const SearchLsmState& state,
                                          const Uuid& barrier_id, const runtime::QueryContext* ctx = nullptr);

// Whether the barrier object `barrier` was already found to prove `state`,
// and recording that it was (through the snapshot's cache set; nothing
// without one).
bool barrier_proof_cached(const Snapshot& snapshot, const SstDescriptor& barrier, const SearchLsmState& state);
void remember_barrier_proof(const Snapshot& snapshot, const SstDescriptor& barrier, const SearchLsmState& state);

// A shared ranged reader of the object `sst` names, after a HEAD that
// reports the expected location and size; nothing when the object is
// missing or not that object. A passed deadline fails before any request.
StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> open_ranged_object_reader(
    const Snapshot& snapshot, const SstDescriptor& sst, const runtime::QueryContext* ctx = nullptr);

}  // namespace velk::search_lsm
