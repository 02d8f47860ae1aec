#include "storage/snapshot/snapshot.h"

#include <cstdlib>

#include "core/env.h"
#include "core/env_version.h"
#include "core/text.h"
#include <fmt/format.h>

#include "storage/cache_base/cache_config.h"
#include "storage/cache_base/store_instance.h"
#include "storage/snapshot/edge_reader_cache.h"
#include "storage/store/paths.h"
#include "storage/snapshot/table_caches.h"

namespace velk {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_unicode_space(text::next_code_point(s, next))) break;
    begin = next;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    if (!is_unicode_space(text::next_code_point(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

uint64_t parse_snapshot_cache_budget(const std::optional<std::string>& raw, uint64_t cache_max_bytes) {
  if (!raw) return std::min<uint64_t>(cache_max_bytes / 64, 1048576);
  if (!text::is_valid_utf8(*raw)) return 0;
  // A set value that does not parse disables the cache rather than falling
  // back to the default.
  return env::parse_u64(trim_unicode_space(*raw)).value_or(0);
}

namespace {

uint64_t snapshot_cache_budget(const char* name, uint64_t cache_max_bytes) {
  const char* v = std::getenv(name);
  return parse_snapshot_cache_budget(v ? std::optional<std::string>(v) : std::nullopt, cache_max_bytes);
}

// The namespace texts of a store, as the last snapshot this thread made
// of it named them: a client captures the same store at every statement.
// Held by a weak reference, so a new store at a freed one's address is
// never taken for it.
struct NamespaceNames {
  std::weak_ptr<ObjectStore> store;
  bool has_store = false;
  std::string prefix;
  std::string namespace_name;
  std::shared_ptr<const std::string> path;
  std::shared_ptr<const std::string> cache_namespace;

  bool names(const StoreHandle& h) const {
    if (has_store != (h.store != nullptr)) return false;
    if (has_store && store.lock() != h.store) return false;
    return prefix == h.prefix && namespace_name == h.namespace_name;
  }
};

const NamespaceNames& namespace_names(const StoreHandle& store) {
  thread_local NamespaceNames last;
  if (last.path && last.names(store)) return last;
  std::string ns = paths::join(store, std::initializer_list<std::string_view>{}).as_str();
  NamespaceNames fresh;
  fresh.path = std::make_shared<const std::string>(ns);
  // Node cache keys name the store instance too: two stores may hold a
  // namespace of the same name at the same manifest version.
  if (store.store) ns += fmt::format("@st{:x}", store_instance_id(store.store));
  fresh.cache_namespace = std::make_shared<const std::string>(std::move(ns));
  fresh.store = store.store;
  fresh.has_store = store.store != nullptr;
  fresh.prefix = store.prefix;
  fresh.namespace_name = store.namespace_name;
  last = std::move(fresh);
  return last;
}

}  // namespace

uint64_t snapshot_cache_budget(const char* name) {
  return snapshot_cache_budget(name, cache_config::cache_max_bytes());
}

static uint64_t decode_after(const char* var, uint64_t fallback) {
  const char* v = std::getenv(var);
  if (!v) return fallback;
  if (!text::is_valid_utf8(v)) return UINT64_MAX;
  return env::parse_u64(trim_unicode_space(v)).value_or(UINT64_MAX);
}

namespace {

// What every capture reads from the environment, parsed again only when
// the environment has changed: a capture is made at every statement.
struct SnapshotSettings {
  uint64_t node_cache_budget = 0;
  SnapshotReaderCacheLimits limits;
};

SnapshotSettings read_snapshot_settings() {
  SnapshotSettings s;
  const uint64_t cache_max = cache_config::cache_max_bytes();
  s.node_cache_budget = snapshot_cache_budget(kSnapshotNodeCacheBudgetVar, cache_max);
  s.limits.row_group_bytes = snapshot_cache_budget(kSnapshotRowGroupCacheBudgetVar, cache_max);
  s.limits.edge_reader_bytes = snapshot_cache_budget(kSnapshotEdgeReaderCacheBudgetVar, cache_max);
  s.limits.node_property_reader_bytes = snapshot_cache_budget(kSnapshotNodePropertyReaderCacheBudgetVar, cache_max);
  s.limits.edge_decode_after = decode_after(kEdgeTableDecodeAfterVar, kDefaultEdgeTableDecodeAfter);
  s.limits.edge_decode_by_rows = std::getenv(kEdgeTableDecodeAfterVar) == nullptr;
  s.limits.edge_decode_inline = env::switch_on(kEdgeTableDecodeInlineVar);
  s.limits.node_liveness_after = decode_after(kNodeLivenessAfterVar, kDefaultNodeLivenessAfter);
  s.limits.simple_expand = env::switch_on(kSimpleExpandVar);
  return s;
}

const SnapshotSettings& snapshot_settings() {
  thread_local uint64_t version = 0;
  thread_local SnapshotSettings settings;
  if (const uint64_t now = env::environment_version(); now != version) {
    settings = read_snapshot_settings();
    version = now;
  }
  return settings;
}

}  // namespace

Snapshot::~Snapshot() = default;
Snapshot::Snapshot(const MemtableMap& memtable_map) : memtable_map_(memtable_map) {}
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;

NodeCache& Snapshot::node_cache() const {
  return node_cache_.get([&] { return std::make_unique<NodeCache>(node_cache_budget_); });
}

SnapshotTableCaches& Snapshot::table_caches() const {
  return table_caches_.get([&] {
    return std::make_unique<SnapshotTableCaches>(reader_limits_.row_group_bytes,
                                                 reader_limits_.node_property_reader_bytes);
  });
}

EdgeReaderCache& Snapshot::edge_reader_cache() const {
  return edge_reader_cache_.get([&] {
    return std::make_unique<EdgeReaderCache>(reader_limits_.edge_reader_bytes,
                                             SnapshotReaderCacheLimits::kEdgeReaderEntries);
  });
}

MemtableAdjacencyUse& Snapshot::memtable_adjacency_use() const {
  return memtable_adjacency_use_.get([] { return std::make_unique<MemtableAdjacencyUse>(); });
}

MemtableAdjacencyUse& Snapshot::table_adjacency_use() const {
  return table_adjacency_use_.get([] { return std::make_unique<MemtableAdjacencyUse>(); });
}

Snapshot Snapshot::new_with_caches(std::shared_ptr<const ResolvedManifest> state, const MemtableMap& memtable_map,
                                   StoreHandle store) {
  Snapshot s(memtable_map);
  const NamespaceNames& names = namespace_names(store);
  s.namespace_path_ = names.path;
  s.node_cache_namespace_ = names.cache_namespace;
  const SnapshotSettings& settings = snapshot_settings();
  s.node_cache_budget_ = settings.node_cache_budget;
  s.reader_limits_ = settings.limits;
  s.state_ = state ? std::move(state) : std::make_shared<const ResolvedManifest>();
  s.store_ = std::move(store);
  return s;
}

Snapshot Snapshot::new_with_caches(StoreHandle store, std::shared_ptr<const ResolvedManifest> state,
                                   std::shared_ptr<const MemtableView> view,
                                   std::shared_ptr<MemtableIndexState> memtable,
                                   std::optional<CacheSet> cache_set) {
  static const MemtableMap kEmpty;
  Snapshot s = new_with_caches(std::move(state), view ? view->map : kEmpty, std::move(store));
  s.cache_set_ = std::move(cache_set);
  if (memtable) s = attach_memtable_view(std::move(s), std::move(memtable));
  return s;
}

namespace {

// The memtable's derived view, set on a snapshot's members in place: a
// snapshot is large, and every move of one touches all of it.
void attach_view(std::shared_ptr<MemtableIndexState> memtable, std::shared_ptr<CountCell>& cell,
                 std::shared_ptr<MemtableEqualityRegistry>& registry, std::optional<uint64_t>& generation,
                 std::shared_ptr<MemtableIndexState>& held) {
  // attach() takes the update mutex, then the count slot, then the registry
  // slot, so every snapshot of one generation gets the same count cell.
  MemtableDerivedView derived = memtable->attach();
  cell = std::move(derived.cell);
  registry = std::move(derived.registry);
  generation = derived.generation;
  held = std::move(memtable);
}

}  // namespace

Snapshot Snapshot::attach_memtable_view(Snapshot snapshot, std::shared_ptr<MemtableIndexState> memtable) {
  attach_view(std::move(memtable), snapshot.count_cell_, snapshot.equality_registry_, snapshot.memtable_generation_,
              snapshot.memtable_);
  return snapshot;
}

Snapshot Snapshot::capture_base(const SnapshotSource& source) {
  static const MemtableMap kEmpty;
  Snapshot s = new_with_caches(source.manifest_state, source.memtable_map ? *source.memtable_map : kEmpty,
                               source.store ? *source.store : StoreHandle{});
  if (source.caches) {
    s.cache_set_ = source.caches->cache_set;
    s.adjacency_cache_ = source.caches->adjacency;
  }
  s.endpoint_proof_ = source.endpoint_proof;
  s.endpoint_generation_ = source.endpoint_generation;
  s.staged_unchecked_ = source.staged_unchecked;
  return s;
}

bool Snapshot::edge_endpoints_proven() const {
  return endpoint_proof_ && !staged_unchecked_ && endpoint_proof_->proven(endpoint_generation_);
}

void Snapshot::prove_edge_endpoints() const {
  if (endpoint_proof_ && (!staged_map_ || staged_map_->empty())) endpoint_proof_->prove(endpoint_generation_);
}

Snapshot Snapshot::capture(const SnapshotSource& source) {
  Snapshot s = capture_base(source);
  if (source.caches) s.shared_node_cache_ = source.caches->node_cache;
  if (source.memtable) attach_view(source.memtable, s.count_cell_, s.equality_registry_, s.memtable_generation_, s.memtable_);
  return s;
}

Snapshot Snapshot::capture_for_write(const SnapshotSource& source) {
  if (!source.staged_map || source.staged_map->empty()) return capture(source);
  Snapshot s = capture_base(source);
  if (source.working_labels) s.label_dict_ = *source.working_labels;
  s.staged_map_ = *source.staged_map;
  if (source.has_staged_writes) {
    // Staged nodes must not reach the shared node cache, and their answers
    // must not be keyed by a memtable generation that does not hold them.
    s.unique_index_ = source.unique_index;
    s.has_staged_writes_ = true;
    return s;
  }
  if (source.caches) s.shared_node_cache_ = source.caches->node_cache;
  if (source.memtable) s = attach_memtable_view(std::move(s), source.memtable);
  return s;
}

NodeCacheKey Snapshot::node_cache_key(std::string_view label, const NodeId& id) const {
  return NodeCacheKey(node_cache_namespace_, memtable_generation_.value_or(state_->manifest.version), std::string(label),
                      id);
}

}  // namespace velk
