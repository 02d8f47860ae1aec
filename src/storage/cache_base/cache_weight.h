#pragma once

// Byte charges of cache entries. All arithmetic saturates at the largest
// u64 instead of wrapping.

#include <cstdint>
#include <span>
#include <string_view>

namespace velk {

// The two limits of the range cache the admission test is built with.
struct RangeCacheLimits {
  uint64_t capacity = 0;
  uint64_t max_entry = 0;
};

// What sizes one cached partner set: the lengths of its four lists (elements
// 16, 4, 16 and 8 bytes wide) and the bytes of the buffers it owns beyond
// them.
struct PartnerSetShape {
  uint64_t wide_ids = 0;      // 16-byte elements
  uint64_t narrow_ids = 0;    // 4-byte elements
  uint64_t partner_ids = 0;   // 16-byte elements
  uint64_t offsets = 0;       // 8-byte elements
  uint64_t owned_bytes_a = 0;
  uint64_t owned_bytes_b = 0;
};

namespace cache_weight {

uint64_t saturating_add(uint64_t a, uint64_t b);
uint64_t saturating_mul(uint64_t a, uint64_t b);

// Key bytes + page bytes.
uint64_t range_cache_weigh(std::string_view key, std::span<const uint8_t> value);

// Whether a page may enter the range cache at all.
bool range_cache_admits_entry(const RangeCacheLimits& limits, std::string_view key, std::span<const uint8_t> value);

}  // namespace cache_weight

// Charge of one sorted-partner cache entry whose key holds two texts of the
// given byte lengths.
uint64_t estimated_partner_bytes(uint64_t first_key_len, uint64_t second_key_len, const PartnerSetShape& set);

}  // namespace velk
