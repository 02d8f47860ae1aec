#pragma once

// Vector segments for the search LSM kit: a vector v5 base adopted as it
// would be, and vector v6 deltas built from mutations of a logical corpus.

#include <map>
#include <optional>

#include "search_lsm/search_lsm_kit.h"
#include "search_vector/vector_v5_fixture.h"
#include "storage/search/spool_io.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/vector_v6_builder.h"

namespace velk::search_lsm::testing {

// NodeId -> vector of the live nodes.
using VectorCorpus = std::map<NodeId, std::vector<float>>;

inline VectorIndexDescriptor declare_vector_index(StoreKit& kit, uint32_t dim, VectorMetric metric,
                                                  std::vector<std::string> filters = {}) {
  VectorIndexDescriptor d;
  d.name = "emb";
  d.label = "Doc";
  d.property = "v";
  d.dim = dim;
  d.metric = metric;
  d.r = 16;
  d.l_build = 32;
  d.alpha = 1.2f;
  kit.manifest.vector_indexes.push_back(d);
  auto& label = kit.manifest.schema.labels["Doc"];
  label.name = "Doc";
  for (const auto& f : filters) {
    label.properties.push_back(PropertyDef{f, DataType(DataTypeKind::Utf8), false, false, true});
  }
  return d;
}

inline KindSpecificStats graph_stats(const VectorIndexDescriptor& d, uint64_t points) {
  KindSpecificStats::VectorGraph g;
  g.dim = d.dim;
  g.metric = vector_metric_name(d.metric);
  g.point_count = points;
  g.r = d.r;
  g.l_build = d.l_build;
  g.alpha = d.alpha;
  return KindSpecificStats{g};
}

// A vector v5 base of `rows` as adoption would describe it.
inline void add_vector_base(StoreKit& kit, SearchLsmState& state, VectorCorpus& corpus, const VectorIndexDescriptor& d,
                            const std::vector<test::V5Row>& rows, uint64_t lsn) {
  test::V5TempDir dir;
  test::V5Build build;
  build.settings.spool_dir = dir.path();
  build.params.target_rows_per_page = 16;
  build.params.branch_factor = 4;
  auto out = test::build_v5(rows, d.metric, build);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_TRUE(out->has_value());
  const std::string object = test::read_object(**out);
  for (const auto& r : rows) corpus[r.id] = r.v;

  SstDescriptor sst;
  sst.id = fresh_uuid();
  sst.kind = SstKind::VectorGraph;
  sst.scope = state.index_name;
  sst.path = kit.put(object);
  sst.size_bytes = object.size();
  sst.row_count = rows.size();
  sst.min_lsn = lsn;
  sst.max_lsn = lsn;
  sst.min_key = (*out)->first_node_id.bytes();
  sst.max_key = (*out)->last_node_id.bytes();
  sst.kind_specific = graph_stats(d, rows.size());

  SearchSegmentRef ref;
  ref.sst_id = sst.id;
  ref.role = SearchSegmentRole::Base;
  ref.format = SearchSegmentFormat::VectorV5Base;
  ref.event_ranges = {{0, 1}};
  ref.min_lsn = ref.max_lsn = lsn;
  ref.mutation_count = ref.live_payload_count = rows.size();
  ref.complete_filter_properties = native_filter_properties(kit.manifest.schema.labels, d.label);
  ref.content_xxh3 = legacy_base_segment_id(sst, ref.format, ref.complete_filter_properties);
  ref.stats.value = SearchSegmentStats::Vector{SearchStatCount{SearchStatCount::Absolute{rows.size()}}};
  kit.manifest.ssts.push_back(sst);
  state.segments.push_back(ref);
}

struct VectorChange {
  NodeId id;
  std::optional<std::vector<float>> after;  // nothing: the node leaves the index
  native_filter::FilterMap filters;
};

// A vector v6 delta at `lsn` applying `changes` (ascending ids) to `corpus`.
inline SearchSegmentRef add_vector_delta(StoreKit& kit, SearchLsmState& state, VectorCorpus& corpus,
                                         const VectorIndexDescriptor& d, std::vector<VectorChange> changes,
                                         uint64_t lsn, std::vector<std::string> filters = {}) {
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  bind_signature(kit, state);
  const uint64_t e = next_event(state);
  vector_v6::VectorSegmentIdentity identity{{{e, e + 1}}, std::move(filters), fresh_uuid()};
  auto builder = vector_v6::VectorV6ExternalBuilder::create(d, state, identity, vector_v6::BuildSettings{});
  EXPECT_TRUE(builder.has_value()) << builder.error().to_string();
  for (auto& c : changes) {
    std::optional<VectorPayload> before;
    if (auto it = corpus.find(c.id); it != corpus.end()) before = VectorPayload{it->second, {}};
    std::optional<VectorPayload> after;
    if (c.after) after = VectorPayload{*c.after, c.filters};
    auto pushed = builder->push({c.id, lsn, before, after});
    EXPECT_TRUE(pushed.has_value()) << pushed.error().to_string();
    if (c.after) {
      corpus[c.id] = *c.after;
    } else {
      corpus.erase(c.id);
    }
  }
  auto out = std::move(*builder).finish();
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->has_value());
  auto& o = **out;
  std::string object(o.length, '\0');
  EXPECT_TRUE(search::pread_exact(o.file.fd(), 0, {reinterpret_cast<uint8_t*>(object.data()), object.size()}));
  attach_segment(kit, state, o.segment, object, graph_stats(d, o.segment.live_payload_count));
  return o.segment;
}

// Exact k nearest over the logical corpus: best first, ties by NodeId.
inline std::vector<std::pair<NodeId, float>> brute_force_knn(const VectorCorpus& corpus, VectorMetric metric,
                                                            std::span<const float> query, size_t k) {
  std::vector<std::pair<NodeId, float>> all;
  for (const auto& [id, v] : corpus) {
    all.emplace_back(id, static_cast<float>(vector_metric_score(static_cast<uint32_t>(metric), v, query)));
  }
  const bool lower = metric == VectorMetric::Euclidean;
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return lower ? a.second < b.second : a.second > b.second;
    return a.first < b.first;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

}  // namespace velk::search_lsm::testing
