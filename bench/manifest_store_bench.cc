// Manifest store hot paths.
// - Pointer resolution in a namespace whose history holds N pointer objects
//   (the listing grows with history), on the in-memory store. Baseline: the
//   bare listing of the same pointer prefix.
// - Candidate tables for one key among 1,000 tables of one label (goal: about
//   a microsecond). Baseline: a linear scan of the 1,000 descriptors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "storage/manifest_store/manifest_store.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"

namespace {

using namespace velk;

StoreHandle namespace_with_history(std::uint64_t pointers) {
  StoreHandle h{InMemoryStore::create(), "", "ns"};
  Manifest m = manifest::initial_manifest(Uuid::new_v7());
  for (std::uint64_t v = 0; v < pointers; ++v) {
    m.version = v;
    ManifestPointer p{v, 0, paths::manifest_body(h, v).as_str()};
    // Only bodies near the top are ever read; the pointers are what grows.
    if (v + 2 >= pointers) (void)h.store->put(paths::manifest_body(h, v), Bytes(*m.to_json()));
    (void)h.store->put(paths::manifest_pointer(h, v), Bytes(p.to_json()));
  }
  return h;
}

void BM_ResolvePointer(benchmark::State& state) {
  StoreHandle h = namespace_with_history(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto r = manifest::resolve_pointer(h);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolvePointer)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ListPointersBaseline(benchmark::State& state) {
  StoreHandle h = namespace_with_history(static_cast<std::uint64_t>(state.range(0)));
  const ObjectPath prefix = paths::join(h, {"manifest", "pointer"});
  for (auto _ : state) {
    auto listed = h.store->list(prefix);
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListPointersBaseline)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

SstKey random_key(std::mt19937_64& rng) {
  SstKey k;
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  return k;
}

// 1,000 tables of one label in three shapes: 0 = compacted (8 overlapping
// level-0 tables, then disjoint levels 1..3), 1 = all in level 0 with narrow
// random ranges, 2 = all in level 0 with wide overlapping ranges.
std::vector<SstDescriptor> thousand_tables(int shape) {
  std::mt19937_64 rng(7);
  std::vector<SstDescriptor> out;
  for (int i = 0; i < 1000; ++i) {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.scope = "Person";
    SstKey a = random_key(rng), b = random_key(rng);
    if (shape == 0) {
      if (i < 8) {
        d.level = 0;
      } else {
        // Split the key space of each level into disjoint slices.
        const int level = 1 + (i - 8) % 3;
        const int slot = (i - 8) / 3;
        d.level = static_cast<std::uint32_t>(level);
        a.fill(0);
        b.fill(0xff);
        a[0] = b[0] = static_cast<std::uint8_t>(slot);
        a[1] = 0;
        b[1] = 0xff;
      }
    } else if (shape == 1) {
      b = a;
      b[1] = static_cast<std::uint8_t>(std::min(0xff, a[1] + 2));
    }
    if (b < a) std::swap(a, b);
    d.min_key = a;
    d.max_key = b;
    out.push_back(std::move(d));
  }
  return out;
}

void BM_CandidateSsts(benchmark::State& state) {
  const auto ssts = thousand_tables(static_cast<int>(state.range(0)));
  const SstIndex index = SstIndex::build(ssts);
  std::mt19937_64 rng(11);
  std::vector<SstKey> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back(random_key(rng));
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    auto c = manifest::candidate_ssts_for_key(index, SstKind::Nodes, "Person", keys[i++ & 1023]);
    found += c.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["candidates"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CandidateSsts)->Arg(0)->Arg(1)->Arg(2);

void BM_CandidateSstsLinearScanBaseline(benchmark::State& state) {
  const auto ssts = thousand_tables(static_cast<int>(state.range(0)));
  std::mt19937_64 rng(11);
  std::vector<SstKey> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back(random_key(rng));
  std::size_t i = 0;
  for (auto _ : state) {
    const SstKey& k = keys[i++ & 1023];
    std::vector<std::size_t> out;
    for (std::size_t p = 0; p < ssts.size(); ++p)
      if (ssts[p].kind == SstKind::Nodes && ssts[p].scope == "Person" && ssts[p].min_key <= k && k <= ssts[p].max_key)
        out.push_back(p);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CandidateSstsLinearScanBaseline)->Arg(0)->Arg(1)->Arg(2);

void BM_BuildSstIndex(benchmark::State& state) {
  const auto ssts = thousand_tables(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(SstIndex::build(ssts));
}
BENCHMARK(BM_BuildSstIndex)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
