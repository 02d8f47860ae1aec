// Local store costs against the bare system calls they are built on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "storage/store/local/local_store.h"
#include "storage/store/memory_store.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir(const char* name) {
  auto p = fs::temp_directory_path() / fmt::format("velk-bench-{}-{}", name, ::getpid());
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Baseline: write a new file and fsync it, as a put must at least do.
void BM_BareWriteFsync(benchmark::State& state) {
  auto dir = bench_dir("bare");
  std::string body(4096, 'x');
  uint64_t i = 0;
  for (auto _ : state) {
    auto p = dir / fmt::format("f{}", i++);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    benchmark::DoNotOptimize(::write(fd, body.data(), body.size()));
    ::fsync(fd);
    ::close(fd);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BareWriteFsync)->UseRealTime();

// A create-only put: staged file, fsync, link, directory fsync.
void BM_LocalCreatePut(benchmark::State& state) {
  auto dir = bench_dir("put");
  auto store = *velk::LocalFileObjectStore::open(dir.string());
  velk::Bytes body(std::string(4096, 'x'));
  uint64_t i = 0;
  for (auto _ : state) {
    auto r = store->put_opts(velk::ObjectPath::from_text(fmt::format("ns/wal/{:016x}.wal", i++)), body,
                             velk::PutOptions::create());
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LocalCreatePut)->UseRealTime();

// A 48 MiB object in 5 MiB parts, as a flush uploads its tables: the
// parts as files joined at completion (arg 0), or each written once in its
// place (arg 1, a promised part size). Same bytes; CPU time is the figure.
void BM_LocalMultipartUpload(benchmark::State& state) {
  auto dir = bench_dir("mpu");
  auto store = *velk::LocalFileObjectStore::open(dir.string());
  const size_t part = 5 << 20, total = 48 << 20;
  std::string body(total, '\0');
  for (size_t i = 0; i < total; ++i) body[i] = static_cast<char>(i * 131 + (i >> 12));
  uint64_t i = 0;
  for (auto _ : state) {
    const auto path = velk::ObjectPath::from_text(fmt::format("ns/sst/t{}", i++));
    auto up = *store->put_multipart_sized(path, state.range(0) ? part : 0);
    for (size_t n = 0; n * part < total; ++n) {
      if (!up->put_part(n, velk::Bytes(body.substr(n * part, part)))) state.SkipWithError("part failed");
    }
    if (!up->complete()) state.SkipWithError("complete failed");
    (void)store->delete_object(path);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LocalMultipartUpload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

template <class Make>
void list_bench(benchmark::State& state, Make make, const char* name) {
  auto dir = bench_dir(name);
  std::shared_ptr<velk::ObjectStore> store = make(dir);
  for (int i = 0; i < 10000; ++i)
    (void)store->put(velk::ObjectPath::from_text(fmt::format("ns/sst/level{}/{:08}.parquet", i % 4, i)), velk::Bytes("x"));
  for (auto _ : state) {
    auto all = store->list_all(velk::ObjectPath::from_text("ns"));
    if (!all || all->size() != 10000) state.SkipWithError("listing lost objects");
    benchmark::DoNotOptimize(all);
  }
  fs::remove_all(dir);
}

// Baseline: the same 10,000 objects listed from memory.
void BM_List10kMemory(benchmark::State& state) {
  list_bench(state, [](const fs::path&) { return velk::InMemoryStore::create(); }, "listmem");
}
BENCHMARK(BM_List10kMemory)->Unit(benchmark::kMillisecond);

void BM_List10kLocal(benchmark::State& state) {
  list_bench(state, [](const fs::path& d) { return *velk::LocalFileObjectStore::open(d.string()); }, "listlocal");
}
BENCHMARK(BM_List10kLocal)->Unit(benchmark::kMillisecond);

}  // namespace
