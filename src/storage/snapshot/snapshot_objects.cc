// Whole reads and existence checks of the index artifacts next to the node
// tables, bound to the query deadline.

#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

StorageResult<std::optional<Bytes>> Snapshot::get_optional_object_within_deadline(
    const SstDescriptor& sst, const runtime::QueryContext* ctx) const {
  using R = std::optional<Bytes>;
  auto got = get_object_within_deadline(sst, ctx);
  if (got) return R(std::move(*got));
  if (is_absence_like(got.error())) return R();
  return std::unexpected(std::move(got).error());
}

StorageResult<bool> Snapshot::object_exists_within_deadline(std::string_view path,
                                                            const runtime::QueryContext* ctx) const {
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  const ObjectPath store_path = VELK_TRY(snapshot_object_path(path));
  auto meta = store_.store->head(store_path);
  if (meta) return true;
  if (meta.error().kind == ObjectStoreError::Kind::NotFound ||
      meta.error().kind == ObjectStoreError::Kind::Precondition) {
    return false;
  }
  return std::unexpected(StorageError(std::move(meta).error()));
}

}  // namespace velk
