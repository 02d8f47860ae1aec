#pragma once

// The engine-wide budgeted caches. A CacheSet is a handle: copies share the
// same caches and counters. Entries are keyed by object path, so that a
// manifest change can evict everything of objects it no longer names.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/store/object_store.h"

namespace velk {

struct Manifest;
struct StoreHandle;

struct CacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserts = 0;
  uint64_t evictions = 0;
  uint64_t bytes = 0;
  uint64_t entries = 0;
  uint64_t capacity = 0;
  bool operator==(const CacheStats&) const = default;
};

class CacheSet {
 public:
  static constexpr uint64_t kDefaultCapacity = 64ull << 20;

  explicit CacheSet(uint64_t capacity_bytes = kDefaultCapacity);

  // Cached bytes of (object path, key within the object), if any.
  std::optional<Bytes> get(std::string_view path, std::string_view key) const;
  // Stores bytes unless they alone exceed the capacity; older entries of
  // the same cache are evicted (least recently inserted first) to make room.
  void insert(std::string_view path, std::string_view key, Bytes value);

  // After a manifest change: evicts every entry under the namespace root
  // whose object the manifest no longer names (tables and their side
  // objects). Entries outside the namespace are kept.
  void retain_live_paths(const StoreHandle& store, const Manifest& manifest);

  CacheStats stats() const;
  uint64_t capacity() const;

  // Whether two handles reach the same caches.
  bool shares_with(const CacheSet& other) const { return inner_ == other.inner_; }

  // The process-wide cache set, built once on first use.
  static const CacheSet& process_wide();

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace velk
