#include "storage/lsm/unique_index_build.h"

#include <optional>

#include "storage/lsm/legacy_property_sidecar.h"

namespace velk {

StorageResult<IndexBuildOutput<UniquePropertyIndexDescriptor>> build_unique_property_indexes(
    PropertyIndexScratch scratch, const StoreHandle& store, uint32_t level, const Uuid& sst_id,
    std::string_view name_suffix) {
  const size_t n = scratch.properties.size();
  SortedScratchStream stream = VELK_TRY(std::move(scratch.sorter).finish());
  std::vector<PagedIndexBuilder> builders;
  builders.reserve(n);
  for (size_t p = 0; p < n; ++p) builders.emplace_back(PagedIndexKind::Unique);
  std::vector<uint64_t> counts(n, 0);

  const std::optional<uint64_t> limit = VELK_TRY(legacy_property_index_max_bytes());
  std::vector<std::optional<LegacyPropertySidecarWriter>> legacy(n);
  if (limit)
    for (size_t p = 0; p < n; ++p) legacy[p].emplace(VELK_TRY(LegacyPropertySidecarWriter::open(*limit)));

  auto emit = [&](const ScratchRecord& r) -> StorageResult<void> {
    const std::string_view id(reinterpret_cast<const char*>(r.id.data()), 16);
    VELK_TRY(builders[r.ordinal].push_inline_value(r.key, id));
    if (legacy[r.ordinal]) VELK_TRY(legacy[r.ordinal]->push_unique_entry(r.key, r.id));
    if (counts[r.ordinal] == UINT64_MAX)
      return std::unexpected(StorageError::invariant("unique-index count exceeds u64"));
    ++counts[r.ordinal];
    return {};
  };

  // Records of one (ordinal, key) arrive by ascending id: the last one wins.
  std::optional<ScratchRecord> pending;
  for (;;) {
    std::optional<ScratchRecord> rec = VELK_TRY(stream.next());
    if (!rec) break;
    if (rec->ordinal >= n)
      return std::unexpected(StorageError::invariant("unique-index scratch property ordinal is out of range"));
    if (pending && pending->ordinal == rec->ordinal && pending->key == rec->key) {
      pending->id = rec->id;
      continue;
    }
    if (pending) VELK_TRY(emit(*pending));
    pending = std::move(rec);
  }
  if (pending) VELK_TRY(emit(*pending));
  stream.release();

  IndexBuildOutput<UniquePropertyIndexDescriptor> out;
  for (size_t p = 0; p < n; ++p) {
    if (counts[p] == 0) continue;
    const std::string& name = scratch.properties[p];
    const std::string part = property_name_part(name);
    std::optional<PagedIndexSpooled> paged = VELK_TRY(finish_publishable(builders[p]));

    UniquePropertyIndexDescriptor d;
    d.property = name;
    d.entry_count = counts[p];
    const bool named = VELK_TRY(place_property_objects(
        d, legacy[p], std::move(paged),
        index_object_place(store, level, sst_id, name_suffix, "idx", part, "bin"),
        index_object_place(store, level, sst_id, name_suffix, "idx", part, "pidx"), out.uploads));
    if (!named) continue;
    out.descriptors.push_back(std::move(d));
  }
  return out;
}

}  // namespace velk
