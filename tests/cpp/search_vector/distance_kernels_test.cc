#include "storage/search/vector/distance_kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace velk {
namespace {

using ann::CosineF32;
using ann::EuclideanF32;
using ann::Int8Code;
using ann::Int8Cosine;
using V = std::vector<float>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs `check` with the kernels capped at each level, widest first: every
// level this machine has must give the same bits (levels it lacks fall back
// to the widest it has).
template <typename F>
void at_each_kernel_level(std::initializer_list<VectorKernelLevel> levels, F check) {
  for (VectorKernelLevel level : levels) {
    SCOPED_TRACE("kernel level " + std::to_string(static_cast<int>(level)));
    cap_vector_kernels(level);
    check();
    if (::testing::Test::HasFatalFailure()) break;
  }
  cap_vector_kernels(VectorKernelLevel::Avx512);
}
constexpr std::initializer_list<VectorKernelLevel> kAllLevels = {
    VectorKernelLevel::Avx512, VectorKernelLevel::Avx2, VectorKernelLevel::Generic};

// Reference loops: every product and sum is rounded through a volatile, so
// the compiler can neither fuse nor reorder them.
float ref_sum_products(const V& a, const V& b, size_t n) {
  volatile float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    volatile float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

float ref_cosine(const V& q, const V& v) {
  float qn = std::sqrt(ref_sum_products(q, q, q.size()));
  float vn = std::sqrt(ref_sum_products(v, v, v.size()));
  volatile float p = qn * vn;
  if (p == 0.0f) {
    bool zero = true;
    for (float x : q) zero = zero && x == 0.0f;
    for (float x : v) zero = zero && x == 0.0f;
    return zero ? 0.0f : 1.0f;
  }
  volatile float c = ref_sum_products(q, v, std::min(q.size(), v.size())) / p;
  float cc = c;
  if (cc < -1.0f) cc = -1.0f;
  if (cc > 1.0f) cc = 1.0f;
  return 1.0f - cc;
}

float ref_euclidean(const V& q, const V& v) {
  size_t n = std::min(q.size(), v.size());
  volatile float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    volatile float d = q[i] - v[i];
    volatile float sq = d * d;
    s = s + sq;
  }
  return n == 0 ? s : std::sqrt(s);
}

float ref_int8(const V& q, const Int8Code& c) {
  V codes(c.codes.begin(), c.codes.end());
  float dot = ref_sum_products(codes, q, std::min(codes.size(), q.size()));
  volatile float vn = std::sqrt(ref_sum_products(codes, codes, codes.size())) * c.scale;
  float qs = ref_sum_products(q, q, q.size());
  volatile float p = std::sqrt(qs) * vn;
  if (p == 0.0f) return vn == 0.0f && qs == 0.0f ? 0.0f : 1.0f;
  volatile float num = c.scale * dot;
  float cc = num / p;
  if (cc < -1.0f) cc = -1.0f;
  if (cc > 1.0f) cc = 1.0f;
  return 1.0f - cc;
}

double ref_score(uint32_t metric, const V& v, const V& q) {
  size_t n = std::min(v.size(), q.size());
  auto dsum = [](const V& a, const V& b, size_t n) {
    volatile double s = -0.0;
    for (size_t i = 0; i < n; ++i) {
      volatile double p = double(a[i]) * double(b[i]);
      s = s + p;
    }
    return double(s);
  };
  if (metric == 1) return dsum(q, v, n);
  if (metric == 0) {
    if (q.empty()) return 0.0;
    double c = dsum(v, v, v.size()), d = dsum(q, q, q.size());
    if (c == 0.0 || d == 0.0) return 0.0;
    volatile double den = std::sqrt(c) * std::sqrt(d);
    return dsum(q, v, n) / den;
  }
  volatile double s = -0.0;
  for (size_t i = 0; i < n; ++i) {
    volatile double d = double(v[i]) - double(q[i]);
    volatile double sq = d * d;
    s = s + sq;
  }
  return n == 0 ? double(s) : std::sqrt(double(s));
}

float cosine(const V& q, const V& v) { return ann::cosine_distance(CosineF32{{v}}, q, 0); }
float euclid(const V& q, const V& v) { return ann::euclidean_distance(EuclideanF32{{v}}, q, 0); }
float int8(const V& q, std::vector<int8_t> codes, float scale) {
  return ann::int8_cosine_distance(Int8Cosine{{Int8Code{std::move(codes), scale}}}, q, 0);
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST(DistanceKernels, EdgeCases) {
  struct Case {
    std::string name;
    float got;
    float want;  // compared bit for bit; NaN matches any NaN
  };
  const V zero3{0, 0, 0}, one3{1, 2, 3};
  const std::vector<Case> cases = {
      {"cosine zero vs zero", cosine(zero3, {-0.0f, 0, 0}), 0.0f},
      {"cosine zero query vs non-zero", cosine(zero3, one3), 1.0f},
      {"cosine non-zero query vs zero", cosine(one3, zero3), 1.0f},
      {"cosine squares underflow", cosine({1e-30f}, {1e-30f}), 1.0f},
      {"cosine opposite", cosine({1, 0}, {-1, 0}), 2.0f},
      {"cosine NaN in query", cosine({kNaN, 0}, {1, 0}), kNaN},
      {"cosine NaN in row", cosine({1, 0}, {kNaN, 0}), kNaN},
      {"cosine NaN against zero", cosine({0, 0}, {kNaN, 0}), kNaN},
      {"cosine only common components in the dot", cosine({1, 0}, {1, 0, 5}), 1.0f - 1.0f / std::sqrt(26.0f)},
      {"int8 scale 0 vs zero query", int8({0, 0}, {0, 0}, 0.0f), 0.0f},
      {"int8 scale 0 vs non-zero query", int8({0.5f, 0}, {0, 0}, 0.0f), 1.0f},
      {"int8 zero codes negative-zero scale", int8({0, 0}, {0, 0}, -0.0f), 0.0f},
      {"int8 query squares underflow", int8({1e-30f, 0}, {0, 0}, 0.0f), 0.0f},
      {"int8 parallel", int8({6, 8}, {3, 4}, 0.25f), 0.0f},
      {"int8 opposite", int8({-6, -8}, {3, 4}, 0.25f), 2.0f},
      {"euclidean empty", euclid({}, {}), -0.0f},
      {"euclidean 3-4-5", euclid({0, 0}, {3, 4}), 5.0f},
      {"euclidean common components only", euclid({1}, {1, 100}), 0.0f},
  };
  for (const auto& c : cases) {
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(c.got)) << c.name << " gave " << c.got;
    } else {
      EXPECT_EQ(bits(c.got), bits(c.want)) << c.name << " gave " << c.got << " want " << c.want;
    }
  }
  // Identical vectors: the clamp keeps rounding from going below 0.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-3, 3);
  for (int t = 0; t < 200; ++t) {
    V v(1 + t % 37);
    for (auto& x : v) x = u(rng);
    float d = cosine(v, v);
    EXPECT_GE(d, 0.0f);
    EXPECT_LT(d, 1e-5f);
    V neg(v);
    for (auto& x : neg) x = -x;
    float o = cosine(v, neg);
    EXPECT_LE(o, 2.0f);
    EXPECT_GT(o, 2.0f - 1e-5f);
  }
}

TEST(DistanceKernels, FusingWouldChangeTheAnswer) {
  const float e12 = std::ldexp(1.0f, -12), e11 = std::ldexp(1.0f, -11);
  const V q{1, 1 + e12, e12}, v{-(1 + e11), 1 + e12, e12};
  // Rounded, the products of components 0 and 1 cancel and the dot is 2^-24,
  // so 1 - 2^-25 rounds to 1; a fused add would keep 2^-23 and give 1 - 2^-24.
  EXPECT_EQ(bits(cosine(q, v)), bits(1.0f));
  EXPECT_EQ(bits(ref_cosine(q, v)), bits(1.0f));
}

TEST(DistanceKernels, BitIdenticalToReferenceLoops) {
  std::mt19937 rng(20260101);
  std::uniform_real_distribution<float> u(-10, 10);
  std::uniform_int_distribution<int> code(-127, 127);
  for (size_t dim = 1; dim <= 1000; dim += (dim < 40 ? 1 : 37)) {
    for (int rep = 0; rep < 3; ++rep) {
      V q(dim), v(dim + rep);  // rep 1, 2: the row is longer than the query
      for (auto& x : q) x = u(rng);
      for (auto& x : v) x = u(rng);
      Int8Code c{std::vector<int8_t>(dim), std::abs(u(rng)) / 127};
      for (auto& x : c.codes) x = static_cast<int8_t>(code(rng));
      ASSERT_EQ(bits(cosine(q, v)), bits(ref_cosine(q, v))) << dim;
      ASSERT_EQ(bits(cosine(v, q)), bits(ref_cosine(v, q))) << dim;
      ASSERT_EQ(bits(euclid(q, v)), bits(ref_euclidean(q, v))) << dim;
      ASSERT_EQ(bits(ann::int8_cosine_distance(Int8Cosine{{c}}, q, 0)), bits(ref_int8(q, c))) << dim;
      for (uint32_t metric : {0u, 1u, 2u, 7u}) {
        ASSERT_EQ(bits(vector_metric_score(metric, v, q)), bits(ref_score(metric, v, q))) << dim << " " << metric;
      }
    }
  }
}

TEST(DistanceKernels, BatchesEqualSingleRowKernels) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> u(-5, 5);
  for (size_t dim : {0u, 1u, 3u, 17u, 128u}) {
    CosineF32 cs;
    EuclideanF32 es;
    for (int r = 0; r < 23; ++r) {
      // Mostly full rows, some shorter or longer, one zero and one NaN row.
      V v(r % 7 == 3 ? dim + 1 : r % 5 == 4 && dim > 0 ? dim - 1 : dim);
      for (auto& x : v) x = r == 6 ? 0.0f : u(rng);
      if (r == 9 && !v.empty()) v[0] = kNaN;
      cs.rows.push_back(v);
      es.rows.push_back(v);
    }
    V q(dim);
    for (auto& x : q) x = u(rng);
    std::vector<uint32_t> rows = {22, 0, 5, 6, 9, 3, 1, 2, 4, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 0};
    std::vector<float> co(rows.size()), eo(rows.size());
    ann::cosine_distances(cs, q, rows, co);
    ann::euclidean_distances(es, q, rows, eo);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(bits(co[i]), bits(ann::cosine_distance(cs, q, rows[i]))) << dim << " row " << rows[i];
      EXPECT_EQ(bits(eo[i]), bits(ann::euclidean_distance(es, q, rows[i]))) << dim << " row " << rows[i];
    }
  }
}

TEST(DistanceKernels, NavigationLanesEqualSingleRows) {
  // Codes loaded by halves, and (the old road) whole and then split.
  for (const bool whole_loads : {false, true}) {
    if (whole_loads) ::setenv("VELKDB_VECTOR_WHOLE_CODE_LOADS", "1", 1);
    at_each_kernel_level(kAllLevels, [&] {
      std::mt19937 rng(5);
      std::uniform_real_distribution<float> u(-3, 3);
      std::uniform_int_distribution<int> code(-128, 127);
      for (size_t dim : {1u, 3u, 17u, 64u, 129u}) {
        for (size_t rows : {0u, 1u, 15u, 16u, 17u, 40u, 64u, 65u, 130u}) {
          V q(dim), scales(rows);
          for (auto& x : q) x = u(rng);
          for (auto& x : scales) x = std::abs(u(rng)) / 127;
          std::vector<int8_t> codes(rows * dim);
          for (auto& c : codes) c = static_cast<int8_t>(code(rng));
          if (rows > 2) {
            scales[1] = 0.0f;  // a zero row: cosine gives 0, Dot -0.0
            std::fill_n(codes.begin() + 2 * dim, dim, int8_t{0});
          }
          const auto lanes = navigation_lane_layout(codes, scales, dim);
          for (uint32_t metric : {kMetricCosine, kMetricDot, kMetricEuclidean}) {
            V out(rows);
            navigation_scores(metric, q, lanes, out);
            for (size_t r = 0; r < rows; ++r) {
              const float one = navigation_score(metric, q, std::span<const int8_t>(codes).subspan(r * dim, dim), scales[r]);
              ASSERT_EQ(bits(out[r]), bits(one))
                  << "dim " << dim << " rows " << rows << " row " << r << " metric " << metric << " whole " << whole_loads;
            }
            // Two blocks from anywhere scored side by side: this layout's and a
            // reversed one's, in both orders, and one block twice.
            if (rows == 0) continue;
            std::vector<int8_t> reversed(codes.rbegin(), codes.rend());
            V reversed_scales(scales.rbegin(), scales.rend());
            const auto other = navigation_lane_layout(reversed, reversed_scales, dim);
            const size_t blocks = lanes.scales.size() / kNavigationLanes;
            auto alone = [&](const NavigationLanes& l, size_t b) {
              V one(kNavigationLanes);
              navigation_block_scores(metric, q, l, b, one);
              return one;
            };
            for (size_t a = 0; a < blocks; ++a) {
              const size_t b = blocks - 1 - a;
              for (auto [first, second, second_block] :
                   {std::tuple{&lanes, &other, b}, std::tuple{&other, &lanes, b}, std::tuple{&lanes, &lanes, a}}) {
                std::array<float, 2 * kNavigationLanes> pair;
                navigation_block_pair_scores(metric, q, *first, a, *second, second_block, pair);
                const V x = alone(*first, a), y = alone(*second, second_block);
                for (size_t j = 0; j < kNavigationLanes; ++j) {
                  ASSERT_EQ(bits(pair[j]), bits(x[j])) << "dim " << dim << " block " << a << " lane " << j << " metric " << metric;
                  ASSERT_EQ(bits(pair[kNavigationLanes + j]), bits(y[j]))
                      << "dim " << dim << " block " << second_block << " lane " << j << " metric " << metric;
                }
              }
            }
          }
        }
      }
    });
    if (whole_loads) ::unsetenv("VELKDB_VECTOR_WHOLE_CODE_LOADS");
  }
}

TEST(DistanceKernels, EuclideanPairGivesUpOnlyRowsBeyondTheBound) {
  at_each_kernel_level({VectorKernelLevel::Avx512, VectorKernelLevel::Avx2}, [&] {
    // A lane of a bounded pair is either its exact score or, its block given
    // up, a score above the bound and not above the exact one. Bounds: none,
    // not a number, exact scores of lanes (ties), each block's least score
    // over its first 16 components (where it may first be given up: every
    // lane at or above the bound, one on it), and a spread of quantiles.
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> code(-128, 127);
    size_t given_up = 0, kept_whole = 0;
    for (size_t dim : {15u, 16u, 17u, 33u, 64u, 129u}) {
      const size_t rows = 8 * kNavigationLanes;
      V q(dim), scales(rows);
      std::uniform_real_distribution<float> u(-2, 2);
      for (auto& x : q) x = u(rng);
      // Blocks near and far from the query: scales grow block by block.
      for (size_t r = 0; r < rows; ++r) {
        scales[r] = (0.002f + 0.01f * static_cast<float>(r / kNavigationLanes)) * (1.0f + u(rng) / 8);
      }
      std::vector<int8_t> codes(rows * dim);
      for (auto& c : codes) c = static_cast<int8_t>(code(rng));
      const auto lanes = navigation_lane_layout(codes, scales, dim);
      const size_t blocks = rows / kNavigationLanes;
      V exact(rows), prefix_min(blocks, std::numeric_limits<float>::infinity());
      navigation_scores(kMetricEuclidean, q, lanes, exact);
      const size_t head = std::min<size_t>(dim, 16);
      for (size_t r = 0; r < rows; ++r) {
        const float p = navigation_score(kMetricEuclidean, std::span<const float>(q).first(head),
                                         std::span<const int8_t>(codes).subspan(r * dim, head), scales[r]);
        prefix_min[r / kNavigationLanes] = std::min(prefix_min[r / kNavigationLanes], p);
      }
      V bounds = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
      V sorted = exact;
      std::sort(sorted.begin(), sorted.end());
      for (size_t i = 0; i < rows; i += 13) bounds.push_back(sorted[i]);
      bounds.insert(bounds.end(), prefix_min.begin(), prefix_min.end());
      for (float bound : bounds) {
        for (size_t a = 0; a < blocks; ++a) {
          for (size_t b : {blocks - 1 - a, (a + 3) % blocks}) {
            std::array<float, 2 * kNavigationLanes> pair;
            navigation_block_pair_scores(kMetricEuclidean, q, lanes, a, lanes, b, pair, bound);
            for (size_t half = 0; half < 2; ++half) {
              const size_t block = half == 0 ? a : b;
              bool whole = true;
              for (size_t j = 0; j < kNavigationLanes; ++j) {
                const float got = pair[half * kNavigationLanes + j], want = exact[block * kNavigationLanes + j];
                if (bits(got) == bits(want)) continue;
                whole = false;
                ASSERT_TRUE(got > bound && got <= want)
                    << "dim " << dim << " block " << block << " lane " << j << " bound " << bound << " got " << got
                    << " exact " << want;
              }
              (whole ? kept_whole : given_up) += 1;
            }
          }
        }
      }
    }
    EXPECT_GT(given_up, 100u);
    EXPECT_GT(kept_whole, 100u);
  });
}

TEST(VectorMetricScore, BatchesEqualSingleRows) {
  at_each_kernel_level(kAllLevels, [&] {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-4, 4);
    for (size_t dim : {0u, 1u, 5u, 64u, 131u}) {
      std::vector<V> rows;
      for (int r = 0; r < 19; ++r) {
        // Mostly full rows; some shorter or longer, a zero row and a NaN row.
        V v(r % 6 == 2 ? dim + 2 : r % 5 == 3 && dim > 0 ? dim - 1 : dim);
        for (auto& x : v) x = r == 7 ? 0.0f : u(rng);
        if (r == 11 && !v.empty()) v[v.size() / 2] = kNaN;
        rows.push_back(v);
      }
      V q(dim);
      for (auto& x : q) x = u(rng);
      std::vector<std::span<const float>> stored(rows.begin(), rows.end());
      for (uint32_t metric : {0u, 1u, 2u}) {
        std::vector<double> out(stored.size());
        vector_metric_scores(metric, stored, q, out);
        for (size_t r = 0; r < rows.size(); ++r) {
          ASSERT_EQ(bits(out[r]), bits(vector_metric_score(metric, rows[r], q))) << dim << " row " << r << " metric " << metric;
        }
        // The lane layout takes rows of the query's length only.
        std::vector<std::span<const float>> full;
        for (const auto& v : stored) {
          if (v.size() == dim) full.push_back(v);
        }
        const auto lanes = score_lane_layout(full, dim);
        std::vector<double> lane_out(full.size());
        vector_metric_lane_scores(metric, lanes, q, lane_out);
        for (size_t r = 0; r < full.size(); ++r) {
          ASSERT_EQ(bits(lane_out[r]), bits(vector_metric_score(metric, full[r], q))) << dim << " lane " << r << " metric " << metric;
        }
      }
    }
  });
}

TEST(VectorMetricScore, EuclideanLowerBoundsStayAtOrBelowTheExactSums) {
  // The double sum of squares the Euclidean score is the root of, as the
  // exact kernels add it.
  const auto exact_squares = [](const V& row, const V& q) {
    double s = -0.0;
    for (size_t i = 0; i < q.size(); ++i) {
      const double d = static_cast<double>(row[i]) - static_cast<double>(q[i]);
      s += d * d;
    }
    return s;
  };
  at_each_kernel_level(kAllLevels, [&] {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> u(-4, 4);
    for (size_t dim : {1u, 5u, 64u, 131u}) {
      V q(dim);
      for (auto& x : q) x = u(rng);
      std::vector<V> rows;
      for (int r = 0; r < 37; ++r) {
        V v(dim);
        for (size_t i = 0; i < dim; ++i) {
          switch (r % 6) {
            case 0: v[i] = q[i]; break;                                                 // the query itself
            case 1: v[i] = std::nextafter(q[i], 5.0f); break;                           // one step away
            case 2: v[i] = u(rng) * 1e-39f; break;                                      // below the normal range
            case 3: v[i] = i % 2 ? 3e38f : -3e38f; break;                               // squares overflow floats
            default: v[i] = u(rng);
          }
        }
        rows.push_back(v);
      }
      // A query of subnormals too, against rows of subnormals.
      V tiny_q(dim);
      for (auto& x : tiny_q) x = u(rng) * 1e-40f;
      for (const V& query : {q, tiny_q}) {
        std::vector<std::span<const float>> stored(rows.begin(), rows.end());
        const auto lanes = score_lane_layout(stored, dim);
        std::vector<double> bounds(rows.size());
        euclidean_lane_lower_bounds(lanes, query, bounds);
        for (size_t r = 0; r < rows.size(); ++r) {
          const double want = exact_squares(rows[r], query);
          ASSERT_LE(bounds[r], want * (1.0 + 0x1p-40)) << dim << " row " << r;
          // Close enough to leave rows behind a bar: within a millionth
          // of an ordinary sum; overflowing rows say nothing.
          if (r % 6 == 3) {
            EXPECT_EQ(bounds[r], -std::numeric_limits<double>::infinity()) << dim << " row " << r;
          } else if (want > 1e-30) {
            EXPECT_GE(bounds[r], want * (1.0 - 1e-4)) << dim << " row " << r;
          }
        }
      }
    }
  });
}

TEST(DistanceKernels, RowNumberPicksTheRow) {
  CosineF32 space{{{1, 0}, {0, 1}, {-1, 0}}};
  const V q{1, 0};
  EXPECT_EQ(ann::cosine_distance(space, q, 0), 0.0f);
  EXPECT_EQ(ann::cosine_distance(space, q, 1), 1.0f);
  EXPECT_EQ(ann::cosine_distance(space, q, 2), 2.0f);
}

TEST(VectorMetricScore, EdgeCases) {
  struct Case {
    std::string name;
    uint32_t metric;
    V stored, query;
    double want;
  };
  const std::vector<Case> cases = {
      {"cosine empty query", 0, {1, 2}, {}, 0.0},
      {"cosine zero stored vector", 0, {0, 0}, {1, 2}, 0.0},
      {"cosine zero query", 0, {1, 2}, {0, -0.0f}, 0.0},
      {"cosine orthogonal", 0, {1, 0}, {0, 3}, 0.0},
      {"cosine opposite", 0, {2, 0}, {-1, 0}, -1.0},
      {"cosine norms over whole vectors", 0, {3, 4}, {1}, 3.0 / 5.0},
      {"dot common components", 1, {1, 2, 3}, {4, 5}, 14.0},
      {"dot empty", 1, {}, {}, -0.0},
      {"euclidean", 2, {1, 1}, {4, 5}, 5.0},
      {"euclidean empty", 2, {}, {1}, -0.0},
      {"unknown code is euclidean", 9, {0}, {-2}, 2.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(vector_metric_score(c.metric, c.stored, c.query)), bits(c.want)) << c.name;
  }
  // Not clamped: parallel vectors may round slightly above 1.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.1f, 1);
  bool above = false;
  for (int t = 0; t < 2000 && !above; ++t) {
    V v(3);
    for (auto& x : v) x = u(rng);
    double s = vector_metric_score(kMetricCosine, v, v);
    EXPECT_NEAR(s, 1.0, 1e-15);
    above = s > 1.0;
  }
  EXPECT_TRUE(above);
}

TEST(MipsAugment, EqualisesNormsAndKeepsInnerProductOrder) {
  std::vector<V> rows = {{3, 4}, {1, 0}, {0, 2}, {}};
  ann::mips_augment(rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (V{3, 4, 0}));  // largest norm: extra component 0
  EXPECT_EQ(rows[1], (V{1, 0, std::sqrt(24.0f)}));
  EXPECT_EQ(rows[2], (V{0, 2, std::sqrt(21.0f)}));
  EXPECT_EQ(rows[3], (V{5}));  // empty row: squared norm -0.0
  // The cosine kernel on the augmented rows orders them by inner product.
  CosineF32 space{{rows[0], rows[1], rows[2]}};
  const V q{0, 1, 0};  // the query with its 0 appended
  EXPECT_LT(ann::cosine_distance(space, q, 0), ann::cosine_distance(space, q, 2));
  EXPECT_LT(ann::cosine_distance(space, q, 2), ann::cosine_distance(space, q, 1));
}

TEST(MipsAugment, NaNRowsAreIgnoredForTheMaximumAndGetZero) {
  std::vector<V> rows = {{kNaN}, {2}, {1}};
  ann::mips_augment(rows);
  EXPECT_EQ(bits(rows[0][1]), bits(0.0f));
  EXPECT_EQ(rows[1][1], 0.0f);
  EXPECT_EQ(rows[2][1], std::sqrt(3.0f));
  std::vector<V> none;
  ann::mips_augment(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace velk
