#include "storage/search_lsm/state_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "state_kit.h"

namespace velk {
namespace {

using namespace search_lsm_test;

std::string outcome(const Manifest& m) {
  auto r = validate_search_lsm_states(m);
  return r ? std::string("ok") : r.error().to_string();
}

SearchLsmState& state(Manifest& m, size_t i = 0) { return m.search_lsm[i]; }
SearchSegmentRef& seg(Manifest& m, size_t i) { return m.search_lsm[0].segments[i]; }
SstDescriptor& sst(Manifest& m, const Uuid& u) {
  for (SstDescriptor& d : m.ssts) {
    if (d.id == u) return d;
  }
  throw std::logic_error("no such sst");
}

// A second state of index `name` (registered as a text index on Doc).
SearchLsmState& add_text_state(Manifest& m, std::string name) {
  m.text_indexes.push_back(TextIndexDescriptor{name, "Doc", {"title"}});
  SearchLsmState s;
  s.index_name = name;
  s.kind = SearchLsmKind::Text;
  s.generation_id = id(0x77);
  s.catalog_signature = *search_lsm_catalog_signature(m, SearchLsmKind::Text, name);
  m.search_lsm.push_back(s);
  return m.search_lsm.back();
}

Layout with(std::function<void(Layout&)> edit) {
  Layout l = default_layout();
  edit(l);
  return l;
}

const std::string kA1 = "00000000-0000-0000-0000-0000000000a1";

struct Case {
  const char* name;
  Layout layout;
  std::function<void(Manifest&)> edit;
  std::string expected;
  SearchLsmKind kind = SearchLsmKind::Text;
};

const auto kNone = [](Manifest&) {};

TEST(SearchLsmValidation, NamesTheFirstBrokenRule) {
  const Layout def = default_layout();
  const std::string pre = "search LSM invariant ";
  const std::vector<Case> cases = {
      {"sound state", def, kNone, "ok"},
      {"sound vector state", def, kNone, "ok", SearchLsmKind::Vector},
      {"same name, other kind",
       def,
       [](Manifest& m) {
         VectorIndexDescriptor v = m.vector_indexes[0];
         v.name = "docs";
         m.vector_indexes.push_back(v);
         SearchLsmState s;
         s.index_name = "docs";
         s.generation_id = id(0x70);
         s.catalog_signature = *search_lsm_catalog_signature(m, SearchLsmKind::Vector, "docs");
         m.search_lsm.push_back(s);
       },
       "ok"},
      {"same kind and name", def, [](Manifest& m) { m.search_lsm.push_back(state(m)); },
       pre + "2 failed for 'docs': more than one state has the same kind and index name"},
      {"index registered twice", def, [](Manifest& m) { m.text_indexes.push_back(m.text_indexes[0]); },
       pre + "1 failed for 'docs': catalog descriptor is missing or ambiguous"},
      {"stale signature", def, [](Manifest& m) { m.schema.labels["Doc"].properties[0].unique = true; },
       pre + "1 failed for 'docs': catalog signature does not match the registered descriptor/schema"},
      {"nil generation", def, [](Manifest& m) { state(m).generation_id = Uuid{}; },
       pre + "1 failed for 'docs': generation UUID is nil"},
      {"segment claimed by an earlier state", def,
       [](Manifest& m) { add_text_state(m, "other").segments.push_back(state(m).segments[1]); },
       pre + "4 failed for 'other': descriptor " + kA1 + " is already claimed by 'docs'"},
      {"barrier that is another state's segment", def,
       [](Manifest& m) { add_text_state(m, "other").compat_barrier_sst_id = id(0xa1); },
       pre + "4 failed for 'other': descriptor " + kA1 + " is already claimed by 'docs'"},
      {"building state without barrier or segments", def,
       [](Manifest& m) {
         SearchLsmState& s = add_text_state(m, "other");
         s.next_event_seq = 9;
         s.base_frontier = 4;
       },
       "ok"},
      {"segment listed twice", def, [](Manifest& m) { state(m).segments.push_back(seg(m, 1)); },
       pre + "4 failed for 'docs': segment " + kA1 + " is listed more than once"},
      {"segment descriptor missing", def, [](Manifest& m) { std::erase_if(m.ssts, [](auto& d) { return d.id == id(0xa1); }); },
       pre + "4 failed for 'docs': descriptor " + kA1 + " is missing"},
      {"segment descriptor twice", def, [](Manifest& m) { m.ssts.push_back(sst(m, id(0xa1))); },
       pre + "4 failed for 'docs': descriptor UUID " + kA1 + " is not unique"},
      {"segment descriptor of another kind", def,
       [](Manifest& m) {
         sst(m, id(0xa1)).kind = SstKind::VectorGraph;
       },
       pre + "4 failed for 'docs': descriptor " + kA1 + " has kind/scope VectorGraph/'docs', expected TextIndex/'docs'"},
      {"segment descriptor with vector statistics", def,
       [](Manifest& m) { sst(m, id(0xa1)).kind_specific = KindSpecificStats{KindSpecificStats::VectorGraph{}}; },
       pre + "4 failed for 'docs': descriptor " + kA1 + " has mismatched kind statistics"},
      {"active without barrier", def, [](Manifest& m) { state(m).compat_barrier_sst_id.reset(); },
       pre + "3 failed for 'docs': active generation has no compatibility barrier"},
      {"empty segment with reversed bounds", def,
       [](Manifest& m) {
         SearchSegmentRef& g = seg(m, 1);
         g.mutation_count = g.live_payload_count = g.suppress_count = 0;
         std::swap(g.min_lsn, g.max_lsn);
       },
       pre + "4 failed for 'docs': segment " + kA1 + " LSN bounds disagree with its descriptor"},
      {"empty segment with reversed bounds on its descriptor too", def,
       [](Manifest& m) {
         SearchSegmentRef& g = seg(m, 1);
         g.mutation_count = g.live_payload_count = g.suppress_count = 0;
         std::swap(g.min_lsn, g.max_lsn);
         std::swap(sst(m, id(0xa1)).min_lsn, sst(m, id(0xa1)).max_lsn);
       },
       "ok"},
      {"reversed bounds", def, [](Manifest& m) { std::swap(seg(m, 1).min_lsn, seg(m, 1).max_lsn); },
       pre + "4 failed for 'docs': segment " + kA1 + " has reversed LSN bounds"},
      {"counts overflow", def,
       [](Manifest& m) {
         seg(m, 1).live_payload_count = seg(m, 1).suppress_count = 1ull << 63;
         seg(m, 1).mutation_count = 0;
       },
       pre + "4 failed for 'docs': segment " + kA1 + " mutation counts do not add up"},
      {"prefix sorts first", def, [](Manifest& m) { seg(m, 1).complete_filter_properties = {"a", "ab"}; }, "ok"},
      {"filters out of order", def, [](Manifest& m) { seg(m, 1).complete_filter_properties = {"ab", "a"}; },
       pre + "4 failed for 'docs': segment " + kA1 + " filter properties are not strictly sorted"},
      {"duplicate filters", def, [](Manifest& m) { seg(m, 1).complete_filter_properties = {"a", "a"}; },
       pre + "4 failed for 'docs': segment " + kA1 + " filter properties are not strictly sorted"},
      {"legacy format on a delta", def, [](Manifest& m) { seg(m, 1).format = SearchSegmentFormat::TextV3Base; },
       pre + "4 failed for 'docs': segment " + kA1 + " format TextV3Base is invalid for Text Delta"},
      {"legacy base with a suppression", def,
       [](Manifest& m) { seg(m, 0).format = SearchSegmentFormat::TextV3Base; },
       pre + "4 failed for 'docs': legacy base segment 00000000-0000-0000-0000-0000000000a0 has inconsistent physical counts"},
      {"legacy base with a wrong identity", def,
       [](Manifest& m) {
         SearchSegmentRef& g = seg(m, 0);
         g.format = SearchSegmentFormat::TextV3Base;
         g.suppress_count = 0;
         g.live_payload_count = g.mutation_count = 3;
       },
       pre + "4 failed for 'docs': legacy base segment 00000000-0000-0000-0000-0000000000a0 descriptor/footer fingerprint disagrees"},
      {"vector alpha -0.0 against 0.0", def,
       [](Manifest& m) {
         m.vector_indexes[0].alpha = 0.0f;
         state(m).catalog_signature = *search_lsm_catalog_signature(m, SearchLsmKind::Vector, "emb");
         for (auto& d : m.ssts) {
           if (auto* g = std::get_if<KindSpecificStats::VectorGraph>(&d.kind_specific.value); g && g->metric == "cosine") g->alpha = -0.0f;
         }
       },
       pre + "4 failed for 'emb': segment descriptor 00000000-0000-0000-0000-0000000000a0 disagrees with its catalog configuration",
       SearchLsmKind::Vector},
      {"vector quantization is not compared", def,
       [](Manifest& m) {
         m.vector_indexes[0].quantization = VectorQuantization::Int8;
         state(m).catalog_signature = *search_lsm_catalog_signature(m, SearchLsmKind::Vector, "emb");
       },
       "ok", SearchLsmKind::Vector},
      {"barrier is a segment", def, [](Manifest& m) { state(m).compat_barrier_sst_id = id(0xa1); },
       pre + "3 failed for 'docs': compatibility barrier is also listed as a data segment"},
      {"barrier descriptor missing", def, [](Manifest& m) { std::erase_if(m.ssts, [](auto& d) { return d.id == id(0xba); }); },
       pre + "3 failed for 'docs': descriptor 00000000-0000-0000-0000-0000000000ba is missing"},
      {"barrier descriptor not canonical", def, [](Manifest& m) { sst(m, id(0xba)).size_bytes = 28; },
       pre + "3 failed for 'docs': barrier descriptor is not the canonical zero-valued artifact"},
      {"stray index SST", def,
       [](Manifest& m) {
         SstDescriptor d = sst(m, id(0xa1));
         d.id = id(0xee);
         m.ssts.push_back(d);
       },
       pre + "4 failed for 'docs': physical descriptor 00000000-0000-0000-0000-0000000000ee is not classified"},
      {"stray index SST of a building state", def,
       [](Manifest& m) {
         SstDescriptor d = sst(m, id(0xa1));
         d.id = id(0xee);
         m.ssts.push_back(d);
         state(m).status = SearchLsmStatus::Building;
       },
       "ok"},
      {"frontier 0 with a base", def,
       [](Manifest& m) { state(m).base_frontier = 0; },
       pre + "5 failed for 'docs': base must own exactly the contiguous prefix 0..base_frontier"},
      {"frontier 0 without segments", with([](Layout& l) { l.segments.clear(); l.coverage = {}; l.proven_empty = {}; l.next_event_seq = 0; }),
       [](Manifest& m) { state(m).base_frontier = 0; },
       pre + "5 failed for 'docs': base_frontier and base segment disagree"},
      {"base without frontier", def, [](Manifest& m) { state(m).base_frontier.reset(); },
       pre + "5 failed for 'docs': base_frontier and base segment disagree"},
      {"base second", def, [](Manifest& m) { seg(m, 1).role = SearchSegmentRole::Base; },
       pre + "5 failed for 'docs': base is not the first segment"},
      {"delta before the frontier",
       with([](Layout& l) { l.segments[0].ranges = {{0, 2}}; l.segments[1].ranges = {{1, 3}}; l.proven_empty = {}; }),
       kNone, pre + "5 failed for 'docs': delta begins before the base frontier"},
      {"range past next_event_seq", def, [](Manifest& m) { seg(m, 1).event_ranges = {{1, 4}}; },
       pre + "5 failed for 'docs': segment has invalid event range 1..4 for frontier 3"},
      {"empty segment range", def, [](Manifest& m) { seg(m, 1).event_ranges = {{2, 2}}; },
       pre + "5 failed for 'docs': segment has invalid event range 2..2 for frontier 3"},
      {"segments [0,5) [5,9) tile 9",
       with([](Layout& l) {
         l.segments = {{{{0, 5}}, SearchSegmentRole::Delta}, {{{5, 9}}, SearchSegmentRole::Delta}};
         l.proven_empty = {};
         l.coverage = {{{{0, 5}}}, {{{5, 9}}}};
         l.next_event_seq = 9;
       }),
       kNone, "ok"},
      {"segments [0,5) [5,9) do not tile 10",
       with([](Layout& l) {
         l.segments = {{{{0, 5}}, SearchSegmentRole::Delta}, {{{5, 9}}, SearchSegmentRole::Delta}};
         l.proven_empty = {};
         l.coverage = {{{{0, 5}}}, {{{5, 9}}}};
         l.next_event_seq = 10;
       }),
       kNone, pre + "7 failed for 'docs': event ownership ends at 9, next_event_seq is 10"},
      {"proven-empty ranges own events",
       with([](Layout& l) {
         l.segments = {{{{0, 4}}, SearchSegmentRole::Delta}, {{{6, 9}}, SearchSegmentRole::Delta}};
         l.proven_empty = {{4, 6}};
         l.coverage = {{{{0, 4}}}, {{{4, 6}}, proven_empty()}, {{{6, 9}}}};
         l.next_event_seq = 9;
       }),
       kNone, "ok"},
      {"overlap caught before ownership",
       with([](Layout& l) {
         l.segments = {{{{0, 5}}, SearchSegmentRole::Delta}, {{{3, 7}}, SearchSegmentRole::Delta}};
         l.proven_empty = {};
         l.coverage = {{{{0, 7}}}};
         l.next_event_seq = 7;
       }),
       kNone, pre + "5 failed for 'docs': segment event ranges overlap"},
      {"coverage across two segment ranges",
       with([](Layout& l) {
         l.segments = {{{{0, 5}}, SearchSegmentRole::Delta}, {{{5, 9}}, SearchSegmentRole::Delta}};
         l.proven_empty = {};
         l.coverage = {{{{0, 2}}}, {{{2, 8}}}, {{{8, 9}}}};
         l.next_event_seq = 9;
       }),
       kNone,
       pre + "7 failed for 'docs': coverage disposition for Nodes SST 00000000-0000-0000-0000-000000000011 disagrees with event ownership"},
      {"logical rewrite accepts any ranges",
       with([](Layout& l) {
         l.segments = {{{{0, 5}}, SearchSegmentRole::Delta}, {{{5, 9}}, SearchSegmentRole::Delta}};
         l.proven_empty = {};
         l.coverage = {{{{0, 2}}}, {{{2, 8}}, CoverageDisposition{CoverageDisposition::LogicalRewrite{7}}}, {{{8, 9}}}};
         l.next_event_seq = 9;
       }),
       kNone, "ok"},
      {"logical rewrite with digest 0", def,
       [](Manifest& m) { state(m).coverage[0].disposition = CoverageDisposition{CoverageDisposition::LogicalRewrite{0}}; },
       pre + "7 failed for 'docs': LogicalRewrite coverage has input digest zero"},
      {"proven empty with version 0", def,
       [](Manifest& m) { state(m).coverage[2].disposition = CoverageDisposition{CoverageDisposition::ProvenEmpty{0, 5}}; },
       pre + "7 failed for 'docs': ProvenEmpty coverage has a zero classifier version or digest"},
      {"unknown disposition", def, [](Manifest& m) { state(m).coverage[1].disposition = CoverageDisposition{}; },
       pre + "7 failed for 'docs': active coverage has unknown disposition"},
      {"proven-empty entry over a segment", def, [](Manifest& m) { state(m).coverage[1].disposition = proven_empty(); },
       pre + "7 failed for 'docs': coverage disposition for Nodes SST 00000000-0000-0000-0000-000000000011 disagrees with event ownership"},
      {"gap", def, [](Manifest& m) { state(m).proven_empty_event_ranges = {}; state(m).coverage[2].disposition = CoverageDisposition{CoverageDisposition::LogicalRewrite{1}}; },
       pre + "7 failed for 'docs': event ownership ends at 2, next_event_seq is 3"},
      {"two owners", def, [](Manifest& m) { state(m).proven_empty_event_ranges = {{1, 3}}; },
       pre + "7 failed for 'docs': search events have multiple owners"},
      {"Nodes SST with next_event_seq 0",
       with([](Layout& l) { l.segments.clear(); l.proven_empty = {}; l.coverage = {{{{0, 1}}}}; l.next_event_seq = 0; }),
       [](Manifest& m) { state(m).coverage.clear(); },
       pre + "6 failed for 'docs': Nodes SST 00000000-0000-0000-0000-000000000010 has no coverage entry"},
      {"coverage ranges in an empty generation",
       with([](Layout& l) { l.segments.clear(); l.proven_empty = {}; l.coverage = {{{{0, 1}}}}; l.next_event_seq = 0; }),
       kNone, pre + "6 failed for 'docs': coverage has invalid event range 0..1 for frontier 0"},
      {"coverage of a missing Nodes SST", def, [](Manifest& m) { state(m).coverage[0].node_sst_id = id(0x99); },
       pre + "6 failed for 'docs': coverage references missing Nodes SST 00000000-0000-0000-0000-000000000099"},
      {"coverage twice", def, [](Manifest& m) { state(m).coverage.push_back(state(m).coverage[0]); },
       pre + "6 failed for 'docs': Nodes SST 00000000-0000-0000-0000-000000000010 has more than one coverage entry"},
      {"coverage max LSN", def, [](Manifest& m) { state(m).coverage[1].node_sst_max_lsn = 7; },
       pre + "6 failed for 'docs': coverage max LSN for 00000000-0000-0000-0000-000000000011 is 7, descriptor has 20"},
      {"text base of 0 then +3 documents",
       with([](Layout& l) { l.segments[0].docs = 0; l.segments[0].len = 0; l.segments[1].docs = 3; l.segments[1].len = 40; }),
       kNone, "ok"},
      {"negative documents",
       with([](Layout& l) { l.segments[0].docs = 0; l.segments[0].len = 0; l.segments[1].docs = -1; l.segments[1].len = 0; }),
       kNone, pre + "8 failed for 'docs': doc_count overflows or becomes negative"},
      {"length without documents", with([](Layout& l) { l.segments[0].docs = 0; l.segments[0].len = 5; }), kNone,
       pre + "8 failed for 'docs': zero-document corpus has non-zero total length"},
      {"signed base",
       def,
       [](Manifest& m) { std::get<SearchSegmentStats::Text>(seg(m, 0).stats.value).total_len = {SearchStatCount::Signed{50}}; },
       pre + "8 failed for 'docs': base total_len is signed instead of absolute"},
      {"absolute delta", def,
       [](Manifest& m) { std::get<SearchSegmentStats::Text>(seg(m, 1).stats.value).doc_count = {SearchStatCount::Absolute{1}}; },
       pre + "8 failed for 'docs': delta doc_count is absolute instead of signed"},
      {"term df violations", def, [](Manifest& m) { std::get<SearchSegmentStats::Text>(seg(m, 1).stats.value).term_df_violation_count = 1; },
       pre + "8 failed for 'docs': text segment reports invalid/overflowing term document frequencies"},
      {"vector statistics on text", def, [](Manifest& m) { seg(m, 1).stats = SearchSegmentStats{SearchSegmentStats::Vector{}}; },
       pre + "8 failed for 'docs': text segment has non-text statistics"},
      {"vector first delta of -1",
       with([](Layout& l) {
         l.segments = {{{{0, 2}}, SearchSegmentRole::Delta, -1}};
         l.proven_empty = {{2, 3}};
         l.coverage = {{{{0, 2}}}, {{{2, 3}}, proven_empty()}};
       }),
       kNone, "search LSM invariant 8 failed for 'emb': live_count overflows or becomes negative", SearchLsmKind::Vector},
      {"equal-LSN conflict on a segment", def, [](Manifest& m) { seg(m, 1).equal_lsn_conflict_count = 1; },
       pre + "10 failed for 'docs': equal-LSN records with different payload fingerprints were reported"},
  };
  for (const Case& c : cases) {
    Manifest m = build_manifest(c.layout, c.kind);
    c.edit(m);
    EXPECT_EQ(outcome(m), c.expected) << c.name;
  }

  Manifest no_states = build_manifest(default_layout());
  no_states.search_lsm.clear();
  no_states.ssts.push_back(SstDescriptor{});
  EXPECT_EQ(outcome(no_states), "ok");
}

TEST(SearchLsmValidation, NodesRewriteWrapsTheErrorText) {
  Manifest m = build_manifest(default_layout());
  EXPECT_TRUE(invalid_state_for_nodes_rewrite_error(validate_search_lsm_states(m)));
  state(m).generation_id = Uuid{};
  auto r = invalid_state_for_nodes_rewrite_error(validate_search_lsm_states(m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
  EXPECT_EQ(r.error().to_string(),
            "invariant violation: cannot prepare a Nodes rewrite from invalid Search-LSM state: "
            "search LSM invariant 1 failed for 'docs': generation UUID is nil");
}

// A random sound layout: each Nodes SST gives 1..3 events, owned by an
// optional base over a prefix, by delta segments or as proven empty.
Layout random_layout(std::mt19937_64& rng) {
  auto pick = [&](int lo, int hi) { return static_cast<int>(std::uniform_int_distribution<int>(lo, hi)(rng)); };
  Layout l;
  const int nodes = pick(1, 6);
  std::vector<SearchEventRange> events;
  std::uint64_t next = 0;
  for (int i = 0; i < nodes; ++i) {
    const std::uint64_t n = pick(1, 3);
    events.push_back({next, next + n});
    next += n;
  }
  l.next_event_seq = next;
  int i = 0;
  std::int64_t docs = 0;
  if (pick(0, 1)) {
    const int prefix = pick(1, nodes);
    docs = pick(0, 5);
    l.segments.push_back({{{0, events[prefix - 1].end}}, SearchSegmentRole::Base, docs, docs * 10});
    for (; i < prefix; ++i) l.coverage.push_back({{events[i]}});
  }
  bool open_delta = false;
  for (; i < nodes; ++i) {
    if (pick(0, 3) == 0) {
      l.proven_empty.push_back(events[i]);
      l.coverage.push_back({{events[i]}, proven_empty()});
      open_delta = false;
      continue;
    }
    if (open_delta && pick(0, 1)) {
      l.segments.back().ranges.push_back(events[i]);
    } else {
      const std::int64_t change = pick(static_cast<int>(-docs), 4);
      docs += change;
      l.segments.push_back({{events[i]}, SearchSegmentRole::Delta, change, change * 10});
      open_delta = true;
    }
    CoverageDisposition d{CoverageDisposition::Segment{}};
    if (pick(0, 5) == 0) d = CoverageDisposition{CoverageDisposition::LogicalRewrite{42}};
    l.coverage.push_back({{events[i]}, d});
  }
  return l;
}

TEST(SearchLsmValidation, RandomSoundStatesPassAndEachBreakageNamesItsInvariant) {
  struct Breakage {
    const char* name;
    int invariant;
    // False when the breakage does not apply to this state.
    std::function<bool(Manifest&)> apply;
  };
  const std::vector<Breakage> breakages = {
      {"second state", 2, [](Manifest& m) { m.search_lsm.push_back(state(m)); return true; }},
      {"signature", 1, [](Manifest& m) { state(m).catalog_signature += "0"; return true; }},
      {"nil generation", 1, [](Manifest& m) { state(m).generation_id = Uuid{}; return true; }},
      {"no barrier", 3, [](Manifest& m) { state(m).compat_barrier_sst_id.reset(); return true; }},
      {"barrier size", 3, [](Manifest& m) { sst(m, id(0xba)).size_bytes = 1048605; return true; }},
      {"segment LSN", 4, [](Manifest& m) {
         if (state(m).segments.empty()) return false;
         state(m).segments.back().max_lsn += 1;
         return true;
       }},
      {"segment format", 4, [](Manifest& m) {
         if (state(m).segments.empty()) return false;
         state(m).segments.back().format = SearchSegmentFormat::Unknown;
         return true;
       }},
      {"stray index SST", 4, [](Manifest& m) {
         SstDescriptor d;
         d.id = id(0xee);
         d.kind = state(m).kind == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
         d.scope = state(m).index_name;
         m.ssts.push_back(d);
         return true;
       }},
      {"segments swapped", 5, [](Manifest& m) {
         auto& segs = state(m).segments;
         if (segs.size() < 2) return false;
         std::swap(segs[segs.size() - 1], segs[segs.size() - 2]);
         return true;
       }},
      {"coverage dropped", 6, [](Manifest& m) { state(m).coverage.pop_back(); return true; }},
      {"coverage LSN", 6, [](Manifest& m) { state(m).coverage.front().node_sst_max_lsn += 1; return true; }},
      {"event beyond every owner", 7, [](Manifest& m) { state(m).next_event_seq += 1; return true; }},
      {"unknown disposition", 7, [](Manifest& m) { state(m).coverage.back().disposition = CoverageDisposition{}; return true; }},
      {"absolute delta", 8, [](Manifest& m) {
         for (auto& g : state(m).segments) {
           if (g.role != SearchSegmentRole::Delta) continue;
           if (auto* t = std::get_if<SearchSegmentStats::Text>(&g.stats.value)) t->doc_count = {SearchStatCount::Absolute{0}};
           if (auto* v = std::get_if<SearchSegmentStats::Vector>(&g.stats.value)) v->live_count = {SearchStatCount::Absolute{0}};
           return true;
         }
         return false;
       }},
      {"equal-LSN conflict", 10, [](Manifest& m) { state(m).equal_lsn_conflict_count = 2; return true; }},
  };
  std::mt19937_64 rng(20261214);
  std::vector<int> applied(breakages.size(), 0);
  for (int round = 0; round < 300; ++round) {
    const Layout l = random_layout(rng);
    const SearchLsmKind kind = round % 2 ? SearchLsmKind::Vector : SearchLsmKind::Text;
    const Manifest sound = build_manifest(l, kind);
    ASSERT_EQ(outcome(sound), "ok") << "round " << round;
    for (size_t b = 0; b < breakages.size(); ++b) {
      Manifest m = sound;
      if (!breakages[b].apply(m)) continue;
      ++applied[b];
      auto r = validate_search_lsm_states(m);
      ASSERT_FALSE(r) << breakages[b].name << " round " << round;
      EXPECT_EQ(r.error().invariant, breakages[b].invariant)
          << breakages[b].name << " round " << round << ": " << r.error().to_string();
    }
  }
  for (size_t b = 0; b < breakages.size(); ++b) EXPECT_GT(applied[b], 10) << breakages[b].name;
}

}  // namespace
}  // namespace velk
