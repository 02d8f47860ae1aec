#pragma once

// Which manifest artifacts describe a text or vector index, whether they can
// be served, and whether whole-index artifacts may miss newer nodes. Answers
// come from the manifest alone; no object is read.

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "core/uuid.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest_store/resolved_manifest.h"

namespace velk {

class Snapshot;

// Most segments a search over one index opens.
inline constexpr size_t kMaxServableSearchSegments = 32;

namespace search_artifacts {
// No search LSM state; exactly one index SST named after the index.
struct LegacySst {
  Uuid sst_id;
};
// One active state whose only segment is a complete legacy-format base.
struct LegacyBase {
  SearchLsmState state;
  Uuid base_sst_id;
  Uuid barrier_id;
};
// One active state whose segments a search LSM read can serve.
struct Segments {
  SearchLsmState state;
  Uuid barrier_id;
};
enum class UnusableReason : std::uint8_t {
  NothingFound = 0,
  SeveralLegacySsts = 1,
  Building = 2,
  // Several states, a catalog that fails validation, or no barrier.
  InvalidState = 3,
  // A shadow-only segment or a layout no reader serves.
  UnservableLayout = 4,
  TooManySegments = 5,
};
struct Unusable {
  UnusableReason reason = UnusableReason::NothingFound;
};
}  // namespace search_artifacts

using SearchIndexArtifacts = std::variant<search_artifacts::LegacySst, search_artifacts::LegacyBase,
                                          search_artifacts::Segments, search_artifacts::Unusable>;

// The shape in which `manifest` holds index (kind, name). States are copies.
SearchIndexArtifacts classify_search_index_artifacts(const Manifest& manifest, SearchLsmKind kind,
                                                     std::string_view name);
// The same for a resolved manifest version: its states are validated once
// per version, not at every call.
SearchIndexArtifacts classify_search_index_artifacts(const ResolvedManifest& resolved, SearchLsmKind kind,
                                                     std::string_view name);
// The same answer, kept with the version: every later search of the index
// over that version shares it instead of copying its states again.
std::shared_ptr<const SearchIndexArtifacts> kept_search_index_artifacts(const ResolvedManifest& resolved,
                                                                        SearchLsmKind kind, std::string_view name);

// True when a Nodes SST newer than the oldest of the index's SSTs of
// `sst_kind` may hold nodes of the index's label (with no such SST: when any
// Nodes SST exists).
bool index_artifacts_may_be_stale(const Snapshot& snapshot, std::string_view name, SstKind sst_kind);

// Whether a vector index's artifacts may lack nodes the snapshot holds.
bool vector_index_may_miss_nodes(const Snapshot& snapshot, std::string_view name);

// True when the index (kind, name) has no search index state, exactly one
// non-barrier artifact of its kind scoped to it whose max LSN reaches
// `frontier`, exactly one declaration, and a build record for that
// declaration (signature or descriptor text) that reaches `frontier`.
bool search_index_artifact_current(const Manifest& manifest, SearchLsmKind kind, std::string_view name,
                                   uint64_t frontier);

}  // namespace velk
