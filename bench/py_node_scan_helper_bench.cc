// Helper of bench/py_node_scan_bench.py (flush does not exist yet, so no
// Python call can put a node table in a store):
//   write <dir> <rows>  writes a node table of <rows> rows into the local
//                       store file://<dir>?ns=bench and prints the path of
//                       its Parquet file;
//   scan <dir> <rows> <repeat>
//                       runs Snapshot::scan_label over that table (rebuilt
//                       manifest, no memtable) and prints one JSON line:
//                       rows, best seconds and peak RSS in KiB.
// It defines its own main, so the benchmark library's is not linked in.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "node_table_builder.h"
#include "storage/snapshot/snapshot.h"

namespace {

using namespace velk;

const LabelDef kPerson{"Person",
                       {{"age", DataTypeKind::Int64, true},
                        {"name", DataTypeKind::Utf8, true},
                        {"score", DataTypeKind::Float64, true}}};

std::vector<bench_tables::Row> make_rows(uint64_t n) {
  std::vector<bench_tables::Row> rows;
  rows.reserve(n);
  std::mt19937_64 rng(1);
  for (uint64_t i = 0; i < n; ++i) {
    Uuid::Bytes b{};
    for (int k = 0; k < 8; ++k) b[7 - k] = static_cast<uint8_t>(i >> (8 * k));
    rows.push_back(bench_tables::Row{NodeId(b), i + 1,
                                     PropertyMap{{"age", Value::i64(static_cast<int64_t>(rng() % 100))},
                                                 {"name", Value::str("person-" + std::to_string(i % 5000))},
                                                 {"score", Value::f64(static_cast<double>(rng() % 1000) / 10)}}});
  }
  return rows;
}

std::shared_ptr<ResolvedManifest> state_for(const StoreHandle& store, uint64_t n, bool write) {
  auto state = std::make_shared<ResolvedManifest>();
  state->manifest.label_dict = LabelDict::from_names({"Person"});
  state->manifest.schema.labels["Person"] = kPerson;
  if (write) {
    bench_tables::add_table(store, *state, kPerson, make_rows(n), 0, true, false);
  } else {
    // The descriptor as the write left it: only the table's size is read
    // from the store.
    auto meta = store.store->head(ObjectPath::from_text("bench/sst/level0/000000-nodes.parquet"));
    if (!meta) bench_tables::die("no table: run write first");
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.scope = "Person";
    d.path = "sst/level0/000000-nodes.parquet";
    d.size_bytes = meta->size;
    d.row_count = n;
    Uuid::Bytes lo{}, hi{};
    hi.fill(0xff);
    d.min_key = lo;
    d.max_key = hi;
    state->manifest.ssts.push_back(d);
  }
  bench_tables::finish_state(*state);
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s write|scan <dir> <rows> [repeat]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const uint64_t n = std::stoull(argv[3]);
  auto store = StoreHandle::open("file://" + dir + "?ns=bench");
  if (!store) bench_tables::die("store");
  auto state = state_for(*store, n, mode == "write");
  if (mode == "write") {
    std::printf("%s/bench/%s\n", dir.c_str(), state->manifest.ssts[0].path.c_str());
    return 0;
  }
  const int repeat = argc > 4 ? std::stoi(argv[4]) : 3;
  double best = 1e30;
  size_t rows = 0;
  for (int i = 0; i < repeat; ++i) {
    Snapshot snap = Snapshot::new_with_caches(*store, state, nullptr, nullptr, std::nullopt);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = snap.scan_label("Person");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!got) bench_tables::die(got.error().to_string().c_str());
    rows = got->size();
    best = std::min(best, s);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"rows\": %zu, \"seconds\": %.6f, \"peak_rss_kib\": %ld}\n", rows, best, ru.ru_maxrss);
  return 0;
}
