// Index builds and lookups.
//
// BM_SortAndBuild: 1M random 20-byte keys pushed through the external sorter
// (a budget small enough to spill) and the spooled paged-index builder,
// against std::sort of the same records in memory (BM_StdSortBaseline). The
// peak_rss_mib counter is the growth of the process's peak resident set
// during one run (reset before it through /proc/self/clear_refs).
//
// BM_LookupBatch: lookup_batch of 10,000 random present keys against a node
// locator of 10^7 entries held by an in-memory range source, with the
// requests, bytes and time per key; BM_SortedVectorBaseline looks the same
// keys up by binary search in a sorted vector.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "peak_rss.h"
#include "storage/index/node_locator_sidecar.h"
#include "storage/index/paged_index_builder.h"
#include "storage/index/paged_index_reader.h"
#include "storage/index/secondary_index_sorter.h"
#include "storage/store/testing/range_sources.h"

namespace {

using namespace velk;

constexpr size_t kBuildKeys = 1000000;
constexpr uint64_t kSortBudget = 8u << 20;

std::vector<ScratchRecord> random_records(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<ScratchRecord> out(n);
  for (auto& r : out) {
    r.key.resize(20);
    for (auto& c : r.key) c = static_cast<char>(rng());
    for (auto& b : r.id) b = static_cast<uint8_t>(rng());
  }
  return out;
}

const std::vector<ScratchRecord>& build_records() {
  static const std::vector<ScratchRecord> records = random_records(kBuildKeys);
  return records;
}

using bench::reset_peak_rss;
using bench::status_mib;

void BM_SortAndBuild(benchmark::State& state) {
  const auto& records = build_records();
  double peak_mib = 0;
  for (auto _ : state) {
    reset_peak_rss();
    const double before = status_mib("VmRSS:");
    SecondaryIndexSorter sorter(kSortBudget);
    for (const auto& r : records)
      if (!sorter.push(0, r.key, r.id)) state.SkipWithError("push failed");
    auto stream = std::move(sorter).finish();
    if (!stream) state.SkipWithError("finish failed");
    PagedIndexBuilder builder(PagedIndexKind::Unique);
    std::string_view value;
    for (;;) {
      auto rec = stream->next();
      if (!rec || !*rec) break;
      value = std::string_view(reinterpret_cast<const char*>((*rec)->id.data()), 16);
      if (!builder.push_inline_value((*rec)->key, value)) state.SkipWithError("push_inline_value failed");
    }
    stream->release();
    auto built = std::move(builder).finish_spooled();
    if (!built || built->entry_count != records.size()) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(built->total_size);
    peak_mib = std::max(peak_mib, status_mib("VmHWM:") - before);
  }
  state.counters["peak_rss_mib"] = peak_mib;
  state.counters["budget_mib"] = double(kSortBudget) / (1 << 20);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(records.size()));
}
BENCHMARK(BM_SortAndBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StdSortBaseline(benchmark::State& state) {
  const auto& records = build_records();
  double peak_mib = 0;
  for (auto _ : state) {
    reset_peak_rss();
    const double before = status_mib("VmRSS:");
    std::vector<ScratchRecord> copy = records;
    std::sort(copy.begin(), copy.end(),
              [](const ScratchRecord& a, const ScratchRecord& b) { return compare_scratch_records(a, b) < 0; });
    benchmark::DoNotOptimize(copy.data());
    peak_mib = std::max(peak_mib, status_mib("VmHWM:") - before);
  }
  state.counters["peak_rss_mib"] = peak_mib;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(records.size()));
}
BENCHMARK(BM_StdSortBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr uint32_t kLookupEntries = 10000000;
constexpr size_t kLookupKeys = 10000;

std::string locator_key(uint32_t i) {
  // Spread ids so that consecutive rows are not neighbours in key order.
  const uint64_t h = uint64_t(i) * 0x9E3779B97F4A7C15ull;
  std::string k(16, '\0');
  for (int b = 0; b < 8; ++b) k[b] = static_cast<char>(h >> (56 - 8 * b));
  for (int b = 0; b < 4; ++b) k[12 + b] = static_cast<char>(i >> (24 - 8 * b));
  return k;
}

struct LookupFixture {
  std::vector<std::string> sorted_keys;
  std::string object;
  std::vector<std::string> batch;

  LookupFixture() {
    sorted_keys.reserve(kLookupEntries);
    for (uint32_t i = 0; i < kLookupEntries; ++i) sorted_keys.push_back(locator_key(i));
    std::sort(sorted_keys.begin(), sorted_keys.end());
    // The lookups read the object from memory: keep every page there.
    InMemoryPagedIndexBuilder b(PagedIndexKind::NodeLocator, UINT64_MAX);
    IndexNodeKey id;
    for (uint32_t i = 0; i < kLookupEntries; ++i) {
      std::memcpy(id.data(), sorted_keys[i].data(), 16);
      if (!b.push_locator(id, i)) std::abort();
    }
    auto parts = std::move(b).finish_parts();
    if (!parts) std::abort();
    object = std::move(parts->first.bytes);
    std::mt19937 rng(5);
    for (size_t i = 0; i < kLookupKeys; ++i) batch.push_back(sorted_keys[rng() % kLookupEntries]);
  }
};

const LookupFixture& lookup_fixture() {
  static const LookupFixture f;
  return f;
}

void BM_LookupBatch(benchmark::State& state) {
  const auto& f = lookup_fixture();
  velk::testing::MemoryRangeSource src(f.object);
  src.keep_log = false;
  PagedIndexReader reader(src, 0, PagedIndexKind::NodeLocator);
  uint64_t found = 0;
  for (auto _ : state) {
    auto r = reader.lookup_batch(f.batch, std::nullopt);
    if (!r) state.SkipWithError("lookup failed");
    found = r->values.size();
  }
  const double runs = double(state.iterations());
  state.counters["requests_per_batch"] = double(src.requests()) / runs;
  state.counters["bytes_per_key"] = double(src.range_read_bytes()) / runs / double(f.batch.size());
  state.counters["found"] = double(found);
  state.counters["per_key"] = benchmark::Counter(double(f.batch.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.batch.size()));
}
BENCHMARK(BM_LookupBatch)->Unit(benchmark::kMillisecond);

void BM_SortedVectorBaseline(benchmark::State& state) {
  const auto& f = lookup_fixture();
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& k : f.batch) hits += std::binary_search(f.sorted_keys.begin(), f.sorted_keys.end(), k);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["per_key"] = benchmark::Counter(double(f.batch.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.batch.size()));
}
BENCHMARK(BM_SortedVectorBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
