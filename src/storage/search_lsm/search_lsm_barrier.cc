// The single object a one-object search of an index may read.

#include "core/profile.h"
#include "storage/search_lsm/artifact_classification.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/search_lsm/segment_objects.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

std::optional<size_t> position_of(const Manifest& manifest, const Uuid& id) {
  for (size_t i = 0; i < manifest.ssts.size(); ++i) {
    if (manifest.ssts[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace

StorageResult<std::optional<SingleSearchBase>> Snapshot::search_lsm_barrier(SearchLsmKind kind,
                                                                            std::string_view index_name,
                                                                            const runtime::QueryContext* ctx) const {
  using R = std::optional<SingleSearchBase>;
  const Manifest& m = manifest();
  const auto kept = kept_search_index_artifacts(manifest_state(), kind, index_name);
  const SearchIndexArtifacts& artifacts = *kept;
  if (const auto* legacy = std::get_if<search_artifacts::LegacySst>(&artifacts)) {
    const auto sst_kind = static_cast<SstKind>(static_cast<uint8_t>(kind) + 3);
    if (index_artifacts_may_be_stale(*this, index_name, sst_kind)) return R();
    const auto position = position_of(m, legacy->sst_id);
    if (!position) return R();
    return R(SingleSearchBase{SingleSearchBase::Legacy{*position}});
  }
  const auto* single = std::get_if<search_artifacts::LegacyBase>(&artifacts);
  if (!single) return R();
  const auto barrier = position_of(m, single->barrier_id);
  if (!barrier) return R();
  const SstDescriptor& descriptor = m.ssts[*barrier];
  if (!search_lsm::barrier_proof_cached(*this, descriptor, single->state)) {
    profile::record(search::kObjectOpenCounter, 0);
    const std::optional<Bytes> bytes = VELK_TRY(get_optional_object_within_deadline(descriptor, ctx));
    if (!bytes || bytes->size() != descriptor.size_bytes) return R();
    const auto view = bytes->view();
    profile::record(search::kFooterDecodeCounter, 0);
    if (!search_lsm::check_barrier_record(single->state,
                                          {reinterpret_cast<const uint8_t*>(view.data()), view.size()})) {
      return R();
    }
    search_lsm::remember_barrier_proof(*this, descriptor, single->state);
  }
  const auto base = position_of(m, single->base_sst_id);
  if (!base) return R();
  for (const auto& segment : single->state.segments) {
    if (segment.sst_id == single->base_sst_id) return R(SingleSearchBase{SingleSearchBase::Base{segment, *base}});
  }
  return R();
}

}  // namespace velk
