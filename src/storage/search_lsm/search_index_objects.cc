#include "storage/search_lsm/search_index_objects.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/timestamp.h"

#include "storage/store/paths.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/store/store_handle.h"

namespace velk::paths {

std::string search_object_file_name(const Uuid& id, SearchLsmKind kind, std::string_view index_name,
                                    std::string_view suffix) {
  std::string hex;
  hex.reserve(32);
  for (std::uint8_t b : id.bytes()) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return table_file_name(hex, kind == SearchLsmKind::Text ? "text-index" : "vector-graph",
                         object_name_part(index_name), suffix);
}

SstDescriptor search_segment_descriptor(SearchLsmKind kind, std::string_view index_name,
                                        const SearchSegmentRef& segment, std::uint32_t level, std::string path,
                                        std::uint64_t size, const NodeId& min_id, const NodeId& max_id,
                                        KindSpecificStats kind_specific) {
  SstDescriptor d;
  d.id = segment.sst_id;
  d.kind = kind == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
  d.scope = std::string(index_name);
  d.level = level;
  d.path = std::move(path);
  d.size_bytes = size;
  d.created_at = timestamp::now();
  d.row_count = segment.mutation_count;
  std::copy(min_id.bytes().begin(), min_id.bytes().end(), d.min_key.begin());
  std::copy(max_id.bytes().begin(), max_id.bytes().end(), d.max_key.begin());
  d.min_lsn = segment.min_lsn;
  d.max_lsn = segment.max_lsn;
  d.kind_specific = std::move(kind_specific);
  return d;
}

KindSpecificStats vector_segment_stats(const VectorIndexDescriptor& v, std::uint64_t live_rows) {
  return KindSpecificStats{
      KindSpecificStats::VectorGraph{v.dim, vector_metric_name(v.metric), live_rows, v.r, v.l_build, v.alpha, 0}};
}

StorageResult<void> search_index_objects(SearchLsmState state, std::uint64_t start, std::uint64_t end,
                                         CoverageDisposition disposition, const SstDescriptor& node_sst,
                                         const StoreHandle& store, SearchIndexObjectsOutput& out) {
  state.next_event_seq = end;
  SearchCoverage cov;
  cov.node_sst_id = node_sst.id;
  cov.node_sst_max_lsn = node_sst.max_lsn;
  cov.event_ranges.push_back(SearchEventRange{start, end});
  cov.disposition = std::move(disposition);
  state.coverage.push_back(std::move(cov));
  if (state.compat_barrier_sst_id) out.retired_sst_ids.insert(*state.compat_barrier_sst_id);

  const Uuid id = Uuid::new_v7();
  state.compat_barrier_sst_id = id;
  auto bytes = search_lsm::encode_barrier_record(state);
  if (!bytes) {
    return std::unexpected(
        StorageError::invariant(fmt::format("search barrier encode failed: {}", bytes.error().to_string())));
  }

  const std::string file = search_object_file_name(id, state.kind, state.index_name, "slb");
  const std::string level_dir = fmt::format("level{}", 0);
  ObjectPath path = join(store, {"sst", level_dir, file});
  std::string relative = fmt::format("sst/level{}/{}", 0, file);

  const std::uint64_t length = bytes->size();
  SstDescriptor desc = search_lsm::new_barrier_output(state, id, 0, std::move(relative), length);
  out.uploads.push_back({std::move(path), std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))});
  out.new_ssts.push_back(std::move(desc));
  out.states.push_back(state);
  return {};
}

}  // namespace velk::paths
