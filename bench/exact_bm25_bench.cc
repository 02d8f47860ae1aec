// The exact BM25 search over 100k documents of about 1 KB, flushed to node
// tables, with and without k, against one plain tokenising pass over the
// same texts held in memory. The search reads and tokenises every document
// twice (statistics, then scores), so two tokenising passes are its bound.
//
// peak_rss_added_mib is the growth of the process's peak during the timed
// searches: the search streams one batch of a table at a time, so it stays
// far below the corpus size (text_mib); the merged-rows route, taken while
// the memtable holds node changes, holds the label's texts for each pass.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "peak_rss.h"
#include "query/procedures/exact_bm25.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/text/fallback_scan.h"
#include "storage/text/phrase_match.h"
#include "storage/text/query_terms.h"
#include "storage/text/tokenize.h"

namespace {

using namespace velk;

constexpr size_t kDocs = 100000;
constexpr size_t kDocBytes = 1000;
constexpr size_t kCommitEvery = 5000;

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x0123456789abcdefull, n)); }

// Words ranked by a Zipf law over a 20,000-word vocabulary, about 1 KB a
// document.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> out = [] {
    std::mt19937_64 rng(39);
    const size_t vocab = 20000;
    std::vector<double> cdf(vocab);
    double sum = 0;
    for (size_t i = 0; i < vocab; ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
    std::uniform_real_distribution<double> u(0, sum);
    std::vector<std::string> docs;
    docs.reserve(kDocs);
    for (size_t d = 0; d < kDocs; ++d) {
      std::string text;
      while (text.size() < kDocBytes) {
        const size_t rank = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
        text += "w" + std::to_string(rank) + " ";
      }
      docs.push_back(std::move(text));
    }
    return docs;
  }();
  return out;
}

uint64_t text_bytes() {
  uint64_t n = 0;
  for (const auto& t : texts()) n += t.size();
  return n;
}

// The corpus as Doc nodes with a `body`, committed and flushed.
struct FlushedCorpus {
  StoreHandle handle{InMemoryStore::create(), "", "ns"};
  std::unique_ptr<WriterSession> session;
  std::string error;

  FlushedCorpus() {
    auto opened = WriterSession::open(handle);
    if (!opened) {
      error = opened.error().to_string();
      return;
    }
    session = std::move(*opened);
    const auto& docs = texts();
    for (size_t i = 0; i < docs.size(); ++i) {
      PropertyMap p;
      p.insert("body", Value::str(docs[i]));
      if (auto r = session->upsert_node("Doc", node(i + 1), NodeWriteRecord{std::move(p), 0, {}}); !r) {
        error = r.error().to_string();
        return;
      }
      if ((i + 1) % kCommitEvery == 0) {
        if (auto r = session->commit_batch(); !r) {
          error = r.error().to_string();
          return;
        }
      }
    }
    if (auto r = session->commit_batch(); !r) {
      error = r.error().to_string();
      return;
    }
    if (auto r = session->flush(session->manifest().schema); !r) error = r.error().to_string();
  }
};

FlushedCorpus& corpus() {
  static FlushedCorpus c;
  return c;
}

// A frequent, a middling and a rare word.
constexpr const char* kQuery = "w3 w150 w4000";

void run_search(benchmark::State& state, const Snapshot& snap) {
  procedure::ExactBm25Request req;
  if (state.range(0) > 0) req.k = static_cast<uint64_t>(state.range(0));
  req.snapshot = &snap;
  req.label = "Doc";
  req.text_properties = {"body"};
  req.query = text::text_query_terms(kQuery);
  // Freed memory goes back to the system first, so that the peak shows what
  // the search itself holds rather than reused free pages.
  malloc_trim(0);
  const double base = bench::current_rss_mib();
  bench::reset_peak_rss();
  size_t rows = 0;
  for (auto _ : state) {
    auto got = procedure::exact_bm25_search(req);
    if (!got) {
      state.SkipWithError(got.error().to_string().c_str());
      return;
    }
    rows = got->size();
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes()));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_added_mib"] = bench::peak_rss_mib() - base;
  state.counters["text_mib"] = static_cast<double>(text_bytes()) / (1 << 20);
}

void BM_ExactBm25(benchmark::State& state) {
  const FlushedCorpus& c = corpus();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  Snapshot snap = Snapshot::capture(*c.session);
  if (!snap.label_ssts_in_id_order()) {
    state.SkipWithError("the flushed tables do not stream");
    return;
  }
  run_search(state, snap);
}
// 0: without k.
BENCHMARK(BM_ExactBm25)->Arg(10)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline: every text tokenised once, straight from memory.
void BM_TokenisePass(benchmark::State& state) {
  const auto& docs = texts();
  for (auto _ : state) {
    size_t tokens = 0;
    for (const auto& t : docs) tokens += text::tokenize(t).size();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes()));
}
BENCHMARK(BM_TokenisePass)->Unit(benchmark::kMillisecond)->Iterations(3);

// The two halves of one pass of the search, apart: streaming the flushed
// tables' `body` values with nothing done to them, and the fallback scan of
// texts already in memory.
void BM_PassReadOnly(benchmark::State& state) {
  const FlushedCorpus& c = corpus();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  Snapshot snap = Snapshot::capture(*c.session);
  const auto ordered = snap.label_ssts_in_id_order();
  if (!ordered) {
    state.SkipWithError("the flushed tables do not stream");
    return;
  }
  const std::vector<std::string> projection = {"body"};
  uint64_t nodes = 0;
  for (auto _ : state) {
    nodes = 0;
    for (size_t position : *ordered) {
      auto r = snap.stream_label_table(position, "Doc", projection, nullptr, [&](std::vector<StoredNode>& batch) {
        nodes += batch.size();
        return true;
      });
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
    }
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_PassReadOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PassScanOnly(benchmark::State& state) {
  std::vector<PropertyMap> docs;
  docs.reserve(kDocs);
  for (const auto& t : texts()) docs.push_back(PropertyMap{{"body", Value::str(t)}});
  const std::vector<std::string> properties = {"body"};
  const auto query = text::text_query_terms(kQuery);
  const text::PhraseSet no_phrases = text::PhraseSet::build({});
  const text::CountedTerms counted{query.terms, query.prefixes};
  for (auto _ : state) {
    uint64_t tokens = 0;
    for (const auto& d : docs) {
      auto scanned = text::exact_fallback_scan(d, properties, 1 << 20, no_phrases, nullptr, &counted);
      if (!scanned || !*scanned) {
        state.SkipWithError("scan failed");
        return;
      }
      tokens += (*scanned)->token_count;
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes()));
}
BENCHMARK(BM_PassScanOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// For comparison, the route taken while the memtable holds a node change:
// the label's merged rows, held whole for each pass. Runs last: it commits a
// node of another label to the shared corpus.
void BM_ExactBm25MergedRows(benchmark::State& state) {
  FlushedCorpus& c = corpus();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  PropertyMap p;
  p.insert("body", Value::str("w3"));
  auto put = c.session->upsert_node("Other", node(kDocs + 1), NodeWriteRecord{std::move(p), 0, {}});
  if (!put || !c.session->commit_batch()) {
    state.SkipWithError("memtable write failed");
    return;
  }
  Snapshot snap = Snapshot::capture(*c.session);
  if (snap.label_ssts_in_id_order()) {
    state.SkipWithError("the memtable change did not take the merged route");
    return;
  }
  run_search(state, snap);
}
BENCHMARK(BM_ExactBm25MergedRows)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
