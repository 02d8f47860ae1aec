// Persistent map against std::map: insert rate, memory per entry, and the
// cost of publishing a read view / capturing a snapshot.
//
// The snapshot benchmarks run on maps of 2^16 and 2^20 entries by default;
// set PMAP_BENCH_ENTRIES (for example 10000000) to add a map of that size.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pmap/map.h"

namespace {

using PMap = velk::pmap::Map<uint64_t, uint64_t>;

std::vector<uint64_t> random_keys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng();
  return keys;
}

// Counts the bytes std::map allocates for its nodes.
size_t g_std_bytes = 0;
template <class T>
struct CountingAlloc {
  using value_type = T;
  CountingAlloc() = default;
  template <class U>
  CountingAlloc(const CountingAlloc<U>&) {}
  T* allocate(size_t n) {
    g_std_bytes += n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    g_std_bytes -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountingAlloc<U>&) const {
    return true;
  }
};

void BM_PmapInsertRandom(benchmark::State& state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 1);
  double bytes_per_entry = 0;
  for (auto _ : state) {
    PMap m;
    for (uint64_t k : keys) m.insert_or_assign(k, k);
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    bytes_per_entry = static_cast<double>(m.node_bytes()) / static_cast<double>(m.size());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes_per_entry"] = bytes_per_entry;
}
BENCHMARK(BM_PmapInsertRandom)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_StdMapInsertRandom(benchmark::State& state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 1);
  double bytes_per_entry = 0;
  for (auto _ : state) {
    g_std_bytes = 0;
    std::map<uint64_t, uint64_t, std::less<>, CountingAlloc<std::pair<const uint64_t, uint64_t>>> m;
    for (uint64_t k : keys) m.insert_or_assign(k, k);
    benchmark::DoNotOptimize(m.size());
    bytes_per_entry = static_cast<double>(g_std_bytes) / static_cast<double>(m.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes_per_entry"] = bytes_per_entry;
}
BENCHMARK(BM_StdMapInsertRandom)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Inserting while a published view pins the tree: every first touch of a
// path copies it.
void BM_PmapInsertWithViewEvery1000(benchmark::State& state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 2);
  for (auto _ : state) {
    PMap m;
    std::shared_ptr<const PMap> view;
    size_t i = 0;
    for (uint64_t k : keys) {
      m.insert_or_assign(k, k);
      if (++i % 1000 == 0) view = std::make_shared<const PMap>(m);
    }
    benchmark::DoNotOptimize(view);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PmapInsertWithViewEvery1000)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_PmapLookup(benchmark::State& state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 3);
  PMap m;
  for (uint64_t k : keys) m.insert_or_assign(k, k);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PmapLookup)->Arg(1 << 20);

void BM_StdMapLookup(benchmark::State& state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 3);
  std::map<uint64_t, uint64_t> m;
  for (uint64_t k : keys) m.insert_or_assign(k, k);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMapLookup)->Arg(1 << 20);

// Maps for the snapshot benchmarks are built once per size.
const PMap& built_map(int64_t n) {
  static std::unordered_map<int64_t, std::unique_ptr<PMap>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<PMap>();
    for (uint64_t i = 0; i < static_cast<uint64_t>(n); ++i) slot->insert_or_assign(i * 0x9E3779B97F4A7C15ull, i);
  }
  return *slot;
}

void snapshot_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 16)->Arg(1 << 20);
  if (const char* env = std::getenv("PMAP_BENCH_ENTRIES")) {
    long long n = std::atoll(env);
    if (n > 0) b->Arg(n);
  }
}

// Publishing a view: one reference on the root and one small allocation,
// whatever the size; the view shares every node (node_bytes_copied = 0).
void BM_PmapPublishView(benchmark::State& state) {
  PMap m = built_map(state.range(0));
  std::shared_ptr<const PMap> view;
  for (auto _ : state) {
    view = std::make_shared<const PMap>(m);
    benchmark::DoNotOptimize(view);
  }
  state.counters["entries"] = static_cast<double>(m.size());
  state.counters["shares_root"] = view->same_root(m) ? 1 : 0;
  // Bytes of the view's nodes that the live map does not share.
  state.counters["node_bytes_copied"] = static_cast<double>(view->bytes_not_shared_with(m));
}
BENCHMARK(BM_PmapPublishView)->Apply(snapshot_sizes);

// Capturing a snapshot copies nothing; the next change of the live map
// copies one root-to-leaf path (path_bytes_copied), never the map.
void BM_PmapSnapshotThenInsert(benchmark::State& state) {
  PMap m = built_map(state.range(0));
  uint64_t k = 1;
  size_t path_bytes = 0;
  bool measured = false;
  for (auto _ : state) {
    PMap snap = m;
    m.insert_or_assign(k, k);
    k += 2;
    if (!measured) {
      measured = true;
      state.PauseTiming();
      path_bytes = m.bytes_not_shared_with(snap);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(snap);
  }
  state.counters["entries"] = static_cast<double>(m.size());
  state.counters["path_bytes_copied"] = static_cast<double>(path_bytes);
  state.counters["map_node_bytes"] = static_cast<double>(m.node_bytes());
}
BENCHMARK(BM_PmapSnapshotThenInsert)->Apply(snapshot_sizes);

// Baseline: a snapshot of a std::map is a full copy.
void BM_StdMapCopy(benchmark::State& state) {
  std::map<uint64_t, uint64_t> m;
  for (uint64_t i = 0; i < static_cast<uint64_t>(state.range(0)); ++i) m.emplace(i * 0x9E3779B97F4A7C15ull, i);
  for (auto _ : state) {
    auto copy = m;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["entries"] = static_cast<double>(m.size());
}
BENCHMARK(BM_StdMapCopy)->Arg(1 << 16)->Unit(benchmark::kMicrosecond);

// A bulk load's batches merged into a map a reader view still holds: 16
// sorted runs of 65,536 keys spread over the whole key range (as edges of a
// few hub sources are), so each run rewrites most leaves. Keys are 72 bytes
// with a string, values share a few reference-counted blocks, as memtable
// keys and payloads do; against std::map taking the same runs unshared.
struct WideKey {
  std::string type;
  uint64_t a = 0, b = 0, c = 0, d = 0;
  friend auto operator<=>(const WideKey&, const WideKey&) = default;
};
template <std::size_t NodeBytes>
using WideMap = velk::pmap::Map<WideKey, std::shared_ptr<int>, std::less<>, NodeBytes>;

std::vector<std::vector<std::pair<WideKey, std::shared_ptr<int>>>> spread_runs() {
  std::vector<std::shared_ptr<int>> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(std::make_shared<int>(i));
  std::mt19937_64 rng(5);
  std::vector<std::vector<std::pair<WideKey, std::shared_ptr<int>>>> runs(16);
  for (auto& run : runs) {
    std::map<WideKey, std::shared_ptr<int>> sorted;
    while (sorted.size() < 65536) sorted[WideKey{"E", rng() % 8, 0, rng(), 0}] = blocks[rng() % blocks.size()];
    run.assign(sorted.begin(), sorted.end());
  }
  return runs;
}

// At the default node size and at the memtable's.
template <std::size_t NodeBytes>
void BM_PmapMergeSpreadRunsUnderView(benchmark::State& state) {
  const auto runs = spread_runs();
  for (auto _ : state) {
    WideMap<NodeBytes> m;
    WideMap<NodeBytes> view;
    for (const auto& run : runs) {
      state.PauseTiming();
      auto copy = run;
      state.ResumeTiming();
      m.insert_sorted(std::move(copy), [](size_t, const std::shared_ptr<int>&) {});
      view = m;
    }
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK_TEMPLATE(BM_PmapMergeSpreadRunsUnderView, 1024)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_TEMPLATE(BM_PmapMergeSpreadRunsUnderView, 2048)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_TEMPLATE(BM_PmapMergeSpreadRunsUnderView, 4096)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StdMapMergeSpreadRuns(benchmark::State& state) {
  const auto runs = spread_runs();
  for (auto _ : state) {
    std::map<WideKey, std::shared_ptr<int>> m;
    for (const auto& run : runs) {
      for (const auto& [k, v] : run) m.insert_or_assign(k, v);
    }
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_StdMapMergeSpreadRuns)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
