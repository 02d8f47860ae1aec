// Compaction's node merge: ten level-0 Nodes tables (random ids, a tenth of
// each table overwriting ids of the table before it) merged into one table
// with its locator, property pages, label statistics and index scratches,
// against the same run's baseline: Arrow's Parquet reader reading the ten
// tables whole, a sort by (id, newest LSN) keeping one row per id, and
// Arrow's Parquet writer writing the winners to one file at the same
// settings. Both report the peak resident memory they add.
//
// VELKDB_BENCH_MERGE_ROWS sets the total input rows (1000000 by default).
// Each input comes with its node locator sidecar as the flush writes it, in
// a mapped spool file as a compaction fetches it, so unchanged winners keep
// their stored exact records; with VELKDB_BENCH_MERGE_ENCODE_ALL=1 the merge
// encodes every record again, and with VELKDB_BENCH_MERGE_KEEP_PAGES=1 it
// keeps the sidecars' pages it has passed. VELKDB_BENCH_PERF_CTL names a
// perf control fifo (`perf record --control=fifo:PATH -D -1`): sampling is
// enabled only while a merge or its baseline runs, not while inputs are built.
// VELKDB_BENCH_MERGE_DUMP names a directory the parallel merge writes its
// table, node locator and property pages to (under a fixed table id), to
// compare the bytes of two builds.

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <benchmark/benchmark.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/env.h"
#include "node_table_builder.h"
#include "peak_rss.h"
#include "storage/lsm/node_merge.h"
#include "storage/lsm/node_row_sinks.h"
#include "storage/store/memory_store.h"
#include "storage/store/spooled_object.h"

namespace {

using namespace velk;
namespace fs = std::filesystem;

constexpr size_t kInputs = 10;

uint64_t total_rows() { return env::read_u64("VELKDB_BENCH_MERGE_ROWS", 1000000); }

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

std::string object_text(SpooledObject object) {
  auto reader = rewind_spool_files(std::move(object));
  if (!reader) die(reader.error().to_string());
  std::string out;
  for (;;) {
    auto part = reader->next_part(1 << 20);
    if (!part) die(part.error().to_string());
    if (!*part) break;
    out += (*part)->view();
  }
  return out;
}

void dump_file(const fs::path& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) die("dump");
}

SharedBuffer sidecar_bytes(NodeLocatorSidecarBuilder builder) {
  auto built = std::move(builder).finish();
  if (!built) die(built.error().to_string());
  const StoreHandle store{InMemoryStore::create(), "", "bench"};
  const std::string out =
      object_text(node_locator_sidecar_object(store, 0, Uuid::new_v7(), std::move(*built)).payload);
  auto spool = SpoolFile::create(spool_directory());
  if (!spool || !spool->write_all(out) || !spool->sync()) die("sidecar spool");
  auto mapped = map_spool_read_only(*spool, out.size());
  if (!mapped) die("sidecar map");
  return *mapped;
}

// The inputs, oldest first, as the flush writes them; listed newest first
// as a level pick lists level 0.
const std::vector<NodeMergeSource>& inputs() {
  static const std::vector<NodeMergeSource> built = [] {
    std::mt19937_64 rng(7);
    const uint64_t per_input = total_rows() / kInputs;
    std::vector<NodeMergeSource> out;
    std::vector<NodeId> previous;
    uint64_t lsn = 0;
    for (size_t t = 0; t < kInputs; ++t) {
      std::vector<NodeId> ids;
      ids.reserve(per_input);
      for (uint64_t i = 0; i < per_input; ++i) {
        ids.push_back(!previous.empty() && i % 10 == 0 ? previous[rng() % previous.size()] : bench_tables::random_id(rng));
      }
      std::sort(ids.begin(), ids.end(), [](const NodeId& a, const NodeId& b) { return a.bytes() < b.bytes(); });
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      auto writer = NodeSstWriter::create(LabelDef{}, node_table_writer_options(ids.size()), 16384);
      if (!writer) die("writer");
      NodeLocatorSidecarBuilder locator;
      exact_node_record::Encoder exact;
      for (const NodeId& id : ids) {
        ++lsn;
        SharedBytes payload;
        if (lsn % 50 != 0) {
          NodeWriteRecord rec{PropertyMap{{"age", Value::i64(static_cast<int64_t>(rng() % 100))},
                                          {"name", Value::str("person-" + std::to_string(rng() % 5000))},
                                          {"score", Value::f64(static_cast<double>(rng() % 1000) / 10)}},
                              1,
                              {0}};
          payload = *rec.to_json();
        }
        auto record = exact.encode(NodeSstRow{payload, id, lsn});
        if (!record || !locator.push_row(id.bytes(), std::string_view(reinterpret_cast<const char*>(record->data()),
                                                                         record->size()))) {
          die("exact record");
        }
        (*writer)->push(NodeSstRow{payload, id, lsn});
        if ((*writer)->pending_full() && !(*writer)->write_batch()) die("write batch");
      }
      auto table = NodeSstWriter::finish(std::move(*writer));
      if (!table) die(table.error().to_string());
      out.push_back(NodeMergeSource{table->bytes, table->min_key.bytes(), sidecar_bytes(std::move(locator))});
      previous = std::move(ids);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }();
  return built;
}

uint64_t input_rows() {
  uint64_t n = 0;
  for (const auto& in : inputs()) {
    auto md = parquet::ReadMetaData(std::make_shared<arrow::io::BufferReader>(
        std::make_shared<arrow::Buffer>(in.bytes.data(), static_cast<int64_t>(in.bytes.size()))));
    n += static_cast<uint64_t>(md->num_rows());
  }
  return n;
}

// Minor page faults of the process so far: each one a page the kernel
// zeroed, so memory handed back to the system and taken again shows here.
double process_minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt);
}

// CPU seconds of every thread of the process so far.
double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// What the resident memory is made of at its peak: sampled beside a job,
// the sample with the largest resident size wins. malloc's figures count
// every arena (in use, and taken from the system); Arrow's its pool.
struct MemorySample {
  double rss_mib = 0;
  double malloc_in_use_mib = 0;
  double malloc_held_mib = 0;
  double arrow_mib = 0;
};

class MemorySampler {
 public:
  MemorySampler() : thread_([this] { run(); }) {}
  MemorySample stop() {
    done_ = true;
    thread_.join();
    return peak_;
  }

 private:
  void run() {
    while (!done_) {
      MemorySample s;
      s.rss_mib = bench::current_rss_mib();
      if (s.rss_mib > peak_.rss_mib) {
        const struct mallinfo2 m = ::mallinfo2();
        s.malloc_in_use_mib = static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
        s.malloc_held_mib = static_cast<double>(m.arena + m.hblkhd) / (1 << 20);
        s.arrow_mib = static_cast<double>(arrow::default_memory_pool()->bytes_allocated()) / (1 << 20);
        peak_ = s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::atomic<bool> done_{false};
  MemorySample peak_;
  std::thread thread_;
};

// Runs `merge` (which returns the rows it wrote) once per iteration and
// reports the resident memory it added at its peak and the CPU time of all
// its threads (on a machine shared with other work, a steadier figure than
// the wall time of a merge that spreads over several threads).
// Tells a perf started with a control fifo to sample or to stop.
void perf_control(const char* command) {
  static const int fd = [] {
    const auto path = env::get("VELKDB_BENCH_PERF_CTL");
    return path && !path->empty() ? ::open(path->c_str(), O_WRONLY) : -1;
  }();
  if (fd >= 0 && ::write(fd, command, std::strlen(command)) < 0) die("perf control");
}

template <class Merge>
void measure(benchmark::State& state, Merge merge) {
  (void)inputs();
  uint64_t rows = 0;
  double peak = 0, base = 0, cpu = 0, faults = 0;
  MemorySample before, at_peak;
  for (auto _ : state) {
    state.PauseTiming();
    base = bench::current_rss_mib();
    const struct mallinfo2 m = ::mallinfo2();
    before.malloc_in_use_mib = static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
    before.malloc_held_mib = static_cast<double>(m.arena + m.hblkhd) / (1 << 20);
    before.arrow_mib = static_cast<double>(arrow::default_memory_pool()->bytes_allocated()) / (1 << 20);
    bench::reset_peak_rss();
    const double cpu_before = process_cpu_s();
    const double faults_before = process_minor_faults();
    MemorySampler sampler;
    state.ResumeTiming();
    perf_control("enable\n");
    rows = merge();
    perf_control("disable\n");
    state.PauseTiming();
    at_peak = sampler.stop();
    cpu = process_cpu_s() - cpu_before;
    faults = process_minor_faults() - faults_before;
    peak = bench::peak_rss_mib();
    state.ResumeTiming();
  }
  state.counters["input_rows"] = static_cast<double>(input_rows());
  state.counters["output_rows"] = static_cast<double>(rows);
  state.counters["peak_rss_added_mib"] = peak - base;
  state.counters["process_cpu_s"] = cpu;
  state.counters["minor_faults"] = faults;
  // At the sampled peak, added since the start: malloc's bytes in use and
  // held, Arrow's pool in use.
  state.counters["m_malloc_use_mib"] = at_peak.malloc_in_use_mib - before.malloc_in_use_mib;
  state.counters["m_malloc_held_mib"] = at_peak.malloc_held_mib - before.malloc_held_mib;
  state.counters["m_arrow_mib"] = at_peak.arrow_mib - before.arrow_mib;
  state.counters["m_sampled_rss_mib"] = at_peak.rss_mib - base;
}

// Argument 1: the merge's consumers take each row batch at once on the
// blocking pool; 0: one after the other on the calling thread.
void BM_NodeMerge(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  NodeMergeStages stages;
  uint64_t ahead_bytes = 0, ahead_waits = 0, reused = 0, table_bytes = 0, locator_bytes = 0, pages_bytes = 0;
  measure(state, [parallel, &stages, &ahead_bytes, &ahead_waits, &reused, &table_bytes, &locator_bytes, &pages_bytes] {
    NodeMergeInput in;
    in.parallel = parallel;
    in.inputs = inputs();
    in.schema.labels.emplace("Person", LabelDef{"Person", {}});
    in.label_dict = LabelDict::from_names({"Person"});
    const auto dump = env::get("VELKDB_BENCH_MERGE_DUMP");
    const bool dumping = parallel && dump && !dump->empty();
    Uuid::Bytes fixed{};
    fixed.fill(7);
    in.output_id = dumping ? Uuid(fixed) : Uuid::new_v7();
    in.reuse_stored_records = !env::switch_on("VELKDB_BENCH_MERGE_ENCODE_ALL");
    const bool hand_back = !env::switch_on("VELKDB_BENCH_MERGE_KEEP_PAGES");
    for (NodeMergeSource& s : in.inputs) s.records_mapped = hand_back;
    auto merged = merge_node_tables(std::move(in));
    if (!merged) die(merged.error().to_string());
    stages = merged->stages;
    ahead_bytes = merged->peak_ahead_bytes;
    ahead_waits = merged->ahead_waits;
    reused = merged->reused_records;
    table_bytes = merged->table.bytes.size();
    locator_bytes = merged->locator.total_size;
    pages_bytes = merged->property_pages ? merged->property_pages->object_length : 0;
    if (dumping) {
      const fs::path dir(*dump);
      const StoreHandle store{InMemoryStore::create(), "", "bench"};
      dump_file(dir / "table.parquet", merged->table.bytes.view());
      dump_file(dir / "locator.bin",
                object_text(node_locator_sidecar_object(store, 1, Uuid(fixed), std::move(merged->locator)).payload));
      if (merged->property_pages) {
        dump_file(dir / "pages.bin", object_text(std::move(*merged->property_pages).into_spooled_object()));
      }
    }
    return merged->table.row_count;
  });
  // Where the time went: the merge until its last batch is consumed, each
  // consumer's own work (beside the merge when parallel), each finish.
  state.counters["s_merge"] = stages.merge_s;
  state.counters["s_indexes"] = stages.indexes_s;
  state.counters["s_locator"] = stages.locator_s;
  state.counters["s_pages"] = stages.pages_s;
  state.counters["s_table"] = stages.table_s;
  state.counters["s_materialise"] = stages.materialise_s;
  state.counters["s_wait"] = stages.wait_s;
  state.counters["s_fin_table"] = stages.finish_table_s;
  state.counters["s_fin_locator"] = stages.finish_locator_s;
  state.counters["s_fin_pages"] = stages.finish_pages_s;
  // Decoded rows held ahead of the consumers at most (an estimate), and the
  // waits that kept them within their budget.
  state.counters["ahead_mib"] = static_cast<double>(ahead_bytes) / (1 << 20);
  state.counters["ahead_waits"] = static_cast<double>(ahead_waits);
  state.counters["reused_records"] = static_cast<double>(reused);
  // The outputs' sizes, to tell what the added memory is made of.
  state.counters["out_table_mib"] = static_cast<double>(table_bytes) / (1 << 20);
  state.counters["out_locator_mib"] = static_cast<double>(locator_bytes) / (1 << 20);
  state.counters["out_pages_mib"] = static_cast<double>(pages_bytes) / (1 << 20);
}
BENCHMARK(BM_NodeMerge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

struct RowRef {
  NodeIdBytes id;
  uint64_t lsn;
  uint32_t input;
  uint32_t row;
};

uint64_t parquet_sort_baseline() {
  const fs::path file = fs::temp_directory_path() / fmt::format("velk-compaction-bench-{}.parquet", ::getpid());
  std::vector<std::shared_ptr<arrow::RecordBatch>> tables;
  std::shared_ptr<arrow::Schema> schema;
  for (const NodeMergeSource& in : inputs()) {
    auto source = std::make_shared<arrow::io::BufferReader>(
        std::make_shared<arrow::Buffer>(in.bytes.data(), static_cast<int64_t>(in.bytes.size())));
    auto reader = parquet::arrow::OpenFile(source, arrow::default_memory_pool()).ValueOrDie();
    std::shared_ptr<arrow::Table> table = reader->ReadTable().ValueOrDie();
    tables.push_back(table->CombineChunksToBatch().ValueOrDie());
    schema = table->schema();
  }
  std::vector<RowRef> refs;
  for (uint32_t t = 0; t < tables.size(); ++t) {
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*tables[t]->GetColumnByName("node_id"));
    const auto& lsns = static_cast<const arrow::UInt64Array&>(*tables[t]->GetColumnByName("lsn"));
    for (int64_t r = 0; r < ids.length(); ++r) {
      RowRef ref{};
      std::memcpy(ref.id.data(), ids.GetValue(r), 16);
      ref.lsn = lsns.Value(r);
      ref.input = t;
      ref.row = static_cast<uint32_t>(r);
      refs.push_back(ref);
    }
  }
  std::sort(refs.begin(), refs.end(), [](const RowRef& a, const RowRef& b) {
    return a.id != b.id ? a.id < b.id : a.lsn > b.lsn;
  });
  refs.erase(std::unique(refs.begin(), refs.end(), [](const RowRef& a, const RowRef& b) { return a.id == b.id; }),
             refs.end());

  auto props = parquet::WriterProperties::Builder()
                   .compression(parquet::Compression::ZSTD)
                   ->compression_level(6)
                   ->max_row_group_length(131072)
                   ->build();
  auto sink = arrow::io::FileOutputStream::Open(file.string()).ValueOrDie();
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink, props).ValueOrDie();
  constexpr size_t kChunk = 16384;
  for (size_t start = 0; start < refs.size(); start += kChunk) {
    const size_t end = std::min(refs.size(), start + kChunk);
    std::vector<std::shared_ptr<arrow::Array>> columns;
    for (int c = 0; c < schema->num_fields(); ++c) {
      std::unique_ptr<arrow::ArrayBuilder> builder =
          arrow::MakeBuilder(schema->field(c)->type(), arrow::default_memory_pool()).ValueOrDie();
      for (size_t i = start; i < end; ++i) {
        const RowRef& ref = refs[i];
        if (!builder->AppendArraySlice(*tables[ref.input]->column(c)->data(), ref.row, 1).ok()) die("append");
      }
      columns.push_back(builder->Finish().ValueOrDie());
    }
    auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(end - start), std::move(columns));
    if (!writer->WriteRecordBatch(*batch).ok()) die("write batch");
  }
  if (!writer->Close().ok() || !sink->Close().ok()) die("close");
  fs::remove(file);
  return refs.size();
}

void BM_ParquetSortBaseline(benchmark::State& state) { measure(state, parquet_sort_baseline); }
BENCHMARK(BM_ParquetSortBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
