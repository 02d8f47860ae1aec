// Top-10 BM25 over one text v3 object of N generated Zipf documents.
//
// BM_RangedTop10: the object opened by ranges over an in-memory range source
// (the object itself is in memory, so the time is the decoding and the
// scoring, and requests_per_search counts what a store would be asked).
// BM_InMemoryTop10 (baseline): the same object decoded whole once, then
// searched in memory. Both run the same 64 two-term queries in turn.
// BM_StoreRangedTop10/{0,1}: the same ranged search over an object in a
// memory (0) or local-directory (1) store, read through the pinned range
// source and the process-wide range cache; requests_per_search counts what
// the store was asked.
//
// BM_ExternalBuild: the out-of-core builder over N documents at the default
// memory share (one build: 256 MiB), finished into a local file; MB/s over
// the text pushed. BM_PlainInvertedIndex (baseline): the same texts
// tokenised into a std::map of posting lists by a plain loop. maxrss_kib is
// the process's peak: run one case per process to read it, e.g.
//   text_v3_bench --benchmark_filter='ExternalBuild/100000$'

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include <cmath>

#include "../tests/cpp/text/text_v3_fixture.h"
#include "storage/record/value.h"
#include "storage/range_cache/range_cache.h"
#include "storage/search/index_build_config.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/store/local/local_store.h"
#include "storage/store/memory_store.h"
#include "storage/store/testing/fault_store.h"
#include "storage/search/text_in_memory.h"
#include "storage/search/text_v3_builder.h"
#include "storage/text/tokenize.h"
#include "storage/search/text_v3_search.h"

namespace {

using namespace velk;
using text_v3::testing::Doc;

constexpr size_t kVocabulary = 50000;

std::vector<Doc> zipf_corpus(size_t n) {
  std::vector<double> cdf(kVocabulary);
  double sum = 0;
  for (size_t r = 0; r < kVocabulary; ++r) cdf[r] = (sum += 1.0 / static_cast<double>(r + 1));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<Doc> docs;
  docs.reserve(n);
  for (size_t d = 0; d < n; ++d) {
    Doc doc{text_v3::testing::id(d + 1), {}};
    const size_t len = 5 + rng() % 56;
    for (size_t t = 0; t < len; ++t) {
      const size_t rank = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
      doc.tokens.push_back("t" + std::to_string(std::min(rank, kVocabulary - 1)));
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

std::vector<text::TextQueryTerms> queries() {
  std::mt19937_64 rng(11);
  std::vector<text::TextQueryTerms> out;
  for (int i = 0; i < 64; ++i) {
    std::string a = "t" + std::to_string(10 + rng() % 1000);
    std::string b = "t" + std::to_string(10 + rng() % 1000);
    if (b < a) std::swap(a, b);
    text::TextQueryTerms q;
    q.terms = {a};
    if (b != a) q.terms.push_back(b);
    out.push_back(q);
  }
  return out;
}

const std::string& object_of(size_t n) {
  static std::map<size_t, std::string> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, text_v3::testing::encode(zipf_corpus(n)).bytes).first;
  return it->second;
}

const search::SearchWorkspacePool& pool() {
  static const search::SearchWorkspacePool p(uint64_t{1} << 32);
  return p;
}

// Runs the 64 queries in turn over `reader`; false (the state marked) on failure.
bool search_loop(benchmark::State& state, const text_v3::TextV3Reader& reader, uint64_t& hits) {
  const auto qs = queries();
  size_t i = 0;
  for (auto _ : state) {
    text_v3::TextV3SearchState st;
    auto r = text_v3::ranged_search(reader, qs[i++ % qs.size()], 10, st, text_v3::kDefaultResultByteLimit, pool(),
                                    nullptr);
    if (!r) {
      state.SkipWithError("search failed");
      return false;
    }
    hits += r->size();
    benchmark::DoNotOptimize(r);
  }
  return true;
}

void BM_RangedTop10(benchmark::State& state) {
  const std::string& bytes = object_of(static_cast<size_t>(state.range(0)));
  auto source = std::make_shared<velk::testing::MemoryRangeSource>(bytes);
  auto reader = text_v3::open_ranged(source, bytes.size());
  if (!reader) {
    state.SkipWithError("open failed");
    return;
  }
  source->reset_counts();
  uint64_t hits = 0;
  if (!search_loop(state, **reader, hits)) return;
  const double searches = static_cast<double>(state.iterations());
  state.counters["requests_per_search"] =
      static_cast<double>(source->range_calls() + source->ranges_calls()) / searches;
  state.counters["hits_per_search"] = static_cast<double>(hits) / searches;
  state.counters["object_mib"] = static_cast<double>(bytes.size()) / 1048576.0;
}

void BM_InMemoryTop10(benchmark::State& state) {
  const std::string& bytes = object_of(static_cast<size_t>(state.range(0)));
  auto decoded = text_v3::decode_whole(bytes);
  if (!decoded) {
    state.SkipWithError("decode failed");
    return;
  }
  const auto index = text_index::from_text_v3(std::move(*decoded));
  const auto qs = queries();
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    auto r = text_index::search_in_memory(index, 10, qs[i++ % qs.size()], text_v3::kDefaultResultByteLimit, pool());
    if (!r) {
      state.SkipWithError("search failed");
      return;
    }
    hits += r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits_per_search"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

double maxrss_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss);
}

std::vector<std::string> texts_of(size_t n) {
  std::vector<std::string> texts;
  texts.reserve(n);
  for (const auto& d : zipf_corpus(n)) {
    std::string t;
    for (const auto& w : d.tokens) t += w + " ";
    texts.push_back(std::move(t));
  }
  return texts;
}

void BM_ExternalBuild(benchmark::State& state) {
  const auto texts = texts_of(static_cast<size_t>(state.range(0)));
  uint64_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  const auto none = [](const char*) { return std::optional<std::string>(); };
  const uint64_t share = search::index_build_memory_share(1, none).value().value();
  uint64_t length = 0;
  uint64_t runs = 0;
  uint64_t peak = 0;
  for (auto _ : state) {
    auto b = text_v3::TextV3ExternalBuilder::create(TextIndexDescriptor{"idx", "Doc", {"body"}}, LabelDict{}, share,
                                                    none);
    for (size_t d = 0; d < texts.size(); ++d) {
      auto r = b->push(text_v3::testing::id(d + 1), {}, PropertyMap{{"body", Value::str(texts[d])}}, "Doc");
      if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    auto out = text_v3::finish_text_v3(std::move(*b));
    if (!out || !*out) {
      state.SkipWithError("finish failed");
      return;
    }
    length = (*out)->length;
    runs = (*out)->runs_written;
    peak = (*out)->peak_accounted_bytes;
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["object_mib"] = static_cast<double>(length) / 1048576.0;
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["peak_logical_mib"] = static_cast<double>(peak) / 1048576.0;
  state.counters["maxrss_kib"] = maxrss_kib();
}

void BM_PlainInvertedIndex(benchmark::State& state) {
  const auto texts = texts_of(static_cast<size_t>(state.range(0)));
  uint64_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    std::map<std::string, std::vector<text_v3::DecodedPosting>> index;
    for (uint32_t d = 0; d < texts.size(); ++d) {
      const auto tokens = text::tokenize(texts[d]);
      for (uint32_t p = 0; p < tokens.size(); ++p) {
        auto& list = index[tokens[p]];
        if (list.empty() || list.back().ordinal != d) list.push_back({d, 0, {}});
        list.back().term_frequency++;
        list.back().positions.push_back(p);
      }
    }
    benchmark::DoNotOptimize(index);
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["maxrss_kib"] = maxrss_kib();
}

BENCHMARK(BM_ExternalBuild)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PlainInvertedIndex)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_StoreRangedTop10(benchmark::State& state) {
  const std::string& bytes = object_of(100000);
  std::shared_ptr<ObjectStore> inner;
  std::filesystem::path dir;
  if (state.range(0) == 0) {
    inner = InMemoryStore::create();
  } else {
    dir = std::filesystem::temp_directory_path() / ("velk-text-v3-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto local = LocalFileObjectStore::open(dir.string());
    if (!local) {
      state.SkipWithError("local store failed");
      return;
    }
    inner = *local;
  }
  auto store = std::make_shared<testing::FaultStore>(inner);
  const ObjectPath path = ObjectPath::from_text("ns/sst/text/bench.ft");
  if (!store->put(path, Bytes(bytes))) {
    state.SkipWithError("put failed");
    return;
  }
  auto meta = store->head(path);
  auto pinned = PinnedObjectRangeSource::open(store, *meta);
  if (!pinned) {
    state.SkipWithError("pin failed");
    return;
  }
  auto reader = text_v3::open_ranged(std::make_shared<PinnedRangeSource>(*pinned), bytes.size());
  if (!reader) {
    state.SkipWithError("open failed");
    return;
  }
  const uint64_t before = store->calls(testing::StoreOp::Get);
  uint64_t hits = 0;
  if (!search_loop(state, **reader, hits)) return;
  state.counters["store_gets_per_search"] =
      static_cast<double>(store->calls(testing::StoreOp::Get) - before) / static_cast<double>(state.iterations());
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

BENCHMARK(BM_StoreRangedTop10)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_RangedTop10)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InMemoryTop10)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
