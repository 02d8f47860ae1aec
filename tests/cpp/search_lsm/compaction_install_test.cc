#include "storage/search_lsm/compaction_install.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "state_kit.h"
#include "storage/search_lsm/delta_run_checks.h"
#include "storage/search_lsm/state_validation.h"

namespace velk {
namespace {

using namespace search_lsm_test;
using R = std::vector<SearchEventRange>;

const Uuid kOutput = id(0x900);

// Base owning [0, 1), then one event per delta, one Nodes SST per event.
Layout chain(size_t deltas) {
  Layout l;
  l.segments.push_back({{{0, 1}}, SearchSegmentRole::Base, 5, 50});
  l.coverage.push_back({{{0, 1}}});
  for (size_t i = 1; i <= deltas; ++i) {
    l.segments.push_back({{{i, i + 1}}, SearchSegmentRole::Delta, 1, 10});
    l.coverage.push_back({{{i, i + 1}}});
  }
  l.next_event_seq = deltas + 1;
  return l;
}

// A flush after the capture: one delta owning the next event, from a new
// Nodes SST.
void append_delta(Manifest& m, uint64_t n) {
  SearchLsmState& s = m.search_lsm[0];
  const uint64_t e = s.next_event_seq;
  SearchSegmentRef g = s.segments.back();
  g.sst_id = id(0x700 + n);
  g.role = SearchSegmentRole::Delta;
  g.event_ranges = {{e, e + 1}};
  g.min_lsn = g.max_lsn = 1000 + n;
  g.stats = SearchSegmentStats{SearchSegmentStats::Text{{SearchStatCount::Delta{1}}, {SearchStatCount::Delta{10}}, 0}};
  s.segments.push_back(g);
  SstDescriptor d = *std::find_if(m.ssts.begin(), m.ssts.end(), [&](const SstDescriptor& x) {
    return x.id == s.segments[s.segments.size() - 2].sst_id;
  });
  d.id = g.sst_id;
  d.path = "sst/level0/flushed" + std::to_string(n);
  d.min_lsn = d.max_lsn = g.max_lsn;
  m.ssts.push_back(d);
  SstDescriptor nodes;
  nodes.id = id(0x800 + n);
  nodes.kind = SstKind::Nodes;
  nodes.scope = "Doc";
  nodes.path = "sst/level0/nodes-flushed" + std::to_string(n);
  nodes.min_lsn = nodes.max_lsn = g.max_lsn;
  m.ssts.push_back(nodes);
  s.coverage.push_back({nodes.id, nodes.max_lsn, {{e, e + 1}}, CoverageDisposition{CoverageDisposition::Segment{}}});
  s.next_event_seq = e + 1;
}

// A flush after the capture that touched no document of the index.
void append_proven_empty(Manifest& m, uint64_t n) {
  SearchLsmState& s = m.search_lsm[0];
  const uint64_t e = s.next_event_seq;
  s.proven_empty_event_ranges.push_back({e, e + 1});
  SstDescriptor nodes;
  nodes.id = id(0x880 + n);
  nodes.kind = SstKind::Nodes;
  nodes.scope = "Doc";
  nodes.path = "sst/level0/nodes-empty" + std::to_string(n);
  nodes.min_lsn = nodes.max_lsn = 2000 + n;
  m.ssts.push_back(nodes);
  s.coverage.push_back({nodes.id, nodes.max_lsn, {{e, e + 1}}, proven_empty()});
  s.next_event_seq = e + 1;
}

PreparedSearchLsmOutput output_of(const PhysicalSearchLsmPlan& plan, bool empty) {
  return prepared_output(plan, empty, kOutput);
}

struct Fixture {
  Manifest current;
  PreparedSearchLsmOutput output;
  SearchLsmState working;
};

Fixture setup(const Layout& layout, const SearchLsmPolicy& p, bool empty = false) {
  const Manifest captured = build_manifest(layout);
  auto plans = plan_search_lsm_compaction(captured, p).value();
  EXPECT_EQ(plans.size(), 1u);
  Fixture s{captured, output_of(plans.at(0), empty), captured.search_lsm[0]};
  return s;
}

// The manifest the install would publish: the selection's objects out, the
// output in, the state replaced. It must pass the state validation.
void expect_installable(const Fixture& s, const SearchLsmState& rebased) {
  Manifest n = s.current;
  for (const SstDescriptor& d : s.output.plan.selected_descriptors) {
    std::erase_if(n.ssts, [&](const SstDescriptor& x) { return x.id == d.id; });
  }
  if (s.output.segment) n.ssts.push_back(s.output.descriptor);
  n.search_lsm[0] = rebased;
  auto valid = validate_search_lsm_states(n);
  EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
}

std::vector<Uuid> segment_ids(const SearchLsmState& s) {
  std::vector<Uuid> out;
  for (const auto& g : s.segments) out.push_back(g.sst_id);
  return out;
}

struct RebaseCase {
  const char* what;
  std::function<Fixture()> make;
  std::string error;  // empty: success, checked by `check`
  std::function<void(const Fixture&, const SearchLsmState&)> check = nullptr;
};

TEST(SearchLsmRebase, Table) {
  const std::vector<RebaseCase> cases = {
      {"DeltaRun keeps a delta flushed since",
       [] {
         Fixture s = setup(chain(6), policy());
         append_delta(s.current, 7);
         s.working = s.current.search_lsm[0];
         return s;
       },
       "",
       [](const Fixture& s, const SearchLsmState& r) {
         EXPECT_EQ(segment_ids(r), (std::vector<Uuid>{segment_id(0), kOutput, id(0x707)}));
         EXPECT_EQ(r.coverage, s.current.search_lsm[0].coverage);
         EXPECT_EQ(r.next_event_seq, 8u);
         expect_installable(s, r);
       }},
      {"BasePrefix keeps what was flushed since",
       [] {
         Fixture s = setup(chain(2), policy(6, 8, true));
         append_delta(s.current, 3);
         append_proven_empty(s.current, 1);
         s.working = s.current.search_lsm[0];
         return s;
       },
       "",
       [](const Fixture& s, const SearchLsmState& r) {
         EXPECT_EQ(segment_ids(r), (std::vector<Uuid>{kOutput, id(0x703)}));
         EXPECT_EQ(r.base_frontier, std::optional<uint64_t>(3));
         EXPECT_EQ(r.proven_empty_event_ranges, (R{{4, 5}}));
         expect_installable(s, r);
       }},
      {"BasePrefix proven-empty coverage of the prefix becomes Segment",
       [] {
         Layout l = chain(2);
         l.proven_empty = {{3, 4}};
         l.coverage.push_back({{{3, 4}}, proven_empty()});
         l.next_event_seq = 4;
         Fixture s = setup(l, policy(6, 8, true));
         append_proven_empty(s.current, 1);
         s.working = s.current.search_lsm[0];
         return s;
       },
       "",
       [](const Fixture& s, const SearchLsmState& r) {
         ASSERT_EQ(r.coverage.size(), 5u);
         for (size_t i = 0; i < 4; ++i) {
           EXPECT_TRUE(std::holds_alternative<CoverageDisposition::Segment>(r.coverage[i].disposition.value)) << i;
         }
         EXPECT_EQ(r.coverage[4].disposition, proven_empty());
         EXPECT_EQ(r.proven_empty_event_ranges, (R{{4, 5}}));
         expect_installable(s, r);
       }},
      {"empty BasePrefix proves the prefix empty",
       [] {
         Fixture s = setup(chain(2), policy(6, 8, true), true);
         append_delta(s.current, 3);
         append_proven_empty(s.current, 1);
         s.working = s.current.search_lsm[0];
         return s;
       },
       "",
       [](const Fixture& s, const SearchLsmState& r) {
         EXPECT_EQ(segment_ids(r), (std::vector<Uuid>{id(0x703)}));
         EXPECT_EQ(r.base_frontier, std::nullopt);
         EXPECT_EQ(r.proven_empty_event_ranges, (R{{0, 3}, {4, 5}}));
         ASSERT_EQ(r.coverage.size(), 5u);
         for (size_t i = 0; i < 3; ++i) {
           EXPECT_EQ(r.coverage[i].disposition, (CoverageDisposition{CoverageDisposition::ProvenEmpty{2, 0x5eed}}));
         }
         EXPECT_TRUE(std::holds_alternative<CoverageDisposition::Segment>(r.coverage[3].disposition.value));
         EXPECT_EQ(r.coverage[4].disposition, proven_empty());
         expect_installable(s, r);
       }},
      {"a LogicalRewrite coverage entry in the working state passes",
       [] {
         Fixture s = setup(chain(6), policy());
         s.working.coverage[0].disposition = CoverageDisposition{CoverageDisposition::LogicalRewrite{42}};
         return s;
       },
       "",
       [](const Fixture& s, const SearchLsmState& r) { EXPECT_EQ(r.coverage, s.working.coverage); }},
      {"a working state with an extra segment",
       [] {
         Fixture s = setup(chain(6), policy());
         s.working.segments.push_back(s.working.segments.back());
         return s;
       },
       "precondition failed: abandoning physical Search-LSM compaction: working state drifted outside a logical Nodes "
       "coverage rewrite"},
      {"hard cap",
       [] {
         Fixture s = setup(chain(6), policy(2, 8));
         for (uint64_t i = 1; i <= 8; ++i) append_delta(s.current, i);
         s.working = s.current.search_lsm[0];
         return s;
       },
       "precondition failed: abandoning physical Search-LSM compaction: rebased generation 'docs' would retain 14 "
       "segments above hard cap 8"},
      {"one more flush than the cap allows",
       [] {
         Fixture s = setup(chain(7), policy());  // 8 segments, DeltaRun of 6 leaves 3
         for (uint64_t i = 1; i <= 6; ++i) append_delta(s.current, i);
         s.working = s.current.search_lsm[0];
         return s;
       },
       "precondition failed: abandoning physical Search-LSM compaction: rebased generation 'docs' would retain 9 "
       "segments above hard cap 8"},
      {"a selected delta removed by a concurrent compaction",
       [] {
         Fixture s = setup(chain(6), policy());
         std::erase_if(s.current.ssts, [](const SstDescriptor& d) { return d.id == segment_id(4); });
         return s;
       },
       "precondition failed: abandoning physical Search-LSM compaction: selected descriptor " +
           segment_id(4).to_string() + " changed, disappeared, or became ambiguous"},
      {"a selected descriptor changed",
       [] {
         Fixture s = setup(chain(6), policy());
         for (SstDescriptor& d : s.current.ssts)
           if (d.id == segment_id(2)) d.size_bytes += 1;
         return s;
       },
       "precondition failed: abandoning physical Search-LSM compaction: selected descriptor " +
           segment_id(2).to_string() + " changed, disappeared, or became ambiguous"},
      {"output already visible",
       [] {
         Fixture s = setup(chain(6), policy());
         s.current.ssts.push_back(s.output.descriptor);
         return s;
       },
       "precondition failed: abandoning physical Search-LSM compaction: output UUID " + kOutput.to_string() +
           " is already visible"},
      {"generation gone",
       [] {
         Fixture s = setup(chain(6), policy());
         s.current.search_lsm.clear();
         return s;
       },
       "precondition failed: abandoning physical Search-LSM compaction: generation 'docs' disappeared or became "
       "ambiguous"},
      {"generation rebuilt",
       [] {
         Fixture s = setup(chain(6), policy());
         s.current.search_lsm[0].generation_id = id(0x6f);
         return s;
       },
       "precondition failed: abandoning prepared compaction: Search-LSM generation 'docs' did not advance append-only "
       "from the captured prefix"},
      {"coverage digest disagrees",
       [] {
         Fixture s = setup(chain(6), policy());
         s.output.plan.coverage_digest ^= 1;
         return s;
       },
       "invariant violation: prepared Search-LSM coverage digest disagrees with its captured state"},
      {"selection not ending at the last segment",
       [] {
         Fixture s = setup(chain(6), policy());
         s.output.plan.selected_descriptors.pop_back();
         return s;
       },
       "invariant violation: prepared Search-LSM descriptor selection does not match its captured segments"},
      {"selection range overflows",
       [] {
         Fixture s = setup(chain(6), policy());
         s.output.plan.start_segment = UINT64_MAX;
         return s;
       },
       "invariant violation: Search-LSM selected segment range overflows"},
      {"BasePrefix not at segment zero",
       [] {
         Fixture s = setup(chain(6), policy());
         s.output = output_of(s.output.plan, true);
         s.output.plan.selection = SearchLsmSelection::BasePrefix;
         return s;
       },
       "invariant violation: BasePrefix Search-LSM compaction does not begin at segment zero"},
      {"validation runs inside the rebase",
       [] {
         Fixture s = setup(chain(6), policy());
         s.output.empty_proof = 1;
         return s;
       },
       "invariant violation: physical Search-LSM payload unexpectedly also carries an empty proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fixture s = c.make();
    auto got = rebase_physical_search_compaction(s.current, s.output, s.working);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      c.check(s, *got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// An empty DeltaRun over events 10..20 (three deltas whose statistics cancel
// out): coverage entries inside the selection become proven empty, a
// Segment entry straddling it cannot be split.
TEST(SearchLsmRebase, EmptyDeltaRunCoverage) {
  Layout l;
  l.segments = {{{{0, 10}}, SearchSegmentRole::Base, 5, 50},
                {{{10, 12}}, SearchSegmentRole::Delta, 1, 10},
                {{{12, 15}}, SearchSegmentRole::Delta, 1, 10},
                {{{15, 20}}, SearchSegmentRole::Delta, -2, -20}};
  l.coverage = {{{{0, 10}}}, {{{10, 12}}}, {{{12, 15}}}, {{{15, 20}}}};
  l.next_event_seq = 20;
  Fixture s = setup(l, policy(3, 8), true);
  ASSERT_EQ(s.output.plan.selected_event_ranges, (R{{10, 20}}));

  auto got = rebase_physical_search_compaction(s.current, s.output, s.working);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(segment_ids(*got), (std::vector<Uuid>{segment_id(0)}));
  EXPECT_EQ(got->proven_empty_event_ranges, (R{{10, 20}}));
  const CoverageDisposition v3{CoverageDisposition::ProvenEmpty{3, 0x5eed}};
  EXPECT_TRUE(std::holds_alternative<CoverageDisposition::Segment>(got->coverage[0].disposition.value));
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(got->coverage[i].disposition, v3) << i;
  expect_installable(s, *got);

  // An entry owning 5..15: Segment cannot be split, LogicalRewrite stays.
  for (const bool logical : {false, true}) {
    SCOPED_TRACE(logical);
    Fixture t = setup(l, policy(3, 8), true);
    SearchCoverage straddling{id(0x55), 99, {{5, 15}},
                              logical ? CoverageDisposition{CoverageDisposition::LogicalRewrite{8}}
                                      : CoverageDisposition{CoverageDisposition::Segment{}}};
    t.output.plan.state.coverage.push_back(straddling);
    t.output.plan.coverage_digest = nodes_rewrite_coverage_digest(t.output.plan.state.coverage).value();
    t.current.search_lsm[0].coverage.push_back(straddling);
    t.working = t.current.search_lsm[0];
    auto r = rebase_physical_search_compaction(t.current, t.output, t.working);
    if (logical) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->coverage.back(), straddling);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(),
                "precondition failed: empty DeltaRun cannot split one Segment coverage entry across retained and "
                "proven-empty events");
    }
  }
}

TEST(SearchLsmRebase, CountContainedRanges) {
  const R selected = {{10, 20}, {30, 40}};
  EXPECT_EQ(count_contained_ranges(R{{12, 15}, {30, 40}, {19, 21}, {0, 1}}, selected), 2u);
  EXPECT_EQ(count_contained_ranges(R{{10, 20}}, selected), 1u);
  EXPECT_EQ(count_contained_ranges(R{{15, 35}}, selected), 0u);
  EXPECT_EQ(count_contained_ranges(R{}, selected), 0u);
}

TEST(SearchLsmPreparedOutput, Validation) {
  const Fixture delta = setup(chain(6), policy());
  const Fixture base = setup(chain(2), policy(6, 8, true));
  using Mutate = std::function<void(PreparedSearchLsmOutput&)>;
  struct Case {
    const char* what;
    const Fixture* from;
    Mutate mutate;
    std::string error;  // empty: valid
  };
  const std::string binding =
      "invariant violation: prepared physical Search-LSM output descriptor/segment binding is inconsistent";
  auto empty_of = [](const Fixture& s) { return output_of(s.output.plan, true); };
  const std::vector<Case> cases = {
      {"DeltaRun output", &delta, [](auto&) {}, ""},
      {"BasePrefix output", &base, [](auto&) {}, ""},
      {"empty BasePrefix", &base, [&](auto& o) { o = empty_of(base); }, ""},
      {"empty proof zero", &base,
       [&](auto& o) {
         o = empty_of(base);
         o.empty_proof = 0;
       },
       "invariant violation: empty physical Search-LSM output lacks a non-zero winner proof"},
      {"empty without proof", &base,
       [&](auto& o) {
         o = empty_of(base);
         o.empty_proof.reset();
       },
       "invariant violation: empty physical Search-LSM output lacks a non-zero winner proof"},
      {"empty DeltaRun discarding +6 documents", &delta, [&](auto& o) { o = empty_of(delta); },
       "invariant violation: empty DeltaRun output would discard non-zero authenticated statistics"},
      {"segment and proof", &delta, [](auto& o) { o.empty_proof = 3; },
       "invariant violation: physical Search-LSM payload unexpectedly also carries an empty proof"},
      {"id differs", &delta, [](auto& o) { o.descriptor.id = id(0x901); }, binding},
      {"descriptor kind", &delta, [](auto& o) { o.descriptor.kind = SstKind::VectorGraph; }, binding},
      {"descriptor scope", &delta, [](auto& o) { o.descriptor.scope = "emb"; }, binding},
      {"role", &delta, [](auto& o) { o.segment->role = SearchSegmentRole::Base; }, binding},
      {"DeltaRun format", &delta, [](auto& o) { o.segment->format = SearchSegmentFormat::TextV3Base; }, binding},
      {"event ranges", &delta, [](auto& o) { o.segment->event_ranges = {{1, 6}}; }, binding},
      {"lsn bounds", &delta, [](auto& o) { o.descriptor.max_lsn += 1; }, binding},
      {"row count", &delta, [](auto& o) { o.descriptor.row_count += 1; }, binding},
      {"DeltaRun statistics", &delta,
       [](auto& o) {
         o.segment->stats = SearchSegmentStats{
             SearchSegmentStats::Text{{SearchStatCount::Delta{5}}, {SearchStatCount::Delta{60}}, 0}};
       },
       "invariant violation: prepared DeltaRun statistics do not equal the authenticated source sum"},
      {"base with suppressions", &base, [](auto& o) { o.segment->suppress_count = 1; },
       "invariant violation: prepared full base contains non-live operations"},
      {"base rows not all live", &base,
       [](auto& o) {
         o.segment->mutation_count = 4;
         o.descriptor.row_count = 4;
       },
       "invariant violation: prepared full base contains non-live operations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreparedSearchLsmOutput o = output_of(c.from->output.plan, false);
    c.mutate(o);
    auto got = validate_prepared_search_output(o);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

SstDescriptor nodes_sst(const Manifest& m, const Uuid& nid) {
  return *std::find_if(m.ssts.begin(), m.ssts.end(), [&](const SstDescriptor& d) { return d.id == nid; });
}

NodesRewrite merge_of(const Manifest& m, std::vector<Uuid> inputs, std::optional<Uuid> output) {
  NodesRewrite r;
  uint64_t max_lsn = 0;
  for (const Uuid& i : inputs) {
    r.removed.push_back(nodes_sst(m, i));
    max_lsn = std::max(max_lsn, r.removed.back().max_lsn);
  }
  if (output) {
    SstDescriptor d = r.removed.front();
    d.id = *output;
    d.path = "sst/level1/merged-nodes";
    d.max_lsn = max_lsn;
    r.added = d;
  }
  return r;
}

// The manifest after the install: inputs out, output in, states replaced.
Manifest installed(Manifest m, std::span<const NodesRewrite> rewrites, const std::vector<SearchLsmState>& states) {
  for (const NodesRewrite& r : rewrites) {
    for (const SstDescriptor& d : r.removed) std::erase_if(m.ssts, [&](const SstDescriptor& x) { return x.id == d.id; });
    if (r.added) m.ssts.push_back(*r.added);
  }
  for (const SearchLsmState& s : states) {
    for (SearchLsmState& x : m.search_lsm)
      if (x.kind == s.kind && x.index_name == s.index_name) x = s;
  }
  return m;
}

TEST(NodesRewriteCoverage, MergedTablesBecomeOneLogicalRewrite) {
  // Coverage entries: [0,1) base, [1,2) delta, [2,3) proven empty, one Nodes
  // SST (0x10, 0x11, 0x12) each.
  const Manifest m = build_manifest(default_layout());
  const std::vector<NodesRewrite> rewrites = {merge_of(m, {id(0x11), id(0x10)}, id(0x99))};
  auto got = apply_nodes_rewrites_to_search_lsm(m.search_lsm, m.search_lsm, rewrites);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  const SearchLsmState& s = (*got)[0];
  const std::vector<SearchCoverage>& before = m.search_lsm[0].coverage;
  ASSERT_EQ(s.coverage.size(), 2u);
  const uint64_t digest = nodes_rewrite_coverage_digest(std::vector{before[1], before[0]}).value();
  EXPECT_EQ(s.coverage[0], (SearchCoverage{id(0x99), 20, {{0, 2}},
                                           CoverageDisposition{CoverageDisposition::LogicalRewrite{digest}}}));
  EXPECT_EQ(s.coverage[1], before[2]);
  Manifest n = installed(m, rewrites, *got);
  auto valid = validate_search_lsm_states(n);
  EXPECT_TRUE(valid.has_value()) << valid.error().to_string();

  // No output: the inputs' entries go and none replaces them.
  const std::vector<NodesRewrite> dropped = {merge_of(m, {id(0x12)}, std::nullopt)};
  got = apply_nodes_rewrites_to_search_lsm(m.search_lsm, m.search_lsm, dropped);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ((*got)[0].coverage, (std::vector{before[0], before[1]}));

  // Nothing to rewrite.
  EXPECT_TRUE(apply_nodes_rewrites_to_search_lsm(m.search_lsm, m.search_lsm, {}).value().empty());
}

TEST(NodesRewriteCoverage, UnionOfInputRanges) {
  Layout l;
  l.segments = {{{{0, 5}}, SearchSegmentRole::Base, 5, 50},
                {{{5, 9}}, SearchSegmentRole::Delta, 1, 10},
                {{{9, 12}}, SearchSegmentRole::Delta, 1, 10},
                {{{12, 14}}, SearchSegmentRole::Delta, 1, 10}};
  l.coverage = {{{{0, 5}}}, {{{5, 9}}}, {{{9, 12}}}, {{{12, 14}}}};
  l.next_event_seq = 14;
  const Manifest m = build_manifest(l);
  const std::vector<NodesRewrite> rewrites = {merge_of(m, {id(0x10), id(0x11), id(0x13)}, id(0x99))};
  auto got = apply_nodes_rewrites_to_search_lsm(m.search_lsm, m.search_lsm, rewrites).value();
  ASSERT_EQ(got[0].coverage.size(), 2u);
  EXPECT_EQ(got[0].coverage[0].event_ranges, (R{{0, 9}, {12, 14}}));
  EXPECT_EQ(got[0].coverage[1].node_sst_id, id(0x12));
  auto valid = validate_search_lsm_states(installed(m, rewrites, got));
  EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
}

TEST(NodesRewriteCoverage, Abandons) {
  const Manifest m = build_manifest(default_layout());
  const NodesRewrite merge = merge_of(m, {id(0x10), id(0x11)}, id(0x99));
  struct Case {
    const char* what;
    std::function<void(std::vector<SearchLsmState>& captured, std::vector<SearchLsmState>& current,
                       std::vector<NodesRewrite>& rewrites)>
        mutate;
    std::string error;  // empty: the state is left out of the result
  };
  const std::string prefix = "precondition failed: abandoning prepared compaction: ";
  const std::vector<Case> cases = {
      {"state dropped since", [](auto&, auto& cur, auto&) { cur.clear(); },
       prefix + "Search-LSM generation set changed after prepare"},
      {"state added since", [](auto&, auto& cur, auto&) {
         cur.push_back(cur[0]);
         cur[1].index_name = "other";
       },
       prefix + "Search-LSM generation set changed after prepare"},
      {"generation rebuilt", [](auto&, auto& cur, auto&) { cur[0].generation_id = id(0x6f); },
       prefix + "Search-LSM generation 'docs' did not advance append-only from the captured prefix"},
      {"a captured segment lost", [](auto&, auto& cur, auto&) { cur[0].segments.pop_back(); },
       prefix + "Search-LSM generation 'docs' did not advance append-only from the captured prefix"},
      {"active state missing an input",
       [&](auto&, auto&, auto& rw) {
         rw[0].removed.push_back(rw[0].removed.back());
         rw[0].removed.back().id = id(0x44);
       },
       prefix + "active Search-LSM 'docs' did not cover Nodes input " + id(0x44).to_string() + " at prepare time"},
      {"input covered twice since", [](auto&, auto& cur, auto&) { cur[0].coverage.push_back(cur[0].coverage[0]); },
       prefix + "Nodes input coverage " + id(0x10).to_string() + " changed after prepare"},
      {"output already covered",
       [](auto&, auto& cur, auto&) {
         cur[0].coverage.push_back(cur[0].coverage[2]);
         cur[0].coverage.back().node_sst_id = id(0x99);
       },
       prefix + "Nodes output UUID " + id(0x99).to_string() + " already has unrelated coverage"},
      {"building state covering some inputs",
       [](auto& cap, auto& cur, auto&) {
         for (auto* v : {&cap, &cur}) {
           (*v)[0].status = SearchLsmStatus::Building;
           (*v)[0].coverage.erase((*v)[0].coverage.begin());
         }
       },
       prefix + "Building Search-LSM 'docs' has partial coverage for the selected Nodes inputs"},
      {"building state covering no input",
       [](auto& cap, auto& cur, auto&) {
         for (auto* v : {&cap, &cur}) {
           (*v)[0].status = SearchLsmStatus::Building;
           (*v)[0].coverage.erase((*v)[0].coverage.begin(), (*v)[0].coverage.begin() + 2);
         }
       },
       ""},
      {"duplicate captured coverage",
       [](auto& cap, auto& cur, auto&) {
         cap[0].coverage.push_back(cap[0].coverage[0]);
         cur = cap;
       },
       "invariant violation: captured Search-LSM has duplicate Nodes coverage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SearchLsmState> captured = m.search_lsm;
    std::vector<SearchLsmState> current = m.search_lsm;
    std::vector<NodesRewrite> rewrites = {merge};
    c.mutate(captured, current, rewrites);
    auto got = apply_nodes_rewrites_to_search_lsm(captured, current, rewrites);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }

  // What flushes appended since the capture is kept, and the captured
  // entries are rewritten in place.
  std::vector<SearchLsmState> current = m.search_lsm;
  current[0].next_event_seq = 4;
  current[0].proven_empty_event_ranges.push_back({3, 4});
  current[0].coverage.push_back({id(0x20), 99, {{3, 4}}, proven_empty()});
  auto got = apply_nodes_rewrites_to_search_lsm(m.search_lsm, current, std::vector{merge});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ((*got)[0].coverage.size(), 3u);
  EXPECT_EQ((*got)[0].coverage[0].node_sst_id, id(0x99));
  EXPECT_EQ((*got)[0].coverage[2], current[0].coverage[3]);
  EXPECT_EQ((*got)[0].proven_empty_event_ranges, current[0].proven_empty_event_ranges);
}

TEST(SearchGenerationCheck, AppendOnly) {
  const SearchLsmState c = build_manifest(default_layout()).search_lsm[0];
  using Mutate = std::function<void(SearchLsmState&)>;
  const std::vector<std::pair<const char*, Mutate>> passing = {
      {"unchanged", [](SearchLsmState&) {}},
      {"appended", [](SearchLsmState& s) {
         s.next_event_seq = 5;
         s.segments.push_back(s.segments.back());
         s.proven_empty_event_ranges.push_back({4, 5});
         s.coverage.push_back(s.coverage.back());
       }},
      {"new barrier", [](SearchLsmState& s) { s.compat_barrier_sst_id = id(0xbc); }},
  };
  const std::vector<std::pair<const char*, Mutate>> failing = {
      {"kind", [](SearchLsmState& s) { s.kind = SearchLsmKind::Vector; }},
      {"signature", [](SearchLsmState& s) { s.catalog_signature += "x"; }},
      {"status", [](SearchLsmState& s) { s.status = SearchLsmStatus::Building; }},
      {"base frontier", [](SearchLsmState& s) { s.base_frontier.reset(); }},
      {"conflicts", [](SearchLsmState& s) { s.equal_lsn_conflict_count = 1; }},
      {"frontier behind", [](SearchLsmState& s) { s.next_event_seq = 2; }},
      {"segment replaced", [](SearchLsmState& s) { s.segments[1].mutation_count += 1; }},
      {"proven-empty lost", [](SearchLsmState& s) { s.proven_empty_event_ranges.clear(); }},
      {"coverage disposition", [](SearchLsmState& s) {
         s.coverage[2].disposition = CoverageDisposition{CoverageDisposition::ProvenEmpty{1, 0x98}};
       }},
  };
  for (const auto& [what, mutate] : passing) {
    SCOPED_TRACE(what);
    SearchLsmState s = c;
    mutate(s);
    EXPECT_TRUE(check_search_generation_unchanged(c, s).has_value());
  }
  for (const auto& [what, mutate] : failing) {
    SCOPED_TRACE(what);
    SearchLsmState s = c;
    mutate(s);
    auto got = check_search_generation_unchanged(c, s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), StorageError::Kind::Precondition);
  }
}

}  // namespace
}  // namespace velk
