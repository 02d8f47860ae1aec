// Lookups of nodes by a string property value over 1,000,000 nodes in ten
// node tables, each with a paged equality index on the property, against
// the label scan that answers when the same tables have no index (same run):
// - one value through the equality index;
// - a batch of 10,000 values;
// - the ordered top-10 walk by email (the same indexes plus the loads of the
//   answers, as the executor runs it) against a label scan and a top-10
//   sort, with the loads of the ten answers by id as the floor under the
//   walk.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>

#include "node_table_builder.h"
#include "storage/index/paged_index_builder.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"

namespace {

using namespace velk;
using bench_tables::Row;

constexpr uint32_t kTables = 10;
constexpr uint32_t kPerTable = 100000;

NodeId node_id(uint64_t n) {
  Uuid::Bytes b{};
  for (int k = 0; k < 8; ++k) b[7 - k] = static_cast<uint8_t>(n >> (8 * k));
  b[8] = 0x80;
  return NodeId(b);
}

std::string email(uint64_t n) { return fmt::format("user{:07}@example.org", n); }

const LabelDef kPerson{"Person", {{"email", DataTypeKind::Utf8, true, false, true}, {"age", DataTypeKind::Int64, true}}};

struct World {
  StoreHandle handle{InMemoryStore::create(), "", "bench"};
  std::shared_ptr<ResolvedManifest> indexed = std::make_shared<ResolvedManifest>();
  std::shared_ptr<ResolvedManifest> bare;

  World() {
    indexed->manifest.label_dict = LabelDict::from_names({"Person"});
    indexed->manifest.schema.labels["Person"] = kPerson;
    for (uint32_t t = 0; t < kTables; ++t) {
      std::vector<Row> rows;
      std::map<std::string, NodeId> keys;
      for (uint32_t i = 0; i < kPerTable; ++i) {
        const uint64_t n = uint64_t{t} * kPerTable + i;
        rows.push_back(Row{node_id(n), n + 1, PropertyMap{{"email", Value::str(email(n))}, {"age", Value::i64(n % 90)}}});
        keys.emplace(email(n), node_id(n));
      }
      bench_tables::add_table(handle, *indexed, kPerson, rows, t, true, true);
      PagedIndexBuilder b(PagedIndexKind::Equality);
      for (const auto& [key, id] : keys) {
        if (!b.push_external_value(key, std::string(reinterpret_cast<const char*>(id.bytes().data()), 16))) {
          bench_tables::die("index push");
        }
      }
      auto spooled = std::move(b).finish_spooled();
      if (!spooled) bench_tables::die("index finish");
      std::string bytes(spooled->total_size, '\0');
      auto* p = reinterpret_cast<uint8_t*>(bytes.data());
      if (!spooled->page_spool.read_at(0, std::span(p, spooled->page_len))) bench_tables::die("page spool");
      if (spooled->value_spool && !spooled->value_spool->read_at(0, std::span(p + spooled->page_len, spooled->value_len))) {
        bench_tables::die("value spool");
      }
      const std::string path = fmt::format("sst/level0/{:06}.eqidx_email", t);
      EqualityIndexDescriptor e;
      e.property = "email";
      e.path = path;
      e.size_bytes = bytes.size();
      e.distinct_values = keys.size();
      e.mixed_type_complete = true;
      e.format = IndexFormat::PagedV1;
      if (!handle.store->put(ObjectPath::from_text("bench/" + path), Bytes(std::move(bytes)))) bench_tables::die("put");
      indexed->manifest.ssts.back().equality_property_indices.push_back(e);
    }
    bench_tables::finish_state(*indexed);
    bare = std::make_shared<ResolvedManifest>(*indexed);
    for (auto& d : bare->manifest.ssts) d.equality_property_indices.clear();
    bench_tables::finish_state(*bare);
  }

  // Table bytes, footers and filters may all stay cached: the scan is
  // measured at its best.
  Snapshot snapshot(bool with_indexes, const CacheSet& caches) const {
    return Snapshot::new_with_caches(handle, with_indexes ? indexed : bare, nullptr, nullptr, caches);
  }
};

const World& world() {
  static World w;
  return w;
}

CacheSet warm_caches() {
  CacheSetBudgets b;
  b.object_bytes = b.bloom_filter = b.sst_metadata = b.decoded_row_group = b.property_sidecar = 2ull << 30;
  b.path_registry = 1 << 20;
  return CacheSet(b);
}

void run(benchmark::State& state, size_t batch) {
  const bool with_indexes = state.range(0) != 0;
  const World& w = world();
  CacheSet caches = warm_caches();
  std::mt19937_64 rng(11);
  const uint64_t total = uint64_t{kTables} * kPerTable;
  uint64_t found = 0;
  for (auto _ : state) {
    std::vector<std::string> texts;
    texts.reserve(batch);
    for (size_t i = 0; i < batch; ++i) texts.push_back(email(rng() % total));
    Snapshot snap = w.snapshot(with_indexes, caches);
    auto got = snap.batch_lookup_nodes_by_property("Person", "email", texts);
    if (!got) {
      state.SkipWithError("lookup failed");
      break;
    }
    for (const auto& n : *got) found += n.has_value();
  }
  if (found != state.iterations() * batch) state.SkipWithError("a value was not found");
  state.SetLabel(with_indexes ? "equality index" : "label scan");
}

void BM_LookupOneValue(benchmark::State& state) { run(state, 1); }
BENCHMARK(BM_LookupOneValue)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LookupBatch10k(benchmark::State& state) { run(state, 10000); }
BENCHMARK(BM_LookupBatch10k)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr uint64_t kTop = 10;

void BM_OrderedTop10Walk(benchmark::State& state) {
  const World& w = world();
  CacheSet caches = warm_caches();
  for (auto _ : state) {
    const Snapshot snap = w.snapshot(true, caches);
    auto ids = snap.ordered_node_ids_by_string_property("Person", "email", kTop);
    if (!ids || !*ids || (*ids)->size() != kTop) {
      state.SkipWithError("no ordered answer");
      break;
    }
    auto nodes = snap.batch_lookup_nodes("Person", **ids);
    if (!nodes) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_OrderedTop10Walk)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OrderedTop10LoadOnly(benchmark::State& state) {
  const World& w = world();
  CacheSet caches = warm_caches();
  auto ids = w.snapshot(true, caches).ordered_node_ids_by_string_property("Person", "email", kTop);
  if (!ids || !*ids) bench_tables::die("no ordered answer");
  for (auto _ : state) {
    auto nodes = w.snapshot(true, caches).batch_lookup_nodes("Person", **ids);
    if (!nodes) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_OrderedTop10LoadOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OrderedTop10ScanSort(benchmark::State& state) {
  const World& w = world();
  CacheSet caches = warm_caches();
  for (auto _ : state) {
    auto nodes = w.snapshot(false, caches).scan_label("Person");
    if (!nodes || nodes->size() < kTop) {
      state.SkipWithError("scan failed");
      break;
    }
    std::partial_sort(nodes->begin(), nodes->begin() + kTop, nodes->end(), [](const StoredNode& a, const StoredNode& b) {
      const std::string& x = *a.properties.get("email")->as_str();
      const std::string& y = *b.properties.get("email")->as_str();
      return x < y || (x == y && a.id < b.id);
    });
    nodes->resize(kTop);
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_OrderedTop10ScanSort)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
