#pragma once

// The search-index stage of a flush and the manifest edit it results in.

#include <set>
#include <vector>

#include "core/uuid.h"
#include "storage/lsm/flush_types.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest_store/resolved_manifest.h"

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

// Checks the Nodes table and the node entries it was built from. With no
// text or vector index declared there is nothing to do. With one declared
// the index keeps no search-LSM state from flushes yet: the stage adds no
// delta and changes nothing, and the index reads as not built.
// Errors: Invariant "search flush requires one non-empty Nodes SST" and
// "search flush Nodes descriptor/row count diverged".
StorageResult<SearchFlushOutput> flush_search_indexes(const Schema& schema, const ResolvedManifest& base,
                                                      const StoreHandle& store, const FlushedSst& nodes_sst,
                                                      const std::vector<FlushNodeEntry>& nodes);

// Edits `m` in place: removes the listed table ids (keeping the order of
// the rest), drops every state with the kind and index name of a new one,
// then appends the added descriptors and the new states in their order.
void apply_search_flush(const SearchFlushChanges& changes, Manifest& m);

}  // namespace velk
