#include "storage/search_lsm/vector_delta_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/runtime/channel.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/search/vector/vector_v6_settings.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/delta_run_checks.h"
#include "storage/search_lsm/delta_run_merge_cursor.h"
#include "storage/search_lsm/search_index_objects.h"
#include "storage/search_lsm/vector_delta_source.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

// The one vector index of the basis named `name`.
StorageResult<VectorIndexDescriptor> catalog_entry(const Manifest& m, const std::string& name) {
  const VectorIndexDescriptor* found = nullptr;
  size_t n = 0;
  for (const VectorIndexDescriptor& d : m.vector_indexes) {
    if (d.name == name && n++ == 0) found = &d;
  }
  if (n != 1) {
    return std::unexpected(StorageError::precondition("vector DeltaRun catalog entry is missing or ambiguous"));
  }
  return *found;
}

// The signed live count the merged segment must carry.
StorageResult<int64_t> expected_live_delta(const PhysicalSearchLsmPlan& plan) {
  const SearchSegmentStats sum = VELK_TRY(sum_delta_run_statistics(plan));
  const auto* v = std::get_if<SearchSegmentStats::Vector>(&sum.value);
  const auto* d = v ? std::get_if<SearchStatCount::Delta>(&v->live_count.value) : nullptr;
  if (!d) return std::unexpected(inv("vector DeltaRun selected invalid signed statistics"));
  return d->value;
}

// The merged winners of one batch with their payloads rebuilt from the
// captured Nodes tables.
StorageResult<ReconciledVectorBatch> reconcile_batch(const Snapshot& captured, const VectorIndexDescriptor& index,
                                                     const std::vector<std::string>& filters,
                                                     std::vector<search_delta::SearchVersionRecord> winners) {
  std::vector<NodeId> ids;
  ids.reserve(winners.size());
  for (const auto& w : winners) ids.push_back(w.node_id);
  const auto nodes = VELK_TRY(captured.batch_lookup_nodes(ids));
  if (nodes.size() != ids.size()) {
    return std::unexpected(inv("vector DeltaRun point-read returned the wrong cardinality"));
  }
  ReconciledVectorBatch batch;
  batch.reserve(winners.size());
  for (size_t i = 0; i < winners.size(); ++i) {
    CapturedNodeView view;
    if (nodes[i]) view = CapturedNodeView{nodes[i]->has_label(index.label), &nodes[i]->properties};
    auto payload = VELK_TRY(captured_vector_membership(index, winners[i], filters, view));
    batch.push_back(ReconciledVectorWinner{std::move(winners[i]), std::move(payload)});
  }
  return batch;
}

}  // namespace

uint64_t vector_delta_run_batch_limit(uint64_t share, uint32_t dimension) {
  const uint64_t per_winner = 4 * uint64_t{dimension} + 512;
  return std::clamp<uint64_t>(share / 8 / per_winner, 1, 512);
}

StorageResult<PreparedSearchLsmOutput> compact_vector_delta_runs(PhysicalSearchLsmPlan plan,
                                                                 const CompactionContext& ctx,
                                                                 const CompactionBasis& basis,
                                                                 DeltaRunCounters* counters,
                                                                 VectorDeltaRunBuilder builder) {
  const auto started = std::chrono::steady_clock::now();
  const Manifest& manifest = basis.manifest();
  const SearchLsmState& state = plan.state;
  const VectorIndexDescriptor index = VELK_TRY(catalog_entry(manifest, state.index_name));
  std::vector<std::string> filters = native_filter_properties(manifest.schema.labels, index.label);

  const size_t first = std::min<uint64_t>(plan.start_segment, state.segments.size());
  const size_t selected = state.segments.size() - first;
  if (selected != plan.selected_descriptors.size()) {
    return std::unexpected(inv("vector DeltaRun segment/descriptor cardinality differs"));
  }
  uint64_t input_bytes = 0;
  std::vector<VectorDeltaRunSource> sources;
  sources.reserve(selected);
  for (size_t i = 0; i < selected; ++i) {
    sources.push_back(VELK_TRY(verify_vector_delta_source(state.segments[first + i], plan.selected_descriptors[i],
                                                          state, index, ctx.store, input_bytes)));
  }

  std::vector<search_delta::SearchVersionTable> tables;
  tables.reserve(sources.size());
  for (const auto& s : sources) tables.push_back(s.version_table);
  DeltaRunMergeCursor cursor = VELK_TRY(DeltaRunMergeCursor::open(std::move(tables)));
  uint64_t rows = 0;
  for (const SstDescriptor& d : plan.selected_descriptors) {
    if (__builtin_add_overflow(rows, d.row_count, &rows)) {
      return std::unexpected(inv("vector DeltaRun descriptor rows overflow"));
    }
  }
  if (rows != cursor.source_record_count()) {
    return std::unexpected(StorageError::corrupted("<search-delta-version-tables>",
                                                   "vector source version counts disagree with descriptors"));
  }
  const int64_t live_delta = VELK_TRY(expected_live_delta(plan));
  const vector_v6::BuildSettings settings = VELK_TRY(vector_v6::memory_budget());
  const auto share = VELK_TRY(index_build_memory_share(1));
  if (!share) return std::unexpected(inv("vector DeltaRun has no build memory share"));
  const uint64_t batch_limit = vector_delta_run_batch_limit(*share, index.dim);

  auto [sender, receiver] = runtime::bounded_channel<ReconciledVectorBatch>(2);
  const Uuid output_id = Uuid::new_v7();
  VectorDeltaRunBuild build{std::move(receiver), state,    index,  output_id, plan.selected_event_ranges,
                            filters,             settings, *share, live_delta};
  auto task = runtime::spawn_joinable(resolve_runtime(ctx.runtime), [builder, build = std::move(build)]() mutable {
    return builder(std::move(build));
  });

  // The walk's error; the builder is awaited whatever happens to it.
  auto walk = [&]() -> StorageResult<void> {
    const Snapshot captured = Snapshot::new_with_caches(std::make_shared<const ResolvedManifest>(basis.resolved),
                                                        MemtableMap{}, ctx.store);
    while (true) {
      auto winners = VELK_TRY(cursor.next_batch(batch_limit));
      if (winners.empty()) return {};
      auto batch = VELK_TRY(reconcile_batch(captured, index, filters, std::move(winners)));
      if (!sender.send(std::move(batch))) {
        return std::unexpected(
            StorageError::precondition("vector DeltaRun builder stopped before consuming all winners"));
      }
    }
  };
  auto walked = walk();
  sender.close();
  auto joined = task.join();

  if (!joined) return std::unexpected(inv(fmt::format("vector DeltaRun builder panicked: {}", joined.error())));
  if (!walked) return std::unexpected(std::move(walked).error());
  auto built = std::move(*joined);
  if (!built) return std::unexpected(std::move(built).error());
  if (!*built) return std::unexpected(inv("non-empty vector DeltaRun source merge produced no output artifact"));
  vector_v6::VectorV6Output& artifact = **built;
  if (cursor.touched_row_count() == 0 || cursor.touched_row_count() != artifact.statistics.mutation_count) {
    return std::unexpected(inv("vector DeltaRun output count disagrees with reconciled winners"));
  }

  const std::string file = paths::search_object_file_name(output_id, SearchLsmKind::Vector, index.name, "vg6");
  PreparedSearchLsmOutput out;
  out.descriptor = paths::search_segment_descriptor(
      SearchLsmKind::Vector, index.name, artifact.segment, 1, fmt::format("sst/level{}/{}", 1, file), artifact.length,
      artifact.min_node_id, artifact.max_node_id,
      paths::vector_segment_stats(index, artifact.segment.live_payload_count));
  out.segment = std::move(artifact.segment);
  out.object_file = std::move(artifact.file);
  out.object_len = artifact.length;
  out.plan = std::move(plan);
  if (counters) {
    *counters = DeltaRunCounters{input_bytes, cursor.source_record_count(), cursor.touched_row_count(), out.object_len,
                                 elapsed_millis(started)};
  }
  return out;
}

}  // namespace velk
