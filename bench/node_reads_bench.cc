// Snapshot reads of node tables:
// - a point lookup by id among 100 tables with overlapping key ranges, with
//   bloom sidecars against without (time and GETs per lookup);
// - a batched lookup of 10,000 ids, whole and ranged routes, against a
//   Parquet ReadTable of the same file;
// - a projected scan of 2 of 50 properties through the property pages
//   against the full Parquet decode of the same table.

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <benchmark/benchmark.h>
#include <parquet/arrow/reader.h>

#include <random>

#include "node_table_builder.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/store/testing/fault_store.h"

namespace {

using namespace velk;
using bench_tables::random_id;
using bench_tables::Row;

struct Store {
  std::shared_ptr<testing::FaultStore> faults = std::make_shared<testing::FaultStore>(InMemoryStore::create());
  StoreHandle handle{faults, "", "bench"};
  std::shared_ptr<ResolvedManifest> state = [] {
    auto s = std::make_shared<ResolvedManifest>();
    s->manifest.label_dict = LabelDict::from_names({"Person"});
    return s;
  }();
  std::vector<NodeId> ids;
  std::vector<SstDescriptor> tables;

  Snapshot snapshot(std::optional<CacheSet> caches = std::nullopt) const {
    return Snapshot::new_with_caches(handle, state, nullptr, nullptr, std::move(caches));
  }
};

const LabelDef kPerson{"Person", {{"age", DataTypeKind::Int64, true}, {"name", DataTypeKind::Utf8, true}}};

// 100 tables of 2,000 random ids each: every key range spans nearly all ids.
const Store& hundred_tables(bool bloom) {
  static Store with, without;
  Store& s = bloom ? with : without;
  if (!s.tables.empty()) return s;
  std::mt19937_64 rng(7);
  s.state->manifest.schema.labels["Person"] = kPerson;
  for (uint32_t t = 0; t < 100; ++t) {
    std::vector<Row> rows;
    for (int i = 0; i < 2000; ++i) {
      rows.push_back(Row{random_id(rng), t * 2000 + i + 1ull, PropertyMap{{"age", Value::i64(i % 90)}}});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    for (const Row& r : rows) s.ids.push_back(r.id);
    s.tables.push_back(bench_tables::add_table(s.handle, *s.state, kPerson, rows, t, bloom, false));
  }
  bench_tables::finish_state(*s.state);
  return s;
}

// Filters and footers cached, table bytes and row groups not: each
// candidate table costs a fetch.
CacheSet filter_caches() {
  CacheSetBudgets b;
  b.bloom_filter = b.sst_metadata = 256 << 20;
  b.path_registry = 1 << 20;
  return CacheSet(b);
}

void BM_PointLookup(benchmark::State& state) {
  const bool bloom = state.range(0) != 0;
  const Store& s = hundred_tables(bloom);
  CacheSet caches = filter_caches();
  std::mt19937_64 rng(3);
  const uint64_t gets_before = s.faults->calls(testing::StoreOp::Get);
  uint64_t lookups = 0;
  for (auto _ : state) {
    Snapshot snap = s.snapshot(caches);
    auto got = snap.lookup_node_by_id(s.ids[rng() % s.ids.size()]);
    if (!got || !*got) state.SkipWithError("lookup failed");
    ++lookups;
  }
  state.counters["gets_per_lookup"] =
      static_cast<double>(s.faults->calls(testing::StoreOp::Get) - gets_before) / static_cast<double>(lookups);
  state.SetLabel(bloom ? "with blooms" : "without blooms");
}
BENCHMARK(BM_PointLookup)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// One table of 200,000 rows.
const Store& big_table() {
  static Store s;
  if (!s.tables.empty()) return s;
  std::mt19937_64 rng(11);
  s.state->manifest.schema.labels["Person"] = kPerson;
  std::vector<Row> rows;
  for (uint64_t i = 0; i < 200000; ++i) {
    rows.push_back(Row{random_id(rng), i + 1,
                       PropertyMap{{"age", Value::i64(static_cast<int64_t>(i % 90))},
                                   {"name", Value::str("person-" + std::to_string(i % 5000))}}});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  for (const Row& r : rows) s.ids.push_back(r.id);
  s.tables.push_back(bench_tables::add_table(s.handle, *s.state, kPerson, rows, 0, true, false));
  bench_tables::finish_state(*s.state);
  return s;
}

void BM_BatchLookup10k(benchmark::State& state) {
  const bool ranged = state.range(0) != 0;
  const Store& s = big_table();
  std::vector<NodeId> ids;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 10000; ++i) ids.push_back(s.ids[rng() % s.ids.size()]);
  for (auto _ : state) {
    Snapshot snap = s.snapshot();
    if (ranged) snap.set_ranged_read_threshold_for_test(0);
    auto got = snap.batch_lookup_nodes("Person", ids);
    if (!got) state.SkipWithError(got.error().to_string().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetLabel(ranged ? "ranged route" : "whole route");
}
BENCHMARK(BM_BatchLookup10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::string table_bytes(const Store& s, const SstDescriptor& d) {
  auto got = s.faults->get(ObjectPath::from_text("bench/" + d.path));
  if (!got) std::abort();
  return got->payload.to_string();
}

// Baseline: Parquet's ReadTable of the same file, all columns.
void BM_BatchLookupBaselineReadTable(benchmark::State& state) {
  const Store& s = big_table();
  const std::string bytes = table_bytes(s, s.tables[0]);
  for (auto _ : state) {
    auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  static_cast<int64_t>(bytes.size()));
    auto reader = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buffer), arrow::default_memory_pool());
    std::shared_ptr<arrow::Table> table;
    if (!reader.ok() || !(*reader)->ReadTable(&table).ok()) state.SkipWithError("read table");
    benchmark::DoNotOptimize(table);
  }
  state.SetLabel("baseline: ReadTable of the 200k-row table");
}
BENCHMARK(BM_BatchLookupBaselineReadTable)->Unit(benchmark::kMillisecond);

// 20,000 rows of 50 declared Int64 properties, with property pages.
const Store& wide_table() {
  static Store s;
  if (!s.tables.empty()) return s;
  LabelDef wide{"Person", {}};
  for (int p = 0; p < 50; ++p) wide.properties.push_back({"p" + std::to_string(p), DataTypeKind::Int64, true});
  s.state->manifest.schema.labels["Person"] = wide;
  std::mt19937_64 rng(13);
  std::vector<Row> rows;
  for (uint64_t i = 0; i < 20000; ++i) {
    std::vector<PropertyMap::Entry> e;
    for (int p = 0; p < 50; ++p) e.emplace_back("p" + std::to_string(p), Value::i64(static_cast<int64_t>(rng() % 1000)));
    std::sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.push_back(Row{random_id(rng), i + 1, PropertyMap::from_entries(std::move(e))});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  s.tables.push_back(bench_tables::add_table(s.handle, *s.state, wide, rows, 0, false, true));
  bench_tables::finish_state(*s.state);
  return s;
}

void BM_ProjectedScan(benchmark::State& state) {
  const bool pages = state.range(0) != 0;
  const Store& s = wide_table();
  const std::optional<std::vector<std::string>> names = std::vector<std::string>{"p1", "p2"};
  for (auto _ : state) {
    Snapshot snap = s.snapshot();
    auto got = pages ? snap.scan_label_nodes("Person", names, {}) : snap.scan_label("Person");
    if (!got || got->size() != 20000) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 20000);
  state.SetLabel(pages ? "2 of 50 through the pages" : "baseline: full Parquet decode");
}
BENCHMARK(BM_ProjectedScan)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
