// Vector base objects over 100k x 128 floats from 1,000 seeded isotropic
// Gaussian clusters: build time and peak memory against spooling the same
// rows alone (the I/O floor), object size, and per ef recall@10 against an
// exact top-10 computed here with queries per second against a plain
// brute-force loop over the same floats. Then beam search over a 32-nearest-
// neighbour graph of the same data at ef 128 against the same loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "peak_rss.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/vector_graph.h"
#include "storage/search/vector/vector_v5_builder.h"
#include "storage/search/vector/vector_v5_search.h"
#include "storage/store/testing/range_sources.h"

namespace velk {
namespace {

constexpr size_t kRows = 100000;
constexpr size_t kDim = 128;
constexpr size_t kClusters = 1000;
constexpr size_t kQueries = 200;
constexpr size_t kTop = 10;
// Cluster spread around centres drawn from N(0, 1) per component.
constexpr float kSpread = 0.15f;

using bench::reset_peak_rss;
using bench::status_mib;

NodeId id_of(size_t i) {
  Uuid::Bytes b{};
  b[0] = 1;
  for (int k = 0; k < 8; ++k) b[15 - k] = static_cast<uint8_t>(uint64_t{i} >> (8 * k));
  return NodeId(b);
}

struct Data {
  std::vector<std::vector<float>> rows;
  std::vector<uint32_t> cluster;
  std::vector<std::vector<float>> centres;
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<uint32_t>> truth;  // exact top-10 row numbers per query
};

std::vector<uint32_t> brute_top(const Data& d, const std::vector<float>& q) {
  std::vector<std::pair<float, uint32_t>> all(d.rows.size());
  for (size_t r = 0; r < d.rows.size(); ++r) {
    float s = 0;
    for (size_t i = 0; i < kDim; ++i) {
      const float x = q[i] - d.rows[r][i];
      s += x * x;
    }
    all[r] = {s, static_cast<uint32_t>(r)};
  }
  std::partial_sort(all.begin(), all.begin() + kTop, all.end());
  std::vector<uint32_t> out;
  for (size_t i = 0; i < kTop; ++i) out.push_back(all[i].second);
  return out;
}

const Data& data() {
  static Data d = [] {
    Data d;
    std::mt19937_64 rng(42);
    std::normal_distribution<float> g(0.0f, 1.0f);
    d.centres.assign(kClusters, std::vector<float>(kDim));
    for (auto& c : d.centres) {
      for (auto& x : c) x = g(rng);
    }
    for (size_t r = 0; r < kRows; ++r) {
      const uint32_t c = static_cast<uint32_t>(rng() % kClusters);
      std::vector<float> v(kDim);
      for (size_t i = 0; i < kDim; ++i) v[i] = d.centres[c][i] + kSpread * g(rng);
      d.rows.push_back(std::move(v));
      d.cluster.push_back(c);
    }
    for (size_t qi = 0; qi < kQueries; ++qi) {
      const uint32_t c = static_cast<uint32_t>(rng() % kClusters);
      std::vector<float> q(kDim);
      for (size_t i = 0; i < kDim; ++i) q[i] = d.centres[c][i] + kSpread * g(rng);
      d.truth.push_back(brute_top(d, q));
      d.queries.push_back(std::move(q));
    }
    return d;
  }();
  return d;
}

std::filesystem::path spool_dir() {
  auto p = std::filesystem::temp_directory_path() / "velk-v5-bench";
  std::filesystem::create_directories(p);
  return p;
}

VectorV5ExternalBuilder filled_builder() {
  auto b = VectorV5ExternalBuilder::create({spool_dir(), 268435456, 16384});
  const auto& d = data();
  for (size_t r = 0; r < kRows; ++r) (void)b->push_row(id_of(r), d.rows[r], {});
  return std::move(*b);
}

std::string g_object;

void BM_SpoolOnly(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    reset_peak_rss();
    const double base = status_mib("VmRSS:");
    auto b = filled_builder();
    benchmark::DoNotOptimize(b.spool_bytes());
    state.counters["peak_mib_over_base"] = status_mib("VmHWM:") - base;
    state.counters["spool_mib"] = b.spool_bytes() / 1048576.0;
  }
  (void)d;
}

void BM_Build(benchmark::State& state) {
  data();
  for (auto _ : state) {
    reset_peak_rss();
    const double base = status_mib("VmRSS:");
    auto b = filled_builder();
    VectorIndexDescriptor desc;
    desc.dim = kDim;
    desc.metric = VectorMetric::Euclidean;
    auto out = VectorV5ExternalBuilder::finish(std::move(b), desc, {});
    if (!out || !*out) {
      state.SkipWithError(out ? "no object" : out.error().to_string().c_str());
      return;
    }
    state.counters["peak_mib_over_base"] = status_mib("VmHWM:") - base;
    state.counters["object_mib"] = (*out)->object_len / 1048576.0;
    state.counters["pages"] = (*out)->stats.pages;
    state.counters["nodes"] = (*out)->stats.partitions;
    g_object.assign((*out)->object_len, '\0');
    (void)(*out)->object.read_at(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(g_object.data()), g_object.size()));
  }
}

double recall(const std::vector<uint32_t>& truth, const std::vector<NodeId>& got) {
  size_t hit = 0;
  for (uint32_t t : truth) hit += std::count(got.begin(), got.end(), id_of(t));
  return static_cast<double>(hit) / kTop;
}

void BM_Search(benchmark::State& state) {
  const auto& d = data();
  if (g_object.empty()) {
    state.SkipWithError("build first");
    return;
  }
  auto src = std::make_shared<velk::testing::MemoryRangeSource>(g_object);
  auto reader = vector_v5::open(src, g_object.size());
  const search::SearchWorkspacePool pool(1ull << 30);
  const uint64_t ef = state.range(0);
  const uint64_t pages = (*reader)->footer.pages.size();
  double total_recall = 0;
  uint64_t queries = 0, workspace = 0;
  for (auto _ : state) {
    for (size_t qi = 0; qi < kQueries; ++qi) {
      auto p = VectorV5SearchParams::from_ef(d.queries[qi], kTop, ef, pages);
      if (ef == 0) p.base_probes = p.max_probes = pages;
      auto res = vector_v5::search(*reader, p, pool);
      std::vector<NodeId> got;
      for (const auto& [id, s] : res->hits) got.push_back(id);
      total_recall += recall(d.truth[qi], got);
      if (qi == 0) workspace = vector_v5::plan_workspace((*reader)->footer, p, std::min<uint64_t>(kRows, kTop * 8), kTop,
                                                         pool.capacity_bytes())->total;
      ++queries;
    }
  }
  state.counters["recall@10"] = total_recall / queries;
  state.counters["qps"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate);
  state.counters["workspace_kib"] = workspace / 1024.0;
}

// Searches over a reader that keeps its decoded pages, as the cache set
// holds one, after one warm-up pass: range(1) 1 takes the plain road, the
// same-run baseline of the faster one (identical hits).
void BM_SearchKept(benchmark::State& state) {
  const auto& d = data();
  if (g_object.empty()) {
    state.SkipWithError("build first");
    return;
  }
  auto src = std::make_shared<velk::testing::MemoryRangeSource>(g_object);
  auto opened = vector_v5::open(src, g_object.size());
  auto reader = with_decoded_pages(**opened);
  const search::SearchWorkspacePool pool(1ull << 30);
  const uint64_t ef = state.range(0);
  const bool plain = state.range(1) == 1;
  const uint64_t pages = reader->footer.pages.size();
  auto run = [&](size_t qi) {
    auto p = VectorV5SearchParams::from_ef(d.queries[qi], kTop, ef, pages);
    return plain ? vector_v5::search_plain(reader, p, pool) : vector_v5::search(reader, p, pool);
  };
  for (size_t qi = 0; qi < kQueries; ++qi) (void)run(qi);
  double total_recall = 0;
  uint64_t queries = 0;
  for (auto _ : state) {
    for (size_t qi = 0; qi < kQueries; ++qi) {
      auto res = run(qi);
      std::vector<NodeId> got;
      for (const auto& [id, s] : res->hits) got.push_back(id);
      total_recall += recall(d.truth[qi], got);
      ++queries;
    }
  }
  state.counters["recall@10"] = total_recall / queries;
  state.counters["qps"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate);
}

void BM_BruteForce(benchmark::State& state) {
  const auto& d = data();
  uint64_t queries = 0;
  for (auto _ : state) {
    for (size_t qi = 0; qi < kQueries; ++qi) {
      benchmark::DoNotOptimize(brute_top(d, d.queries[qi]));
      ++queries;
    }
  }
  state.counters["qps"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate);
}

// 32 nearest neighbours of every row among the rows of the 8 cluster
// centres nearest to it (exact within them). The exact 32-NN graph of
// clusters this tight has one component per cluster, which no search from
// one entry row can cross; so the last 8 neighbours of each row are
// replaced by the nearest rows of 4 of its next-nearest clusters and of 4
// clusters picked by a hash of the row number (long links).
const VectorGraphIndex& graph() {
  static VectorGraphIndex g = [] {
    const auto& d = data();
    std::vector<std::vector<uint32_t>> members(kClusters);
    for (size_t r = 0; r < kRows; ++r) members[d.cluster[r]].push_back(static_cast<uint32_t>(r));
    VectorGraphIndex g;
    g.metric = "euclidean";
    g.dimension = kDim;
    g.metric_code = 2;
    g.entry = 0;
    for (size_t r = 0; r < kRows; ++r) g.node_ids.push_back(id_of(r));
    g.neighbors.resize(kRows);
    for (size_t r = 0; r < kRows; ++r) {
      std::vector<std::pair<float, uint32_t>> centres;
      for (size_t c = 0; c < kClusters; ++c) {
        centres.emplace_back(ann::euclidean_distance_f32(d.rows[r], d.centres[c]), static_cast<uint32_t>(c));
      }
      std::partial_sort(centres.begin(), centres.begin() + 8, centres.end());
      std::vector<std::pair<float, uint32_t>> cand;
      for (int ci = 0; ci < 8; ++ci) {
        for (uint32_t o : members[centres[ci].second]) {
          if (o != r) cand.emplace_back(ann::euclidean_distance_f32(d.rows[r], d.rows[o]), o);
        }
      }
      const size_t k = std::min<size_t>(32, cand.size());
      std::partial_sort(cand.begin(), cand.begin() + k, cand.end());
      constexpr size_t kLinks = 8;
      for (size_t i = 0; i + kLinks < k; ++i) g.neighbors[r].push_back(cand[i].second);
      const uint64_t h = (r + 1) * 0x9E3779B97F4A7C15ull;
      uint32_t targets[kLinks];
      for (size_t t = 0; t < 4; ++t) targets[t] = centres[1 + (r + 2 * t) % 7].second;
      for (size_t t = 4; t < kLinks; ++t) targets[t] = static_cast<uint32_t>((h >> (8 * t)) % kClusters);
      for (size_t t = 0; t < kLinks; ++t) {
        const auto& pool = members[targets[t]];
        uint32_t bridge = pool.empty() ? cand[k - kLinks + t].second : pool[0];
        for (uint32_t o : pool) {
          if (ann::euclidean_distance_f32(d.rows[r], d.rows[o]) < ann::euclidean_distance_f32(d.rows[r], d.rows[bridge])) {
            bridge = o;
          }
        }
        auto& list = g.neighbors[r];
        if (bridge == r || std::find(list.begin(), list.end(), bridge) != list.end()) bridge = cand[k - kLinks + t].second;
        if (std::find(list.begin(), list.end(), bridge) == list.end()) list.push_back(bridge);
      }
    }
    g.space = ann::EuclideanF32{d.rows};
    return g;
  }();
  return g;
}

void BM_BeamSearch(benchmark::State& state) {
  const auto& d = data();
  const auto& g = graph();
  double total_recall = 0;
  uint64_t queries = 0;
  for (auto _ : state) {
    for (size_t qi = 0; qi < kQueries; ++qi) {
      auto hits = vector_graph::search_unfiltered(g, d.queries[qi], kTop, state.range(0));
      std::vector<NodeId> got;
      for (const auto& h : hits) got.push_back(h.node_id);
      total_recall += recall(d.truth[qi], got);
      ++queries;
    }
  }
  state.counters["recall@10"] = total_recall / queries;
  state.counters["qps"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SpoolOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build)->Iterations(1)->Unit(benchmark::kMillisecond);
// ef 0 stands for every page probed.
BENCHMARK(BM_Search)->Arg(64)->Arg(256)->Arg(1000)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchKept)->Args({64, 1})->Args({64, 0})->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BruteForce)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeamSearch)->Arg(128)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk
