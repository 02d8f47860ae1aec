#pragma once

// The rows and queries of the stored object written by the quantile-split
// builder (data/v5_quantile_split.bin), from integer hashing alone so that
// they never change with the standard library.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vector_v5_fixture.h"

namespace velk::test {

inline constexpr size_t kLegacyRows = 400;
inline constexpr size_t kLegacyDim = 6;
inline constexpr uint64_t kLegacyPageRows = 16;
inline constexpr uint64_t kLegacyBranch = 4;

inline uint64_t legacy_mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Uniform in [-1, 1), exactly representable (multiples of 2^-20).
inline float legacy_unit(uint64_t x) {
  return static_cast<float>(static_cast<int64_t>(legacy_mix(x) >> 43) - (int64_t{1} << 20)) / float(1 << 20);
}

// Seven clusters of centres in [-4, 4) with spread 0.5.
inline std::vector<float> legacy_vector(uint64_t i, uint64_t salt) {
  std::vector<float> v(kLegacyDim);
  const uint64_t c = legacy_mix(i * 31 + salt) % 7;
  for (size_t d = 0; d < kLegacyDim; ++d) v[d] = 4.0f * legacy_unit(c * 1000 + d) + 0.5f * legacy_unit((salt << 40) ^ (i * 64 + d));
  return v;
}

inline std::vector<V5Row> legacy_rows() {
  std::vector<V5Row> rows;
  for (uint32_t i = 0; i < kLegacyRows; ++i) rows.push_back({v5_id(i + 1), legacy_vector(i, 1), {}});
  return rows;
}

inline std::vector<std::vector<float>> legacy_queries() {
  std::vector<std::vector<float>> out;
  for (uint32_t i = 0; i < 8; ++i) out.push_back(legacy_vector(i, 2));
  return out;
}

}  // namespace velk::test
