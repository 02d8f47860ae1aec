#include "storage/cache_base/cache_weight.h"

#include <limits>

namespace velk {

namespace cache_weight {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t range_cache_weigh(std::string_view key, std::span<const uint8_t> value) {
  return saturating_add(key.size(), value.size());
}

bool range_cache_admits_entry(const RangeCacheLimits& limits, std::string_view key, std::span<const uint8_t> value) {
  if (limits.capacity == 0) return false;
  if (value.size() > limits.max_entry) return false;
  return saturating_add(key.size(), value.size()) <= limits.capacity;
}

}  // namespace cache_weight

uint64_t estimated_partner_bytes(uint64_t first_key_len, uint64_t second_key_len, const PartnerSetShape& set) {
  using cache_weight::saturating_add;
  using cache_weight::saturating_mul;
  // Fixed part of a partner set, and the per-entry overhead every cache
  // weigher charges.
  constexpr uint64_t kSetFixed = 280;
  constexpr uint64_t kEntryOverhead = 192;
  uint64_t total = saturating_mul(16, set.wide_ids);
  total = saturating_add(total, saturating_mul(4, set.narrow_ids));
  total = saturating_add(total, saturating_mul(16, set.partner_ids));
  total = saturating_add(total, saturating_mul(8, set.offsets));
  total = saturating_add(total, set.owned_bytes_a);
  total = saturating_add(total, set.owned_bytes_b);
  total = saturating_add(total, kSetFixed);
  total = saturating_add(total, first_key_len);
  total = saturating_add(total, second_key_len);
  return saturating_add(total, kEntryOverhead);
}

}  // namespace velk
