#include "storage/cache_base/cache_key.h"

#include <xxhash.h>

#include <algorithm>

#include "storage/cache_base/cache_weight.h"

namespace velk {

using cache_weight::saturating_add;
using cache_weight::saturating_mul;

uint64_t CacheKey::charge() const { return saturating_add(path_.size(), cache_charge::kEntryOverhead); }

size_t CacheKeyHash::operator()(const CacheKey& k) const {
  const uint8_t kind = static_cast<uint8_t>(k.kind());
  uint64_t h = XXH3_64bits_withSeed(&kind, 1, seed);
  h = XXH3_64bits_withSeed(k.path().data(), k.path().size(), h);
  if (k.kind() == CacheKey::Kind::DecodedRowGroup) {
    const uint64_t rg = k.row_group();
    h = XXH3_64bits_withSeed(&rg, sizeof rg, h);
  }
  return h;
}

namespace cache_charge {

uint64_t entry(CacheKey::Kind kind, uint64_t path_bytes, uint64_t payload_bytes) {
  uint64_t overhead = kEntryOverhead;
  if (kind == CacheKey::Kind::DecodedRowGroup) overhead = kRowGroupOverhead;
  if (kind == CacheKey::Kind::EdgeStream) overhead = kEdgeStreamOverhead;
  return saturating_add(saturating_add(path_bytes, overhead), payload_bytes);
}

uint64_t bloom_filter_payload(uint64_t block_count) { return saturating_add(saturating_mul(32, block_count), 40); }

uint64_t unique_header_payload(uint64_t entries, uint64_t allocated_value_bytes) {
  return saturating_add(allocated_value_bytes, saturating_mul(112, entries));
}

uint64_t equality_header_entry(uint64_t allocated_key_bytes, uint64_t item_capacity) {
  return saturating_add(saturating_add(allocated_key_bytes, saturating_mul(16, item_capacity)), 96);
}

uint64_t text_handle_payload(uint64_t document_count, uint64_t source_len) {
  return std::max({saturating_mul(512, document_count), saturating_mul(6, source_len), uint64_t{112}});
}

uint64_t vector_graph_payload(uint64_t point_count, uint64_t dimension, uint64_t source_len) {
  const uint64_t per_point = saturating_add(saturating_mul(8, dimension), 512);
  return std::max({saturating_mul(point_count, per_point), saturating_mul(6, source_len), uint64_t{144}});
}

}  // namespace cache_charge

}  // namespace velk
