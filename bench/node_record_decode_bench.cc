// Decoding node records as a flush decodes them: 200k records of the
// ingest benchmark's shape (two texts, an integer, a float, one label),
// through the general reader (0) and the plain road (1).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "storage/record/write_record.h"

namespace {

const std::vector<std::string>& records() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> v;
    for (int64_t i = 0; i < 200000; ++i) {
      velk::PropertyMap props{{"group", velk::Value::str("g" + std::to_string(i % 97))},
                              {"name", velk::Value::str("node " + std::to_string(i))},
                              {"rank", velk::Value::i64(i)},
                              {"score", velk::Value::f64(static_cast<double>(i) * 0.5)}};
      std::string bytes;
      if (!velk::write_node_record(props, 1, std::vector<uint32_t>{0}, bytes)) std::abort();
      v.push_back(std::move(bytes));
    }
    return v;
  }();
  return out;
}

void BM_NodeRecordDecode(benchmark::State& state) {
  const bool plain = state.range(0) != 0;
  for (auto _ : state) {
    size_t n = 0;
    for (const std::string& r : records()) {
      auto rec = velk::NodeWriteRecord::from_json(r, plain);
      if (!rec) std::abort();
      n += rec->properties.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records().size()));
}
BENCHMARK(BM_NodeRecordDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
