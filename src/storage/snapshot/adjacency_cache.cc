#include "storage/snapshot/adjacency_cache.h"

#include <xxhash.h>

#include "core/pmap/seeded_hash.h"
#include "core/profile.h"
#include "storage/cache_base/store_instance.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

const std::string& prefix_of(const AdjacencyKey& k) {
  static const std::string kEmpty;
  return k.namespace_prefix ? *k.namespace_prefix : kEmpty;
}

}  // namespace

AdjacencyKey AdjacencyKey::of(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction) {
  AdjacencyKey k;
  k.namespace_prefix = snap.namespace_path();
  k.store_instance = snap.store().store ? store_instance_id(snap.store().store) : 0;
  k.manifest_version = snap.manifest().version;
  k.edge_type = std::string(edge_type);
  k.direction = direction;
  return k;
}

bool AdjacencyKey::operator==(const AdjacencyKey& o) const {
  return prefix_of(*this) == prefix_of(o) && store_instance == o.store_instance &&
         manifest_version == o.manifest_version && edge_type == o.edge_type && direction == o.direction;
}

size_t AdjacencyCache::KeyHash::operator()(const AdjacencyKey& k) const {
  const std::string& ns = prefix_of(k);
  uint64_t h = XXH3_64bits_withSeed(ns.data(), ns.size(), seed);
  h = XXH3_64bits_withSeed(k.edge_type.data(), k.edge_type.size(), h);
  const uint64_t tail[3] = {k.store_instance, k.manifest_version, static_cast<uint64_t>(k.direction)};
  return XXH3_64bits_withSeed(tail, sizeof tail, h);
}

AdjacencyCache::AdjacencyCache(uint64_t budget_bytes)
    : counters_(std::make_shared<AdjacencyCounters>()),
      entries_(0, KeyHash{pmap::random_seed()}),
      budget_bytes_(budget_bytes) {}

uint64_t AdjacencyCache::charge(const AdjacencyKey& key, const CsrAdjacency& a) {
  uint64_t c = mul_sat(16, a.node_ids.capacity());
  c = add_sat(c, mul_sat(4, a.row_offsets.capacity()));
  c = add_sat(c, mul_sat(16, a.partner_ids.capacity()));
  c = add_sat(c, mul_sat(8, a.edge_lsns.capacity()));
  c = add_sat(c, a.edge_tombstones.capacity());
  c = add_sat(c, a.edge_type.size());
  c = add_sat(c, 280);
  c = add_sat(c, key.edge_type.size());
  c = add_sat(c, prefix_of(key).size());
  return add_sat(c, 192);
}

AdjacencyCache::Adjacency AdjacencyCache::lookup(const AdjacencyKey& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    counters_->misses.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  counters_->hits.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

StorageResult<AdjacencyCache::Adjacency> AdjacencyCache::get_or_build(const AdjacencyKey& key, const Build& build) {
  profile::TimedScope timed("AdjacencyCache::get_or_build");
  if (Adjacency hit = lookup(key)) return hit;

  auto built = build();
  if (!built) return std::unexpected(std::move(built).error());
  counters_->builds.fetch_add(1, std::memory_order_relaxed);
  auto fresh = std::make_shared<const CsrAdjacency>(std::move(*built));
  const uint64_t cost = charge(key, *fresh);

  std::lock_guard lock(mu_);
  // Another build of the same key may have been admitted meanwhile.
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  if (cost > budget_bytes_) return fresh;
  while (add_sat(used_bytes_, cost) > budget_bytes_ && !entries_.empty()) {
    auto victim = entries_.begin();
    for (auto it = std::next(entries_.begin()); it != entries_.end(); ++it) {
      const AdjacencyKey& a = it->first;
      const AdjacencyKey& b = victim->first;
      if (a.manifest_version < b.manifest_version ||
          (a.manifest_version == b.manifest_version && a.edge_type < b.edge_type)) {
        victim = it;
      }
    }
    const uint64_t freed = charge(victim->first, *victim->second);
    used_bytes_ = used_bytes_ > freed ? used_bytes_ - freed : 0;
    entries_.erase(victim);
    counters_->evictions.fetch_add(1, std::memory_order_relaxed);
  }
  entries_.emplace(key, fresh);
  used_bytes_ = add_sat(used_bytes_, cost);
  return fresh;
}

uint64_t AdjacencyCache::used_bytes() const {
  std::lock_guard lock(mu_);
  return used_bytes_;
}

size_t AdjacencyCache::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool AdjacencyCache::contains(const AdjacencyKey& key) const {
  std::lock_guard lock(mu_);
  return entries_.count(key) != 0;
}

}  // namespace velk
