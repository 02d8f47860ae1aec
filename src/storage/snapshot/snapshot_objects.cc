// Whole reads and existence checks of the index artifacts next to the node
// tables, bound to the query deadline.

#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

// Missing, replaced or damaged: the artifact is treated as absent.
bool missing_or_damaged(const StorageError& e) {
  return e.is_not_found() || e.is_object_store(ObjectStoreError::Kind::Precondition) ||
         e.kind() == StorageError::Kind::Corrupted || e.kind() == StorageError::Kind::Invariant;
}

}  // namespace

std::string Snapshot::object_name(const SstDescriptor& sst) const { return *namespace_path_ + "/" + sst.path; }

StorageResult<std::optional<Bytes>> Snapshot::get_optional_object_within_deadline(
    const SstDescriptor& sst, const runtime::QueryContext* ctx) const {
  using R = std::optional<Bytes>;
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  const std::string name = object_name(sst);
  if (cache_set_) {
    if (auto hit = cache_set_->get_object_bytes(name)) return R(std::move(*hit));
  }
  auto got = store_.store->get(ObjectPath::from_text(name));
  if (!got) {
    StorageError e(std::move(got).error());
    if (missing_or_damaged(e)) return R();
    return std::unexpected(std::move(e));
  }
  if (cache_set_) {
    CacheSet shared = *cache_set_;  // a handle on the same caches
    shared.insert_object_bytes(name, got->payload);
  }
  return R(std::move(got->payload));
}

StorageResult<bool> Snapshot::object_exists_within_deadline(std::string_view path,
                                                            const runtime::QueryContext* ctx) const {
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  auto meta = store_.store->head(ObjectPath::from_text(path));
  if (meta) return true;
  if (meta.error().kind == ObjectStoreError::Kind::NotFound ||
      meta.error().kind == ObjectStoreError::Kind::Precondition) {
    return false;
  }
  return std::unexpected(StorageError(std::move(meta).error()));
}

}  // namespace velk
