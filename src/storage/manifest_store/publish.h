#pragma once

#include "storage/manifest/manifest_encoder.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/store/object_store.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

// Publishing a manifest version on top of a base version: body first, then
// the pointer (the compare-and-swap), then the hint. Every put that claims a
// name is create-only; nothing here retries and nothing takes a lock (callers
// serialise their own publications).
namespace velk::manifest {

// Create-only put; an existing object comes back as ObjectStore with kind
// AlreadyExists.
StorageResult<PutResult> put_create(const StoreHandle& store, const ObjectPath& path, Bytes bytes);

// Overwrites manifest/current.json.
StorageResult<void> write_current_hint(const StoreHandle& store, Bytes bytes);

// Checks, then writes the body of `next` create-only; returns the pointer to
// create for it. Checks come before any write:
//  - base epoch above writer.epoch: Fenced {writer.epoch, base epoch};
//  - next.version != base version + 1: Invariant
//    "new manifest version {} must be {} (base + 1)";
//  - next.epoch below the base epoch: Invariant
//    "new epoch {} cannot regress below base epoch {}".
// A body already there that equals `next` (Manifest equality) counts as
// written. A different one: Fenced when the resolved current epoch is above
// writer.epoch, else ManifestCommitCas {base version, next version}.
StorageResult<ManifestPointer> write_body(const StoreHandle& store, const ManifestWriter& writer,
                                          const ResolvedManifest& base, const Manifest& next);
// The same, the body encoded by the writer's encoder (the same bytes).
StorageResult<ManifestPointer> write_body(const StoreHandle& store, const ManifestWriter& writer,
                                          const ResolvedManifest& base, const Manifest& next,
                                          ManifestEncoder& encoder);

// Creates the pointer object of `pointer.version`, then overwrites the hint.
// When the pointer exists already: Fenced if the resolved epoch is above
// writer.epoch, else ManifestCommitCas {base version, resolved version}.
// A failed hint write fails the call (ObjectStore) although the version IS
// published; callers that must know (commit) read back with resolve_pointer.
StorageResult<ResolvedManifest> swap_pointer(Manifest next, const ManifestPointer& pointer,
                                             const StoreHandle& store, const ManifestWriter& writer,
                                             const ResolvedManifest& base);

// write_body, then swap_pointer with the pointer it returned.
StorageResult<ResolvedManifest> publish_version(Manifest next, const StoreHandle& store,
                                                const ManifestWriter& writer, const ResolvedManifest& base);

// The shared entry point of flush, compaction, schema changes and the claim at
// open; the same as publish_version.
StorageResult<ResolvedManifest> publish(Manifest next, const StoreHandle& store, const ManifestWriter& writer,
                                        const ResolvedManifest& base);

// True when a failed create-only put certainly did not create the object.
// A remote store that timed out, reset the connection or answered with a
// server error may still apply the write after we have given up on it.
bool refusal_is_definite(const ObjectStore& store, const StorageError& cause);

}  // namespace velk::manifest
