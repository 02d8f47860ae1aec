// Range cache reads, each beside a baseline measured in the same run: a
// cached 64 KiB read against a direct get_range of the same bytes on the
// local and the memory store; a cold 1 MiB read through the cache against
// one GET of the whole range; 64 threads missing one page together; and a
// disk-tier hit against the same local read.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/cache_base/disk_tier.h"
#include "storage/range_cache/range_cache.h"
#include "storage/store/local/local_store.h"
#include "storage/store/memory_store.h"

namespace velk {
namespace {

constexpr uint64_t kObject = 8 << 20;
constexpr uint64_t kRead = 64 << 10;

RangeCache make_cache(uint64_t ram = 256 << 20) {
  RangeCacheSettings s;
  s.namespace_ = "bench";
  s.ram_budget_bytes = ram;
  s.max_entry_bytes = 4 << 20;
  s.page_bytes = 262144;
  return *RangeCache::build(s);
}

struct Fixture {
  std::shared_ptr<ObjectStore> store;
  ObjectPath path = *ObjectPath::parse("ns/sst/bench.parquet");
  ObjectMeta meta;

  explicit Fixture(bool local) {
    if (local) {
      const auto dir = std::filesystem::temp_directory_path() / ("velk-rc-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      store = *LocalFileObjectStore::open(dir.string());
    } else {
      store = InMemoryStore::create();
    }
    std::string data(kObject, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    (void)store->put(path, Bytes(std::move(data)));
    meta = *store->head(path);
  }
  std::shared_ptr<const PinnedObjectRangeSource> source(std::optional<RangeCache> c) {
    return *PinnedObjectRangeSource::create(store, meta, *object_validator_from_meta(meta), std::move(c));
  }
};

Fixture& fixture(bool local) {
  static Fixture mem(false), loc(true);
  return local ? loc : mem;
}

void BM_CachedHit64K(benchmark::State& st) {
  Fixture& f = fixture(st.range(0) != 0);
  auto src = f.source(make_cache());
  (void)src->read_range(1 << 20, (1 << 20) + kRead);
  for (auto _ : st) benchmark::DoNotOptimize(src->read_range(1 << 20, (1 << 20) + kRead));
  st.SetBytesProcessed(st.iterations() * kRead);
}
BENCHMARK(BM_CachedHit64K)->Arg(0)->Arg(1)->ArgName("local");

void BM_DirectGetRange64K(benchmark::State& st) {
  Fixture& f = fixture(st.range(0) != 0);
  for (auto _ : st) benchmark::DoNotOptimize(f.store->get_range(f.path, GetRange::bounded(1 << 20, (1 << 20) + kRead)));
  st.SetBytesProcessed(st.iterations() * kRead);
}
BENCHMARK(BM_DirectGetRange64K)->Arg(0)->Arg(1)->ArgName("local");

void BM_Cold1MiBThroughCache(benchmark::State& st) {
  Fixture& f = fixture(true);
  for (auto _ : st) {
    st.PauseTiming();
    auto src = f.source(make_cache());
    st.ResumeTiming();
    benchmark::DoNotOptimize(src->read_range(0, 1 << 20));
  }
}
BENCHMARK(BM_Cold1MiBThroughCache)->UseRealTime();

void BM_OneGet1MiB(benchmark::State& st) {
  Fixture& f = fixture(true);
  for (auto _ : st) benchmark::DoNotOptimize(f.store->get_range(f.path, GetRange::bounded(0, 1 << 20)));
}
BENCHMARK(BM_OneGet1MiB)->UseRealTime();

// 64 threads read the same missing page; one GET serves them.
void BM_SixtyFourThreadsOneMissingPage(benchmark::State& st) {
  Fixture& f = fixture(true);
  for (auto _ : st) {
    st.PauseTiming();
    auto src = f.source(make_cache());
    st.ResumeTiming();
    std::vector<std::thread> ts;
    for (int i = 0; i < 64; ++i) ts.emplace_back([&, i] { benchmark::DoNotOptimize(src->read_range(i, i + 100)); });
    for (auto& t : ts) t.join();
    st.counters["gets"] = static_cast<double>(src->read_stats().store_fetches);
  }
}
BENCHMARK(BM_SixtyFourThreadsOneMissingPage)->UseRealTime();

// The same 64 threads each making their own GET of the page.
void BM_SixtyFourThreadsDirect(benchmark::State& st) {
  Fixture& f = fixture(true);
  for (auto _ : st) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 64; ++i) {
      ts.emplace_back([&] { benchmark::DoNotOptimize(f.store->get_range(f.path, GetRange::bounded(0, 262144))); });
    }
    for (auto& t : ts) t.join();
  }
}
BENCHMARK(BM_SixtyFourThreadsDirect)->UseRealTime();

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// A 64 KiB page from the disk tier against the same bytes from the local
// store.
void BM_DiskTierHit64K(benchmark::State& st) {
  const auto dir = std::filesystem::temp_directory_path() / ("velk-rc-disk-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto tier = *DiskTier::open({dir.string(), 64 << 20, 16 << 20, 4 << 20});
  tier->insert("page", Bytes(std::string(kRead, 'p')));
  tier->flush();
  for (auto _ : st) benchmark::DoNotOptimize(tier->get("page"));
  st.SetBytesProcessed(st.iterations() * kRead);
  tier.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskTierHit64K);

}  // namespace
}  // namespace velk
