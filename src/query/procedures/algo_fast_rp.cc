#include "query/procedures/algo_fast_rp.h"

#include <cmath>
#include <span>

namespace velk::algo {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void scale_to_unit(std::span<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

void add_scaled(std::span<float> into, std::span<const float> from, float weight) {
  for (size_t j = 0; j < into.size(); ++j) into[j] += from[j] * weight;
}

}  // namespace

std::optional<uint64_t> fast_rp_bytes(uint64_t nodes, uint64_t dimension) {
  uint64_t floats = 0, bytes = 0;
  if (__builtin_mul_overflow(nodes, dimension, &floats)) return std::nullopt;
  if (__builtin_mul_overflow(floats, uint64_t{12}, &bytes)) return std::nullopt;
  return bytes;
}

float fast_rp_random_element(uint64_t seed, uint64_t l, uint64_t j) {
  const uint64_t u = mix(((l * kGolden) ^ seed) + kGolden);
  const uint64_t x = mix(u + kGolden + j);
  const double d = static_cast<double>(x >> 11) * 0x1.0p-53;
  constexpr float kSqrt3 = 1.7320508f;
  if (d < 1.0 / 6.0) return kSqrt3;
  if (d < 1.0 / 3.0) return -kSqrt3;
  return 0.0f;
}

std::optional<std::vector<float>> fast_rp(const AlgoGraph& graph, const procedure::FastRpOptions& options,
                                          DeadlinePoll deadline) {
  const size_t n = graph.size();
  const size_t dim = options.dimension;
  if (n == 0) return std::vector<float>{};
  std::vector<std::vector<uint32_t>> neighbours(n);
  for (uint32_t o = 0; o < n; ++o) {
    for (const auto& e : graph.adjacency(o)) {
      neighbours[o].push_back(e.target);
      neighbours[e.target].push_back(o);
    }
  }
  std::vector<double> degree(n);
  for (size_t i = 0; i < n; ++i) degree[i] = static_cast<double>(neighbours[i].size());

  std::vector<float> previous(n * dim), current(n * dim), sums(n * dim, 0.0f);
  for (size_t l = 0; l < n; ++l) {
    std::span<float> v(previous.data() + l * dim, dim);
    for (size_t j = 0; j < dim; ++j) v[j] = fast_rp_random_element(options.seed, l, j);
    scale_to_unit(v);
  }
  const auto& weights = options.iteration_weights;
  if (const float w0 = weights.at(0); w0 != 0.0f) add_scaled(sums, previous, w0);
  const double strength = options.normalization_strength;
  for (uint64_t k = 1; k < weights.size(); ++k) {
    if (deadline.passed()) return std::nullopt;
    for (size_t m = 0; m < n; ++m) {
      std::span<float> out(current.data() + m * dim, dim);
      std::fill(out.begin(), out.end(), 0.0f);
      const double own = std::max(degree[m], 1.0);
      for (uint32_t j : neighbours[m]) {
        const float factor = static_cast<float>(std::pow(std::max(degree[j], 1.0), strength) / own);
        add_scaled(out, std::span<const float>(previous.data() + size_t{j} * dim, dim), factor);
      }
      scale_to_unit(out);
    }
    if (const float wk = weights.at(k); wk != 0.0f) add_scaled(sums, current, wk);
    previous.swap(current);
  }
  return sums;
}

}  // namespace velk::algo
