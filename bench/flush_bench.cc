// Flush of a memtable into level-0 tables on a file:// store: nodes of two
// labels with an indexed string property and edges of two types, time and
// peak memory above the memtable. Baseline in the same run: Arrow's Parquet
// writer writing the same node rows (ZSTD 6) to a file, plus plain fsync'ed
// writes of as many bytes as the flush stored.
//
// Sizes: VELK_FLUSH_BENCH_NODES / VELK_FLUSH_BENCH_EDGES (default 1M and
// 5M); every benchmark also runs at a quarter of them.

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <parquet/arrow/writer.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "peak_rss.h"
#include "storage/lsm/flush_driver.h"
#include "storage/manifest_store/manifest_store.h"
#include "storage/session/writer_session.h"
#include "storage/store/store_handle.h"

namespace {

using namespace velk;
namespace fs = std::filesystem;

uint64_t env_or(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : def;
}
const uint64_t kNodes = env_or("VELK_FLUSH_BENCH_NODES", 1000000);
const uint64_t kEdges = env_or("VELK_FLUSH_BENCH_EDGES", 5000000);

using bench::reset_peak_rss;
using bench::status_mib;

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x5eed, n)); }

struct Corpus {
  MemtableMap map;
  std::vector<std::pair<NodeId, SharedBytes>> node_rows;
};

// The memtable of `nodes` nodes and `edges` edges, built once per size.
const Corpus& corpus(uint64_t nodes, uint64_t edges) {
  static std::map<uint64_t, std::unique_ptr<Corpus>> made;
  auto& slot = made[nodes];
  if (slot) return *slot;
  slot = std::make_unique<Corpus>();
  std::vector<MemtableRecord> records;
  records.reserve(nodes + edges);
  uint64_t lsn = 0;
  for (uint64_t i = 0; i < nodes; ++i) {
    NodeWriteRecord rec{PropertyMap{{"name", Value::str("name-" + std::to_string(i * 7919 % nodes))}}, 0,
                        {static_cast<uint32_t>(i % 2)}};
    SharedBytes payload = rec.to_json().value();
    slot->node_rows.emplace_back(node(i), payload);
    records.push_back(MemtableRecord{MemKey(MemKey::Node{node(i)}), std::move(payload), ++lsn});
  }
  SharedBytes edge_payload = encode_edge_write_record(PropertyMap{}, 0).value();
  std::mt19937_64 rng(42);
  for (uint64_t i = 0; i < edges; ++i) {
    MemKey::Edge e{i % 2 ? "LINKS" : "CITES", node(rng() % nodes), node(rng() % nodes)};
    records.push_back(MemtableRecord{MemKey(std::move(e)), edge_payload, ++lsn});
  }
  slot->map.insert_batch(std::move(records));
  return *slot;
}

Schema schema() {
  Schema s;
  for (const char* label : {"A", "B"}) {
    s.labels[label] = LabelDef{label, {PropertyDef{"name", DataTypeKind::Utf8, true, false, true}}};
  }
  return s;
}

uint64_t stored_bytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().string().find("/sst/") != std::string::npos) n += e.file_size();
  return n;
}

fs::path fresh_dir(const char* what) {
  const fs::path dir = fs::temp_directory_path() / (std::string("velk-flush-bench-") + what + "-" +
                                                    std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Bytes each size's flush stored, for the baseline's plain writes.
std::map<int64_t, uint64_t> g_flush_bytes;

void BM_Flush(benchmark::State& state) {
  const uint64_t nodes = kNodes / static_cast<uint64_t>(state.range(0));
  const uint64_t edges = kEdges / static_cast<uint64_t>(state.range(0));
  const Corpus& c = corpus(nodes, edges);
  double peak = 0, base = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_dir("flush");
    auto handle = StoreHandle::open("file://" + dir.string() + "?ns=b");
    if (!handle) return state.SkipWithError("open failed");
    auto session = WriterSession::open(*handle).value();
    (void)session->apply_schema_change(schema());
    ResolvedManifest current = *session->current();
    (void)current.manifest.label_dict.intern("A");
    (void)current.manifest.label_dict.intern("B");
    FlushOptions options;
    options.build = build_flush_tables;
    base = status_mib("VmRSS:");
    reset_peak_rss();
    state.ResumeTiming();
    auto r = flush_memtable(schema(), ManifestWriter{session->writer_id(), session->epoch()}, current, c.map,
                            *handle, options);
    state.PauseTiming();
    if (!r) return state.SkipWithError(r.error().error.to_string().c_str());
    peak = status_mib("VmHWM:");
    bytes = stored_bytes(dir);
    g_flush_bytes[state.range(0)] = bytes;
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["nodes"] = double(nodes);
  state.counters["edges"] = double(edges);
  state.counters["stored_mib"] = double(bytes) / (1 << 20);
  state.counters["peak_rss_over_memtable_mib"] = peak - base;
}
BENCHMARK(BM_Flush)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Baseline: the same node rows (id, LSN, record JSON) through Arrow's
// Parquet writer at ZSTD 6, then as many plain fsync'ed bytes as the flush
// stored (measured by BM_Flush of the same size, else the Parquet size).
void BM_ParquetAndFsyncBaseline(benchmark::State& state) {
  const uint64_t nodes = kNodes / static_cast<uint64_t>(state.range(0));
  const uint64_t edges = kEdges / static_cast<uint64_t>(state.range(0));
  const Corpus& c = corpus(nodes, edges);
  double peak = 0, base = 0;
  uint64_t parquet_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_dir("baseline");
    base = status_mib("VmRSS:");
    reset_peak_rss();
    state.ResumeTiming();
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
    arrow::UInt64Builder lsns;
    arrow::StringBuilder json;
    uint64_t lsn = 0;
    for (const auto& [id, payload] : c.node_rows) {
      (void)ids.Append(reinterpret_cast<const uint8_t*>(id.bytes().data()));
      (void)lsns.Append(++lsn);
      (void)json.Append(*payload);
    }
    auto table = arrow::Table::Make(
        arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16)), arrow::field("lsn", arrow::uint64()),
                       arrow::field("json", arrow::utf8())}),
        {ids.Finish().ValueOrDie(), lsns.Finish().ValueOrDie(), json.Finish().ValueOrDie()});
    auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::ZSTD)->compression_level(6)->build();
    const fs::path file = dir / "nodes.parquet";
    auto sink = arrow::io::FileOutputStream::Open(file.string()).ValueOrDie();
    if (!parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 131072, props).ok()) std::abort();
    (void)sink->Close();
    parquet_bytes = fs::file_size(file);
    {
      const int fd = ::open(file.c_str(), O_RDONLY);
      ::fsync(fd);
      ::close(fd);
    }
    auto flushed = g_flush_bytes.find(state.range(0));
    const uint64_t plain = flushed != g_flush_bytes.end() ? flushed->second : parquet_bytes;
    const std::string chunk(8 << 20, 'x');
    const int fd = ::open((dir / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (uint64_t left = plain; left > 0;) {
      const size_t n = std::min<uint64_t>(left, chunk.size());
      if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= n;
    }
    ::fsync(fd);
    ::close(fd);
    state.PauseTiming();
    peak = status_mib("VmHWM:");
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["parquet_mib"] = double(parquet_bytes) / (1 << 20);
  state.counters["peak_rss_over_memtable_mib"] = peak - base;
}
BENCHMARK(BM_ParquetAndFsyncBaseline)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
