#pragma once

// Install-time checks of a prepared compaction's Nodes rewrites against the
// manifest that is current when the install runs, and the fresh
// compatibility barrier every rewritten search index state needs. All of it
// works on copies: nothing is written until the install has passed every
// check.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/storage_error.h"
#include "storage/store/object_store_path.h"
#include "storage/store/store_handle.h"

namespace velk {

// One rewrite as the install checks it: `removed` are the inputs captured at
// prepare time, `added` the output.
using PreparedNodesRewrite = NodesRewrite;

// Every rewrite names at least one input, no input twice across rewrites,
// only Nodes descriptors (Invariant otherwise); every input is listed exactly
// once in `current` and unchanged there (Precondition "abandoning prepared
// compaction: ..." otherwise).
StorageResult<void> check_prepared_nodes_rewrites(std::span<const SstDescriptor> current,
                                                  std::span<const PreparedNodesRewrite> rewrites);

// A changed state with a new compatibility barrier: the state naming it,
// the barrier's descriptor (level 0), where its object goes and its bytes.
struct RebasedBarrier {
  SearchLsmState state;
  SstDescriptor descriptor;
  ObjectPath path;
  std::vector<uint8_t> bytes;
  // The barrier the state named before, which the new one replaces.
  Uuid previous_barrier_id;
};

// A fresh barrier for `state`. A building state without a barrier gets
// none; an active one without a barrier is an Invariant error.
StorageResult<std::optional<RebasedBarrier>> rebase_compat_barrier(const StoreHandle& store,
                                                                   const SearchLsmState& state);

}  // namespace velk
