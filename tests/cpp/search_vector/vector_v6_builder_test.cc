#include "storage/search/vector/vector_v6_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "storage/search/version_table.h"
#include "vector_v6_test_segment.h"

namespace velk {
namespace {

using namespace vector_v6;
using namespace vector_v6::testing;
using native_filter::FilterMap;
using search_delta::kCanonicalSuppressionFingerprint;
using search_delta::SearchVersionRecord;

std::string err(const auto& r) { return r ? "ok" : r.error().to_string(); }

VectorV6ExternalBuilder make(BuildSettings settings = {}, std::optional<int64_t> reconciled = std::nullopt,
                             VectorIndexDescriptor d = descriptor()) {
  auto b = VectorV6ExternalBuilder::create(d, context(), identity(), settings, reconciled);
  EXPECT_TRUE(b) << b.error().to_string();
  return std::move(*b);
}

VectorPayload payload(std::vector<float> v, FilterMap f = {}) { return VectorPayload{std::move(v), std::move(f)}; }

uint64_t fp(const VectorPayload& p) { return *payload_fingerprint(p); }

// What a segment must hold, derived without the builder.
struct Model {
  std::vector<VectorRow> rows;
  std::vector<FilterMap> row_filters;
  std::vector<SearchVersionRecord> versions;
  int64_t live_delta = 0;

  void apply(const VectorMutation& m) {
    if (!m.after) {
      if (!m.before) return;
      --live_delta;
      versions.push_back({m.node_id, m.lsn, kCanonicalSuppressionFingerprint, std::nullopt});
      return;
    }
    if (m.before && m.before->vector == m.after->vector && m.before->filters == m.after->filters) return;
    if (!m.before) ++live_delta;
    versions.push_back({m.node_id, m.lsn, fp(*m.after), rows.size()});
    rows.push_back({m.node_id, m.lsn, fp(*m.after), m.after->vector});
    row_filters.push_back(m.after->filters);
  }

  std::map<std::string, std::map<std::string, std::vector<uint64_t>>> postings(
      const std::vector<std::string>& properties) const {
    std::map<std::string, std::map<std::string, std::vector<uint64_t>>> out;
    for (const auto& p : properties) out[p];
    for (size_t i = 0; i < row_filters.size(); ++i) {
      for (const auto& [name, value] : row_filters[i]) out[name][value.ordered_key()].push_back(i);
    }
    return out;
  }
};

VectorPayload random_payload(std::mt19937_64& rng) {
  static const float kComponents[] = {0.0f, -0.0f, 1.0f, -2.5f, 0.125f};
  static const char* kGenres[] = {"jazz", "rock", "pop", ""};
  VectorPayload p;
  for (int i = 0; i < 3; ++i) p.vector.push_back(kComponents[rng() % 5]);
  if (const char* g = kGenres[rng() % 4]; *g) p.filters.emplace("genre", NativeFilterValue(std::string(g)));
  if (rng() % 3) p.filters.emplace("year", NativeFilterValue(int64_t(1990 + rng() % 40)));
  return p;
}

// Before and after images over ascending NodeIds, with unchanged updates
// (also ones differing only in the sign of a zero) and absent images.
std::vector<VectorMutation> random_stream(std::mt19937_64& rng, size_t n) {
  std::vector<VectorMutation> out;
  uint32_t id = 0;
  for (size_t i = 0; i < n; ++i) {
    id += 1 + rng() % 3;
    VectorMutation m{node(id), 1 + rng() % 50, std::nullopt, std::nullopt};
    if (rng() % 10 < 7) m.before = random_payload(rng);
    const auto roll = rng() % 10;
    if (roll < 2) {
    } else if (roll < 5 && m.before) {
      m.after = m.before;
      for (auto& x : m.after->vector) x = x == 0.0f ? -x : x;
    } else {
      m.after = random_payload(rng);
    }
    out.push_back(std::move(m));
  }
  return out;
}

TEST(VectorV6Builder, MatchesAModelOnRandomMutationStreams) {
  const auto d = descriptor(3);
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    BuildSettings settings;
    settings.max_rows_per_page = std::vector<uint32_t>{1, 3, 7, 256}[seed % 4];
    auto stream = random_stream(rng, seed == 1 ? 0 : rng() % 600);
    Model model;
    auto builder = make(settings, std::nullopt, d);
    for (const auto& m : stream) {
      model.apply(m);
      ASSERT_EQ(err(builder.push(m)), "ok");
    }
    EXPECT_EQ(builder.live_delta(), model.live_delta);
    auto out = std::move(builder).finish();
    ASSERT_TRUE(out) << out.error().to_string();
    if (model.versions.empty()) {
      EXPECT_FALSE(out->has_value());
      continue;
    }
    ASSERT_TRUE(out->has_value());
    auto& o = **out;
    const auto& seg = o.segment;
    EXPECT_EQ(seg.mutation_count, model.versions.size());
    EXPECT_EQ(seg.live_payload_count, model.rows.size());
    EXPECT_EQ(seg.suppress_count, model.versions.size() - model.rows.size());
    uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
    for (const auto& v : model.versions) {
      min_lsn = std::min(min_lsn, v.lsn);
      max_lsn = std::max(max_lsn, v.lsn);
    }
    EXPECT_EQ(seg.min_lsn, min_lsn);
    EXPECT_EQ(seg.max_lsn, max_lsn);
    EXPECT_EQ(seg.stats,
              SearchSegmentStats{SearchSegmentStats::Vector{SearchStatCount{SearchStatCount::Delta{model.live_delta}}}});
    EXPECT_EQ(seg.complete_filter_properties, (std::vector<std::string>{"genre", "year"}));
    EXPECT_EQ(o.statistics.page_count, (model.rows.size() + settings.max_rows_per_page - 1) / settings.max_rows_per_page);

    const auto decoded = decode_segment(o, d);
    EXPECT_EQ(decoded.rows, model.rows);
    EXPECT_EQ(decoded.versions, model.versions);
    EXPECT_EQ(decoded.postings, model.postings({"genre", "year"}));
    for (size_t i = 0; i + 1 < decoded.footer.pages.size(); ++i) {
      EXPECT_EQ(decoded.footer.pages[i].rows, settings.max_rows_per_page);
    }

    // The same winners through a DeltaRun's builder give the same object.
    auto reconciled = make(settings, model.live_delta, d);
    size_t row = 0;
    for (const auto& v : model.versions) {
      std::optional<VectorPayload> p;
      if (v.live_ordinal) {
        p = payload(model.rows[row].vector, model.row_filters[row]);
        ++row;
      }
      VectorMutationHeader h{p ? VectorOperation::Upsert : VectorOperation::Delete, v.node_id, v.lsn,
                             v.payload_fingerprint};
      ASSERT_EQ(err(reconciled.push_reconciled(h, p)), "ok");
    }
    auto again = std::move(reconciled).finish();
    ASSERT_TRUE(again && again->has_value()) << err(again);
    EXPECT_EQ((*again)->segment, seg);
    EXPECT_EQ(read_object(**again), read_object(o));
  }
}

TEST(VectorV6Builder, ClassifiesEachMutation) {
  const VectorPayload a = payload({1.0f, 0.0f}, {{"genre", NativeFilterValue(std::string("jazz"))}});
  const VectorPayload a_neg = payload({1.0f, -0.0f}, {{"genre", NativeFilterValue(std::string("jazz"))}});
  const VectorPayload b = payload({1.0f, 2.0f});
  struct Case {
    std::string name;
    std::optional<VectorPayload> before, after;
    int64_t live_delta;
    uint64_t rows, suppressed;
  };
  const std::vector<Case> cases = {
      {"insert", std::nullopt, a, 1, 1, 0},
      {"delete", a, std::nullopt, -1, 0, 1},
      {"changed vector", a, b, 0, 1, 0},
      {"changed filter", b, payload({1.0f, 2.0f}, {{"year", NativeFilterValue(int64_t{3})}}), 0, 1, 0},
      {"unchanged", a, a, 0, 0, 0},
      {"unchanged but for the sign of a zero", a, a_neg, 0, 0, 0},
      {"never in the index", std::nullopt, std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = make();
    ASSERT_EQ(err(builder.push({node(1), 4, c.before, c.after})), "ok");
    EXPECT_EQ(builder.live_delta(), c.live_delta);
    auto out = std::move(builder).finish();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->has_value(), c.rows + c.suppressed > 0);
    if (!out->has_value()) continue;
    EXPECT_EQ((*out)->segment.live_payload_count, c.rows);
    EXPECT_EQ((*out)->segment.suppress_count, c.suppressed);
    if (c.rows == 0) {
      EXPECT_TRUE(decode_segment(**out, descriptor()).footer.pages.empty());
    }
  }
  // The signed zero changes the fingerprint, not the classification.
  EXPECT_NE(fp(a), fp(a_neg));
}

TEST(VectorV6Builder, AFailedPushPoisonsTheBuilder) {
  const std::string pre = "precondition failed: ";
  auto builder = make();
  // Recording nothing still advances the NodeId.
  ASSERT_EQ(err(builder.push({node(5), 3, std::nullopt, std::nullopt})), "ok");
  EXPECT_EQ(err(builder.push({node(5), 3, std::nullopt, payload({1, 2})})),
            pre + "vector v6 external builder requires strictly ascending NodeIds");
  EXPECT_EQ(err(builder.push({node(6), 3, std::nullopt, payload({1, 2})})),
            pre + "vector v6 external builder is poisoned by an earlier push failure");
  EXPECT_EQ(err(std::move(builder).finish()), pre + "cannot finish a poisoned vector v6 external builder");

  // Refusals of the wrong kind of push leave the builder usable.
  auto ordinary = make();
  EXPECT_EQ(err(ordinary.push_reconciled({VectorOperation::Delete, node(1), 1, kCanonicalSuppressionFingerprint},
                                         std::nullopt)),
            pre + "ordinary vector v6 builder requires push");
  EXPECT_EQ(err(ordinary.push({node(1), 1, std::nullopt, payload({1, 2})})), "ok");
  auto reconciled = make({}, 0);
  EXPECT_EQ(err(reconciled.push({node(1), 1, std::nullopt, payload({1, 2})})),
            pre + "reconciled vector v6 builder requires push_reconciled");
}

TEST(VectorV6Builder, RefusesBadPushes) {
  const std::string inv = "invariant violation: ";
  const std::string pre = "precondition failed: ";
  const VectorPayload p = payload({1, 2});
  using Push = std::function<StorageResult<void>(VectorV6ExternalBuilder&)>;
  struct Case {
    std::string name;
    bool reconciled;
    Push push;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"LSN zero", false, [&](auto& b) { return b.push({node(1), 0, std::nullopt, p}); },
       pre + "vector v6 external mutation uses reserved LSN zero"},
      {"before of the wrong dimension", false, [&](auto& b) { return b.push({node(1), 1, payload({1, 2, 3}), p}); },
       inv + "vector v6 payload dimension 3 != declared 2"},
      {"unadvertised filter", false,
       [&](auto& b) { return b.push({node(1), 1, std::nullopt, payload({1, 2}, {{"x", NativeFilterValue(true)}})}); },
       inv + "vector v6 payload contains an unadvertised native-filter property"},
      {"delete with a payload", true,
       [&](auto& b) { return b.push_reconciled({VectorOperation::Delete, node(1), 1, kCanonicalSuppressionFingerprint}, p); },
       inv + "reconciled vector operation and payload presence disagree"},
      {"upsert without a payload", true,
       [&](auto& b) { return b.push_reconciled({VectorOperation::Upsert, node(1), 1, fp(p)}, std::nullopt); },
       inv + "reconciled vector operation and payload presence disagree"},
      {"suppression with another fingerprint", true,
       [&](auto& b) { return b.push_reconciled({VectorOperation::Delete, node(1), 1, 7}, std::nullopt); },
       inv + "reconciled vector suppression has a non-canonical fingerprint"},
      {"upsert whose fingerprint differs", true,
       [&](auto& b) { return b.push_reconciled({VectorOperation::Upsert, node(1), 1, fp(p) ^ 1}, p); },
       inv + "reconciled vector payload fingerprint differs from its source winner"},
      {"reconciled LSN zero", true,
       [&](auto& b) { return b.push_reconciled({VectorOperation::Upsert, node(1), 0, fp(p)}, p); },
       pre + "vector v6 external mutation uses reserved LSN zero"},
  };
  for (const auto& c : cases) {
    auto b = make({}, c.reconciled ? std::optional<int64_t>(0) : std::nullopt);
    EXPECT_EQ(err(c.push(b)), c.want) << c.name;
    EXPECT_EQ(err(std::move(b).finish()), pre + "cannot finish a poisoned vector v6 external builder") << c.name;
  }
}

TEST(VectorV6Builder, RefusesBadConfigurations) {
  const std::string inv = "invariant violation: ";
  const std::string pre = "precondition failed: ";
  struct Case {
    std::string name;
    std::function<void(VectorIndexDescriptor&, SearchLsmState&, VectorSegmentIdentity&, BuildSettings&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"budget below the minimum", [](auto&, auto&, auto&, auto& s) { s.memory_budget = 524287; },
       pre + "vector v6 external memory budget 524287 is below minimum 524288"},
      {"no rows per page", [](auto&, auto&, auto&, auto& s) { s.max_rows_per_page = 0; },
       pre + "vector v6 external cardinality limits must be positive"},
      {"no distinct values", [](auto&, auto&, auto&, auto& s) { s.max_distinct_values = 0; },
       pre + "vector v6 external cardinality limits must be positive"},
      {"dimension 100000 at the minimum budget",
       [](auto& d, auto&, auto&, auto& s) {
         d.dim = 100000;
         s.memory_budget = 524288;
       },
       pre + "one vector v6 row requires an estimated 1200096 bytes of page/compression workspace, above the "
             "configured 524288-byte budget"},
      {"a text generation", [](auto&, auto& c, auto&, auto&) { c.kind = SearchIndexKind::Text; },
       inv + "vector v6 build context disagrees with vector generation"},
      {"another index", [](auto&, auto& c, auto&, auto&) { c.index_name = "other"; },
       inv + "vector v6 build context disagrees with vector generation"},
      {"nil segment id", [](auto&, auto&, auto& i, auto&) { i.sst_id = Uuid(); },
       inv + "vector v6 build context disagrees with vector generation"},
      {"dimension 0", [](auto& d, auto&, auto&, auto&) { d.dim = 0; }, inv + "vector v6 descriptor configuration is invalid"},
      {"non-finite alpha", [](auto& d, auto&, auto&, auto&) { d.alpha = INFINITY; },
       inv + "vector v6 descriptor configuration is invalid"},
      {"a page past the block limit",
       [](auto& d, auto&, auto&, auto& s) {
         d.dim = 1048576;
         s.memory_budget = uint64_t{1} << 40;
       },
       inv + "vector v6 configured page exceeds the raw block limit"},
      {"no event range", [](auto&, auto&, auto& i, auto&) { i.event_ranges.clear(); },
       inv + "search delta event ranges are empty, invalid, or overlapping"},
      {"overlapping event ranges", [](auto&, auto&, auto& i, auto&) { i.event_ranges = {{1, 5}, {4, 6}}; },
       inv + "search delta event ranges are empty, invalid, or overlapping"},
      {"empty filter property", [](auto&, auto&, auto& i, auto&) { i.complete_filter_properties.push_back(""); },
       inv + "vector v6 complete filter property is empty"},
  };
  for (const auto& c : cases) {
    auto d = descriptor();
    auto ctx = context();
    auto id = identity();
    BuildSettings s;
    c.edit(d, ctx, id, s);
    EXPECT_EQ(err(VectorV6ExternalBuilder::create(d, ctx, id, s)), c.want) << c.name;
  }
}

TEST(VectorV6Builder, DerivesRowsPerPageFromTheBudget) {
  EXPECT_EQ(make({}, std::nullopt, descriptor(768)).rows_per_page(), 256u);
  BuildSettings small;
  small.memory_budget = 524288;
  EXPECT_EQ(make(small, std::nullopt, descriptor(120)).rows_per_page(), 256u);
  EXPECT_EQ(make(small, std::nullopt, descriptor(1000)).rows_per_page(), 32u);  // 131072 / 4032
  EXPECT_EQ(make(small, std::nullopt, descriptor(43000)).rows_per_page(), 1u);  // a row above a quarter
}

TEST(VectorV6Builder, CutsPagesAtExactlyTheRowsPerPage) {
  BuildSettings s;
  s.max_rows_per_page = 4;
  for (uint32_t n : {4u, 5u}) {
    auto b = make(s);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(err(b.push({node(i), 1, std::nullopt, payload({1, float(i)})})), "ok");
    auto out = std::move(b).finish();
    ASSERT_TRUE(out && out->has_value());
    const auto seg = decode_segment(**out, descriptor());
    std::vector<uint32_t> rows;
    for (const auto& p : seg.footer.pages) rows.push_back(p.rows);
    EXPECT_EQ(rows, n == 4 ? std::vector<uint32_t>({4}) : std::vector<uint32_t>({4, 1}));
  }
}

TEST(VectorV6Builder, BoundsItsSparseDirectories) {
  // 128 bytes per 512 version records and per page must fit a quarter of
  // the budget (131072 bytes here, 1024 blocks).
  BuildSettings s;
  s.memory_budget = 524288;
  const std::string refused =
      "precondition failed: vector v6 sparse directories require an estimated 131200 bytes, above their configured "
      "workspace";
  auto deletes = make(s);
  const VectorPayload p = payload({1, 2});
  for (uint32_t i = 0; i < 524288; ++i) ASSERT_TRUE(deletes.push({node(i), 1, p, std::nullopt})) << i;
  EXPECT_EQ(err(deletes.push({node(524288), 1, p, std::nullopt})), refused);

  auto upserts = make(s);
  for (uint32_t i = 0; i < 174592; ++i) ASSERT_TRUE(upserts.push({node(i), 1, std::nullopt, p})) << i;
  EXPECT_EQ(err(upserts.push({node(174592), 1, std::nullopt, p})), refused);
}

// A property with more distinct values than a segment may index is left out
// of its filter directory; the segment still builds.
TEST(VectorV6Builder, LeavesOutAPropertyWithTooManyValues) {
  for (uint32_t distinct : {4096u, 4097u}) {
    SCOPED_TRACE(distinct);
    auto b = VectorV6ExternalBuilder::create(descriptor(1), context(), identity({"genre", "title"}), {}).value();
    for (uint32_t i = 0; i < distinct; ++i) {
      FilterMap f{{"genre", NativeFilterValue(std::string(i % 2 ? "jazz" : "rock"))},
                  {"title", NativeFilterValue("t" + std::to_string(i))}};
      ASSERT_TRUE(b.push({node(i), 1 + i, std::nullopt, payload({float(i)}, f)}));
    }
    auto out = std::move(b).finish();
    ASSERT_TRUE(out && out->has_value()) << err(out);
    const bool kept = distinct == 4096;
    EXPECT_EQ((*out)->segment.complete_filter_properties,
              kept ? std::vector<std::string>({"genre", "title"}) : std::vector<std::string>({"genre"}));
    EXPECT_EQ((*out)->statistics.dropped_filter_properties,
              kept ? std::vector<std::string>() : std::vector<std::string>({"title"}));
    EXPECT_EQ((*out)->statistics.filter_value_count, kept ? 4098u : 2u);
    const auto seg = decode_segment(**out, descriptor(1));
    EXPECT_EQ(seg.rows.size(), distinct);
    EXPECT_EQ(seg.postings.at("genre").size(), 2u);
    EXPECT_EQ(seg.postings.count("title"), kept ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velk
