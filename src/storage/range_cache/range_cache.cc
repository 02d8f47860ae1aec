#include "storage/range_cache/range_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <variant>

#include "core/env.h"
#include "core/env_version.h"
#include "core/runtime/runtime.h"
#include "storage/cache_base/cache_weight.h"
#include "storage/cache_base/disk_tier.h"
#include "storage/cache_base/hybrid_cache.h"
#include "storage/cache_base/store_instance.h"
#include "storage/store/local/local_store.h"

namespace velk {

namespace {

using cache_weight::saturating_add;
using cache_weight::saturating_mul;

constexpr uint64_t kMaxShards = 8;
constexpr char kLockFileName[] = ".velkdb-range-cache.lock";
// Sends every fetch through the blocking pool, local ones too.
constexpr const char* kRangeFetchOnPoolVar = "VELKDB_RANGE_FETCH_ON_POOL";

uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

runtime::Runtime& blocking_runtime() {
  runtime::Runtime* rt = runtime::Runtime::current();
  return rt ? *rt : runtime::Runtime::global();
}

}  // namespace

// ---- the cache ----

struct RangeCache::Inner {
  RangeCacheSettings settings;
  uint64_t memory = 0;
  std::unique_ptr<HybridCache> tier;
  std::shared_ptr<DiskTier> disk;
  RangeCacheStats stats;
  int lock_fd = -1;

  ~Inner() {
    // The tier writes out its queued entries before the directory unlocks.
    tier.reset();
    if (disk) disk->flush();
    disk.reset();
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

RangeCacheResult<int> lock_cache_directory(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / kLockFileName).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(RangeCacheError::io(IoError::from_errno(errno)));
  // A whole-file lock bound to this open file: a record lock would be lost
  // when any other descriptor of the file in this process closes.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(RangeCacheError::directory_busy(dir, IoError::from_errno(err)));
  }
  return fd;
}

RangeCacheResult<RangeCache> RangeCache::build(const RangeCacheSettings& given) {
  VELK_TRY(RangeCacheSettings::validate(given));
  auto inner = std::make_shared<Inner>();
  RangeCacheSettings& s = inner->settings;
  s = given;
  if (s.disk_path) {
    if (s.disk_block_bytes > ~uint64_t{0} - (kRangeCacheAlignment - 1)) {
      return std::unexpected(RangeCacheError::configuration("alignment calculation overflow"));
    }
    s.disk_block_bytes = (s.disk_block_bytes + kRangeCacheAlignment - 1) / kRangeCacheAlignment * kRangeCacheAlignment;
    s.disk_capacity_bytes = s.disk_capacity_bytes / kRangeCacheAlignment * kRangeCacheAlignment;
  }
  const uint64_t reserve = saturating_mul(2, s.disk_write_buffer_bytes);
  const uint64_t index = disk_index_estimate(s);
  const uint64_t rest = sub0(s.ram_budget_bytes, reserve);
  const uint64_t memory = sub0(rest, index);
  uint64_t shards = 1;
  if (rest > index) {
    shards = std::min(memory / std::min(memory, saturating_add(s.max_entry_bytes, kRangeKeyLength)), kMaxShards);
  }
  inner->memory = memory;

  HybridCacheOptions o;
  o.capacity = memory == 0 ? 1 : memory;
  o.shards = static_cast<size_t>(shards);
  o.high_priority_ratio = 0.9;
  // Values are pages (Bytes); the weigher and the admission test see them.
  const auto page_of = [](const CacheValue& v) {
    const Bytes& b = *std::static_pointer_cast<const Bytes>(v.data);
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  };
  o.weigher = [page_of](std::string_view key, const CacheValue& v) {
    return cache_weight::range_cache_weigh(key, page_of(v));
  };
  const RangeCacheLimits limits{memory, s.max_entry_bytes};
  o.admit = [page_of, limits](std::string_view key, const CacheValue& v) {
    return cache_weight::range_cache_admits_entry(limits, key, page_of(v));
  };

  if (s.disk_path) {
    std::error_code ec;
    const bool created = std::filesystem::create_directories(*s.disk_path, ec);
    if (ec) return std::unexpected(RangeCacheError::io(IoError::from_errno(ec.value())));
    // Cached pages are nobody else's business; a directory the operator
    // made keeps the mode they gave it.
    if (created) ::chmod(s.disk_path->c_str(), 0700);
    inner->lock_fd = VELK_TRY(lock_cache_directory(*s.disk_path));
    auto disk = DiskTier::open(DiskTierOptions{*s.disk_path, s.disk_capacity_bytes, s.disk_block_bytes,
                                               s.disk_write_buffer_bytes});
    if (!disk) {
      // `inner` closes the lock file as it goes.
      return std::unexpected(RangeCacheError::hybrid_cache(
          HybridCacheError{HybridCacheError::Kind::Disk, disk.error().to_string(), disk.error()}));
    }
    inner->disk = std::move(*disk);
    o.disk = inner->disk;
    o.to_disk = [](const CacheValue& v) { return *std::static_pointer_cast<const Bytes>(v.data); };
    o.from_disk = [](Bytes b) {
      const uint64_t n = b.size();
      return CacheValue{std::make_shared<const Bytes>(std::move(b)), 0, n};
    };
  }
  inner->tier = std::make_unique<HybridCache>(std::move(o));
  RangeCache c;
  c.inner_ = std::move(inner);
  return c;
}

const RangeCacheSettings& RangeCache::settings() const { return inner_->settings; }
const RangeCacheStats& RangeCache::stats() const { return inner_->stats; }
uint64_t RangeCache::memory_bytes() const { return inner_->memory; }
size_t RangeCache::shard_count() const { return inner_->tier->shard_count(); }
uint64_t RangeCache::shard_capacity(size_t shard) const { return inner_->tier->shard_capacity(shard); }
void RangeCache::remove(std::string_view key) const { inner_->tier->remove(key); }

void RangeCache::flush_disk() const {
  if (inner_->disk) inner_->disk->flush();
}

void RangeCache::insert_for_test(std::string key, Bytes value) const {
  const uint64_t n = value.size();
  inner_->tier->insert(std::move(key), CacheValue{std::make_shared<const Bytes>(std::move(value)), 0, n});
}

bool RangeCache::admits(const RangeRequest& r) const {
  const RangeCacheSettings& s = inner_->settings;
  const uint64_t len = r.end - r.start;
  if (len == 0 || len > s.max_entry_bytes) return false;
  if (s.disk_path) return len >= s.page_bytes;
  const uint64_t available =
      sub0(sub0(s.ram_budget_bytes, saturating_mul(2, s.disk_write_buffer_bytes)), disk_index_estimate(s));
  return saturating_add(len, kRangeKeyLength) <= available;
}

// ---- fetches ----

Result<Bytes, RangeCacheError::FetchCause> RangeCache::fetch_authoritative(const RangeFetchContext& c) {
  FetchPermits::Guard permit(*c.permits);
  c.read_stats->store_fetches.fetch_add(1, std::memory_order_relaxed);
  auto path = ObjectPath::parse(c.location);
  if (!path) return std::unexpected(RangeCacheError::FetchCause(std::string(path.error().to_string())));
  auto response = c.store->get_opts(*path, authoritative_get_options(c.validator, c.start, c.end));
  if (!response) return std::unexpected(RangeCacheError::FetchCause(std::move(response.error())));
  if (auto ok = check_authoritative_response(*response, c.location, c.validator, c.size, c.start, c.end); !ok) {
    return std::unexpected(
        RangeCacheError::FetchCause(std::make_shared<const RangeCacheError>(std::move(ok.error()))));
  }
  Bytes body = std::move(response->payload);
  if (body.size() != c.end - c.start) {
    return std::unexpected(RangeCacheError::FetchCause(std::make_shared<const RangeCacheError>(
        RangeCacheError::response_validation(fmt::format("authoritative range {}..{} for {} returned {} bytes, expected {}",
                                                         c.start, c.end, c.location, body.size(), c.end - c.start)))));
  }
  c.read_stats->bytes_fetched.fetch_add(body.size(), std::memory_order_relaxed);
  return body;
}

namespace {

RangeFetchContext context_of(const PinnedObjectRangeSource& src, uint64_t start, uint64_t end) {
  RangeFetchContext c;
  c.validator = src.validator();
  c.location = src.meta().location.as_str();
  c.store = src.store();
  c.permits = src.permits();
  c.read_stats = src.read_stats_handle();
  c.start = start;
  c.end = end;
  c.size = src.meta().size;
  return c;
}

// Runs `f` on the blocking pool and waits; nothing when the runtime dropped it.
template <class F>
auto on_blocking_pool(F&& f) -> std::optional<std::invoke_result_t<F>> {
  auto fut = blocking_runtime().spawn_blocking(std::forward<F>(f));
  return fut.try_get();
}

// A local file's range is read on the reading thread: it waits on no
// network, and a hand-off to the pool and back costs more than the read.
bool fetches_on_caller(const PinnedObjectRangeSource& src) {
  if (env::per_environment([] { return env::switch_on(kRangeFetchOnPoolVar); })) return false;
  return dynamic_cast<const LocalFileObjectStore*>(src.store().get()) != nullptr;
}

FillError fill_error_of(RangeCacheError::FetchCause cause) {
  return std::visit(
      [](auto&& c) -> FillError {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ObjectStoreError>) return FillError{c.to_string(), c};
        else if constexpr (std::is_same_v<T, std::string>) return FillError{c, c};
        else return FillError{c->to_string(), *c};
      },
      std::move(cause));
}

// One authoritative read of [c.start, c.end) from the store, checked
// against the pin and the expected length.
StorageResult<Bytes> fetch_checked(const RangeFetchContext& c) {
  c.read_stats->store_fetches.fetch_add(1, std::memory_order_relaxed);
  auto path = ObjectPath::parse(c.location);
  if (!path) return std::unexpected(StorageError(path.error()));
  auto response = c.store->get_opts(*path, authoritative_get_options(c.validator, c.start, c.end));
  if (!response) return std::unexpected(StorageError(std::move(response.error())));
  if (auto ok = check_authoritative_response(*response, c.location, c.validator, c.size, c.start, c.end); !ok) {
    return std::unexpected(range_cache_error_to_store_error(c.location, ok.error()));
  }
  Bytes body = VELK_TRY(check_range_length(c.location, c.start, c.end, std::move(response->payload)));
  c.read_stats->bytes_fetched.fetch_add(body.size(), std::memory_order_relaxed);
  return body;
}

}  // namespace

StorageResult<Bytes> RangeCache::fetch_uncached(const std::shared_ptr<const PinnedObjectRangeSource>& src,
                                                uint64_t start, uint64_t end) {
  const std::string location = src->meta().location.as_str();
  auto fetch = [c = context_of(*src, start, end)]() -> StorageResult<Bytes> {
    FetchPermits::Guard permit(*c.permits);
    return fetch_checked(c);
  };
  if (fetches_on_caller(*src)) return fetch();
  auto fetched = on_blocking_pool(std::move(fetch));
  if (!fetched) return std::unexpected(StorageError::invariant(fmt::format("uncached read of {} was dropped", location)));
  return std::move(*fetched);
}

RangeCacheResult<Bytes> RangeCache::get_or_fetch_page(RangeFetchContext context, const RangeRequest& request) const {
  VELK_TRY(validate_range_request(request));
  RangeCacheStats& stats = inner_->stats;
  const uint64_t expected = request.end - request.start;
  if (!admits(request)) {
    stats.bypassed_pages.fetch_add(1, std::memory_order_relaxed);
    auto body = fetch_authoritative(context);
    if (!body) return std::unexpected(RangeCacheError::fetch(std::move(body.error())));
    if (body->size() != expected) {
      return std::unexpected(
          RangeCacheError::value_length_mismatch(request.path, request.start, request.end, expected, body->size()));
    }
    stats.authoritative_fetches.fetch_add(1, std::memory_order_relaxed);
    return std::move(*body);
  }
  return lookup_page(std::move(context), request, immutable_range_key(inner_->settings, request));
}

RangeCacheResult<Bytes> RangeCache::lookup_page(RangeFetchContext context, const RangeRequest& request,
                                                const std::string& key) const {
  return finish_lookup(request, key, start_lookup(std::move(context), request, key).wait());
}

RangeCacheResult<Bytes> RangeCache::finish_lookup(const RangeRequest& request, const std::string& key,
                                                  Result<FetchedValue, HybridCacheError> got) const {
  if (!got) return std::unexpected(RangeCacheError::hybrid_cache(std::move(got.error())));
  return accept_page(request, key, *got);
}

PendingFetch RangeCache::start_lookup(RangeFetchContext context, const RangeRequest& request,
                                      const std::string& key, bool here) const {
  const uint64_t expected = request.end - request.start;
  std::weak_ptr<Inner> weak = inner_;
  return inner_->tier->start_fetch(
      key, [context = std::move(context), path = request.path, weak, expected]() -> FillResult {
        if (auto inner = weak.lock()) inner->stats.authoritative_fetches.fetch_add(1, std::memory_order_relaxed);
        auto body = fetch_authoritative(context);
        if (!body) return std::unexpected(fill_error_of(std::move(body.error())));
        if (body->size() != expected) {
          std::string m = fmt::format("authoritative range length mismatch for {} {}..{}: expected {}, found {}", path,
                                      context.start, context.end, expected, body->size());
          return std::unexpected(FillError{m, m});
        }
        const uint64_t n = body->size();
        return CacheValue{std::make_shared<const Bytes>(std::move(*body)), 0, n};
      },
      here);
}

RangeCacheResult<Bytes> RangeCache::accept_page(const RangeRequest& request, const std::string& key,
                                                const FetchedValue& got) const {
  RangeCacheStats& stats = inner_->stats;
  const uint64_t expected = request.end - request.start;
  switch (got.source) {
    case FetchSource::Memory: stats.memory_hits.fetch_add(1, std::memory_order_relaxed); break;
    case FetchSource::Disk: stats.disk_hits.fetch_add(1, std::memory_order_relaxed); break;
    case FetchSource::Fill: stats.fetched_pages.fetch_add(1, std::memory_order_relaxed); break;
  }
  const Bytes& page = *std::static_pointer_cast<const Bytes>(got.value.data);
  if (page.size() != expected) {
    inner_->tier->remove(key);
    stats.length_mismatches.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(
        RangeCacheError::value_length_mismatch(request.path, request.start, request.end, expected, page.size()));
  }
  return page;
}

// ---- reads ----

namespace {

// One started page: ready at once (a memory hit), or pending on the pool.
struct PageSlot {
  uint64_t start = 0;
  uint64_t end = 0;
  std::optional<RangeCacheResult<Bytes>> ready;
  runtime::Future<RangeCacheResult<Bytes>> pending;
  // A miss waiting for its fill, finished by `finish` once it is answered.
  std::optional<PendingFetch> fetch;
  std::function<RangeCacheResult<Bytes>(Result<FetchedValue, HybridCacheError>)> finish;

  RangeCacheResult<Bytes> take() {
    if (ready) return std::move(*ready);
    if (fetch) return finish(fetch->wait());
    auto r = pending.try_get();
    if (!r) {
      return std::unexpected(RangeCacheError::hybrid_cache(
          HybridCacheError{HybridCacheError::Kind::FillAbandoned, "page look-up was dropped", {}}));
    }
    return std::move(*r);
  }
};

bool recoverable(const RangeCacheError& e) {
  switch (e.kind()) {
    case RangeCacheError::Kind::ValueLengthMismatch:
    case RangeCacheError::Kind::DirectoryBusy:
    case RangeCacheError::Kind::Io:
      return true;
    case RangeCacheError::Kind::HybridCache:
      return !e.hybrid()->is_external();
    default:
      return false;
  }
}

}  // namespace

StorageResult<RangeBytes> RangeCache::read_range(const std::shared_ptr<const PinnedObjectRangeSource>& src,
                                                 uint64_t start, uint64_t end) {
  VELK_TRY(src->check_range(start, end));
  RangeReadStats& rs = *src->read_stats_handle();
  rs.range_reads.fetch_add(1, std::memory_order_relaxed);
  if (start == end) return RangeBytes();
  if (src->reads_in_place()) {
    Bytes whole = VELK_TRY(src->whole_object());
    rs.bytes_returned.fetch_add(end - start, std::memory_order_relaxed);
    return RangeBytes(std::move(whole), start, end - start);
  }
  auto uncached = [&]() -> StorageResult<RangeBytes> {
    Bytes b = VELK_TRY(fetch_uncached(src, start, end));
    rs.bytes_returned.fetch_add(b.size(), std::memory_order_relaxed);
    return RangeBytes(std::move(b));
  };
  if (!src->cache()) return uncached();

  const RangeCache& cache = *src->cache();
  const std::string& location = src->meta().location.as_str();
  const uint64_t size = src->meta().size;

  auto read_pages = [&]() -> RangeCacheResult<RangeBytes> {
    const uint64_t page = cache.settings().page_bytes;
    const std::string& pin = src->scoped_pin();
    const uint64_t aligned = start - start % page;
    const uint64_t count = (end - aligned + page - 1) / page;
    const bool here = fetches_on_caller(*src);

    auto start_page = [&](uint64_t k) {
      PageSlot slot;
      slot.start = aligned + k * page;
      slot.end = std::min(saturating_add(slot.start, page), size);
      RangeRequest req{location, pin, slot.start, slot.end};
      if (auto ok = validate_range_request(req); !ok) {
        slot.ready = std::unexpected(std::move(ok.error()));
        return slot;
      }
      // A memory hit is served here, with one key computation; anything
      // else waits on the pool.
      if (cache.admits(req)) {
        std::string key = src->page_key(req);
        if (auto hit = cache.inner_->tier->get(key)) {
          slot.ready = cache.accept_page(req, key, FetchedValue{std::move(*hit), FetchSource::Memory});
          return slot;
        }
        // Starts or joins the page's fill; the fill runs on the pool.
        slot.fetch = cache.start_lookup(context_of(*src, slot.start, slot.end), req, key, here);
        slot.finish = [&cache, req, key](Result<FetchedValue, HybridCacheError> got) {
          return cache.finish_lookup(req, key, std::move(got));
        };
        return slot;
      }
      if (here) {
        slot.ready = cache.get_or_fetch_page(context_of(*src, slot.start, slot.end), req);
        return slot;
      }
      slot.pending = blocking_runtime().spawn_blocking(
          [cache, ctx = context_of(*src, slot.start, slot.end), req = std::move(req)]() mutable {
            // The handle goes before the reader wakes, not when the pool
            // gets round to dropping this task.
            const RangeCache held = std::move(cache);
            return held.get_or_fetch_page(std::move(ctx), req);
          });
      return slot;
    };

    std::deque<PageSlot> window;
    std::vector<std::pair<PageSlot, Bytes>> pages;
    pages.reserve(count);
    uint64_t next = 0;
    while (pages.size() < count) {
      while (window.size() < kWindow && next < count) window.push_back(start_page(next++));
      PageSlot slot = std::move(window.front());
      window.pop_front();
      Bytes b = VELK_TRY(slot.take());
      pages.emplace_back(std::move(slot), std::move(b));
    }
    if (pages.size() == 1) {
      const auto& [slot, buf] = pages.front();
      return RangeBytes(buf, start - slot.start, end - start);
    }
    std::string out;
    out.reserve(end - start);
    for (const auto& [slot, buf] : pages) {
      const uint64_t from = std::max(start, slot.start);
      const uint64_t to = std::min(end, slot.end);
      if (from < to && to - slot.start <= buf.size()) out.append(buf.view().substr(from - slot.start, to - from));
    }
    if (out.size() != end - start) {
      return std::unexpected(RangeCacheError::invalid_key(fmt::format(
          "page assembly for {} {}..{} produced {} bytes, expected {}", location, start, end, out.size(), end - start)));
    }
    return RangeBytes(Bytes(std::move(out)));
  };

  auto result = read_pages();
  if (!result) {
    if (recoverable(result.error())) return uncached();
    return std::unexpected(range_cache_error_to_store_error(location, result.error()));
  }
  if (result->size() != end - start) {
    return std::unexpected(StorageError::corrupted(
        location, fmt::format("range {}..{} returned {} bytes, expected {}", start, end, result->size(), end - start)));
  }
  rs.bytes_returned.fetch_add(result->size(), std::memory_order_relaxed);
  return std::move(*result);
}

bool RangeCache::memory_resident(const PinnedObjectRangeSource& src, uint64_t start, uint64_t end) {
  if (!src.cache() || start >= end || end > src.meta().size) return false;
  const RangeCache& cache = *src.cache();
  const uint64_t page = cache.settings().page_bytes;
  if (page == 0) return false;
  const std::string location = src.meta().location.as_str();
  for (uint64_t at = start - start % page; at < end; at = saturating_add(at, page)) {
    RangeRequest req{location, src.scoped_pin(), at, std::min(saturating_add(at, page), src.meta().size)};
    if (!validate_range_request(req) || !cache.admits(req)) return false;
    if (!cache.inner_->tier->contains(src.page_key(req))) return false;
  }
  return true;
}

StorageResult<std::vector<RangeBytes>> RangeCache::read_ranges(
    const std::shared_ptr<const PinnedObjectRangeSource>& src, std::span<const ByteRange> ranges) {
  std::vector<RangeBytes> out;
  out.reserve(ranges.size());
  // Windows of a store's shared object: one fetch of it serves every range
  // (each check of it against the pin parses and compares the whole path).
  if (src->reads_in_place() && ranges.size() > 1) {
    for (const ByteRange& r : ranges) VELK_TRY(src->check_range(r.start, r.end));
    std::optional<Bytes> whole;
    RangeReadStats& rs = *src->read_stats_handle();
    for (const ByteRange& r : ranges) {
      rs.range_reads.fetch_add(1, std::memory_order_relaxed);
      if (r.start == r.end) {
        out.emplace_back();
        continue;
      }
      if (!whole) whole = VELK_TRY(src->whole_object());
      rs.bytes_returned.fetch_add(r.end - r.start, std::memory_order_relaxed);
      out.emplace_back(*whole, r.start, r.end - r.start);
    }
    return out;
  }
  // A lone range, or one whose pages all sit in memory, is read on this
  // thread: a hop through the pool costs more than the copy it waits for.
  // Ranges that must be fetched overlap on the pool.
  using Slot = std::variant<StorageResult<RangeBytes>, runtime::Future<StorageResult<RangeBytes>>>;
  std::deque<Slot> window;
  size_t next = 0;
  const bool here = fetches_on_caller(*src);
  while (out.size() < ranges.size()) {
    while (window.size() < kWindow && next < ranges.size()) {
      const ByteRange r = ranges[next++];
      if (here || ranges.size() == 1 || src->reads_in_place() || memory_resident(*src, r.start, r.end)) {
        window.emplace_back(read_range(src, r.start, r.end));
      } else {
        window.emplace_back(blocking_runtime().spawn_blocking([src, r] { return read_range(src, r.start, r.end); }));
      }
    }
    Slot slot = std::move(window.front());
    window.pop_front();
    if (auto* done = std::get_if<StorageResult<RangeBytes>>(&slot)) {
      out.push_back(VELK_TRY(std::move(*done)));
      continue;
    }
    auto got = std::get<1>(slot).try_get();
    if (!got) return std::unexpected(StorageError::invariant("range read was dropped"));
    out.push_back(VELK_TRY(std::move(*got)));
  }
  return out;
}

// ---- sources ----

namespace {

std::string scoped_pin_for(const std::shared_ptr<ObjectStore>& store, const ObjectValidator& validator) {
  auto pin = generation_pin(validator);
  return pin ? fmt::format("{}@st{:x}", *pin, store_instance_id(store)) : std::string();
}

}  // namespace

PinnedObjectRangeSource::PinnedObjectRangeSource(std::shared_ptr<ObjectStore> store, ObjectMeta meta,
                                                 ObjectValidator validator, std::optional<RangeCache> cache)
    : validator_(std::move(validator)),
      cache_(std::move(cache)),
      meta_(std::move(meta)),
      store_(std::move(store)),
      permits_(std::make_shared<FetchPermits>(RangeCache::kPermits)),
      read_stats_(std::make_shared<RangeReadStats>()),
      in_place_(store_ && store_->shares_whole_objects()) {
  // Pages of one path read through two store instances are different
  // entries; an unusable pin leaves this empty, which no page request passes.
  scoped_pin_ = scoped_pin_for(store_, validator_);
}

std::string PinnedObjectRangeSource::scoped_pin_of(const std::shared_ptr<ObjectStore>& store, const ObjectMeta& meta) {
  auto validator = object_validator_from_meta(meta);
  return validator ? scoped_pin_for(store, *validator) : std::string();
}

StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> PinnedObjectRangeSource::create(
    std::shared_ptr<ObjectStore> store, ObjectMeta meta, ObjectValidator validator, std::optional<RangeCache> cache) {
  if (meta.location.as_str().empty()) {
    return std::unexpected(StorageError::precondition("pinned object range source requires a non-empty location"));
  }
  if (auto pin = generation_pin(validator); !pin) {
    return std::unexpected(StorageError::precondition(
        fmt::format("invalid generation pin for {}: {}", meta.location.as_str(), pin.error().to_string())));
  }
  return std::make_shared<const PinnedObjectRangeSource>(std::move(store), std::move(meta), std::move(validator),
                                                         std::move(cache));
}

namespace {

struct ProcessCell {
  std::mutex mu;
  bool set = false;
  std::optional<RangeCache> cache;
};

ProcessCell& process_cell() {
  static ProcessCell cell;
  return cell;
}

}  // namespace

StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> PinnedObjectRangeSource::open(
    std::shared_ptr<ObjectStore> store, ObjectMeta meta) {
  auto validator = object_validator_from_meta(meta);
  if (!validator) return create(std::move(store), std::move(meta), ObjectValidator::immutable_path(), std::nullopt);

  std::optional<RangeCache> cache;
  {
    ProcessCell& cell = process_cell();
    // One opener builds; the others wait here and then see its outcome.
    std::lock_guard g(cell.mu);
    if (!cell.set) {
      auto built = [&]() -> RangeCacheResult<std::optional<RangeCache>> {
        auto settings = VELK_TRY(RangeCacheSettings::from_env());
        if (!settings) return std::optional<RangeCache>();
        return std::optional<RangeCache>(VELK_TRY(RangeCache::build(*settings)));
      }();
      if (built) {
        cell.set = true;
        cell.cache = std::move(*built);
      } else {
        switch (built.error().kind()) {
          case RangeCacheError::Kind::ValueLengthMismatch:
          case RangeCacheError::Kind::DirectoryBusy:
          case RangeCacheError::Kind::Io:
            break;  // this opening reads uncached; the next one tries again
          case RangeCacheError::Kind::HybridCache:
            if (!built.error().hybrid()->is_external()) break;
            [[fallthrough]];
          default:
            return std::unexpected(range_cache_error_to_store_error(meta.location.as_str(), built.error()));
        }
      }
    }
    cache = cell.cache;
  }
  return create(std::move(store), std::move(meta), std::move(*validator), std::move(cache));
}

std::string PinnedObjectRangeSource::page_key(const RangeRequest& page) const {
  // Bounded so that a source over a huge object keeps a small table.
  constexpr size_t kMaxRemembered = 4096;
  {
    std::lock_guard g(keys_mu_);
    if (auto it = page_keys_.find(page.start); it != page_keys_.end()) return it->second;
  }
  std::string key = immutable_range_key(cache_->settings(), page);
  std::lock_guard g(keys_mu_);
  if (page_keys_.size() >= kMaxRemembered) page_keys_.clear();
  page_keys_.emplace(page.start, key);
  return key;
}

StorageResult<Bytes> PinnedObjectRangeSource::whole_object() const {
  return fetch_checked(context_of(*this, 0, meta_.size));
}

std::optional<Bytes> PinnedObjectRangeSource::mapped_whole(bool populated) const {
  if (meta_.size == 0 || !dynamic_cast<const LocalFileObjectStore*>(store_.get())) return std::nullopt;
  const RangeFetchContext c = context_of(*this, 0, meta_.size);
  GetOptions o = authoritative_get_options(c.validator, 0, meta_.size);
  if (!o.may_map) return std::nullopt;
  o.map_lazily = !populated;
  auto path = ObjectPath::parse(c.location);
  if (!path) return std::nullopt;
  read_stats_->store_fetches.fetch_add(1, std::memory_order_relaxed);
  auto response = store_->get_opts(*path, o);
  if (!response || !check_authoritative_response(*response, c.location, c.validator, c.size, 0, meta_.size)) {
    return std::nullopt;
  }
  if (response->payload.size() != meta_.size) return std::nullopt;
  return std::move(response->payload);
}

StorageResult<void> PinnedObjectRangeSource::check_range(uint64_t start, uint64_t end) const {
  if (start <= end && end <= meta_.size) return {};
  return std::unexpected(StorageError::corrupted(
      meta_.location.as_str(),
      fmt::format("requested range {}..{} is outside pinned object size {}", start, end, meta_.size)));
}

}  // namespace velk
