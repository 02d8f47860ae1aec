// The distance kernels and the exact metric score at 128 and 768 components
// over a batch of 1024 rows, each against a plain scalar loop over the same
// rows in this program (the baseline). Both must sum in index order, so the
// kernels can only win by how they walk rows, never by reassociating a sum.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "storage/search/vector/distance_kernels.h"

namespace velk {
namespace {

constexpr int kRows = 1024;

struct Data {
  std::vector<float> query;
  ann::CosineF32 cosine;
  ann::EuclideanF32 euclidean;
  ann::Int8Cosine int8;
};

const Data& data(int dim) {
  static Data d128, d768;
  Data& d = dim == 128 ? d128 : d768;
  if (!d.query.empty()) return d;
  std::mt19937 rng(dim);
  std::uniform_real_distribution<float> u(-1, 1);
  std::uniform_int_distribution<int> c(-127, 127);
  d.query.resize(dim);
  for (auto& x : d.query) x = u(rng);
  for (int r = 0; r < kRows; ++r) {
    std::vector<float> v(dim);
    for (auto& x : v) x = u(rng);
    d.cosine.rows.push_back(v);
    d.euclidean.rows.push_back(v);
    ann::Int8Code code{std::vector<int8_t>(dim), 0.01f};
    for (auto& x : code.codes) x = static_cast<int8_t>(c(rng));
    d.int8.rows.push_back(std::move(code));
  }
  return d;
}

// Baselines: the textbook loops.
float plain_cosine(const std::vector<float>& q, const std::vector<float>& v) {
  float dot = -0.0f, qq = -0.0f, vv = -0.0f;
  for (size_t i = 0; i < q.size(); ++i) {
    dot += q[i] * v[i];
    qq += q[i] * q[i];
    vv += v[i] * v[i];
  }
  float p = std::sqrt(qq) * std::sqrt(vv);
  return p == 0.0f ? 1.0f : 1.0f - dot / p;
}

float plain_euclidean(const std::vector<float>& q, const std::vector<float>& v) {
  float s = -0.0f;
  for (size_t i = 0; i < q.size(); ++i) s += (q[i] - v[i]) * (q[i] - v[i]);
  return std::sqrt(s);
}

float plain_int8(const std::vector<float>& q, const ann::Int8Code& c) {
  float dot = -0.0f, qq = -0.0f, cc = -0.0f;
  for (size_t i = 0; i < q.size(); ++i) {
    float f = static_cast<float>(c.codes[i]);
    dot += f * q[i];
    qq += q[i] * q[i];
    cc += f * f;
  }
  float p = std::sqrt(qq) * std::sqrt(cc) * c.scale;
  return p == 0.0f ? 1.0f : 1.0f - c.scale * dot / p;
}

double plain_score(const std::vector<float>& q, const std::vector<float>& v) {
  double s = -0.0;
  for (size_t i = 0; i < q.size(); ++i) s += double(q[i]) * double(v[i]);
  return s;
}

template <class F>
void run(benchmark::State& st, F f) {
  for (auto _ : st) {
    float acc = 0;
    for (uint32_t r = 0; r < kRows; ++r) acc += f(r);
    benchmark::DoNotOptimize(acc);
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

void BM_Cosine(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  run(st, [&](uint32_t r) { return ann::cosine_distance(d.cosine, d.query, r); });
}
void BM_CosinePlain(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  run(st, [&](uint32_t r) { return plain_cosine(d.query, d.cosine.rows[r]); });
}
template <class Space, class Batch>
void run_batch(benchmark::State& st, const Space& space, const std::vector<float>& q, Batch batch) {
  std::vector<uint32_t> rows(kRows);
  for (uint32_t r = 0; r < kRows; ++r) rows[r] = r;
  std::vector<float> out(kRows);
  for (auto _ : st) {
    batch(space, q, rows, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

void BM_CosineBatch(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  run_batch(st, d.cosine, d.query, ann::cosine_distances);
}
void BM_EuclideanBatch(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  run_batch(st, d.euclidean, d.query, ann::euclidean_distances);
}

void BM_Euclidean(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  run(st, [&](uint32_t r) { return ann::euclidean_distance(d.euclidean, d.query, r); });
}
void BM_EuclideanPlain(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  run(st, [&](uint32_t r) { return plain_euclidean(d.query, d.euclidean.rows[r]); });
}
void BM_Int8Cosine(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  run(st, [&](uint32_t r) { return ann::int8_cosine_distance(d.int8, d.query, r); });
}
void BM_Int8CosinePlain(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  run(st, [&](uint32_t r) { return plain_int8(d.query, d.int8.rows[r]); });
}
void BM_DotScore(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  run(st, [&](uint32_t r) { return static_cast<float>(vector_metric_score(kMetricDot, d.cosine.rows[r], d.query)); });
}
void BM_DotScorePlain(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  run(st, [&](uint32_t r) { return static_cast<float>(plain_score(d.query, d.cosine.rows[r])); });
}

// The int8 rows' codes and scales laid out in navigation lanes.
NavigationLanes int8_lanes(const Data& d, size_t dim) {
  std::vector<int8_t> codes;
  std::vector<float> scales;
  for (const auto& r : d.int8.rows) {
    codes.insert(codes.end(), r.codes.begin(), r.codes.end());
    scales.push_back(r.scale);
  }
  return navigation_lane_layout(codes, scales, dim);
}

// The coarse Euclidean score of every int8 row, from codes kept in lanes
// against one row at a time (the baseline); bit-identical results.
void BM_NavigationLanes(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  const size_t dim = d.query.size();
  const NavigationLanes lanes = int8_lanes(d, dim);
  std::vector<float> out(kRows);
  for (auto _ : st) {
    navigation_scores(kMetricEuclidean, d.query, lanes, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}
void BM_NavigationRows(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  std::vector<float> out(kRows);
  for (auto _ : st) {
    for (int r = 0; r < kRows; ++r) {
      out[r] = navigation_score(kMetricEuclidean, d.query, d.int8.rows[r].codes, d.int8.rows[r].scale);
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

// Blocks scored two at a time from anywhere in the lanes, as a base search
// walks them nearest first, against the same blocks one call each (the
// baseline); bit-identical results. Second argument: the metric code.
template <bool Pairs>
void navigation_block_walk(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  const auto metric = static_cast<uint32_t>(st.range(1));
  const size_t dim = d.query.size();
  const NavigationLanes lanes = int8_lanes(d, dim);
  const size_t blocks = kRows / kNavigationLanes;
  std::array<float, 2 * kNavigationLanes> out;
  for (auto _ : st) {
    for (size_t b = 0; b < blocks / 2; ++b) {
      const size_t other = blocks - 1 - b;
      if constexpr (Pairs) {
        navigation_block_pair_scores(metric, d.query, lanes, b, lanes, other, out);
      } else {
        navigation_block_scores(metric, d.query, lanes, b, std::span<float>(out.data(), kNavigationLanes));
        navigation_block_scores(metric, d.query, lanes, other,
                                std::span<float>(out.data() + kNavigationLanes, kNavigationLanes));
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}
void BM_NavigationPairs(benchmark::State& st) { navigation_block_walk<true>(st); }
void BM_NavigationSingles(benchmark::State& st) { navigation_block_walk<false>(st); }

BENCHMARK(BM_NavigationLanes)->Arg(128)->Arg(768);
BENCHMARK(BM_NavigationPairs)->ArgsProduct({{128}, {kMetricCosine, kMetricDot, kMetricEuclidean}});
BENCHMARK(BM_NavigationSingles)->ArgsProduct({{128}, {kMetricCosine, kMetricDot, kMetricEuclidean}});
BENCHMARK(BM_NavigationRows)->Arg(128)->Arg(768);
BENCHMARK(BM_Cosine)->Arg(128)->Arg(768);
BENCHMARK(BM_CosinePlain)->Arg(128)->Arg(768);
BENCHMARK(BM_CosineBatch)->Arg(128)->Arg(768);
BENCHMARK(BM_EuclideanBatch)->Arg(128)->Arg(768);
BENCHMARK(BM_Euclidean)->Arg(128)->Arg(768);
BENCHMARK(BM_EuclideanPlain)->Arg(128)->Arg(768);
BENCHMARK(BM_Int8Cosine)->Arg(128)->Arg(768);
BENCHMARK(BM_Int8CosinePlain)->Arg(128)->Arg(768);
BENCHMARK(BM_DotScore)->Arg(128)->Arg(768);
BENCHMARK(BM_DotScorePlain)->Arg(128)->Arg(768);

}  // namespace
}  // namespace velk
