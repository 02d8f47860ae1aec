#pragma once

// Publishing a manifest version whose pointer write may fail without a
// definite answer (a timeout, a reset connection): the outcome is settled by
// reading the pointer back, so that a version that did land is reported as
// published and one that certainly did not leaves no body behind. Flush and
// compaction install publish this way.

#include <expected>
#include <string_view>

#include "storage/manifest_store/resolved_manifest.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk::manifest {

struct PublishFailure {
  StorageError error;
  // The pointer write may or may not have landed and reading it back could
  // not tell: the writer must stop.
  bool indeterminate = false;
};

using SettledPublish = std::expected<ResolvedManifest, PublishFailure>;

// publish(), except that:
//  - a lost race (ManifestCommitCas, Fenced) or an Invariant comes back
//    unchanged;
//  - any other failure of the body write removes the body, which no pointer
//    names yet;
//  - a failed pointer write is settled by resolving the pointer: `next`
//    current (same version and writer, every table present) is success; an
//    older version current with a definite refusal removes the body and
//    returns the cause; anything unknowable is `indeterminate`.
// `operation` ("flush", "compaction") starts the messages of this layer.
SettledPublish publish_settled(Manifest next, const StoreHandle& store, const ManifestWriter& writer,
                               const ResolvedManifest& base, std::string_view operation);

}  // namespace velk::manifest
