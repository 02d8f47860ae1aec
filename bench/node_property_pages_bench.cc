// Node property pages: building an object from rows, and a projected read
// against reading every page of the same object.
//
//   BM_NodePropertyPagesWrite   1M nodes x 10 properties through the writer;
//                               MB/s of encoded values, and the writer's peak
//                               heap against its bound (sort memory + 64 KiB;
//                               the zstd state is reported beside it). Baseline in the same run:
//                               BM_EncodeValuesOnly, the same rows made and
//                               their values encoded into memory (both
//                               include making the rows).
//   BM_NodePropertyPagesProjected  2 of 50 properties for 10,000 ids;
//   BM_NodePropertyPagesFullRead   every page of all 50 properties (baseline);
//                               both report the bytes they fetch.
//
// NPP_BENCH_NODES overrides the node count of the write benchmark.

#include <benchmark/benchmark.h>
#define ZSTD_STATIC_LINKING_ONLY  // for the size of a compression context
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "storage/sst/nodes/node_property_pages.h"
#include "storage/sst/nodes/node_property_pages_reader.h"
#include "storage/sst/nodes/node_property_pages_writer.h"
#include "storage/store/spool_stream.h"

// Heap accounting of operator new, for the writer's peak. The replacement
// operators hand malloc'd blocks to new and delete, which GCC cannot follow.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<int64_t> g_heap{0};
std::atomic<int64_t> g_peak{0};
void note_alloc(size_t n) {
  const int64_t now = g_heap.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_heap.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace velk;

NodeIdBytes node_id(uint64_t i) {
  NodeIdBytes b{};
  for (int k = 0; k < 8; ++k) b[8 + k] = static_cast<uint8_t>(i >> (8 * (7 - k)));
  b[0] = 0x01;
  return b;
}

PropertyMap row_props(uint64_t i, std::mt19937_64& rng, int props) {
  static const char* kNames[] = {"age", "city", "email", "joined", "name", "score", "tags", "verified", "visits", "zip"};
  std::vector<PropertyMap::Entry> out;
  for (int p = 0; p < props; ++p) {
    std::string name = p < 10 ? kNames[p] : "p" + std::to_string(p);
    Value v;
    switch (p % 5) {
      case 0: v = Value::i64(static_cast<int64_t>(rng() % 100000)); break;
      case 1: v = Value::str("user-" + std::to_string(i) + "-" + std::to_string(rng() % 1000)); break;
      case 2: v = Value::f64(static_cast<double>(rng() % 10000) / 3.0); break;
      case 3: v = Value::boolean(rng() & 1); break;
      default: v = Value::date(static_cast<int32_t>(rng() % 20000)); break;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return PropertyMap::from_entries(std::move(out));
}

uint64_t nodes_for_write() {
  if (const char* n = std::getenv("NPP_BENCH_NODES")) return std::strtoull(n, nullptr, 10);
  return 1000000;
}

void BM_NodePropertyPagesWrite(benchmark::State& state) {
  const uint64_t nodes = nodes_for_write();
  NodePropertyLimits limits;
  uint64_t value_bytes = 0, object = 0, peak = 0, peak_sort = 0;
  for (auto _ : state) {
    std::mt19937_64 rng(1);
    const int64_t base = g_heap.load();
    g_peak.store(base);
    auto w = NodePropertyPagesWriter::create(limits, node_id(0));
    for (uint64_t i = 0; i < nodes; ++i) {
      PropertyMap props = row_props(i, rng, 10);
      if (!w->push_rows(node_id(i + 1), i, props)) state.SkipWithError("push failed");
    }
    auto out = std::move(*w).finish();
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    value_bytes = out->value_spool_bytes;
    object = out->object_length;
    peak_sort = out->peak_sort_bytes;
    peak = static_cast<uint64_t>(g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<int64_t>(value_bytes) * state.iterations());
  state.counters["object_MB"] = static_cast<double>(object) / 1e6;
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
  state.counters["peak_sort_KiB"] = static_cast<double>(peak_sort) / 1024;
  // zstd allocates with malloc, outside the heap counted above.
  state.counters["bound_KiB"] = static_cast<double>(limits.sort_memory_bytes + 65536) / 1024;
  state.counters["zstd_state_KiB"] = static_cast<double>(ZSTD_estimateCCtxSize(3)) / 1024;
}
BENCHMARK(BM_NodePropertyPagesWrite)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EncodeValuesOnly(benchmark::State& state) {
  const uint64_t nodes = nodes_for_write();
  NodePropertyLimits limits;
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::mt19937_64 rng(1);
    std::vector<uint8_t> out;
    out.reserve(64 << 20);
    for (uint64_t i = 0; i < nodes; ++i) {
      PropertyMap props = row_props(i, rng, 10);
      for (const auto& [name, v] : props) {
        uint64_t elements = 0;
        (void)NodePropertyPages::measure_value(v, 0, elements, limits);
        ChecksumWriter cw([&](std::span<const uint8_t> b) -> StorageResult<void> {
          if (out.size() + b.size() > (64u << 20)) out.clear();
          out.insert(out.end(), b.begin(), b.end());
          return {};
        });
        (void)NodePropertyPages::write_value(v, cw);
        bytes += cw.bytes_written();
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeValuesOnly)->Unit(benchmark::kMillisecond)->Iterations(1);

// One object of 50 properties over 100,000 nodes, built once.
struct ReadFixture {
  std::shared_ptr<const NodePropertyPagesReader> reader;
  std::vector<std::string> all_names;
  ReadFixture() {
    constexpr uint64_t kNodes = 100000;
    auto w = NodePropertyPagesWriter::create({}, node_id(0));
    std::mt19937_64 rng(2);
    for (uint64_t i = 0; i < kNodes; ++i) (void)w->push_rows(node_id(i + 1), i, row_props(i, rng, 50));
    auto out = std::move(*w).finish();
    std::string bytes = *std::move(*out).into_bytes();
    reader = *NodePropertyPagesReader::open(std::make_shared<BufferRangeSource>(shared_buffer_of(Bytes(std::move(bytes)))), {});
    for (const auto& e : reader->catalog()) all_names.push_back(e.name);
  }
  static ReadFixture& get() {
    static ReadFixture f;
    return f;
  }
};

void BM_NodePropertyPagesProjected(benchmark::State& state) {
  auto& f = ReadFixture::get();
  std::mt19937_64 rng(3);
  std::vector<NodeId> ids;
  for (int i = 0; i < 10000; ++i) ids.emplace_back(node_id(1 + rng() % 100000));
  const std::vector<std::string> names = {"age", "name"};
  NodePropertyReadStats stats;
  for (auto _ : state) {
    auto got = f.reader->read_projected(ids, names);
    if (!got) state.SkipWithError(got.error().to_string().c_str());
    else stats = got->stats;
  }
  state.counters["fetched_MB"] = static_cast<double>(stats.range_read_bytes) / 1e6;
  state.counters["pages"] = static_cast<double>(stats.pages);
}
BENCHMARK(BM_NodePropertyPagesProjected)->Unit(benchmark::kMillisecond);

void BM_NodePropertyPagesFullRead(benchmark::State& state) {
  auto& f = ReadFixture::get();
  NodePropertyReadStats stats;
  for (auto _ : state) {
    auto got = f.reader->read_for_search(f.all_names);
    if (!got) state.SkipWithError(got.error().to_string().c_str());
    else stats = *got;
  }
  state.counters["fetched_MB"] = static_cast<double>(stats.range_read_bytes) / 1e6;
  state.counters["pages"] = static_cast<double>(stats.pages);
}
BENCHMARK(BM_NodePropertyPagesFullRead)->Unit(benchmark::kMillisecond);

}  // namespace
