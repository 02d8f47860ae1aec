// Writer session costs.
//  - Commit latency of a 1-row and a 10,000-row batch on memory:// and
//    file:// stores, against the baseline of writing the same three objects
//    (segment, body, pointer) with bare create-only puts: the session's own
//    work is the difference.
//  - Open time against the number of WAL segments the manifest lists, with
//    and without a snapshot object that covers them.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "core/uuid.h"
#include "storage/store/local/local_store.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"
#include "storage/session/writer_session.h"
#include "storage/wal/segment_builder.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_segment.h"

namespace {

using velk::Bytes;
using velk::NodeId;
using velk::NodeWriteRecord;
using velk::PropertyMap;
using velk::StoreHandle;
using velk::Value;
using velk::WriterSession;

enum class Backend { Memory, File };

struct Store {
  StoreHandle handle;
  std::filesystem::path dir;
  ~Store() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::unique_ptr<Store> make_store(Backend b) {
  auto s = std::make_unique<Store>();
  static int counter = 0;
  if (b == Backend::Memory) {
    s->handle = StoreHandle{velk::InMemoryStore::create(), "", "bench"};
  } else {
    s->dir = std::filesystem::temp_directory_path() /
             ("velk-session-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(s->dir);
    s->handle = StoreHandle{*velk::LocalFileObjectStore::open(s->dir.string()), "", "bench"};
  }
  return s;
}

NodeId id_of(uint64_t n) { return NodeId(velk::Uuid::from_u64_pair(0xabcdefull, n)); }

void stage_rows(WriterSession& s, uint64_t rows, uint64_t base) {
  for (uint64_t i = 0; i < rows; ++i) {
    NodeWriteRecord rec{PropertyMap{{"n", Value::i64(static_cast<int64_t>(base + i))},
                                    {"name", Value::str("row-" + std::to_string(base + i))}},
                        0,
                        {}};
    (void)s.upsert_node("Item", id_of(base + i), rec);
  }
}

// Times each commit alone: `rows` fresh rows are staged before it, untimed.
void time_commits(benchmark::State& state, const StoreHandle& store, uint64_t rows, uint64_t setup_commits = 0) {
  auto session = WriterSession::open(store);
  if (!session) return state.SkipWithError(session.error().to_string().c_str());
  uint64_t base = 0;
  for (uint64_t i = 0; i < setup_commits; ++i) {
    stage_rows(**session, 1, base++);
    if (!(*session)->commit_batch()) return state.SkipWithError("setup commit failed");
  }
  for (auto _ : state) {
    state.PauseTiming();
    stage_rows(**session, rows, base);
    base += rows;
    state.ResumeTiming();
    auto c = (*session)->commit_batch();
    if (!c) state.SkipWithError(c.error().to_string().c_str());
  }
}

void BM_Commit(benchmark::State& state, Backend backend) {
  const auto rows = static_cast<uint64_t>(state.range(0));
  auto store = make_store(backend);
  time_commits(state, store->handle, rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

// Three create-only puts of objects the size a commit of `rows` writes.
void BM_CommitBaselinePuts(benchmark::State& state, Backend backend) {
  const auto rows = static_cast<uint64_t>(state.range(0));
  auto store = make_store(backend);
  const std::string segment(rows * 110, 'w');
  const std::string body(600, 'm');
  const std::string pointer(120, 'p');
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto& h = store->handle;
    (void)h.store->put_opts(velk::paths::wal_segment(h, n), Bytes(segment), velk::PutOptions::create());
    (void)h.store->put_opts(velk::paths::manifest_body(h, n), Bytes(body), velk::PutOptions::create());
    (void)h.store->put_opts(velk::paths::manifest_pointer(h, n), Bytes(pointer), velk::PutOptions::create());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

// Commit latency against the length of the manifest's WAL list: a 1-row
// commit after `segments` commits since the last flush (each manifest
// version lists every one of them), on file:// where each commit also pays
// for writing its manifest body; on memory:// the same commits show the
// session's own work (copying, encoding and indexing the list). The first
// row of each store is the baseline of the same run: the growth is what the
// longer list costs.
void BM_CommitAfterSegments(benchmark::State& state, Backend backend) {
  const auto segments = static_cast<uint64_t>(state.range(0));
  auto store = make_store(backend);
  time_commits(state, store->handle, 1, segments);
  state.counters["segments"] = static_cast<double>(segments);
}

// A namespace whose manifest lists `segments` segments of 100 rows each;
// with a snapshot every `segments` commits the last commit leaves a snapshot
// that covers them all.
void BM_Open(benchmark::State& state, bool with_snapshot) {
  const auto segments = static_cast<uint64_t>(state.range(0));
  auto store = make_store(Backend::Memory);
  {
    auto s = WriterSession::open(store->handle);
    if (!s) {
      state.SkipWithError(s.error().to_string().c_str());
      return;
    }
    (*s)->set_snapshot_every_for_testing(with_snapshot ? segments : 0);
    for (uint64_t i = 0; i < segments; ++i) {
      stage_rows(**s, 100, i * 100);
      if (!(*s)->commit_batch()) state.SkipWithError("setup commit failed");
    }
  }
  for (auto _ : state) {
    auto s = WriterSession::open(store->handle);
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["segments"] = static_cast<double>(segments);
}

NodeId hub_id(uint64_t n) { return NodeId(velk::Uuid::from_u64_pair(0x1234ull, n * 0x9E3779B97F4A7C15ull)); }

// Edge count for the ingest benchmarks: VELKDB_SESSION_BENCH_EDGES, 1M by default.
uint64_t ingest_edges() {
  const char* v = std::getenv("VELKDB_SESSION_BENCH_EDGES");
  return v ? std::strtoull(v, nullptr, 10) : 1000000;
}

// Stages edges [from, to) of the load.
void stage_edges(WriterSession& s, uint64_t to, uint64_t from = 0) {
  const PropertyMap props{{"w", Value::i64(1)}};
  // As merge_edges does: the row count is known up front.
  s.reserve_staged(to - from);
  for (uint64_t i = from; i < to; ++i) (void)s.upsert_edge("LINKS", hub_id(i % 100000), hub_id(i / 7 + 13), props, 0);
}

// Stages a bulk edge load into a new namespace and, when `commit`, commits
// it, every `commit_every` edges when not 0. Opening the empty namespace and
// dropping the session afterwards are not part of the load.
void ingest_into_new_namespace(benchmark::State& state, bool commit, uint64_t commit_every = 0) {
  const uint64_t edges = ingest_edges();
  const uint64_t step = commit && commit_every > 0 ? commit_every : std::max<uint64_t>(edges, 1);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = make_store(Backend::Memory);
    auto session = WriterSession::open(store->handle);
    if (!session) {
      state.SkipWithError(session.error().to_string().c_str());
      return;
    }
    state.ResumeTiming();
    for (uint64_t from = 0; from < edges; from += step) {
      stage_edges(**session, std::min<uint64_t>(edges, from + step), from);
      if (!commit) continue;
      auto c = (*session)->commit_batch();
      if (!c) state.SkipWithError(c.error().to_string().c_str());
    }
    state.PauseTiming();
    session->reset();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * edges));
}

// Staging a bulk edge load and committing it, against encoding and writing
// the same WAL segment alone.
void BM_IngestEdges(benchmark::State& state) { ingest_into_new_namespace(state, true); }

// The same load committed every 65,536 edges, as the loaders' commit_every
// commits it: each commit merges a batch spread over every source into the
// memtable the commits before built.
void BM_IngestEdgesInCommits(benchmark::State& state) { ingest_into_new_namespace(state, true, 65536); }

// The staging half of that load alone: where the ingest's time goes
// between staging and commit.
void BM_IngestEdgesStageOnly(benchmark::State& state) { ingest_into_new_namespace(state, false); }

void BM_IngestEdgesBaselineSegment(benchmark::State& state) {
  const uint64_t edges = ingest_edges();
  auto store = make_store(Backend::Memory);
  auto session = WriterSession::open(store->handle);
  stage_edges(**session, edges);
  const std::vector<velk::WalRecord> records = (*session)->pending_wal();
  uint64_t n = 0;
  for (auto _ : state) {
    auto bytes = velk::wal::encode_segment(records);
    auto& h = store->handle;
    (void)h.store->put_opts(velk::paths::wal_segment(h, 1000 + ++n), Bytes(std::move(*bytes)),
                            velk::PutOptions::create());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * edges));
}

// The commit's seal of that load's staged segment alone (header, records
// with their CRCs, body CRC, footer and digest), against the baseline's
// encoding of the same records.
void BM_IngestEdgesSeal(benchmark::State& state) {
  const uint64_t edges = ingest_edges();
  auto store = make_store(Backend::Memory);
  auto session = WriterSession::open(store->handle);
  stage_edges(**session, edges);
  velk::wal::SegmentBuilder builder;
  for (const auto& rec : (*session)->pending_wal()) builder.append(*velk::WalEntry::decode(rec.payload.span()));
  session->reset();
  for (auto _ : state) {
    auto sealed = builder.seal();
    if (!sealed) state.SkipWithError(sealed.error().to_string().c_str());
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * edges));
}

// Reopening after that load, against decoding its WAL segment alone.
struct IngestedStore {
  std::unique_ptr<Store> store = make_store(Backend::Memory);
  IngestedStore() {
    auto s = WriterSession::open(store->handle);
    stage_edges(**s, ingest_edges());
    (void)(*s)->commit_batch();
  }
};

void BM_ReopenAfterIngest(benchmark::State& state) {
  static IngestedStore ingested;
  for (auto _ : state) {
    auto s = WriterSession::open(ingested.store->handle);
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
    // Closing is not part of the open.
    state.PauseTiming();
    if (s) s->reset();
    state.ResumeTiming();
  }
}

void BM_ReopenAfterIngestBaselineDecode(benchmark::State& state) {
  static IngestedStore ingested;
  auto& h = ingested.store->handle;
  for (auto _ : state) {
    auto got = h.store->get(velk::paths::wal_segment(h, 1));
    auto seg = velk::wal::decode_segment(1, got->payload);
    size_t decoded = 0;
    for (const auto& rec : seg->records) decoded += velk::WalEntry::decode(rec.payload.span()).has_value();
    benchmark::DoNotOptimize(decoded);
  }
}

BENCHMARK(BM_IngestEdges)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_IngestEdgesInCommits)->Unit(benchmark::kMillisecond)->Iterations(2)->MeasureProcessCPUTime();
BENCHMARK(BM_IngestEdgesStageOnly)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_IngestEdgesBaselineSegment)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_IngestEdgesSeal)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_ReopenAfterIngest)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReopenAfterIngestBaselineDecode)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_CAPTURE(BM_Commit, memory, Backend::Memory)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommitBaselinePuts, memory, Backend::Memory)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Commit, file, Backend::File)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommitBaselinePuts, file, Backend::File)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommitAfterSegments, memory, Backend::Memory)
    ->Arg(0)->Arg(1000)->Arg(4000)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommitAfterSegments, file, Backend::File)
    ->Arg(0)->Arg(1000)->Arg(4000)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Open, wal_only, false)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Open, with_snapshot, true)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
