// PUT and ranged-GET latency of the S3 and Azure Blob stores against their
// emulators on loopback (scripts/services.sh start). The Fresh variants open
// a new store, hence a new connection, for every request: they are the
// baseline against which connection reuse shows. The S3 emulator closes every
// connection after one answer, so reuse shows on Azure only; on loopback a
// new connection costs little time, so the connects_per_get counter is the
// plain sign of reuse.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "storage/store/cloud/azure_store.h"
#include "storage/store/cloud/s3_store.h"

namespace {

using namespace velk;
using namespace velk::cloud;

std::optional<std::string> endpoint(const std::string& name) {
  if (const char* v = std::getenv(name.c_str()); v && *v) return std::string(v);
  for (const char* file : {"build/services.env", "../services.env", "services.env"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

enum class Service { S3, Azure };

// `setup` creates the bucket, which opens the store's first connection.
std::shared_ptr<ObjectStore> open(Service s, std::string& why, bool setup = true) {
  if (s == Service::S3) {
    auto ep = endpoint("VELK_TEST_S3_ENDPOINT");
    if (!ep) {
      why = "VELK_TEST_S3_ENDPOINT not set: run scripts/services.sh start";
      return nullptr;
    }
    S3Config cfg;
    cfg.bucket = "velk-bench";
    cfg.endpoint = *ep;
    cfg.allow_http = true;
    cfg.credentials = {"testing", "testing", std::nullopt};
    auto store = build_s3_store(cfg);
    if (!store || (setup && !(*store)->create_bucket())) {
      why = "S3 emulator not usable";
      return nullptr;
    }
    return *store;
  }
  auto ep = endpoint("VELK_TEST_AZURE_ENDPOINT");
  if (!ep) {
    why = "VELK_TEST_AZURE_ENDPOINT not set: run scripts/services.sh start";
    return nullptr;
  }
  AzureConfig cfg;
  cfg.account = std::string(kAzureEmulatorAccount);
  cfg.container = "velk-bench";
  cfg.endpoint = *ep;
  cfg.use_emulator = true;
  auto store = build_azure_store(cfg);
  if (!store || (setup && !(*store)->create_container())) {
    why = "Azure emulator not usable";
    return nullptr;
  }
  return *store;
}

uint64_t connections(const std::shared_ptr<ObjectStore>& store) {
  if (auto* s3 = dynamic_cast<S3Store*>(store.get())) return s3->http().connections_opened();
  if (auto* az = dynamic_cast<AzureStore*>(store.get())) return az->http().connections_opened();
  return 0;
}

const ObjectPath kObject = ObjectPath::from_text("bench/object");

void BM_Put(benchmark::State& state, Service s) {
  std::string why;
  auto store = open(s, why);
  if (!store) return state.SkipWithError(why.c_str());
  Bytes payload(std::string(static_cast<size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    auto r = store->put(kObject, payload);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Reads 64 KiB at a rotating offset of a 4 MiB object.
void BM_RangedGet(benchmark::State& state, Service s, bool fresh) {
  std::string why;
  auto store = open(s, why);
  if (!store) return state.SkipWithError(why.c_str());
  constexpr uint64_t kSize = 4 << 20, kRange = 64 << 10;
  if (!store->put(kObject, Bytes(std::string(kSize, 'y')))) return state.SkipWithError("seed put failed");
  uint64_t at = 0, opened = 0, before = connections(store);
  for (auto _ : state) {
    std::shared_ptr<ObjectStore> use = store;
    if (fresh) {
      state.PauseTiming();
      use = open(s, why, false);
      state.ResumeTiming();
    }
    auto r = use->get_range(kObject, GetRange::bounded(at, at + kRange));
    if (!r || r->size() != kRange) return state.SkipWithError("ranged get failed");
    at = (at + kRange) % kSize;
    if (fresh) opened += connections(use);
  }
  if (!fresh) opened = connections(store) - before;
  // New TCP connections per request: 1 without reuse, near 0 with it.
  state.counters["connects_per_get"] = benchmark::Counter(double(opened) / double(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRange));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Put, s3, Service::S3)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Put, azure, Service::Azure)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_RangedGet, s3_reused, Service::S3, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_RangedGet, s3_fresh, Service::S3, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_RangedGet, azure_reused, Service::Azure, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_RangedGet, azure_fresh, Service::Azure, true)->UseRealTime();
