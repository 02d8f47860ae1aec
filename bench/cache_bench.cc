// CacheSet get/insert from 8 threads against a mutex-guarded
// std::unordered_map of the same entries, and a retention pass over a
// registry of 100,000 keys.

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/cache/cache_set.h"

namespace velk {
namespace {

constexpr int kPaths = 4096;

const std::vector<std::string>& paths() {
  static const std::vector<std::string> p = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kPaths; ++i) v.push_back("bucket/ns/sst/level0/" + std::to_string(i) + "-nodes.parquet");
    return v;
  }();
  return p;
}

CacheSetBudgets budgets() {
  const uint64_t m = 256 << 20;
  return {m, m, m, m, m, m, m, m, m};
}

void BM_CacheSetGetInsert(benchmark::State& st) {
  static CacheSet* set = nullptr;
  if (st.thread_index() == 0) {
    set = new CacheSet(budgets());
    for (const auto& p : paths()) set->insert_object_bytes(p, Bytes("payload-bytes"));
  }
  uint64_t i = st.thread_index() * 7919;
  for (auto _ : st) {
    const std::string& p = paths()[i++ % kPaths];
    if (i % 10 == 0) set->insert_object_bytes(p, Bytes("payload-bytes"));
    else benchmark::DoNotOptimize(set->get_object_bytes(p));
  }
  if (st.thread_index() == 0) {
    delete set;
    set = nullptr;
  }
}
BENCHMARK(BM_CacheSetGetInsert)->Threads(8)->UseRealTime();

void BM_MutexMapGetInsert(benchmark::State& st) {
  static std::mutex mu;
  static std::unordered_map<std::string, Bytes>* map = nullptr;
  if (st.thread_index() == 0) {
    map = new std::unordered_map<std::string, Bytes>();
    for (const auto& p : paths()) (*map)[p] = Bytes("payload-bytes");
  }
  uint64_t i = st.thread_index() * 7919;
  for (auto _ : st) {
    const std::string& p = paths()[i++ % kPaths];
    std::lock_guard g(mu);
    if (i % 10 == 0) {
      (*map)[p] = Bytes("payload-bytes");
    } else {
      auto it = map->find(p);
      benchmark::DoNotOptimize(it == map->end() ? Bytes() : it->second);
    }
  }
  if (st.thread_index() == 0) {
    delete map;
    map = nullptr;
  }
}
BENCHMARK(BM_MutexMapGetInsert)->Threads(8)->UseRealTime();

// Retention of a namespace whose registry holds 100,000 keys, half of them
// stale; the set is refilled outside the timing.
void BM_RetainLivePaths100k(benchmark::State& st) {
  std::vector<std::string> live;
  for (int i = 0; i < 100000; i += 2) live.push_back("ns/sst/" + std::to_string(i));
  for (auto _ : st) {
    st.PauseTiming();
    CacheSet set(budgets());
    for (int i = 0; i < 100000; ++i) set.register_key(CacheKey::object_bytes("ns/sst/" + std::to_string(i)));
    std::vector<std::string> copy = live;
    st.ResumeTiming();
    set.retain_live_paths("ns/", std::move(copy));
    benchmark::DoNotOptimize(set.registered_key_count());
  }
}
BENCHMARK(BM_RetainLivePaths100k)->Unit(benchmark::kMillisecond);

// Baseline: building the same live set as a plain hash set.
void BM_BuildHashSet50k(benchmark::State& st) {
  std::vector<std::string> live;
  for (int i = 0; i < 100000; i += 2) live.push_back("ns/sst/" + std::to_string(i));
  for (auto _ : st) {
    std::unordered_map<std::string, int> s;
    for (const auto& p : live) s.emplace(p, 0);
    benchmark::DoNotOptimize(s.size());
  }
}
BENCHMARK(BM_BuildHashSet50k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk
