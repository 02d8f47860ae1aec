#pragma once

// The process-wide cache of byte ranges of immutable objects, and the
// pinned sources through which readers reach it. Reads are cut into pages
// aligned within the object; every page is one cache entry keyed by the
// object's generation, and concurrent misses of one page share one fetch.
// Calls are synchronous: a read keeps at most 16 pages (and a batched read
// at most 16 reads) in flight, and every fetch from the store runs on the
// blocking pool under its source's 16 permits.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime/semaphore.h"
#include "storage/range_cache/range_cache_error.h"
#include "storage/range_cache/range_cache_settings.h"
#include "storage/range_cache/range_key.h"
#include "storage/storage_error.h"
#include "storage/store/object_store.h"
#include "storage/store/range_source.h"

namespace velk {

class HybridCache;
struct FetchedValue;

// Bytes of a read: a window into a buffer that may be shared with the cache.
class RangeBytes {
 public:
  RangeBytes() = default;
  explicit RangeBytes(Bytes whole) : buffer_(std::move(whole)), offset_(0), length_(buffer_.size()) {}
  RangeBytes(Bytes buffer, size_t offset, size_t length) : buffer_(std::move(buffer)), offset_(offset), length_(length) {}

  const char* data() const { return buffer_.data() + offset_; }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::string_view view() const { return buffer_.view().substr(offset_, length_); }
  // The whole buffer this view lies in.
  const Bytes& buffer() const { return buffer_; }
  bool operator==(const RangeBytes& o) const { return view() == o.view(); }

 private:
  Bytes buffer_;
  size_t offset_ = 0;
  size_t length_ = 0;
};

// Observation counters of one source.
struct RangeReadStats {
  std::atomic<uint64_t> range_reads{0};
  std::atomic<uint64_t> bytes_returned{0};
  std::atomic<uint64_t> store_fetches{0};
  std::atomic<uint64_t> bytes_fetched{0};
};

// Observation counters of the cache.
struct RangeCacheStats {
  std::atomic<uint64_t> memory_hits{0};
  std::atomic<uint64_t> disk_hits{0};
  std::atomic<uint64_t> fetched_pages{0};
  std::atomic<uint64_t> authoritative_fetches{0};
  std::atomic<uint64_t> unused{0};
  std::atomic<uint64_t> bypassed_pages{0};
  std::atomic<uint64_t> length_mismatches{0};
};

// The fetches one object may have in flight, granted in arrival order.
class FetchPermits {
 public:
  explicit FetchPermits(size_t permits) : sem_(permits) {}
  // Never cancelled or closed: a fetch waits its turn.
  void acquire() { (void)sem_.acquire(1); }
  void release() { sem_.release(1); }
  size_t available() const { return static_cast<size_t>(sem_.available()); }

  class Guard {
   public:
    explicit Guard(FetchPermits& p) : p_(p) { p_.acquire(); }
    ~Guard() { p_.release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    FetchPermits& p_;
  };

 private:
  runtime::FifoSemaphore sem_;
};

// Everything one page fetch needs, taken from its source.
struct RangeFetchContext {
  ObjectValidator validator = ObjectValidator::immutable_path();
  std::string location;
  std::shared_ptr<ObjectStore> store;
  std::shared_ptr<FetchPermits> permits;
  std::shared_ptr<RangeReadStats> read_stats;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size = 0;
};

class PinnedObjectRangeSource;

class RangeCache {
 public:
  static constexpr size_t kWindow = 16;
  static constexpr size_t kPermits = 16;

  static RangeCacheResult<RangeCache> build(const RangeCacheSettings& settings);

  // Whether a page request may enter the cache at all.
  bool admits(const RangeRequest& request) const;

  // One page: from the cache, by a shared fill, or fetched directly when
  // the cache would not keep it.
  RangeCacheResult<Bytes> get_or_fetch_page(RangeFetchContext context, const RangeRequest& request) const;

  // `start`..`end` of the source's object, through its cache when it has one.
  static StorageResult<RangeBytes> read_range(const std::shared_ptr<const PinnedObjectRangeSource>& source,
                                              uint64_t start, uint64_t end);
  // One buffer per range, in request order; the first failure in request
  // order ends the call.
  static StorageResult<std::vector<RangeBytes>> read_ranges(const std::shared_ptr<const PinnedObjectRangeSource>& source,
                                                            std::span<const ByteRange> ranges);
  // Whether every page of `start`..`end` is in the memory tier now.
  static bool memory_resident(const PinnedObjectRangeSource& src, uint64_t start, uint64_t end);
  // One GET of the whole range, touching no cache.
  static StorageResult<Bytes> fetch_uncached(const std::shared_ptr<const PinnedObjectRangeSource>& source,
                                             uint64_t start, uint64_t end);
  // A GET bound to the validator, checked against the pin; holds a permit.
  static Result<Bytes, RangeCacheError::FetchCause> fetch_authoritative(const RangeFetchContext& context);

  const RangeCacheSettings& settings() const;
  struct Inner;
  const RangeCacheStats& stats() const;
  // Memory the tier may fill (0 when nothing can be admitted).
  uint64_t memory_bytes() const;
  size_t shard_count() const;
  uint64_t shard_capacity(size_t shard) const;
  // Drops one cached page (tests and length repairs).
  void remove(std::string_view key) const;
  // Waits until the disk tier holds every page written to it so far.
  void flush_disk() const;
  // Stores a value under a key as a fill would (tests).
  void insert_for_test(std::string key, Bytes value) const;

 private:
  // The page of a computed key: memory, disk, or a shared fill.
  RangeCacheResult<Bytes> lookup_page(RangeFetchContext context, const RangeRequest& request,
                                      const std::string& key) const;
  // The same in two steps: the look-up starts (or joins) the fill, and the
  // answer is counted and checked when it arrives.
  PendingFetch start_lookup(RangeFetchContext context, const RangeRequest& request, const std::string& key,
                            bool here = false) const;
  RangeCacheResult<Bytes> finish_lookup(const RangeRequest& request, const std::string& key,
                                        Result<FetchedValue, HybridCacheError> got) const;
  // Counts how a value was obtained and checks its length.
  RangeCacheResult<Bytes> accept_page(const RangeRequest& request, const std::string& key,
                                      const FetchedValue& got) const;

  std::shared_ptr<Inner> inner_;
};

// The lock file of a disk directory, held open (and so locked) for the
// process's life. DirectoryBusy when another process holds it.
RangeCacheResult<int> lock_cache_directory(const std::string& dir);

// A handle on one immutable object for range reads, pinned to the identity
// a HEAD reported.
class PinnedObjectRangeSource : public std::enable_shared_from_this<PinnedObjectRangeSource> {
 public:
  // Opens through the process-wide cache, building it on first use. An
  // object without version or ETag is read uncached, as ImmutablePath.
  static StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> open(std::shared_ptr<ObjectStore> store,
                                                                            ObjectMeta meta);
  static StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> create(std::shared_ptr<ObjectStore> store,
                                                                              ObjectMeta meta,
                                                                              ObjectValidator validator,
                                                                              std::optional<RangeCache> cache);

  StorageResult<RangeBytes> read_range(uint64_t start, uint64_t end) const {
    return RangeCache::read_range(shared_from_this(), start, end);
  }
  StorageResult<std::vector<RangeBytes>> read_ranges(std::span<const ByteRange> ranges) const {
    return RangeCache::read_ranges(shared_from_this(), ranges);
  }

  // Corrupted unless start <= end <= the pinned size.
  StorageResult<void> check_range(uint64_t start, uint64_t end) const;

  const ObjectValidator& validator() const { return validator_; }
  const ObjectMeta& meta() const { return meta_; }
  const std::optional<RangeCache>& cache() const { return cache_; }
  const std::shared_ptr<ObjectStore>& store() const { return store_; }
  const std::shared_ptr<FetchPermits>& permits() const { return permits_; }
  const RangeReadStats& read_stats() const { return *read_stats_; }
  const std::shared_ptr<RangeReadStats>& read_stats_handle() const { return read_stats_; }
  // The generation pin with the store instance number: "{pin}@st{hex}".
  const std::string& scoped_pin() const { return scoped_pin_; }
  // The scoped pin a source over `meta` in `store` would have; empty when
  // the meta gives no usable pin.
  static std::string scoped_pin_of(const std::shared_ptr<ObjectStore>& store, const ObjectMeta& meta);
  // The range key of one of this object's pages in its cache, remembered so
  // that repeated hits do not hash again.
  std::string page_key(const RangeRequest& page) const;
  // Whether reads take windows of the whole object as the store holds it
  // (a store that shares whole objects), touching no cache.
  bool reads_in_place() const { return in_place_; }
  // The whole object as the store holds it, checked against the pin. Not
  // kept here: a source outliving its object's deletion must not hold it.
  StorageResult<Bytes> whole_object() const;
  // The whole object mapped from a local file, checked against the pin, its
  // pages faulted in as they are read (`populated`: all of them now, or
  // below a mapping's worth read into memory); none when the store is not
  // local, may not map, or cannot.
  std::optional<Bytes> mapped_whole(bool populated = false) const;

  PinnedObjectRangeSource(std::shared_ptr<ObjectStore> store, ObjectMeta meta, ObjectValidator validator,
                          std::optional<RangeCache> cache);

 private:
  ObjectValidator validator_;
  std::optional<RangeCache> cache_;
  ObjectMeta meta_;
  std::shared_ptr<ObjectStore> store_;
  std::shared_ptr<FetchPermits> permits_;
  std::shared_ptr<RangeReadStats> read_stats_;
  std::string scoped_pin_;
  mutable std::mutex keys_mu_;
  mutable std::unordered_map<uint64_t, std::string> page_keys_;  // by page start
  bool in_place_ = false;
};

}  // namespace velk
