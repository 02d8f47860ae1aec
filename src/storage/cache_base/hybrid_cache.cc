#include "storage/cache_base/hybrid_cache.h"

#include <xxhash.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/pmap/seeded_hash.h"
#include "core/runtime/runtime.h"
#include "storage/cache_base/cache_weight.h"
#include "storage/cache_base/disk_tier.h"

namespace velk {

namespace {

struct StringHash {
  using is_transparent = void;
  uint64_t seed;
  size_t operator()(std::string_view s) const { return XXH3_64bits_withSeed(s.data(), s.size(), seed); }
};

struct Entry {
  std::string key;
  CacheValue value;
  uint64_t weight = 0;
  bool high = false;
};

using EntryList = std::list<Entry>;

struct Departed {
  EvictionReason reason;
  std::string key;
  CacheValue value;
};

struct Shard {
  std::mutex mu;
  uint64_t capacity = 0;
  uint64_t high_capacity = 0;
  uint64_t usage = 0;
  uint64_t high_usage = 0;
  // Front = most recently used.
  EntryList low;
  EntryList high;
  std::unordered_map<std::string, EntryList::iterator, StringHash, std::equal_to<>> index;

  explicit Shard(uint64_t seed) : index(0, StringHash{seed}) {}

  void unlink(EntryList::iterator it, std::vector<Departed>& out, EvictionReason reason) {
    usage -= it->weight;
    if (it->high) high_usage -= it->weight;
    out.push_back({reason, std::move(it->key), std::move(it->value)});
    (it->high ? high : low).erase(it);
  }

  // Moves least recently used high-priority entries down until the pool fits.
  void rebalance_high() {
    while (high_usage > high_capacity && !high.empty()) {
      auto last = std::prev(high.end());
      last->high = false;
      high_usage -= last->weight;
      low.splice(low.begin(), high, last);
    }
  }
};

}  // namespace

struct HybridFillState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<CacheValue, HybridCacheError> outcome{std::unexpected(HybridCacheError{})};
};

struct HybridCache::Impl {
  HybridCacheOptions options;
  uint64_t seed = pmap::random_seed();
  std::vector<std::unique_ptr<Shard>> shards;

  std::mutex fills_mu;
  std::unordered_map<std::string, std::shared_ptr<HybridFillState>> fills;

  Shard& shard_of(std::string_view key) {
    if (shards.size() == 1) return *shards[0];
    return *shards[XXH3_64bits_withSeed(key.data(), key.size(), seed ^ 0x9e3779b97f4a7c15ull) % shards.size()];
  }

  void notify(std::vector<Departed>& departed) {
    if (!options.listener) return;
    for (auto& d : departed) options.listener(d.reason, d.key, d.value);
  }

  bool insert(std::string key, CacheValue value) {
    const uint64_t weight = options.weigher ? options.weigher(key, value) : key.size();
    if (options.admit && !options.admit(key, value)) return false;
    Shard& s = shard_of(key);
    std::vector<Departed> departed;
    bool admitted = false;
    {
      std::lock_guard g(s.mu);
      if (weight <= s.capacity) {
        admitted = true;
        if (auto found = s.index.find(std::string_view(key)); found != s.index.end()) {
          auto it = found->second;
          s.index.erase(found);
          s.unlink(it, departed, EvictionReason::Replaced);
        }
        while (s.usage + weight > s.capacity) {
          EntryList& from = s.low.empty() ? s.high : s.low;
          auto victim = std::prev(from.end());
          s.index.erase(s.index.find(std::string_view(victim->key)));
          s.unlink(victim, departed, EvictionReason::Evicted);
        }
        s.low.push_front(Entry{key, std::move(value), weight, false});
        s.usage += weight;
        s.index.emplace(std::move(key), s.low.begin());
      }
    }
    notify(departed);
    return admitted;
  }

  std::optional<CacheValue> get(std::string_view key) {
    Shard& s = shard_of(key);
    std::lock_guard g(s.mu);
    auto found = s.index.find(key);
    if (found == s.index.end()) return std::nullopt;
    auto it = found->second;
    if (it->high) {
      s.high.splice(s.high.begin(), s.high, it);
    } else {
      it->high = true;
      s.high_usage += it->weight;
      s.high.splice(s.high.begin(), s.low, it);
      s.rebalance_high();
    }
    return it->value;
  }

  void remove(std::string_view key) {
    Shard& s = shard_of(key);
    std::vector<Departed> departed;
    {
      std::lock_guard g(s.mu);
      auto found = s.index.find(key);
      if (found == s.index.end()) return;
      auto it = found->second;
      s.index.erase(found);
      s.unlink(it, departed, EvictionReason::Removed);
    }
    notify(departed);
  }

  void clear() {
    std::vector<Departed> departed;
    for (auto& sp : shards) {
      std::lock_guard g(sp->mu);
      for (EntryList* l : {&sp->low, &sp->high}) {
        for (auto& e : *l) departed.push_back({EvictionReason::Cleared, std::move(e.key), std::move(e.value)});
        l->clear();
      }
      sp->index.clear();
      sp->usage = 0;
      sp->high_usage = 0;
    }
    notify(departed);
  }
};

namespace {

// Completes a fill exactly once; a fill task dropped before it ran (the
// runtime shutting down) tells its waiters so.
class FillCompletion {
 public:
  FillCompletion(std::shared_ptr<HybridCache::Impl> impl, std::string key,
                 std::shared_ptr<HybridFillState> state)
      : impl_(std::move(impl)), key_(std::move(key)), state_(std::move(state)) {}
  FillCompletion(FillCompletion&& o) noexcept
      : impl_(std::move(o.impl_)), key_(std::move(o.key_)), state_(std::move(o.state_)) {}
  FillCompletion(const FillCompletion&) = delete;
  ~FillCompletion() {
    if (state_) {
      complete(std::unexpected(HybridCacheError{HybridCacheError::Kind::FillAbandoned,
                                                "fill of " + key_ + " ended without an outcome", {}}));
    }
  }

  void complete(Result<CacheValue, HybridCacheError> outcome) {
    auto state = std::move(state_);
    {
      std::lock_guard g(impl_->fills_mu);
      auto it = impl_->fills.find(key_);
      if (it != impl_->fills.end() && it->second == state) impl_->fills.erase(it);
    }
    {
      std::lock_guard g(state->mu);
      state->outcome = std::move(outcome);
      state->done = true;
    }
    state->cv.notify_all();
  }

  HybridCache::Impl& impl() { return *impl_; }
  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<HybridCache::Impl> impl_;
  std::string key_;
  std::shared_ptr<HybridFillState> state_;
};

}  // namespace

HybridCache::HybridCache(HybridCacheOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  const size_t n = impl_->options.shards == 0 ? 1 : impl_->options.shards;
  const uint64_t capacity = impl_->options.capacity;
  for (size_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Shard>(impl_->seed);
    s->capacity = capacity / n + (i < capacity % n ? 1 : 0);
    s->high_capacity = static_cast<uint64_t>(static_cast<long double>(s->capacity) * impl_->options.high_priority_ratio);
    impl_->shards.push_back(std::move(s));
  }
}

HybridCache::~HybridCache() = default;

bool HybridCache::insert(std::string key, CacheValue value) { return impl_->insert(std::move(key), std::move(value)); }

std::optional<CacheValue> HybridCache::get(std::string_view key) { return impl_->get(key); }

bool HybridCache::contains(std::string_view key) const {
  Shard& s = impl_->shard_of(key);
  std::lock_guard g(s.mu);
  return s.index.find(key) != s.index.end();
}

void HybridCache::remove(std::string_view key) {
  impl_->remove(key);
  if (impl_->options.disk) impl_->options.disk->remove(key);
}

void HybridCache::clear() { impl_->clear(); }

Result<FetchedValue, HybridCacheError> HybridCache::get_or_fetch(const std::string& key, CacheFill fill) {
  return start_fetch(key, std::move(fill)).wait();
}

Result<FetchedValue, HybridCacheError> PendingFetch::wait() {
  if (ready_) return std::move(*ready_);
  std::unique_lock g(state_->mu);
  state_->cv.wait(g, [&] { return state_->done; });
  if (!state_->outcome) return std::unexpected(state_->outcome.error());
  return FetchedValue{*state_->outcome, FetchSource::Fill};
}

PendingFetch HybridCache::start_fetch(const std::string& key, CacheFill fill, bool here) {
  PendingFetch out;
  if (auto v = impl_->get(key)) {
    out.ready_ = FetchedValue{std::move(*v), FetchSource::Memory};
    return out;
  }
  // The disk tier answers before any fill runs.
  if (const HybridCacheOptions& o = impl_->options; o.disk && o.from_disk) {
    if (auto bytes = o.disk->get(key)) {
      CacheValue v = o.from_disk(std::move(*bytes));
      impl_->insert(key, v);
      out.ready_ = FetchedValue{std::move(v), FetchSource::Disk};
      return out;
    }
  }

  std::shared_ptr<HybridFillState> state;
  bool starter = false;
  {
    std::lock_guard g(impl_->fills_mu);
    auto it = impl_->fills.find(key);
    if (it != impl_->fills.end()) {
      state = it->second;
    } else {
      // A fill may have stored the value since the look-up above.
      if (auto v = impl_->get(key)) {
        out.ready_ = FetchedValue{std::move(*v), FetchSource::Memory};
        return out;
      }
      state = std::make_shared<HybridFillState>();
      impl_->fills.emplace(key, state);
      starter = true;
    }
  }

  if (starter) {
    auto run = [completion = FillCompletion(impl_, key, state), fill = std::move(fill)]() mutable {
      FillResult r = fill();
      fill = nullptr;
      if (!r) {
        completion.complete(std::unexpected(
            HybridCacheError{HybridCacheError::Kind::External, r.error().message, std::move(r.error().error)}));
        return;
      }
      // Stored before the fill record goes, so later callers find it.
      HybridCacheOptions& o = completion.impl().options;
      if (o.disk && o.to_disk) o.disk->insert(completion.key(), o.to_disk(*r));
      completion.impl().insert(completion.key(), *r);
      completion.complete(std::move(*r));
    };
    if (here) {
      run();
    } else {
      runtime::Runtime* rt = runtime::Runtime::current();
      if (rt == nullptr) rt = &runtime::Runtime::global();
      rt->spawn_blocking(std::move(run));
    }
  }

  out.state_ = std::move(state);
  return out;
}

uint64_t HybridCache::usage() const {
  uint64_t total = 0;
  for (auto& s : impl_->shards) {
    std::lock_guard g(s->mu);
    total += s->usage;
  }
  return total;
}

size_t HybridCache::entry_count() const {
  size_t total = 0;
  for (auto& s : impl_->shards) {
    std::lock_guard g(s->mu);
    total += s->index.size();
  }
  return total;
}

uint64_t HybridCache::capacity() const { return impl_->options.capacity; }

size_t HybridCache::shard_count() const { return impl_->shards.size(); }

uint64_t HybridCache::shard_capacity(size_t shard) const { return impl_->shards.at(shard)->capacity; }

}  // namespace velk
