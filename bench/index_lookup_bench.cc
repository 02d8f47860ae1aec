// Lookups through index sidecars against the routes that answer without
// them, in the same run.
//
// Edge points: 10,000 batched (source, destination) lookups, nine in ten of
// them hits, over one forward table of 200,000 edges with a declared and an
// overflow property: through the table's edge-point sidecar, and through the
// table itself (the same bytes, listed without the sidecar name). Each
// iteration takes a fresh snapshot, so neither route keeps an opened reader.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/manifest_store/sst_index.h"
#include "storage/snapshot/snapshot.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/store/memory_store.h"

namespace velk {
namespace {

// ---- edge points ----

constexpr uint64_t kEdgeSources = 20'000;
constexpr uint64_t kEdgesPerSource = 10;
constexpr size_t kEdgePointKeys = 10'000;

NodeId edge_node(uint64_t n) { return NodeId(Uuid::from_u64_pair(n * 0x9e3779b97f4a7c15ull, n)); }

std::string spooled(std::vector<SpoolFile>& files) {
  std::string out;
  for (SpoolFile& f : files) {
    std::string part(f.len(), '\0');
    if (!f.read_at(0, std::span(reinterpret_cast<uint8_t*>(part.data()), part.size()))) std::abort();
    out += part;
  }
  return out;
}

struct EdgePointSetup {
  StoreHandle store{InMemoryStore::create(), "", "bench"};
  std::shared_ptr<ResolvedManifest> with_sidecar = std::make_shared<ResolvedManifest>();
  std::shared_ptr<ResolvedManifest> table_only = std::make_shared<ResolvedManifest>();
  MemtableMap memtable;
  EngineCaches caches{std::nullopt, nullptr, nullptr};
  std::vector<EdgePointKey> keys;

  EdgePointSetup() {
    // Edges in table order: sources ascending, partners ascending.
    std::vector<std::pair<NodeId, std::vector<NodeId>>> edges;
    std::mt19937_64 rng(7);
    for (uint64_t s = 0; s < kEdgeSources; ++s) {
      std::vector<NodeId> partners;
      for (uint64_t i = 0; i < kEdgesPerSource; ++i) partners.push_back(edge_node(rng() % (kEdgeSources * 4)));
      std::sort(partners.begin(), partners.end());
      partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
      edges.emplace_back(edge_node(s), std::move(partners));
    }
    std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    EdgeSstWriterOptions o;
    o.edge_type = "R";
    o.property_names = {"w"};
    o.expected_keys = kEdgeSources;
    auto w = EdgeSstWriter::create(std::move(o));
    uint64_t lsn = 0;
    for (const auto& [src, partners] : edges) {
      for (const NodeId& dst : partners) {
        EdgeSstRecord r;
        r.key = src.bytes();
        r.partner = dst.bytes();
        r.lsn = ++lsn;
        r.property_values = {std::to_string(lsn % 1000)};
        r.overflow_json = "{\"note\":\"n" + std::to_string(lsn % 97) + "\"}";
        if (!w.push_edge(r)) std::abort();
      }
    }
    auto out = std::move(w).finish();
    if (!out || !out->edge_point_sidecar) std::abort();
    const std::string table = out->header + spooled(out->files);
    SpooledObject side = std::move(*out->edge_point_sidecar).into_object();
    const std::string sidecar = spooled(side.files);
    for (const char* path : {"bench/sst/level1/r.ep.csr", "bench/sst/level1/r.fwd"}) {
      if (!store.store->put(ObjectPath::from_text(path), Bytes(table))) std::abort();
    }
    if (!store.store->put(ObjectPath::from_text("bench/sst/level1/r.epidx"), Bytes(sidecar))) std::abort();

    SstDescriptor d;
    d.kind = SstKind::EdgesFwd;
    d.scope = "R";
    d.size_bytes = table.size();
    d.row_count = out->edge_count;
    d.min_key = out->min_key;
    d.max_key = out->max_key;
    d.max_lsn = out->max_lsn;
    for (auto& [m, path] : {std::pair{with_sidecar, "sst/level1/r.ep.csr"}, std::pair{table_only, "sst/level1/r.fwd"}}) {
      d.path = path;
      m->manifest.ssts = {d};
      m->manifest.version = 1;
      m->manifest.schema.edge_types["R"] =
          EdgeTypeDef{"R", "", "", {PropertyDef{"w", DataTypeKind::Int64, true, false, false}}};
      m->sst_index = std::make_shared<const SstIndex>(SstIndex::build(m->manifest));
    }
    while (keys.size() < kEdgePointKeys) {
      const auto& [src, partners] = edges[rng() % edges.size()];
      keys.push_back({src, rng() % 10 == 0 ? edge_node(kEdgeSources * 8 + rng() % 1000) : partners[rng() % partners.size()]});
    }
  }

  Snapshot snapshot(const std::shared_ptr<ResolvedManifest>& m) const {
    SnapshotSource s;
    s.store = &store;
    s.manifest_state = m;
    s.memtable_map = &memtable;
    s.caches = &caches;
    return Snapshot::capture(s);
  }
};

EdgePointSetup& edge_point_setup() {
  static EdgePointSetup s;
  return s;
}

void run_edge_points(benchmark::State& state, bool sidecar) {
  EdgePointSetup& s = edge_point_setup();
  const bool with_properties = state.range(0) != 0;
  size_t found = 0;
  for (auto _ : state) {
    const Snapshot snap = s.snapshot(sidecar ? s.with_sidecar : s.table_only);
    auto r = snap.batch_edge_point_lookup_via_sst("R", s.keys, with_properties);
    if (!r) std::abort();
    found = 0;
    for (const auto& e : *r) found += e.has_value();
    benchmark::DoNotOptimize(r);
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.keys.size()));
}

void BM_EdgePointLookup_Sidecar(benchmark::State& state) { run_edge_points(state, true); }
void BM_EdgePointLookup_Table(benchmark::State& state) { run_edge_points(state, false); }

BENCHMARK(BM_EdgePointLookup_Sidecar)->ArgName("props")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgePointLookup_Table)->ArgName("props")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk
