// Search-LSM text reads over a generated Zipf corpus:
// - block-max top-10 over an authoritative base against the exact search of
//   the same segment (the baseline), at 100k and 1M documents, with the
//   share of posting blocks pruning skipped;
// - a base with 4 deltas (10% of the base's nodes updated) against the
//   base alone, both through the whole search (barrier, opening, winners);
// - the per-query cost of opening a segment (HEAD, magic and trailer,
//   footer, version header) on the memory and the local store.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "storage/manifest_store/resolved_manifest.h"
#include "storage/manifest_store/sst_index.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/search/text_v4_writer.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/segment_objects.h"
#include "storage/search_lsm/text_search.h"
#include "storage/search_lsm/text_segment_search.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/store/testing/range_sources.h"

namespace {

using namespace velk;

NodeId node(uint64_t n) {
  Uuid::Bytes b{};
  b[0] = 0x42;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return NodeId(b);
}

// Word ranks follow a Zipf law over a 50,000-word vocabulary.
struct Zipf {
  std::vector<double> cdf;
  double sum = 0;
  Zipf() : cdf(50000) {
    for (size_t i = 0; i < cdf.size(); ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
  }
  std::vector<std::string> doc(std::mt19937_64& rng) const {
    std::uniform_real_distribution<double> u(0, sum);
    std::vector<std::string> tokens(5 + rng() % 40);
    for (auto& t : tokens) t = "w" + std::to_string(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
    return tokens;
  }
};

text_v4::TextV4SegmentEntry entry(uint64_t n, uint64_t lsn, std::vector<std::string> tokens) {
  text_v4::TextV4TokenPayload p{std::move(tokens), {}, 1000003 * lsn + n};
  return {node(n), lsn, std::move(p)};
}

std::string unique_path(std::string_view suffix) {
  static std::atomic<uint64_t> n{0};
  return fmt::format("sst/level0/bench-{}-{}.{}", ::getpid(), n++, suffix);
}

// An index "docs" with a base of `docs` documents and `deltas` deltas that
// together update a tenth of the base's nodes, in a store.
struct Index {
  StoreHandle handle;
  Manifest manifest;
  SearchLsmState state;
  std::vector<std::string> delta_terms;

  StorageResult<void> put(const std::string& relative, const std::string& bytes) {
    auto r = handle.store->put(ObjectPath::from_text(handle.namespace_name + "/" + relative), Bytes(std::string(bytes)));
    if (!r) return std::unexpected(StorageError(std::move(r).error()));
    return {};
  }
  void add(text_v4::TextV4SegmentSetup setup, const std::vector<text_v4::TextV4SegmentEntry>& entries) {
    setup.lineage = search::SearchSegmentLineage::of(state);
    setup.sst_id = Uuid::new_v7();
    auto written = text_v4::write_segment(setup, entries);
    if (!written || !*written) std::abort();
    SstDescriptor d;
    d.id = setup.sst_id;
    d.kind = SstKind::TextIndex;
    d.scope = "docs";
    d.path = unique_path("ft4");
    d.size_bytes = (*written)->object.size();
    d.row_count = (*written)->segment.mutation_count;
    d.min_lsn = (*written)->segment.min_lsn;
    d.max_lsn = (*written)->segment.max_lsn;
    d.kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{}};
    if (!put(d.path, (*written)->object)) std::abort();
    manifest.ssts.push_back(d);
    state.segments.push_back((*written)->segment);
  }
  void seal() {
    state.status = SearchLsmStatus::Active;
    state.next_event_seq = state.segments.back().event_ranges.back().end;
    state.base_frontier = state.segments[0].event_ranges[0].end;
    state.compat_barrier_sst_id = Uuid::new_v7();
    auto bytes = search_lsm::encode_barrier_record(state);
    const std::string object(bytes->begin(), bytes->end());
    const std::string path = unique_path("slb");
    if (!put(path, object)) std::abort();
    manifest.ssts.push_back(search_lsm::new_barrier_output(state, *state.compat_barrier_sst_id, 0, path, object.size()));
    manifest.search_lsm.push_back(state);
  }
  Snapshot snapshot() const {
    auto resolved = std::make_shared<ResolvedManifest>();
    resolved->manifest = manifest;
    resolved->sst_index = std::make_shared<SstIndex>(SstIndex::build(manifest));
    static const MemtableMap empty;
    return Snapshot::new_with_caches(resolved, empty, handle);
  }
};

Index build_index(StoreHandle handle, size_t docs, int deltas) {
  Zipf zipf;
  std::mt19937_64 rng(42);
  Index index{std::move(handle), {}, {}, {}};
  index.manifest.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body"}});
  index.manifest.schema.labels["Doc"].name = "Doc";
  index.state.index_name = "docs";
  index.state.kind = SearchLsmKind::Text;
  index.state.generation_id = Uuid::new_v7();
  // Segments bind the signature into their footers.
  index.state.catalog_signature =
      search_lsm_catalog_signature(index.manifest, SearchLsmKind::Text, "docs").value_or("");
  std::map<uint64_t, std::vector<std::string>> corpus;
  std::vector<text_v4::TextV4SegmentEntry> base;
  for (uint64_t n = 1; n <= docs; ++n) {
    corpus[n] = zipf.doc(rng);
    base.push_back(entry(n, 1, corpus[n]));
  }
  text_v4::TextV4SegmentSetup setup;
  setup.role = SearchSegmentRole::Base;
  setup.event_ranges = {{0, 1}};
  index.add(setup, base);
  for (int d = 0; d < deltas; ++d) {
    const uint64_t lsn = 2 + d;
    std::set<uint64_t> touched;
    while (touched.size() < docs / 10 / deltas) touched.insert(1 + rng() % docs);
    text_v4::TextV4SegmentSetup delta;
    delta.role = SearchSegmentRole::Delta;
    delta.event_ranges = {{1 + uint64_t(d), 2 + uint64_t(d)}};
    std::vector<text_v4::TextV4SegmentEntry> entries;
    for (uint64_t n : touched) {
      auto fresh = zipf.doc(rng);
      const auto& old = corpus[n];
      delta.total_length_delta += int64_t(fresh.size()) - int64_t(old.size());
      for (const auto& t : std::set<std::string>(old.begin(), old.end())) delta.term_df_deltas[t] -= 1;
      for (const auto& t : std::set<std::string>(fresh.begin(), fresh.end())) delta.term_df_deltas[t] += 1;
      corpus[n] = fresh;
      entries.push_back(entry(n, lsn, fresh));
    }
    std::erase_if(delta.term_df_deltas, [](const auto& kv) { return kv.second == 0; });
    index.add(delta, entries);
  }
  index.seal();
  return index;
}

StoreHandle memory_store() { return StoreHandle{InMemoryStore::create(), "", "ns"}; }

StoreHandle local_store() {
  static const std::string dir = [] {
    auto p = std::filesystem::temp_directory_path() / fmt::format("velk-search-lsm-bench-{}", ::getpid());
    std::filesystem::create_directories(p);
    return p.string();
  }();
  auto h = StoreHandle::open("file://" + dir + "?ns=ns");
  if (!h) std::abort();
  return *h;
}

const Index& index_of(size_t docs, int deltas) {
  static std::map<std::pair<size_t, int>, std::unique_ptr<Index>> built;
  auto& slot = built[{docs, deltas}];
  if (!slot) slot = std::make_unique<Index>(build_index(memory_store(), docs, deltas));
  return *slot;
}

// The base of an index, opened once, as the block-max search sees it.
struct OpenedBase {
  search_lsm::OpenedTextSegment segment;
  text_v4::GlobalBm25Statistics stats;
};

// `kept`: with a posting cache of its own, so frequent terms are kept whole
// after their first walk, as a store's segments are.
const OpenedBase& opened_base(size_t docs, bool kept = false) {
  static std::map<std::pair<size_t, bool>, std::unique_ptr<OpenedBase>> opened;
  auto& slot = opened[{docs, kept}];
  if (!slot) {
    const Index& index = index_of(docs, 0);
    const SstDescriptor& sst = index.manifest.ssts[0];
    auto got = index.handle.store->get(ObjectPath::from_text("ns/" + sst.path));
    auto source = std::make_shared<velk::testing::MemoryRangeSource>(std::string(got->payload.view()));
    auto cache = kept ? std::make_shared<const text_v4::PostingBlockCache>(256ull << 20) : nullptr;
    auto object = text_v4::open_segment(source, sst.size_bytes, index.state, index.state.segments[0], cache,
                                        kept ? "bench" : "");
    if (!object) {
      fmt::print(stderr, "opening the base failed: {}\n", object.error().to_string());
      std::abort();
    }
    auto versions = search_delta::read_version_header(source, (*object)->footer.wire.version_table);
    slot = std::make_unique<OpenedBase>();
    slot->segment = {index.state.segments[0], *object, std::move(*versions)};
    slot->stats.document_count = docs;
    slot->stats.total_length = static_cast<uint64_t>((*object)->footer.total_length);
  }
  return *slot;
}

// Queries of two mid-frequency terms and one frequent one.
const std::vector<std::vector<std::string>>& queries() {
  static const std::vector<std::vector<std::string>> q = {
      {"w3", "w150"}, {"w10", "w900"}, {"w1", "w40", "w2000"}, {"w25"}, {"w7", "w70", "w700"}};
  return q;
}

StorageResult<text_v4::GlobalBm25Statistics> stats_for(const OpenedBase& b, const std::vector<std::string>& q) {
  auto stats = b.stats;
  for (const auto& t : q) {
    auto e = text_v4::lookup_term(*b.segment.object, t);
    if (!e) return std::unexpected(e.error());
    stats.document_frequencies[t] = *e ? static_cast<uint64_t>((*e)->delta_df) : 0;
  }
  return stats;
}

void top10(benchmark::State& st, bool block_max, bool kept = false) {
  const OpenedBase& base = opened_base(static_cast<size_t>(st.range(0)), kept);
  const auto& pool = search::SearchWorkspacePool::global();
  uint64_t skipped = 0, fetched = 0, i = 0;
  for (auto _ : st) {
    const auto& q = queries()[i++ % queries().size()];
    const auto stats = *stats_for(base, q);
    const text::TextQueryTerms terms{q, {}, {}};
    if (block_max) {
      auto r = search_lsm::search_text_segment(base.segment, terms, {}, stats, 10, pool, nullptr);
      if (!r || !r->block_max) st.SkipWithError("block-max did not run");
      skipped += r->skipped_blocks;
      fetched += r->fetched_blocks;
      benchmark::DoNotOptimize(r);
    } else {
      auto r = text_v4::exact_search(*base.segment.object, terms, {}, stats, 10, pool, nullptr);
      if (!r) st.SkipWithError("exact search failed");
      fetched += r->fetched_blocks;
      benchmark::DoNotOptimize(r);
    }
  }
  st.counters["blocks_fetched_per_query"] = benchmark::Counter(double(fetched) / double(st.iterations()));
  if (block_max) st.counters["share_skipped"] = double(skipped) / double(skipped + fetched);
}

void BM_BlockMaxTop10(benchmark::State& st) { top10(st, true); }
void BM_ExactTop10Baseline(benchmark::State& st) { top10(st, false); }
// The same walk over frequent terms kept whole by the posting cache.
void BM_BlockMaxTop10Kept(benchmark::State& st) { top10(st, true, true); }
BENCHMARK(BM_BlockMaxTop10)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockMaxTop10Kept)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExactTop10Baseline)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The whole search: barrier, segment opening, search and winners.
void BM_SearchLsmTop10(benchmark::State& st) {
  const Index& index = index_of(100000, static_cast<int>(st.range(0)));
  uint64_t i = 0;
  for (auto _ : st) {
    const auto& q = queries()[i++ % queries().size()];
    auto snap = index.snapshot();
    auto r = search_lsm::search_lsm_text_search(10, snap, "docs", text::TextQueryTerms{q, {}, {}}, {}, {});
    if (!r || r->kind != search_lsm::TextSearchOutcome::Kind::Hits) st.SkipWithError("search LSM gave no hits");
    benchmark::DoNotOptimize(r);
  }
}
// 0 deltas: the base alone (the baseline); 4 deltas updating 10% of it.
BENCHMARK(BM_SearchLsmTop10)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);

// Opening one segment as every query does: HEAD, magic and trailer, footer,
// version header (pages come from the range cache after the first query).
void segment_open(benchmark::State& st, StoreHandle handle) {
  static std::map<std::string, std::unique_ptr<Index>> built;
  auto& slot = built[handle.store->display()];
  if (!slot) slot = std::make_unique<Index>(build_index(handle, 100000, 0));
  const Index& index = *slot;
  const SstDescriptor& sst = index.manifest.ssts[0];
  auto snap = index.snapshot();
  for (auto _ : st) {
    auto pinned = search_lsm::open_ranged_object_reader(snap, sst);
    if (!pinned || !*pinned) st.SkipWithError("no reader");
    auto source = std::make_shared<PinnedRangeSource>(*pinned);
    auto object = text_v4::open_segment(source, sst.size_bytes, index.state, index.state.segments[0]);
    if (!object) st.SkipWithError("open failed");
    auto versions = search_delta::read_version_header(source, (*object)->footer.wire.version_table);
    benchmark::DoNotOptimize(versions);
  }
}
void BM_SegmentOpenMemory(benchmark::State& st) { segment_open(st, memory_store()); }
void BM_SegmentOpenLocal(benchmark::State& st) { segment_open(st, local_store()); }
BENCHMARK(BM_SegmentOpenMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SegmentOpenLocal)->Unit(benchmark::kMicrosecond);

}  // namespace
