#include "storage/cache/cache_config.h"

#include "core/env.h"
#include "storage/cache/cache_weight.h"

namespace velk::cache_config {

uint64_t cache_max_bytes() { return env::read_u64("VELKDB_CACHE_MAX_BYTES", kDefaultCacheMaxBytes); }

bool adjacency_enabled() { return env::switch_on("VELKDB_ADJACENCY"); }

bool node_cache_enabled() { return env::switch_default_on("VELKDB_NODE_CACHE"); }

uint64_t node_cache_budget_bytes() {
  return cache_weight::saturating_mul(env::read_u64("VELKDB_NODE_CACHE_BUDGET_MIB", kDefaultNodeCacheBudgetMib),
                                      uint64_t{1} << 20);
}

}  // namespace velk::cache_config
