#pragma once

// A kept block's sixteen Euclidean distances read as candidate keys
// (total_order_key(-distance)) in one branch-free pass each, for the base
// search that turns most rows away before its candidate heap. Inline: they
// run once per block of every search. SSE2 is part of every x86-64, so no
// dispatch is needed.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "storage/search/vector/float_order.h"
#include "storage/search/vector/navigation_groups.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace velk::vector_v5 {

// Bit j set where lane j's key is at or above `bar`.
inline uint32_t v5_lanes_at_or_above(const float* distances, int32_t bar) {
  static_assert(kNavigationLanes == 16, "four groups of four lanes");
#if defined(__x86_64__)
  const __m128i sign = _mm_set1_epi32(INT32_MIN), magnitude = _mm_set1_epi32(0x7fffffff);
  const __m128i bars = _mm_set1_epi32(bar);
  uint32_t out = 0;
  for (size_t g = 0; g < 4; ++g) {
    // Negating flips the sign bit, as it does for every float.
    const __m128i bits = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(distances + 4 * g)), sign);
    const __m128i key = _mm_xor_si128(bits, _mm_and_si128(_mm_srai_epi32(bits, 31), magnitude));
    const int behind = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(key, bars)));
    out |= static_cast<uint32_t>(~behind & 0xf) << (4 * g);
  }
  return out;
#else
  uint32_t out = 0;
  for (size_t j = 0; j < kNavigationLanes; ++j) {
    out |= static_cast<uint32_t>(ann::total_order_key(-distances[j]) >= bar) << j;
  }
  return out;
#endif
}

// The largest key of the lanes whose slot holds a row (`rows`, the block's
// slot rows); INT32_MIN where none does.
inline int32_t v5_block_best_key(const float* distances, const uint32_t* rows) {
#if defined(__x86_64__)
  const __m128i sign = _mm_set1_epi32(INT32_MIN), magnitude = _mm_set1_epi32(0x7fffffff);
  const __m128i spare_row = _mm_set1_epi32(static_cast<int32_t>(NavigationGroups::kNoRow));
  __m128i best = sign;
  for (size_t g = 0; g < 4; ++g) {
    const __m128i bits = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(distances + 4 * g)), sign);
    __m128i key = _mm_xor_si128(bits, _mm_and_si128(_mm_srai_epi32(bits, 31), magnitude));
    const __m128i spare = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 4 * g)), spare_row);
    key = _mm_or_si128(_mm_andnot_si128(spare, key), _mm_and_si128(spare, sign));
    const __m128i ahead = _mm_cmpgt_epi32(key, best);
    best = _mm_or_si128(_mm_and_si128(ahead, key), _mm_andnot_si128(ahead, best));
  }
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), best);
  return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#else
  int32_t best = INT32_MIN;
  for (size_t j = 0; j < kNavigationLanes; ++j) {
    if (rows[j] != NavigationGroups::kNoRow) best = std::max(best, ann::total_order_key(-distances[j]));
  }
  return best;
#endif
}

// The two largest keys of the lanes whose slots hold rows, each of its own
// row; INT32_MIN in place of a row the block lacks.
inline std::array<int32_t, 2> v5_block_top_two_keys(const float* distances, const uint32_t* rows) {
  int32_t lanes[2 * 4];
#if defined(__x86_64__)
  const __m128i sign = _mm_set1_epi32(INT32_MIN), magnitude = _mm_set1_epi32(0x7fffffff);
  const __m128i spare_row = _mm_set1_epi32(static_cast<int32_t>(NavigationGroups::kNoRow));
  // Lane by lane over the four groups: the best and the second best.
  __m128i best = sign, second = sign;
  auto max = [](__m128i a, __m128i b) {
    const __m128i ahead = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(ahead, a), _mm_andnot_si128(ahead, b));
  };
  auto min = [](__m128i a, __m128i b) {
    const __m128i ahead = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(ahead, b), _mm_andnot_si128(ahead, a));
  };
  for (size_t g = 0; g < 4; ++g) {
    const __m128i bits = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(distances + 4 * g)), sign);
    __m128i key = _mm_xor_si128(bits, _mm_and_si128(_mm_srai_epi32(bits, 31), magnitude));
    const __m128i spare = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 4 * g)), spare_row);
    key = _mm_or_si128(_mm_andnot_si128(spare, key), _mm_and_si128(spare, sign));
    second = max(second, min(best, key));
    best = max(best, key);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), best);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 4), second);
#else
  for (size_t j = 0; j < 8; ++j) lanes[j] = INT32_MIN;
  for (size_t j = 0; j < kNavigationLanes; ++j) {
    if (rows[j] == NavigationGroups::kNoRow) continue;
    const int32_t key = ann::total_order_key(-distances[j]);
    int32_t& best = lanes[j % 4];
    int32_t& second = lanes[4 + j % 4];
    second = std::max(second, std::min(best, key));
    best = std::max(best, key);
  }
#endif
  std::array<int32_t, 2> top{INT32_MIN, INT32_MIN};
  for (const int32_t key : lanes) {
    if (key > top[0]) {
      top[1] = top[0];
      top[0] = key;
    } else if (key > top[1]) {
      top[1] = key;
    }
  }
  return top;
}

}  // namespace velk::vector_v5
