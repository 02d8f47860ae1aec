// Text v4 segments over a generated 100k-document Zipf corpus: the external
// builder at budgets of 1, 16 and 64 MiB and the in-memory segment writer
// against building the same inverted index in plain C++ maps, the exact
// top-10 search against a brute-force loop over those postings, and
// tokeniser throughput on ASCII and CJK text; the finish alone, on one
// thread or on a pool of 4 by windows of terms or by one inversion.
//
// maxrss_kib is the process's peak; run one budget per process to read it
// per budget: text_v4_bench --benchmark_filter='ExternalBuild/1$'

#include <benchmark/benchmark.h>

#include <algorithm>
#include <sys/resource.h>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/search/text_v4_builder.h"
#include "storage/search/text_v4_search.h"
#include "storage/search/text_v4_writer.h"
#include "storage/store/testing/range_sources.h"
#include "storage/text/bm25.h"
#include "storage/text/tokenize.h"

namespace {

using namespace velk;

constexpr size_t kDocs = 100000;

NodeId node(uint64_t n) {
  Uuid::Bytes b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return NodeId(b);
}

struct Corpus {
  std::vector<std::vector<std::string>> docs;
  uint64_t text_bytes = 0;
};

// Word ranks follow a Zipf law over a 50,000-word vocabulary.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::mt19937_64 rng(42);
    const size_t vocab = 50000;
    std::vector<double> cdf(vocab);
    double sum = 0;
    for (size_t i = 0; i < vocab; ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
    std::uniform_real_distribution<double> u(0, sum);
    for (size_t d = 0; d < kDocs; ++d) {
      std::vector<std::string> tokens;
      const size_t len = 5 + rng() % 40;
      for (size_t t = 0; t < len; ++t) {
        const size_t rank = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
        tokens.push_back("w" + std::to_string(rank));
        out.text_bytes += tokens.back().size() + 1;
      }
      out.docs.push_back(std::move(tokens));
    }
    return out;
  }();
  return c;
}

std::vector<text_v4::TextV4SegmentEntry> mutations() {
  std::vector<text_v4::TextV4SegmentEntry> out;
  const auto& c = corpus();
  for (size_t d = 0; d < c.docs.size(); ++d) {
    text_v4::TextV4TokenPayload p;
    p.tokens = c.docs[d];
    p.fingerprint = d + 1;
    out.push_back({node(d + 1), 1, std::move(p)});
  }
  return out;
}

text_v4::TextV4SegmentSetup setup() {
  text_v4::TextV4SegmentSetup s;
  s.lineage = {Uuid::from_bytes(std::span<const uint8_t, 16>(node(7).bytes())), "bench", "sig", true};
  s.sst_id = Uuid::from_bytes(std::span<const uint8_t, 16>(node(9).bytes()));
  s.event_ranges = {{1, 2}};
  return s;
}

struct Posting {
  uint64_t ordinal;
  uint32_t tf;
};
using PlainIndex = std::map<std::string, std::vector<Posting>, std::less<>>;

PlainIndex plain_index() {
  PlainIndex index;
  const auto& c = corpus();
  for (size_t d = 0; d < c.docs.size(); ++d) {
    std::unordered_map<std::string_view, uint32_t> tf;
    for (const auto& t : c.docs[d]) ++tf[t];
    for (const auto& [t, f] : tf) index[std::string(t)].push_back({d, f});
  }
  for (auto& [t, list] : index) std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.ordinal < b.ordinal; });
  return index;
}

void BM_WriteSegment(benchmark::State& state) {
  const auto muts = mutations();
  for (auto _ : state) {
    auto seg = text_v4::write_segment(setup(), muts);
    if (!seg || !*seg) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(seg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().text_bytes));
}
BENCHMARK(BM_WriteSegment)->Unit(benchmark::kMillisecond)->Iterations(3);

double maxrss_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss);
}

// The corpus's documents as texts, words separated by spaces.
std::vector<std::string> corpus_texts(const Corpus& c) {
  std::vector<std::string> texts;
  for (const auto& d : c.docs) {
    std::string t;
    for (const auto& w : d) t += w + " ";
    texts.push_back(std::move(t));
  }
  return texts;
}

SearchLsmState bench_state() {
  SearchLsmState st;
  st.kind = SearchIndexKind::Text;
  st.index_name = "bench";
  st.catalog_signature = "sig";
  st.generation_id = Uuid::from_bytes(std::span<const uint8_t, 16>(node(7).bytes()));
  return st;
}

void BM_ExternalBuild(benchmark::State& state) {
  const auto& c = corpus();
  std::vector<std::string> texts = corpus_texts(c);
  SearchLsmState st = bench_state();
  search::IndexBuildConfig config;
  config.memory_budget_bytes = static_cast<uint64_t>(state.range(0)) << 20;
  uint64_t peak = 0;
  uint64_t spills = 0;
  for (auto _ : state) {
    text_v4::TextV4BuildContext ctx{{{1, 2}}, {}, Uuid::from_bytes(std::span<const uint8_t, 16>(node(9).bytes()))};
    auto b = text_v4::TextV4ExternalBuilder::create(st, ctx, config, false);
    for (size_t d = 0; d < texts.size(); ++d) {
      auto r = b->push({node(d + 1), 1, std::nullopt, text_v4::TextV4Image{texts[d], {}}});
      if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    spills = b->statistics().spilled_runs;
    auto art = std::move(*b).finish();
    if (!art || !*art) state.SkipWithError("finish failed");
    peak = (*art)->statistics.peak_logical_bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text_bytes));
  state.counters["logical_peak_kib"] = static_cast<double>(peak) / 1024;
  state.counters["spilled_runs"] = static_cast<double>(spills);
  state.counters["maxrss_kib"] = maxrss_kib();
}
BENCHMARK(BM_ExternalBuild)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

// The building thread's share of a build whose payloads are prepared on
// other threads: pushing them, with (1) or without (0) their tokens' hashes
// made ahead. Only the pushes are timed, on the building thread's CPU clock.
void BM_PushPrepared(benchmark::State& state) {
  const auto& c = corpus();
  std::vector<std::string> texts = corpus_texts(c);
  SearchLsmState st = bench_state();
  search::IndexBuildConfig config;
  config.memory_budget_bytes = uint64_t{256} << 20;
  for (auto _ : state) {
    state.PauseTiming();
    text_v4::TextV4BuildContext ctx{{{1, 2}}, {}, Uuid::from_bytes(std::span<const uint8_t, 16>(node(9).bytes()))};
    auto b = text_v4::TextV4ExternalBuilder::create(st, ctx, config, false);
    std::vector<text_v4::TextV4PreparedMutation> prepared;
    prepared.reserve(texts.size());
    for (size_t d = 0; d < texts.size(); ++d) {
      auto p = text_v4::PreparedTextV4Payload::from_image(text_v4::TextV4Image{texts[d], {}}).value();
      const uint64_t fingerprint = text_v4::payload_fingerprint(p).value();
      if (state.range(0) == 1) p.hash_tokens(b->token_hash_seed());
      prepared.push_back({node(d + 1), 1, texts[d].size(), std::nullopt, std::move(p), fingerprint});
    }
    state.ResumeTiming();
    for (auto& m : prepared) {
      if (auto r = b->push_prepared(std::move(m)); !r) state.SkipWithError(r.error().to_string().c_str());
    }
    state.PauseTiming();
    prepared.clear();
    b = std::unexpected(StorageError::precondition("dropped"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PushPrepared)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Args: budget MiB (32: a flush's share, 256: a compaction's), road (0 the
// building thread alone, 1 windows of terms on the pool, 2 every token
// inverted at once on the pool when it fits). Only the finish is timed;
// process CPU time.
void BM_FinishFromMemory(benchmark::State& state) {
  const auto& c = corpus();
  static runtime::Runtime pool(runtime::Runtime::Options{4, 64, std::chrono::milliseconds(1000)});
  std::vector<std::string> texts = corpus_texts(c);
  SearchLsmState st = bench_state();
  search::IndexBuildConfig config;
  config.memory_budget_bytes = static_cast<uint64_t>(state.range(0)) << 20;
  config.pool = state.range(1) == 0 ? nullptr : &pool;
  config.finish_at_once = state.range(1) == 2;
  uint64_t windows = 0;
  bool at_once = false;
  for (auto _ : state) {
    state.PauseTiming();
    text_v4::TextV4BuildContext ctx{{{1, 2}}, {}, Uuid::from_bytes(std::span<const uint8_t, 16>(node(9).bytes()))};
    auto b = text_v4::TextV4ExternalBuilder::create(st, ctx, config, false);
    for (size_t d = 0; d < texts.size(); ++d) {
      auto r = b->push({node(d + 1), 1, std::nullopt, text_v4::TextV4Image{texts[d], {}}});
      if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    state.ResumeTiming();
    auto art = std::move(*b).finish();
    if (!art || !*art) {
      state.SkipWithError("finish failed");
      break;
    }
    windows = (*art)->statistics.finish_windows;
    at_once = (*art)->statistics.inverted_at_once;
  }
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["at_once"] = at_once ? 1 : 0;
}
BENCHMARK(BM_FinishFromMemory)
    ->ArgsProduct({{32, 256}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_PlainInvertedIndex(benchmark::State& state) {
  for (auto _ : state) {
    auto index = plain_index();
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().text_bytes));
  state.counters["maxrss_kib"] = maxrss_kib();
}
BENCHMARK(BM_PlainInvertedIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Opened {
  std::shared_ptr<const text_v4::TextV4Segment> segment;
  text_v4::GlobalBm25Statistics stats;
  PlainIndex plain;
};

const Opened& opened() {
  static const Opened o = [] {
    Opened out;
    auto seg = text_v4::write_segment(setup(), mutations());
    auto source = std::make_shared<velk::testing::MemoryRangeSource>((*seg)->object);
    SearchLsmState state;
    state.kind = SearchIndexKind::Text;
    state.index_name = "bench";
    state.catalog_signature = "sig";
    state.generation_id = Uuid::from_bytes(std::span<const uint8_t, 16>(node(7).bytes()));
    out.segment = *text_v4::open_segment(source, source->bytes().size(), state, (*seg)->segment);
    out.plain = plain_index();
    out.stats.document_count = kDocs;
    for (const auto& d : corpus().docs) out.stats.total_length += d.size();
    for (const auto& [t, list] : out.plain) out.stats.document_frequencies[t] = list.size();
    return out;
  }();
  return o;
}

const char* kQuery = "w3 w17 w250 w1200";

void BM_ExactSearchTop10(benchmark::State& state) {
  const auto& o = opened();
  const auto q = text::text_query_terms(kQuery);
  search::SearchWorkspacePool pool(1ull << 30);
  for (auto _ : state) {
    // A fresh cache each time: every dictionary and posting block is fetched and verified.
    o.segment->dictionary_cache.clear();
    auto r = text_v4::exact_search(*o.segment, q, {}, o.stats, 10, pool, nullptr);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExactSearchTop10)->Unit(benchmark::kMicrosecond);

// The same query over postings already in memory: no fetch, no decoding.
void BM_BruteForceTop10(benchmark::State& state) {
  const auto& o = opened();
  const auto q = text::text_query_terms(kQuery);
  const double avgdl = static_cast<double>(o.stats.total_length) / kDocs;
  for (auto _ : state) {
    std::unordered_map<uint64_t, double> scores;
    for (const auto& t : q.terms) {
      const auto& list = o.plain.find(t)->second;
      const double idf = text::bm25_idf(kDocs, list.size());
      for (const auto& p : list) {
        scores[p.ordinal] += text::bm25_term_score(p.tf, corpus().docs[p.ordinal].size(), avgdl, idf);
      }
    }
    std::vector<std::pair<double, uint64_t>> top;
    for (auto [d, s] : scores) top.push_back({-s, d});
    std::partial_sort(top.begin(), top.begin() + std::min<size_t>(10, top.size()), top.end());
    benchmark::DoNotOptimize(top);
  }
}
BENCHMARK(BM_BruteForceTop10)->Unit(benchmark::kMicrosecond);

std::string text_of(bool cjk) {
  std::mt19937_64 rng(5);
  std::string s;
  while (s.size() < (1 << 20)) {
    if (cjk) {
      const char* words[] = {"東京", "タワー", "京都", "한국어", "日本語", "漢字"};
      s += words[rng() % 6];
    } else {
      const char* words[] = {"Hello,", "world", "don't", "index", "R2D2", "search"};
      s += words[rng() % 6];
    }
    s += ' ';
  }
  return s;
}

void BM_Tokenize(benchmark::State& state) {
  const std::string text = text_of(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(text::tokenize(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) ? "cjk" : "ascii");
}
BENCHMARK(BM_Tokenize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Fingerprints of the corpus' prepared payloads (1), against the same bytes
// laid out through a byte writer and hashed (0), the baseline.
void BM_PayloadFingerprint(benchmark::State& state) {
  const auto& c = corpus();
  std::vector<text_v4::PreparedTextV4Payload> payloads;
  for (const auto& t : corpus_texts(c)) {
    payloads.push_back(text_v4::PreparedTextV4Payload::from_image(text_v4::TextV4Image{t, {}}).value());
  }
  uint64_t tokens = 0;
  for (const auto& p : payloads) tokens += p.tokens.size();
  for (auto _ : state) {
    uint64_t x = 0;
    for (const auto& p : payloads) {
      if (state.range(0) == 1) {
        x ^= text_v4::payload_fingerprint(p).value();
      } else {
        byte_codec::ByteWriter w;
        w.raw(std::string_view("VelkDB/TextV4TokenPayload/v1"));
        w.u64(p.tokens.size());
        for (const auto& t : p.tokens) w.str(t);
        native_filter::write_property_set(w, p.filters);
        x ^= checksum::xxh3_64_nonzero(w.view());
      }
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens));
  state.SetLabel(state.range(0) ? "payload_fingerprint" : "byte writer baseline");
}
BENCHMARK(BM_PayloadFingerprint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
