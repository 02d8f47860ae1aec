#pragma once

// The engine's shared caches as sessions and snapshots take them, and the
// process-wide instances built once from the fitted budgets.

#include <cstdint>
#include <memory>
#include <optional>

#include "storage/cache/cache_set.h"
#include "storage/cache/node_cache.h"

namespace velk {

class AdjacencyCache;

struct EngineCaches {
  std::optional<CacheSet> cache_set;
  std::shared_ptr<AdjacencyCache> adjacency;
  std::shared_ptr<NodeCache> node_cache;

  // The three process-wide caches (each absent when its budget is 0).
  static EngineCaches from_environment();
};

// Process-wide caches, built on first use from `cache_config::cache_budgets`.
// The set is absent when all nine of its budgets are 0, the node cache when
// its budget is 0.
const std::optional<CacheSet>& shared_cache_set();
const std::shared_ptr<NodeCache>& shared_node_cache();
// Created on first use when the adjacency is switched on then and its
// budget is not 0; otherwise none for the life of the process.
std::shared_ptr<AdjacencyCache> shared_adjacency_cache();

// A client's own set: `object_bytes` as given, the other budgets from the
// MiB variables with their defaults, neither switched nor fitted.
CacheSet client_cache_set(uint64_t object_bytes);

}  // namespace velk
