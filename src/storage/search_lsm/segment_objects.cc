#include "storage/search_lsm/segment_objects.h"

#include "core/profile.h"
#include "storage/cache/cache_set.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"

namespace velk::search_lsm {

namespace {

// What a cached state is charged: its JSON form is a fair measure of the
// heap it holds.
uint64_t state_charge(const SearchLsmState& state) {
  std::string json;
  state.to_json(json);
  return 256 + 2 * json.size();
}

}  // namespace

const SstDescriptor* unique_sst(const Manifest& manifest, const Uuid& id) {
  const SstDescriptor* found = nullptr;
  for (const auto& sst : manifest.ssts) {
    if (sst.id != id) continue;
    if (found) return nullptr;
    found = &sst;
  }
  return found;
}

StorageResult<bool> verify_barrier_object(const Snapshot& snapshot, const SearchLsmState& state,
                                          const Uuid& barrier_id, const runtime::QueryContext* ctx) {
  const SstDescriptor* sst = unique_sst(snapshot.manifest(), barrier_id);
  if (!sst || static_cast<uint8_t>(sst->kind) != static_cast<uint8_t>(state.kind) + 3 ||
      sst->scope != state.index_name) {
    return false;
  }
  if (barrier_proof_cached(snapshot, *sst, state)) return true;
  auto reader = VELK_TRY(open_ranged_object_reader(snapshot, *sst, ctx));
  if (!reader) return false;
  auto bytes = reader->read_range(0, reader->meta().size);
  if (!bytes) {
    if (is_absence_like(bytes.error())) return false;
    return std::unexpected(std::move(bytes).error());
  }
  if (bytes->size() != sst->size_bytes) return false;
  const auto view = bytes->view();
  profile::record(search::kFooterDecodeCounter, 0);
  if (!check_barrier_record(state, {reinterpret_cast<const uint8_t*>(view.data()), view.size()})) return false;
  remember_barrier_proof(snapshot, *sst, state);
  return true;
}

// A barrier object never changes, so the state it proved once it proves for
// as long as the manifest names it.
bool barrier_proof_cached(const Snapshot& snapshot, const SstDescriptor& barrier, const SearchLsmState& state) {
  const std::optional<CacheSet>& cache = snapshot.cache_set();
  if (!cache) return false;
  auto proved = cache->get_search_artifact<SearchLsmState>(snapshot.object_path(barrier.path),
                                                           SearchArtifactKind::SearchBarrier);
  return proved && *proved == state;
}

void remember_barrier_proof(const Snapshot& snapshot, const SstDescriptor& barrier, const SearchLsmState& state) {
  std::optional<CacheSet> cache = snapshot.cache_set();
  if (!cache) return;
  cache->insert_search_artifact(snapshot.object_path(barrier.path), SearchArtifactKind::SearchBarrier,
                                std::make_shared<const SearchLsmState>(state), state_charge(state));
}

StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> open_ranged_object_reader(
    const Snapshot& snapshot, const SstDescriptor& sst, const runtime::QueryContext* ctx) {
  using Reader = std::shared_ptr<const PinnedObjectRangeSource>;
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  const ObjectPath location = search_object_path(snapshot.store(), sst);
  profile::record(search::kObjectOpenCounter, 0);
  auto meta = snapshot.store().store->head(location);
  if (!meta) {
    StorageError e(std::move(meta).error());
    if (is_absence_like(e)) return Reader();
    return std::unexpected(std::move(e));
  }
  if (meta->location != location || meta->size != sst.size_bytes) return Reader();
  auto opened = PinnedObjectRangeSource::open(snapshot.store().store, std::move(*meta));
  if (!opened) {
    if (is_absence_like(opened.error())) return Reader();
    return std::unexpected(std::move(opened).error());
  }
  return std::move(*opened);
}

}  // namespace velk::search_lsm
