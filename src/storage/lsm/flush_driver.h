#pragma once

// The flush: a frozen memtable becomes level-0 tables, uploaded and listed
// by one new manifest version that names no WAL segment. The table build
// runs on the blocking pool behind the process-wide build gate; the search
// stage, the uploads and the publish run on the calling thread.
//
// Nothing the rest of the system can see changes before the publish. A
// failed flush deletes nothing: objects already uploaded stay in the store,
// unreferenced.

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/lsm/flush_build_gate.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/memtable/memtable.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk {

using FlushBuildFn = std::function<StorageResult<std::vector<FlushedSst>>(const FlushBuildInput&)>;

struct FlushOptions {
  // The table build; tests put a fake in its place.
  FlushBuildFn build;
  // null: the process-wide gate.
  FlushBuildGate* gate = nullptr;
  // Runs the build and the uploads; null: the calling thread's runtime, else
  // the process-wide one.
  runtime::Runtime* runtime = nullptr;
  // Exact node records encoded before the flush; null: all encoded here.
  std::shared_ptr<ExactRecordsAhead> exact_ahead;
};

struct FlushOutcome {
  // The new current version, or the base when there was nothing to flush.
  ResolvedManifest manifest;
  bool published = false;
};

struct FlushFailure {
  StorageError error;
  // The publish failed in a way that reading the pointer back could not
  // settle: the version may or may not have landed, so the writer must stop.
  bool indeterminate = false;
};

using FlushResult = std::expected<FlushOutcome, FlushFailure>;

// Deletes objects a failed flush or compaction uploaded and no manifest
// names, so that a retry after a full disk starts from a clean store.
void delete_unpublished(ObjectStore& store, const std::vector<ObjectPath>& paths);

// Groups the frozen map into the build input (node entries in id order,
// edge entries by type in (source, destination) order), sharing payloads.
// A large map is walked in `parts` on the blocking pool (0: as many as its
// size calls for; 1: one walk on the calling thread); same lists.
FlushBuildInput group_flush_entries(const MemtableMap& frozen, const StoreHandle& store, const Schema& schema,
                                    const LabelDict& label_dict, size_t parts = 0);

// Flushes `frozen` on top of `base` for `writer`:
//  - Fenced before any work when the base's epoch is above the writer's;
//  - an empty map returns the base unchanged (no gate, no object, no version);
//  - Precondition "flush build gate saturated for {}s: ..." when the gate
//    stays closed past VELKDB_FLUSH_BUILD_GATE_TIMEOUT_SECS;
//  - the build's, the search stage's and the first failed upload's error
//    (in completion order; every upload runs to its end) unchanged;
//  - publish errors unchanged, except that a publish whose pointer write
//    may have landed is settled by reading the pointer back: our version
//    current is success, an unknowable outcome is `indeterminate`.
FlushResult flush_memtable(const Schema& schema, const ManifestWriter& writer, const ResolvedManifest& base,
                           const MemtableMap& frozen, const StoreHandle& store, const FlushOptions& options);

}  // namespace velk
