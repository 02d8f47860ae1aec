#pragma once

// The records one compaction pass passes between its level picker, its
// merges, its install and the client: what a pass starts from
// (CompactionBasis), what the picker chose (CompactionPick), and what the
// prepare phase hands to the install (PreparedCompaction).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/runtime.h"
#include "core/uuid.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/manifest/sst_kind.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/store/store_handle.h"

namespace velk {

struct PreparedSearchLsmOutput;

// The whole levels of one table group chosen for a merge. `inputs` point
// into the manifest the pick was made from and are valid while it lives.
struct CompactionPick {
  std::vector<const SstDescriptor*> inputs;
  uint32_t output_level = 0;
  // The output level is at or below the deepest level of the group, so
  // nothing older can hide under a dropped tombstone.
  bool bottommost = false;
};

// What a pass starts from: the writer session's current version, copied
// under the writer mutex, and the writer's epoch at that moment.
struct CompactionBasis {
  ResolvedManifest resolved;
  uint64_t writer_epoch = 0;

  const Manifest& manifest() const { return resolved.manifest; }
};

// Where a pass reads and writes, and which runtime's blocking pool runs its
// CPU work (null: the calling thread's runtime, else the process-wide one).
struct CompactionContext {
  StoreHandle store;
  runtime::Runtime* runtime = nullptr;
};

// One Nodes scope rewritten by the pass: the full copies of the tables it
// replaces (one or more) and the table replacing them, none when the merge
// left no row.
struct NodesRewrite {
  std::vector<SstDescriptor> removed;
  std::optional<SstDescriptor> added;

  bool operator==(const NodesRewrite&) const = default;
};

// A search index named by its artifact kind (VectorGraph or TextIndex) and
// its name.
struct SearchIndexKey {
  SstKind kind = SstKind::VectorGraph;
  std::string name;

  bool operator==(const SearchIndexKey&) const = default;
};

// A Search-LSM state re-adopted from a compatibility barrier, with the
// barrier's descriptor.
struct AdoptedSearchState {
  SearchLsmState state;
  SstDescriptor barrier;
};

// What the index-output step decided for the declared search indexes:
// indexes whose whole-index artifact is not current, states re-adopted from
// barriers or adopting a current artifact, and the barrier tables given up.
struct CompactionIndexOutputs {
  std::vector<SearchIndexKey> stale_indexes;
  std::vector<AdoptedSearchState> adopted;
  std::vector<Uuid> removed_barrier_ids;
};

// Everything the prepare phase made, for the install to check against the
// writer session's current manifest. Objects named here are uploaded but
// not referenced until the install publishes.
struct PreparedCompaction {
  std::vector<SstDescriptor> new_ssts;
  std::vector<Uuid> removed_sst_ids;
  std::vector<NodesRewrite> nodes_rewrites;
  // Finished physical search index compactions in the order they were
  // finished, their artifacts uploaded (local files closed). Shared and
  // immutable, so a prepared compaction stays copyable.
  std::vector<std::shared_ptr<const PreparedSearchLsmOutput>> search_outputs;
  std::vector<SearchIndexBuildState> legacy_index_builds;
  std::vector<SearchIndexBuildState> base_index_builds;
  CompactionIndexOutputs index_outputs;
  std::vector<SearchIndexKey> rebuilt_indexes;
  Schema basis_schema;
  std::vector<VectorIndexDescriptor> basis_vector_indexes;
  std::vector<TextIndexDescriptor> basis_text_indexes;
  std::vector<SearchLsmState> basis_search_lsm;
  uint64_t bloom_sidecars_written = 0;
  uint64_t basis_version = 0;
  // Every object the prepare phase wrote: deleted again when no manifest
  // comes to name them (the install fails or is never run).
  std::vector<ObjectPath> written;
};

// What a successful install hands back. The four counts are 0 when no
// manifest was published.
struct CompactionInstallOutcome {
  ResolvedManifest manifest;
  bool published = false;
  uint64_t source_ssts_removed = 0;
  uint64_t new_ssts_written = 0;
  uint64_t bloom_sidecars_written = 0;
  uint64_t basis_version = 0;
};

}  // namespace velk
