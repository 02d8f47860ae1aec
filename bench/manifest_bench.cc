// Decoding and encoding a manifest with 10,000 table descriptors (about
// 20 MB of JSON). Baseline: a bare pass of the JSON reader over the same
// document (skip_value), measured in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json_reader.h"
#include "storage/manifest/manifest.h"

namespace {

using namespace velk;

Manifest big_manifest() {
  Manifest m;
  m.version = 42;
  m.epoch = 3;
  m.writer_id = Uuid::new_v7();
  m.created_at = timestamp::now();
  m.label_dict = LabelDict::from_names({"Person", "Movie"});
  for (int i = 0; i < 10000; ++i) {
    SstDescriptor d;
    d.id = Uuid::new_v7();
    d.scope = "Person";
    d.level = static_cast<std::uint32_t>(i % 4);
    d.path = "sst/level0/" + d.id.to_string() + "-nodes-Person.parquet";
    d.size_bytes = 123456789;
    d.row_count = 100000 + i;
    d.created_at = m.created_at;
    d.max_key.fill(0xFF);
    d.min_lsn = i * 1000;
    d.max_lsn = i * 1000 + 999;
    for (int p = 0; p < 3; ++p) {
      d.property_stats.push_back({"property_" + std::to_string(p), 17, StatScalar{StatScalar::Int64{-5}},
                                  StatScalar{StatScalar::Float64{12345.678}}, ByteString(16, 7)});
    }
    d.kind_specific = KindSpecificStats{KindSpecificStats::Nodes{12}};
    d.bloom = BloomDescriptor{"sst/level0/x.bloom", 65572, 100000, 10, 2048, 0xDEADBEEFCAFEF00D};
    d.unique_property_indices.push_back({"email", "sst/level0/x.idx_email.bin", 1, 2, IndexFormat::BincodeV0,
                                         PagedPropertyIndexDescriptor{"sst/level0/x.idx_email.pidx", 3}, false});
    d.equality_property_indices.push_back({"age", "sst/level0/x.eqidx_age.bin", 1, 2, EqualityKeyEncoding::ScalarV1,
                                           true, IndexFormat::BincodeV0, std::nullopt, false});
    d.label_index = LabelIndexDescriptor{"sst/level0/x.lidx", 10, 2, 100000, IndexFormat::PagedV1, {{0, 60000}, {1, 40000}}};
    d.node_locator = NodeLocatorDescriptor{
        "sst/level0/x.nloc", 5, 100000,
        NodePropertyPagesDescriptor{Uuid::new_v7(), d.id, "sst/level0/x.npp", 1, 1, 100000, 800000, 8, 120, 77}};
    for (std::uint32_t l = 0; l < 2; ++l) {
      d.per_label_property_stats.push_back(
          {l, "name", 0, StatScalar{StatScalar::Utf8{"Aaron"}}, StatScalar{StatScalar::Utf8{"Zoe"}}, std::nullopt});
    }
    m.ssts.push_back(std::move(d));
  }
  return m;
}

const Manifest& fixture() {
  static const Manifest m = big_manifest();
  return m;
}

const std::string& fixture_text() {
  static const std::string t = *fixture().to_json();
  return t;
}

void BM_ManifestEncode(benchmark::State& state) {
  const Manifest& m = fixture();
  for (auto _ : state) {
    auto text = m.to_json();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture_text().size()));
}
BENCHMARK(BM_ManifestEncode)->Unit(benchmark::kMillisecond);

void BM_ManifestDecode(benchmark::State& state) {
  const std::string& text = fixture_text();
  for (auto _ : state) {
    auto m = Manifest::from_json(text);
    if (!m) state.SkipWithError(m.error().to_string().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ManifestDecode)->Unit(benchmark::kMillisecond);

void BM_BaselineSkipValue(benchmark::State& state) {
  const std::string& text = fixture_text();
  for (auto _ : state) {
    json::Reader r(text);
    auto ok = r.skip_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineSkipValue)->Unit(benchmark::kMillisecond);

}  // namespace
