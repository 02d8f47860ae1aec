#pragma once

// The engine's shared caches as a snapshot takes them: handles that the
// writer session holds and every capture shares.

#include <memory>
#include <optional>

#include "storage/cache/cache_set.h"
#include "storage/cache/node_cache.h"

namespace velk {

class AdjacencyCache;

struct EngineCaches {
  std::optional<CacheSet> cache_set;
  std::shared_ptr<AdjacencyCache> adjacency;
  // Level-two node cache; absent when VELKDB_NODE_CACHE is "0".
  std::shared_ptr<NodeCache> node_cache;

  // The shared set, plus a node cache when switched on with its budget.
  static EngineCaches from_environment();
};

}  // namespace velk
