#include "storage/snapshot/engine_caches.h"

#include "storage/cache_base/cache_config.h"
#include "storage/snapshot/adjacency_cache.h"

namespace velk {

namespace {

bool any_budget(const CacheSetBudgets& b) {
  return b.object_bytes || b.decoded_row_group || b.property_sidecar || b.path_registry || b.sst_metadata ||
         b.edge_stream || b.edge_reader || b.bloom_filter || b.search_index;
}

CacheSetBudgets set_budgets_of(const cache_config::CacheBudgets& b, uint64_t object_bytes) {
  return {object_bytes, b.decoded_row_group, b.property_sidecar, b.path_registry, b.sst_metadata,
          b.edge_stream, b.edge_reader,       b.bloom_filter,     b.search_index};
}

}  // namespace

const std::optional<CacheSet>& shared_cache_set() {
  static const std::optional<CacheSet> set = []() -> std::optional<CacheSet> {
    const cache_config::CacheBudgets& b = cache_config::cache_budgets();
    const CacheSetBudgets s = set_budgets_of(b, b.object_bytes);
    if (!any_budget(s)) return std::nullopt;
    return CacheSet(s);
  }();
  return set;
}

const std::shared_ptr<NodeCache>& shared_node_cache() {
  static const std::shared_ptr<NodeCache> cache = []() -> std::shared_ptr<NodeCache> {
    const uint64_t budget = cache_config::cache_budgets().node_cache;
    if (budget == 0) return nullptr;
    return std::make_shared<NodeCache>(budget);
  }();
  return cache;
}

std::shared_ptr<AdjacencyCache> shared_adjacency_cache() {
  // Decided once, by the first session open: switching the adjacency on
  // later does not create the cache.
  static const std::shared_ptr<AdjacencyCache> cache = []() -> std::shared_ptr<AdjacencyCache> {
    const uint64_t budget = cache_config::cache_budgets().adjacency;
    if (budget == 0 || !cache_config::adjacency_enabled()) return nullptr;
    return std::make_shared<AdjacencyCache>(budget);
  }();
  return cache;
}

EngineCaches EngineCaches::from_environment() {
  EngineCaches c;
  c.cache_set = shared_cache_set();
  c.node_cache = shared_node_cache();
  c.adjacency = shared_adjacency_cache();
  return c;
}

CacheSet client_cache_set(uint64_t object_bytes) {
  cache_config::CacheBudgets r;
  cache_config::read_table_budgets(r);
  return CacheSet(set_budgets_of(r, object_bytes));
}

}  // namespace velk
