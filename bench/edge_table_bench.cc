// Edge table writer: edges per second and peak memory over 10M power-law
// edges, beside filling a plain C++ adjacency list (vectors) with the same
// edges in the same run.
//
// Edge reads of a snapshot over 261,788 edges of one type, each beside a
// plain adjacency list (vectors) of the same edges: the out-edges of a hub of
// 50,000 partners and a 2-hop expansion from a node of 2,000 partners,
// through the paged edge tables, the cached CSR adjacency and the memtable
// (unflushed); then the adjacency build with its bytes per edge, and the
// first read after a commit, which builds the adjacency again.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "peak_rss.h"
#include "storage/manifest_store/sst_index.h"
#include "storage/record/write_record.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/adjacency_cache.h"
#include "storage/sst/edges/csr_adjacency.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/store/memory_store.h"

namespace velk {
namespace {

constexpr uint64_t kEdges = 10'000'000;

// Keys in ascending order with Pareto-distributed degrees (alpha 1.2, capped
// at 200000), partners random and ascending within a key. Deterministic, and
// generated on the fly so that the edges themselves take no memory.
class PowerLawEdges {
 public:
  explicit PowerLawEdges(uint64_t total) : total_(total), rng_(12345) { next_key(); }

  bool next(EdgeKey& key, EdgeKey& partner) {
    if (emitted_ == total_) return false;
    while (at_ == partners_.size()) next_key();
    key = key_;
    std::memcpy(partner.data(), &partners_[at_].first, 8);
    std::memcpy(partner.data() + 8, &partners_[at_].second, 8);
    ++at_;
    ++emitted_;
    return true;
  }
  uint64_t keys() const { return key_index_; }

 private:
  void next_key() {
    ++key_index_;
    for (int i = 0; i < 8; ++i) key_[i] = static_cast<uint8_t>(key_index_ >> (56 - 8 * i));
    std::uniform_real_distribution<double> u(1e-9, 1.0);
    const double d = std::min(200000.0, std::floor(std::pow(u(rng_), -1.0 / 1.2)));
    const uint64_t degree = std::min<uint64_t>(static_cast<uint64_t>(d), total_ - emitted_);
    partners_.resize(degree);
    // Big-endian first halves keep the byte order of the ids ascending.
    for (auto& p : partners_) p = {__builtin_bswap64(rng_() | 1), rng_()};
    std::sort(partners_.begin(), partners_.end(), [](const auto& a, const auto& b) {
      return std::make_pair(__builtin_bswap64(a.first), a.second) < std::make_pair(__builtin_bswap64(b.first), b.second);
    });
    at_ = 0;
  }

  uint64_t total_;
  std::mt19937_64 rng_;
  uint64_t emitted_ = 0;
  uint64_t key_index_ = 0;
  EdgeKey key_{};
  std::vector<std::pair<uint64_t, uint64_t>> partners_;
  size_t at_ = 0;
};

using bench::current_rss_mib;
using bench::peak_rss_mib;
using bench::reset_peak_rss;

void BM_EdgeSstWriter(benchmark::State& state) {
  const auto direction = state.range(0) == 0 ? EdgeSstDirection::Forward : EdgeSstDirection::Inverse;
  uint64_t size = 0, keys = 0;
  double peak = 0, base = 0;
  for (auto _ : state) {
    base = current_rss_mib();
    reset_peak_rss();
    PowerLawEdges gen(kEdges);
    EdgeSstWriterOptions o;
    o.edge_type = "LINKS";
    o.direction = direction;
    o.expected_keys = 2'000'000;
    auto w = EdgeSstWriter::create(o);
    EdgeSstRecord r;
    while (gen.next(r.key, r.partner)) {
      r.lsn += 1;
      if (!w.push_edge(r)) state.SkipWithError("push failed");
    }
    auto out = std::move(w).finish();
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    size = out->size;
    keys = gen.keys();
    peak = peak_rss_mib();
  }
  state.counters["edges_per_s"] = benchmark::Counter(double(kEdges) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["table_mib"] = double(size) / (1 << 20);
  state.counters["keys"] = double(keys);
  state.counters["peak_rss_over_start_mib"] = peak - base;
}
BENCHMARK(BM_EdgeSstWriter)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Baseline: the same edges into a vector-of-vectors adjacency list in memory.
void BM_VectorAdjacencyBaseline(benchmark::State& state) {
  double peak = 0, base = 0;
  for (auto _ : state) {
    base = current_rss_mib();
    reset_peak_rss();
    PowerLawEdges gen(kEdges);
    std::vector<EdgeKey> keys;
    std::vector<std::vector<std::pair<EdgeKey, uint64_t>>> adjacency;
    EdgeKey k, p;
    uint64_t lsn = 0;
    while (gen.next(k, p)) {
      if (keys.empty() || keys.back() != k) {
        keys.push_back(k);
        adjacency.emplace_back();
      }
      adjacency.back().emplace_back(p, ++lsn);
    }
    benchmark::DoNotOptimize(adjacency.data());
    peak = peak_rss_mib();
  }
  state.counters["edges_per_s"] = benchmark::Counter(double(kEdges) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_over_start_mib"] = peak - base;
}
BENCHMARK(BM_VectorAdjacencyBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- reads ----

constexpr uint64_t kNodes = 20000;
constexpr uint64_t kHubDegree = 50000;
constexpr uint64_t kTwoHopDegree = 2000;

// Ids in index order, so table keys follow node indexes.
NodeId nth(uint64_t i) { return NodeId(Uuid::from_u64_pair(i, 0)); }

struct Graph {
  // out[i]: partner indexes of node i, ascending; node 0 is the hub, node 1
  // the 2-hop start, the others draw 1 to 20 partners.
  std::vector<std::vector<uint64_t>> out;
  uint64_t edges = 0;

  Graph() {
    std::mt19937_64 rng(7);
    out.resize(kNodes);
    auto fill = [&](uint64_t node, uint64_t degree, uint64_t range) {
      std::vector<uint64_t>& p = out[node];
      for (uint64_t k = 0; k < degree; ++k) p.push_back(k * range / degree);
    };
    fill(0, kHubDegree, uint64_t{1} << 40);
    fill(1, kTwoHopDegree, kNodes);
    for (uint64_t i = 2; i < kNodes; ++i) {
      const uint64_t d = 1 + rng() % 20;
      for (uint64_t k = 0; k < d; ++k) out[i].push_back(rng() % kNodes);
      std::sort(out[i].begin(), out[i].end());
      out[i].erase(std::unique(out[i].begin(), out[i].end()), out[i].end());
    }
    for (const auto& p : out) edges += p.size();
  }
};

const Graph& graph() {
  static const Graph g;
  return g;
}

struct Setup {
  StoreHandle store{InMemoryStore::create(), "", "bench"};
  std::shared_ptr<ResolvedManifest> tables = std::make_shared<ResolvedManifest>();
  std::shared_ptr<ResolvedManifest> empty = std::make_shared<ResolvedManifest>();
  MemtableMap no_memtable;
  MemtableMap memtable;
  std::shared_ptr<MemtableIndexState> state = std::make_shared<MemtableIndexState>(1);
  EngineCaches plain{std::nullopt, nullptr, nullptr};
  EngineCaches with_adjacency{std::nullopt, std::make_shared<AdjacencyCache>(uint64_t{1} << 30), nullptr};

  Setup() {
    const Graph& g = graph();
    EdgeSstWriterOptions o;
    o.edge_type = "R";
    o.expected_keys = kNodes;
    auto w = EdgeSstWriter::create(std::move(o));
    const SharedBytes payload = *encode_edge_write_record(PropertyMap{}, 1);
    uint64_t lsn = 0;
    for (uint64_t i = 0; i < kNodes; ++i) {
      for (uint64_t p : g.out[i]) {
        EdgeSstRecord r;
        r.key = nth(i).bytes();
        r.partner = (i == 0 ? NodeId(Uuid::from_u64_pair(p, 1)) : nth(p)).bytes();
        r.lsn = ++lsn;
        if (!w.push_edge(r)) std::abort();
        memtable.insert(MemKey::edge("R", NodeId(r.key), NodeId(r.partner)), lsn, payload);
      }
    }
    auto out = std::move(w).finish();
    if (!out) std::abort();
    std::string bytes = out->header;
    for (SpoolFile& f : out->files) {
      std::string part(f.len(), '\0');
      if (!f.read_at(0, std::span(reinterpret_cast<uint8_t*>(part.data()), part.size()))) std::abort();
      bytes += part;
    }
    if (!store.store->put(ObjectPath::from_text("bench/sst/level1/r.fwd"), Bytes(bytes))) std::abort();
    SstDescriptor d;
    d.kind = SstKind::EdgesFwd;
    d.scope = "R";
    d.path = "sst/level1/r.fwd";
    d.size_bytes = bytes.size();
    d.row_count = out->edge_count;
    d.min_key = out->min_key;
    d.max_key = out->max_key;
    d.max_lsn = out->max_lsn;
    tables->manifest.ssts.push_back(d);
    tables->manifest.version = 1;
    tables->sst_index = std::make_shared<const SstIndex>(SstIndex::build(tables->manifest));
    empty->sst_index = std::make_shared<const SstIndex>(SstIndex::build(empty->manifest));
  }

  Snapshot snapshot(const std::shared_ptr<ResolvedManifest>& m, const MemtableMap& mem, const EngineCaches& c) const {
    SnapshotSource s;
    s.store = &store;
    s.manifest_state = m;
    s.memtable_map = &mem;
    s.caches = &c;
    return Snapshot::capture(s);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

enum class Path { Tables, Csr, Memtable };

Snapshot snapshot_for(Path path) {
  Setup& s = setup();
  switch (path) {
    case Path::Tables:
      ::unsetenv("VELKDB_ADJACENCY");
      return s.snapshot(s.tables, s.no_memtable, s.plain);
    case Path::Csr:
      ::setenv("VELKDB_ADJACENCY", "1", 1);
      return s.snapshot(s.tables, s.no_memtable, s.with_adjacency);
    case Path::Memtable:
      ::unsetenv("VELKDB_ADJACENCY");
      return s.snapshot(s.empty, s.memtable, s.plain);
  }
  std::abort();
}

void hub_out_edges(benchmark::State& state, Path path) {
  Snapshot snap = snapshot_for(path);
  for (auto _ : state) {
    auto r = snap.out_edges("R", nth(0));
    if (!r || r->size() != kHubDegree) state.SkipWithError("wrong hub degree");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kHubDegree);
  ::unsetenv("VELKDB_ADJACENCY");
}

void two_hop(benchmark::State& state, Path path) {
  Snapshot snap = snapshot_for(path);
  uint64_t reached = 0;
  for (auto _ : state) {
    reached = 0;
    auto first = snap.out_edges("R", nth(1));
    if (!first) state.SkipWithError(first.error().to_string().c_str());
    for (const EdgeRecord& e : *first) {
      auto second = snap.out_edges("R", e.dst);
      if (!second) state.SkipWithError(second.error().to_string().c_str());
      reached += second->size();
    }
  }
  state.SetItemsProcessed(state.iterations() * reached);
  ::unsetenv("VELKDB_ADJACENCY");
}

void BM_HubOutEdges_Tables(benchmark::State& s) { hub_out_edges(s, Path::Tables); }
void BM_HubOutEdges_Csr(benchmark::State& s) { hub_out_edges(s, Path::Csr); }
void BM_HubOutEdges_Memtable(benchmark::State& s) { hub_out_edges(s, Path::Memtable); }
void BM_TwoHop_Tables(benchmark::State& s) { two_hop(s, Path::Tables); }
void BM_TwoHop_Csr(benchmark::State& s) { two_hop(s, Path::Csr); }
void BM_TwoHop_Memtable(benchmark::State& s) { two_hop(s, Path::Memtable); }

// Baselines: the same answers from vectors of partner ids.
std::vector<std::vector<NodeId>> plain_lists() {
  const Graph& g = graph();
  std::vector<std::vector<NodeId>> lists(kNodes);
  for (uint64_t i = 0; i < kNodes; ++i) {
    for (uint64_t p : g.out[i]) lists[i].push_back(i == 0 ? NodeId(Uuid::from_u64_pair(p, 1)) : nth(p));
  }
  return lists;
}

void BM_HubOutEdges_PlainLists(benchmark::State& state) {
  const auto lists = plain_lists();
  for (auto _ : state) {
    std::vector<NodeId> r = lists[0];
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kHubDegree);
}

void BM_TwoHop_PlainLists(benchmark::State& state) {
  const auto lists = plain_lists();
  uint64_t reached = 0;
  for (auto _ : state) {
    reached = 0;
    std::vector<NodeId> first = lists[1];
    benchmark::DoNotOptimize(first);
    // The list's position stands for the partner's id.
    for (uint64_t p : graph().out[1]) {
      std::vector<NodeId> second = lists[p];
      reached += second.size();
      benchmark::DoNotOptimize(second);
    }
  }
  state.SetItemsProcessed(state.iterations() * reached);
}

void BM_AdjacencyBuild(benchmark::State& state) {
  Snapshot snap = snapshot_for(Path::Tables);
  uint64_t charge = 0;
  for (auto _ : state) {
    auto a = adjacency::build_adjacency(snap, "R", EdgeDirection::Outgoing);
    if (!a) state.SkipWithError(a.error().to_string().c_str());
    charge = AdjacencyCache::charge(AdjacencyKey::of(snap, "R", EdgeDirection::Outgoing), *a);
    benchmark::DoNotOptimize(a);
  }
  state.counters["edges"] = static_cast<double>(graph().edges);
  state.counters["bytes_per_edge"] = static_cast<double>(charge) / static_cast<double>(graph().edges);
  state.SetItemsProcessed(state.iterations() * graph().edges);
}

// Each iteration is a new manifest version: the first read misses and builds.
void BM_FirstReadAfterCommit_Csr(benchmark::State& state) {
  Setup& s = setup();
  ::setenv("VELKDB_ADJACENCY", "1", 1);
  EngineCaches caches{std::nullopt, std::make_shared<AdjacencyCache>(uint64_t{1} << 30), nullptr};
  uint64_t version = 100;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_shared<ResolvedManifest>(*s.tables);
    m->manifest.version = ++version;
    Snapshot snap = s.snapshot(m, s.no_memtable, caches);
    state.ResumeTiming();
    auto r = snap.out_edges("R", nth(1));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  ::unsetenv("VELKDB_ADJACENCY");
}

BENCHMARK(BM_HubOutEdges_PlainLists);
BENCHMARK(BM_HubOutEdges_Memtable);
BENCHMARK(BM_HubOutEdges_Tables);
BENCHMARK(BM_HubOutEdges_Csr);
BENCHMARK(BM_TwoHop_PlainLists);
BENCHMARK(BM_TwoHop_Memtable);
BENCHMARK(BM_TwoHop_Tables);
BENCHMARK(BM_TwoHop_Csr);
BENCHMARK(BM_AdjacencyBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstReadAfterCommit_Csr)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk
