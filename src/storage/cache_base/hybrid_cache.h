#pragma once

// The in-memory tier shared by every byte-budgeted cache: a sharded LRU
// with a high-priority pool, a weigher, an admission filter and an eviction
// listener that is told why an entry left. get_or_fetch runs one fill per
// missing key, as a task of its own, and shares its outcome with every
// concurrent caller. Values are type-erased shared handles so that this
// header stays light; typed access lives with the callers.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/store/object_store.h"

namespace velk {

class DiskTier;

enum class EvictionReason { Evicted, Replaced, Removed, Cleared };

struct CacheValue {
  std::shared_ptr<const void> data;
  uint64_t tag = 0;            // what the payload is, for callers that mix kinds
  uint64_t payload_bytes = 0;  // the payload estimate the weigher uses
};

struct HybridCacheOptions {
  uint64_t capacity = 1;
  size_t shards = 1;
  // Share of each shard's capacity that entries hit at least once may hold.
  double high_priority_ratio = 0.9;
  std::function<uint64_t(std::string_view key, const CacheValue&)> weigher;
  // Null admits everything that fits a shard.
  std::function<bool(std::string_view key, const CacheValue&)> admit;
  // Called after the cache's own locks are released.
  std::function<void(EvictionReason, std::string_view key, const CacheValue&)> listener;
  // Optional disk tier, consulted after a memory miss and before a fill;
  // values a fill produced are written to it. The two conversions turn
  // values into stored bytes and back.
  std::shared_ptr<DiskTier> disk;
  std::function<Bytes(const CacheValue&)> to_disk;
  std::function<CacheValue(Bytes)> from_disk;
};

// An error of the cache. External errors came into the cache from outside
// (a failed fill) and carry that error as their source.
struct HybridCacheError {
  enum class Kind { External, FillAbandoned, Disk };
  Kind kind = Kind::External;
  std::string message;
  std::any source;

  bool is_external() const { return kind == Kind::External; }
  std::string to_string() const { return message; }
};

// How get_or_fetch obtained its value.
enum class FetchSource { Memory, Disk, Fill };

struct FetchedValue {
  CacheValue value;
  FetchSource source = FetchSource::Memory;
};

// A fill's outcome: the value, or its error (any type) with its text.
struct FillError {
  std::string message;
  std::any error;
};
using FillResult = Result<CacheValue, FillError>;
using CacheFill = std::move_only_function<FillResult()>;

struct HybridFillState;

// A look-up started by start_fetch: answered at once, or waiting for a fill.
class PendingFetch {
 public:
  Result<FetchedValue, HybridCacheError> wait();

 private:
  friend class HybridCache;
  std::optional<Result<FetchedValue, HybridCacheError>> ready_;
  std::shared_ptr<HybridFillState> state_;
};

class HybridCache {
 public:
  explicit HybridCache(HybridCacheOptions options);
  ~HybridCache();
  HybridCache(const HybridCache&) = delete;
  HybridCache& operator=(const HybridCache&) = delete;

  // False when the admission filter refused the entry or it cannot fit a
  // shard; a present key is replaced.
  bool insert(std::string key, CacheValue value);
  // A hit moves the entry into the high-priority pool.
  std::optional<CacheValue> get(std::string_view key);
  // Whether the key is cached; leaves its recency alone.
  bool contains(std::string_view key) const;
  void remove(std::string_view key);
  void clear();

  // The value of `key`, or the outcome of one shared fill. The fill runs on
  // the blocking pool and stores its value even when every caller has
  // stopped waiting.
  Result<FetchedValue, HybridCacheError> get_or_fetch(const std::string& key, CacheFill fill);
  // The same without waiting: memory and disk answer at once, otherwise the
  // key's fill is started or joined and the caller waits when it chooses.
  // A fill started `here` runs on the calling thread before this returns.
  PendingFetch start_fetch(const std::string& key, CacheFill fill, bool here = false);

  uint64_t usage() const;
  size_t entry_count() const;
  uint64_t capacity() const;
  size_t shard_count() const;
  uint64_t shard_capacity(size_t shard) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velk
