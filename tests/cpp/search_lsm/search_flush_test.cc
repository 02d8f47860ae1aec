#include "storage/search_lsm/search_flush.h"

#include <gtest/gtest.h>

#include "state_kit.h"
#include "storage/record/write_record.h"
#include "storage/search_lsm/search_index_objects.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"
#include "storage/store/testing/fault_store.h"

namespace velk::search_lsm {
namespace {

using namespace search_lsm_test;

std::string err(const auto& r) { return r ? "ok" : r.error().to_string(); }

struct Store {
  std::shared_ptr<testing::FaultStore> faults = std::make_shared<testing::FaultStore>(InMemoryStore::create());
  StoreHandle handle{faults, "", "ns"};

  void put(const std::string& relative, std::string bytes) {
    ASSERT_TRUE(faults->inner().put(paths::join(handle, {std::string_view(relative)}), Bytes(std::move(bytes))));
  }
};

SstDescriptor nodes_sst(std::uint64_t n, std::uint64_t max_lsn) {
  SstDescriptor d;
  d.id = id(0x10 + n);
  d.kind = SstKind::Nodes;
  d.scope = "Doc";
  d.path = "sst/level0/nodes" + std::to_string(n);
  d.min_lsn = 1;
  d.max_lsn = max_lsn;
  return d;
}

constexpr std::uint64_t kLegacyDocs = 7;

// Two Nodes tables up to LSN 20, a whole-index text artifact of "docs" that
// reaches LSN 20 and its build record; the object itself starts with the
// text magic.
struct Legacy {
  Store store;
  Manifest m = catalog_manifest();
  SstDescriptor artifact;

  Legacy() {
    m.ssts = {nodes_sst(0, 10), nodes_sst(1, 20)};
    artifact.id = id(0xf0);
    artifact.kind = SstKind::TextIndex;
    artifact.scope = "docs";
    artifact.level = 2;
    artifact.path = "sst/level2/legacy-docs.ft3";
    artifact.size_bytes = 64;
    artifact.row_count = kLegacyDocs;
    artifact.min_lsn = 1;
    artifact.max_lsn = 20;
    artifact.kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{kLegacyDocs, 30, 90}};
    m.ssts.push_back(artifact);
    m.search_index_builds.push_back(
        SearchIndexBuildState{SstKind::TextIndex, "docs", text_catalog_signature(m.text_indexes[0]), 20});
    store.put(artifact.path, "VELKFT03" + std::string(56, 'x'));
  }

  StorageResult<SearchLsmState> prepare(std::set<Uuid>& retire) {
    return prepare_search_flush(m, SearchLsmKind::Text, "docs", true, retire, store.handle);
  }
};

TEST(SearchFlushPrepare, ReusesOnlyAValidCurrentState) {
  const Manifest committed = build_manifest(default_layout());
  const SearchLsmState& old = committed.search_lsm[0];
  Store store;
  struct Case {
    const char* name;
    bool reuse;
    std::string signature;
    bool reused;
  } cases[] = {
      {"current", true, old.catalog_signature, true},
      {"reuse flag off", false, old.catalog_signature, false},
      {"stale signature", true, "search-lsm-v1:stale", false},
  };
  for (const Case& c : cases) {
    Manifest m = committed;
    m.search_lsm[0].catalog_signature = c.signature;
    std::set<Uuid> retire;
    auto s = prepare_search_flush(m, SearchLsmKind::Text, "docs", c.reuse, retire, store.handle);
    ASSERT_TRUE(s) << c.name << ": " << err(s);
    if (c.reused) {
      EXPECT_EQ(*s, m.search_lsm[0]) << c.name;
      EXPECT_TRUE(retire.empty()) << c.name;
      continue;
    }
    // A fresh generation over existing data, with the current signature;
    // the old barrier goes.
    EXPECT_NE(s->generation_id, old.generation_id) << c.name;
    EXPECT_EQ(s->generation_id.version(), 7u) << c.name;
    EXPECT_EQ(s->catalog_signature, old.catalog_signature) << c.name;
    EXPECT_EQ(s->status, SearchLsmStatus::Building) << c.name;
    EXPECT_EQ(s->next_event_seq, 0u);
    EXPECT_TRUE(s->segments.empty() && s->coverage.empty() && !s->compat_barrier_sst_id) << c.name;
    EXPECT_EQ(retire, std::set<Uuid>{id(0xba)}) << c.name;
  }
}

TEST(SearchFlushPrepare, FreshStatesAndUnknownIndexes) {
  Store store;
  std::set<Uuid> retire;
  // Nothing flushed yet: the new generation is complete from its first event.
  auto s = prepare_search_flush(catalog_manifest(), SearchLsmKind::Vector, "emb", true, retire, store.handle);
  ASSERT_TRUE(s) << err(s);
  EXPECT_EQ(s->status, SearchLsmStatus::Active);
  EXPECT_EQ(s->kind, SearchLsmKind::Vector);
  EXPECT_EQ(s->index_name, "emb");
  EXPECT_EQ(s->next_event_seq, 0u);
  EXPECT_FALSE(s->base_frontier);

  // An index table without any state still means earlier data.
  Manifest with_barrier = catalog_manifest();
  SearchLsmState ghost = *s;
  with_barrier.ssts.push_back(new_barrier_output(ghost, id(0xbb), 0, "sst/level0/x.slb", 100));
  s = prepare_search_flush(with_barrier, SearchLsmKind::Vector, "emb", true, retire, store.handle);
  ASSERT_TRUE(s) << err(s);
  EXPECT_EQ(s->status, SearchLsmStatus::Building);
  EXPECT_EQ(retire, std::set<Uuid>{id(0xbb)});

  s = prepare_search_flush(catalog_manifest(), SearchLsmKind::Text, "nope", true, retire, store.handle);
  EXPECT_EQ(err(s), "precondition failed: search catalog identity for 'nope' is missing or ambiguous");
}

TEST(SearchFlushPrepare, AdoptsACompleteLegacyArtifact) {
  Legacy l;
  std::set<Uuid> retire;
  auto s = l.prepare(retire);
  ASSERT_TRUE(s) << err(s);
  EXPECT_EQ(s->status, SearchLsmStatus::Active);
  ASSERT_EQ(s->segments.size(), 1u);
  EXPECT_EQ(s->segments[0].sst_id, l.artifact.id);
  EXPECT_EQ(s->segments[0].format, SearchSegmentFormat::TextV3Base);
  EXPECT_EQ(s->next_event_seq, 2u);  // one event per Nodes table
  ASSERT_TRUE(s->compat_barrier_sst_id);
  EXPECT_EQ(s->compat_barrier_sst_id->version(), 7u);
  EXPECT_TRUE(retire.empty());
}

TEST(SearchFlushPrepare, LegacyArtifactsThatCannotBeAdoptedGiveAFreshState) {
  struct Case {
    const char* name;
    std::function<void(Legacy&)> spoil;
  } cases[] = {
      {"wrong magic", [](Legacy& l) { l.store.put(l.artifact.path, "VELKFT02" + std::string(56, 'x')); }},
      {"short object", [](Legacy& l) { l.store.put(l.artifact.path, "VELK"); }},
      {"build record older than the newest Nodes table",
       [](Legacy& l) { l.m.search_index_builds[0].max_node_lsn = 19; }},
      {"build record of another declaration",
       [](Legacy& l) { l.m.search_index_builds[0].catalog_signature = "other"; }},
      {"artifact older than the newest Nodes table", [](Legacy& l) { l.m.ssts.push_back(nodes_sst(2, 21)); }},
      {"two artifacts",
       [](Legacy& l) {
         SstDescriptor second = l.artifact;
         second.id = id(0xf1);
         l.m.ssts.push_back(second);
       }},
      {"deleted object",
       [](Legacy& l) {
         const ObjectPath path = paths::join(l.store.handle, {std::string_view(l.artifact.path)});
         ASSERT_TRUE(l.store.faults->inner().delete_object(path));
       }},
      {"read refused as a failed precondition",
       [](Legacy& l) {
         l.store.faults->fail_always(testing::StoreOp::Get,
                                     ObjectStoreError{ObjectStoreError::Kind::Precondition, "Fault", "p", "changed"});
       }},
  };
  for (const Case& c : cases) {
    Legacy l;
    c.spoil(l);
    std::set<Uuid> retire;
    auto s = l.prepare(retire);
    ASSERT_TRUE(s) << c.name << ": " << err(s);
    EXPECT_EQ(s->status, SearchLsmStatus::Building) << c.name;
    EXPECT_TRUE(s->segments.empty()) << c.name;
    EXPECT_FALSE(s->compat_barrier_sst_id) << c.name;
  }
}

TEST(SearchFlushPrepare, LegacyReadsThatCannotBeCarriedOutFailTheFlush) {
  for (ObjectStoreError e : {ObjectStoreError::generic("Fault", "operation timed out"),
                             ObjectStoreError{ObjectStoreError::Kind::PermissionDenied, "Fault", "p", "denied"}}) {
    Legacy l;
    l.store.faults->fail_always(testing::StoreOp::Get, e);
    std::set<Uuid> retire;
    auto s = l.prepare(retire);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), StorageError(e));
  }
}

TEST(SearchFlushPrepare, RefusedAdoptionIsAPrecondition) {
  Legacy l;
  // The artifact claims more documents than rows.
  l.m.ssts.back().kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{kLegacyDocs + 1, 30, 90}};
  std::set<Uuid> retire;
  auto s = l.prepare(retire);
  EXPECT_EQ(err(s),
            "precondition failed: legacy search adoption failed: search LSM invariant 4 failed for 'docs': legacy "
            "base row count disagrees with kind statistics");
}

// ---- finishing ----

NodeId nid(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[15] = n;
  return NodeId(Uuid(b));
}

std::string doc_json(std::string title, bool labelled = true) {
  NodeWriteRecord rec{PropertyMap{{"title", Value::str(std::move(title))}}, 1,
                      labelled ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{}};
  return rec.to_json().value().to_string();
}

// A text item of "docs" extending `state` by one event, fed `mutations`.
SearchFlushItem text_item(SearchLsmState state, std::vector<search::SearchFlushMutation> mutations) {
  const SearchEventRange events{state.next_event_seq, state.next_event_seq + 1};
  auto b =
      text_v4::TextV4ExternalBuilder::create(state, {{events}, {}, Uuid::new_v7()}, search::IndexBuildConfig{}, true);
  EXPECT_TRUE(b) << err(b);
  std::vector<search::SearchFlushEntry> entries;
  entries.push_back(search::SearchFlushEntry{search::TextFlushIndex{std::move(*b), {"title"}, 0},
                                             search::search_flush_classifier_hasher(SearchLsmKind::Text), "Doc", 0,
                                             {}});
  auto fed = search::build_search_delta_blocking(std::move(entries), std::move(mutations), {});
  EXPECT_TRUE(fed) << err(fed);
  return SearchFlushItem{SearchLsmKind::Text, state.index_name, std::move(state), events, std::move(fed->front())};
}

search::SearchFlushMutation upsert(std::uint8_t n, std::uint64_t lsn, std::string title, bool labelled = true) {
  return {nid(n), lsn, SharedBytes(doc_json(std::move(title), labelled)), std::nullopt};
}

TEST(SearchFlushFinish, AnUntouchedIndexGetsAProvenEmptyEventAndANewBarrier) {
  const Manifest m = build_manifest(default_layout());
  Store store;
  const SstDescriptor flushed = nodes_sst(9, 40);
  // A node without the index's label: seen by the digest, not by the index.
  auto out = build_search_flush_deltas({}, 8, {}, flushed, store.handle);
  ASSERT_TRUE(out) << err(out);
  EXPECT_TRUE(out->states.empty());

  std::vector<SearchFlushItem> items;
  items.push_back(text_item(m.search_lsm[0], {upsert(1, 31, "red fox", false)}));
  const std::uint64_t digest = items[0].entry.classification.digest();
  out = build_search_flush_deltas(std::move(items), 8, {}, flushed, store.handle);
  ASSERT_TRUE(out) << err(out);
  ASSERT_EQ(out->states.size(), 1u);
  const SearchLsmState& s = out->states[0];
  EXPECT_EQ(s.next_event_seq, 4u);
  EXPECT_EQ(s.segments, m.search_lsm[0].segments);
  EXPECT_EQ(s.proven_empty_event_ranges, (std::vector<SearchEventRange>{{2, 3}, {3, 4}}));
  EXPECT_EQ(s.coverage.back(), (SearchCoverage{flushed.id, 40, {{3, 4}},
                                               CoverageDisposition{CoverageDisposition::ProvenEmpty{1, digest}}}));
  EXPECT_NE(digest, 0u);
  // Only the barrier is new, and it replaces the old one.
  ASSERT_EQ(out->new_ssts.size(), 1u);
  EXPECT_TRUE(out->new_ssts[0].is_compat_barrier());
  EXPECT_EQ(s.compat_barrier_sst_id, std::optional<Uuid>(out->new_ssts[0].id));
  EXPECT_EQ(out->retired, std::set<Uuid>{id(0xba)});
  EXPECT_EQ(out->uploads.size(), 1u);
}

TEST(SearchFlushFinish, ADeltaBecomesALevelZeroSegmentWithItsDescriptor) {
  Store store;
  SearchLsmState fresh;
  fresh.index_name = "docs/α";
  fresh.kind = SearchLsmKind::Text;
  fresh.catalog_signature = "search-lsm-v1:x";
  fresh.generation_id = Uuid::new_v7();
  fresh.status = SearchLsmStatus::Active;
  std::vector<SearchFlushItem> items;
  items.push_back(
      text_item(fresh, {upsert(3, 5, "red fox"), upsert(4, 6, "no", false), upsert(7, 9, "alpha beta gamma")}));
  const SstDescriptor flushed = nodes_sst(0, 9);
  auto out = build_search_flush_deltas(std::move(items), 8, {}, flushed, store.handle);
  ASSERT_TRUE(out) << err(out);
  const SearchLsmState& s = out->states[0];
  EXPECT_EQ(s.next_event_seq, 1u);
  EXPECT_EQ(s.status, SearchLsmStatus::Active);
  ASSERT_EQ(s.segments.size(), 1u);
  const SearchSegmentRef& seg = s.segments[0];
  EXPECT_EQ(seg.event_ranges, (std::vector<SearchEventRange>{{0, 1}}));
  EXPECT_EQ(seg.live_payload_count, 2u);
  EXPECT_EQ(s.coverage.back().disposition, CoverageDisposition{CoverageDisposition::Segment{}});

  ASSERT_EQ(out->new_ssts.size(), 2u);
  const SstDescriptor& d = out->new_ssts[0];
  EXPECT_EQ(d.id, seg.sst_id);
  EXPECT_EQ(d.kind, SstKind::TextIndex);
  EXPECT_EQ(d.scope, "docs/α");  // verbatim; the object name encodes it
  EXPECT_EQ(d.path, "sst/level0/" + paths::search_object_file_name(seg.sst_id, SearchLsmKind::Text, "docs/α", "ft4"));
  EXPECT_NE(d.path.find("-text-index-docs%2F%CE%B1.ft4"), std::string::npos) << d.path;
  EXPECT_EQ(d.row_count, 2u);
  EXPECT_EQ(d.min_key, nid(3).bytes());
  EXPECT_EQ(d.max_key, nid(7).bytes());
  EXPECT_EQ(std::tie(d.min_lsn, d.max_lsn), std::tie(seg.min_lsn, seg.max_lsn));
  EXPECT_EQ(d.kind_specific, (KindSpecificStats{KindSpecificStats::TextIndex{2, 0, 5}}));
  EXPECT_TRUE(out->new_ssts[1].is_compat_barrier());
  EXPECT_NE(out->new_ssts[1].path.find("-text-index-docs%2F%CE%B1.slb"), std::string::npos);
  ASSERT_EQ(out->uploads.size(), 2u);
  EXPECT_EQ(out->uploads[0].expected_length, d.size_bytes);
  EXPECT_EQ(out->uploads[0].path, paths::join(store.handle, {std::string_view(d.path)}));
}

TEST(SearchFlushFinish, TheSegmentCapRefusesOnlyDeltas) {
  Layout l;
  for (std::uint64_t i = 0; i < 8; ++i) {
    l.segments.push_back({{{i, i + 1}}, SearchSegmentRole::Delta, 1, 10});
    l.coverage.push_back({{{i, i + 1}}});
  }
  l.next_event_seq = 8;
  const Manifest m = build_manifest(l);
  Store store;
  std::vector<SearchFlushItem> items;
  items.push_back(text_item(m.search_lsm[0], {upsert(1, 90, "red fox")}));
  auto out = build_search_flush_deltas(std::move(items), 8, {}, nodes_sst(9, 90), store.handle);
  EXPECT_EQ(err(out),
            "precondition failed: search index 'docs' has 8 active segments and VELKDB_SEARCH_LSM_MAX_SEGMENTS=8; "
            "compact it before flushing another delta");

  items.clear();
  items.push_back(text_item(m.search_lsm[0], {upsert(1, 90, "red fox")}));
  out = build_search_flush_deltas(std::move(items), 9, {}, nodes_sst(9, 90), store.handle);
  ASSERT_TRUE(out) << err(out);
  EXPECT_EQ(out->states[0].segments.size(), 9u);

  items.clear();
  items.push_back(text_item(m.search_lsm[0], {upsert(1, 90, "red fox", false)}));
  out = build_search_flush_deltas(std::move(items), 8, {}, nodes_sst(9, 90), store.handle);
  ASSERT_TRUE(out) << err(out);
  EXPECT_EQ(out->states[0].segments.size(), 8u);
}

}  // namespace
}  // namespace velk::search_lsm
