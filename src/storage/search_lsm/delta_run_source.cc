#include "storage/search_lsm/delta_run_source.h"

#include <fmt/format.h>

#include "storage/search_lsm/search_index_helpers.h"

namespace velk {

StorageResult<std::shared_ptr<DeltaRunSourceReader>> open_compaction_source(const StoreHandle& store,
                                                                            const SstDescriptor& descriptor) {
  const ObjectPath location = search_lsm::search_object_path(store, descriptor);
  auto meta = store.store->head(location);
  if (!meta) return std::unexpected(StorageError(std::move(meta).error()));
  if (meta->location != location || meta->size != descriptor.size_bytes) {
    return std::unexpected(StorageError::corrupted(
        location.as_str(),
        fmt::format("Search-LSM compaction source HEAD disagrees with descriptor (location={}, size={}, "
                    "expected_size={})",
                    meta->location.as_str(), meta->size, descriptor.size_bytes)));
  }
  auto pinned = VELK_TRY(PinnedObjectRangeSource::open(store.store, std::move(*meta)));
  return std::make_shared<DeltaRunSourceReader>(std::move(pinned));
}

}  // namespace velk
