// Vector delta segments. Build: 100k rows of 128 components with two native
// filter properties at zstd level 3 (goal 200k rows/s), with the peak
// resident bytes the builder counted against its budget; the baseline writes
// the same raw rows to a spool file with no pages, postings or versions.
// Scan: one exact scan per query over the built segment (every page fetched,
// checked, decompressed and decoded, every row scored), against a plain loop
// scoring the same floats held in memory (goal within 2x).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "storage/search/spool_io.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/vector_v6_blocks.h"
#include "storage/search/vector/vector_v6_builder.h"
#include "storage/search/vector/vector_v6_reader.h"
#include "storage/store/range_source.h"
#include "storage/store/testing/range_sources.h"

namespace velk {
namespace {

using namespace vector_v6;

constexpr uint32_t kRows = 100000;
constexpr uint32_t kDim = 128;

NodeId node(uint32_t i) {
  std::array<uint8_t, 16> b{};
  b[0] = 0x42;
  for (int k = 0; k < 4; ++k) b[15 - k] = static_cast<uint8_t>(i >> (8 * k));
  return NodeId::from_bytes(b);
}

VectorIndexDescriptor descriptor() {
  VectorIndexDescriptor d;
  d.name = "emb";
  d.dim = kDim;
  d.metric = VectorMetric::Cosine;
  d.r = 16;
  d.l_build = 32;
  d.alpha = 1.2f;
  return d;
}

SearchLsmState context() {
  SearchLsmState s;
  s.index_name = "emb";
  s.catalog_signature = "sig";
  s.generation_id = Uuid::from_bytes(std::array<uint8_t, 16>{7});
  return s;
}

const std::vector<VectorPayload>& payloads() {
  static const std::vector<VectorPayload> rows = [] {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1);
    static const char* kGenres[] = {"ambient", "blues", "folk", "jazz", "pop", "rock", "soul", "techno"};
    std::vector<VectorPayload> out(kRows);
    for (auto& p : out) {
      p.vector.resize(kDim);
      for (auto& x : p.vector) x = u(rng);
      p.filters.emplace("genre", NativeFilterValue(std::string(kGenres[rng() % 8])));
      p.filters.emplace("year", NativeFilterValue(int64_t(1970 + rng() % 50)));
    }
    return out;
  }();
  return rows;
}

StorageResult<std::optional<VectorV6Output>> build_segment() {
  auto b = VELK_TRY(VectorV6ExternalBuilder::create(descriptor(), context(),
                                                    {{{1, 2}}, {"genre", "year"}, Uuid::from_bytes(std::array<uint8_t, 16>{9})},
                                                    VELK_TRY(memory_budget())));
  const auto& rows = payloads();
  for (uint32_t i = 0; i < kRows; ++i) VELK_TRY(b.push({node(i), 1 + i, std::nullopt, rows[i]}));
  return std::move(b).finish();
}

void BM_BuildSegment(benchmark::State& state) {
  payloads();
  VectorV6BuildStatistics stats;
  uint64_t length = 0;
  for (auto _ : state) {
    auto out = build_segment();
    if (!out || !*out) {
      state.SkipWithError(out ? "no segment" : out.error().to_string().c_str());
      return;
    }
    stats = (*out)->statistics;
    length = (*out)->length;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["object_bytes"] = double(length);
  state.counters["peak_resident_bytes"] = double(stats.peak_resident_bytes);
  state.counters["budget_bytes"] = double(stats.memory_budget);
}
BENCHMARK(BM_BuildSegment)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same raw rows appended to a spool file, nothing else.
void BM_BuildBaselineRawRows(benchmark::State& state) {
  const auto& rows = payloads();
  for (auto _ : state) {
    auto file = open_spool_tempfile().value();
    std::vector<uint8_t> buf;
    for (uint32_t i = 0; i < kRows; ++i) {
      const auto& v = rows[i].vector;
      const auto* p = reinterpret_cast<const uint8_t*>(v.data());
      buf.insert(buf.end(), p, p + v.size() * sizeof(float));
      if (buf.size() >= (1u << 20)) {
        (void)search::write_all(file.fd(), buf);
        buf.clear();
      }
    }
    (void)search::write_all(file.fd(), buf);
    benchmark::DoNotOptimize(file.fd());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BuildBaselineRawRows)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Opened {
  std::unique_ptr<velk::testing::MemoryRangeSource> source;
  Footer footer;
};

const Opened& opened() {
  static const Opened o = [] {
    Opened o;
    auto out = build_segment().value();
    std::string bytes(out->length, '\0');
    (void)search::pread_exact(out->file.fd(), 0, {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
    o.source = std::make_unique<velk::testing::MemoryRangeSource>(std::move(bytes));
    o.footer = open(o.source->bytes().size(), *o.source, search::SearchSegmentLineage::of(context()), out->segment,
                    descriptor())
                   .value()
                   .footer;
    return o;
  }();
  return o;
}

std::vector<float> query() {
  std::vector<float> q(kDim);
  for (uint32_t i = 0; i < kDim; ++i) q[i] = float(i % 7) - 3.0f;
  return q;
}

void BM_ExactScan(benchmark::State& state) {
  const Opened& o = opened();
  const auto q = query();
  for (auto _ : state) {
    float best = -2.0f;
    for (size_t p = 0; p < o.footer.pages.size(); ++p) {
      auto rows = read_page(*o.source, o.footer, p);
      if (!rows) {
        state.SkipWithError(rows.error().to_string().c_str());
        return;
      }
      for (const auto& r : *rows) best = std::max(best, score_row(kMetricCosine, r.vector, q));
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ExactScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same floats, already in memory, scored by the same metric.
void BM_ExactScanBaselineInMemory(benchmark::State& state) {
  const auto& rows = payloads();
  const auto q = query();
  for (auto _ : state) {
    float best = -2.0f;
    for (const auto& r : rows) best = std::max(best, static_cast<float>(vector_metric_score(kMetricCosine, r.vector, q)));
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ExactScanBaselineInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk
