#include "storage/search_lsm/base_artifact.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/timestamp.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/delta_run_checks.h"
#include "storage/search_lsm/search_index_objects.h"

namespace velk {

namespace {

constexpr std::uint32_t kBaseLevel = 1;

SstKey key_of(const NodeId& id) {
  SstKey k;
  std::copy(id.bytes().begin(), id.bytes().end(), k.begin());
  return k;
}

// What every base descriptor shares; everything a Nodes table carries
// beyond keys and LSNs stays empty.
SstDescriptor base_descriptor(const SearchIndexCollector& c, const Uuid& id, std::string_view suffix) {
  SstDescriptor d;
  d.id = id;
  d.kind = c.plan.state.kind == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
  d.scope = c.index_name;
  d.level = kBaseLevel;
  d.path = fmt::format("sst/level{}/{}", kBaseLevel,
                       paths::search_object_file_name(id, c.plan.state.kind, c.index_name, suffix));
  d.created_at = timestamp::now();
  return d;
}

// No object: the output carries the digest of the winner stream instead.
PreparedSearchLsmOutput empty_output(SearchIndexCollector& c, std::chrono::steady_clock::time_point start,
                                     std::uint64_t input_bytes) {
  PreparedSearchLsmOutput out;
  out.empty_proof = c.digest.finish();
  out.descriptor.kind = c.plan.state.kind == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
  out.descriptor.scope = c.index_name;
  out.descriptor.level = kBaseLevel;
  out.statistics.input_bytes = input_bytes;
  out.statistics.elapsed_millis = elapsed_millis(start);
  out.plan = std::move(c.plan);
  return out;
}

StorageError text_binding_error() {
  return StorageError::invariant("FT4 Search-LSM base footer/count binding disagrees with its winner stream");
}
StorageError vector_count_error() {
  return StorageError::invariant("V5 Search-LSM base counts disagree with its winner stream");
}

StorageResult<PreparedSearchLsmOutput> finish_text(SearchIndexCollector& c, TextBaseCollector& t,
                                                   std::chrono::steady_clock::time_point start,
                                                   std::uint64_t input_bytes) {
  std::optional<text_v4::TextV4Artifact> artifact;
  if (t.from_delta) {
    // The merge fails before here whenever a winner disproved the delta.
    if (t.from_delta->disproved() || !t.from_delta->complete() || t.winner_rows != 0) {
      return std::unexpected(StorageError::invariant("text base from its delta finished unproven"));
    }
    t.winner_rows = t.from_delta->documents();
    t.token_count = t.from_delta->tokens();
    artifact = VELK_TRY(t.from_delta->write(c.plan.state, t.object_id, c.plan.selected_event_ranges));
  } else {
    artifact = VELK_TRY(std::move(t.builder).finish());
  }
  if (!artifact) {
    if (t.winner_rows != 0) {
      return std::unexpected(StorageError::invariant("FT4 Search-LSM builder lost non-empty winner input"));
    }
    return empty_output(c, start, input_bytes);
  }
  const SearchSegmentRef& seg = artifact->segment;
  if (seg.mutation_count != t.winner_rows || seg.live_payload_count != t.winner_rows || seg.suppress_count != 0 ||
      seg.sst_id != t.object_id) {
    return std::unexpected(text_binding_error());
  }
  PreparedSearchLsmOutput out;
  out.descriptor = base_descriptor(c, seg.sst_id, "ft4");
  out.descriptor.size_bytes = artifact->length;
  out.descriptor.row_count = t.winner_rows;
  out.descriptor.min_key = key_of(artifact->min_node_id);
  out.descriptor.max_key = key_of(artifact->max_node_id);
  out.descriptor.min_lsn = seg.min_lsn;
  out.descriptor.max_lsn = seg.max_lsn;
  out.descriptor.kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{t.winner_rows, 0, t.token_count}};
  out.segment = std::move(artifact->segment);
  out.object_len = artifact->length;
  out.object_file = std::move(artifact->file);
  SearchCompactionStatistics& s = out.statistics;
  s.input_bytes = input_bytes;
  s.output_bytes = artifact->length;
  s.input_rows = s.indexed_rows = s.output_rows = t.winner_rows;
  s.peak_memory_bytes = artifact->statistics.peak_logical_bytes;
  s.spool_bytes = artifact->statistics.run_bytes_written;
  s.reused_frames = artifact->statistics.reused_frames;
  s.base_from_delta = t.from_delta != nullptr;
  s.elapsed_millis = elapsed_millis(start);
  out.plan = std::move(c.plan);
  return out;
}

StorageResult<PreparedSearchLsmOutput> finish_vector(SearchIndexCollector& c, VectorBaseCollector& v,
                                                     std::chrono::steady_clock::time_point start,
                                                     std::uint64_t input_bytes) {
  const VectorBuildSettings settings = vector_build_settings_from_env();
  const VectorV5BuildParams params{settings.page_rows, settings.branch_factor, settings.page_zstd_level};
  const std::uint64_t rows = v.builder.row_count();
  auto built = VELK_TRY(VectorV5ExternalBuilder::finish(std::move(v.builder), v.descriptor, params));
  if (!built) {
    if (rows != 0) return std::unexpected(vector_count_error());
    return empty_output(c, start, input_bytes);
  }
  if (built->point_count != rows || built->stats.input_rows != rows) return std::unexpected(vector_count_error());

  std::uint64_t max_lsn = 0;
  for (const SearchCoverage& e : c.plan.state.coverage) max_lsn = std::max(max_lsn, e.node_sst_max_lsn);
  PreparedSearchLsmOutput out;
  SstDescriptor& d = out.descriptor;
  d = base_descriptor(c, Uuid::new_v7(), "vg");
  d.size_bytes = built->object_len;
  d.row_count = built->point_count;
  d.min_key = key_of(built->first_node_id);
  d.max_key = key_of(built->last_node_id);
  d.min_lsn = 0;
  d.max_lsn = max_lsn;
  d.kind_specific = KindSpecificStats{KindSpecificStats::VectorGraph{
      built->dimension, built->metric, built->point_count, built->r, built->l_build, built->alpha, built->root}};

  SearchSegmentRef seg;
  seg.sst_id = d.id;
  seg.role = SearchSegmentRole::Base;
  seg.payload = SearchSegmentPayload::Complete;
  seg.format = SearchSegmentFormat::VectorV5Base;
  seg.event_ranges = c.plan.selected_event_ranges;
  seg.min_lsn = d.min_lsn;
  seg.max_lsn = d.max_lsn;
  seg.mutation_count = seg.live_payload_count = rows;
  seg.content_xxh3 = legacy_base_segment_id(d, SearchSegmentFormat::VectorV5Base, c.filter_properties);
  seg.complete_filter_properties = c.filter_properties;
  seg.stats = SearchSegmentStats{SearchSegmentStats::Vector{SearchStatCount{SearchStatCount::Absolute{rows}}}};
  out.segment = std::move(seg);
  out.object_len = built->object_len;
  out.object_file = std::move(built->object);
  SearchCompactionStatistics& s = out.statistics;
  s.input_bytes = input_bytes;
  s.output_bytes = built->object_len;
  s.input_rows = s.indexed_rows = s.output_rows = rows;
  s.peak_memory_bytes = built->stats.peak_working_bytes;
  s.spool_bytes = built->stats.spool_bytes;
  s.elapsed_millis = elapsed_millis(start);
  out.plan = std::move(c.plan);
  return out;
}

}  // namespace

StorageResult<PreparedSearchLsmOutput> finish_search_index_collector(SearchIndexCollector collector,
                                                                     std::chrono::steady_clock::time_point start,
                                                                     std::uint64_t input_bytes) {
  if (auto* t = std::get_if<TextBaseCollector>(&collector.index)) return finish_text(collector, *t, start, input_bytes);
  return finish_vector(collector, std::get<VectorBaseCollector>(collector.index), start, input_bytes);
}

StorageResult<std::vector<PreparedSearchLsmOutput>> finish_search_index_collectors(
    std::vector<SearchIndexCollector> collectors, std::chrono::steady_clock::time_point start,
    std::uint64_t input_bytes) {
  std::vector<PreparedSearchLsmOutput> out;
  out.reserve(collectors.size());
  for (SearchIndexCollector& c : collectors) {
    out.push_back(VELK_TRY(finish_search_index_collector(std::move(c), start, input_bytes)));
  }
  return out;
}

}  // namespace velk
