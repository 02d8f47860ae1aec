#pragma once

// The blocking half of a vector DeltaRun merge: one task on the blocking
// pool owns a reconciled vector v6 builder, takes the merge's batches of
// reconciled winners from a bounded channel, checks each winner once more
// against its own payload, and finishes the merged segment when the channel
// closes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/channel.h"
#include "core/uuid.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/search/vector/vector_payload.h"
#include "storage/search/vector/vector_v6_builder.h"
#include "storage/search/version_table.h"
#include "storage/storage_error.h"

namespace velk {

// One node's winning version across the merged sources: a live version
// with the payload rebuilt from the captured node, or a suppression
// without one.
struct ReconciledVectorWinner {
  search_delta::SearchVersionRecord version;
  std::optional<VectorPayload> payload;
};

// Winners in strictly ascending NodeId order.
using ReconciledVectorBatch = std::vector<ReconciledVectorWinner>;

// What the merge hands its builder task.
struct VectorDeltaRunBuild {
  runtime::Receiver<ReconciledVectorBatch> batches;
  SearchLsmState state;
  VectorIndexDescriptor index;
  Uuid output_id;
  std::vector<SearchEventRange> event_ranges;
  std::vector<std::string> filter_properties;
  // The vector v6 build settings and this build's share of the build
  // memory; the builder works within the smaller of the two.
  vector_v6::BuildSettings settings;
  uint64_t memory_share = 0;
  // The signed live count the merged segment must carry: the sources' sum.
  int64_t expected_live_delta = 0;
};

// Pushes `winner` into a reconciled builder. The first failure poisons the
// builder; a poisoned or ordinary builder refuses.
StorageResult<void> push_reconciled(vector_v6::VectorV6ExternalBuilder& builder, ReconciledVectorWinner winner);

// Runs the build to the end of input: the merged artifact, nothing when no
// winner arrived, or the first error (after which the channel is closed and
// the merge's next send fails).
StorageResult<std::optional<vector_v6::VectorV6Output>> build_vector_delta_run_blocking(VectorDeltaRunBuild build);

}  // namespace velk
