#include "storage/search/vector/distance_kernels.h"

#include <algorithm>
#include <cmath>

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

}  // namespace velk
