// Snapshot reads over the memtable, each beside a plain baseline run on the
// same data: a label scan of 1M nodes against walking a std::map of decoded
// nodes; a cached and an uncached point lookup against a std::map find; and a
// capture over a manifest of 10,000 tables against deep-copying that
// manifest.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "storage/store/memory_store.h"
#include "storage/snapshot/snapshot.h"
#include "storage/record/write_record.h"

namespace velk {
namespace {

constexpr size_t kNodes = 1 << 20;

NodeId nth(uint64_t i) { return NodeId(Uuid::from_u64_pair(i * 0x9E3779B97F4A7C15ull, i)); }

struct Data {
  MemtableMap memtable;
  std::map<NodeId, StoredNode> decoded;
  std::shared_ptr<ResolvedManifest> manifest = std::make_shared<ResolvedManifest>();
  std::shared_ptr<ResolvedManifest> big_manifest = std::make_shared<ResolvedManifest>();
  StoreHandle store{InMemoryStore::create(), "", "bench"};
  std::shared_ptr<MemtableIndexState> state = std::make_shared<MemtableIndexState>(1);
  EngineCaches caches{std::nullopt, nullptr, std::make_shared<NodeCache>(256u << 20)};

  Data() {
    manifest->manifest.label_dict = LabelDict::from_names({"Person"});
    for (uint64_t i = 0; i < kNodes; ++i) {
      PropertyMap props{{"age", Value::i64(static_cast<int64_t>(i % 100))}, {"name", Value::str("person")}};
      auto payload = NodeWriteRecord{props, 1, {0}}.to_json();
      memtable.insert(MemKey::node(nth(i)), i + 1, *payload);
      decoded.emplace(nth(i), StoredNode{nth(i), {"Person"}, std::move(props), i + 1, 1});
    }
    big_manifest->manifest = manifest->manifest;
    for (uint64_t i = 0; i < 10000; ++i) {
      SstDescriptor d;
      d.kind = i % 2 ? SstKind::EdgesFwd : SstKind::Nodes;
      d.scope = i % 2 ? "KNOWS" : "Person";
      d.path = "sst/level1/" + std::to_string(i) + "-nodes.parquet";
      d.row_count = 1000;
      big_manifest->manifest.ssts.push_back(std::move(d));
    }
    big_manifest->sst_index = std::make_shared<const SstIndex>(SstIndex::build(big_manifest->manifest));
  }

  SnapshotSource source(const std::shared_ptr<ResolvedManifest>& m) const {
    SnapshotSource s;
    s.store = &store;
    s.manifest_state = m;
    s.memtable_map = &memtable;
    s.memtable = state;
    s.caches = &caches;
    return s;
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_ScanLabel1M(benchmark::State& st) {
  Data& d = data();
  for (auto _ : st) {
    Snapshot s = Snapshot::capture(d.source(d.manifest));
    auto r = s.scan_label("Person");
    if (!r || r->size() != kNodes) st.SkipWithError("scan failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * kNodes);
}
BENCHMARK(BM_ScanLabel1M)->Unit(benchmark::kMillisecond);

void BM_Baseline_StdMapCopyAll1M(benchmark::State& st) {
  Data& d = data();
  for (auto _ : st) {
    std::vector<StoredNode> out;
    for (const auto& [id, node] : d.decoded) {
      if (node.has_label("Person")) out.push_back(node);
    }
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations() * kNodes);
}
BENCHMARK(BM_Baseline_StdMapCopyAll1M)->Unit(benchmark::kMillisecond);

void BM_LookupNodeHot(benchmark::State& st) {
  Data& d = data();
  Snapshot s = Snapshot::capture(d.source(d.manifest));
  const NodeId hot = nth(12345);
  (void)s.lookup_node("Person", hot);
  for (auto _ : st) {
    auto r = s.lookup_node("Person", hot);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LookupNodeHot);

void BM_LookupNodeCold(benchmark::State& st) {
  Data& d = data();
  Snapshot s = Snapshot::capture(d.source(d.manifest));
  uint64_t i = 0;
  for (auto _ : st) {
    // Ids never asked before in this run miss both cache levels.
    auto r = s.lookup_node("Person", nth(i++ % kNodes));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LookupNodeCold)->Iterations(200000);

void BM_Baseline_StdMapFind(benchmark::State& st) {
  Data& d = data();
  uint64_t i = 0;
  for (auto _ : st) {
    auto it = d.decoded.find(nth(i++ % kNodes));
    StoredNode copy = it->second;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Baseline_StdMapFind);

void BM_Capture10kTables(benchmark::State& st) {
  Data& d = data();
  for (auto _ : st) {
    Snapshot s = Snapshot::capture(d.source(d.big_manifest));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Capture10kTables);

void BM_Baseline_DeepCopyManifest10kTables(benchmark::State& st) {
  Data& d = data();
  for (auto _ : st) {
    Manifest copy = d.big_manifest->manifest;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Baseline_DeepCopyManifest10kTables)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velk
