#include "storage/search_lsm/delta_run_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velk {
namespace {

using Stats = SearchSegmentStats;
using Count = SearchStatCount;

Stats text(Count docs, Count len, uint64_t violations = 0) { return Stats{Stats::Text{docs, len, violations}}; }
Stats vec(Count live) { return Stats{Stats::Vector{live}}; }
Count delta(int64_t v) { return Count{Count::Delta{v}}; }
Count absolute(uint64_t v) { return Count{Count::Absolute{v}}; }

PhysicalSearchLsmPlan plan_of(SearchLsmKind kind, std::vector<Stats> stats, uint64_t start) {
  PhysicalSearchLsmPlan p;
  p.state.kind = kind;
  for (auto& s : stats) {
    SearchSegmentRef g;
    g.stats = std::move(s);
    p.state.segments.push_back(g);
  }
  p.start_segment = start;
  return p;
}

TEST(DeltaRunChecks, StatisticsSum) {
  struct Case {
    const char* what;
    SearchLsmKind kind;
    std::vector<Stats> stats;
    uint64_t start;
    std::optional<Stats> sum;
    std::string error;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      {"text +3 and -5, base skipped", SearchLsmKind::Text,
       {text(absolute(9), absolute(90)), text(delta(3), delta(30), 1), text(delta(-5), delta(-40), 2)}, 1,
       text(delta(-2), delta(-10), 3), ""},
      {"nothing selected", SearchLsmKind::Text, {text(absolute(9), absolute(90))}, 1, text(delta(0), delta(0)), ""},
      {"vector", SearchLsmKind::Vector, {vec(delta(4)), vec(delta(-1))}, 0, vec(delta(3)), ""},
      {"vector nothing selected", SearchLsmKind::Vector, {}, 0, vec(delta(0)), ""},
      {"absolute doc count", SearchLsmKind::Text, {text(delta(1), delta(1)), text(absolute(1), delta(1))}, 0,
       std::nullopt, "invariant violation: DeltaRun selected non-delta text statistics"},
      {"absolute length", SearchLsmKind::Text, {text(delta(1), absolute(1))}, 0, std::nullopt,
       "invariant violation: DeltaRun selected non-delta text statistics"},
      {"vector stats in a text run", SearchLsmKind::Text, {vec(delta(1))}, 0, std::nullopt,
       "invariant violation: DeltaRun selected non-delta text statistics"},
      {"unknown vector stats", SearchLsmKind::Vector, {vec(delta(1)), Stats{}}, 0, std::nullopt,
       "invariant violation: DeltaRun selected non-delta vector statistics"},
      {"absolute vector", SearchLsmKind::Vector, {vec(absolute(1))}, 0, std::nullopt,
       "invariant violation: DeltaRun selected non-delta vector statistics"},
      {"doc overflow", SearchLsmKind::Text, {text(delta(max), delta(0)), text(delta(1), delta(0))}, 0, std::nullopt,
       "invariant violation: DeltaRun text doc statistics overflow"},
      {"length overflow", SearchLsmKind::Text, {text(delta(0), delta(-max)), text(delta(0), delta(-2))}, 0,
       std::nullopt, "invariant violation: DeltaRun text length statistics overflow"},
      {"violations overflow", SearchLsmKind::Text,
       {text(delta(0), delta(0), UINT64_MAX), text(delta(0), delta(0), 1)}, 0, std::nullopt,
       "invariant violation: DeltaRun text violations overflow"},
      {"vector overflow", SearchLsmKind::Vector, {vec(delta(max)), vec(delta(max))}, 0, std::nullopt,
       "invariant violation: DeltaRun vector statistics overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = sum_delta_run_statistics(plan_of(c.kind, c.stats, c.start));
    if (c.sum) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.sum);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

VectorIndexDescriptor emb(VectorMetric metric = VectorMetric::Euclidean) {
  VectorIndexDescriptor d;
  d.name = "emb";
  d.label = "Doc";
  d.property = "vec";
  d.dim = 2;
  d.metric = metric;
  return d;
}

search_delta::SearchVersionRecord live(uint64_t fingerprint) {
  search_delta::SearchVersionRecord r;
  r.node_id = NodeId(Uuid::from_u64_pair(0x0102030405060708ull, 0x090a0b0c0d0e0f10ull));
  r.lsn = 7;
  r.payload_fingerprint = fingerprint;
  r.live_ordinal = 0;
  return r;
}

search_delta::SearchVersionRecord suppression(uint64_t fingerprint = search_delta::kCanonicalSuppressionFingerprint) {
  auto r = live(fingerprint);
  r.live_ordinal.reset();
  return r;
}

const std::string kId = "[01, 02, 03, 04, 05, 06, 07, 08, 09, 0a, 0b, 0c, 0d, 0e, 0f, 10]";

TEST(DeltaRunChecks, CapturedVectorMembership) {
  const std::vector<std::string> filters = {"flag", "tag"};
  const PropertyMap int8_node{{"vec", Value::vec_i8({2, -4}, 0.5f)}, {"tag", Value::str("a")}, {"other", Value::i64(1)}};
  VectorPayload expected{{1.0f, -2.0f}, {}};
  expected.filters.insert_or_assign("tag", NativeFilterValue(std::string("a")));
  const uint64_t fp = vector_v6::payload_fingerprint(expected).value();

  // An int8 vector is its codes times its scale; the filters are the node's.
  auto got = captured_vector_membership(emb(), live(fp), filters, {true, &int8_node}).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->vector, expected.vector);
  EXPECT_TRUE(native_filter::values_equal(got->filters, expected.filters));

  const PropertyMap too_long{{"vec", Value::vec({1.0f, 2.0f, 3.0f})}};
  const PropertyMap zero{{"vec", Value::vec({0.0f, 0.0f})}};
  const PropertyMap nan{{"vec", Value::vec({NAN, 1.0f})}};
  const PropertyMap text{{"vec", Value::str("1,2")}};
  struct Case {
    const char* what;
    search_delta::SearchVersionRecord winner;
    CapturedNodeView node;
    VectorMetric metric;
    std::string error;  // empty: a verified suppression
  };
  const std::vector<Case> cases = {
      {"absent node, canonical suppression", suppression(), {}, VectorMetric::Euclidean, ""},
      {"unlabelled node, suppression", suppression(), {false, &int8_node}, VectorMetric::Euclidean, ""},
      {"one component too many, suppression", suppression(), {true, &too_long}, VectorMetric::Euclidean, ""},
      {"non-finite component, suppression", suppression(), {true, &nan}, VectorMetric::Euclidean, ""},
      {"not a vector, suppression", suppression(), {true, &text}, VectorMetric::Euclidean, ""},
      {"all-zero under cosine is not indexed", suppression(), {true, &zero}, VectorMetric::Cosine, ""},
      {"one component too many, live", live(fp), {true, &too_long}, VectorMetric::Euclidean,
       "corrupted artefact at <captured-nodes-snapshot>: vector membership for NodeId " + kId +
           " disagrees with its source winner"},
      {"absent node, live", live(fp), {}, VectorMetric::Euclidean,
       "corrupted artefact at <captured-nodes-snapshot>: vector membership for NodeId " + kId +
           " disagrees with its source winner"},
      {"indexed node, suppression", suppression(), {true, &int8_node}, VectorMetric::Euclidean,
       "corrupted artefact at <captured-nodes-snapshot>: vector membership for NodeId " + kId +
           " disagrees with its source winner"},
      {"non-canonical suppression", suppression(5), {}, VectorMetric::Euclidean,
       "corrupted artefact at <search-delta-version-tables>: suppression for NodeId " + kId +
           " has a non-canonical fingerprint"},
      {"fingerprint mismatch", live(0xabc), {true, &int8_node}, VectorMetric::Euclidean,
       fmt::format("corrupted artefact at <captured-nodes-snapshot>: vector payload for NodeId {} fingerprints to "
                   "0x{:x}, source winner requires 0xabc",
                   kId, fp)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = captured_vector_membership(emb(c.metric), c.winner, filters, c.node);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(DeltaRunChecks, FilterScalars) {
  const PropertyMap props{{"b", Value::f64(NAN)},     {"a", Value::f64(-0.0)},  {"c", Value::list({})},
                          {"ab", Value::boolean(true)}, {"d", Value::date(3)}, {"z", Value::i64(1)}};
  const std::vector<std::string> names = {"d", "b", "ab", "a", "c", "missing"};
  const auto m = node_filter_scalars(props, names);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "d"}));
  const double a = std::get<double>(m.at("a").payload());
  EXPECT_EQ(a, 0.0);
  EXPECT_FALSE(std::signbit(a));
}

TEST(DeltaRunChecks, ElapsedMillis) {
  using namespace std::chrono;
  const steady_clock::time_point start{seconds(100)};
  EXPECT_EQ(elapsed_millis(start, start + microseconds(1999600)), 1999u);
  EXPECT_EQ(elapsed_millis(start, start + nanoseconds(999999)), 0u);
  EXPECT_EQ(elapsed_millis(start, start - seconds(1)), 0u);
}

}  // namespace
}  // namespace velk
