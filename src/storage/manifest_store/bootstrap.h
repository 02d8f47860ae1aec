#pragma once

#include "core/uuid.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk::manifest {

// The manifest of a new namespace: version 0, epoch 0, created now, empty
// schema and lists.
Manifest initial_manifest(const Uuid& writer_id);

// Writes version 0 (body, pointer, hint) of a namespace that has none and
// returns it. A body of version 0 left by an earlier attempt is accepted as it
// stands. When pointer 0 exists already: Precondition
// "namespace '{}' already bootstrapped: pointer {} exists".
StorageResult<ResolvedManifest> bootstrap(const StoreHandle& store, const Uuid& writer_id);

// Whether a namespace without a resolvable pointer may be bootstrapped: it
// must hold no WAL segment, no manifest body but the version 0 an
// interrupted bootstrap leaves, no table object and no memtable snapshot.
// Any of those means its manifest chain was damaged, and a new namespace
// would hide their data: Corrupted at the namespace root, naming what was
// found.
StorageResult<void> check_nothing_to_bootstrap_over(const StoreHandle& store);

}  // namespace velk::manifest
