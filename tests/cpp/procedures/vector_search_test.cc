// Nearest-neighbour search over flushed namespaces with a vector index: the
// index answers or declines, and either way the rows equal a brute force.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "procedures_fixture.h"
#include "query/optimize/pipeline.h"
#include "query/parser/parser.h"
#include "query/procedures/vector_filter_candidates.h"
#include "query/procedures/vector_legacy_search.h"
#include "query/procedures/vector_query.h"
#include "search_vector/vector_v5_fixture.h"
#include "storage/search/vector/vector_v5_search.h"
#include "storage/search/workspace_pool.h"
#include "storage/search_lsm/artifact_classification.h"

namespace velk::procedures_test {
namespace {

using procedure::SearchFilterTerm;
using procedure::VectorQueryRequest;

constexpr uint32_t kDim = 4;

struct VectorGraph {
  Graph g;
  std::map<NodeId, std::pair<std::vector<float>, std::string>> live;
  std::mt19937 rng{7};

  void declare(VectorMetric metric, VectorQuantization quantization = VectorQuantization::None,
               std::string name = "emb") {
    Manifest next = g.session->manifest().next_version(g.session->writer_id());
    next.vector_indexes.push_back(
        VectorIndexDescriptor{std::move(name), "Doc", "vec", kDim, metric, 16, 32, 1.2f, quantization});
    auto r = g.session->apply_schema_change(std::move(next), SchemaInstall::Create);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // An equality index on `tag`, which also makes it a native filter of
  // whole-corpus vector objects.
  void index_tag() {
    Manifest next = g.session->manifest().next_version(g.session->writer_id());
    next.schema.labels["Doc"] = LabelDef{"Doc", {PropertyDef{"tag", DataType(DataTypeKind::Utf8), true, false, true}}};
    auto r = g.session->apply_schema_change(std::move(next), SchemaInstall::Create);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void put(const NodeId& id) {
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(kDim);
    for (auto& c : v) c = u(rng);
    const std::string tag = (rng() % 4 == 0) ? "a" : "b";
    g.upsert(id, "Doc", PropertyMap{{"vec", Value::vec(v)}, {"tag", Value::str(tag)}});
    live[id] = {v, tag};
  }
  void add(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) put(make_id(g.next++));
  }
  void remove(const NodeId& id) {
    ASSERT_TRUE(g.session->tombstone_node(id));
    live.erase(id);
  }
  // The node leaves the label, its vector kept.
  void relabel(const NodeId& id) {
    g.upsert(id, "Other", PropertyMap{{"vec", Value::vec(live.at(id).first)}});
    live.erase(id);
  }

  // The best k ids by the metric, ties by id, among nodes with the tag.
  std::vector<NodeId> brute(uint8_t metric, const std::vector<float>& q, size_t k,
                            std::optional<std::string> tag = std::nullopt) const {
    std::vector<std::pair<double, NodeId>> all;
    for (const auto& [id, entry] : live) {
      if (tag && entry.second != *tag) continue;
      const auto& v = entry.first;
      double dot = 0, a = 0, b = 0, d = 0;
      for (uint32_t i = 0; i < kDim; ++i) {
        dot += double(v[i]) * q[i], a += double(v[i]) * v[i], b += double(q[i]) * q[i];
        d += (double(v[i]) - q[i]) * (double(v[i]) - q[i]);
      }
      const double s = metric == 0 ? dot / (std::sqrt(a) * std::sqrt(b)) : metric == 1 ? dot : std::sqrt(d);
      all.emplace_back(metric == 2 ? s : -s, id);
    }
    std::sort(all.begin(), all.end());
    std::vector<NodeId> out;
    for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
    return out;
  }
};

// Which road the searches took, counted through the profiling registry:
// index searches tried and exact scans run (the procedures' or the ORDER BY
// form's own).
struct Roads {
  uint64_t index = 0;
  uint64_t scan = 0;
  bool operator==(const Roads&) const = default;
};

template <class F>
Roads roads_during(F&& run) {
  auto counts = [] {
    return Roads{walker_test::profile_count("procedure::vector_index_search"),
                 walker_test::profile_count("procedure::vector_exact_scan") +
                     walker_test::profile_count("procedure::vector_ordered_scan")};
  };
  profile::set_dump_for_testing(true);
  const Roads before = counts();
  run();
  const Roads after = counts();
  profile::set_dump_for_testing(false);
  return Roads{after.index - before.index, after.scan - before.scan};
}

constexpr Roads kIndexAnswered{1, 0};
constexpr Roads kIndexDeclined{1, 1};

struct Search {
  Snapshot snap;
  exec::Params params;
  plan::ExecContext context;
  runtime::QueryContext limits;
  exec::walker::ExecEnv env{snap, params, context, &limits};
  VectorQueryRequest req;
  std::optional<ast::Expr> filter_expr;

  Search(const Graph& g, uint8_t metric, std::vector<float> q, uint64_t k) : snap(g.snap()) {
    req.query = exec::RuntimeValue::vector(std::move(q));
    req.k = k;
    req.node_column = "node";
    req.label = "Doc";
    req.property = "vec";
    req.score_column = "score";
    req.metric = metric;
    req.env = &env;
  }
  void where(std::string_view text) {
    auto e = parser::parse_expression_text(text);
    ASSERT_TRUE(e) << text;
    req.filter = std::move(*e);
  }
  // The roads the last rows() took.
  mutable Roads roads;

  exec::ExecResult<std::vector<exec::Row>> rows() const {
    std::optional<exec::ExecResult<std::vector<exec::Row>>> out;
    roads = roads_during([&] { out = procedure::vector_query_nodes(req); });
    return std::move(*out);
  }
};

std::vector<NodeId> ids_of(const exec::ExecResult<std::vector<exec::Row>>& r) {
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<NodeId> out;
  if (!r) return out;
  for (const auto& row : *r) {
    const auto* n = row.get("node")->as_node();
    EXPECT_NE(n, nullptr);
    EXPECT_NE(row.get("score")->as_float(), nullptr);
    if (n) out.push_back(n->id);
  }
  return out;
}

const std::vector<float> kQuery{0.3f, -0.2f, 0.9f, 0.1f};

TEST(VectorSearch, IndexAnswersAsBruteForceBeforeAndAfterUnflushedWrites) {
  for (uint8_t metric : {0, 1, 2}) {
    SCOPED_TRACE(int(metric));
    VectorGraph vg;
    vg.declare(static_cast<VectorMetric>(metric));
    vg.add(300);
    vg.g.commit();
    vg.g.flush();
    {
      Search s(vg.g, metric, kQuery, 10);
      EXPECT_EQ(ids_of(s.rows()), vg.brute(metric, kQuery, 10));
      EXPECT_EQ(s.roads, kIndexAnswered);
    }
    // Unflushed updates, deletes and inserts lie over the flushed index.
    auto best = vg.brute(metric, kQuery, 3);
    vg.put(best[0]);
    vg.remove(best[1]);
    vg.add(20);
    vg.g.commit();
    Search s(vg.g, metric, kQuery, 10);
    EXPECT_EQ(ids_of(s.rows()), vg.brute(metric, kQuery, 10));
    EXPECT_EQ(s.roads, kIndexAnswered);
    Search filtered(vg.g, metric, kQuery, 5);
    filtered.where("node.tag = 'a'");
    EXPECT_EQ(ids_of(filtered.rows()), vg.brute(metric, kQuery, 5, "a"));
    EXPECT_EQ(filtered.roads, kIndexAnswered);
  }
}

// Quantised index scores only pick candidates: the rows carry exact scores.
TEST(VectorSearch, Int8IndexRowsCarryExactScores) {
  VectorGraph vg;
  vg.declare(VectorMetric::Euclidean, VectorQuantization::Int8);
  vg.add(200);
  vg.g.commit();
  vg.g.flush();
  Search s(vg.g, 2, kQuery, 8);
  auto rows = s.rows();
  EXPECT_EQ(s.roads, kIndexAnswered);
  EXPECT_EQ(ids_of(rows), vg.brute(2, kQuery, 8));
  for (const auto& row : *rows) {
    const auto& v = vg.live.at(row.get("node")->as_node()->id).first;
    double d = 0;
    for (uint32_t i = 0; i < kDim; ++i) d += (double(v[i]) - kQuery[i]) * (double(v[i]) - kQuery[i]);
    EXPECT_EQ(*row.get("score")->as_float(), std::sqrt(d));
  }
}

// The optimiser's VectorSearch in place of ORDER BY similarity LIMIT k runs
// through the search, with the WHERE predicate as its filter. A descending
// order puts null scores first, which only the scan can place; the
// ascending distance order is the index's to answer.
TEST(VectorSearch, OrderByLimitRunsAsVectorSearch) {
  VectorGraph vg;
  vg.declare(VectorMetric::Cosine);
  vg.declare(VectorMetric::Euclidean, VectorQuantization::None, "emb_l2");
  vg.add(150);
  vg.g.commit();
  vg.g.flush();
  plan::PlannerStatistics stats;
  stats.vector_indexes = vg.g.session->manifest().vector_indexes;
  std::vector<exec::RuntimeValue> q;
  for (float c : kQuery) q.push_back(exec::RuntimeValue::float_(c));
  const exec::Params params{{"q", exec::RuntimeValue::list(q)}};
  struct Case {
    uint8_t metric;
    const char* order;
    Roads roads;
  };
  for (const Case& c : {Case{0, "cosine_similarity(d.vec, $q) DESC", Roads{0, 1}},
                        Case{2, "euclidean_distance(d.vec, $q) ASC", kIndexAnswered}}) {
    for (const auto& [where, tag] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"", std::nullopt}, {"WHERE d.tag = 'a' ", "a"}}) {
      const std::string text = "MATCH (d:Doc) " + where + "RETURN d ORDER BY " + c.order + " LIMIT 6";
      auto stmt = parser::parse_text(text);
      ASSERT_TRUE(stmt);
      auto plan = plan::optimize::optimize_with_statistics(*stmt, stats, plan::optimize::Switches{});
      ASSERT_TRUE(plan);
      const auto* project = plan->as<plan::Project>();
      ASSERT_TRUE(project && (*project->input).as<plan::VectorSearch>()) << text;
      std::optional<exec::ExecResult<std::vector<exec::Row>>> rows;
      const Roads roads = roads_during(
          [&] { rows = exec::walker::execute(*plan, vg.g.snap(), params, nullptr, exec::walker::Executor::Rows); });
      ASSERT_TRUE(*rows) << rows->error().to_string();
      std::vector<NodeId> got;
      for (const auto& row : **rows) got.push_back(row.get("d")->as_node()->id);
      EXPECT_EQ(got, vg.brute(c.metric, kQuery, 6, tag)) << text;
      EXPECT_EQ(roads, c.roads) << text;
    }
  }
}

TEST(VectorSearch, IndexDeclaredOverFlushedDataDeclinesAndScans) {
  VectorGraph vg;
  vg.add(50);
  vg.g.commit();
  vg.g.flush();
  vg.declare(VectorMetric::Cosine);
  Search s(vg.g, 0, kQuery, 7);
  EXPECT_EQ(ids_of(s.rows()), vg.brute(0, kQuery, 7));
  EXPECT_EQ(s.roads, kIndexDeclined);
}

TEST(VectorSearch, QueriesTheIndexCannotServe) {
  VectorGraph vg;
  vg.declare(VectorMetric::Cosine);
  vg.add(60);
  vg.g.commit();
  vg.g.flush();

  Search zero_k(vg.g, 0, kQuery, 0);
  EXPECT_TRUE(ids_of(zero_k.rows()).empty());
  EXPECT_EQ(zero_k.roads, Roads{});

  // "dot" finds no cosine index and ranks by the dot product exactly.
  Search dot(vg.g, 1, kQuery, 6);
  EXPECT_EQ(ids_of(dot.rows()), vg.brute(1, kQuery, 6));
  EXPECT_EQ(dot.roads, kIndexDeclined);

  Search zeros(vg.g, 0, {0, 0, 0, 0}, 5);
  EXPECT_TRUE(ids_of(zeros.rows()).empty());
  EXPECT_EQ(zeros.roads, kIndexDeclined);

  Search short_query(vg.g, 0, {1, 2, 3}, 5);
  EXPECT_EQ(error_of(short_query.rows()), "EvalError: vector dimension mismatch (4 vs 3) at [0..0)");
  EXPECT_EQ(short_query.roads, kIndexDeclined);

  // A NaN fails before any read: a passed deadline would otherwise time out.
  Search nan(vg.g, 0, {1, std::numeric_limits<float>::quiet_NaN(), 0, 0}, 5);
  nan.limits.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(error_of(nan.rows()), "runtime: vector query contains a non-finite component (NaN or infinity)");
  EXPECT_EQ(nan.roads, Roads{});
  Search late(vg.g, 0, kQuery, 5);
  late.limits.deadline = nan.limits.deadline;
  EXPECT_EQ(error_of(late.rows()), "query exceeded the configured timeout");
}

TEST(VectorSearch, FilteredPassesGrowFourfoldThenScan) {
  VectorGraph vg;
  // Each pass fetches k more than its window for the three rows left in the
  // memtable: the layout is the test's own.
  vg.g.flush_writes = false;
  vg.declare(VectorMetric::Euclidean);
  vg.add(1000);
  vg.g.commit();
  vg.g.flush();
  vg.add(3);
  vg.g.commit();
  // Nothing has this tag: every pass comes up short and the scan answers.
  std::vector<uint64_t> fetches;
  Search none(vg.g, 2, kQuery, 1);
  none.where("node.tag = 'zzz'");
  none.req.pass_fetches = &fetches;
  EXPECT_TRUE(ids_of(none.rows()).empty());
  EXPECT_EQ(fetches, (std::vector<uint64_t>{11, 35, 131, 515}));
  EXPECT_EQ(none.roads, kIndexDeclined);

  // A filter most nodes pass is answered by the first pass.
  fetches.clear();
  Search most(vg.g, 2, kQuery, 4);
  most.where("node.tag = 'b'");
  most.req.pass_fetches = &fetches;
  EXPECT_EQ(ids_of(most.rows()), vg.brute(2, kQuery, 4, "b"));
  EXPECT_EQ(fetches, (std::vector<uint64_t>{35}));
  EXPECT_EQ(most.roads, kIndexAnswered);
}

TEST(VectorSearch, FilterIdCandidateCap) {
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {nullptr, 8192}, {"", 8192}, {"-5", 8192}, {"1e5", 8192}, {"12a", 8192},
      {"+100", 100},   {"0", 0},   {"+", 8192},  {"99999999999999999999", 8192}, {"42", 42},
  };
  for (const auto& [text, cap] : cases) {
    EXPECT_EQ(procedure::parse_filter_id_candidate_cap(text), cap) << (text ? text : "(unset)");
  }
}

// Candidates come from the index on `tag` alone: values of one term unite,
// terms intersect, and a term the cap cannot hold whole restricts nothing.
TEST(VectorSearch, FilterCandidatesFromPropertyIndexes) {
  VectorGraph vg;
  vg.index_tag();
  vg.declare(VectorMetric::Cosine);
  vg.add(120);
  vg.g.commit();
  vg.g.flush();
  std::set<NodeId> tagged_a, all;
  for (const auto& [id, entry] : vg.live) {
    all.insert(id);
    if (entry.second == "a") tagged_a.insert(id);
  }
  ASSERT_GT(tagged_a.size(), 10u);
  const Snapshot snap = vg.g.snap();
  using Terms = std::vector<SearchFilterTerm>;
  auto candidates = [&](const Terms& terms) {
    auto r = procedure::vector_filter_candidates(snap, "Doc", terms, nullptr);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::nullopt;
  };
  const SearchFilterTerm a{"tag", {Value::str("a")}};
  const SearchFilterTerm b{"tag", {Value::str("b")}};
  EXPECT_EQ(candidates({a}), tagged_a);
  EXPECT_EQ(candidates({{"tag", {Value::str("a"), Value::str("b")}}}), all);
  EXPECT_EQ(candidates({a, b}), std::set<NodeId>{});
  EXPECT_EQ(candidates({{"vec", {Value::str("x")}}, a}), tagged_a);  // no index on vec: ignored

  auto with_cap = [&](const char* cap, const Terms& terms) {
    setenv("VELKDB_VECTOR_FILTER_ID_CANDIDATE_CAP", cap, 1);
    auto got = candidates(terms);
    unsetenv("VELKDB_VECTOR_FILTER_ID_CANDIDATE_CAP");
    return got;
  };
  EXPECT_EQ(with_cap("0", {a}), std::nullopt);
  // More a-nodes than the cap: the term is dropped, not cut to the cap.
  EXPECT_EQ(with_cap("10", {a}), std::nullopt);
  EXPECT_EQ(with_cap(std::to_string(tagged_a.size()).c_str(), {a}), tagged_a);

  // Disjoint terms: no rows, whatever the vectors.
  Search s(vg.g, 0, kQuery, 5);
  s.where("node.tag = 'a' AND node.tag = 'b'");
  s.req.filter_terms = {a, b};
  EXPECT_TRUE(ids_of(s.rows()).empty());
  EXPECT_EQ(s.roads, kIndexAnswered);
  // Terms travel with their filter and change no row.
  Search t(vg.g, 0, kQuery, 5);
  t.where("node.tag = 'a'");
  t.req.filter_terms = {a};
  EXPECT_EQ(ids_of(t.rows()), vg.brute(0, kQuery, 5, "a"));
}

// An index declared over flushed data is built whole by the next
// compaction, as one legacy object. The search reads it, with the memtable
// laid over it, filtering natively when `tag` is an indexed property and
// after the read otherwise; so it does for the same object in a namespace
// without search LSM states, and under the delta segments of later flushes.
TEST(VectorSearch, LegacyObjectBuiltByCompactionAnswers) {
  for (const bool without_state : {false, true}) {
    for (const bool native_tag : {false, true}) {
      for (uint8_t metric : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << "metric " << int(metric) << (native_tag ? ", native tag" : "")
                                          << (without_state ? ", no state" : ""));
        VectorGraph vg;
        if (native_tag) vg.index_tag();
        vg.add(300);
        vg.g.commit();
        vg.g.flush();
        vg.declare(static_cast<VectorMetric>(metric));
        compact_once(*vg.g.session);
        // The install adopts the object as the base of a search LSM state.
        auto artifacts = classify_search_index_artifacts(vg.g.session->manifest(), SearchLsmKind::Vector, "emb");
        ASSERT_TRUE(std::holds_alternative<search_artifacts::LegacyBase>(artifacts)) << artifacts.index();
        if (without_state) {
          const auto& base = std::get<search_artifacts::LegacyBase>(artifacts);
          Manifest next = vg.g.session->manifest().next_version(vg.g.session->writer_id());
          next.search_lsm.clear();
          std::erase_if(next.ssts, [&](const SstDescriptor& d) { return d.id == base.barrier_id; });
          auto r = vg.g.session->apply_schema_change(std::move(next), SchemaInstall::Drop);
          ASSERT_TRUE(r) << r.error().to_string();
          artifacts = classify_search_index_artifacts(vg.g.session->manifest(), SearchLsmKind::Vector, "emb");
          ASSERT_TRUE(std::holds_alternative<search_artifacts::LegacySst>(artifacts)) << artifacts.index();
        }

        auto check = [&](Roads roads) {
          Search s(vg.g, metric, kQuery, 10);
          EXPECT_EQ(ids_of(s.rows()), vg.brute(metric, kQuery, 10));
          EXPECT_EQ(s.roads, roads);
          // Rows read for their ids alone are checked for liveness and
          // label without reading the nodes, and still come from the index.
          Search ids_only(vg.g, metric, kQuery, 10);
          ids_only.req.ids_only = true;
          EXPECT_EQ(ids_of(ids_only.rows()), vg.brute(metric, kQuery, 10));
          EXPECT_EQ(ids_only.roads, roads);
          Search filtered(vg.g, metric, kQuery, 5);
          filtered.where("node.tag = 'a'");
          filtered.req.filter_terms = {SearchFilterTerm{"tag", {Value::str("a")}}};
          EXPECT_EQ(ids_of(filtered.rows()), vg.brute(metric, kQuery, 5, "a"));
          EXPECT_EQ(filtered.roads, roads);
        };
        check(kIndexAnswered);
        auto best = vg.brute(metric, kQuery, 4);
        vg.put(best[0]);
        vg.remove(best[1]);
        vg.relabel(best[2]);
        vg.remove(vg.brute(metric, kQuery, 1, "a")[0]);
        vg.add(20);
        vg.g.commit();
        check(kIndexAnswered);
        // The flush adopts a lone object as the base of a new state and
        // lays its writes over it as a delta segment.
        vg.g.flush();
        ASSERT_TRUE(std::holds_alternative<search_artifacts::Segments>(
            classify_search_index_artifacts(vg.g.session->manifest(), SearchLsmKind::Vector, "emb")));
        check(kIndexAnswered);
      }
    }
  }
}

// Two legacy objects: one of 100 points gave its best 10, one of 10 points
// gave all. The answer is not complete, though the last object is. A
// namespace never designates two objects of one index (several make it
// unusable), so the hits are made by hand.
TEST(VectorSearch, LegacyObjectsAreCompleteOnlyWhenEveryOneIsWhole) {
  std::vector<procedure::LegacyObjectHits> objects(2);
  for (uint32_t i = 0; i < 10; ++i) objects[0].hits.emplace_back(make_id(i), 0.9f - 0.01f * float(i));
  objects[0].point_count = 100;
  for (uint32_t i = 0; i < 10; ++i) objects[1].hits.emplace_back(make_id(100 + i), 0.5f);
  objects[1].hits[0] = {make_id(3), 0.95f};  // a node both hold: the better score wins
  objects[1].point_count = 10;
  auto merged = procedure::merge_legacy_objects(objects, 0, 10);
  EXPECT_FALSE(merged.complete);
  EXPECT_FALSE(merged.exhausted);
  ASSERT_EQ(merged.hits.size(), 10u);
  EXPECT_EQ(merged.hits[0], (std::pair<NodeId, float>{make_id(3), 0.95f}));
  EXPECT_EQ(merged.hits[1].first, make_id(0));

  objects[0].point_count = 10;  // both whole, but 19 nodes cut to 10
  EXPECT_FALSE(procedure::merge_legacy_objects(objects, 0, 10).complete);
  auto whole = procedure::merge_legacy_objects(objects, 0, 64);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.hits.size(), 19u);
  // Euclidean keeps the smaller distance.
  EXPECT_EQ(procedure::merge_legacy_objects(objects, 2, 64).hits.front().second, 0.5f);
}

// The merge against a map of each node's first entry, replaced only by a
// strictly better score: one object and several, a node repeated within an
// object and across objects, tied and NaN scores, each metric's direction.
TEST(VectorSearch, LegacyMergeKeepsEachNodesBestEntryAsAMapWould) {
  std::mt19937 rng(11);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int round = 0; round < 300; ++round) {
    std::vector<procedure::LegacyObjectHits> objects(1 + round % 3);
    for (auto& object : objects) {
      const uint32_t n = rng() % 24;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pick = rng() % 8;
        const float score = pick == 0 ? nan : static_cast<float>(rng() % 6) * 0.25f;
        object.hits.emplace_back(make_id(rng() % 16), score);
      }
      object.point_count = n + rng() % 2;
    }
    for (uint8_t metric : {uint8_t{0}, procedure::kEuclideanMetric}) {
      const bool higher_better = metric != procedure::kEuclideanMetric;
      std::map<NodeId, float> best;
      for (const auto& object : objects) {
        for (const auto& [id, score] : object.hits) {
          auto [slot, fresh] = best.try_emplace(id, score);
          if (!fresh && (higher_better ? score > slot->second : score < slot->second)) slot->second = score;
        }
      }
      std::vector<std::pair<NodeId, float>> want(best.begin(), best.end());
      std::sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
        const auto c = higher_better ? std::strong_order(b.second, a.second) : std::strong_order(a.second, b.second);
        return c != 0 ? c < 0 : a.first < b.first;
      });
      for (uint64_t fetch : {uint64_t{1}, uint64_t{5}, uint64_t{64}}) {
        const auto merged = procedure::merge_legacy_objects(objects, metric, fetch);
        const size_t n = std::min<size_t>(want.size(), fetch);
        ASSERT_EQ(merged.hits.size(), n) << "round " << round;
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(merged.hits[i].first, want[i].first) << "round " << round << " place " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>(merged.hits[i].second), std::bit_cast<uint32_t>(want[i].second))
              << "round " << round << " place " << i;
        }
      }
    }
  }
}

// The same rule over the hits of two built objects of 100 and 10 points:
// searched for 10 the large one is cut, so the merge is not complete however
// whole the small one is; searched for all, both are whole and it is.
TEST(VectorSearch, BuiltLegacyObjectsMergeCompleteOnlyWhenEveryOneIsWhole) {
  test::V5TempDir dir;
  test::V5Build build;
  build.settings.spool_dir = dir.path();
  auto large = test::clustered_rows(100, kDim, 4, 1);
  auto small = test::clustered_rows(10, kDim, 2, 2);
  for (size_t i = 0; i < small.size(); ++i) small[i].id = test::v5_id(static_cast<uint32_t>(1000 + i));
  std::vector<std::shared_ptr<const VectorV5Reader>> readers;
  for (const auto* rows : {&large, &small}) {
    auto built = test::build_v5(*rows, VectorMetric::Euclidean, build);
    ASSERT_TRUE(built && *built);
    auto reader = test::open_bytes(test::read_object(**built));
    ASSERT_TRUE(reader) << reader.error().to_string();
    readers.push_back(*reader);
  }
  std::vector<std::pair<double, NodeId>> all;
  for (const auto* rows : {&large, &small}) {
    for (const auto& r : *rows) {
      double d = 0;
      for (uint32_t i = 0; i < kDim; ++i) d += (double(r.v[i]) - kQuery[i]) * (double(r.v[i]) - kQuery[i]);
      all.emplace_back(d, r.id);
    }
  }
  std::sort(all.begin(), all.end());

  auto merged = [&](uint64_t fetch) {
    std::vector<procedure::LegacyObjectHits> objects;
    for (const auto& reader : readers) {
      // An ef past every point makes each object's search exact.
      auto params = VectorV5SearchParams::from_ef(kQuery, fetch, 1024, reader->footer.pages.size());
      auto found = vector_v5::search(reader, params, search::SearchWorkspacePool::global(), nullptr);
      EXPECT_TRUE(found) << found.error().to_string();
      objects.push_back({found ? found->hits : std::vector<std::pair<NodeId, float>>{}, reader->footer.point_count});
    }
    EXPECT_EQ(objects[1].hits.size(), 10u);  // the small object is whole either way
    return procedure::merge_legacy_objects(objects, procedure::kEuclideanMetric, fetch);
  };
  auto ids = [](const procedure::IndexPass& p) {
    std::vector<NodeId> out;
    for (const auto& h : p.hits) out.push_back(h.first);
    return out;
  };
  auto best = [&](size_t k) {
    std::vector<NodeId> out;
    for (size_t i = 0; i < k; ++i) out.push_back(all[i].second);
    return out;
  };
  const auto ten = merged(10);
  EXPECT_FALSE(ten.complete);
  EXPECT_EQ(ids(ten), best(10));
  const auto every = merged(110);
  EXPECT_TRUE(every.complete);
  EXPECT_EQ(ids(every), best(110));
}

}  // namespace
}  // namespace velk::procedures_test
