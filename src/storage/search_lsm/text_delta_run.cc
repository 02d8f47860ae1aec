#include "storage/search_lsm/text_delta_run.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/runtime/channel.h"
#include "core/timestamp.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/memtable/memtable.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/delta_run_checks.h"
#include "storage/search_lsm/search_index_objects.h"
#include "storage/search_lsm/text_delta_run_build.h"
#include "storage/search_lsm/text_delta_source.h"
#include "storage/search_lsm/text_term_merge.h"
#include "storage/search_lsm/text_winner_payloads.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

constexpr std::uint64_t kBytesPerWinner = 524288;
constexpr std::uint64_t kMaxWinnerBatch = 512;
constexpr std::uint64_t kTermBatch = 512;
constexpr std::uint32_t kOutputLevel = 1;

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

// What the walk needs besides the channel.
struct Walk {
  DeltaRunMergeCursor& cursor;
  TextTermMerge& terms;
  const Snapshot& captured;
  const TextIndexDescriptor& descriptor;
  const std::vector<std::string>& filters;
  std::uint64_t batch_limit = 1;
  std::uint64_t live_tokens = 0;
};

// Winners first, then term statistics, each batch sent as soon as it is
// ready; a closed channel means the builder stopped.
StorageResult<void> walk(Walk& w, runtime::Sender<TextDeltaRunMessage>& tx) {
  for (;;) {
    auto winners = VELK_TRY(w.cursor.next_batch(w.batch_limit));
    if (winners.empty()) break;
    std::vector<NodeId> ids;
    ids.reserve(winners.size());
    for (const auto& r : winners) ids.push_back(r.node_id);
    auto nodes = VELK_TRY(w.captured.batch_lookup_nodes(ids));
    if (nodes.size() != ids.size()) return std::unexpected(inv("text DeltaRun point-read returned the wrong cardinality"));
    auto batch = VELK_TRY(text_winner_payloads(winners, nodes, w.descriptor, w.filters, w.live_tokens));
    if (!tx.send(TextDeltaRunMessage(std::move(batch)))) {
      return std::unexpected(StorageError::precondition("text DeltaRun builder stopped before consuming all winners"));
    }
  }
  for (;;) {
    auto batch = VELK_TRY(w.terms.next_batch(kTermBatch));
    if (batch.empty()) break;
    if (!tx.send(TextDeltaRunMessage(std::move(batch)))) {
      return std::unexpected(
          StorageError::precondition("text DeltaRun builder stopped before consuming all term statistics"));
    }
  }
  return {};
}

StorageResult<text_v4::TextV4ReconciledStatistics> expected_statistics(const PhysicalSearchLsmPlan& plan) {
  const SearchSegmentStats sum = VELK_TRY(sum_delta_run_statistics(plan));
  const auto* t = std::get_if<SearchSegmentStats::Text>(&sum.value);
  const auto* docs = t ? std::get_if<SearchStatCount::Delta>(&t->doc_count.value) : nullptr;
  const auto* len = t ? std::get_if<SearchStatCount::Delta>(&t->total_len.value) : nullptr;
  if (!docs || !len || t->term_df_violation_count != 0) {
    return std::unexpected(inv("text DeltaRun selected invalid signed statistics"));
  }
  return text_v4::TextV4ReconciledStatistics{docs->value, len->value};
}

}  // namespace

std::uint64_t text_delta_run_batch_limit(std::uint64_t memory_share) {
  return std::clamp<std::uint64_t>(memory_share / kBytesPerWinner, 1, kMaxWinnerBatch);
}

StorageResult<PreparedSearchLsmOutput> compact_text_delta_runs(PhysicalSearchLsmPlan plan, const CompactionContext& ctx,
                                                               const CompactionBasis& basis,
                                                               DeltaRunCounters* counters,
                                                               TextDeltaRunBuilder builder_body) {
  const auto start = std::chrono::steady_clock::now();
  const Manifest& manifest = basis.manifest();
  const SearchLsmState& state = plan.state;

  // Catalog and selection.
  const TextIndexDescriptor* descriptor = nullptr;
  std::size_t matches = 0;
  for (const auto& d : manifest.text_indexes) {
    if (d.name == state.index_name && matches++ == 0) descriptor = &d;
  }
  if (state.kind != SearchLsmKind::Text || matches != 1) {
    return std::unexpected(StorageError::precondition("text DeltaRun catalog entry is missing or ambiguous"));
  }
  const std::vector<std::string> filters = native_filter_properties(manifest.schema.labels, descriptor->label);
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(plan.start_segment, state.segments.size()));
  if (state.segments.size() - first != plan.selected_descriptors.size()) {
    return std::unexpected(inv("text DeltaRun segment/descriptor cardinality differs"));
  }

  // Sources, verified one after another.
  DeltaRunCounters counted;
  std::vector<TextDeltaRunSource> sources;
  sources.reserve(plan.selected_descriptors.size());
  for (std::size_t i = 0; i < plan.selected_descriptors.size(); ++i) {
    sources.push_back(VELK_TRY(verify_text_delta_source(state, state.segments[first + i], plan.selected_descriptors[i],
                                                        ctx.store, counted.input_bytes)));
  }

  std::vector<search_delta::SearchVersionTable> tables;
  std::vector<std::shared_ptr<const text_v4::TextV4Segment>> objects;
  for (const auto& s : sources) {
    tables.push_back(s.versions);
    objects.push_back(s.object);
  }
  auto cursor = VELK_TRY(DeltaRunMergeCursor::open(std::move(tables)));
  auto terms = VELK_TRY(TextTermMerge::open(std::move(objects)));

  std::uint64_t rows = 0;
  for (const auto& d : plan.selected_descriptors) {
    if (__builtin_add_overflow(rows, d.row_count, &rows)) return std::unexpected(inv("text DeltaRun descriptor rows overflow"));
  }
  if (rows != cursor.source_record_count()) {
    return std::unexpected(StorageError::corrupted("<search-delta-version-tables>",
                                                   "text source version counts disagree with descriptors"));
  }
  counted.source_version_records = rows;
  const auto expected = VELK_TRY(expected_statistics(plan));

  auto settings = VELK_TRY(search::IndexBuildConfig::from_env(256, 128, 3));
  const auto share = VELK_TRY(index_build_memory_share(1));
  if (!share) return std::unexpected(inv("text DeltaRun has no build memory share"));
  settings.memory_budget_bytes = *share;

  // The builder, fed through a channel of two batches.
  auto [tx, rx] = runtime::bounded_channel<TextDeltaRunMessage>(2);
  TextDeltaRunBuild build{state, text_v4::TextV4BuildContext{plan.selected_event_ranges, filters, Uuid::new_v7()},
                          std::move(settings), expected};
  if (!builder_body) builder_body = build_text_delta_run_blocking;
  auto builder = runtime::spawn_joinable(
      resolve_runtime(ctx.runtime),
      [body = std::move(builder_body), rx = std::move(rx), build = std::move(build)]() mutable {
        return body(std::move(rx), std::move(build));
      });

  // Payloads come from the captured Nodes tables alone.
  const MemtableMap no_memtable;
  const Snapshot captured =
      Snapshot::new_with_caches(std::make_shared<const ResolvedManifest>(basis.resolved), no_memtable, ctx.store);
  Walk w{cursor, terms, captured, *descriptor, filters, text_delta_run_batch_limit(*share)};
  auto walked = walk(w, tx);
  tx.close();
  auto joined = builder.join();

  if (!joined) return std::unexpected(inv(fmt::format("text DeltaRun builder panicked: {}", joined.error())));
  if (!walked) return std::unexpected(std::move(walked).error());
  auto built = std::move(*joined);
  if (!built) return std::unexpected(std::move(built).error());
  if (!*built) return std::unexpected(inv("non-empty text DeltaRun source merge produced no output artifact"));
  text_v4::TextV4Artifact artifact = std::move(**built);
  if (cursor.touched_row_count() == 0 || cursor.touched_row_count() != artifact.segment.mutation_count) {
    return std::unexpected(inv("text DeltaRun output count disagrees with reconciled winners"));
  }

  const SearchSegmentRef& segment = artifact.segment;
  SstDescriptor d = paths::search_segment_descriptor(
      SearchLsmKind::Text, state.index_name, segment, kOutputLevel,
      fmt::format("sst/level{}/{}", kOutputLevel,
                  paths::search_object_file_name(segment.sst_id, SearchLsmKind::Text, state.index_name, "ft4")),
      artifact.length, artifact.min_node_id, artifact.max_node_id,
      KindSpecificStats{KindSpecificStats::TextIndex{segment.live_payload_count, 0, w.live_tokens}});

  counted.reconciled_winners = cursor.touched_row_count();
  counted.output_bytes = artifact.length;
  counted.elapsed_millis = elapsed_millis(start);
  if (counters) *counters = counted;

  PreparedSearchLsmOutput out;
  out.plan = std::move(plan);
  out.segment = std::move(artifact.segment);
  out.descriptor = std::move(d);
  out.object_len = artifact.length;
  out.object_file = std::move(artifact.file);
  return out;
}

}  // namespace velk
