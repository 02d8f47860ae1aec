#pragma once

// Manifests with search LSM states for the catalog tests: a schema with the
// label Doc, a text index "docs" and a vector index "emb" on it, and a
// builder of one active state from an event layout.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/manifest/manifest.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/compaction_install.h"
#include "storage/search_lsm/delta_run_checks.h"
#include "storage/search_lsm/search_lsm_policy.h"

namespace velk::search_lsm_test {

inline Uuid id(std::uint64_t n) { return Uuid::from_u64_pair(0, n); }

// A compaction policy with the default thresholds.
inline SearchLsmPolicy policy(std::uint64_t compact = 6, std::uint64_t max = 8, bool force = false) {
  SearchLsmPolicy p;
  p.compact_segments = compact;
  p.max_segments = max;
  p.force_base_compaction = force;
  return p;
}

inline Manifest catalog_manifest() {
  Manifest m;
  LabelDef doc;
  doc.name = "Doc";
  PropertyDef title;
  title.name = "title";
  title.data_type = DataTypeKind::Utf8;
  title.indexed = true;
  doc.properties.push_back(title);
  m.schema.labels["Doc"] = doc;
  m.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"title"}});
  VectorIndexDescriptor v;
  v.name = "emb";
  v.label = "Doc";
  v.property = "vec";
  v.dim = 3;
  v.metric = VectorMetric::Cosine;
  v.r = 16;
  v.l_build = 32;
  v.alpha = 1.2f;
  m.vector_indexes.push_back(v);
  return m;
}

// The events one segment owns, its role and the counters it folds in.
struct SegmentSpec {
  std::vector<SearchEventRange> ranges;
  SearchSegmentRole role = SearchSegmentRole::Delta;
  std::int64_t docs = 1;  // documents (text) or live vectors (vector)
  std::int64_t len = 10;  // total length (text only)
};

struct CoverageSpec {
  std::vector<SearchEventRange> ranges;
  CoverageDisposition disposition{CoverageDisposition::Segment{}};
};

struct Layout {
  std::vector<SegmentSpec> segments;
  std::vector<SearchEventRange> proven_empty;
  std::vector<CoverageSpec> coverage;
  std::uint64_t next_event_seq = 0;
};

inline CoverageDisposition proven_empty() { return CoverageDisposition{CoverageDisposition::ProvenEmpty{1, 0x99}}; }

// Base [0,1), delta [1,2), proven-empty [2,3), one Nodes SST per event.
inline Layout default_layout() {
  Layout l;
  l.segments = {{{{0, 1}}, SearchSegmentRole::Base, 5, 50}, {{{1, 2}}, SearchSegmentRole::Delta, 1, 10}};
  l.proven_empty = {{2, 3}};
  l.coverage = {{{{0, 1}}}, {{{1, 2}}}, {{{2, 3}}, proven_empty()}};
  l.next_event_seq = 3;
  return l;
}

inline SearchStatCount stat_count(SearchSegmentRole role, std::int64_t v) {
  if (role == SearchSegmentRole::Base) return {SearchStatCount::Absolute{static_cast<std::uint64_t>(v)}};
  return {SearchStatCount::Signed{v}};
}

inline Uuid segment_id(size_t i) { return id(i < 16 ? 0xa0 + i : 0x1000 + i); }

// Segment i has SST id segment_id(i) and LSNs 10i+1..10i+10; Nodes SST j has id
// 0x10 + j and max LSN 10j + 10; the barrier is 0xba, the generation 0x6e.
// A vector state is named "emb", a text state "docs".
inline Manifest build_manifest(const Layout& l, SearchLsmKind kind = SearchLsmKind::Text) {
  Manifest m = catalog_manifest();
  SearchLsmState s;
  s.index_name = kind == SearchLsmKind::Text ? "docs" : "emb";
  s.kind = kind;
  s.generation_id = id(0x6e);
  s.status = SearchLsmStatus::Active;
  s.next_event_seq = l.next_event_seq;
  if (!l.segments.empty() && l.segments[0].role == SearchSegmentRole::Base) s.base_frontier = l.segments[0].ranges.back().end;
  for (size_t i = 0; i < l.segments.size(); ++i) {
    const SegmentSpec& spec = l.segments[i];
    SearchSegmentRef g;
    g.sst_id = segment_id(i);
    g.role = spec.role;
    g.format = kind == SearchLsmKind::Text ? SearchSegmentFormat::TextV4 : SearchSegmentFormat::VectorV6;
    g.event_ranges = spec.ranges;
    g.min_lsn = 10 * i + 1;
    g.max_lsn = 10 * i + 10;
    g.mutation_count = 3;
    g.live_payload_count = 2;
    g.suppress_count = 1;
    if (kind == SearchLsmKind::Text) {
      g.stats = SearchSegmentStats{
          SearchSegmentStats::Text{stat_count(spec.role, spec.docs), stat_count(spec.role, spec.len), 0}};
    } else {
      g.stats = SearchSegmentStats{SearchSegmentStats::Vector{stat_count(spec.role, spec.docs)}};
    }
    s.segments.push_back(g);

    SstDescriptor d;
    d.id = g.sst_id;
    d.kind = kind == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
    d.scope = s.index_name;
    d.level = 1;
    d.path = "sst/level1/seg" + std::to_string(i);
    d.min_lsn = g.min_lsn;
    d.max_lsn = g.max_lsn;
    d.row_count = 3;
    if (kind == SearchLsmKind::Text) {
      d.kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{}};
    } else {
      const VectorIndexDescriptor& v = m.vector_indexes[0];
      d.kind_specific = KindSpecificStats{KindSpecificStats::VectorGraph{v.dim, "cosine", 2, v.r, v.l_build, v.alpha, 0}};
    }
    m.ssts.push_back(d);
  }
  s.proven_empty_event_ranges = l.proven_empty;
  for (size_t j = 0; j < l.coverage.size(); ++j) {
    SstDescriptor n;
    n.id = id(0x10 + j);
    n.kind = SstKind::Nodes;
    n.scope = "Doc";
    n.path = "sst/level0/nodes" + std::to_string(j);
    n.min_lsn = 10 * j + 1;
    n.max_lsn = 10 * j + 10;
    m.ssts.push_back(n);
    s.coverage.push_back(SearchCoverage{n.id, n.max_lsn, l.coverage[j].ranges, l.coverage[j].disposition});
  }
  s.compat_barrier_sst_id = id(0xba);
  s.catalog_signature = *search_lsm_catalog_signature(m, kind, s.index_name);
  m.ssts.push_back(search_lsm::new_barrier_output(s, id(0xba), 0, "sst/level0/ba.slb", 500));
  m.search_lsm.push_back(s);
  return m;
}

// The output a merge or rebuild of `plan` would hand over: a text segment
// `output` bound to its descriptor at "sst/level1/merged", or (empty) a
// winner proof.
inline PreparedSearchLsmOutput prepared_output(const PhysicalSearchLsmPlan& plan, bool empty, const Uuid& output) {
  PreparedSearchLsmOutput out;
  out.plan = plan;
  if (empty) {
    out.empty_proof = 0x5eed;
    return out;
  }
  const bool delta = plan.selection == SearchLsmSelection::DeltaRun;
  SearchSegmentRef g;
  g.sst_id = output;
  g.role = delta ? SearchSegmentRole::Delta : SearchSegmentRole::Base;
  g.format = SearchSegmentFormat::TextV4;
  g.event_ranges = plan.selected_event_ranges;
  g.min_lsn = 1;
  g.max_lsn = 500;
  g.mutation_count = delta ? 4 : 3;
  g.live_payload_count = 3;
  g.suppress_count = delta ? 1 : 0;
  g.content_xxh3 = 77;
  g.stats = delta ? sum_delta_run_statistics(plan).value()
                  : SearchSegmentStats{SearchSegmentStats::Text{{SearchStatCount::Absolute{3}},
                                                                {SearchStatCount::Absolute{30}}, 0}};
  out.segment = g;
  out.descriptor = plan.selected_descriptors.back();
  out.descriptor.id = output;
  out.descriptor.path = "sst/level1/merged";
  out.descriptor.min_lsn = g.min_lsn;
  out.descriptor.max_lsn = g.max_lsn;
  out.descriptor.row_count = g.mutation_count;
  return out;
}

}  // namespace velk::search_lsm_test
