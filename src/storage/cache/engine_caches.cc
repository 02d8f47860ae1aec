#include "storage/cache/engine_caches.h"

#include "storage/cache/cache_config.h"
#include "storage/cache/cache_weight.h"
#include "storage/cache/env_budget.h"

namespace velk {

namespace {

bool any_budget(const CacheSetBudgets& b) {
  return b.object_bytes || b.decoded_row_group || b.property_sidecar || b.path_registry || b.sst_metadata ||
         b.edge_stream || b.edge_reader || b.bloom_filter || b.search_index;
}

}  // namespace

const std::optional<CacheSet>& shared_cache_set() {
  static const std::optional<CacheSet> set = []() -> std::optional<CacheSet> {
    const cache_config::CacheBudgets& b = cache_config::cache_budgets();
    CacheSetBudgets s{b.object_bytes, b.decoded_row_group, b.property_sidecar, b.path_registry, b.sst_metadata,
                      b.edge_stream,  b.edge_reader,       b.bloom_filter,     b.search_index};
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
  // Still forces the budgets, as every shared cache does.
  (void)cache_config::cache_budgets();
  return nullptr;
}

EngineCaches EngineCaches::from_environment() {
  EngineCaches c;
  c.cache_set = shared_cache_set();
  c.node_cache = shared_node_cache();
  c.adjacency = shared_adjacency_cache();
  return c;
}

CacheSet client_cache_set(uint64_t object_bytes) {
  using cache_config::env_budget_mib;
  CacheSetBudgets b;
  b.object_bytes = object_bytes;
  b.decoded_row_group = env_budget_mib("VELKDB_DECODED_NODE_RG_CACHE_BUDGET_MIB", 256);
  b.property_sidecar = env_budget_mib("VELKDB_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", 512);
  b.path_registry = env_budget_mib("VELKDB_CACHE_PATH_REGISTRY_BUDGET_MIB", 32);
  b.sst_metadata = env_budget_mib("VELKDB_SST_METADATA_CACHE_BUDGET_MIB", 64);
  b.edge_stream = env_budget_mib("VELKDB_EDGE_STREAM_CACHE_BUDGET_MIB", 256);
  b.edge_reader = env_budget_mib("VELKDB_EDGE_READER_CACHE_BUDGET_MIB", 256);
  b.bloom_filter = env_budget_mib("VELKDB_BLOOM_FILTER_CACHE_BUDGET_MIB", 64);
  b.search_index = cache_weight::saturating_add(env_budget_mib("VELKDB_TEXT_INDEX_CACHE_BUDGET_MIB", 512),
                                                env_budget_mib("VELKDB_VECTOR_INDEX_CACHE_BUDGET_MIB", 512));
  return CacheSet(b);
}

}  // namespace velk
