#include "storage/manifest_store/settled_publish.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "storage/manifest_store/pointer_resolution.h"
#include "storage/manifest_store/publish.h"
#include "storage/store/paths.h"

namespace velk::manifest {

namespace {

PublishFailure failed(StorageError e, bool indeterminate = false) {
  return PublishFailure{std::move(e), indeterminate};
}

bool is_lost_race(const StorageError& e) {
  return e.kind() == StorageError::Kind::ManifestCommitCas || e.kind() == StorageError::Kind::Fenced;
}

constexpr std::string_view kIndeterminate =
    "{} publish outcome indeterminate: the manifest pointer write failed ({}) and the pointer could not be "
    "settled ({}); the session is poisoned and the attempted version MAY be current on reopen";
constexpr std::string_view kCleanupFailed =
    "{} publish failed ({}) and removing its manifest body at {} failed too ({}); the session is poisoned";

// Left in place, the body of a version whose pointer was certainly not
// created would make every later publish of that version lose against it.
SettledPublish drop_orphan_body(const StoreHandle& store, uint64_t version, StorageError cause,
                                std::string_view operation) {
  const ObjectPath body = paths::manifest_body(store, version);
  auto del = store.store->delete_object(body);
  if (!del && !del.error().is(ObjectStoreError::Kind::NotFound)) {
    return std::unexpected(failed(StorageError::precondition(fmt::format(
                                      kCleanupFailed, operation, cause.to_string(), body.as_str(),
                                      del.error().to_string())),
                                  true));
  }
  return std::unexpected(failed(std::move(cause)));
}

SettledPublish settle(const Manifest& next, const StoreHandle& store, const ManifestWriter& writer,
                      StorageError cause, std::string_view operation) {
  auto resolved = resolve_pointer(store);
  if (!resolved) {
    return std::unexpected(failed(StorageError::precondition(fmt::format(kIndeterminate, operation, cause.to_string(),
                                                                         resolved.error().to_string())),
                                  true));
  }
  const Manifest& m = resolved->manifest;
  if (m.epoch > writer.epoch) {
    return std::unexpected(failed(StorageError(StorageError::Fenced{writer.epoch, m.epoch}), true));
  }
  const bool ours = m.version == next.version && m.writer_id == next.writer_id &&
                    std::all_of(next.ssts.begin(), next.ssts.end(), [&](const SstDescriptor& d) {
                      return std::any_of(m.ssts.begin(), m.ssts.end(),
                                         [&](const SstDescriptor& e) { return e.id == d.id; });
                    });
  if (ours) return std::move(*resolved);
  if (m.version < next.version) {
    if (refusal_is_definite(*store.store, cause)) return drop_orphan_body(store, next.version, cause, operation);
    return std::unexpected(failed(
        StorageError::precondition(fmt::format(
            kIndeterminate, operation, cause.to_string(),
            fmt::format("version {} is current, below the attempted version {}, and the store may still apply "
                        "the pointer write",
                        m.version, next.version))),
        true));
  }
  return std::unexpected(failed(StorageError(StorageError::ManifestCommitCas{next.version - 1, m.version})));
}

}  // namespace

SettledPublish publish_settled(Manifest next, const StoreHandle& store, const ManifestWriter& writer,
                               const ResolvedManifest& base, std::string_view operation) {
  const uint64_t version = next.version;
  auto pointer = write_body(store, writer, base, next);
  if (!pointer) {
    // A lost race names another writer's body; any other failure may have
    // left ours, which no pointer names yet.
    if (is_lost_race(pointer.error()) || pointer.error().kind() == StorageError::Kind::Invariant) {
      return std::unexpected(failed(std::move(pointer).error()));
    }
    return drop_orphan_body(store, version, std::move(pointer).error(), operation);
  }
  const Manifest kept = next;
  auto swapped = swap_pointer(std::move(next), *pointer, store, writer, base);
  if (swapped) return std::move(*swapped);
  if (is_lost_race(swapped.error())) return std::unexpected(failed(std::move(swapped).error()));
  return settle(kept, store, writer, std::move(swapped).error(), operation);
}

}  // namespace velk::manifest
