#include "storage/search_lsm/compaction_source.h"

#include <fmt/format.h>

#include "storage/search_lsm/search_index_helpers.h"

namespace velk::search_lsm {

StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> open_compaction_source(const StoreHandle& store,
                                                                                     const SstDescriptor& descriptor) {
  const ObjectPath location = search_object_path(store, descriptor);
  auto meta = store.store->head(location);
  if (!meta) return std::unexpected(StorageError(std::move(meta).error()));
  if (meta->location != location || meta->size != descriptor.size_bytes) {
    return std::unexpected(StorageError::corrupted(
        location.as_str(), fmt::format("Search-LSM compaction source HEAD disagrees with descriptor (location={}, "
                                       "size={}, expected_size={})",
                                       meta->location.as_str(), meta->size, descriptor.size_bytes)));
  }
  return PinnedObjectRangeSource::open(store.store, std::move(*meta));
}

}  // namespace velk::search_lsm
