#include "storage/cache/node_cache.h"

#include <xxhash.h>

#include "core/pmap/seeded_hash.h"
#include "storage/cache_base/cache_weight.h"

namespace velk {

namespace {

using cache_weight::saturating_add;
using cache_weight::saturating_mul;

uint64_t map_charge(const PropertyMap& map) {
  uint64_t total = 0;
  for (const auto& [name, value] : map) {
    total = saturating_add(total, saturating_add(saturating_add(name.size(), node_cache_value_charge(value)), 96));
  }
  return total;
}

}  // namespace

uint64_t node_cache_value_charge(const Value& value) {
  uint64_t owned = 0;
  switch (value.kind()) {
    case Value::Kind::Str:
      owned = value.as_str()->size();
      break;
    case Value::Kind::Bytes:
      owned = value.as_bytes()->size();
      break;
    case Value::Kind::Vec:
      owned = saturating_mul(4, value.as_vec()->size());
      break;
    case Value::Kind::VecI8:
      owned = value.as_vec_i8()->codes.size();
      break;
    case Value::Kind::List: {
      const auto& items = *value.as_list();
      owned = saturating_mul(32, items.size());
      for (const auto& item : items) owned = saturating_add(owned, node_cache_value_charge(item));
      break;
    }
    case Value::Kind::Map:
      owned = map_charge(*value.as_map());
      break;
    default:
      break;
  }
  return saturating_add(32, owned);
}

uint64_t node_cache_charge(const NodeCacheKey& key, const std::optional<StoredNode>& node) {
  uint64_t value = 32;
  if (node) {
    value = 80;
    for (const auto& label : node->labels) value = saturating_add(value, saturating_add(label.size(), 96));
    value = saturating_add(value, map_charge(node->properties));
    value = saturating_add(value, 128);
  }
  uint64_t charge = saturating_mul(2, key.label().size());
  charge = saturating_add(charge, key.ns().size());
  charge = saturating_add(charge, 384);
  return saturating_add(charge, value);
}

size_t NodeCache::KeyHash::operator()(const NodeCacheKey& k) const {
  // Each field seeds the next, in key order.
  uint64_t h = XXH3_64bits_withSeed(k.ns().data(), k.ns().size(), seed);
  const uint64_t gen = k.generation();
  h = XXH3_64bits_withSeed(&gen, sizeof gen, h);
  h = XXH3_64bits_withSeed(k.label().data(), k.label().size(), h);
  return XXH3_64bits_withSeed(k.node_id().bytes().data(), 16, h);
}

NodeCache::NodeCache(uint64_t budget_bytes)
    : counters_(std::make_shared<NodeCacheCounters>()),
      index_(0, KeyHash{pmap::random_seed()}),
      budget_bytes_(budget_bytes) {}

NodeCacheAnswer NodeCache::probe_locked(const NodeCacheKey& key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  return NodeCacheAnswer{true, it->second.node};
}

NodeCacheAnswer NodeCache::get(const NodeCacheKey& key) const {
  std::lock_guard g(mu_);
  NodeCacheAnswer a = probe_locked(key);
  (a.hit ? counters_->hits : counters_->misses).fetch_add(1, std::memory_order_relaxed);
  return a;
}

std::vector<NodeCacheAnswer> NodeCache::get_many(std::span<const NodeCacheKey> keys) const {
  std::vector<NodeCacheAnswer> out;
  out.reserve(keys.size());
  std::lock_guard g(mu_);
  uint64_t hits = 0;
  uint64_t misses = 0;
  for (const auto& key : keys) {
    out.push_back(probe_locked(key));
    (out.back().hit ? hits : misses) += 1;
  }
  if (hits) counters_->hits.fetch_add(hits, std::memory_order_relaxed);
  if (misses) counters_->misses.fetch_add(misses, std::memory_order_relaxed);
  return out;
}

void NodeCache::insert(NodeCacheKey key, std::optional<StoredNode> node) {
  const uint64_t charge = node_cache_charge(key, node);
  counters_->inserts.fetch_add(1, std::memory_order_relaxed);
  if (charge > budget_bytes_) return;

  std::lock_guard g(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    used_bytes_ -= std::min(used_bytes_, it->second.charge);
    order_.erase({key.generation(), it->second.seq});
    index_.erase(it);
  }
  while (used_bytes_ + charge > budget_bytes_ && !order_.empty()) {
    auto oldest = order_.begin();
    if (auto it = index_.find(oldest->second); it != index_.end()) {
      used_bytes_ -= std::min(used_bytes_, it->second.charge);
      index_.erase(it);
      counters_->evictions.fetch_add(1, std::memory_order_relaxed);
    }
    order_.erase(oldest);
  }
  // Give memory back after mass eviction; a quarter (not half) keeps a map
  // that just grew from shrinking again at once.
  if (index_.bucket_count() > 64 && index_.size() * 4 < index_.bucket_count()) index_.rehash(0);

  const uint64_t seq = next_seq_++;
  order_.emplace(std::make_pair(key.generation(), seq), key);
  index_.emplace(std::move(key), Slot{std::move(node), seq, charge});
  used_bytes_ = cache_weight::saturating_add(used_bytes_, charge);
}

uint64_t NodeCache::used_bytes() const {
  std::lock_guard g(mu_);
  return used_bytes_;
}

size_t NodeCache::entry_count() const {
  std::lock_guard g(mu_);
  return index_.size();
}

}  // namespace velk
