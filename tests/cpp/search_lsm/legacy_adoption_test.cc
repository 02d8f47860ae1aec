#include "storage/search_lsm/legacy_adoption.h"

#include <gtest/gtest.h>

#include <functional>

#include "schema_cmd/schema_fixture.h"
#include "state_kit.h"
#include "storage/manifest_store/sst_index.h"
#include "storage/search/vector/vector_v5_reader.h"
#include "storage/search_lsm/catalog_signature.h"

namespace velk {
namespace {

using namespace search_lsm_test;

// Ids whose bytes sort b < a < c although the names suggest otherwise.
const Uuid kB = Uuid::from_u64_pair(0x0100000000000000ull, 0);
const Uuid kA = Uuid::from_u64_pair(0x0200000000000000ull, 0);
const Uuid kC = Uuid::from_u64_pair(0x0300000000000000ull, 0);
const Uuid kArtifact = id(0xf0);

SstDescriptor nodes_sst(const Uuid& u, std::uint64_t max_lsn) {
  SstDescriptor d;
  d.id = u;
  d.scope = "Doc";
  d.max_lsn = max_lsn;
  return d;
}

// A manifest holding a whole-index artifact of `kind` and Nodes SSTs a, b, c.
Manifest legacy_manifest(SearchLsmKind kind) {
  Manifest m = catalog_manifest();
  m.schema.labels["Doc"].properties[0].name = "tag";  // a native filter on Doc
  m.ssts = {nodes_sst(kA, 40), nodes_sst(kB, 30), nodes_sst(kC, 50)};
  SstDescriptor art;
  art.id = kArtifact;
  art.path = "sst/level2/artifact";
  art.level = 2;
  art.size_bytes = 4096;
  art.row_count = 100;
  art.min_lsn = 1;
  art.max_lsn = 50;
  art.min_key.fill(0x01);
  art.max_key.fill(0xfe);
  if (kind == SearchLsmKind::Text) {
    art.kind = SstKind::TextIndex;
    art.scope = "docs";
    art.kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{100, 900, 2000}};
  } else {
    art.kind = SstKind::VectorGraph;
    art.scope = "emb";
    art.kind_specific = KindSpecificStats{KindSpecificStats::VectorGraph{3, "cosine", 100, 16, 32, 1.2f, 7}};
  }
  m.ssts.push_back(art);
  m.search_index_builds.push_back(SearchIndexBuildState{art.kind, art.scope, "sig", 50});
  return m;
}

auto adopt(const Manifest& m, SearchLsmKind kind) {
  return register_legacy_search_base(m, kind, kind == SearchLsmKind::Text ? "docs" : "emb", kArtifact, id(0x6e),
                                     id(0xba));
}

TEST(LegacyAdoption, NumbersNodesSstsByIdAndBuildsAValidBase) {
  for (SearchLsmKind kind : {SearchLsmKind::Text, SearchLsmKind::Vector}) {
    Manifest m = legacy_manifest(kind);
    auto s = adopt(m, kind);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->status, SearchLsmStatus::Active);
    EXPECT_EQ(s->base_frontier, std::optional<std::uint64_t>(3));
    EXPECT_EQ(s->next_event_seq, 3u);
    EXPECT_EQ(s->catalog_signature, *search_lsm_catalog_signature(m, kind, s->index_name));
    EXPECT_EQ(s->compat_barrier_sst_id, std::optional<Uuid>(id(0xba)));
    ASSERT_EQ(s->coverage.size(), 3u);
    const Uuid order[] = {kB, kA, kC};
    const std::uint64_t lsns[] = {30, 40, 50};
    for (std::uint64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(s->coverage[i],
                (SearchCoverage{order[i], lsns[i], {{i, i + 1}}, CoverageDisposition{CoverageDisposition::Segment{}}}));
    }
    ASSERT_EQ(s->segments.size(), 1u);
    const SearchSegmentRef& base = s->segments[0];
    EXPECT_EQ(base.sst_id, kArtifact);
    EXPECT_EQ(base.role, SearchSegmentRole::Base);
    EXPECT_EQ(base.event_ranges, (std::vector<SearchEventRange>{{0, 3}}));
    EXPECT_EQ(base.min_lsn, 1u);
    EXPECT_EQ(base.max_lsn, 50u);
    EXPECT_EQ(base.mutation_count, 100u);
    EXPECT_EQ(base.live_payload_count, 100u);
    if (kind == SearchLsmKind::Text) {
      EXPECT_EQ(base.format, SearchSegmentFormat::TextV3Base);
      EXPECT_TRUE(base.complete_filter_properties.empty());
      EXPECT_EQ(base.stats, (SearchSegmentStats{SearchSegmentStats::Text{{SearchStatCount::Absolute{100}},
                                                                          {SearchStatCount::Absolute{2000}}, 0}}));
    } else {
      EXPECT_EQ(base.format, SearchSegmentFormat::VectorV5Base);
      EXPECT_EQ(base.complete_filter_properties, std::vector<std::string>{"tag"});
      EXPECT_EQ(base.stats, (SearchSegmentStats{SearchSegmentStats::Vector{{SearchStatCount::Absolute{100}}}}));
    }
    EXPECT_EQ(base.content_xxh3, legacy_base_segment_id(m.ssts.back(), base.format, base.complete_filter_properties));

    // With its barrier written the adopted state passes validation.
    m.ssts.push_back(search_lsm::new_barrier_output(*s, id(0xba), 2, "sst/level2/ba.slb", 300));
    m.search_lsm.push_back(*s);
    auto v = validate_search_lsm_states(m);
    EXPECT_TRUE(v) << v.error().to_string();
  }
}

TEST(LegacyAdoption, RefusesArtifactsThatDoNotMatchTheManifest) {
  using Edit = std::function<void(Manifest&)>;
  auto artifact = [](Manifest& m) -> SstDescriptor& { return m.ssts.back(); };
  struct Case {
    const char* name;
    SearchLsmKind kind;
    Edit edit;
    std::string expected;  // "ok" or the full text
  };
  const std::string pre_t = "search LSM invariant ";
  const Case cases[] = {
      {"Nodes SST at the artifact's LSN", SearchLsmKind::Text, [](Manifest&) {}, "ok"},
      {"Nodes SST above the artifact", SearchLsmKind::Text, [](Manifest& m) { m.ssts[2].max_lsn = 51; },
       pre_t + "6 failed for 'docs': Nodes SST 03000000-0000-0000-0000-000000000000 at LSN 51 outruns legacy base LSN 50"},
      {"unregistered index", SearchLsmKind::Text, [](Manifest& m) { m.text_indexes.clear(); },
       pre_t + "1 failed for 'docs': catalog descriptor is missing or ambiguous"},
      {"artifact missing", SearchLsmKind::Text, [&](Manifest& m) { m.ssts.pop_back(); },
       pre_t + "4 failed for 'docs': legacy base descriptor 00000000-0000-0000-0000-0000000000f0 is missing"},
      {"artifact twice", SearchLsmKind::Text, [&](Manifest& m) { m.ssts.push_back(artifact(m)); },
       pre_t + "4 failed for 'docs': legacy base UUID is ambiguous or has the wrong kind/scope"},
      {"artifact of another index", SearchLsmKind::Text, [&](Manifest& m) { artifact(m).scope = "other"; },
       pre_t + "4 failed for 'docs': legacy base UUID is ambiguous or has the wrong kind/scope"},
      {"no Nodes SST", SearchLsmKind::Text, [](Manifest& m) { m.ssts.erase(m.ssts.begin(), m.ssts.begin() + 3); },
       pre_t + "6 failed for 'docs': cannot register a physical legacy base without a visible Nodes SST"},
      {"text artifact with vector statistics", SearchLsmKind::Text,
       [&](Manifest& m) { artifact(m).kind_specific = KindSpecificStats{KindSpecificStats::VectorGraph{}}; },
       pre_t + "4 failed for 'docs': legacy base descriptor has mismatched kind statistics"},
      {"vector points against rows", SearchLsmKind::Vector, [&](Manifest& m) { artifact(m).row_count = 99; },
       pre_t + "4 failed for 'emb': legacy base row count disagrees with kind statistics"},
  };
  for (const Case& c : cases) {
    Manifest m = legacy_manifest(c.kind);
    c.edit(m);
    const Manifest before = m;
    auto r = adopt(m, c.kind);
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.expected) << c.name;
    EXPECT_EQ(m, before) << c.name;
  }

  const Manifest m = legacy_manifest(SearchLsmKind::Text);
  for (auto [gen, barrier] : {std::pair{id(5), id(5)}, std::pair{Uuid{}, id(5)}, std::pair{id(5), Uuid{}}}) {
    auto r = register_legacy_search_base(m, SearchLsmKind::Text, "docs", kArtifact, gen, barrier);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "search LSM invariant 1 failed for 'docs': generation and barrier UUIDs must be distinct and non-nil");
  }
}

TEST(LegacyAdoption, RecognisesOnlyTheAdoptedVectorArtifact) {
  const Manifest m = legacy_manifest(SearchLsmKind::Vector);
  const SstDescriptor& sst = m.ssts.back();
  const SearchSegmentRef base = adopt(m, SearchLsmKind::Vector)->segments[0];
  VectorV5Reader reader;
  reader.metric = VectorMetric::Cosine;
  reader.footer.dimension = 3;
  reader.footer.point_count = 100;
  reader.footer.first_node_id = NodeId(sst.min_key);
  reader.footer.last_node_id = NodeId(sst.max_key);
  reader.footer.filter_properties = {"a", "tag", "z"};
  EXPECT_TRUE(is_legacy_base_segment(reader, sst, base));

  using ReaderEdit = std::function<void(VectorV5Reader&, SstDescriptor&, SearchSegmentRef&)>;
  const std::pair<const char*, ReaderEdit> refusals[] = {
      {"filter the footer lacks", [](auto& r, auto&, auto&) { r.footer.filter_properties = {"a", "z"}; }},
      {"another point count", [](auto& r, auto&, auto&) { r.footer.point_count = 99; }},
      {"another metric", [](auto& r, auto&, auto&) { r.metric = VectorMetric::Dot; }},
      {"another dimension", [](auto& r, auto&, auto&) { r.footer.dimension = 4; }},
      {"another first node", [](auto& r, auto&, auto&) { r.footer.first_node_id = NodeId(Uuid::Bytes{}); }},
      {"descriptor rows", [](auto&, auto& d, auto&) { d.row_count = 99; }},
      {"text statistics", [](auto&, auto& d, auto&) { d.kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{}}; }},
      {"signed live count", [](auto&, auto&, auto& g) { g.stats = SearchSegmentStats{SearchSegmentStats::Vector{{SearchStatCount::Signed{100}}}}; }},
      {"identity", [](auto&, auto&, auto& g) { g.content_xxh3 ^= 1; }},
      {"descriptor changed after adoption", [](auto&, auto& d, auto&) { d.size_bytes += 1; }},
  };
  for (const auto& [name, edit] : refusals) {
    VectorV5Reader r = reader;
    SstDescriptor d = sst;
    SearchSegmentRef g = base;
    edit(r, d, g);
    EXPECT_FALSE(is_legacy_base_segment(r, d, g)) << name;
    // The version road, its fingerprint kept: refused as well, at the first
    // call and the kept one, and the unedited base still recognised in a
    // version where only the segment was edited.
    ResolvedManifest version;
    version.manifest = m;
    version.manifest.ssts.back() = d;
    version.sst_index = std::make_shared<const SstIndex>(SstIndex::build(version.manifest));
    const size_t at = version.manifest.ssts.size() - 1;
    for (int call = 0; call < 2; ++call) EXPECT_FALSE(is_legacy_base_segment(r, version, at, g)) << name;
    EXPECT_EQ(is_legacy_base_segment(reader, version, at, base), is_legacy_base_segment(reader, d, base)) << name;
  }
  // One version, segments with other property lists: each against its own
  // fingerprint, whichever was kept first.
  ResolvedManifest version;
  version.manifest = m;
  version.sst_index = std::make_shared<const SstIndex>(SstIndex::build(version.manifest));
  const size_t at = version.manifest.ssts.size() - 1;
  SearchSegmentRef narrower = base;
  narrower.complete_filter_properties = {"a"};
  narrower.content_xxh3 = legacy_base_segment_id(sst, narrower.format, narrower.complete_filter_properties);
  for (int call = 0; call < 2; ++call) {
    EXPECT_TRUE(is_legacy_base_segment(reader, version, at, base));
    EXPECT_TRUE(is_legacy_base_segment(reader, version, at, narrower));
    SearchSegmentRef swapped = narrower;
    swapped.content_xxh3 = base.content_xxh3;
    EXPECT_FALSE(is_legacy_base_segment(reader, version, at, swapped));
  }
}

TEST(StaleStateRetirement, DropsStatesWhoseCatalogChanged) {
  Manifest m = build_manifest(default_layout());  // "docs" on Doc, with segments and barrier
  // A second index on another label, with its own state and build record.
  LabelDef other;
  other.name = "Other";
  m.schema.labels["Other"] = other;
  m.text_indexes.push_back(TextIndexDescriptor{"notes", "Other", {"body"}});
  SearchLsmState notes;
  notes.index_name = "notes";
  notes.kind = SearchLsmKind::Text;
  notes.generation_id = id(0x71);
  notes.catalog_signature = *search_lsm_catalog_signature(m, SearchLsmKind::Text, "notes");
  notes.compat_barrier_sst_id = id(0xbb);
  m.ssts.push_back(search_lsm::new_barrier_output(notes, id(0xbb), 0, "sst/level0/bb.slb", 200));
  m.search_lsm.push_back(notes);
  SstDescriptor unadopted;
  unadopted.id = id(0xf1);
  unadopted.kind = SstKind::TextIndex;
  unadopted.scope = "docs";
  m.ssts.push_back(unadopted);
  m.search_index_builds = {{SstKind::TextIndex, "docs", "x", 1}, {SstKind::VectorGraph, "docs", "x", 1},
                           {SstKind::TextIndex, "notes", "x", 1}};

  Manifest unchanged = m;
  retire_stale_search_lsm_states(unchanged);
  EXPECT_EQ(unchanged, m);

  // Doc gains a native filter property: only the state on Doc goes.
  PropertyDef tag;
  tag.name = "tag";
  tag.data_type = DataTypeKind::Bool;
  tag.indexed = true;
  m.schema.labels["Doc"].properties.push_back(tag);
  retire_stale_search_lsm_states(m);
  ASSERT_EQ(m.search_lsm.size(), 1u);
  EXPECT_EQ(m.search_lsm[0].index_name, "notes");
  std::vector<Uuid> left;
  for (const SstDescriptor& d : m.ssts) left.push_back(d.id);
  // Segments a0, a1 and barrier ba are gone; Nodes SSTs, the other barrier
  // and the never-adopted artifact stay, in order.
  EXPECT_EQ(left, (std::vector<Uuid>{id(0x10), id(0x11), id(0x12), id(0xbb), id(0xf1)}));
  EXPECT_EQ(m.search_index_builds, (std::vector<SearchIndexBuildState>{{SstKind::VectorGraph, "docs", "x", 1},
                                                                        {SstKind::TextIndex, "notes", "x", 1}}));

  // An unregistered index loses its state too.
  m.text_indexes.clear();
  retire_stale_search_lsm_states(m);
  EXPECT_TRUE(m.search_lsm.empty());
}

class SchemaChangeRetirement : public schema_test::SchemaFixture {};

TEST_F(SchemaChangeRetirement, CreateIndexOnATextIndexLabelRetiresItsState) {
  ok("CREATE FULLTEXT INDEX ft ON :Doc(title)");
  ok("CREATE FULLTEXT INDEX ot ON :Other(name)");
  // One building state per index, each with a segment SST, a barrier and a
  // build record, as a flush would leave them.
  Manifest next = session_->manifest().next_version(session_->writer_id());
  std::uint64_t n = 0;
  for (const char* name : {"ft", "ot"}) {
    SearchLsmState s;
    s.index_name = name;
    s.kind = SearchLsmKind::Text;
    s.generation_id = id(0x60 + n);
    s.catalog_signature = *search_lsm_catalog_signature(next, SearchLsmKind::Text, name);
    SstDescriptor seg;
    seg.id = id(0xa0 + n);
    seg.kind = SstKind::TextIndex;
    seg.scope = name;
    seg.path = std::string("sst/level0/") + name + ".ft4";
    seg.kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{}};
    SearchSegmentRef ref;
    ref.sst_id = seg.id;
    ref.format = SearchSegmentFormat::TextV4;
    s.segments.push_back(ref);
    s.compat_barrier_sst_id = id(0xb0 + n);
    next.ssts.push_back(seg);
    next.ssts.push_back(search_lsm::new_barrier_output(s, id(0xb0 + n), 0, std::string("sst/level0/") + name + ".slb", 300));
    next.search_lsm.push_back(s);
    next.search_index_builds.push_back({SstKind::TextIndex, name, "sig", 1});
    ++n;
  }
  ASSERT_TRUE(validate_search_lsm_states(next));
  ASSERT_TRUE(session_->apply_schema_change(next, SchemaInstall::Create));
  ASSERT_EQ(session_->manifest().search_lsm.size(), 2u);

  EXPECT_EQ(ok("CREATE INDEX FOR (d:Doc) ON (d.body)"), 1u);
  auto check = [&](const Manifest& m) {
    ASSERT_EQ(m.search_lsm.size(), 1u);
    EXPECT_EQ(m.search_lsm[0].index_name, "ot");
    std::vector<Uuid> left;
    for (const SstDescriptor& d : m.ssts) left.push_back(d.id);
    EXPECT_EQ(left, (std::vector<Uuid>{id(0xa1), id(0xb1)}));
    ASSERT_EQ(m.search_index_builds.size(), 1u);
    EXPECT_EQ(m.search_index_builds[0].name, "ot");
    EXPECT_TRUE(validate_search_lsm_states(m));
  };
  check(session_->manifest());
  reopen();
  check(session_->manifest());
}

}  // namespace
}  // namespace velk
