#include "storage/search_lsm/vector_delta_run_build.h"

#include <algorithm>
#include <utility>

namespace velk {

StorageResult<void> push_reconciled(vector_v6::VectorV6ExternalBuilder& builder, ReconciledVectorWinner winner) {
  const search_delta::SearchVersionRecord& v = winner.version;
  const vector_v6::VectorMutationHeader header{
      v.is_live() ? vector_v6::VectorOperation::Upsert : vector_v6::VectorOperation::Delete, v.node_id, v.lsn,
      v.payload_fingerprint};
  return builder.push_reconciled(header, std::move(winner.payload));
}

StorageResult<std::optional<vector_v6::VectorV6Output>> build_vector_delta_run_blocking(VectorDeltaRunBuild build) {
  // Whatever ends the task, the merge must see the channel closed at once.
  struct CloseOnExit {
    runtime::Receiver<ReconciledVectorBatch>& r;
    ~CloseOnExit() { r.close(); }
  } close_on_exit{build.batches};

  vector_v6::BuildSettings settings = build.settings;
  settings.memory_budget = std::min(settings.memory_budget, build.memory_share);
  auto builder = VELK_TRY(vector_v6::VectorV6ExternalBuilder::create(
      build.index, build.state,
      vector_v6::VectorSegmentIdentity{std::move(build.event_ranges), std::move(build.filter_properties),
                                       build.output_id},
      settings, build.expected_live_delta));
  while (auto batch = build.batches.receive()) {
    for (ReconciledVectorWinner& winner : *batch) VELK_TRY(push_reconciled(builder, std::move(winner)));
  }
  return std::move(builder).finish();
}

}  // namespace velk
