#include "storage/search/vector/distance_kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <vector>

#include "core/env.h"
#include "core/env_version.h"
#include "core/result.h"

namespace velk::ann {

namespace {

// Sum of squares in index order, continuing from `s`; from -0.0 a row with
// no components keeps -0.0, whose square root is -0.0 again.
float sum_squares(std::span<const float> v, float s = -0.0f) {
  for (float x : v) s += x * x;
  return s;
}

float clamp_similarity(float c) {
  // Ordered comparisons, so a NaN quotient passes through.
  if (c < -1.0f) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  return c;
}

bool all_zero(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

}  // namespace

float cosine_distance_f32(std::span<const float> q, std::span<const float> v) {
  // Three independent accumulators in one pass over the common components,
  // then each norm over its own tail: every sum still runs in index order.
  const size_t n = std::min(q.size(), v.size());
  float dot = -0.0f, qs = -0.0f, vs = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += q[i] * v[i];
    qs += q[i] * q[i];
    vs += v[i] * v[i];
  }
  qs = sum_squares(q.subspan(n), qs);
  vs = sum_squares(v.subspan(n), vs);
  float p = std::sqrt(qs) * std::sqrt(vs);
  if (p == 0.0f) return all_zero(q) && all_zero(v) ? 0.0f : 1.0f;
  return 1.0f - clamp_similarity(dot / p);
}

float euclidean_distance_f32(std::span<const float> q, std::span<const float> v) {
  size_t n = std::min(q.size(), v.size());
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = q[i] - v[i];
    s += d * d;
  }
  return n == 0 ? s : std::sqrt(s);
}

float int8_cosine_distance_f32(std::span<const float> q, std::span<const int8_t> codes, float scale) {
  const size_t n = std::min(codes.size(), q.size());
  float dot = -0.0f, cs = -0.0f, qs = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float f = static_cast<float>(codes[i]);
    dot += f * q[i];
    cs += f * f;
    qs += q[i] * q[i];
  }
  for (size_t i = n; i < codes.size(); ++i) {
    const float f = static_cast<float>(codes[i]);
    cs += f * f;
  }
  qs = sum_squares(q.subspan(n), qs);
  const float vn = std::sqrt(cs) * scale;
  const float p = std::sqrt(qs) * vn;
  // Looks at the scaled norm and the query's sum of squares, so a query whose
  // squares all underflow counts as zero here.
  if (p == 0.0f) return vn == 0.0f && qs == 0.0f ? 0.0f : 1.0f;
  return 1.0f - clamp_similarity((scale * dot) / p);
}

float cosine_distance(const CosineF32& space, std::span<const float> query, uint32_t row) {
  VELK_ASSERT(row < space.rows.size(), "cosine kernel row out of range");
  return cosine_distance_f32(query, space.rows[row]);
}

float euclidean_distance(const EuclideanF32& space, std::span<const float> query, uint32_t row) {
  VELK_ASSERT(row < space.rows.size(), "euclidean kernel row out of range");
  return euclidean_distance_f32(query, space.rows[row]);
}

float int8_cosine_distance(const Int8Cosine& space, std::span<const float> query, uint32_t row) {
  VELK_ASSERT(row < space.rows.size(), "int8 cosine kernel row out of range");
  const Int8Code& code = space.rows[row];
  return int8_cosine_distance_f32(query, code.codes, code.scale);
}

namespace {

constexpr size_t kLanes = 4;  // the lane bodies below name four rows

// Rows whose length differs from the query take the single-row kernel, so the
// lanes only ever run over full, equal-length rows.
template <class Space, class One, class Lanes>
void score_rows(const Space& space, std::span<const float> q, std::span<const uint32_t> rows, std::span<float> out,
                One one, Lanes lanes) {
  VELK_ASSERT(rows.size() == out.size(), "distance batch output size differs from its rows");
  size_t i = 0;
  std::array<const float*, kLanes> lane{};
  std::array<size_t, kLanes> slot{};
  size_t filled = 0;
  for (; i < rows.size(); ++i) {
    VELK_ASSERT(rows[i] < space.rows.size(), "distance batch row out of range");
    const auto& v = space.rows[rows[i]];
    if (v.size() != q.size()) {
      out[i] = one(q, v);
      continue;
    }
    lane[filled] = v.data();
    slot[filled] = i;
    if (++filled == kLanes) {
      lanes(q, lane, slot, kLanes, out);
      filled = 0;
    }
  }
  for (size_t k = 0; k < filled; ++k) out[slot[k]] = one(q, std::span<const float>(lane[k], q.size()));
}

}  // namespace

void cosine_distances(const CosineF32& space, std::span<const float> q, std::span<const uint32_t> rows,
                      std::span<float> out) {
  const float qs = sum_squares(q);
  score_rows(space, q, rows, out, cosine_distance_f32,
             [&](std::span<const float> q, const auto& lane, const auto& slot, size_t n, std::span<float> out) {
               // Named accumulators stay in registers; an array would be
               // stored back on every step for fear of aliasing the rows.
               const float *p0 = lane[0], *p1 = lane[1], *p2 = lane[2], *p3 = lane[3];
               float d0 = -0.0f, d1 = -0.0f, d2 = -0.0f, d3 = -0.0f;
               float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
               for (size_t i = 0; i < q.size(); ++i) {
                 const float qi = q[i], x0 = p0[i], x1 = p1[i], x2 = p2[i], x3 = p3[i];
                 d0 += qi * x0;
                 d1 += qi * x1;
                 d2 += qi * x2;
                 d3 += qi * x3;
                 s0 += x0 * x0;
                 s1 += x1 * x1;
                 s2 += x2 * x2;
                 s3 += x3 * x3;
               }
               const std::array<float, kLanes> dot{d0, d1, d2, d3}, vs{s0, s1, s2, s3};
               for (size_t k = 0; k < n; ++k) {
                 const float p = std::sqrt(qs) * std::sqrt(vs[k]);
                 const std::span<const float> v(lane[k], q.size());
                 out[slot[k]] = p == 0.0f ? (all_zero(q) && all_zero(v) ? 0.0f : 1.0f)
                                          : 1.0f - clamp_similarity(dot[k] / p);
               }
             });
}

void euclidean_distances(const EuclideanF32& space, std::span<const float> q, std::span<const uint32_t> rows,
                         std::span<float> out) {
  score_rows(space, q, rows, out, euclidean_distance_f32,
             [](std::span<const float> q, const auto& lane, const auto& slot, size_t n, std::span<float> out) {
               const float *p0 = lane[0], *p1 = lane[1], *p2 = lane[2], *p3 = lane[3];
               float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
               for (size_t i = 0; i < q.size(); ++i) {
                 const float qi = q[i], e0 = qi - p0[i], e1 = qi - p1[i], e2 = qi - p2[i], e3 = qi - p3[i];
                 s0 += e0 * e0;
                 s1 += e1 * e1;
                 s2 += e2 * e2;
                 s3 += e3 * e3;
               }
               const std::array<float, kLanes> s{s0, s1, s2, s3};
               for (size_t k = 0; k < n; ++k) out[slot[k]] = q.empty() ? s[k] : std::sqrt(s[k]);
             });
}

void mips_augment(std::vector<std::vector<float>>& rows) {
  std::vector<float> norms;
  norms.reserve(rows.size());
  float m = 0.0f;
  for (const auto& r : rows) {
    float n = sum_squares(r);
    norms.push_back(n);
    if (n > m) m = n;  // NaN never compares greater
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    float d = m - norms[i];
    rows[i].push_back(d > 0.0f ? std::sqrt(d) : 0.0f);  // negative or NaN gives 0
  }
}

}  // namespace velk::ann

namespace velk {

double vector_metric_score(uint32_t metric, std::span<const float> v, std::span<const float> q) {
  size_t n = std::min(v.size(), q.size());
  if (metric == kMetricDot) {
    double s = -0.0;
    for (size_t i = 0; i < n; ++i) s += static_cast<double>(q[i]) * static_cast<double>(v[i]);
    return s;
  }
  if (metric == kMetricCosine) {
    if (q.empty()) return 0.0;
    double b = -0.0;
    for (size_t i = 0; i < n; ++i) b += static_cast<double>(q[i]) * static_cast<double>(v[i]);
    double c = -0.0;
    for (float x : v) c += static_cast<double>(x) * static_cast<double>(x);
    double d = -0.0;
    for (float x : q) d += static_cast<double>(x) * static_cast<double>(x);
    if (c == 0.0 || d == 0.0) return 0.0;
    return b / (std::sqrt(c) * std::sqrt(d));
  }
  double s = -0.0;
  for (size_t i = 0; i < n; ++i) {
    double d = static_cast<double>(v[i]) - static_cast<double>(q[i]);
    s += d * d;
  }
  return n == 0 ? s : std::sqrt(s);
}

namespace {

// Four rows as long as the query, each with the operations of
// vector_metric_score in the same order; only independent sums interleave.
void metric_scores4(uint32_t metric, const float* const* v, std::span<const float> q, double q_squares,
                    double* out) {
  const size_t n = q.size();
  double s[4] = {-0.0, -0.0, -0.0, -0.0};
  if (metric == kMetricDot) {
    for (size_t i = 0; i < n; ++i) {
      const double qi = static_cast<double>(q[i]);
      for (size_t j = 0; j < 4; ++j) s[j] += qi * static_cast<double>(v[j][i]);
    }
    for (size_t j = 0; j < 4; ++j) out[j] = s[j];
    return;
  }
  if (metric == kMetricCosine) {
    double c[4] = {-0.0, -0.0, -0.0, -0.0};
    for (size_t i = 0; i < n; ++i) {
      const double qi = static_cast<double>(q[i]);
      for (size_t j = 0; j < 4; ++j) {
        const double x = static_cast<double>(v[j][i]);
        s[j] += qi * x;
        c[j] += x * x;
      }
    }
    for (size_t j = 0; j < 4; ++j) {
      out[j] = c[j] == 0.0 || q_squares == 0.0 ? 0.0 : s[j] / (std::sqrt(c[j]) * std::sqrt(q_squares));
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const double qi = static_cast<double>(q[i]);
    for (size_t j = 0; j < 4; ++j) {
      const double d = static_cast<double>(v[j][i]) - qi;
      s[j] += d * d;
    }
  }
  for (size_t j = 0; j < 4; ++j) out[j] = std::sqrt(s[j]);
}

}  // namespace

void vector_metric_scores(uint32_t metric, std::span<const std::span<const float>> stored, std::span<const float> q,
                          std::span<double> out) {
  VELK_ASSERT(stored.size() == out.size(), "vector score batch output size differs from its rows");
  // The query's own sum of squares, as the cosine score forms it.
  double q_squares = -0.0;
  if (metric == kMetricCosine) {
    for (float x : q) q_squares += static_cast<double>(x) * static_cast<double>(x);
  }
  const float* lane[4];
  size_t slot[4];
  size_t filled = 0;
  for (size_t r = 0; r < stored.size(); ++r) {
    // Rows of another length, and an empty query, keep the single-row rules.
    if (stored[r].size() != q.size() || q.empty()) {
      out[r] = vector_metric_score(metric, stored[r], q);
      continue;
    }
    lane[filled] = stored[r].data();
    slot[filled] = r;
    if (++filled == 4) {
      double got[4];
      metric_scores4(metric, lane, q, q_squares, got);
      for (size_t j = 0; j < 4; ++j) out[slot[j]] = got[j];
      filled = 0;
    }
  }
  for (size_t j = 0; j < filled; ++j) out[slot[j]] = vector_metric_score(metric, stored[slot[j]], q);
}

std::vector<float> score_lane_layout(std::span<const std::span<const float>> rows, size_t dim) {
  const size_t blocks = (rows.size() + kScoreLanes - 1) / kScoreLanes;
  std::vector<float> out(blocks * kScoreLanes * dim, 0.0f);
  for (size_t r = 0; r < rows.size(); ++r) {
    VELK_ASSERT(rows[r].size() == dim, "score lane layout needs rows of one length");
    float* block = out.data() + (r / kScoreLanes) * kScoreLanes * dim + r % kScoreLanes;
    for (size_t i = 0; i < dim; ++i) block[i * kScoreLanes] = rows[r][i];
  }
  return out;
}

namespace {

std::atomic<int> g_kernel_cap{static_cast<int>(VectorKernelLevel::Avx512)};

bool kernels_allow(VectorKernelLevel level) {
  return g_kernel_cap.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

// The best hand-written kernel level this machine runs and the cap allows.
[[maybe_unused]] VectorKernelLevel hand_kernel_level() {
#if defined(__x86_64__)
  static const bool avx512_here = __builtin_cpu_supports("avx512f");
  static const bool avx2_here = __builtin_cpu_supports("avx2");
  if (avx512_here && kernels_allow(VectorKernelLevel::Avx512)) return VectorKernelLevel::Avx512;
  if (avx2_here && kernels_allow(VectorKernelLevel::Avx2)) return VectorKernelLevel::Avx2;
#endif
  return VectorKernelLevel::Generic;
}

// The hand-written kernel of `metric` at this machine's level, or null where
// it has none. Each row is indexed by metric; a metric past the known ones
// takes the kernel of `other`, as the generic kernel it stands for does.
template <typename Fn>
Fn hand_kernel_for(uint32_t metric, uint32_t other, const Fn (&avx512)[3], const Fn (&avx2)[3]) {
  static_assert(kMetricCosine == 0 && kMetricDot == 1 && kMetricEuclidean == 2, "rows are indexed by metric");
  const uint32_t at = metric <= kMetricEuclidean ? metric : other;
  switch (hand_kernel_level()) {
    case VectorKernelLevel::Avx512:
      return avx512[at];
    case VectorKernelLevel::Avx2:
      return avx2[at];
    default:
      return nullptr;
  }
}

}  // namespace

void cap_vector_kernels(VectorKernelLevel level) { g_kernel_cap.store(static_cast<int>(level)); }

namespace {

using OctFloats = float __attribute__((vector_size(32)));
using OctDoubles = double __attribute__((vector_size(64)));
static_assert(kScoreLanes == 16, "the lane kernel below runs two groups of eight rows");

// Sixteen rows, each with the operations of vector_metric_score in the same
// order: element-wise vector arithmetic rounds every lane as the scalar code
// does, and contraction is off project-wide. Eight rows per vector: one
// register on machines that have them wide enough, two or four elsewhere.
template <uint32_t Metric>
inline __attribute__((always_inline)) void metric_block_body(const float* q, size_t dim, const float* block,
                                                             OctDoubles* s, OctDoubles* c) {
  OctDoubles s0 = s[0], s1 = s[1];
  OctDoubles c0 = c[0], c1 = c[1];
  for (size_t i = 0; i < dim; ++i) {
    const double qi = static_cast<double>(q[i]);
    OctFloats f0, f1;
    const float* at = block + i * kScoreLanes;
    __builtin_memcpy(&f0, at, sizeof f0);
    __builtin_memcpy(&f1, at + 8, sizeof f1);
    const OctDoubles x0 = __builtin_convertvector(f0, OctDoubles), x1 = __builtin_convertvector(f1, OctDoubles);
    if constexpr (Metric == kMetricDot) {
      s0 += qi * x0;
      s1 += qi * x1;
    } else if constexpr (Metric == kMetricCosine) {
      s0 += qi * x0;
      s1 += qi * x1;
      c0 += x0 * x0;
      c1 += x1 * x1;
    } else {
      const OctDoubles d0 = x0 - qi, d1 = x1 - qi;
      s0 += d0 * d0;
      s1 += d1 * d1;
    }
  }
  s[0] = s0, s[1] = s1;
  c[0] = c0, c[1] = c1;
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void metric_block(uint32_t metric, const float* q,
                                                                                 size_t dim, const float* block,
                                                                                 double q_squares, double* out) {
  OctDoubles s[2], c[2];
  for (size_t g = 0; g < 2; ++g) {
    for (size_t j = 0; j < 8; ++j) s[g][j] = c[g][j] = -0.0;
  }
  if (metric == kMetricDot) {
    metric_block_body<kMetricDot>(q, dim, block, s, c);
  } else if (metric == kMetricCosine) {
    metric_block_body<kMetricCosine>(q, dim, block, s, c);
  } else {
    metric_block_body<kMetricEuclidean>(q, dim, block, s, c);
  }
  for (size_t g = 0; g < 2; ++g) {
    for (size_t j = 0; j < 8; ++j) {
      double& o = out[g * 8 + j];
      if (metric == kMetricDot) {
        o = s[g][j];
      } else if (metric == kMetricCosine) {
        o = c[g][j] == 0.0 || q_squares == 0.0 ? 0.0 : s[g][j] / (std::sqrt(c[g][j]) * std::sqrt(q_squares));
      } else {
        o = std::sqrt(s[g][j]);
      }
    }
  }
}

#if defined(__x86_64__)
// As for the navigation kernel below: GCC's AVX-512 headers start some
// results from a deliberately undefined register.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The block above with AVX-512 written out: for the generic vectors GCC
// widens each eight floats to doubles through two halves and an insert,
// which made the widening most of every step (about 1.5x the time of the
// whole block). Same operations, same order, same rounding.
template <uint32_t Metric>
__attribute__((target("avx512f"))) void metric_block_avx512(const float* q, size_t dim, const float* block,
                                                            double q_squares, double* out) {
  __m512d s0 = _mm512_set1_pd(-0.0), s1 = s0, c0 = s0, c1 = s0;
  for (size_t i = 0; i < dim; ++i) {
    const __m512d qi = _mm512_set1_pd(static_cast<double>(q[i]));
    const float* at = block + i * kScoreLanes;
    const __m512d x0 = _mm512_cvtps_pd(_mm256_loadu_ps(at)), x1 = _mm512_cvtps_pd(_mm256_loadu_ps(at + 8));
    if constexpr (Metric == kMetricDot) {
      s0 = _mm512_add_pd(s0, _mm512_mul_pd(qi, x0));
      s1 = _mm512_add_pd(s1, _mm512_mul_pd(qi, x1));
    } else if constexpr (Metric == kMetricCosine) {
      s0 = _mm512_add_pd(s0, _mm512_mul_pd(qi, x0));
      s1 = _mm512_add_pd(s1, _mm512_mul_pd(qi, x1));
      c0 = _mm512_add_pd(c0, _mm512_mul_pd(x0, x0));
      c1 = _mm512_add_pd(c1, _mm512_mul_pd(x1, x1));
    } else {
      const __m512d d0 = _mm512_sub_pd(x0, qi), d1 = _mm512_sub_pd(x1, qi);
      s0 = _mm512_add_pd(s0, _mm512_mul_pd(d0, d0));
      s1 = _mm512_add_pd(s1, _mm512_mul_pd(d1, d1));
    }
  }
  if constexpr (Metric == kMetricEuclidean) {
    // A sum of squares is never below zero, so the vector root answers as
    // std::sqrt does, sixteen rows at once.
    _mm512_storeu_pd(out, _mm512_sqrt_pd(s0));
    _mm512_storeu_pd(out + 8, _mm512_sqrt_pd(s1));
    return;
  }
  alignas(64) double s[kScoreLanes], c[kScoreLanes];
  _mm512_store_pd(s, s0);
  _mm512_store_pd(s + 8, s1);
  _mm512_store_pd(c, c0);
  _mm512_store_pd(c + 8, c1);
  for (size_t j = 0; j < kScoreLanes; ++j) {
    if constexpr (Metric == kMetricDot) {
      out[j] = s[j];
    } else {
      out[j] = c[j] == 0.0 || q_squares == 0.0 ? 0.0 : s[j] / (std::sqrt(c[j]) * std::sqrt(q_squares));
    }
  }
}
#pragma GCC diagnostic pop

// The same block for AVX2 machines, sixteen rows as four quarters of four
// doubles (GCC's AVX2 clone of the generic block widens through halves and
// inserts too). Same operations, same order, same rounding.
template <uint32_t Metric>
__attribute__((target("avx2"))) void metric_block_avx2(const float* q, size_t dim, const float* block,
                                                        double q_squares, double* out) {
  __m256d s[4], c[4];
  for (size_t g = 0; g < 4; ++g) s[g] = c[g] = _mm256_set1_pd(-0.0);
  for (size_t i = 0; i < dim; ++i) {
    const __m256d qi = _mm256_set1_pd(static_cast<double>(q[i]));
    const float* at = block + i * kScoreLanes;
#pragma GCC unroll 4
    for (size_t g = 0; g < 4; ++g) {
      const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(at + 4 * g));
      if constexpr (Metric == kMetricEuclidean) {
        const __m256d d = _mm256_sub_pd(x, qi);
        s[g] = _mm256_add_pd(s[g], _mm256_mul_pd(d, d));
      } else {
        s[g] = _mm256_add_pd(s[g], _mm256_mul_pd(qi, x));
        if constexpr (Metric == kMetricCosine) c[g] = _mm256_add_pd(c[g], _mm256_mul_pd(x, x));
      }
    }
  }
  if constexpr (Metric == kMetricEuclidean) {
    for (size_t g = 0; g < 4; ++g) _mm256_storeu_pd(out + 4 * g, _mm256_sqrt_pd(s[g]));
    return;
  }
  alignas(32) double sums[kScoreLanes], squares[kScoreLanes];
  for (size_t g = 0; g < 4; ++g) {
    _mm256_store_pd(sums + 4 * g, s[g]);
    _mm256_store_pd(squares + 4 * g, c[g]);
  }
  for (size_t j = 0; j < kScoreLanes; ++j) {
    if constexpr (Metric == kMetricDot) {
      out[j] = sums[j];
    } else {
      out[j] = squares[j] == 0.0 || q_squares == 0.0 ? 0.0
                                                      : sums[j] / (std::sqrt(squares[j]) * std::sqrt(q_squares));
    }
  }
}
#endif

using MetricBlockFn = void (*)(const float*, size_t, const float*, double, double*);

// The hand-written block of a metric for this machine, or null.
MetricBlockFn metric_block_fast_for([[maybe_unused]] uint32_t metric) {
#if defined(__x86_64__)
  static constexpr MetricBlockFn avx512[3] = {metric_block_avx512<kMetricCosine>, metric_block_avx512<kMetricDot>,
                                              metric_block_avx512<kMetricEuclidean>};
  static constexpr MetricBlockFn avx2[3] = {metric_block_avx2<kMetricCosine>, metric_block_avx2<kMetricDot>,
                                            metric_block_avx2<kMetricEuclidean>};
  return hand_kernel_for(metric, kMetricEuclidean, avx512, avx2);
#else
  return nullptr;
#endif
}

}  // namespace

namespace {

// Single-precision sums of squares of sixteen rows; how far they may be from
// the exact sums is bounded by the caller.
[[gnu::always_inline]] inline void euclidean_squares_block(const float* q, size_t dim, const float* block,
                                                           float* sums) {
  // Four sums per group of eight rows, so that no sum waits on the one
  // addition before it: the bound holds in any order of summation.
  OctFloats s[2][4] = {};
  const auto step = [&](size_t i, size_t at) {
    const OctFloats qi = OctFloats{} + q[i];
    OctFloats x0, x1;
    std::memcpy(&x0, block + i * kScoreLanes, sizeof(x0));
    std::memcpy(&x1, block + i * kScoreLanes + 8, sizeof(x1));
    const OctFloats d0 = x0 - qi, d1 = x1 - qi;
    s[0][at] += d0 * d0;
    s[1][at] += d1 * d1;
  };
  size_t i = 0;
  for (; i + 4 <= dim; i += 4) {
    step(i, 0);
    step(i + 1, 1);
    step(i + 2, 2);
    step(i + 3, 3);
  }
  for (; i < dim; ++i) step(i, 0);
  for (size_t g = 0; g < 2; ++g) {
    const OctFloats total = (s[g][0] + s[g][1]) + (s[g][2] + s[g][3]);
    std::memcpy(sums + 8 * g, &total, sizeof(total));
  }
}

void euclidean_squares_block_plain(const float* q, size_t dim, const float* block, float* sums) {
  euclidean_squares_block(q, dim, block, sums);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void euclidean_squares_block_avx2(const float* q, size_t dim, const float* block,
                                                                  float* sums) {
  euclidean_squares_block(q, dim, block, sums);
}

// All sixteen rows in one register, each square added in the same rounding
// as its product: one rounding where the others take two, so the caller's
// slack covers these sums too.
__attribute__((target("avx512f"))) void euclidean_squares_block_avx512(const float* q, size_t dim, const float* block,
                                                                      float* sums) {
  static_assert(kScoreLanes == 16, "one register holds a block's rows");
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  size_t i = 0;
  for (; i + 4 <= dim; i += 4) {
    const float* at = block + i * kScoreLanes;
    const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(at), _mm512_set1_ps(q[i]));
    const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(at + kScoreLanes), _mm512_set1_ps(q[i + 1]));
    const __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(at + 2 * kScoreLanes), _mm512_set1_ps(q[i + 2]));
    const __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(at + 3 * kScoreLanes), _mm512_set1_ps(q[i + 3]));
    s0 = _mm512_fmadd_ps(d0, d0, s0);
    s1 = _mm512_fmadd_ps(d1, d1, s1);
    s2 = _mm512_fmadd_ps(d2, d2, s2);
    s3 = _mm512_fmadd_ps(d3, d3, s3);
  }
  for (; i < dim; ++i) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(block + i * kScoreLanes), _mm512_set1_ps(q[i]));
    s0 = _mm512_fmadd_ps(d, d, s0);
  }
  _mm512_storeu_ps(sums, _mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}
#endif

}  // namespace

void euclidean_lane_lower_bounds(std::span<const float> lanes, std::span<const float> q, std::span<double> out) {
  const size_t dim = q.size(), rows = out.size();
  const size_t blocks = (rows + kScoreLanes - 1) / kScoreLanes;
  VELK_ASSERT(lanes.size() >= blocks * kScoreLanes * dim, "vector score lanes hold fewer rows than asked");
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  // Each of the 2 dim single-precision roundings is within 2^-24 of its
  // exact value, and below the normal range within 2^-150 of it: the slack
  // doubles both. Past 2^21 components the bound would say nothing.
  if (dim == 0 || dim > (size_t{1} << 21)) {
    std::fill(out.begin(), out.end(), kNone);
    return;
  }
  const double relative = 1.0 - static_cast<double>(dim + 4) * 0x1p-23;
  const double absolute = static_cast<double>(dim + 4) * 0x1p-140;
  auto block_fn = euclidean_squares_block_plain;
#if defined(__x86_64__)
  switch (hand_kernel_level()) {
    case VectorKernelLevel::Avx512:
      block_fn = euclidean_squares_block_avx512;
      break;
    case VectorKernelLevel::Avx2:
      block_fn = euclidean_squares_block_avx2;
      break;
    default:
      break;
  }
#endif
  float sums[kScoreLanes];
  for (size_t b = 0; b < blocks; ++b) {
    const size_t first = b * kScoreLanes, n = std::min(kScoreLanes, rows - first);
    block_fn(q.data(), dim, lanes.data() + b * kScoreLanes * dim, sums);
    // Sums of squares are never negative: only an infinite or NaN sum
    // fails the test, and the loop takes no branch.
    for (size_t j = 0; j < n; ++j) {
      const double sum = static_cast<double>(sums[j]);
      const double bound = (sum - absolute) * relative;
      out[first + j] = sum <= std::numeric_limits<float>::max() ? bound : kNone;
    }
  }
}

void vector_metric_lane_scores(uint32_t metric, std::span<const float> lanes, std::span<const float> q,
                               std::span<double> out) {
  const size_t dim = q.size(), rows = out.size();
  const size_t blocks = (rows + kScoreLanes - 1) / kScoreLanes;
  VELK_ASSERT(lanes.size() >= blocks * kScoreLanes * dim, "vector score lanes hold fewer rows than asked");
  if (dim == 0) {
    // An empty query keeps the single-row rules.
    for (auto& o : out) o = vector_metric_score(metric, {}, q);
    return;
  }
  double q_squares = -0.0;
  if (metric == kMetricCosine) {
    for (float x : q) q_squares += static_cast<double>(x) * static_cast<double>(x);
  }
  double block_out[kScoreLanes];
  const MetricBlockFn fast = metric_block_fast_for(metric);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t first = b * kScoreLanes, n = std::min(kScoreLanes, rows - first);
    if (fast) {
      fast(q.data(), dim, lanes.data() + b * kScoreLanes * dim, q_squares, block_out);
    } else {
      metric_block(metric, q.data(), dim, lanes.data() + b * kScoreLanes * dim, q_squares, block_out);
    }
    std::copy_n(block_out, n, out.data() + first);
  }
}

float navigation_score(uint32_t metric, std::span<const float> q, std::span<const int8_t> codes, float scale) {
  switch (metric) {
    case kMetricDot: {
      float s = -0.0f;
      for (size_t i = 0; i < q.size(); ++i) s += q[i] * (static_cast<float>(codes[i]) * scale);
      return s;
    }
    case kMetricEuclidean: {
      float s = -0.0f;
      for (size_t i = 0; i < q.size(); ++i) {
        const float d = q[i] - static_cast<float>(codes[i]) * scale;
        s += d * d;
      }
      return std::sqrt(s);
    }
    default: {
      float dot = 0.0f, cc = 0.0f, qq = 0.0f;
      for (size_t i = 0; i < q.size(); ++i) {
        const float c = static_cast<float>(codes[i]) * scale;
        dot += q[i] * c;
        cc += c * c;
        qq += q[i] * q[i];
      }
      if (cc == 0.0f || qq == 0.0f) return 0.0f;
      return dot / (std::sqrt(cc) * std::sqrt(qq));
    }
  }
}

NavigationLanes navigation_lane_layout(std::span<const int8_t> codes, std::span<const float> scales, size_t dim) {
  const size_t rows = scales.size();
  VELK_ASSERT(codes.size() >= rows * dim, "navigation lane layout needs every row's codes");
  const size_t blocks = (rows + kNavigationLanes - 1) / kNavigationLanes;
  NavigationLanes out;
  out.codes.assign(blocks * kNavigationLanes * dim, 0);
  out.scales.assign(blocks * kNavigationLanes, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    int8_t* block = out.codes.data() + (r / kNavigationLanes) * kNavigationLanes * dim + r % kNavigationLanes;
    const int8_t* row = codes.data() + r * dim;
    for (size_t i = 0; i < dim; ++i) block[i * kNavigationLanes] = row[i];
    out.scales[r] = scales[r];
  }
  return out;
}

namespace {

// One block of sixteen rows per register (split in two or four on narrower
// machines), several blocks side by side so that their sums overlap.
using LaneFloats = float __attribute__((vector_size(64)));
using LaneCodes = int8_t __attribute__((vector_size(16)));
using LaneShorts = int16_t __attribute__((vector_size(32)));
using LaneInts = int32_t __attribute__((vector_size(64)));

// Codes widened step by step (the compiler turns each step into vector
// instructions, where a direct conversion goes element by element); every
// step is exact.
inline __attribute__((always_inline)) LaneFloats lane_components(const int8_t* at, const LaneFloats& scale) {
  LaneCodes b;
  __builtin_memcpy(&b, at, sizeof b);
  const LaneInts wide = __builtin_convertvector(__builtin_convertvector(b, LaneShorts), LaneInts);
  return __builtin_convertvector(wide, LaneFloats) * scale;
}
static_assert(kNavigationLanes == 16, "one lane vector holds one block of rows");
constexpr size_t kNavigationBlocksAtOnce = 4;

// Each row with the same operations in the same order as navigation_score:
// element-wise vector arithmetic rounds every lane as the scalar code does,
// and contraction is off project-wide. The accumulators are named one by one
// so that they stay in registers.
// Component i of each row of up to four blocks: its code times its scale.
template <size_t Blocks>
inline __attribute__((always_inline)) void load_lanes(const int8_t* at, size_t stride, const LaneFloats* scale,
                                                      LaneFloats& c0, LaneFloats& c1, LaneFloats& c2, LaneFloats& c3) {
  c0 = lane_components(at, scale[0]);
  if constexpr (Blocks > 1) c1 = lane_components(at + stride, scale[1]);
  if constexpr (Blocks > 2) c2 = lane_components(at + 2 * stride, scale[2]);
  if constexpr (Blocks > 3) c3 = lane_components(at + 3 * stride, scale[3]);
}

template <uint32_t Metric, size_t Blocks>
inline __attribute__((always_inline)) void navigation_blocks_body(const float* q, size_t dim, const int8_t* first_block,
                                                                  const float* first_scales, float* out) {
  const size_t stride = kNavigationLanes * dim;
  LaneFloats scale[4];
  for (size_t b = 0; b < Blocks; ++b) __builtin_memcpy(&scale[b], first_scales + b * kNavigationLanes, sizeof scale[b]);
  LaneFloats c0{}, c1{}, c2{}, c3{};
  if constexpr (Metric == kMetricDot || Metric == kMetricEuclidean) {
    LaneFloats s0, s1, s2, s3;
    for (size_t j = 0; j < kNavigationLanes; ++j) s0[j] = s1[j] = s2[j] = s3[j] = -0.0f;
    for (size_t i = 0; i < dim; ++i) {
      const float qi = q[i];
      load_lanes<Blocks>(first_block + i * kNavigationLanes, stride, scale, c0, c1, c2, c3);
      if constexpr (Metric == kMetricDot) {
        s0 += qi * c0;
        if constexpr (Blocks > 1) s1 += qi * c1;
        if constexpr (Blocks > 2) s2 += qi * c2;
        if constexpr (Blocks > 3) s3 += qi * c3;
      } else {
        const LaneFloats d0 = qi - c0, d1 = qi - c1, d2 = qi - c2, d3 = qi - c3;
        s0 += d0 * d0;
        if constexpr (Blocks > 1) s1 += d1 * d1;
        if constexpr (Blocks > 2) s2 += d2 * d2;
        if constexpr (Blocks > 3) s3 += d3 * d3;
      }
    }
    const LaneFloats sums[4] = {s0, s1, s2, s3};
    for (size_t b = 0; b < Blocks; ++b) {
      for (size_t j = 0; j < kNavigationLanes; ++j) {
        out[b * kNavigationLanes + j] = Metric == kMetricDot ? sums[b][j] : std::sqrt(sums[b][j]);
      }
    }
  } else {
    LaneFloats dot0{}, dot1{}, dot2{}, dot3{}, cc0{}, cc1{}, cc2{}, cc3{};
    float qq = 0.0f;
    for (size_t i = 0; i < dim; ++i) {
      const float qi = q[i];
      load_lanes<Blocks>(first_block + i * kNavigationLanes, stride, scale, c0, c1, c2, c3);
      dot0 += qi * c0;
      cc0 += c0 * c0;
      if constexpr (Blocks > 1) dot1 += qi * c1, cc1 += c1 * c1;
      if constexpr (Blocks > 2) dot2 += qi * c2, cc2 += c2 * c2;
      if constexpr (Blocks > 3) dot3 += qi * c3, cc3 += c3 * c3;
      qq += qi * qi;  // the same for every row
    }
    const LaneFloats dots[4] = {dot0, dot1, dot2, dot3}, ccs[4] = {cc0, cc1, cc2, cc3};
    for (size_t b = 0; b < Blocks; ++b) {
      for (size_t j = 0; j < kNavigationLanes; ++j) {
        const float dot = dots[b][j], cc = ccs[b][j];
        out[b * kNavigationLanes + j] = cc == 0.0f || qq == 0.0f ? 0.0f : dot / (std::sqrt(cc) * std::sqrt(qq));
      }
    }
  }
}

template <size_t Blocks>
inline __attribute__((always_inline)) void navigation_blocks_of(uint32_t metric, const float* q, size_t dim,
                                                                const int8_t* first_block, const float* first_scales,
                                                                float* out) {
  if (metric == kMetricDot) {
    navigation_blocks_body<kMetricDot, Blocks>(q, dim, first_block, first_scales, out);
  } else if (metric == kMetricEuclidean) {
    navigation_blocks_body<kMetricEuclidean, Blocks>(q, dim, first_block, first_scales, out);
  } else {
    navigation_blocks_body<kMetricCosine, Blocks>(q, dim, first_block, first_scales, out);
  }
}

// `blocks` (1 to kNavigationBlocksAtOnce) consecutive blocks of lanes.
__attribute__((target_clones("avx512f", "avx2", "default"))) void navigation_blocks(uint32_t metric, const float* q,
                                                                                      size_t dim, size_t blocks,
                                                                                      const int8_t* first_block,
                                                                                      const float* first_scales,
                                                                                      float* out) {
  switch (blocks) {
    case 4:
      navigation_blocks_of<4>(metric, q, dim, first_block, first_scales, out);
      break;
    case 3:
      navigation_blocks_of<3>(metric, q, dim, first_block, first_scales, out);
      break;
    case 2:
      navigation_blocks_of<2>(metric, q, dim, first_block, first_scales, out);
      break;
    default:
      navigation_blocks_of<1>(metric, q, dim, first_block, first_scales, out);
      break;
  }
}

using NavigationBlocksFn = void (*)(const float*, size_t, size_t, const int8_t*, const float*, float*, size_t);

#if defined(__x86_64__)
// GCC's own AVX-512 headers start some results from a deliberately
// undefined register, which its flow analysis reports once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The same kernel written for AVX-512 directly: the generic vectors above
// widen codes through halves and inserts (no single instruction sign-extends
// sixteen bytes to sixteen ints for them), which made the widening the
// larger part of every step. Same operations, same order, same rounding.
// One block's sixteen lane sums as scores.
template <uint32_t Metric>
__attribute__((target("avx512f"), always_inline)) inline void store_navigation_lanes(float* o, __m512 sum, __m512 cc,
                                                                                    float qq) {
  if constexpr (Metric == kMetricDot) {
    _mm512_storeu_ps(o, sum);
  } else if constexpr (Metric == kMetricEuclidean) {
    _mm512_storeu_ps(o, _mm512_sqrt_ps(sum));
  } else {
    alignas(64) float dots[kNavigationLanes], ccs[kNavigationLanes];
    _mm512_store_ps(dots, sum);
    _mm512_store_ps(ccs, cc);
    for (size_t j = 0; j < kNavigationLanes; ++j) {
      o[j] = ccs[j] == 0.0f || qq == 0.0f ? 0.0f : dots[j] / (std::sqrt(ccs[j]) * std::sqrt(qq));
    }
  }
}

template <uint32_t Metric, size_t Blocks>
__attribute__((target("avx512f"), always_inline)) inline void navigation_blocks_avx512_body(
    const float* q, size_t dim, const int8_t* first_block, const float* first_scales, float* out, size_t ahead) {
  const size_t stride = kNavigationLanes * dim;
  // The codes of the next group are asked for while this one is scored, a
  // line per block every four components: they stream in from memory
  // across page boundaries the hardware prefetcher does not cross.
  const int8_t* next = first_block + Blocks * stride;
  __m512 scale[Blocks], s[Blocks], cc[Blocks];
#pragma GCC unroll 4
  for (size_t b = 0; b < Blocks; ++b) {
    scale[b] = _mm512_loadu_ps(first_scales + b * kNavigationLanes);
    s[b] = _mm512_set1_ps(Metric == kMetricCosine ? 0.0f : -0.0f);
    cc[b] = _mm512_setzero_ps();
  }
  float qq = 0.0f;
  for (size_t i = 0; i < dim; ++i) {
    const float qf = q[i];
    const __m512 qi = _mm512_set1_ps(qf);
    const int8_t* at = first_block + i * kNavigationLanes;
    if (i % 4 == 0) {
#pragma GCC unroll 4
      for (size_t b = 0; b < Blocks; ++b) {
        const size_t off = b * stride + i * kNavigationLanes;
        if (off < ahead) __builtin_prefetch(next + off);
      }
    }
    // Unrolled so that the sums stay in registers.
#pragma GCC unroll 4
    for (size_t b = 0; b < Blocks; ++b) {
      const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + b * stride));
      const __m512 c = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(codes)), scale[b]);
      if constexpr (Metric == kMetricDot) {
        s[b] = _mm512_add_ps(s[b], _mm512_mul_ps(qi, c));
      } else if constexpr (Metric == kMetricEuclidean) {
        const __m512 d = _mm512_sub_ps(qi, c);
        s[b] = _mm512_add_ps(s[b], _mm512_mul_ps(d, d));
      } else {
        s[b] = _mm512_add_ps(s[b], _mm512_mul_ps(qi, c));
        cc[b] = _mm512_add_ps(cc[b], _mm512_mul_ps(c, c));
      }
    }
    if constexpr (Metric == kMetricCosine) qq += qf * qf;
  }
  for (size_t b = 0; b < Blocks; ++b) store_navigation_lanes<Metric>(out + b * kNavigationLanes, s[b], cc[b], qq);
}

template <uint32_t Metric>
__attribute__((target("avx512f"))) void navigation_blocks_avx512(const float* q, size_t dim, size_t blocks,
                                                                 const int8_t* first_block,
                                                                 const float* first_scales, float* out,
                                                                 size_t ahead) {
  switch (blocks) {
    case 4:
      navigation_blocks_avx512_body<Metric, 4>(q, dim, first_block, first_scales, out, ahead);
      break;
    case 3:
      navigation_blocks_avx512_body<Metric, 3>(q, dim, first_block, first_scales, out, ahead);
      break;
    case 2:
      navigation_blocks_avx512_body<Metric, 2>(q, dim, first_block, first_scales, out, ahead);
      break;
    default:
      navigation_blocks_avx512_body<Metric, 1>(q, dim, first_block, first_scales, out, ahead);
      break;
  }
}

// Two blocks from anywhere, side by side: each block's sums go through the
// same operations in the same order as navigation_blocks_avx512_body's, so
// the scores are the same bits; the two chains of additions overlap.
template <uint32_t Metric>
__attribute__((target("avx512f"))) void navigation_pair_avx512(const float* q, size_t dim, const int8_t* block_a,
                                                               const float* scales_a, const int8_t* block_b,
                                                               const float* scales_b, float* out) {
  const __m512 scale_a = _mm512_loadu_ps(scales_a), scale_b = _mm512_loadu_ps(scales_b);
  __m512 sa = _mm512_set1_ps(Metric == kMetricCosine ? 0.0f : -0.0f), sb = sa;
  __m512 ca = _mm512_setzero_ps(), cb = _mm512_setzero_ps();
  float qq = 0.0f;
  for (size_t i = 0; i < dim; ++i) {
    const float qf = q[i];
    const __m512 qi = _mm512_set1_ps(qf);
    const __m128i codes_a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_a + i * kNavigationLanes));
    const __m128i codes_b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_b + i * kNavigationLanes));
    const __m512 a = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(codes_a)), scale_a);
    const __m512 b = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(codes_b)), scale_b);
    if constexpr (Metric == kMetricEuclidean) {
      const __m512 da = _mm512_sub_ps(qi, a), db = _mm512_sub_ps(qi, b);
      sa = _mm512_add_ps(sa, _mm512_mul_ps(da, da));
      sb = _mm512_add_ps(sb, _mm512_mul_ps(db, db));
    } else {
      sa = _mm512_add_ps(sa, _mm512_mul_ps(qi, a));
      sb = _mm512_add_ps(sb, _mm512_mul_ps(qi, b));
      if constexpr (Metric == kMetricCosine) {
        ca = _mm512_add_ps(ca, _mm512_mul_ps(a, a));
        cb = _mm512_add_ps(cb, _mm512_mul_ps(b, b));
        qq += qf * qf;
      }
    }
  }
  store_navigation_lanes<Metric>(out, sa, ca, qq);
  store_navigation_lanes<Metric>(out + kNavigationLanes, sb, cb, qq);
}

// The rest of one block's Euclidean sums from component `from` on, the same
// additions in the same order as navigation_pair_avx512's, given up as the
// pair is.
__attribute__((target("avx512f"), always_inline)) inline __m512 euclidean_rest_avx512(
    const float* q, size_t dim, size_t from, const int8_t* block, __m512 scale, __m512 sum, __m512 limit,
    size_t check_every) {
  for (size_t i = from; i < dim; ++i) {
    if ((i - from) % check_every == 0 && i != from &&
        _mm512_cmp_ps_mask(_mm512_sqrt_ps(sum), limit, _CMP_GT_OQ) == 0xffff) {
      break;
    }
    const __m512 qi = _mm512_set1_ps(q[i]);
    const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i * kNavigationLanes));
    const __m512 d = _mm512_sub_ps(qi, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(codes)), scale));
    sum = _mm512_add_ps(sum, _mm512_mul_ps(d, d));
  }
  return sum;
}

// navigation_pair_avx512 for Euclidean, giving up on a block once every one
// of its rows lies further than `bound`. The sums only grow (squares are
// never negative and rounding is monotone), so such a row's final score is
// at least its partial one, which is already above the bound.
__attribute__((target("avx512f"))) void euclidean_pair_bounded_avx512(const float* q, size_t dim,
                                                                      const int8_t* block_a, const float* scales_a,
                                                                      const int8_t* block_b, const float* scales_b,
                                                                      float bound, float* out) {
  constexpr size_t kCheckEvery = 16;
  const __m512 scale_a = _mm512_loadu_ps(scales_a), scale_b = _mm512_loadu_ps(scales_b);
  const __m512 limit = _mm512_set1_ps(bound);
  __m512 sa = _mm512_set1_ps(-0.0f), sb = sa;
  size_t i = 0;
  bool a_over = false, b_over = false;
  while (i < dim) {
    const size_t stop = std::min(dim, i + kCheckEvery);
    for (; i < stop; ++i) {
      const __m512 qi = _mm512_set1_ps(q[i]);
      const __m128i codes_a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_a + i * kNavigationLanes));
      const __m128i codes_b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_b + i * kNavigationLanes));
      const __m512 a = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(codes_a)), scale_a);
      const __m512 b = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(codes_b)), scale_b);
      const __m512 da = _mm512_sub_ps(qi, a), db = _mm512_sub_ps(qi, b);
      sa = _mm512_add_ps(sa, _mm512_mul_ps(da, da));
      sb = _mm512_add_ps(sb, _mm512_mul_ps(db, db));
    }
    if (i == dim) break;
    // Not a number anywhere compares false: nothing is given up.
    a_over = _mm512_cmp_ps_mask(_mm512_sqrt_ps(sa), limit, _CMP_GT_OQ) == 0xffff;
    b_over = _mm512_cmp_ps_mask(_mm512_sqrt_ps(sb), limit, _CMP_GT_OQ) == 0xffff;
    if (a_over || b_over) break;
  }
  if (i < dim && !(a_over && b_over)) {
    if (a_over) sb = euclidean_rest_avx512(q, dim, i, block_b, scale_b, sb, limit, kCheckEvery);
    if (b_over) sa = euclidean_rest_avx512(q, dim, i, block_a, scale_a, sa, limit, kCheckEvery);
  }
  _mm512_storeu_ps(out, _mm512_sqrt_ps(sa));
  _mm512_storeu_ps(out + kNavigationLanes, _mm512_sqrt_ps(sb));
}

#pragma GCC diagnostic pop

// The same kernel for AVX2 machines, sixteen lanes as two halves of eight:
// GCC's AVX2 clone of the generic kernel widens the codes through the same
// halves and inserts as its AVX-512 one did. Same operations, same order,
// same rounding.
struct NavigationHalves {
  __m256 lo, hi;
};

__attribute__((target("avx2"), always_inline)) inline NavigationHalves navigation_components_avx2(
    const int8_t* at, const NavigationHalves& scale) {
  const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return {_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(codes)), scale.lo),
          _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_unpackhi_epi64(codes, codes))), scale.hi)};
}

// The same components from two 8-byte loads: each folds into its widening
// instruction, so no shuffle moves the upper half down first.
__attribute__((target("avx2"), always_inline)) inline NavigationHalves navigation_components_by_halves_avx2(
    const int8_t* at, const NavigationHalves& scale) {
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 8));
  return {_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo)), scale.lo),
          _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi)), scale.hi)};
}

// Adds lane by lane what one component gives each row, as the AVX-512 body does.
template <uint32_t Metric>
__attribute__((target("avx2"), always_inline)) inline void navigation_step_avx2(__m256 qi, const NavigationHalves& c,
                                                                               NavigationHalves& s,
                                                                               NavigationHalves& cc) {
  if constexpr (Metric == kMetricEuclidean) {
    const __m256 d_lo = _mm256_sub_ps(qi, c.lo), d_hi = _mm256_sub_ps(qi, c.hi);
    s.lo = _mm256_add_ps(s.lo, _mm256_mul_ps(d_lo, d_lo));
    s.hi = _mm256_add_ps(s.hi, _mm256_mul_ps(d_hi, d_hi));
  } else {
    s.lo = _mm256_add_ps(s.lo, _mm256_mul_ps(qi, c.lo));
    s.hi = _mm256_add_ps(s.hi, _mm256_mul_ps(qi, c.hi));
    if constexpr (Metric == kMetricCosine) {
      cc.lo = _mm256_add_ps(cc.lo, _mm256_mul_ps(c.lo, c.lo));
      cc.hi = _mm256_add_ps(cc.hi, _mm256_mul_ps(c.hi, c.hi));
    }
  }
}

template <uint32_t Metric>
__attribute__((target("avx2"), always_inline)) inline void store_navigation_lanes_avx2(float* o,
                                                                                      const NavigationHalves& sum,
                                                                                      const NavigationHalves& cc,
                                                                                      float qq) {
  if constexpr (Metric == kMetricDot) {
    _mm256_storeu_ps(o, sum.lo);
    _mm256_storeu_ps(o + 8, sum.hi);
  } else if constexpr (Metric == kMetricEuclidean) {
    _mm256_storeu_ps(o, _mm256_sqrt_ps(sum.lo));
    _mm256_storeu_ps(o + 8, _mm256_sqrt_ps(sum.hi));
  } else {
    alignas(32) float dots[kNavigationLanes], ccs[kNavigationLanes];
    _mm256_store_ps(dots, sum.lo);
    _mm256_store_ps(dots + 8, sum.hi);
    _mm256_store_ps(ccs, cc.lo);
    _mm256_store_ps(ccs + 8, cc.hi);
    for (size_t j = 0; j < kNavigationLanes; ++j) {
      o[j] = ccs[j] == 0.0f || qq == 0.0f ? 0.0f : dots[j] / (std::sqrt(ccs[j]) * std::sqrt(qq));
    }
  }
}

template <uint32_t Metric>
__attribute__((target("avx2"), always_inline)) inline NavigationHalves navigation_start_avx2() {
  const __m256 start = _mm256_set1_ps(Metric == kMetricCosine ? 0.0f : -0.0f);
  return {start, start};
}

template <uint32_t Metric, size_t Blocks, bool ByHalves>
__attribute__((target("avx2"), always_inline)) inline void navigation_blocks_avx2_body(
    const float* q, size_t dim, const int8_t* first_block, const float* first_scales, float* out, size_t ahead) {
  const size_t stride = kNavigationLanes * dim;
  const int8_t* next = first_block + Blocks * stride;
  NavigationHalves scale[Blocks], s[Blocks], cc[Blocks];
#pragma GCC unroll 4
  for (size_t b = 0; b < Blocks; ++b) {
    scale[b] = {_mm256_loadu_ps(first_scales + b * kNavigationLanes),
                _mm256_loadu_ps(first_scales + b * kNavigationLanes + 8)};
    s[b] = navigation_start_avx2<Metric>();
    cc[b] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  }
  float qq = 0.0f;
  for (size_t i = 0; i < dim; ++i) {
    const float qf = q[i];
    const __m256 qi = _mm256_set1_ps(qf);
    const int8_t* at = first_block + i * kNavigationLanes;
    if (i % 4 == 0) {
#pragma GCC unroll 4
      for (size_t b = 0; b < Blocks; ++b) {
        const size_t off = b * stride + i * kNavigationLanes;
        if (off < ahead) __builtin_prefetch(next + off);
      }
    }
#pragma GCC unroll 4
    for (size_t b = 0; b < Blocks; ++b) {
      const NavigationHalves c = ByHalves ? navigation_components_by_halves_avx2(at + b * stride, scale[b])
                                          : navigation_components_avx2(at + b * stride, scale[b]);
      navigation_step_avx2<Metric>(qi, c, s[b], cc[b]);
    }
    if constexpr (Metric == kMetricCosine) qq += qf * qf;
  }
  for (size_t b = 0; b < Blocks; ++b) store_navigation_lanes_avx2<Metric>(out + b * kNavigationLanes, s[b], cc[b], qq);
}

template <uint32_t Metric, bool ByHalves = true>
__attribute__((target("avx2"))) void navigation_blocks_avx2(const float* q, size_t dim, size_t blocks,
                                                            const int8_t* first_block, const float* first_scales,
                                                            float* out, size_t ahead) {
  switch (blocks) {
    case 4:
      navigation_blocks_avx2_body<Metric, 4, ByHalves>(q, dim, first_block, first_scales, out, ahead);
      break;
    case 3:
      navigation_blocks_avx2_body<Metric, 3, ByHalves>(q, dim, first_block, first_scales, out, ahead);
      break;
    case 2:
      navigation_blocks_avx2_body<Metric, 2, ByHalves>(q, dim, first_block, first_scales, out, ahead);
      break;
    default:
      navigation_blocks_avx2_body<Metric, 1, ByHalves>(q, dim, first_block, first_scales, out, ahead);
      break;
  }
}

// Whether every lane of a block's Euclidean sums lies beyond `limit` (a
// lane that is not a number never does).
__attribute__((target("avx2"), always_inline)) inline bool all_beyond_avx2(const NavigationHalves& sum, __m256 limit) {
  const __m256 lo = _mm256_cmp_ps(_mm256_sqrt_ps(sum.lo), limit, _CMP_GT_OQ);
  const __m256 hi = _mm256_cmp_ps(_mm256_sqrt_ps(sum.hi), limit, _CMP_GT_OQ);
  return _mm256_movemask_ps(_mm256_and_ps(lo, hi)) == 0xff;
}

// The block still in play goes on alone, checked as often, as
// euclidean_rest_avx512 does.
__attribute__((target("avx2"), always_inline)) inline void euclidean_rest_avx2(const float* q, size_t dim,
                                                                              size_t from, const int8_t* block,
                                                                              const NavigationHalves& scale,
                                                                              NavigationHalves& sum, __m256 limit,
                                                                              size_t check_every) {
  NavigationHalves unused = sum;
  for (size_t i = from; i < dim; ++i) {
    if ((i - from) % check_every == 0 && i != from && all_beyond_avx2(sum, limit)) break;
    navigation_step_avx2<kMetricEuclidean>(_mm256_set1_ps(q[i]),
                                           navigation_components_avx2(block + i * kNavigationLanes, scale), sum,
                                           unused);
  }
}

// Two blocks anywhere in memory side by side, their sums overlapping: each
// lane as navigation_blocks_avx2 gives it for one block.
template <uint32_t Metric>
__attribute__((target("avx2"))) void navigation_pair_avx2(const float* q, size_t dim, const int8_t* block_a,
                                                          const float* scales_a, const int8_t* block_b,
                                                          const float* scales_b, float* out) {
  const NavigationHalves scale_a{_mm256_loadu_ps(scales_a), _mm256_loadu_ps(scales_a + 8)};
  const NavigationHalves scale_b{_mm256_loadu_ps(scales_b), _mm256_loadu_ps(scales_b + 8)};
  NavigationHalves sa = navigation_start_avx2<Metric>(), sb = sa;
  NavigationHalves ca{_mm256_setzero_ps(), _mm256_setzero_ps()}, cb = ca;
  float qq = 0.0f;
  for (size_t i = 0; i < dim; ++i) {
    const float qf = q[i];
    const __m256 qi = _mm256_set1_ps(qf);
    navigation_step_avx2<Metric>(qi, navigation_components_avx2(block_a + i * kNavigationLanes, scale_a), sa, ca);
    navigation_step_avx2<Metric>(qi, navigation_components_avx2(block_b + i * kNavigationLanes, scale_b), sb, cb);
    if constexpr (Metric == kMetricCosine) qq += qf * qf;
  }
  store_navigation_lanes_avx2<Metric>(out, sa, ca, qq);
  store_navigation_lanes_avx2<Metric>(out + kNavigationLanes, sb, cb, qq);
}

// euclidean_pair_bounded_avx512 for AVX2: the same checks at the same
// components, so the same blocks are given up with the same partial sums.
__attribute__((target("avx2"))) void euclidean_pair_bounded_avx2(const float* q, size_t dim, const int8_t* block_a,
                                                                  const float* scales_a, const int8_t* block_b,
                                                                  const float* scales_b, float bound, float* out) {
  constexpr size_t kCheckEvery = 16;
  const NavigationHalves scale_a{_mm256_loadu_ps(scales_a), _mm256_loadu_ps(scales_a + 8)};
  const NavigationHalves scale_b{_mm256_loadu_ps(scales_b), _mm256_loadu_ps(scales_b + 8)};
  const __m256 limit = _mm256_set1_ps(bound);
  NavigationHalves sa = navigation_start_avx2<kMetricEuclidean>(), sb = sa, unused = sa;
  size_t i = 0;
  bool a_over = false, b_over = false;
  while (i < dim) {
    const size_t stop = std::min(dim, i + kCheckEvery);
    for (; i < stop; ++i) {
      const __m256 qi = _mm256_set1_ps(q[i]);
      navigation_step_avx2<kMetricEuclidean>(qi, navigation_components_avx2(block_a + i * kNavigationLanes, scale_a),
                                             sa, unused);
      navigation_step_avx2<kMetricEuclidean>(qi, navigation_components_avx2(block_b + i * kNavigationLanes, scale_b),
                                             sb, unused);
    }
    if (i == dim) break;
    a_over = all_beyond_avx2(sa, limit);
    b_over = all_beyond_avx2(sb, limit);
    if (a_over || b_over) break;
  }
  if (i < dim && !(a_over && b_over)) {
    if (a_over) euclidean_rest_avx2(q, dim, i, block_b, scale_b, sb, limit, kCheckEvery);
    if (b_over) euclidean_rest_avx2(q, dim, i, block_a, scale_a, sa, limit, kCheckEvery);
  }
  store_navigation_lanes_avx2<kMetricEuclidean>(out, sa, unused, 0.0f);
  store_navigation_lanes_avx2<kMetricEuclidean>(out + kNavigationLanes, sb, unused, 0.0f);
}
#endif

// The hand-written navigation kernel of a metric for this machine, or null.
NavigationBlocksFn navigation_blocks_fast_for([[maybe_unused]] uint32_t metric, [[maybe_unused]] bool whole) {
#if defined(__x86_64__)
  static constexpr NavigationBlocksFn avx512[3] = {navigation_blocks_avx512<kMetricCosine>,
                                                   navigation_blocks_avx512<kMetricDot>,
                                                   navigation_blocks_avx512<kMetricEuclidean>};
  static constexpr NavigationBlocksFn avx2[3] = {navigation_blocks_avx2<kMetricCosine>,
                                                 navigation_blocks_avx2<kMetricDot>,
                                                 navigation_blocks_avx2<kMetricEuclidean>};
  static constexpr NavigationBlocksFn avx2_whole_loads[3] = {navigation_blocks_avx2<kMetricCosine, false>,
                                                             navigation_blocks_avx2<kMetricDot, false>,
                                                             navigation_blocks_avx2<kMetricEuclidean, false>};
  return hand_kernel_for(metric, kMetricCosine, avx512, whole ? avx2_whole_loads : avx2);
#else
  return nullptr;
#endif
}

}  // namespace

namespace {

// Blocks [first, end) of `lanes` into `out` (the rows from block `first` on,
// `rows` of them); `stream` when the blocks after `end` are likely next.
void score_navigation_blocks(uint32_t metric, std::span<const float> q, const NavigationLanes& lanes, size_t first,
                             size_t end, size_t rows, float* out, bool stream, bool whole_code_loads) {
  const size_t dim = q.size();
  const size_t blocks = lanes.scales.size() / kNavigationLanes;
  const NavigationBlocksFn fast = navigation_blocks_fast_for(metric, whole_code_loads);
  float block_out[kNavigationLanes * kNavigationBlocksAtOnce];
  for (size_t b = first; b < end; b += kNavigationBlocksAtOnce) {
    const size_t group = std::min(kNavigationBlocksAtOnce, end - b);
    const size_t at = (b - first) * kNavigationLanes, n = std::min(group * kNavigationLanes, rows - at);
    if (fast) {
      const size_t stop = (b + group) * kNavigationLanes * dim;
      fast(q.data(), dim, group, lanes.codes.data() + b * kNavigationLanes * dim,
           lanes.scales.data() + b * kNavigationLanes, block_out, stream ? blocks * kNavigationLanes * dim - stop : 0);
    } else {
      navigation_blocks(metric, q.data(), dim, group, lanes.codes.data() + b * kNavigationLanes * dim,
                        lanes.scales.data() + b * kNavigationLanes, block_out);
    }
    std::copy_n(block_out, n, out + at);
  }
}

}  // namespace

bool navigation_whole_code_loads() {
  return env::per_environment([] { return env::exactly_one("VELKDB_VECTOR_WHOLE_CODE_LOADS"); });
}

void navigation_scores(uint32_t metric, std::span<const float> q, const NavigationLanes& lanes, std::span<float> out) {
  navigation_scores(metric, q, lanes, out, navigation_whole_code_loads());
}

void navigation_scores(uint32_t metric, std::span<const float> q, const NavigationLanes& lanes, std::span<float> out,
                       bool whole_code_loads) {
  const size_t dim = q.size(), rows = out.size();
  const size_t blocks = (rows + kNavigationLanes - 1) / kNavigationLanes;
  VELK_ASSERT(lanes.codes.size() >= blocks * kNavigationLanes * dim && lanes.scales.size() >= blocks * kNavigationLanes,
              "navigation score batch sizes disagree");
  score_navigation_blocks(metric, q, lanes, 0, blocks, rows, out.data(), true, whole_code_loads);
}

void navigation_block_pair_scores(uint32_t metric, std::span<const float> q, const NavigationLanes& lanes_a,
                                  size_t block_a, const NavigationLanes& lanes_b, size_t block_b,
                                  std::span<float, 2 * kNavigationLanes> out, float bound) {
  const size_t dim = q.size();
  VELK_ASSERT(lanes_a.codes.size() >= (block_a + 1) * kNavigationLanes * dim &&
                  lanes_a.scales.size() >= (block_a + 1) * kNavigationLanes &&
                  lanes_b.codes.size() >= (block_b + 1) * kNavigationLanes * dim &&
                  lanes_b.scales.size() >= (block_b + 1) * kNavigationLanes,
              "navigation score batch sizes disagree");
  const int8_t* codes_a = lanes_a.codes.data() + block_a * kNavigationLanes * dim;
  const int8_t* codes_b = lanes_b.codes.data() + block_b * kNavigationLanes * dim;
  const float* scales_a = lanes_a.scales.data() + block_a * kNavigationLanes;
  const float* scales_b = lanes_b.scales.data() + block_b * kNavigationLanes;
#if defined(__x86_64__)
  const VectorKernelLevel level = hand_kernel_level();
  if (level == VectorKernelLevel::Avx512) {
    if (metric == kMetricDot) {
      navigation_pair_avx512<kMetricDot>(q.data(), dim, codes_a, scales_a, codes_b, scales_b, out.data());
    } else if (metric == kMetricEuclidean) {
      if (bound < std::numeric_limits<float>::infinity()) {
        euclidean_pair_bounded_avx512(q.data(), dim, codes_a, scales_a, codes_b, scales_b, bound, out.data());
      } else {
        navigation_pair_avx512<kMetricEuclidean>(q.data(), dim, codes_a, scales_a, codes_b, scales_b, out.data());
      }
    } else {
      navigation_pair_avx512<kMetricCosine>(q.data(), dim, codes_a, scales_a, codes_b, scales_b, out.data());
    }
    return;
  }
  if (level == VectorKernelLevel::Avx2) {
    if (metric == kMetricDot) {
      navigation_pair_avx2<kMetricDot>(q.data(), dim, codes_a, scales_a, codes_b, scales_b, out.data());
    } else if (metric == kMetricEuclidean) {
      if (bound < std::numeric_limits<float>::infinity()) {
        euclidean_pair_bounded_avx2(q.data(), dim, codes_a, scales_a, codes_b, scales_b, bound, out.data());
      } else {
        navigation_pair_avx2<kMetricEuclidean>(q.data(), dim, codes_a, scales_a, codes_b, scales_b, out.data());
      }
    } else {
      navigation_pair_avx2<kMetricCosine>(q.data(), dim, codes_a, scales_a, codes_b, scales_b, out.data());
    }
    return;
  }
#endif
  navigation_blocks(metric, q.data(), dim, 1, codes_a, scales_a, out.data());
  navigation_blocks(metric, q.data(), dim, 1, codes_b, scales_b, out.data() + kNavigationLanes);
}

void navigation_block_scores(uint32_t metric, std::span<const float> q, const NavigationLanes& lanes,
                             size_t first_block, std::span<float> out) {
  const size_t dim = q.size();
  const size_t end = first_block + (out.size() + kNavigationLanes - 1) / kNavigationLanes;
  VELK_ASSERT(lanes.codes.size() >= end * kNavigationLanes * dim && lanes.scales.size() >= end * kNavigationLanes,
              "navigation score batch sizes disagree");
  score_navigation_blocks(metric, q, lanes, first_block, end, out.size(), out.data(), false,
                          navigation_whole_code_loads());
}

}  // namespace velk
