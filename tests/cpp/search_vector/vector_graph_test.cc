#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "core/byte_codec.h"
#include "storage/search/vector/vector_graph.h"
#include "vector_v5_fixture.h"

namespace velk {
namespace {

using test::error_text;
using test::v5_id;

// A graph body as the old writers laid it out.
struct GraphSpec {
  bool v4 = true;
  uint32_t dimension = 2;
  std::string metric = "euclidean";
  std::vector<NodeId> ids;
  std::optional<std::vector<std::vector<float>>> f32;
  std::vector<std::vector<int8_t>> codes;
  std::vector<float> scales;
  std::vector<std::vector<uint32_t>> neighbors;
  uint32_t entry = 0;
  // property -> key -> (dense, values)
  std::vector<std::tuple<std::string, std::string, bool, std::vector<uint64_t>>> postings;
};

std::string encode(const GraphSpec& s) {
  byte_codec::ByteWriter w;
  w.raw(std::string_view(s.v4 ? "VELKVG04" : "VELKVG03"));
  w.u32(s.dimension);
  w.str(s.metric);
  w.u64(s.ids.size());
  for (const auto& id : s.ids) w.raw(id.bytes());
  if (s.f32) {
    w.u32(0);
    w.u64(s.f32->size());
    for (const auto& v : *s.f32) {
      w.u64(v.size());
      for (float x : v) w.f32(x);
    }
  } else {
    w.u32(1);
    w.u64(s.codes.size());
    for (const auto& c : s.codes) {
      w.u64(c.size());
      for (int8_t x : c) w.i8(x);
    }
    w.u64(s.scales.size());
    for (float x : s.scales) w.f32(x);
  }
  w.u64(s.neighbors.size());
  for (const auto& l : s.neighbors) {
    w.u64(l.size());
    for (uint32_t x : l) w.u32(x);
  }
  w.u32(s.entry);
  if (s.v4) {
    std::map<std::string, std::vector<std::tuple<std::string, bool, std::vector<uint64_t>>>> by_prop;
    for (const auto& [p, k, dense, vals] : s.postings) by_prop[p].emplace_back(k, dense, vals);
    w.u64(by_prop.size());
    for (const auto& [p, keys] : by_prop) {
      w.str(p);
      w.u64(keys.size());
      for (const auto& [k, dense, vals] : keys) {
        w.str(k);
        w.u32(dense ? 1 : 0);
        w.u64(vals.size());
        for (uint64_t v : vals) {
          if (dense) w.u64(v);
          else w.u32(static_cast<uint32_t>(v));
        }
      }
    }
  }
  return std::string(w.data().begin(), w.data().end());
}

// Four rows on a line: 0 (0,0), 1 (1,0), 2 (2,0), 3 (3,0), chained.
GraphSpec line() {
  GraphSpec s;
  s.ids = {v5_id(10), v5_id(11), v5_id(12), v5_id(13)};
  s.f32 = std::vector<std::vector<float>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
  s.neighbors = {{1}, {0, 2}, {1, 3}, {2}};
  s.postings = {{"flag", "b:1", false, {0, 2}}, {"flag", "b:0", true, {0b1010}}, {"name", "s:x", false, {3}}};
  return s;
}

StorageResult<VectorGraphIndex> decode(const std::string& bytes) {
  return vector_graph::decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string decode_message(const GraphSpec& s, const std::string& suffix = "") {
  auto g = decode(encode(s) + suffix);
  return g ? std::string() : error_text(g.error());
}

TEST(VectorGraph, DecodeTable) {
  using Edit = std::function<void(GraphSpec&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string message;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"v3", [](auto& s) { s.v4 = false; }, ""},
      {"metric case", [](auto& s) { s.metric = "Euclidean"; }, "vector graph unknown metric: Euclidean"},
      {"empty", [](auto& s) { s = GraphSpec{}; s.f32.emplace(); }, ""},
      {"empty entry 1", [](auto& s) { s = GraphSpec{}; s.f32.emplace(); s.entry = 1; },
       "empty vector graph has a non-zero entry point"},
      {"entry", [](auto& s) { s.entry = 4; }, "vector graph entry out of range"},
      {"lengths", [](auto& s) { s.ids.pop_back(); }, "vector graph body length mismatch"},
      {"dimension", [](auto& s) { (*s.f32)[2].push_back(1); }, "vector graph f32 vector 2 has dimension 3 (expected 2)"},
      {"nan", [](auto& s) { (*s.f32)[1][0] = NAN; }, "vector graph f32 vector 1 has a non-finite component"},
      {"norm", [](auto& s) { (*s.f32)[1] = {3e38f, 3e38f}; }, "vector graph f32 vector 1 has a non-finite norm"},
      {"duplicate ids", [](auto& s) { s.ids[3] = s.ids[0]; }, "vector graph contains duplicate node ids"},
      {"self loop", [](auto& s) { s.neighbors[1] = {1}; }, "vector graph adjacency 1 contains a self-loop"},
      {"repeat", [](auto& s) { s.neighbors[1] = {0, 0}; }, "vector graph adjacency 1 contains a duplicate neighbor"},
      {"out of range", [](auto& s) { s.neighbors[2] = {4}; }, "vector graph adjacency 2 has an out-of-range neighbor"},
      {"too many", [](auto& s) { s.neighbors[0] = {1, 2, 3, 1}; }, "vector graph adjacency 0 exceeds the corpus"},
      {"dense long", [](auto& s) { s.postings = {{"p", "b:1", true, {1, 0}}}; },
       "vector graph dense filter posting exceeds corpus"},
      {"dense bit", [](auto& s) { s.postings = {{"p", "b:1", true, {1u << 4}}}; },
       "vector graph dense filter posting has out-of-range bits"},
      {"dense short", [](auto& s) { s.postings = {{"p", "b:1", true, {}}}; }, ""},
      {"sparse order", [](auto& s) { s.postings = {{"p", "b:1", false, {2, 1}}}; },
       "vector graph sparse filter posting is invalid"},
      {"sparse end", [](auto& s) { s.postings = {{"p", "b:1", false, {4}}}; },
       "vector graph sparse filter posting is invalid"},
      {"sparse empty", [](auto& s) { s.postings = {{"p", "b:1", false, {}}}; }, ""},
      {"int8 euclidean",
       [](auto& s) {
         s.f32.reset();
         s.codes = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
         s.scales = {0.5f, 0.5f, 0.5f, 0.5f};
       },
       "vector graph int8 storage requires the cosine metric"},
      {"int8 zero scale",
       [](auto& s) {
         s.metric = "cosine";
         s.f32.reset();
         s.codes = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
         s.scales = {0.5f, 0.0f, 0.5f, -0.0f};
       },
       "vector graph int8 code 1 has non-zero components at zero scale"},
      {"int8 mismatch",
       [](auto& s) {
         s.metric = "cosine";
         s.f32.reset();
         s.codes = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
         s.scales = {0.5f};
       },
       "vector graph int8 codes/scales mismatch"},
  };
  for (const auto& c : cases) {
    GraphSpec s = line();
    c.edit(s);
    EXPECT_EQ(decode_message(s), c.message) << c.what;
  }
  GraphSpec v3 = line();
  v3.v4 = false;
  EXPECT_EQ(decode_message(v3, std::string(1, '\0')),
            "legacy vector graph decode failed: Slice had bytes remaining after deserialization");
  // A v4 body must carry its postings field.
  std::string no_postings = encode(v3);
  no_postings.replace(0, 8, "VELKVG04");
  auto g = decode(no_postings);
  ASSERT_FALSE(g);
  EXPECT_TRUE(error_text(g.error()).starts_with("vector graph decode failed: ")) << error_text(g.error());
  g = decode("VELKVG0");
  ASSERT_FALSE(g);
  EXPECT_EQ(error_text(g.error()), "vector graph body too short for magic");
  g = decode("VELKVG05xxxx");
  ASSERT_FALSE(g);
  EXPECT_EQ(error_text(g.error()), "vector graph magic mismatch: [86, 69, 76, 75, 86, 71, 48, 53]");
}

std::vector<std::vector<uint32_t>> lists(std::initializer_list<std::vector<uint32_t>> l) { return l; }

TEST(BeamSearch, Cases) {
  // Distances by row.
  auto run = [](const std::vector<std::vector<uint32_t>>& adj, std::vector<float> dist, uint32_t entry, uint64_t k,
                uint64_t ef) {
    return ann::search(std::span<const std::vector<uint32_t>>(adj), adj.size(), entry, k, ef,
                       [&](uint32_t r) { return dist[r]; });
  };
  using RD = ann::RowDistance;
  // No neighbours: the entry alone.
  EXPECT_EQ(run(lists({{}, {0}}), {5, 1}, 0, 3, 3), (std::vector<RD>{{5, 0}}));
  // Row 2 is unreachable from 0.
  EXPECT_EQ(run(lists({{1}, {0}, {0}}), {3, 2, 0}, 0, 5, 5), (std::vector<RD>{{2, 1}, {3, 0}}));
  // Equal distances: the first ef' rows met stay, in row order.
  EXPECT_EQ(run(lists({{3, 2, 1}, {0}, {0}, {0}}), {1, 1, 1, 1}, 0, 2, 2), (std::vector<RD>{{1, 0}, {1, 3}}));
  // ef below k acts as k; k beyond rows gives every reachable row.
  EXPECT_EQ(run(lists({{1, 2}, {0}, {0}}), {2, 1, 0}, 0, 1, 0), (std::vector<RD>{{0, 2}}));
  EXPECT_EQ(run(lists({{1, 2}, {0}, {0}}), {2, 1, 0}, 0, 9, 1).size(), 3u);
  // A NaN row is kept only while there is room, and sorts last.
  auto nan = run(lists({{1, 2}, {0}, {0}}), {1, NAN, 0}, 0, 3, 3);
  ASSERT_EQ(nan.size(), 3u);
  EXPECT_EQ(nan[0].row, 2u);
  EXPECT_EQ(nan[2].row, 1u);
  // A full result with a NaN on top keeps nothing more.
  auto full = run(lists({{1}, {0}}), {NAN, 0}, 0, 1, 1);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].row, 0u);
  // No rows, k 0, an entry past the rows.
  EXPECT_TRUE(run(lists({{}}), {0}, 1, 1, 1).empty());
  EXPECT_TRUE(run(lists({{}}), {0}, 0, 0, 1).empty());
  // Each row is scored once even when met twice.
  std::vector<int> scored(3, 0);
  std::vector<std::vector<uint32_t>> tri{{1, 2}, {2, 0}, {0, 1}};
  (void)ann::search(std::span<const std::vector<uint32_t>>(tri), 3, 0, 3, 3, [&](uint32_t r) {
    ++scored[r];
    return static_cast<float>(r);
  });
  EXPECT_EQ(scored, (std::vector<int>{1, 1, 1}));
}

TEST(VectorGraph, SearchesScoreAndFilter) {
  auto g = decode(encode(line()));
  ASSERT_TRUE(g);
  const std::vector<float> q{2.2f, 0.0f};
  auto hits = vector_graph::search_unfiltered(*g, q, 10, 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].node_id, v5_id(12));
  EXPECT_FLOAT_EQ(hits[0].score, 0.2f);
  EXPECT_EQ(hits[3].node_id, v5_id(10));
  EXPECT_TRUE(vector_graph::search_unfiltered(*g, q, 0, 10).empty());
  EXPECT_TRUE(vector_graph::search_unfiltered(*g, std::vector<float>{1.0f}, 3, 10).empty());

  auto filtered = [&](std::vector<VectorGraphFilter> f, uint64_t k = 10) {
    return vector_graph::search(*g, q, k, 10, f);
  };
  // b:1 (rows 0, 2) OR b:0 (rows 1, 3) then AND name x (row 3).
  auto r = filtered({{"flag", {Value::boolean(true)}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->passing_rows, 2u);
  EXPECT_EQ(r->applied_filters, 1u);
  ASSERT_EQ(r->hits.size(), 2u);
  EXPECT_EQ(r->hits[0].node_id, v5_id(12));
  r = filtered({{"flag", {Value::boolean(true), Value::boolean(false)}}, {"name", {Value::str("x")}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->passing_rows, 1u);
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].node_id, v5_id(13));
  EXPECT_FLOAT_EQ(r->hits[0].score, 0.8f);
  // An integer value is not applied, and the count says so.
  r = filtered({{"flag", {Value::i64(1)}}, {"name", {Value::str("x")}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied_filters, 1u);
  EXPECT_EQ(r->passing_rows, 1u);
  EXPECT_FALSE(filtered({{"flag", {Value::i64(1)}}}));
  EXPECT_FALSE(filtered({{"missing", {Value::str("x")}}}));
  EXPECT_FALSE(filtered({}));
  // Values missing from the postings and empty value lists: no hits, count 0.
  for (auto values : {std::vector<Value>{Value::str("nope")}, std::vector<Value>{}}) {
    r = filtered({{"name", values}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->hits.empty());
    EXPECT_EQ(r->passing_rows, 0u);
  }
  // Two filters on one property intersect.
  r = filtered({{"flag", {Value::boolean(true)}}, {"flag", {Value::boolean(false)}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->passing_rows, 0u);
  r = filtered({{"flag", {Value::boolean(true)}}}, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->hits.empty());
  EXPECT_EQ(r->passing_rows, 2u);

  auto c = vector_graph::search_candidates(*g, q, 10, 10, {v5_id(10), v5_id(13), v5_id(99)});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].node_id, v5_id(13));
  EXPECT_TRUE(vector_graph::search_candidates(*g, q, 10, 10, {}).empty());
}

TEST(VectorGraph, MetricsScoreWithTheExactVector) {
  GraphSpec s = line();
  s.f32 = std::vector<std::vector<float>>{{1, 0}, {3, 0}, {0, 2}, {1, 1}};
  s.neighbors = {{1, 2, 3}, {0}, {0}, {0}};
  for (const char* metric : {"dot", "dot-mips"}) {
    s.metric = metric;
    auto g = decode(encode(s));
    ASSERT_TRUE(g) << error_text(g.error());
    auto hits = vector_graph::search_unfiltered(*g, std::vector<float>{1.0f, 0.5f}, 4, 4);
    ASSERT_EQ(hits.size(), 4u);
    // Exact dot products, highest first; the mips component adds nothing.
    EXPECT_EQ(hits[0], (VectorHit{v5_id(11), 3.0f}));
    EXPECT_EQ(hits[1], (VectorHit{v5_id(13), 1.5f}));
    EXPECT_EQ(hits[2].score, 1.0f);
    EXPECT_EQ(g->dot_mips, std::string(metric) == "dot-mips");
    if (g->dot_mips) {
      EXPECT_EQ(std::get<ann::CosineF32>(g->space).rows[1].size(), 3u);
    }
  }
  s.metric = "cosine";
  s.f32.reset();
  s.codes = {{127, 0}, {0, 127}, {90, 90}, {-127, 0}};
  s.scales = {0.01f, 0.01f, 0.01f, 0.01f};
  auto g = decode(encode(s));
  ASSERT_TRUE(g);
  auto hits = vector_graph::search_unfiltered(*g, std::vector<float>{1.0f, 0.0f}, 4, 4);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].node_id, v5_id(10));
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-6);
  EXPECT_NEAR(hits[3].score, -1.0f, 1e-6);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(BeamSearch, FindsTheNearestRowsOfANearestNeighbourGraph) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const size_t n = 1500, dim = 8, k = 12;
  std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
  for (auto& r : rows) {
    for (auto& x : r) x = g(rng);
  }
  std::vector<std::vector<uint32_t>> adj(n);
  for (size_t r = 0; r < n; ++r) {
    std::vector<std::pair<float, uint32_t>> d;
    for (size_t o = 0; o < n; ++o) {
      if (o != r) d.emplace_back(ann::euclidean_distance_f32(rows[r], rows[o]), static_cast<uint32_t>(o));
    }
    std::partial_sort(d.begin(), d.begin() + k, d.end());
    for (size_t i = 0; i < k; ++i) adj[r].push_back(d[i].second);
  }
  const ann::EuclideanF32 space{rows};
  size_t found = 0;
  for (int qi = 0; qi < 50; ++qi) {
    std::vector<float> q(dim);
    for (auto& x : q) x = g(rng);
    uint32_t best = 0;
    for (uint32_t r = 1; r < n; ++r) {
      if (ann::euclidean_distance_f32(q, rows[r]) < ann::euclidean_distance_f32(q, rows[best])) best = r;
    }
    auto hits = ann::search(std::span<const std::vector<uint32_t>>(adj), n, 0, 1, 64,
                            [&](uint32_t r) { return ann::euclidean_distance(space, q, r); });
    ASSERT_EQ(hits.size(), 1u);
    found += hits[0].row == best;
  }
  EXPECT_GE(found, 45u);
}

}  // namespace
}  // namespace velk
