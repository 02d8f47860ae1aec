// Node tables: writing 1M rows against Parquet's own WriteTable of the same
// batches, building a batch of decoded text rows against a bare string
// column of the same texts, decoding a 1M-row table into nodes (whole and projected) against
// ReadTable of the same file, and a bloom probe against the XXH3 it costs.

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <benchmark/benchmark.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <sys/resource.h>

#include <random>

#include "core/checksum.h"
#include "storage/sst/nodes/bloom_filter.h"
#include "storage/sst/nodes/node_batch_builder.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace {

using namespace velk;

constexpr size_t kRows = 1000000;
const LabelDef kLabel{"Person", {{"age", DataTypeKind::Int64}, {"name", DataTypeKind::Utf8}, {"score", DataTypeKind::Float64}}};

const std::vector<NodeSstRow>& rows() {
  static const std::vector<NodeSstRow> r = [] {
    std::vector<NodeSstRow> out;
    out.reserve(kRows);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < kRows; ++i) {
      Uuid::Bytes b{};
      for (int k = 0; k < 8; ++k) b[7 - k] = static_cast<uint8_t>(i >> (8 * k));
      NodeWriteRecord rec{PropertyMap{{"age", Value::i64(static_cast<int64_t>(rng() % 100))},
                                      {"name", Value::str("person-" + std::to_string(i % 5000))},
                                      {"score", Value::f64(static_cast<double>(rng() % 1000) / 10)}},
                          1,
                          {0}};
      out.push_back(NodeSstRow{*rec.to_json(), NodeId(b), i + 1});
    }
    return out;
  }();
  return r;
}

NodeSstOutput write_table() {
  NodeSstWriterOptions o;
  o.expected_keys = kRows;
  auto w = NodeSstWriter::create(kLabel, o, 16384);
  if (!w) std::abort();
  for (const NodeSstRow& r : rows()) {
    (*w)->push(r);
    if ((*w)->pending_full() && !(*w)->write_batch()) std::abort();
  }
  auto out = NodeSstWriter::finish(std::move(*w));
  if (!out) std::abort();
  return std::move(*out);
}

const NodeSstOutput& table() {
  static const NodeSstOutput t = write_table();
  return t;
}

void BM_WriteNodeSst(benchmark::State& state) {
  rows();
  long before = 0;
  for (auto _ : state) {
    auto out = write_table();
    benchmark::DoNotOptimize(out.bytes.size());
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  (void)before;
  state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_WriteNodeSst)->Unit(benchmark::kMillisecond)->Iterations(2);

// Baseline: the same columns, already built, through Parquet's WriteTable
// with the same settings.
void BM_WriteTableBaseline(benchmark::State& state) {
  auto schema = node_sst::arrow_schema(kLabel.properties);
  RecordBatches batches;
  for (size_t i = 0; i < kRows; i += 16384) {
    const size_t n = std::min<size_t>(16384, kRows - i);
    auto b = build_node_record_batch(schema, kLabel.properties, std::span<const NodeSstRow>(rows()).subspan(i, n));
    batches.insert(batches.end(), b->begin(), b->end());
  }
  auto t = arrow::Table::FromRecordBatches(schema, batches).ValueOrDie();
  auto props = parquet::WriterProperties::Builder()
                   .compression(parquet::Compression::ZSTD)
                   ->compression_level(6)
                   ->max_row_group_length(131072)
                   ->build();
  for (auto _ : state) {
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    if (!parquet::arrow::WriteTable(*t, arrow::default_memory_pool(), sink, 131072, props).ok()) std::abort();
    benchmark::DoNotOptimize(sink->Finish().ValueOrDie()->size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_WriteTableBaseline)->Unit(benchmark::kMillisecond)->Iterations(2);

void decode(benchmark::State& state, std::optional<std::vector<std::string>> requested) {
  auto sst = NodeSst::open_checked(kLabel, table().bytes);
  if (!sst) std::abort();
  const LabelDict names = LabelDict::from_names({"Person"});
  NodeScanRequest req;
  req.properties = kLabel.properties;
  req.label = kLabel.name;
  req.label_names = &names;
  if (requested) req.decode_names = std::set<std::string, std::less<>>(requested->begin(), requested->end());
  for (auto _ : state) {
    auto batches = node_sst::read_projected_batches(*sst, {}, requested);
    std::vector<StoredNode> out;
    out.reserve(kRows);
    for (const auto& b : *batches) {
      if (!node_sst::scan_batch_filtered(*b, req, out)) std::abort();
    }
    benchmark::DoNotOptimize(out.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
void BM_DecodeNodes(benchmark::State& state) { decode(state, std::nullopt); }
void BM_DecodeProjectedAge(benchmark::State& state) { decode(state, std::vector<std::string>{"age"}); }
BENCHMARK(BM_DecodeNodes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeProjectedAge)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: Parquet's ReadTable of the same bytes.
void BM_ReadTableBaseline(benchmark::State& state) {
  auto buf = std::make_shared<arrow::Buffer>(table().bytes.data(), static_cast<int64_t>(table().bytes.size()));
  for (auto _ : state) {
    auto reader = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buf), arrow::default_memory_pool())
                      .ValueOrDie();
    std::shared_ptr<arrow::Table> t;
    if (!reader->ReadTable(&t).ok()) std::abort();
    benchmark::DoNotOptimize(t->num_rows());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ReadTableBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

// One flush row buffer of decoded documents (text of 120 to 600 bytes, as
// the BM25 corpus holds) built into a batch, against a bare StringBuilder
// sized once for the same texts: the copy every build needs.
struct TextRows {
  std::vector<NodeWriteRecord> records;
  std::vector<NodeSstRow> rows;
  std::vector<PropertyDefRepr> columns{{"body", DataTypeKind::Utf8}, {"id", DataTypeKind::Utf8}};
};

const TextRows& text_rows() {
  static const TextRows t = [] {
    TextRows out;
    constexpr size_t kTextRows = 16384;
    std::mt19937_64 rng(2);
    out.records.reserve(kTextRows);
    for (size_t i = 0; i < kTextRows; ++i) {
      std::string body;
      for (size_t w = 0, words = 20 + rng() % 61; w < words; ++w) {
        if (w) body += ' ';
        body.append(3 + rng() % 8, static_cast<char>('a' + rng() % 26));
      }
      out.records.push_back(NodeWriteRecord{
          PropertyMap{{"body", Value::str(std::move(body))}, {"id", Value::str("doc-" + std::to_string(i))}}, 1, {0}});
    }
    for (size_t i = 0; i < kTextRows; ++i) {
      Uuid::Bytes b{};
      for (int k = 0; k < 8; ++k) b[7 - k] = static_cast<uint8_t>(i >> (8 * k));
      out.rows.push_back(NodeSstRow{*out.records[i].to_json(), NodeId(b), i + 1, &out.records[i]});
    }
    return out;
  }();
  return t;
}

void BM_BuildDecodedTextBatch(benchmark::State& state) {
  const TextRows& t = text_rows();
  const auto schema = node_sst::arrow_schema({}, t.columns);
  for (auto _ : state) {
    auto batches = build_node_record_batch(schema, t.columns, t.rows, kNodeBatchOffsetLimit, 0);
    if (!batches) std::abort();
    benchmark::DoNotOptimize(batches);
  }
}
BENCHMARK(BM_BuildDecodedTextBatch)->Unit(benchmark::kMillisecond);

void BM_BuildTextColumnBaseline(benchmark::State& state) {
  const TextRows& t = text_rows();
  for (auto _ : state) {
    arrow::StringBuilder b;
    int64_t bytes = 0;
    for (const NodeWriteRecord& r : t.records) bytes += static_cast<int64_t>(r.properties.get("body")->as_str()->size());
    if (!b.Reserve(static_cast<int64_t>(t.records.size())).ok() || !b.ReserveData(bytes).ok()) std::abort();
    for (const NodeWriteRecord& r : t.records) b.UnsafeAppend(*r.properties.get("body")->as_str());
    std::shared_ptr<arrow::Array> a;
    if (!b.Finish(&a).ok()) std::abort();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_BuildTextColumnBaseline)->Unit(benchmark::kMillisecond);

void BM_BloomProbe(benchmark::State& state) {
  BloomFilter f = BloomFilter::with_capacity(kRows, 10);
  std::array<uint8_t, 16> key{};
  for (uint32_t i = 0; i < kRows; i += 2) {
    std::memcpy(key.data(), &i, 4);
    f.insert(key);
  }
  uint32_t i = 0;
  for (auto _ : state) {
    std::memcpy(key.data(), &i, 4);
    benchmark::DoNotOptimize(f.may_contain(key));
    ++i;
  }
}
BENCHMARK(BM_BloomProbe);

void BM_Xxh3Of16Bytes(benchmark::State& state) {
  std::array<uint8_t, 16> key{};
  uint32_t i = 0;
  for (auto _ : state) {
    std::memcpy(key.data(), &i, 4);
    benchmark::DoNotOptimize(checksum::xxh3_64(std::span<const uint8_t>(key)));
    ++i;
  }
}
BENCHMARK(BM_Xxh3Of16Bytes);

}  // namespace

namespace {
// The Parquet reading share of the decode: batches only, no nodes.
void BM_ReadBatchesOnly(benchmark::State& state) {
  auto sst = NodeSst::open_checked(kLabel, table().bytes);
  if (!sst) std::abort();
  for (auto _ : state) {
    auto batches = node_sst::read_projected_batches(*sst, {}, std::nullopt);
    benchmark::DoNotOptimize(batches->size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ReadBatchesOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace
