#include "storage/cache/engine_caches.h"

#include "storage/cache/cache_config.h"

namespace velk {

EngineCaches EngineCaches::from_environment() {
  EngineCaches c;
  c.cache_set = CacheSet::process_wide();
  if (cache_config::node_cache_enabled()) {
    c.node_cache = std::make_shared<NodeCache>(cache_config::node_cache_budget_bytes());
  }
  return c;
}

}  // namespace velk
