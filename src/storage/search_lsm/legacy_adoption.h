#pragma once

// A whole-index artifact (text v3 or vector v5 SST) taken over as the base
// segment of a new search LSM generation, its recognition at query time,
// and the retirement of states a schema change has made stale.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/uuid.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/search_lsm/state_validation.h"

namespace velk {

struct VectorV5Reader;

// The active state that adopts the artifact `artifact_id` of index
// (kind, name) as its base: one event per Nodes SST (in id order), a base
// owning them all, and the given generation and barrier ids. Checks that
// the artifact is the index's, that no Nodes SST is newer than it and that
// its statistics agree with its row count. Reads only the manifest.
Result<SearchLsmState, SearchLsmInvariantError> register_legacy_search_base(const Manifest& manifest,
                                                                            SearchLsmKind kind,
                                                                            std::string_view index_name,
                                                                            const Uuid& artifact_id,
                                                                            const Uuid& generation_id,
                                                                            const Uuid& barrier_id);

// True when the opened vector base object is exactly the artifact that
// `segment` adopted through the descriptor `sst`.
bool is_legacy_base_segment(const VectorV5Reader& artifact, const SstDescriptor& sst, const SearchSegmentRef& segment);
// The same for the descriptor at `position` of a manifest version; the
// descriptor's fingerprint is computed once per version, not at every search.
bool is_legacy_base_segment(const VectorV5Reader& artifact, const ResolvedManifest& version, size_t position,
                            const SearchSegmentRef& segment);

// legacy_base_segment_id of the descriptor at `position` of a manifest
// version, kept with the version.
std::uint64_t kept_legacy_base_segment_id(const ResolvedManifest& version, size_t position, SearchSegmentFormat format,
                                          std::span<const std::string> filter_properties);

// Drops every state whose catalog signature is missing or changed, with the
// SSTs it references (segments and barrier) and the index's build records.
void retire_stale_search_lsm_states(Manifest& manifest);

}  // namespace velk
