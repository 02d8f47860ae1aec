#pragma once

#include <cstdint>

#include "core/uuid.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk::manifest {

// Consecutive lost races at one current version before an orphan body is
// suspected, and orphan checks allowed per claim.
inline constexpr std::uint32_t kLossesBeforeOrphanCheck = 8;
inline constexpr std::uint32_t kMaxOrphanChecks = 4;

// A claimed namespace: the manifest version the claim published and the
// identity the writer session takes on. `epoch` is the claimed manifest's
// epoch; `writer_id` is fresh and differs from the claimed manifest's own.
struct ClaimedManifest {
  ResolvedManifest current;
  Uuid writer_id;
  std::uint64_t epoch = 0;
};

// Claims an existing namespace: publishes the successor of the current
// version with epoch + 1, so every writer still on the old epoch is fenced at
// its next publication. Retries at once on a lost race; after the ninth
// consecutive loss at one version it checks for an orphan body one version
// up (a body whose pointer was never created), adopting it when everything it
// references is in the store and deleting it otherwise.
// Errors: those of resolve_pointer and publish (Fenced included),
// OrphanManifestBody after four orphan checks, ObjectStore from the check.
StorageResult<ClaimedManifest> load(const StoreHandle& store);

// The manifest step of opening a writer session: resolve_pointer; a namespace
// with no pointer and no hint is bootstrapped (session epoch 0, a session
// writer id different from the bootstrap manifest's), any other resolution
// error is returned, otherwise the namespace is claimed with load().
StorageResult<ClaimedManifest> open_namespace(const StoreHandle& store);

}  // namespace velk::manifest
