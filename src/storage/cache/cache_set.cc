#include "storage/cache/cache_set.h"

#include <deque>
#include <set>
#include <utility>

#include "core/env.h"
#include "storage/manifest/manifest.h"
#include "storage/store/paths.h"
#include "storage/store/store_handle.h"

namespace velk {

struct CacheSet::Inner {
  mutable std::mutex mu;
  uint64_t capacity = 0;
  // path -> key -> bytes
  std::map<std::string, std::map<std::string, Bytes, std::less<>>, std::less<>> entries;
  std::deque<std::pair<std::string, std::string>> order;  // insertion order
  mutable CacheStats stats;

  void erase_locked(const std::string& path, const std::string& key) {
    auto p = entries.find(path);
    if (p == entries.end()) return;
    auto k = p->second.find(key);
    if (k == p->second.end()) return;
    stats.bytes -= std::min<uint64_t>(stats.bytes, path.size() + key.size() + k->second.size());
    stats.entries -= 1;
    stats.evictions += 1;
    p->second.erase(k);
    if (p->second.empty()) entries.erase(p);
  }
};

CacheSet::CacheSet(uint64_t capacity_bytes) : inner_(std::make_shared<Inner>()) {
  inner_->capacity = capacity_bytes;
  inner_->stats.capacity = capacity_bytes;
}

std::optional<Bytes> CacheSet::get(std::string_view path, std::string_view key) const {
  std::lock_guard g(inner_->mu);
  auto p = inner_->entries.find(path);
  if (p != inner_->entries.end()) {
    auto k = p->second.find(key);
    if (k != p->second.end()) {
      inner_->stats.hits += 1;
      return k->second;
    }
  }
  inner_->stats.misses += 1;
  return std::nullopt;
}

void CacheSet::insert(std::string_view path, std::string_view key, Bytes value) {
  const uint64_t charge = path.size() + key.size() + value.size();
  std::lock_guard g(inner_->mu);
  Inner& in = *inner_;
  if (charge > in.capacity) return;
  in.erase_locked(std::string(path), std::string(key));
  while (in.stats.bytes + charge > in.capacity && !in.order.empty()) {
    auto [p, k] = std::move(in.order.front());
    in.order.pop_front();
    in.erase_locked(p, k);
  }
  in.entries[std::string(path)][std::string(key)] = std::move(value);
  in.order.emplace_back(std::string(path), std::string(key));
  in.stats.bytes += charge;
  in.stats.entries += 1;
  in.stats.inserts += 1;
}

void CacheSet::retain_live_paths(const StoreHandle& store, const Manifest& manifest) {
  std::set<std::string, std::less<>> live;
  for (const auto& sst : manifest.ssts) {
    live.insert(paths::join(store, {std::string_view(sst.path)}).as_str());
    if (sst.node_locator && sst.node_locator->property_pages) {
      live.insert(paths::join(store, {std::string_view(sst.node_locator->property_pages->path)}).as_str());
    }
  }
  std::string root = paths::join(store, std::initializer_list<std::string_view>{}).as_str();
  if (!root.empty()) root += "/";
  std::lock_guard g(inner_->mu);
  std::vector<std::pair<std::string, std::string>> doomed;
  for (const auto& [path, keys] : inner_->entries) {
    if (!path.starts_with(root) || live.contains(path)) continue;
    for (const auto& kv : keys) doomed.emplace_back(path, kv.first);
  }
  for (const auto& [p, k] : doomed) inner_->erase_locked(p, k);
  std::erase_if(inner_->order, [&](const auto& pk) {
    auto p = inner_->entries.find(pk.first);
    return p == inner_->entries.end() || !p->second.contains(pk.second);
  });
}

CacheStats CacheSet::stats() const {
  std::lock_guard g(inner_->mu);
  return inner_->stats;
}

uint64_t CacheSet::capacity() const {
  std::lock_guard g(inner_->mu);
  return inner_->capacity;
}

const CacheSet& CacheSet::process_wide() {
  static const CacheSet set(kDefaultCapacity);
  return set;
}

}  // namespace velk
