// Reads through property indexes against the reads that answer without
// them, in the same run:
// - the ordered top-10 walk of a string property (equality indexes of every
//   node table plus the node loads) against a label scan and a top-10 sort,
//   with the loads of the ten answers by id as the floor under the walk.
//
// VELK_BENCH_NODES sets the node count (1,000,000 by default), in tables of
// 100,000 nodes each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "node_table_builder.h"
#include "storage/index/paged_index_builder.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"

namespace {

using namespace velk;
using bench_tables::random_id;
using bench_tables::Row;

uint64_t node_count() {
  const char* raw = std::getenv("VELK_BENCH_NODES");
  const uint64_t n = raw ? std::strtoull(raw, nullptr, 10) : 0;
  return n ? n : 1000000;
}

std::string spooled_bytes(PagedIndexSpooled& s) {
  std::string out(s.total_size, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (!s.page_spool.read_at(0, std::span(p, s.page_len))) bench_tables::die("page spool");
  if (s.value_spool && !s.value_spool->read_at(0, std::span(p + s.page_len, s.value_len))) {
    bench_tables::die("value spool");
  }
  return out;
}

const LabelDef kPerson{"Person", {{"name", DataTypeKind::Utf8, true, false, true}}};

// Person nodes with random names, each table with a paged equality index on
// "name" as a flush builds it.
struct NamedPeople {
  StoreHandle handle{InMemoryStore::create(), "", "bench"};
  std::shared_ptr<ResolvedManifest> state = [] {
    auto s = std::make_shared<ResolvedManifest>();
    s->manifest.label_dict = LabelDict::from_names({"Person"});
    s->manifest.schema.labels["Person"] = kPerson;
    return s;
  }();
  MemtableMap empty;

  NamedPeople() {
    std::mt19937_64 rng(11);
    const uint64_t total = node_count();
    constexpr uint64_t kPerTable = 100000;
    for (uint32_t t = 0; t * kPerTable < total; ++t) {
      std::vector<Row> rows;
      std::map<std::string, std::vector<NodeId>> postings;
      for (uint64_t i = 0; i < std::min(kPerTable, total - t * kPerTable); ++i) {
        const NodeId id = random_id(rng);
        std::string name = fmt::format("name-{:010}", rng() % 4000000000ull);
        postings[name].push_back(id);
        rows.push_back({id, 1, PropertyMap{{"name", Value::str(std::move(name))}}});
      }
      std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
      SstDescriptor d = bench_tables::add_table(handle, *state, kPerson, rows, t + 1, true, true);

      PagedIndexBuilder builder(PagedIndexKind::Equality);
      for (auto& [key, ids] : postings) {
        std::sort(ids.begin(), ids.end());
        std::string value;
        for (const NodeId& n : ids) value.append(reinterpret_cast<const char*>(n.bytes().data()), 16);
        auto pushed = builder.push_external_value(key, value);
        if (!pushed || !*pushed) bench_tables::die("index push");
      }
      auto spooled = std::move(builder).finish_spooled();
      if (!spooled) bench_tables::die("index finish");
      std::string bytes = spooled_bytes(*spooled);
      EqualityIndexDescriptor e;
      e.property = "name";
      e.path = fmt::format("sst/level0/{:06}.eqidx", t + 1);
      e.size_bytes = bytes.size();
      e.distinct_values = postings.size();
      e.key_encoding = EqualityKeyEncoding::StringV0;
      e.mixed_type_complete = true;
      e.format = IndexFormat::PagedV1;
      if (!handle.store->put(ObjectPath::from_text("bench/" + e.path), Bytes(std::move(bytes)))) {
        bench_tables::die("index put");
      }
      state->manifest.ssts.back().equality_property_indices.push_back(e);
    }
    bench_tables::finish_state(*state);
  }

  Snapshot snapshot() const { return Snapshot::new_with_caches(state, empty, handle); }
};

const NamedPeople& people() {
  static const NamedPeople p;
  return p;
}

constexpr uint64_t kTop = 10;

void BM_OrderedTop10Walk(benchmark::State& st) {
  const NamedPeople& p = people();
  for (auto _ : st) {
    const Snapshot snap = p.snapshot();
    auto ids = snap.ordered_node_ids_by_string_property("Person", "name", kTop);
    if (!ids || !*ids || (*ids)->size() != kTop) bench_tables::die("no ordered answer");
    // As the executor does with the answer.
    auto nodes = snap.batch_lookup_nodes("Person", **ids);
    if (!nodes) bench_tables::die("load");
    benchmark::DoNotOptimize(nodes);
  }
  st.counters["nodes"] = double(node_count());
}

void BM_OrderedTop10ScanSort(benchmark::State& st) {
  const NamedPeople& p = people();
  for (auto _ : st) {
    const Snapshot snap = p.snapshot();
    auto nodes = snap.scan_label("Person");
    if (!nodes) bench_tables::die("scan");
    std::partial_sort(nodes->begin(), nodes->begin() + kTop, nodes->end(), [](const StoredNode& a, const StoredNode& b) {
      const std::string& x = *a.properties.get("name")->as_str();
      const std::string& y = *b.properties.get("name")->as_str();
      return x < y || (x == y && a.id < b.id);
    });
    nodes->resize(kTop);
    benchmark::DoNotOptimize(nodes);
  }
  st.counters["nodes"] = double(node_count());
}

// The node loads alone: the same ten ids read by id, the floor under the
// walk's verification.
void BM_OrderedTop10LoadOnly(benchmark::State& st) {
  const NamedPeople& p = people();
  auto ids = p.snapshot().ordered_node_ids_by_string_property("Person", "name", kTop);
  if (!ids || !*ids) bench_tables::die("no ordered answer");
  for (auto _ : st) {
    const Snapshot snap = p.snapshot();
    auto nodes = snap.batch_lookup_nodes("Person", **ids);
    if (!nodes) bench_tables::die("load");
    benchmark::DoNotOptimize(nodes);
  }
}

BENCHMARK(BM_OrderedTop10Walk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderedTop10LoadOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderedTop10ScanSort)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
