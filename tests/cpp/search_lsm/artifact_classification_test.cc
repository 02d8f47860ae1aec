#include "storage/search_lsm/artifact_classification.h"

#include <gtest/gtest.h>

#include "state_kit.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/memtable/memtable.h"
#include "storage/search_lsm/legacy_adoption.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"

namespace velk {
namespace {

using namespace search_lsm_test;
using namespace search_artifacts;

std::string shape(const SearchIndexArtifacts& a) {
  if (auto* l = std::get_if<LegacySst>(&a)) return "legacy-sst " + l->sst_id.to_string();
  if (auto* b = std::get_if<LegacyBase>(&a)) return "legacy-base " + b->base_sst_id.to_string() + " " + b->barrier_id.to_string();
  if (auto* s = std::get_if<Segments>(&a)) return "segments " + std::to_string(s->state.segments.size()) + " " + s->barrier_id.to_string();
  return "unusable " + std::to_string(static_cast<int>(std::get<Unusable>(a).reason));
}

// Makes segment 0 a whole-index artifact in the legacy base format.
void make_legacy_base(Manifest& m) {
  SearchLsmState& s = m.search_lsm[0];
  SearchSegmentRef& g = s.segments[0];
  g.format = s.kind == SearchLsmKind::Text ? SearchSegmentFormat::TextV3Base : SearchSegmentFormat::VectorV5Base;
  g.suppress_count = 0;
  g.live_payload_count = g.mutation_count = 3;
  for (const SstDescriptor& d : m.ssts) {
    if (d.id == g.sst_id) g.content_xxh3 = legacy_base_segment_id(d, g.format, g.complete_filter_properties);
  }
}

Layout base_only() {
  Layout l;
  l.segments = {{{{0, 2}}, SearchSegmentRole::Base, 5, 50}};
  l.coverage = {{{{0, 1}}}, {{{1, 2}}}};
  l.next_event_seq = 2;
  return l;
}

Layout deltas(size_t n) {
  Layout l;
  for (std::uint64_t i = 0; i < n; ++i) {
    l.segments.push_back({{{i, i + 1}}, SearchSegmentRole::Delta, 1, 10});
    l.coverage.push_back({{{i, i + 1}}});
  }
  l.next_event_seq = n;
  return l;
}

SstDescriptor index_sst(std::uint64_t n, SstKind kind, std::string scope) {
  SstDescriptor d;
  d.id = id(n);
  d.kind = kind;
  d.scope = std::move(scope);
  return d;
}

TEST(SearchIndexArtifacts, ClassifiesTheManifestShape) {
  const std::string barrier = id(0xba).to_string();
  const std::string base = segment_id(0).to_string();
  struct Case {
    const char* name;
    Manifest m;
    SearchLsmKind kind;
    const char* index;
    std::string expected;
  };
  Manifest legacy = catalog_manifest();
  legacy.ssts = {index_sst(0xf0, SstKind::VectorGraph, "emb"), index_sst(0xf1, SstKind::TextIndex, "emb")};
  Manifest two_legacy = legacy;
  two_legacy.ssts.push_back(index_sst(0xf2, SstKind::VectorGraph, "emb"));

  Manifest building = build_manifest(default_layout());
  building.search_lsm[0].status = SearchLsmStatus::Building;
  Manifest twice = build_manifest(default_layout());
  twice.search_lsm.push_back(twice.search_lsm[0]);
  Manifest invalid = build_manifest(default_layout());
  invalid.search_lsm[0].next_event_seq = 4;
  Manifest shadow = build_manifest(default_layout());
  shadow.search_lsm[0].segments[1].payload = SearchSegmentPayload::ShadowOnly;

  Manifest text_base = build_manifest(base_only());
  make_legacy_base(text_base);
  Manifest text_base_delta = build_manifest(default_layout());
  make_legacy_base(text_base_delta);
  Manifest vector_base = build_manifest(default_layout(), SearchLsmKind::Vector);
  Manifest vector_v5 = build_manifest(
      [] {
        Layout l = default_layout();
        l.segments.push_back({{{2, 3}}, SearchSegmentRole::Delta, 1, 0});
        l.proven_empty.clear();
        l.coverage[2].disposition = CoverageDisposition{CoverageDisposition::Segment{}};
        return l;
      }(),
      SearchLsmKind::Vector);
  make_legacy_base(vector_v5);
  // A legacy base after a delta breaks validation before its place is judged.
  Manifest v5_second = vector_v5;
  std::swap(v5_second.search_lsm[0].segments[0], v5_second.search_lsm[0].segments[1]);

  const Case cases[] = {
      {"nothing", catalog_manifest(), SearchLsmKind::Vector, "emb", "unusable 0"},
      {"one legacy SST", legacy, SearchLsmKind::Vector, "emb", "legacy-sst " + id(0xf0).to_string()},
      {"legacy SST of the other kind", legacy, SearchLsmKind::Text, "emb", "legacy-sst " + id(0xf1).to_string()},
      {"two legacy SSTs", two_legacy, SearchLsmKind::Vector, "emb", "unusable 1"},
      {"building", building, SearchLsmKind::Text, "docs", "unusable 2"},
      {"two states", twice, SearchLsmKind::Text, "docs", "unusable 3"},
      {"invalid states", invalid, SearchLsmKind::Text, "docs", "unusable 3"},
      {"shadow-only segment", shadow, SearchLsmKind::Text, "docs", "unusable 4"},
      {"32 segments", build_manifest(deltas(32)), SearchLsmKind::Text, "docs", "segments 32 " + barrier},
      {"33 segments", build_manifest(deltas(33)), SearchLsmKind::Text, "docs", "unusable 5"},
      {"text v4 base and delta", build_manifest(default_layout()), SearchLsmKind::Text, "docs", "segments 2 " + barrier},
      {"text v3 base alone", text_base, SearchLsmKind::Text, "docs", "legacy-base " + base + " " + barrier},
      {"text v3 base and a delta", text_base_delta, SearchLsmKind::Text, "docs", "unusable 4"},
      {"vector v6 base and delta", vector_base, SearchLsmKind::Vector, "emb", "segments 2 " + barrier},
      {"vector v5 base and two deltas", vector_v5, SearchLsmKind::Vector, "emb", "segments 3 " + barrier},
      {"vector v5 base second", v5_second, SearchLsmKind::Vector, "emb", "unusable 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(classify_search_index_artifacts(c.m, c.kind, c.index)), c.expected) << c.name;

  // Kept with the version: each (kind, name) answered as the manifest
  // answers it, whichever was asked first, and asked again.
  for (const Case& c : cases) {
    ResolvedManifest version;
    version.manifest = c.m;
    version.sst_index = std::make_shared<const SstIndex>(SstIndex::build(version.manifest));
    const SearchLsmKind other = c.kind == SearchLsmKind::Text ? SearchLsmKind::Vector : SearchLsmKind::Text;
    const std::pair<SearchLsmKind, std::string> asks[] = {{other, c.index}, {c.kind, c.index}, {c.kind, "other"}};
    for (int round = 0; round < 2; ++round) {
      for (const auto& [kind, name] : asks) {
        EXPECT_EQ(shape(*kept_search_index_artifacts(version, kind, name)),
                  shape(classify_search_index_artifacts(c.m, kind, name)))
            << c.name << " " << name;
      }
    }
    EXPECT_EQ(kept_search_index_artifacts(version, c.kind, c.index),
              kept_search_index_artifacts(version, c.kind, c.index)) << c.name;
  }

  auto copied = classify_search_index_artifacts(vector_v5, SearchLsmKind::Vector, "emb");
  EXPECT_EQ(std::get<Segments>(copied).state, vector_v5.search_lsm[0]);
}

struct SnapshotOf {
  explicit SnapshotOf(Manifest m) {
    auto state = std::make_shared<ResolvedManifest>();
    state->manifest = std::move(m);
    state->sst_index = std::make_shared<const SstIndex>(SstIndex::build(state->manifest));
    snapshot.emplace(Snapshot::new_with_caches(state, memtable, StoreHandle{InMemoryStore::create(), "", "ns"}));
  }
  MemtableMap memtable;
  std::optional<Snapshot> snapshot;
};

SstDescriptor keyed(SstDescriptor d, std::uint8_t lo, std::uint8_t hi, std::uint64_t max_lsn) {
  d.min_key.fill(lo);
  d.max_key.fill(hi);
  d.max_lsn = max_lsn;
  return d;
}

TEST(SearchIndexArtifacts, StalenessFollowsLabelsAndKeyRanges) {
  Manifest base = catalog_manifest();
  base.label_dict = LabelDict::from_names({"Other", "Doc"});
  const SstDescriptor idx = keyed(index_sst(0xf0, SstKind::TextIndex, "docs"), 0x40, 0x60, 50);
  auto nodes = [](std::string scope, std::uint8_t lo, std::uint8_t hi, std::uint64_t max_lsn) {
    return keyed(index_sst(0x10 + max_lsn, SstKind::Nodes, std::move(scope)), lo, hi, max_lsn);
  };
  auto stale = [&](std::vector<SstDescriptor> ssts, std::string_view name = "docs", SstKind kind = SstKind::TextIndex) {
    Manifest m = base;
    m.ssts = std::move(ssts);
    SnapshotOf s(std::move(m));
    return index_artifacts_may_be_stale(*s.snapshot, name, kind);
  };
  // A Nodes SST of several labels, with a label index holding `counts`
  // unless `counts` is absent.
  using Counts = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  auto multi = [&](std::optional<Counts> counts, std::uint8_t lo, std::uint8_t hi) {
    SstDescriptor d = nodes("", lo, hi, 60);
    if (counts) {
      d.label_index = LabelIndexDescriptor{};
      d.label_index->per_label_counts = std::move(*counts);
    }
    return d;
  };
  EXPECT_FALSE(stale({}));
  EXPECT_TRUE(stale({nodes("Doc", 0, 1, 5)}));
  EXPECT_FALSE(stale({idx, nodes("Doc", 0x40, 0x60, 50)}));
  EXPECT_TRUE(stale({idx, nodes("Doc", 0x00, 0x01, 51)}));
  EXPECT_FALSE(stale({idx, nodes("Other", 0x70, 0x80, 60)}));
  EXPECT_TRUE(stale({idx, nodes("Other", 0x60, 0x80, 60)}));
  EXPECT_TRUE(stale({idx, nodes("Other", 0x90, 0x80, 60)}));  // an inverted range overlaps anything
  EXPECT_TRUE(stale({idx, multi(std::nullopt, 0x70, 0x80)}));       // no label index
  EXPECT_TRUE(stale({idx, multi(Counts{}, 0x70, 0x80)}));            // a label index without counts
  EXPECT_TRUE(stale({idx, multi(Counts{{1, 3}}, 0x70, 0x80)}));      // counts Doc (id 1)
  EXPECT_FALSE(stale({idx, multi(Counts{{0, 3}, {1, 0}}, 0x70, 0x80)}));
  EXPECT_TRUE(stale({idx, multi(Counts{{0, 3}}, 0x50, 0x80)}));
  // Among several index SSTs the oldest decides what is newer.
  SstDescriptor young = keyed(index_sst(0xf1, SstKind::TextIndex, "docs"), 0x00, 0x10, 90);
  EXPECT_TRUE(stale({idx, young, nodes("Doc", 0x00, 0x01, 70)}));
  // Without a declared index every newer Nodes SST counts.
  EXPECT_TRUE(stale({keyed(index_sst(0xf2, SstKind::TextIndex, "gone"), 0, 0, 50), nodes("Other", 0x70, 0x80, 60)}, "gone"));
  EXPECT_FALSE(stale({keyed(index_sst(0xf2, SstKind::TextIndex, "gone"), 0, 0, 50), nodes("Other", 0x70, 0x80, 50)}, "gone"));

  // A vector index: a servable search LSM misses nothing; an unusable one
  // may; with no artifact at all, any Nodes SST means missing nodes.
  EXPECT_FALSE(vector_index_may_miss_nodes(*SnapshotOf(build_manifest(default_layout(), SearchLsmKind::Vector)).snapshot, "emb"));
  Manifest building = build_manifest(default_layout(), SearchLsmKind::Vector);
  building.search_lsm[0].status = SearchLsmStatus::Building;
  EXPECT_TRUE(vector_index_may_miss_nodes(*SnapshotOf(building).snapshot, "emb"));
  EXPECT_FALSE(vector_index_may_miss_nodes(*SnapshotOf(catalog_manifest()).snapshot, "emb"));
  Manifest only_nodes = catalog_manifest();
  only_nodes.ssts = {nodes("Other", 0, 1, 3)};
  EXPECT_TRUE(vector_index_may_miss_nodes(*SnapshotOf(only_nodes).snapshot, "emb"));
  Manifest fresh_legacy = catalog_manifest();
  fresh_legacy.ssts = {keyed(index_sst(0xf0, SstKind::VectorGraph, "emb"), 0, 0xff, 9), nodes("Doc", 0, 1, 9)};
  EXPECT_FALSE(vector_index_may_miss_nodes(*SnapshotOf(fresh_legacy).snapshot, "emb"));
}

}  // namespace
}  // namespace velk
