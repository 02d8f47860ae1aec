#pragma once

// Installing a compaction prepared without the writer mutex: under the
// mutex, the prepared work is checked against the manifest that is current
// now (which commits, flushes and schema changes may have moved on), the
// successor is assembled (inputs replaced by outputs, index build records
// and search index states brought up to date), the new compatibility
// barriers are uploaded and the successor is published. Work that no longer
// fits is abandoned with a Precondition error naming what changed; nothing
// is deleted, so the objects the prepare phase uploaded stay unreferenced.

#include <expected>

#include "core/runtime/runtime.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/manifest_store/settled_publish.h"
#include "storage/store/store_handle.h"

namespace velk {

// The error, and whether the publish was left indeterminate.
using CompactionInstallResult = std::expected<CompactionInstallOutcome, manifest::PublishFailure>;

// Checks and publishes `prepared` on top of `current` for `writer`. With
// nothing to remove, adopt or mark stale it returns `current` unchanged
// before any check. A successful install whose counts are all zero
// publishes nothing either. Barrier uploads run on `rt`'s blocking pool
// (null: the calling thread's runtime, else the process-wide one).
CompactionInstallResult install_prepared_compaction(PreparedCompaction prepared, const ResolvedManifest& current,
                                                    const ManifestWriter& writer, const StoreHandle& store,
                                                    runtime::Runtime* rt = nullptr);

}  // namespace velk
