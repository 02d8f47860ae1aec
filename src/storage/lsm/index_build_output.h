#pragma once

// What one index build of a Nodes table hands back: its descriptors, in the
// order of its scratch, and the objects to upload, in upload order.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "storage/index/paged_index_builder.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/lsm/index_object_name.h"
#include "storage/lsm/legacy_property_sidecar.h"
#include "storage/manifest/index_descriptors.h"

namespace velk {

template <class Descriptor>
struct IndexBuildOutput {
  std::vector<Descriptor> descriptors;
  std::vector<PendingUpload> uploads;
};

inline PendingUpload spooled_upload(const IndexObjectPlace& place, SpooledObject object) {
  return PendingUpload::of(place.path, ObjectPayload::spooled(std::move(object)));
}

inline SpooledObject one_file_object(SpoolFile file, uint64_t length) {
  SpooledObject obj;
  obj.files.push_back(std::move(file));
  obj.length = length;
  return obj;
}

// The finished paged index, or none when it cannot be published whole: an
// entry was left out, or its leaf keys are too long to stack internal pages
// over (a finish would fail the table for a value it holds).
inline StorageResult<std::optional<PagedIndexSpooled>> finish_publishable(PagedIndexBuilder& builder) {
  if (builder.skipped_entries() > 0 || !builder.separators_fit()) return std::optional<PagedIndexSpooled>();
  return std::optional<PagedIndexSpooled>(VELK_TRY(std::move(builder).finish_spooled()));
}

// Names the objects of one unique or equality property index in its
// descriptor and queues them: the legacy sidecar, when written, is the main
// object with the paged index (if any) beside it; else the paged index
// alone. With neither, the descriptor names nothing, is flagged, and the
// result is false.
template <class Descriptor>
StorageResult<bool> place_property_objects(Descriptor& d, std::optional<LegacyPropertySidecarWriter>& legacy,
                                           std::optional<PagedIndexSpooled> paged,
                                           const IndexObjectPlace& bin, const IndexObjectPlace& pidx,
                                           std::vector<PendingUpload>& uploads) {
  d.format = IndexFormat::PagedV1;
  if (legacy) {
    auto [file, length] = VELK_TRY(std::move(*legacy).finish());
    legacy.reset();
    d.path = bin.relative_path;
    d.size_bytes = length;
    d.format = IndexFormat::BincodeV0;
    if (paged) d.paged = PagedPropertyIndexDescriptor{pidx.relative_path, paged->total_size};
    d.paged_build_unsupported = !paged;
    uploads.push_back(spooled_upload(bin, one_file_object(std::move(file), length)));
  } else if (paged) {
    d.path = pidx.relative_path;
    d.size_bytes = paged->total_size;
  } else {
    d.paged_build_unsupported = true;
    return false;
  }
  if (paged) uploads.push_back(spooled_upload(pidx, std::move(*paged).into_object()));
  return true;
}

}  // namespace velk
