#include "storage/cache/cache_set.h"

#include <xxhash.h>

#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/pmap/seeded_hash.h"
#include "storage/cache_base/cache_weight.h"
#include "storage/cache_base/hybrid_cache.h"
#include "storage/manifest/manifest.h"
#include "storage/store/paths.h"
#include "storage/store/store_handle.h"

namespace velk {

namespace {

using cache_weight::saturating_add;
using Slot = CacheSet::Slot;
using Kind = CacheKey::Kind;

struct StrHash {
  using is_transparent = void;
  uint64_t seed;
  size_t operator()(std::string_view s) const { return XXH3_64bits_withSeed(s.data(), s.size(), seed); }
};
using PathSet = std::unordered_set<std::string, StrHash, std::equal_to<>>;

// Estimated bytes of the registry's own tables.
constexpr uint64_t kRootOverhead = 200;
constexpr uint64_t kLivePathOverhead = 152;
constexpr uint64_t kEmptyRootOverhead = 88;
constexpr size_t kMaxEmptyRoots = 4096;
// A row-group entry's cache key: path, NUL, the number as 16 hex digits.
constexpr size_t kRowGroupSuffix = 17;

Slot slot_of(Kind k) {
  switch (k) {
    case Kind::ObjectBytes: return Slot::ObjectBytes;
    case Kind::DecodedRowGroup: return Slot::DecodedRowGroup;
    case Kind::SstMetadata: return Slot::SstMetadata;
    case Kind::EdgeStream: return Slot::EdgeStream;
    case Kind::EdgeReader: return Slot::EdgeReader;
    case Kind::PropertySidecar: return Slot::PropertySidecar;
    case Kind::BloomFilter: return Slot::BloomFilter;
    case Kind::TextIndex:
    case Kind::VectorIndex: return Slot::SearchIndex;
  }
  return Slot::ObjectBytes;
}

Kind kind_of(Slot s) {
  switch (s) {
    case Slot::ObjectBytes: return Kind::ObjectBytes;
    case Slot::DecodedRowGroup: return Kind::DecodedRowGroup;
    case Slot::SstMetadata: return Kind::SstMetadata;
    case Slot::EdgeStream: return Kind::EdgeStream;
    case Slot::EdgeReader: return Kind::EdgeReader;
    case Slot::PropertySidecar: return Kind::PropertySidecar;
    case Slot::BloomFilter: return Kind::BloomFilter;
    case Slot::SearchIndex: return Kind::TextIndex;
  }
  return Kind::ObjectBytes;
}

std::string row_group_key(std::string_view path, uint64_t rg) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string k;
  k.reserve(path.size() + kRowGroupSuffix);
  k.append(path);
  k.push_back('\0');
  for (int shift = 60; shift >= 0; shift -= 4) k.push_back(kHex[(rg >> shift) & 0xf]);
  return k;
}

std::string cache_key_text(const CacheKey& key) {
  return key.kind() == Kind::DecodedRowGroup ? row_group_key(key.path(), key.row_group()) : key.path();
}

// The CacheKey of an entry that leaves a cache, rebuilt from the cache's
// own key and value.
CacheKey rebuild_key(Slot slot, std::string_view key, const CacheValue& value) {
  if (slot == Slot::DecodedRowGroup && key.size() >= kRowGroupSuffix) {
    uint64_t rg = 0;
    for (char c : key.substr(key.size() - 16)) rg = (rg << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    return CacheKey::decoded_row_group(std::string(key.substr(0, key.size() - kRowGroupSuffix)), rg);
  }
  if (slot == Slot::SearchIndex) {
    return is_text_artifact(static_cast<SearchArtifactKind>(value.tag))
               ? CacheKey::text_index(std::string(key))
               : CacheKey::vector_index(std::string(key));
  }
  return CacheKey(kind_of(slot), std::string(key));
}

uint64_t entry_charge(Slot slot, std::string_view key, uint64_t payload) {
  const uint64_t path_bytes = slot == Slot::DecodedRowGroup ? key.size() - kRowGroupSuffix : key.size();
  return cache_charge::entry(kind_of(slot), path_bytes, payload);
}

}  // namespace

struct CacheSet::Registry {
  std::mutex mu;
  uint64_t seed = pmap::random_seed();
  std::unordered_set<CacheKey, CacheKeyHash> registered_keys{0, CacheKeyHash{seed}};
  uint64_t registered_bytes = 0;
  std::unordered_map<std::string, PathSet, StrHash, std::equal_to<>> live_paths_by_root{0, StrHash{seed}};
  std::deque<std::string> empty_roots;
  uint64_t structure_bytes = 0;
  uint64_t budget_bytes = 0;
  bool overflowed = false;

  uint64_t left() const {
    const uint64_t used = saturating_add(registered_bytes, structure_bytes);
    return budget_bytes - std::min(budget_bytes, used);
  }

  bool register_key(CacheKey key) {
    if (registered_keys.contains(key)) return true;
    const uint64_t charge = key.charge();
    if (left() < charge) return false;
    registered_keys.insert(std::move(key));
    registered_bytes = saturating_add(registered_bytes, charge);
    return true;
  }

  void unregister_key(const CacheKey& key) {
    auto it = registered_keys.find(key);
    if (it == registered_keys.end()) return;
    const uint64_t charge = it->charge();
    registered_keys.erase(it);
    registered_bytes -= std::min(registered_bytes, charge);
    if (registered_keys.bucket_count() > 64 && registered_keys.size() * 4 < registered_keys.bucket_count()) {
      registered_keys.rehash(0);
    }
  }

  bool is_live_path(std::string_view path) const {
    if (overflowed) return false;
    if (size_t sst = path.rfind("/sst/"); sst != std::string_view::npos) {
      auto it = live_paths_by_root.find(path.substr(0, sst + 1));
      if (it != live_paths_by_root.end()) return it->second.contains(path);
    }
    // The longest recorded root that prefixes the path; roots end with "/".
    for (size_t end = path.size(); end > 0; --end) {
      if (path[end - 1] != '/') continue;
      auto it = live_paths_by_root.find(path.substr(0, end));
      if (it != live_paths_by_root.end()) return it->second.contains(path);
    }
    return true;
  }

  void recount_structure_bytes() {
    uint64_t total = 0;
    for (const auto& [root, paths] : live_paths_by_root) {
      total = saturating_add(total, saturating_add(root.size(), kRootOverhead));
      for (const auto& p : paths) total = saturating_add(total, saturating_add(p.size(), kLivePathOverhead));
    }
    for (const auto& root : empty_roots) total = saturating_add(total, saturating_add(root.size(), kEmptyRootOverhead));
    structure_bytes = total;
  }

  void forget_root(std::string_view root) {
    if (auto it = live_paths_by_root.find(root); it != live_paths_by_root.end()) live_paths_by_root.erase(it);
    std::erase_if(empty_roots, [&](const std::string& r) { return r == root; });
    if (live_paths_by_root.bucket_count() > 64 && live_paths_by_root.size() * 4 < live_paths_by_root.bucket_count()) {
      live_paths_by_root.rehash(0);
    }
    recount_structure_bytes();
  }
};

CacheSet::CacheSet(const CacheSetBudgets& budgets)
    : registry_(std::make_shared<Registry>()), stats_(std::make_shared<CacheStats>()), budgets_(budgets) {
  registry_->budget_bytes = budgets.path_registry;
  std::weak_ptr<Registry> weak = registry_;
  for (size_t i = 0; i < kSlots; ++i) {
    const Slot slot = static_cast<Slot>(i);
    const uint64_t budget = budget_of(slot);
    HybridCacheOptions o;
    o.capacity = budget == 0 ? 1 : budget;
    o.shards = 1;
    o.high_priority_ratio = 0.9;
    o.weigher = [slot](std::string_view key, const CacheValue& v) { return entry_charge(slot, key, v.payload_bytes); };
    o.admit = [slot, budget](std::string_view key, const CacheValue& v) {
      return entry_charge(slot, key, v.payload_bytes) <= budget;
    };
    o.listener = [slot, weak](EvictionReason reason, std::string_view key, const CacheValue& v) {
      if (reason != EvictionReason::Evicted && reason != EvictionReason::Replaced) return;
      auto registry = weak.lock();
      if (!registry) return;
      std::lock_guard g(registry->mu);
      registry->unregister_key(rebuild_key(slot, key, v));
    };
    caches_[i] = std::make_shared<HybridCache>(std::move(o));
  }
}

uint64_t CacheSet::budget_of(Slot slot) const {
  switch (slot) {
    case Slot::ObjectBytes: return budgets_.object_bytes;
    case Slot::DecodedRowGroup: return budgets_.decoded_row_group;
    case Slot::SstMetadata: return budgets_.sst_metadata;
    case Slot::EdgeStream: return budgets_.edge_stream;
    case Slot::EdgeReader: return budgets_.edge_reader;
    case Slot::PropertySidecar: return budgets_.property_sidecar;
    case Slot::BloomFilter: return budgets_.bloom_filter;
    case Slot::SearchIndex: return budgets_.search_index;
  }
  return 0;
}

// ---- inserts ----

void CacheSet::insert_object_bytes(std::string path, Bytes bytes) const {
  const uint64_t p = bytes.size();
  insert_erased(CacheKey::object_bytes(std::move(path)), std::make_shared<const Bytes>(std::move(bytes)), 0, p);
}

std::optional<Bytes> CacheSet::get_object_bytes(std::string_view path) const {
  auto v = get_erased(Slot::ObjectBytes, path, 0, std::nullopt);
  if (!v) return std::nullopt;
  return *std::static_pointer_cast<const Bytes>(v);
}

void CacheSet::insert_erased(CacheKey key, std::shared_ptr<const void> payload, uint64_t tag,
                             uint64_t payload_bytes, bool counted) const {
  if (counted) {
    switch (key.kind()) {
      case Kind::ObjectBytes: stats_->add(CacheStats::object_bytes_inserts); break;
      case Kind::DecodedRowGroup: stats_->add(CacheStats::decoded_row_group_inserts); break;
      case Kind::SstMetadata: stats_->add(CacheStats::sst_metadata_inserts); break;
      case Kind::PropertySidecar: stats_->add(CacheStats::property_sidecar_inserts); break;
      case Kind::BloomFilter: stats_->add(CacheStats::bloom_filter_inserts); break;
      default: break;
    }
  }
  const uint64_t charge = cache_charge::entry(key.kind(), key.path().size(), payload_bytes);
  if (charge > budget_of(slot_of(key.kind()))) return;
  insert_entry(std::move(key), CacheValue{std::move(payload), tag, payload_bytes}, charge);
}

SearchInsertOutcome CacheSet::insert_search(std::string path, SearchArtifactKind kind,
                                            std::shared_ptr<const void> artifact, uint64_t payload) const {
  const bool text = is_text_artifact(kind);
  CacheKey key = text ? CacheKey::text_index(std::move(path)) : CacheKey::vector_index(std::move(path));
  const uint64_t charge = cache_charge::entry(key.kind(), key.path().size(), payload);
  if (charge > budgets_.search_index) {
    if (kind == SearchArtifactKind::TextV3Index) {
      stats_->add(CacheStats::text_index_rejections);
      return {false, charge, budgets_.search_index};
    }
    if (kind == SearchArtifactKind::VectorGraph) {
      stats_->add(CacheStats::vector_index_rejections);
      return {false, charge, budgets_.search_index};
    }
    return {};
  }
  return insert_entry(std::move(key), CacheValue{std::move(artifact), static_cast<uint64_t>(kind), payload}, charge);
}

SearchInsertOutcome CacheSet::insert_entry(CacheKey key, CacheValue value, uint64_t) const {
  Registry& r = *registry_;
  {
    std::lock_guard g(r.mu);
    const uint64_t room = r.budget_bytes - std::min(r.budget_bytes, r.structure_bytes);
    if (!r.is_live_path(key.path()) || room < key.charge()) return {};
    while (!r.register_key(key)) {
      if (r.registered_keys.empty()) return {};
      // Any registered key makes room; order costs nothing here.
      CacheKey victim = *r.registered_keys.begin();
      remove_key(victim);
      r.unregister_key(victim);
    }
  }
  caches_[static_cast<size_t>(slot_of(key.kind()))]->insert(cache_key_text(key), std::move(value));
  std::lock_guard g(r.mu);
  if (!contains_key(key)) {
    r.unregister_key(key);
  } else if (!r.is_live_path(key.path()) || !r.register_key(key)) {
    r.unregister_key(key);
    remove_key(key);
  }
  return {};
}

// ---- lookups ----

std::shared_ptr<const void> CacheSet::get_erased(Slot slot, std::string_view path, uint64_t row_group,
                                                 std::optional<uint64_t> tag) const {
  std::optional<CacheValue> v = slot == Slot::DecodedRowGroup
                                    ? caches_[static_cast<size_t>(slot)]->get(row_group_key(path, row_group))
                                    : caches_[static_cast<size_t>(slot)]->get(path);
  const bool hit = v && (!tag || v->tag == *tag);
  switch (slot) {
    case Slot::ObjectBytes: stats_->add(hit ? CacheStats::object_bytes_hits : CacheStats::object_bytes_misses); break;
    case Slot::DecodedRowGroup:
      if (tag == kPropertyPageTag) {
        stats_->add(hit ? CacheStats::decoded_property_page_hits : CacheStats::decoded_property_page_misses);
      } else if (tag == kIndexPageTag) {
        stats_->add(hit ? CacheStats::decoded_index_page_hits : CacheStats::decoded_index_page_misses);
      } else if (tag == kLivenessTag || tag == kDerivedTag) {
      } else {
        stats_->add(hit ? CacheStats::decoded_row_group_hits : CacheStats::decoded_row_group_misses);
      }
      break;
    case Slot::SstMetadata: stats_->add(hit ? CacheStats::sst_metadata_hits : CacheStats::sst_metadata_misses); break;
    case Slot::PropertySidecar:
      stats_->add(hit ? CacheStats::property_sidecar_hits : CacheStats::property_sidecar_misses);
      break;
    case Slot::BloomFilter: stats_->add(hit ? CacheStats::bloom_filter_hits : CacheStats::bloom_filter_misses); break;
    default: break;
  }
  if (!hit) return nullptr;
  return std::move(v->data);
}

bool CacheSet::contains_key(const CacheKey& key) const {
  return caches_[static_cast<size_t>(slot_of(key.kind()))]->contains(cache_key_text(key));
}

void CacheSet::remove_key(const CacheKey& key) const {
  caches_[static_cast<size_t>(slot_of(key.kind()))]->remove(cache_key_text(key));
}

// ---- registry ----

bool CacheSet::register_key(CacheKey key) const {
  std::lock_guard g(registry_->mu);
  return registry_->register_key(std::move(key));
}

void CacheSet::unregister_key(const CacheKey& key) const {
  std::lock_guard g(registry_->mu);
  registry_->unregister_key(key);
}

bool CacheSet::is_live_path(std::string_view path) const {
  std::lock_guard g(registry_->mu);
  return registry_->is_live_path(path);
}

bool CacheSet::is_registered(const CacheKey& key) const {
  std::lock_guard g(registry_->mu);
  return registry_->registered_keys.contains(key);
}

size_t CacheSet::registered_key_count() const {
  std::lock_guard g(registry_->mu);
  return registry_->registered_keys.size();
}

uint64_t CacheSet::registered_bytes() const {
  std::lock_guard g(registry_->mu);
  return registry_->registered_bytes;
}

bool CacheSet::overflowed() const {
  std::lock_guard g(registry_->mu);
  return registry_->overflowed;
}

void CacheSet::retain_live_paths(const StoreHandle& store, const Manifest& manifest) const {
  const std::string base = paths::join(store, std::initializer_list<std::string_view>{}).as_str();
  std::vector<std::string> live;
  auto add = [&](const std::string& p) { live.push_back(base + "/" + p); };
  for (const auto& sst : manifest.ssts) {
    add(sst.path);
    if (sst.bloom) add(sst.bloom->path);
    for (const auto& u : sst.unique_property_indices) {
      add(u.path);
      if (u.paged) add(u.paged->path);
    }
    for (const auto& e : sst.equality_property_indices) {
      add(e.path);
      if (e.paged) add(e.paged->path);
    }
    for (const auto& c : sst.composite_equality_indices) add(c.path);
    if (sst.label_index) add(sst.label_index->path);
    if (sst.node_locator) {
      add(sst.node_locator->path);
      if (sst.node_locator->property_pages) add(sst.node_locator->property_pages->path);
    }
  }
  std::string root = base;
  if (!root.ends_with('/')) root += "/";
  retain_live_paths(std::move(root), std::move(live));
}

void CacheSet::retain_live_paths(std::string root, std::vector<std::string> live_list) const {
  PathSet live(0, StrHash{registry_->seed});
  for (auto& p : live_list) live.insert(std::move(p));

  Registry& r = *registry_;
  std::lock_guard g(r.mu);
  r.forget_root(root);
  if (!r.overflowed) {
    if (live.empty() && r.empty_roots.size() >= kMaxEmptyRoots) {
      if (auto it = r.live_paths_by_root.find(r.empty_roots.front()); it != r.live_paths_by_root.end()) {
        r.live_paths_by_root.erase(it);
      }
      r.empty_roots.pop_front();
    }
    r.recount_structure_bytes();
    uint64_t need = 0;
    for (const auto& p : live) need = saturating_add(need, saturating_add(p.size(), kLivePathOverhead));
    need = saturating_add(need, saturating_add(root.size(), kRootOverhead));
    if (live.empty()) need = saturating_add(need, saturating_add(root.size(), kEmptyRootOverhead));
    if (r.left() < need) {
      r.overflowed = true;
    } else {
      if (live.empty()) r.empty_roots.push_back(root);
      r.live_paths_by_root.emplace(root, live);
      r.recount_structure_bytes();
      if (r.budget_bytes < saturating_add(r.registered_bytes, r.structure_bytes)) {
        r.forget_root(root);
        r.overflowed = true;
      }
    }
  }
  std::vector<CacheKey> stale;
  for (const auto& key : r.registered_keys) {
    if (key.path().starts_with(root) && !live.contains(key.path())) stale.push_back(key);
  }
  for (const auto& key : stale) {
    remove_key(key);
    r.unregister_key(key);
  }
}

uint64_t CacheSet::usage(Slot slot) const { return caches_[static_cast<size_t>(slot)]->usage(); }

size_t CacheSet::entry_count(Slot slot) const { return caches_[static_cast<size_t>(slot)]->entry_count(); }

}  // namespace velk
