#include "storage/search_lsm/compaction_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "state_kit.h"
#include "storage/search_lsm/state_validation.h"

namespace velk {
namespace {

using namespace search_lsm_test;

// Segment i owns event i; optional proven-empty events follow; one Nodes SST
// per event.
Layout chain(size_t deltas, bool base, size_t empty_events = 0) {
  Layout l;
  size_t e = 0;
  if (base) {
    l.segments.push_back({{{e, e + 1}}, SearchSegmentRole::Base, 5, 50});
    l.coverage.push_back({{{e, e + 1}}});
    ++e;
  }
  for (size_t i = 0; i < deltas; ++i, ++e) {
    l.segments.push_back({{{e, e + 1}}, SearchSegmentRole::Delta, 1, 10});
    l.coverage.push_back({{{e, e + 1}}});
  }
  for (size_t i = 0; i < empty_events; ++i, ++e) {
    l.proven_empty.push_back({e, e + 1});
    l.coverage.push_back({{{e, e + 1}}, search_lsm_test::proven_empty()});
  }
  l.next_event_seq = e;
  return l;
}

struct PlanCase {
  const char* what;
  Manifest manifest;
  SearchLsmPolicy policy;
  // nullopt: no plan.
  std::optional<SearchLsmSelection> selection;
  uint64_t start_segment = 0;
  std::vector<SearchEventRange> ranges;
};

Manifest shadow_single() {
  Manifest m = build_manifest(chain(0, true));
  m.search_lsm[0].segments[0].payload = SearchSegmentPayload::ShadowOnly;
  return m;
}

TEST(SearchLsmPlanner, SelectionTable) {
  const std::vector<PlanCase> cases = {
      {"base + 5 deltas: too few deltas", build_manifest(chain(5, true)), policy(), std::nullopt, 0, {}},
      {"base + 6 deltas", build_manifest(chain(6, true)), policy(), SearchLsmSelection::DeltaRun, 1, {{1, 7}}},
      {"base + 7 deltas at the cap", build_manifest(chain(7, true)), policy(), SearchLsmSelection::DeltaRun, 2, {{2, 8}}},
      {"compact 2, 8 segments", build_manifest(chain(7, true)), policy(2), SearchLsmSelection::DeltaRun, 6, {{6, 8}}},
      {"compact 2, 9 segments over the cap", build_manifest(chain(8, true)), policy(2), SearchLsmSelection::BasePrefix, 0,
       {{0, 9}}},
      {"8 deltas without base", build_manifest(chain(8, false)), policy(), SearchLsmSelection::DeltaRun, 2, {{2, 8}}},
      {"at the cap with too few deltas", build_manifest(chain(7, true)), policy(8, 8), SearchLsmSelection::BasePrefix, 0,
       {{0, 8}}},
      {"shadow-only single segment", shadow_single(), policy(), SearchLsmSelection::BasePrefix, 0, {{0, 1}}},
      {"base only, forced, nothing proven empty", build_manifest(chain(0, true)), policy(6, 8, true), std::nullopt, 0, {}},
      {"base only, forced, proven-empty tail", build_manifest(chain(0, true, 2)), policy(6, 8, true),
       SearchLsmSelection::BasePrefix, 0, {{0, 3}}},
      {"forced with deltas", build_manifest(chain(2, true, 1)), policy(6, 8, true), SearchLsmSelection::BasePrefix, 0,
       {{0, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(validate_search_lsm_states(c.manifest).has_value())
        << validate_search_lsm_states(c.manifest).error().to_string();
    auto plans = plan_search_lsm_compaction(c.manifest, c.policy);
    ASSERT_TRUE(plans.has_value()) << plans.error().to_string();
    if (!c.selection) {
      EXPECT_TRUE(plans->empty());
      continue;
    }
    ASSERT_EQ(plans->size(), 1u);
    const PhysicalSearchLsmPlan& p = (*plans)[0];
    const SearchLsmState& s = c.manifest.search_lsm[0];
    EXPECT_EQ(p.selection, *c.selection);
    EXPECT_EQ(p.start_segment, c.start_segment);
    EXPECT_EQ(p.selected_event_ranges, c.ranges);
    EXPECT_EQ(p.state, s);
    EXPECT_EQ(p.max_segments, c.policy.max_segments);
    EXPECT_EQ(p.coverage_digest, nodes_rewrite_coverage_digest(s.coverage).value());
    ASSERT_EQ(p.start_segment + p.selected_descriptors.size(), s.segments.size());
    for (size_t i = 0; i < p.selected_descriptors.size(); ++i) {
      EXPECT_EQ(p.selected_descriptors[i].id, s.segments[p.start_segment + i].sst_id);
      EXPECT_EQ(p.selected_descriptors[i].scope, s.index_name);
    }
  }
}

// Two active states, the text one first in the manifest: the vector plan
// still comes first.
TEST(SearchLsmPlanner, PlansVectorBeforeTextAndSkipsBuilding) {
  Manifest m = build_manifest(chain(6, true));
  Manifest v = build_manifest(chain(6, true), SearchLsmKind::Vector);
  SearchLsmState vs = v.search_lsm[0];
  for (size_t i = 0; i < vs.segments.size(); ++i) {
    const Uuid fresh = id(0x5000 + i);
    for (SstDescriptor d : v.ssts) {
      if (d.id != vs.segments[i].sst_id) continue;
      d.id = fresh;
      m.ssts.push_back(d);
    }
    vs.segments[i].sst_id = fresh;
  }
  vs.compat_barrier_sst_id = id(0xbb);
  m.ssts.push_back(search_lsm::new_barrier_output(vs, id(0xbb), 0, "sst/level0/bb.slb", 500));
  m.search_lsm.push_back(vs);
  ASSERT_TRUE(validate_search_lsm_states(m).has_value()) << validate_search_lsm_states(m).error().to_string();

  auto plans = plan_search_lsm_compaction(m, policy()).value();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].state.index_name, "emb");
  EXPECT_EQ(plans[1].state.index_name, "docs");

  m.search_lsm[0].status = SearchLsmStatus::Building;
  m.search_lsm[0].compat_barrier_sst_id.reset();
  m.ssts.erase(std::remove_if(m.ssts.begin(), m.ssts.end(), [](const SstDescriptor& d) { return d.id == id(0xba); }),
               m.ssts.end());
  ASSERT_TRUE(validate_search_lsm_states(m).has_value()) << validate_search_lsm_states(m).error().to_string();
  plans = plan_search_lsm_compaction(m, policy()).value();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].state.index_name, "emb");
}

TEST(SearchLsmPlanner, Refusals) {
  const Manifest good = build_manifest(chain(6, true));
  struct Case {
    const char* what;
    Manifest manifest;
    SearchLsmPolicy policy;
    StorageError::Kind kind;
    std::string text;
  };
  Manifest missing = good;
  std::erase_if(missing.ssts, [&](const SstDescriptor& d) { return d.id == segment_id(3); });
  Manifest duplicate = good;
  duplicate.search_lsm[0].segments[3].sst_id = segment_id(2);
  const std::vector<Case> cases = {
      {"compact below 2", good, policy(1), StorageError::Kind::Precondition,
       "precondition failed: Search-LSM compaction policy has invalid segment bounds"},
      {"compact above max", good, policy(9, 8), StorageError::Kind::Precondition,
       "precondition failed: Search-LSM compaction policy has invalid segment bounds"},
      {"max above 32", good, policy(6, 33), StorageError::Kind::Precondition,
       "precondition failed: Search-LSM compaction policy has invalid segment bounds"},
      {"missing segment descriptor", missing, policy(), StorageError::Kind::Precondition,
       "precondition failed: cannot plan physical Search-LSM compaction from invalid state: search LSM invariant"},
      {"two segments of one object", duplicate, policy(), StorageError::Kind::Precondition,
       "precondition failed: cannot plan physical Search-LSM compaction from invalid state: search LSM invariant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = plan_search_lsm_compaction(c.manifest, c.policy);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_TRUE(got.error().to_string().starts_with(c.text)) << got.error().to_string();
  }
  SearchLsmPolicy zero_bytes = policy();
  zero_bytes.base_compact_bytes = 0;
  EXPECT_FALSE(plan_search_lsm_compaction(good, zero_bytes).has_value());
}

// The planner's own checks behind the state validation, on states that a
// validated manifest cannot carry.
TEST(SearchLsmPlanner, BaseCompactionAssessment) {
  const Manifest m = build_manifest(chain(1, true));
  const SearchLsmState base_state = m.search_lsm[0];
  std::vector<SstDescriptor> ds(base_state.segments.size());

  struct Case {
    const char* what;
    std::vector<std::pair<std::optional<uint64_t>, std::optional<int64_t>>> figures;  // absolute or delta live
    uint64_t delta_mutations;                                                          // spread over the deltas
    std::optional<bool> due;                                                           // nullopt: error
    std::string error;
  };
  using F = std::pair<std::optional<uint64_t>, std::optional<int64_t>>;
  const std::vector<Case> cases = {
      {"live 0, one mutation", {F{std::nullopt, 0}}, 1, false, ""},
      {"live 0, eight mutations", {F{std::nullopt, 0}}, 8, true, ""},
      {"no mutations", {F{10, std::nullopt}, F{std::nullopt, 5}}, 0, false, ""},
      {"negative live", {F{10, std::nullopt}, F{std::nullopt, -4}, F{std::nullopt, -7}}, 3, std::nullopt,
       "invariant violation: Search-LSM live statistics become negative"},
      // 10, -4, restart at 3, -2: live 1, so 8 mutations are due and 7 not.
      {"absolute restarts, 7", {F{10, std::nullopt}, F{std::nullopt, -4}, F{3, std::nullopt}, F{std::nullopt, -2}}, 7,
       false, ""},
      {"absolute restarts, 8", {F{10, std::nullopt}, F{std::nullopt, -4}, F{3, std::nullopt}, F{std::nullopt, -2}}, 8,
       true, ""},
      {"overflowing live",
       {F{UINT64_MAX, std::nullopt}, F{std::nullopt, 1}},
       1,
       std::nullopt,
       "invariant violation: Search-LSM live statistics overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SearchLsmState s = base_state;
    s.segments.clear();
    size_t deltas = 0;
    for (const auto& f : c.figures) deltas += f.second.has_value();
    size_t given = 0;
    for (const auto& [abs, delta] : c.figures) {
      SearchSegmentRef g;
      g.role = delta ? SearchSegmentRole::Delta : SearchSegmentRole::Base;
      const SearchStatCount live = abs ? SearchStatCount{SearchStatCount::Absolute{*abs}}
                                       : SearchStatCount{SearchStatCount::Delta{*delta}};
      g.stats = SearchSegmentStats{SearchSegmentStats::Vector{live}};
      if (delta) g.mutation_count = ++given == deltas ? c.delta_mutations - (deltas - 1) * (c.delta_mutations / deltas)
                                                      : c.delta_mutations / deltas;
      s.segments.push_back(g);
    }
    std::vector<SstDescriptor> descs(s.segments.size());
    auto got = assess_base_compaction(s, descs, policy());
    if (c.due) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.due);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }

  // Bytes: reaching the threshold is due before the statistics are read.
  SearchLsmState s = base_state;
  s.segments[1].stats = SearchSegmentStats{};
  std::vector<SstDescriptor> descs(2);
  descs[1].size_bytes = 100;
  SearchLsmPolicy p = policy();
  p.base_compact_bytes = 100;
  EXPECT_TRUE(assess_base_compaction(s, descs, p).value());
  p.base_compact_bytes = 101;
  auto unknown = assess_base_compaction(s, descs, p);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "invariant violation: active Search-LSM segment has unknown statistics");
  descs[0].size_bytes = UINT64_MAX;  // a base's bytes are not counted
  s.segments.push_back(s.segments[1]);
  descs.push_back(descs[1]);
  descs[2].size_bytes = UINT64_MAX;
  EXPECT_EQ(assess_base_compaction(s, descs, p).error().to_string(),
            "invariant violation: Search-LSM delta byte count overflows");
}

TEST(SearchLsmPlanner, NormaliseEventRanges) {
  using R = std::vector<SearchEventRange>;
  EXPECT_EQ(normalise_event_ranges(R{{5, 9}, {0, 5}}).value(), (R{{0, 9}}));
  EXPECT_EQ(normalise_event_ranges(R{{0, 4}, {4, 9}, {9, 12}}).value(), (R{{0, 12}}));
  EXPECT_EQ(normalise_event_ranges(R{{8, 10}, {0, 4}, {2, 3}, {5, 6}}).value(), (R{{0, 4}, {5, 6}, {8, 10}}));
  EXPECT_EQ(normalise_event_ranges(R{{0, 12}, {3, 4}}).value(), (R{{0, 12}}));
  for (const R& bad : {R{}, R{{3, 3}}, R{{0, 2}, {5, 4}}}) {
    auto got = normalise_event_ranges(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "invariant violation: Search-LSM compaction prefix has no valid event ownership");
  }
}

TEST(SearchLsmPlanner, CoverageDigest) {
  byte_codec::ByteWriter w;
  w.raw(std::string_view("VelkDB/NodesCoverageLogicalRewrite/v1"));
  w.u64(0);
  EXPECT_EQ(nodes_rewrite_coverage_digest({}).value(), checksum::xxh3_64_nonzero(w.data()));

  const SearchCoverage a{id(2), 20, {{0, 3}, {5, 6}}, CoverageDisposition{CoverageDisposition::Segment{}}};
  const SearchCoverage b{id(1), 10, {{3, 5}}, CoverageDisposition{CoverageDisposition::ProvenEmpty{1, 7}}};
  const SearchCoverage c{id(3), 30, {}, CoverageDisposition{CoverageDisposition::LogicalRewrite{9}}};
  const uint64_t abc = nodes_rewrite_coverage_digest(std::vector{a, b, c}).value();
  EXPECT_EQ(nodes_rewrite_coverage_digest(std::vector{c, a, b}).value(), abc);

  // Every field takes part.
  SearchCoverage changed = b;
  changed.node_sst_max_lsn = 11;
  EXPECT_NE(nodes_rewrite_coverage_digest(std::vector{a, changed, c}).value(), abc);
  changed = b;
  changed.disposition = CoverageDisposition{CoverageDisposition::ProvenEmpty{2, 7}};
  EXPECT_NE(nodes_rewrite_coverage_digest(std::vector{a, changed, c}).value(), abc);
  changed = a;
  changed.event_ranges = {{0, 3}, {5, 7}};
  EXPECT_NE(nodes_rewrite_coverage_digest(std::vector{changed, b, c}).value(), abc);

  const std::vector<std::pair<SearchCoverage, std::string>> bad = {
      {{id(1), 1, {{4, 4}}, CoverageDisposition{CoverageDisposition::Segment{}}},
       "invariant violation: Nodes rewrite input coverage contains an invalid event range"},
      {{id(1), 1, {}, CoverageDisposition{CoverageDisposition::ProvenEmpty{0, 7}}},
       "invariant violation: Nodes rewrite input has invalid ProvenEmpty coverage"},
      {{id(1), 1, {}, CoverageDisposition{CoverageDisposition::ProvenEmpty{1, 0}}},
       "invariant violation: Nodes rewrite input has invalid ProvenEmpty coverage"},
      {{id(1), 1, {}, CoverageDisposition{CoverageDisposition::LogicalRewrite{0}}},
       "invariant violation: Nodes rewrite input has a zero coverage digest"},
      {{id(1), 1, {}, CoverageDisposition{CoverageDisposition::Unknown{}}},
       "invariant violation: Nodes rewrite input has unknown coverage disposition"},
  };
  for (const auto& [entry, text] : bad) {
    auto got = nodes_rewrite_coverage_digest(std::vector{a, entry});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), text);
  }
}

TEST(SearchLsmPlanner, RebuildNeeded) {
  // An active, valid state for each declared index: nothing to do.
  Manifest both = build_manifest(chain(1, true));
  both.vector_indexes.clear();
  EXPECT_FALSE(search_lsm_rebuild_needed(both));

  Manifest building = both;
  building.search_lsm[0].status = SearchLsmStatus::Building;
  EXPECT_TRUE(search_lsm_rebuild_needed(building));

  Manifest twice = both;
  twice.search_lsm.push_back(twice.search_lsm[0]);
  EXPECT_TRUE(search_lsm_rebuild_needed(twice));

  Manifest invalid = both;
  invalid.search_lsm[0].next_event_seq = 1;  // segments own events past the frontier
  ASSERT_FALSE(validate_search_lsm_states(invalid).has_value());
  EXPECT_TRUE(search_lsm_rebuild_needed(invalid));

  // No state: a build record at the Nodes frontier with the current
  // signature excuses the index; an older or foreign record does not.
  Manifest none = both;
  none.search_lsm.clear();
  std::erase_if(none.ssts, [](const SstDescriptor& d) { return d.kind != SstKind::Nodes; });
  uint64_t frontier = 0;
  for (const SstDescriptor& d : none.ssts) frontier = std::max(frontier, d.max_lsn);
  const TextIndexDescriptor& t = none.text_indexes[0];
  EXPECT_TRUE(search_lsm_rebuild_needed(none));
  Manifest recorded = none;
  recorded.search_index_builds.push_back({SstKind::TextIndex, "docs", text_catalog_signature(t), frontier});
  EXPECT_FALSE(search_lsm_rebuild_needed(recorded));
  recorded.search_index_builds[0].max_node_lsn = frontier - 1;
  EXPECT_TRUE(search_lsm_rebuild_needed(recorded));
  recorded.search_index_builds[0] = {SstKind::VectorGraph, "docs", text_catalog_signature(t), frontier};
  EXPECT_TRUE(search_lsm_rebuild_needed(recorded));
  recorded.search_index_builds[0] = {SstKind::TextIndex, "docs", "search-lsm-v1:other", frontier};
  EXPECT_TRUE(search_lsm_rebuild_needed(recorded));

  // A current whole-corpus artifact: one index object reaching the frontier
  // and a build record naming the declaration.
  Manifest legacy = none;
  SstDescriptor art;
  art.id = id(0x77);
  art.kind = SstKind::TextIndex;
  art.scope = "docs";
  art.path = "sst/level0/docs.ft";
  art.max_lsn = frontier;
  legacy.ssts.push_back(art);
  legacy.search_index_builds.push_back({SstKind::TextIndex, "docs", text_catalog_descriptor_json(t), frontier});
  EXPECT_FALSE(search_lsm_rebuild_needed(legacy));
  legacy.ssts.back().max_lsn = frontier - 1;
  EXPECT_TRUE(search_lsm_rebuild_needed(legacy));
  legacy.ssts.back().max_lsn = frontier;
  legacy.ssts.push_back(art);
  legacy.ssts.back().id = id(0x78);
  EXPECT_TRUE(search_lsm_rebuild_needed(legacy));
}

}  // namespace
}  // namespace velk
