#pragma once

// The search-index stage of a flush and the manifest edit it results in.

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "core/runtime/runtime.h"
#include "core/uuid.h"
#include "storage/lsm/flush_build_gate.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/search_lsm/search_flush.h"

namespace velk {

// What the search stage changes in the flushed manifest: descriptors to
// add, states replacing the state of equal kind and index name, and table
// ids to remove.
struct SearchFlushChanges {
  std::vector<SstDescriptor> added;
  std::vector<SearchLsmState> states;
  std::set<Uuid> removed;

  bool empty() const { return added.empty() && states.empty() && removed.empty(); }
};

struct SearchFlushOutput {
  std::vector<PendingUpload> objects;
  SearchFlushChanges changes;
};

struct SearchStageOptions {
  // null: the process-wide gate.
  FlushBuildGate* gate = nullptr;
  // Runs the feed and finishing tasks; null: the calling thread's runtime,
  // else the process-wide one.
  runtime::Runtime* runtime = nullptr;
  // A permit the caller already holds (shared with its table build): the
  // stage's tasks run under it instead of taking one of `gate`.
  std::shared_ptr<FlushBuildGate::Permit> permit;
};

// Before-images are read in chunks of at most this many mutations.
inline constexpr size_t kSearchLookupChunkEntries = 512;
// Each builder's share of the build memory may not fall below this.
inline constexpr uint64_t kMinSearchBuilderShare = 524288;

// Brings every text and vector index of the base manifest forward over the
// flushed Nodes table `nodes_sst`: one event per index, a delta segment or
// a proven-empty entry, a new barrier. The flushed mutations are paired with
// the nodes as the base manifest's tables hold them (read in bounded chunks)
// and fed to one delta builder per index; feeding and finishing run on the
// blocking pool, each task under a permit of the flush build gate. The
// resulting manifest is validated before anything is returned. Nothing is
// read or written when no index is declared.
// Errors: Invariant "search flush requires one non-empty Nodes SST",
// "search flush Nodes descriptor/row count diverged", "committed Search-LSM
// state is invalid before node flush: {}", "prepared search flush is
// invalid: {}", "search before-image batch returned the wrong cardinality",
// "flush SST build task failed: {}"; Precondition for the settings
// (VELKDB_SEARCH_LSM_MAX_SEGMENTS, VELKDB_INDEX_BUILD_MEMORY_BYTES and
// "{}={} cannot fund {} concurrent search builders; each requires at least
// {} bytes"), "search event sequence exhausted u64", "one node mutation
// requires {} bytes, above the {}-byte search before-image chunk budget",
// the gate's time-out; and the errors of the Search-LSM flush, the lookups
// and the builders unchanged.
StorageResult<SearchFlushOutput> flush_search_indexes(const Schema& schema, const ResolvedManifest& base,
                                                      const StoreHandle& store, const FlushedSst& nodes_sst,
                                                      std::span<const FlushNodeEntry> nodes,
                                                      const SearchStageOptions& options = {});

// The search stage split in two, so that it can run beside the table
// build: feed_search_indexes does everything that needs only the flushed
// mutations (before-images, feeding, finishing the builders);
// complete_search_flush turns that into the manifest edit once the Nodes
// table is built. Together they do what flush_search_indexes does, with the
// same objects and, when only one thing fails, the same error.
struct FedSearchFlush {
  std::vector<search_lsm::SearchFlushItem> items;
  std::vector<search_lsm::FinishedSearchDelta> finishes;
  uint64_t max_segments = 0;
  std::set<Uuid> retire;
  Manifest working;
  StoreHandle store;
};

// Errors: those of flush_search_indexes that do not concern the Nodes table.
StorageResult<FedSearchFlush> feed_search_indexes(const Schema& schema, const ResolvedManifest& base,
                                                  const StoreHandle& store, std::span<const FlushNodeEntry> nodes,
                                                  const SearchStageOptions& options = {});

// The search objects that do not depend on the Nodes table (the delta
// segments), taken out of `fed` so that they can be uploaded while the
// table is still being built; complete_search_flush then returns only the
// rest.
std::vector<PendingUpload> take_early_search_objects(FedSearchFlush& fed);

// `node_count` is the number of flushed node mutations. Errors: those of
// flush_search_indexes about the Nodes table, the finishes' and the
// barriers'.
StorageResult<SearchFlushOutput> complete_search_flush(FedSearchFlush fed, const FlushedSst& nodes_sst,
                                                       size_t node_count);

// Edits `m` in place: removes the listed table ids (keeping the order of
// the rest), drops every state with the kind and index name of a new one,
// then appends the added descriptors and the new states in their order.
void apply_search_flush(const SearchFlushChanges& changes, Manifest& m);

}  // namespace velk
