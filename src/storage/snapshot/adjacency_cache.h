#pragma once

// The process-wide cache of built adjacencies, one per (namespace, store,
// manifest version, edge type, direction), under a byte budget. Entries are
// never invalidated: a new manifest version makes new keys, and budget
// pressure evicts the oldest versions first. The mutex is never held during
// a build.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "storage/record/read_types.h"
#include "storage/sst/edges/csr_adjacency.h"
#include "storage/storage_error.h"

namespace velk {

class Snapshot;

struct AdjacencyKey {
  std::shared_ptr<const std::string> namespace_prefix;
  // Two stores can hold a namespace of one name at one manifest version.
  uint64_t store_instance = 0;
  uint64_t manifest_version = 0;
  std::string edge_type;
  EdgeDirection direction = EdgeDirection::Outgoing;

  // The key of a snapshot's adjacency of one type and direction.
  static AdjacencyKey of(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction);
  bool operator==(const AdjacencyKey& o) const;
};

struct AdjacencyCounters {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> builds{0};
  std::atomic<uint64_t> evictions{0};
};

class AdjacencyCache {
 public:
  using Adjacency = std::shared_ptr<const CsrAdjacency>;
  using Build = std::function<StorageResult<CsrAdjacency>()>;

  explicit AdjacencyCache(uint64_t budget_bytes);

  // A hit counts in `hits`, a miss in `misses`.
  Adjacency lookup(const AdjacencyKey& key) const;
  // The cached adjacency, or `build`'s, admitted when its charge fits the
  // budget. A failed build caches nothing.
  StorageResult<Adjacency> get_or_build(const AdjacencyKey& key, const Build& build);
  // The same for a snapshot, building from its edge tables.
  StorageResult<Adjacency> get_or_build(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction);

  // Bytes an entry is charged: its arrays by capacity, its texts and fixed
  // overheads; saturating.
  static uint64_t charge(const AdjacencyKey& key, const CsrAdjacency& adjacency);

  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t used_bytes() const;
  size_t entry_count() const;
  bool contains(const AdjacencyKey& key) const;
  const AdjacencyCounters& counters() const { return *counters_; }

 private:
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const AdjacencyKey& k) const;
  };

  std::shared_ptr<AdjacencyCounters> counters_;
  mutable std::mutex mu_;
  std::unordered_map<AdjacencyKey, Adjacency, KeyHash> entries_;
  uint64_t used_bytes_ = 0;
  const uint64_t budget_bytes_;
};

namespace adjacency {

// Reads every edge table of the type and direction whole and builds the
// adjacency of the snapshot's manifest version.
StorageResult<CsrAdjacency> build_adjacency(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction);

}  // namespace adjacency

}  // namespace velk
