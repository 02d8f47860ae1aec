#pragma once

// Values a search derives from one manifest version alone (its artifacts'
// classification, a legacy base's fingerprint), kept beside the version so
// later searches over it reuse them instead of deriving them again.

#include <memory>
#include <string_view>

#include "storage/manifest_store/resolved_manifest.h"

namespace velk::search_lsm {

// The value kept under `key` for the version, or null. A version without a
// table index (one no manifest store handed out) keeps nothing.
std::shared_ptr<const void> version_memo(const ResolvedManifest& version, std::string_view key);
// Keeps `value` under `key` for the version unless one is kept already;
// returns the kept one. Entries go when their version's table index does.
std::shared_ptr<const void> keep_version_memo(const ResolvedManifest& version, std::string_view key,
                                              std::shared_ptr<const void> value);

}  // namespace velk::search_lsm
