// Edge table writer: edges per second and peak memory over 10M power-law
// edges, beside filling a plain C++ adjacency list (vectors) with the same
// edges in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "storage/sst/edges/edge_sst_writer.h"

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

// Resets the peak resident size, then reads it back (VmHWM, in MiB).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
double current_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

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

}  // namespace
}  // namespace velk
